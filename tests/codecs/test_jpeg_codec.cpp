// test_jpeg_codec.cpp - JPEG recompression: byte-for-byte rebuilds, refusals and damage
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/jpeg_codec.h"
#include "support/dct_streams.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fixture(const std::string& name) {
    return read_file(std::string(KWX_SOURCE_DIR) + "/tests/codecs/jpeg/" + name);
}

void append(Bytes& v, std::initializer_list<uint8_t> bytes) { v.insert(v.end(), bytes); }

// An 8-pixel-high grayscale baseline JPEG, one block per 8 pixels of width, with tiny tables:
// DC category 0 is "0"; AC end of block "00", 16 zeros "01", a 1 after no zeros "10".
Bytes tiny_jpeg(uint16_t width, uint16_t restart, const Bytes& entropy) {
    Bytes j = {0xFF, 0xD8};
    append(j, {0xFF, 0xDB, 0x00, 0x43, 0x00});  // DQT, table 0, 8-bit
    j.insert(j.end(), 64, 1);
    append(j, {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08});  // SOF0, 8 bits, 8 rows
    append(j, {static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 0x01, 0x01, 0x11, 0x00});
    append(j, {0xFF, 0xC4, 0x00, 0x14, 0x00, 1});  // DHT, DC table 0: one code of length 1
    j.insert(j.end(), 15, 0);
    append(j, {0x00});
    append(j, {0xFF, 0xC4, 0x00, 0x16, 0x10, 0, 3});  // DHT, AC table 0: three codes of length 2
    j.insert(j.end(), 14, 0);
    append(j, {0x00, 0xF0, 0x01});
    if (restart) append(j, {0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(restart >> 8), static_cast<uint8_t>(restart)});
    append(j, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});  // SOS, Ss 0, Se 63
    j.insert(j.end(), entropy.begin(), entropy.end());
    append(j, {0xFF, 0xD9});
    return j;
}

// Compresses and rebuilds; the rebuilt file must be the original, through a buffer of exactly
// its size, and a buffer a byte shorter is refused.
void expect_round_trip(const Bytes& jpeg) {
    Bytes packed;
    JpegReason why = JPEG_REASON_NONE;
    ASSERT_EQ(jpeg_compress(jpeg.data(), jpeg.size(), packed, why), JPEG_OK) << "reason " << why;
    uint64_t original = 0;
    ASSERT_TRUE(jpeg_original_size(packed.data(), packed.size(), original));
    ASSERT_EQ(original, jpeg.size());
    Bytes back(jpeg.size());
    size_t back_len = back.size();
    ASSERT_EQ(jpeg_decompress(packed.data(), packed.size(), back.data(), back_len), JPEG_OK);
    EXPECT_EQ(back_len, jpeg.size());
    EXPECT_TRUE(back == jpeg);
    size_t short_len = back.size() - 1;
    EXPECT_EQ(jpeg_decompress(packed.data(), packed.size(), back.data(), short_len), JPEG_NO_ROOM);
}

void expect_refused(const Bytes& jpeg, JpegReason expected) {
    Bytes packed;
    JpegReason why = JPEG_REASON_NONE;
    EXPECT_EQ(jpeg_compress(jpeg.data(), jpeg.size(), packed, why), JPEG_UNSUPPORTED);
    EXPECT_EQ(why, expected);
}

TEST(JpegCodec, GeneratedFilesRebuildByteForByte) {
    // Baseline 4:2:0, 4:4:4 with a restart every 2 MCUs, 4:2:2 of odd size with optimised
    // tables, progressive (with restarts, and with refinement scans that buffer correction bits
    // past the flush limit), grayscale, one sequential scan per component, and a flat
    // 2100x1000 image whose end-of-block runs reach their longest.
    const char* names[] = {"base420.jpg",        "base444_restart.jpg", "odd422_optimized.jpg",
                           "progressive420.jpg", "progressive_restart.jpg", "noise_refinement.jpg",
                           "gray.jpg",           "gray_progressive.jpg", "sequential_scans.jpg",
                           "flat_long_runs.jpg"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const Bytes jpeg = fixture(name);
        ASSERT_FALSE(jpeg.empty());
        expect_round_trip(jpeg);
        Bytes packed;
        JpegReason why;
        ASSERT_EQ(jpeg_compress(jpeg.data(), jpeg.size(), packed, why), JPEG_OK);
        EXPECT_LT(packed.size(), jpeg.size());
    }
}

// Streams that the released coder wrote (format 1, stored beside each file as .v1): each must
// keep rebuilding its file, and compressing the file must still write the same bytes, so that a
// change to the model cannot slip in without a new format.
TEST(JpegCodec, StoredStreamsOfTheFirstFormatUnchanged) {
    for (const char* name : {"base420", "progressive_restart", "noise_refinement", "odd422_optimized"}) {
        SCOPED_TRACE(name);
        const Bytes jpeg = fixture(std::string(name) + ".jpg");
        const Bytes stored = fixture(std::string(name) + ".v1");
        ASSERT_FALSE(stored.empty());
        ASSERT_EQ(stored[0], 1);
        Bytes back(jpeg.size());
        size_t back_len = back.size();
        ASSERT_EQ(jpeg_decompress(stored.data(), stored.size(), back.data(), back_len), JPEG_OK);
        EXPECT_TRUE(back == jpeg);
        Bytes packed;
        JpegReason why;
        ASSERT_EQ(jpeg_compress(jpeg.data(), jpeg.size(), packed, why), JPEG_OK);
        EXPECT_TRUE(packed == stored);
    }
}

