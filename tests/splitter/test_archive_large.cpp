// test_archive_large.cpp - streams too large to hold in memory, through the archival container
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "container/archive_format.h"
#include "rebuilder/archive_rebuild.h"
#include "splitter/archive_split.h"
#include "support/scratch.h"
#include "codecs/zdeflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put(FILE* f, const std::string& s) { ASSERT_EQ(std::fwrite(s.data(), 1, s.size(), f), s.size()); }

// Page content of `total` bytes, deflated into f as it is made, so that neither the data nor
// the stream is ever held whole. A sync flush after the first MiB makes a stream that no zlib
// setting writes.
void put_zlib_stream(FILE* f, uint64_t total, int level, bool flush_early) {
    ZDeflater z;
    ASSERT_EQ(z.begin(ZdParams{level, 15, 8, ZD_DEFAULT, false}), ZD_OK);
    std::string piece;
    Bytes out(1 << 16);
    uint64_t made = 0;
    for (uint32_t line = 0; made < total;) {
        piece.clear();
        while (piece.size() < (1u << 20) && made + piece.size() < total) {
            piece += "BT /F1 12 Tf 72 " + std::to_string(line % 700) + " Td (Line " + std::to_string(line) +
                     " of the page) Tj ET\n";
            ++line;
        }
        if (made + piece.size() > total) piece.resize(static_cast<size_t>(total - made));
        made += piece.size();
        z.next_in = reinterpret_cast<const uint8_t*>(piece.data());
        z.avail_in = static_cast<uint32_t>(piece.size());
        const ZdFlush flush = made == total ? ZD_FINISH : (flush_early && made == piece.size() ? ZD_SYNC_FLUSH : ZD_NO_FLUSH);
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uint32_t>(out.size());
            ASSERT_NE(z.deflate(flush), ZD_BAD_PARAMS);
            const size_t n = out.size() - z.avail_out;
            ASSERT_EQ(std::fwrite(out.data(), 1, n, f), n);
        } while (z.avail_out == 0);
    }
}

void expect_same_file(FILE* a, FILE* b) {
    std::rewind(a);
    std::rewind(b);
    Bytes x(1 << 16), y(1 << 16);
    for (uint64_t at = 0;; at += x.size()) {
        const size_t n = std::fread(x.data(), 1, x.size(), a);
        ASSERT_EQ(std::fread(y.data(), 1, y.size(), b), n) << "lengths differ near " << at;
        ASSERT_EQ(std::memcmp(x.data(), y.data(), n), 0) << "bytes differ near " << at;
        if (n < x.size()) break;
    }
}

// Slow (a few hundred MB through deflate, inflate and LZMA2), but the only test of the path.
TEST(ArchiveLargeStreams, AreStoredDecodedInPiecesAndComeBackByteForByte) {
    constexpr uint64_t REPRODUCED = 120ull << 20;  // above the 96 MiB a search holds
    constexpr uint64_t FLUSHED = 100ull << 20;
    ScratchDir dir;
    CwdGuard cwd(dir.path());
    MemFile pdf, container, back;
    put(pdf.get(), "%PDF-1.7\n1 0 obj\n<< /Filter /FlateDecode >>\nstream\n");
    put_zlib_stream(pdf.get(), REPRODUCED, 6, false);
    put(pdf.get(), "\nendstream\nendobj\n2 0 obj\n<< /Filter /FlateDecode >>\nstream\r\n");
    put_zlib_stream(pdf.get(), FLUSHED, 6, true);
    put(pdf.get(), "\nendstream\nendobj\n%%EOF\n");
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t pdf_size = static_cast<uint64_t>(std::ftell(pdf.get()));
    pdf.rewind();

    ASSERT_EQ(split_archive(pdf.get(), container.get(), DriverOptions{}), RESULT_OK);
    std::fflush(container.get());
    const uint64_t container_size = static_cast<uint64_t>(std::ftell(container.get()));
    container.rewind();
    uint8_t head[ARCHIVE_HEADER_SIZE];
    ASSERT_EQ(std::fread(head, 1, sizeof head, container.get()), sizeof head);
    ArchiveHeader h;
    ASSERT_EQ(archive_header_decode(head, sizeof head, h), HEADER_OK);
    EXPECT_EQ(h.original_size, pdf_size);
    // The first stream is stored decoded; the second, which no setting reproduces, as found.
    EXPECT_EQ(h.sections[SECTION_CONTENT].data_size, REPRODUCED);
    EXPECT_GT(h.sections[SECTION_BINARY].data_size, 0u);
    EXPECT_LT(h.sections[SECTION_BINARY].data_size, pdf_size / 2);
    EXPECT_LT(container_size, pdf_size);

    container.rewind();
    uint32_t version = 0;
    ASSERT_EQ(rebuild_archive(container.get(), back.get(), DriverOptions{}, version), RESULT_OK);
    std::fflush(back.get());
    expect_same_file(pdf.get(), back.get());
    EXPECT_TRUE(dir.list().empty());
}

}  // namespace
