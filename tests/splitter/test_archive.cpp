// test_archive.cpp - the archival container both ways: what is stored decoded, identity, damage
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/archive_format.h"
#include "rebuilder/archive_rebuild.h"
#include "splitter/archive_split.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes split(const Bytes& pdf, unsigned threads = 0) {
    ScratchDir dir;
    CwdGuard cwd(dir.path());
    MemFile in(pdf), out;
    DriverOptions options;
    options.threads = threads;
    EXPECT_EQ(split_archive(in.get(), out.get(), options), RESULT_OK);
    EXPECT_TRUE(dir.list().empty());
    return out.contents();
}

DriverResult rebuild(const Bytes& container, Bytes& pdf) {
    ScratchDir dir;
    CwdGuard cwd(dir.path());
    MemFile in(container), out;
    uint32_t version = 0;
    const DriverResult r = rebuild_archive(in.get(), out.get(), DriverOptions{}, version);
    EXPECT_TRUE(dir.list().empty());
    pdf = out.contents();
    return r;
}

ArchiveHeader header_of(const Bytes& container) {
    ArchiveHeader h;
    EXPECT_EQ(archive_header_decode(container.data(), container.size(), h), HEADER_OK);
    return h;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes mixed_pdf() {
    PdfBuilder b;
    b.add_object("<< /Type /Page >>");
    b.add_flate_stream(word_text(20000, 1), 6);
    b.add_flate_stream(word_text(5000, 2), 9);
    b.add_flate_stream(word_text(5000, 3), 1);
    b.add_stream("<< /Length1 9000 /Filter /FlateDecode >>", zlib_compress(word_text(9000, 4), 9));
    b.add_stream("<< /Subtype /Image /Filter /FlateDecode >>", zlib_compress(random_bytes(3000, 5), 6));
    b.add_raw_stream(random_bytes(700, 6));
    return b.finish();
}

TEST(Archive, StreamsZlibReproducesAreStoredDecodedInTheirGroup) {
    const Bytes pdf = mixed_pdf();
    const Bytes container = split(pdf);
    const ArchiveHeader h = header_of(container);
    EXPECT_EQ(h.original_size, pdf.size());
    EXPECT_EQ(h.sections[SECTION_CONTENT].data_size, 30000u);
    EXPECT_EQ(h.sections[SECTION_FONTS].data_size, 9000u);
    EXPECT_EQ(h.sections[SECTION_IMAGES].data_size, 3000u);
    EXPECT_LT(container.size(), pdf.size());
    Bytes back;
    ASSERT_EQ(rebuild(container, back), RESULT_OK);
    EXPECT_EQ(back, pdf);
}

// Inputs the finder must keep whole or in part as found, and still give back exactly.
TEST(Archive, EveryInputComesBackByteForByte) {
    const Bytes text = word_text(4000, 7);
    const Bytes z = zlib_compress(text, 6);
    Bytes truncated(z.begin(), z.begin() + static_cast<long>(z.size() / 2));
    Bytes bad_check = z;
    bad_check.back() ^= 1;
    PdfBuilder encrypted;
    encrypted.add_object("<< /Encrypt 5 0 R >>");
    encrypted.add_flate_stream(text);
    struct Case {
        const char* name;
        Bytes pdf;
        uint64_t decoded;  // bytes expected in the content group
    };
    const std::vector<Case> cases = {
        {"header only", to_bytes("%PDF"), 0},
        {"no structure", cat({to_bytes("%PDF-1.7\n"), random_bytes(5000, 8)}), 0},
        {"line end CR LF", cat({to_bytes("%PDF\n1 0 obj<<>>stream\r\n"), z, to_bytes("\nendstream")}), text.size()},
        {"line end CR", cat({to_bytes("%PDF\n<<>>stream\r"), z, to_bytes("endstream")}), text.size()},
        {"stream at the very end", cat({to_bytes("%PDF\n<<>>stream\n"), z}), text.size()},
        {"bytes after the zlib stream", cat({to_bytes("%PDF\n<<>>stream\n"), z, to_bytes("xyz\nendstream")}), text.size()},
        {"cut short", cat({to_bytes("%PDF\n<<>>stream\n"), truncated}), 0},
        {"wrong check value", cat({to_bytes("%PDF\n<<>>stream\n"), bad_check, to_bytes("\nendstream")}), 0},
        {"keyword without line end", cat({to_bytes("%PDF\n<<>>stream"), z}), 0},
        {"endstream is no start", cat({to_bytes("%PDF\nendstream\n"), z}), 0},
        {"encrypted", encrypted.finish(), 0},
        {"two streams back to back", cat({to_bytes("%PDF\nstream\n"), z, to_bytes("stream\n"), z}), 2 * text.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes container = split(c.pdf);
        EXPECT_EQ(header_of(container).sections[SECTION_CONTENT].data_size, c.decoded);
        Bytes back;
        ASSERT_EQ(rebuild(container, back), RESULT_OK);
        EXPECT_EQ(back, c.pdf);
    }
}

// Several scan windows, streams across their edges, and more streams than are in flight.
Bytes large_pdf() {
    PdfBuilder b;
    for (uint32_t i = 0; i < 70; ++i) {
        b.add_flate_stream(word_text(2000 + 97 * i, i), i % 3 == 0 ? 9 : 6);
        b.add_raw_stream(random_bytes(9000 + 131 * i, i));
    }
    b.add_flate_stream(word_text(1200000, 99), 1);
    return b.finish();
}

TEST(Archive, TheContainerIsTheSameWhateverTheThreadCount) {
    const Bytes pdf = large_pdf();
    const Bytes one = split(pdf, 1);
    for (unsigned threads : {2u, 4u, 9u}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(split(pdf, threads), one);
    }
    Bytes back;
    ASSERT_EQ(rebuild(one, back), RESULT_OK);
    EXPECT_EQ(back, pdf);
}

TEST(Archive, ADamagedContainerIsAlwaysReported) {
    PdfBuilder b;
    b.add_flate_stream(word_text(1500, 1), 9);
    b.add_stream("<< /FontFile 3 0 R >>", zlib_compress(word_text(900, 2), 6));
    b.add_stream("<< /Subtype /Image >>", zlib_compress(random_bytes(300, 3), 6));
    const Bytes pdf = b.finish();
    const Bytes container = split(pdf);
    for (size_t at = 0; at < container.size(); ++at) {
        SCOPED_TRACE(at);
        Bytes bad = container;
        bad[at] ^= static_cast<uint8_t>(1u << (at % 8));
        Bytes back;
        const DriverResult r = rebuild(bad, back);
        if (at == ARCHIVE_MAGIC_SIZE) {
            EXPECT_EQ(r, RESULT_NEW_VERSION);  // the version byte
        } else {
            EXPECT_EQ(r, RESULT_CORRUPTED);
        }
    }
    for (size_t keep : {size_t{0}, size_t{8}, ARCHIVE_HEADER_SIZE, container.size() / 2, container.size() - 1}) {
        SCOPED_TRACE(keep);
        Bytes back;
        EXPECT_EQ(rebuild(Bytes(container.begin(), container.begin() + static_cast<long>(keep)), back),
                  RESULT_CORRUPTED);
    }
    Bytes back;
    EXPECT_EQ(rebuild(cat({container, to_bytes("x")}), back), RESULT_CORRUPTED);
}

TEST(Archive, CorpusPdfsComeBackByteForByte) {
    for (const std::string& path : corpus_pdfs()) {
        SCOPED_TRACE(path);
        const Bytes pdf = read_file(std::string(KWX_CORPUS_DIR) + "/" + path);
        const Bytes container = split(pdf);
        EXPECT_LT(container.size(), pdf.size());
        Bytes back;
        ASSERT_EQ(rebuild(container, back), RESULT_OK);
        EXPECT_TRUE(back == pdf);
    }
}

}  // namespace