// One codec through files of every layout in turn, back again after a refusal: the same
// streams as a fresh codec makes, and the same files back.
TEST(JpegCodec, ReusedCodecKeepsNothingOfTheFileBefore) {
    const char* names[] = {"flat_long_runs.jpg", "base420.jpg", "gray.jpg", "arithmetic.jpg",
                           "progressive_restart.jpg", "noise_refinement.jpg", "odd422_optimized.jpg"};
    JpegCodec codec;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const Bytes jpeg = fixture(name);
        Bytes fresh, reused;
        JpegReason why_fresh, why_reused;
        const JpegResult r = jpeg_compress(jpeg.data(), jpeg.size(), fresh, why_fresh);
        ASSERT_EQ(codec.compress(jpeg.data(), jpeg.size(), reused, why_reused), r);
        EXPECT_EQ(why_reused, why_fresh);
        if (r != JPEG_OK) continue;
        EXPECT_TRUE(reused == fresh);
        Bytes back(jpeg.size());
        size_t back_len = back.size();
        ASSERT_EQ(codec.decompress(reused.data(), reused.size(), back.data(), back_len), JPEG_OK);
        EXPECT_TRUE(back == jpeg);
    }
}

TEST(JpegCodec, BytesOutsideTheScansKeptAsFound) {
    const Bytes base = fixture("base420.jpg");
    Bytes trailing = base;  // a PDF's line end and more after EOI
    append(trailing, {'\r', '\n', 'x', 0xFF, 0xD8});
    expect_round_trip(trailing);
    Bytes comment(base.begin(), base.begin() + 2);  // a COM segment, and fill bytes before a marker
    append(comment, {0xFF, 0xFF, 0xFE, 0x00, 0x05, 'a', 'b', 'c'});
    comment.insert(comment.end(), base.begin() + 2, base.end());
    expect_round_trip(comment);
}

TEST(JpegCodec, EntropyCodingChoicesReproducedOrRefused) {
    struct Case {
        const char* what;
        uint16_t width, restart;
        Bytes entropy;
        JpegReason reason;  // JPEG_REASON_NONE: rebuilt exactly
    } cases[] = {
        {"end of block, padding ones", 8, 0, {0x1F}, JPEG_REASON_NONE},
        {"padding zeros", 8, 0, {0x00}, JPEG_REASON_NONE},
        {"one coefficient", 8, 0, {0x53}, JPEG_REASON_NONE},
        {"restart marker", 16, 1, {0x1F, 0xFF, 0xD0, 0x1F}, JPEG_REASON_NONE},
        {"two runs of 16 zeros before the end of block", 8, 0, {0x29}, JPEG_REASON_NOT_REPRODUCED},
        {"ones, then zeros before the next marker", 16, 1, {0x1F, 0xFF, 0xD0, 0x00}, JPEG_REASON_PADDING},
        {"restart marker out of turn", 16, 1, {0x1F, 0xFF, 0xD1, 0x1F}, JPEG_REASON_DAMAGED},
        {"a byte after the last block", 8, 0, {0x1F, 0x1F}, JPEG_REASON_DAMAGED},
        {"blocks missing", 24, 0, {0x1F}, JPEG_REASON_DAMAGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes jpeg = tiny_jpeg(c.width, c.restart, c.entropy);
        if (c.reason == JPEG_REASON_NONE) expect_round_trip(jpeg);
        else expect_refused(jpeg, c.reason);
    }
}

TEST(JpegCodec, UnsupportedFilesRefusedWithTheirReason) {
    const Bytes base = tiny_jpeg(8, 0, {0x1F});
    const size_t sof = 2 + 4 + 65;  // after SOI and DQT
    ASSERT_EQ(base[sof + 1], 0xC0);
    Bytes lossless = base;
    lossless[sof + 1] = 0xC3;
    Bytes no_height = base;
    no_height[sof + 5] = 0;
    no_height[sof + 6] = 0;
    Bytes huge = base;  // 65535 x 65535: more coefficients than are ever held
    huge[sof + 5] = huge[sof + 6] = huge[sof + 7] = huge[sof + 8] = 0xFF;
    Bytes claims_more = base;  // 4000 x 4000: more blocks than 100 bytes could code
    claims_more[sof + 5] = claims_more[sof + 7] = 0x0F;
    claims_more[sof + 6] = claims_more[sof + 8] = 0xA0;
    Bytes cut = fixture("progressive420.jpg");
    cut.resize(cut.size() / 2);
    Bytes no_eoi = base;
    no_eoi.resize(no_eoi.size() - 2);
    struct Case {
        const char* what;
        Bytes jpeg;
        JpegReason reason;
    } cases[] = {
        {"not a JPEG", {'%', 'P', 'D', 'F'}, JPEG_REASON_NOT_JPEG},
        {"empty", {}, JPEG_REASON_NOT_JPEG},
        {"arithmetic coding", fixture("arithmetic.jpg"), JPEG_REASON_ARITHMETIC},
        {"lossless process", lossless, JPEG_REASON_OTHER_PROCESS},
        {"height left to a DNL marker", no_height, JPEG_REASON_LAYOUT},
        {"too large", huge, JPEG_REASON_TOO_LARGE},
        {"more blocks than bytes", claims_more, JPEG_REASON_DAMAGED},
        {"cut in a scan", cut, JPEG_REASON_DAMAGED},
        {"no EOI", no_eoi, JPEG_REASON_DAMAGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(c.jpeg, c.reason);
    }
}

// A bit flipped anywhere in a file: whatever still reads as a JPEG comes back exactly, the
// rest is refused.
TEST(JpegCodec, DamagedFilesNeverRebuildWrong) {
    for (const char* name : {"base444_restart.jpg", "progressive_restart.jpg", "noise_refinement.jpg"}) {
        const Bytes jpeg = fixture(name);
        for (size_t at = 0; at < jpeg.size(); at += 7) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(at));
            Bytes damaged = jpeg;
            damaged[at] ^= static_cast<uint8_t>(1u << (at % 8));
            Bytes packed;
            JpegReason why;
            const JpegResult r = jpeg_compress(damaged.data(), damaged.size(), packed, why);
            if (r != JPEG_OK) {
                EXPECT_EQ(r, JPEG_UNSUPPORTED);
                continue;
            }
            Bytes back(damaged.size());
            size_t back_len = back.size();
            ASSERT_EQ(jpeg_decompress(packed.data(), packed.size(), back.data(), back_len), JPEG_OK);
            EXPECT_TRUE(back == damaged);
        }
    }
}

