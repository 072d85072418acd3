// test_deflate_reconstruct.cpp - deflate streams as decoded data plus corrections, rebuilt exactly
#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <string>

#include "codecs/deflate_reconstruct.h"
#include "support/deflaters.h"
#include "support/scratch.h"
#include "codecs/zlib_deflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Analysis {
    DeflateReconstructResult result;
    Bytes decoded, corrections;
    bool least_cost;
};

Analysis analyse(const Bytes& in, DeflateWrapping wrapping = DEFLATE_RAW, size_t budget = SIZE_MAX) {
    DeflateReconstructor r;
    Analysis a{};
    a.result = r.analyse(in.data(), in.size(), wrapping, budget, a.decoded, a.corrections);
    a.least_cost = r.least_cost();
    return a;
}

Bytes rebuild(const Analysis& a, DeflateReconstructResult expect = RECONSTRUCT_OK) {
    DeflateReconstructor r;
    Bytes out;
    EXPECT_EQ(r.rebuild(a.decoded.data(), a.decoded.size(), a.corrections.data(), a.corrections.size(), out), expect);
    return out;
}

// Levels of libdeflate that use hash chains, which the models follow token for token.
bool chained_libdeflate(const std::string& deflater) {
    return deflater.rfind("libdeflate -", 0) == 0 && std::stoi(deflater.substr(12)) <= 9;
}

// Deflaters that choose their tokens for the least coded size of a block.
bool least_cost(const std::string& deflater) {
    return (deflater.rfind("libdeflate -1", 0) == 0 && deflater.size() == 14) || deflater == "zopfli" ||
           deflater == "7z -mx=5" || deflater == "7z -mx=9";
}

bool zlib_like(const std::string& deflater) {
    return deflater.rfind("gzip", 0) == 0 || deflater == "busybox gzip" || deflater.find("/15/8") != std::string::npos ||
           deflater.find("/15/9") != std::string::npos;
}

// Every deflater's streams rebuild bit for bit; those of zlib and its relatives with their
// usual window and hash size, and libdeflate's chained levels, are predicted almost entirely,
// those of the least-cost parsers mostly. One test per deflater, so that a failure names it
// and the slowest deflater alone bounds a test's time.
class EveryDeflater : public testing::TestWithParam<std::string> {};

