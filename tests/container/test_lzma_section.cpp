// test_lzma_section.cpp - sections as runs of LZMA2 chunks: read back whole, damage refused
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <string>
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

// What the check of the stored bytes alone says of a section.
LzmaResult check_section(const Bytes& stored, uint64_t data_size, uint32_t crc) {
    MemFile f(stored);
    Bytes buf(1000);
    return lzma_section_check(f.get(), 0, stored.size(), data_size, crc, buf.data(), buf.size());
}
LzmaResult check_section(const Bytes& stored, uint64_t data_size) {
    return check_section(stored, data_size, lzma_crc32(stored.data(), stored.size(), 0));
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
    // Noise makes liblzma store chunks as they are, text compresses.
    for (const bool noise : {false, true}) {
        for (size_t size : {size_t{0}, size_t{1}, size_t{LZMA_CHUNK}, size_t{2 * LZMA_CHUNK + 5}}) {
            SCOPED_TRACE(std::to_string(size) + (noise ? " of noise" : " of text"));
            const Bytes data = noise ? random_bytes(size, 3) : word_text(size, 3);
            const Bytes stored = section_of(data, dict);
            if (noise && size > 0) {
                EXPECT_EQ(stored[0], 1) << "a stored chunk";
            }
            EXPECT_EQ(check_section(stored, data.size()), LZMA_SECTION_OK);
            for (size_t piece : {size_t{1000}, size_t{LZMA_CHUNK + 1}}) {
                Bytes back;
                EXPECT_EQ(read_section(stored, data.size(), dict, piece, back), LZMA_SECTION_OK);
                EXPECT_TRUE(back == data);
            }
        }
    }
}

// The check of the stored bytes refuses, without decoding, every section that the reader
// refuses for its sizes, and also streams whose headers liblzma would read otherwise.
TEST(LzmaSection, SizesThatDisagreeWithTheChunksAreRefused) {
    const uint32_t dict = lzma_dict_for(LZMA_CHUNK, static_cast<uint32_t>(LZMA_CHUNK));
    const Bytes data = word_text(LZMA_CHUNK + 300, 4);
    const Bytes stored = section_of(data, dict);
    // The same data as one stream: its first chunk would run past LZMA_CHUNK.
    Bytes one;
    ASSERT_EQ(lzma_chunk_compress(data.data(), data.size(), dict, LZMA_EFFORT_LOW, one), LZMA_SECTION_OK);
    Bytes extra = stored;
    extra.push_back(0);
    ASSERT_EQ(stored[0] & 0xE0, 0xE0) << "a stream starts with an LZMA chunk that resets all";
    ASSERT_EQ(stored[5], 3) << "lc=3 lp=0 pb=0";
    Bytes props = stored, no_reset = stored;
    props[5] = 0x5D;  // lc=3 lp=0 pb=2
    no_reset[0] = static_cast<uint8_t>(stored[0] & ~0x20);
    struct Case {
        const char* name;
        Bytes stored;
        uint64_t data_size;
        bool read_too;  // the reader refuses it as well
    };
    const Case cases[] = {
        {"data size short by one", stored, data.size() - 1, true},
        {"data size long by one", stored, data.size() + 1, true},
        {"data size a chunk longer", stored, data.size() + LZMA_CHUNK, true},
        {"a byte after the last chunk", extra, data.size(), true},
        {"last byte missing", Bytes(stored.begin(), stored.end() - 1), data.size(), true},
        {"one stream instead of chunks", one, data.size(), true},
        {"no dictionary reset first", no_reset, data.size(), true},
        {"other properties", props, data.size(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_section(c.stored, c.data_size), LZMA_SECTION_BAD);
        Bytes back;
        if (c.read_too) {
            EXPECT_EQ(read_section(c.stored, c.data_size, dict, 4096, back), LZMA_SECTION_BAD);
        }
    }
    EXPECT_EQ(check_section(stored, data.size(), lzma_crc32(stored.data(), stored.size(), 0) ^ 1), LZMA_SECTION_BAD);
    MemFile f(stored);
    Bytes buf(1000);
    EXPECT_EQ(lzma_section_check(f.get(), 0, stored.size() + 1, data.size(), 0, buf.data(), buf.size()),
              LZMA_SECTION_READ);
}

// Zeros are what the splitter compresses best; the bound on what a stored byte decodes to
// must let them through, and not be far above them.
TEST(LzmaSection, ZerosAtTheWritersBestRatioStayWithinTheBound) {
    const uint32_t dict = lzma_dict_for(LZMA_CHUNK, static_cast<uint32_t>(LZMA_CHUNK));
    for (const LzmaEffort effort : {LZMA_EFFORT_HIGH, LZMA_EFFORT_LOW}) {
        SCOPED_TRACE(effort);
        Bytes chunk;
        ASSERT_EQ(lzma_chunk_compress(Bytes(LZMA_CHUNK, 0).data(), LZMA_CHUNK, dict, effort, chunk), LZMA_SECTION_OK);
        // 64 MiB as the splitter writes them: the same stream for every chunk.
        constexpr uint64_t CHUNKS = 32;
        Bytes stored;
        for (uint64_t i = 0; i < CHUNKS; ++i) stored.insert(stored.end(), chunk.begin(), chunk.end());
        const uint64_t data_size = CHUNKS * LZMA_CHUNK;
        EXPECT_LE(data_size, stored.size() * LZMA2_RATIO_MAX);
        if (effort == LZMA_EFFORT_HIGH) {
            EXPECT_GT(data_size, stored.size() * (LZMA2_RATIO_MAX * 3 / 4));
        }
        EXPECT_EQ(check_section(stored, data_size), LZMA_SECTION_OK);
        Bytes back;
        EXPECT_EQ(read_section(stored, data_size, dict, LZMA_CHUNK, back), LZMA_SECTION_OK);
        EXPECT_EQ(back.size(), data_size);
        EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0; }));
    }
}

}  // namespace