TEST(JpegCodec, DamagedStreamsRefused) {
    const Bytes jpeg = fixture("progressive420.jpg");
    Bytes packed;
    JpegReason why;
    ASSERT_EQ(jpeg_compress(jpeg.data(), jpeg.size(), packed, why), JPEG_OK);
    std::vector<std::pair<std::string, Bytes>> cases;
    cases.push_back({"empty", {}});
    Bytes v = packed;
    v[0] = 2;  // an unknown version
    cases.push_back({"version", v});
    v = packed;
    v[1] ^= 1;  // the file's length
    cases.push_back({"length", v});
    v = packed;
    v[v.size() > 8 ? 6 : 1] ^= 0x10;  // the CRC
    cases.push_back({"crc", v});
    for (size_t cut : {size_t{3}, packed.size() / 2, packed.size() - 1}) {
        cases.push_back({"cut to " + std::to_string(cut), Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut))});
    }
    v = packed;
    v.push_back(0);
    cases.push_back({"a byte more", v});
    for (size_t at = 10; at < packed.size(); at += packed.size() / 9 + 1) {
        v = packed;
        v[at] ^= 0x04;
        cases.push_back({"bit flipped at " + std::to_string(at), v});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Bytes out(2 * jpeg.size() + 1024);
        size_t out_len = out.size();
        EXPECT_EQ(jpeg_decompress(c.second.data(), c.second.size(), out.data(), out_len), JPEG_CORRUPT);
    }
}

// The photographs of the corpus PDFs: each rebuilds byte for byte or is refused.
TEST(JpegCodec, CorpusJpegStreamsExactOrRefused) {
    const std::vector<std::string> pdfs = corpus_pdfs();
    if (pdfs.empty()) GTEST_SKIP() << "no corpus";
    size_t streams = 0, packed_bytes = 0, jpeg_bytes = 0;
    for (const std::string& path : pdfs) {
        const Bytes pdf = read_file(std::string(KWX_CORPUS_DIR) + "/" + path);
        for (const DctStream& s : dct_streams(pdf)) {
            SCOPED_TRACE(path + " at " + std::to_string(s.offset));
            ++streams;
            const Bytes jpeg(pdf.begin() + static_cast<std::ptrdiff_t>(s.offset),
                             pdf.begin() + static_cast<std::ptrdiff_t>(s.offset + s.length));
            Bytes packed;
            JpegReason why;
            const JpegResult r = jpeg_compress(jpeg.data(), jpeg.size(), packed, why);
            if (r != JPEG_OK) {
                EXPECT_EQ(r, JPEG_UNSUPPORTED);
                continue;
            }
            Bytes back(jpeg.size());
            size_t back_len = back.size();
            ASSERT_EQ(jpeg_decompress(packed.data(), packed.size(), back.data(), back_len), JPEG_OK);
            EXPECT_TRUE(back == jpeg);
            packed_bytes += packed.size();
            jpeg_bytes += jpeg.size();
        }
    }
    EXPECT_GT(streams, 0u);
    EXPECT_LT(packed_bytes, jpeg_bytes);
}

}  // namespace