TEST_P(EveryDeflater, RebuildsBitForBit) {
    const std::string& deflater = GetParam();
    ScratchDir dir;
    for (SampleKind kind : {SAMPLE_TEXT, SAMPLE_CONTENT, SAMPLE_IMAGE, SAMPLE_NOISE}) {
        SCOPED_TRACE(sample_kind_name(kind));
        const Bytes data = sample_data(kind, 100000, 5);
        Bytes stream;
        if (!deflate_by_name(deflater, data, dir.path(), stream)) GTEST_SKIP() << deflater << " is not installed";
        const Analysis a = analyse(stream);
        ASSERT_EQ(a.result, RECONSTRUCT_OK);
        EXPECT_TRUE(a.decoded == data);
        EXPECT_TRUE(rebuild(a) == stream);
        if (zlib_like(deflater) || chained_libdeflate(deflater)) {
            EXPECT_LT(a.corrections.size(), 24 + stream.size() / 200);
        }
        // Their parse is followed where the chains cannot follow it (image rows and noise
        // leave it few choices).
        if (least_cost(deflater) && (kind == SAMPLE_TEXT || kind == SAMPLE_CONTENT)) {
            EXPECT_TRUE(a.least_cost);
            EXPECT_LT(a.corrections.size(), 24 + stream.size() / 16);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Deflaters, EveryDeflater, testing::ValuesIn(deflater_names()),
                         [](const testing::TestParamInfo<std::string>& param) {
                             std::string name;
                             for (const char c : param.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// Noise between text makes the least-cost parsers store more than a window's worth of bytes
// between two blocks they parse: the chains must be carried across that gap.
TEST(DeflateReconstruct, LeastCostBlocksAcrossALongStoredStretch) {
    ScratchDir dir;
    std::vector<std::string> missing;
    Bytes data = sample_data(SAMPLE_TEXT, 60000, 3);
    const Bytes noise = sample_data(SAMPLE_NOISE, 120000, 4);
    const Bytes more = sample_data(SAMPLE_TEXT, 60000, 5);
    data.insert(data.end(), noise.begin(), noise.end());
    data.insert(data.end(), more.begin(), more.end());
    for (const MadeStream& m : external_deflate_streams(data, dir.path(), missing)) {
        if (!least_cost(m.deflater)) continue;
        SCOPED_TRACE(m.deflater);
        const Analysis a = analyse(m.deflate);
        ASSERT_EQ(a.result, RECONSTRUCT_OK);
        EXPECT_TRUE(a.least_cost);
        EXPECT_TRUE(rebuild(a) == m.deflate);
    }
}

// Images that the least-cost parse would predict best, but at a cost past their budget, so the
// chains do: an RGB image of short runs of zero bytes between the row filters' small
// differences, and one of many equal rows, whose matches are long and whose chains hold many
// that nearly reach them (few entries tried, many bytes compared on each).
TEST(DeflateReconstruct, StreamPastTheWorkBudgetTakesTheChains) {
    for (const char* name : {"short-runs-image.zlib", "equal-rows-image.zlib"}) {
        SCOPED_TRACE(name);
        const Bytes in = read_file(std::string(KWX_SOURCE_DIR) + "/tests/regression/streams/" + name);
        const Analysis a = analyse(in, DEFLATE_ZLIB);
        ASSERT_EQ(a.result, RECONSTRUCT_OK);
        EXPECT_FALSE(a.least_cost);
        EXPECT_TRUE(rebuild(a) == in);
    }
}

Bytes zlib_stream(const Bytes& data, int level, int mem_level = 8, int strategy = STRATEGY_DEFAULT) {
    ZlibCompatDeflater d;
    size_t len = data.size() + data.size() / 8 + 1024;
    Bytes out(len);
    EXPECT_EQ(deflate_whole(d, DeflateSettings{level, 15, mem_level, strategy, false}, data.data(), data.size(), out.data(),
                            len),
              DEFLATE_ENDED);
    out.resize(len);
    return out;
}

// zlib's memory levels and its filtered strategy are told apart on the sample's first tokens
// and then on all of it: on a stream longer than that start, each is still found (at levels
// whose chains are cut short often enough for the hash size to show).
TEST(DeflateReconstruct, ZlibMemoryLevelsAndFilteredStrategyAreFound) {
    const Bytes data = sample_data(SAMPLE_CONTENT, 400000, 7);
    struct Case {
        int level, mem_level, strategy;
    };
    const Case cases[] = {
        {6, 1, STRATEGY_DEFAULT}, {6, 5, STRATEGY_DEFAULT},  {5, 9, STRATEGY_DEFAULT},  {1, 4, STRATEGY_DEFAULT},
        {3, 7, STRATEGY_DEFAULT}, {6, 8, STRATEGY_FILTERED}, {4, 6, STRATEGY_FILTERED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + ", memory level " + std::to_string(c.mem_level) +
                     (c.strategy == STRATEGY_FILTERED ? ", filtered" : ""));
        const Bytes in = zlib_stream(data, c.level, c.mem_level, c.strategy);
        DeflateReconstructor r;
        Bytes decoded, corrections;
        ASSERT_EQ(r.analyse(in.data(), in.size(), DEFLATE_ZLIB, SIZE_MAX, decoded, corrections), RECONSTRUCT_OK);
        EXPECT_EQ(r.model().hash_bits, c.mem_level + 7);
        EXPECT_EQ(r.model().filtered, c.strategy == STRATEGY_FILTERED);
        EXPECT_LT(corrections.size(), 24 + in.size() / 200);
    }
}

TEST(DeflateReconstruct, ZlibWrapperAndWhatFollowsComeBack) {
    const Bytes data = sample_data(SAMPLE_CONTENT, 50000, 9);
    const Bytes good = zlib_stream(data, 9);
    Bytes wrong_check = good;
    wrong_check[wrong_check.size() - 2] ^= 1;
    Bytes trailing = good;
    for (char c : std::string("\r\nendstream")) trailing.push_back(static_cast<uint8_t>(c));
    for (const Bytes& s : {good, wrong_check, trailing}) {
        const Analysis a = analyse(s, DEFLATE_ZLIB);
        ASSERT_EQ(a.result, RECONSTRUCT_OK);
        EXPECT_TRUE(rebuild(a) == s);
    }
    // A predicted Adler-32 is not stored.
    EXPECT_LT(analyse(good, DEFLATE_ZLIB).corrections.size(), analyse(wrong_check, DEFLATE_ZLIB).corrections.size());
    // Every window size and level the header can name comes back as it was.
    const Bytes small = zlib_stream(sample_data(SAMPLE_CONTENT, 2000, 9), 9);
    for (unsigned cinfo = 0; cinfo <= 7; ++cinfo)
        for (unsigned level = 0; level <= 3; ++level) {
            Bytes s = small;
            s[0] = static_cast<uint8_t>(cinfo << 4 | 8);
            s[1] = static_cast<uint8_t>(level << 6);
            s[1] = static_cast<uint8_t>(s[1] + (31 - (s[0] * 256u + s[1]) % 31) % 31);
            SCOPED_TRACE("window " + std::to_string(cinfo) + ", level " + std::to_string(level));
            const Analysis a = analyse(s, DEFLATE_ZLIB);
            ASSERT_EQ(a.result, RECONSTRUCT_OK);
            EXPECT_TRUE(rebuild(a) == s);
        }
}

TEST(DeflateReconstruct, DeclinedStreams) {
    const Bytes data = sample_data(SAMPLE_TEXT, 30000, 2);
    const Bytes zopfli_like = zlib_raw_deflate(data, 6, 12, 5, Z_DEFAULT_STRATEGY);
    struct Case {
        const char* what;
        Bytes in;
        DeflateWrapping wrapping;
        size_t budget;
        DeflateReconstructResult want;
    };
    const Case cases[] = {
        {"not deflate", Bytes{0xFF, 0xFF, 0xFF}, DEFLATE_RAW, SIZE_MAX, RECONSTRUCT_NOT_DEFLATE},
        {"zlib header without zlib", zlib_raw_deflate(data, 6, 15, 8, 0), DEFLATE_ZLIB, SIZE_MAX,
         RECONSTRUCT_NOT_DEFLATE},
        {"preset dictionary", Bytes{0x78, 0xBB, 0, 0, 0, 1, 3, 0}, DEFLATE_ZLIB, SIZE_MAX, RECONSTRUCT_NOT_DEFLATE},
        {"truncated", Bytes(zopfli_like.begin(), zopfli_like.end() - 9), DEFLATE_RAW, SIZE_MAX,
         RECONSTRUCT_NOT_DEFLATE},
        {"over budget", zopfli_like, DEFLATE_RAW, 10, RECONSTRUCT_NOT_WORTH_IT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(analyse(c.in, c.wrapping, c.budget).result, c.want);
    }
}

// Corrections of both kinds of prediction: the chains' and the least-cost parse's.
TEST(DeflateReconstruct, DamagedCorrectionsAreRefusedOrHarmless) {
    struct Case {
        const char* what;
        Bytes stream;
        bool least_cost;
    };
    std::vector<Case> cases;
    cases.push_back({"chains", zlib_raw_deflate(sample_data(SAMPLE_IMAGE, 40000, 4), 6, 11, 4, Z_DEFAULT_STRATEGY), false});
    ScratchDir dir;
    std::vector<std::string> missing;
    for (MadeStream& m : external_deflate_streams(sample_data(SAMPLE_TEXT, 6000, 7), dir.path(), missing))
        if (m.deflater == "libdeflate -12") cases.push_back({"least cost", std::move(m.deflate), true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeflateReconstructor r;
        Analysis a{};
        a.result = r.analyse(c.stream.data(), c.stream.size(), DEFLATE_RAW, SIZE_MAX, a.decoded, a.corrections);
        ASSERT_EQ(a.result, RECONSTRUCT_OK);
        EXPECT_EQ(r.least_cost(), c.least_cost);
        if (c.least_cost) {
            // After the version, wrapping and flags bytes and the varint of nice: the depth,
            // 4096 as varint. One more is deeper than any deflater searches.
            size_t at = 3;
            while (a.corrections[at] & 0x80) ++at;
            ++at;
            ASSERT_EQ(a.corrections[at], 0x80);
            ASSERT_EQ(a.corrections[at + 1], 0x20);
            Analysis deeper = a;
            deeper.corrections[at] = 0x81;
            rebuild(deeper, RECONSTRUCT_CORRUPT);
        }
        for (size_t cut = 0; cut < a.corrections.size(); ++cut) {
            Analysis b = a;
            b.corrections.resize(cut);
            rebuild(b, RECONSTRUCT_CORRUPT);
        }
        Bytes out;
        for (size_t i = 0; i < a.corrections.size(); ++i)
            for (uint8_t bit : {0x01, 0x80}) {
                Bytes damaged = a.corrections;
                damaged[i] ^= bit;
                const DeflateReconstructResult res =
                    r.rebuild(a.decoded.data(), a.decoded.size(), damaged.data(), damaged.size(), out);
                // The first byte is the format's version: any other is another version's.
                if (i == 0)
                    EXPECT_EQ(res, RECONSTRUCT_OTHER_VERSION);
                else
                    EXPECT_TRUE(res == RECONSTRUCT_OK || res == RECONSTRUCT_CORRUPT);
            }
        // Data other than the stream's own.
        Bytes other = a.decoded;
        other.pop_back();
        EXPECT_EQ(r.rebuild(other.data(), other.size(), a.corrections.data(), a.corrections.size(), out),
                  RECONSTRUCT_CORRUPT);
    }
}

}  // namespace
