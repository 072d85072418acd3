// test_lzma_section.cpp - sections as runs of LZMA2 chunks: read back whole, damage refused
#include <gtest/gtest.h>
#include <lzma.h>

#include <vector>

#include "container/lzma_section.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A section the way the splitter writes one: a stream per LZMA_CHUNK bytes.
Bytes section_of(const Bytes& data, uint32_t dict) {
    Bytes out, chunk;
    size_t at = 0;
    do {
        const size_t n = std::min<size_t>(data.size() - at, LZMA_CHUNK);
        EXPECT_EQ(lzma_chunk_compress(data.data() + at, n, dict, LZMA_EFFORT_LOW, chunk), LZMA_SECTION_OK);
        out.insert(out.end(), chunk.begin(), chunk.end());
        at += n;
    } while (at < data.size());
    return out;
}

// Reads a section in pieces of `piece` bytes; the result of finish(), and the data in `back`.
LzmaResult read_section(const Bytes& stored, uint64_t data_size, uint32_t dict, size_t piece, Bytes& back) {
    MemFile f(stored);
    LzmaSectionReader r;
    if (LzmaResult e = r.open(f.get(), 0, stored.size(), data_size, dict, lzma_crc32(stored.data(), stored.size(), 0)))
        return e;
    back.clear();
    Bytes buf(piece);
    for (size_t got; (got = r.read(buf.data(), buf.size())) > 0;) back.insert(back.end(), buf.begin(), buf.begin() + got);
    return r.finish();
}

TEST(LzmaSection, ChunkedSectionsReadBackWhateverThePieces) {
    const uint32_t dict = lzma_dict_for(LZMA_CHUNK, static_cast<uint32_t>(LZMA_CHUNK));
    for (size_t size : {size_t{0}, size_t{1}, size_t{LZMA_CHUNK}, size_t{2 * LZMA_CHUNK + 5}}) {
        SCOPED_TRACE(size);
        const Bytes data = word_text(size, 3);
        const Bytes stored = section_of(data, dict);
        for (size_t piece : {size_t{1000}, size_t{LZMA_CHUNK + 1}}) {
            Bytes back;
            EXPECT_EQ(read_section(stored, data.size(), dict, piece, back), LZMA_SECTION_OK);
            EXPECT_TRUE(back == data);
        }
    }
}

TEST(LzmaSection, SizesThatDisagreeWithTheChunksAreRefused) {
    const uint32_t dict = lzma_dict_for(LZMA_CHUNK, static_cast<uint32_t>(LZMA_CHUNK));
    const Bytes data = word_text(LZMA_CHUNK + 300, 4);
    const Bytes stored = section_of(data, dict);
    // The same data as one stream: its first chunk would run past LZMA_CHUNK.
    Bytes one;
    ASSERT_EQ(lzma_chunk_compress(data.data(), data.size(), dict, LZMA_EFFORT_LOW, one), LZMA_SECTION_OK);
    Bytes extra = stored;
    extra.push_back(0);
    struct Case {
        const char* name;
        Bytes stored;
        uint64_t data_size;
    };
    const Case cases[] = {
        {"data size short by one", stored, data.size() - 1},
        {"data size long by one", stored, data.size() + 1},
        {"a byte after the last chunk", extra, data.size()},
        {"last byte missing", Bytes(stored.begin(), stored.end() - 1), data.size()},
        {"one stream instead of chunks", one, data.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes back;
        EXPECT_EQ(read_section(c.stored, c.data_size, dict, 4096, back), LZMA_SECTION_BAD);
    }
}

}  // namespace
