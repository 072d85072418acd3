// test_cm_coder.cpp - context-mixing coder: round trips, priming, determinism, damaged streams
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codecs/cm_coder.h"
#include "codecs/codec_test_data.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Page content as a typesetter writes it: text objects, moves, shows, rules, some repeated.
Bytes content_stream(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s;
    const char* const words[] = {"(the)", "(of)", "(compression)", "(stream)", "(page)", "(and)"};
    while (s.size() < n) {
        s += "BT\n/F" + std::to_string(gen() % 4 + 1) + " " + std::to_string(gen() % 6 + 8) + " Tf\n";
        s += std::to_string(gen() % 500 + 50) + "." + std::to_string(gen() % 100) + " " +
             std::to_string(gen() % 700 + 50) + " Td\n[";
        for (unsigned w = gen() % 6 + 2; w-- > 0;) s += std::string(words[gen() % 6]) + "-" + std::to_string(gen() % 400);
        s += "]TJ\nET\n";
        if (gen() % 5 == 0) s += "0.5 w 72 " + std::to_string(gen() % 700) + " m 540 " + std::to_string(gen() % 700) + " l S\n";
    }
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

Bytes text(size_t n) {
    const std::string line = "A context-mixing coder predicts each bit from many models at once. ";
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += line.substr(i % 7) + std::to_string(i) + "\n";
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

// Codes data after prime and decodes it back into a buffer with guard bytes after the data.
Bytes round_trip(CmCoder& coder, const CmParams& params, const Bytes& prime, const Bytes& data) {
    Bytes coded;
    EXPECT_EQ(coder.encode(params, prime.data(), prime.size(), data.data(), data.size(), coded), CM_OK);
    Bytes back(data.size() + 8, 0x5A);
    EXPECT_EQ(coder.decode(prime.data(), prime.size(), coded.data(), coded.size(), back.data(), data.size()), CM_OK);
    EXPECT_TRUE(std::all_of(back.end() - 8, back.end(), [](uint8_t c) { return c == 0x5A; }));
    back.resize(data.size());
    EXPECT_TRUE(back == data);
    return coded;
}

TEST(CmCoder, RoundTripsSyntheticData) {
    struct Case {
        const char* name;
        Bytes data;
        double most;  // largest coded size allowed, as a share of the data
    };
    const Case cases[] = {
        {"empty", {}, 1},
        {"one byte", {0x42}, 8},
        {"every byte value", [] { Bytes b(256); for (unsigned i = 0; i < 256; ++i) b[i] = uint8_t(i); return b; }(), 1.1},
        {"run", Bytes(100000, 0xFF), 0.003},
        {"random", codec_inputs::random_bytes(100000, 256, 7), 1.01},
        {"small alphabet", codec_inputs::random_bytes(60000, 4, 8), 0.26},
        {"text", text(80000), 0.05},
        {"content stream", content_stream(150000, 3), 0.2},
    };
    CmCoder coder;  // one coder for all, both formats in turn: its tables must not carry over
    for (const uint8_t format : {CM_FORMAT_2, CM_FORMAT_1}) {
        CmParams params;
        params.format = format;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", format " + std::to_string(format));
            const Bytes coded = round_trip(coder, params, {}, c.data);
            ASSERT_FALSE(coded.empty());
            EXPECT_EQ(coded[0], format);
            EXPECT_LE(coded.size(), CM_HEADER_SIZE + static_cast<size_t>(static_cast<double>(c.data.size()) * c.most) + 8);
            Bytes fresh;
            ASSERT_EQ(cm_encode(params, nullptr, 0, c.data.data(), c.data.size(), fresh), CM_OK);
            EXPECT_TRUE(fresh == coded) << "output depends on what the coder coded before";
        }
    }
}

TEST(CmCoder, HeaderRecordsWhatTheDecoderNeeds) {
    const Bytes data = content_stream(3000, 5);
    Bytes coded;
    CmParams params;
    params.mem_log = 9;
    params.priming = CM_PRIME_FULL;
    ASSERT_EQ(cm_encode(params, nullptr, 0, data.data(), data.size(), coded), CM_OK);
    ASSERT_GE(coded.size(), CM_HEADER_SIZE);
    EXPECT_EQ(coded[0], CM_FORMAT_2);  // what the encoder writes unless told otherwise
    EXPECT_EQ(coded[1], 0);  // 3000 bytes need no more than the least tables
    EXPECT_EQ(coded[2], CM_PRIME_FULL);
    EXPECT_EQ(coded[3], 0);
    EXPECT_GT(cm_memory(7), 160ull << 20);
    EXPECT_LT(cm_memory(7), 170ull << 20);
}

// The bytes written are the format: the same on every platform, compiler and thread. A change
// of a model must change its value (and the format number). Format 1 is what released
// containers hold: its pin proves its model unchanged, and the round trip its decoder.
TEST(CmCoder, OutputIsPinned) {
    const struct {
        uint8_t format;
        size_t size;
        uint32_t crc;
    } CASES[] = {
        {CM_FORMAT_1, 2944u, 0x9d7693f3ul},
        {CM_FORMAT_2, 3281u, 0xb66ad0baul},
    };
    const Bytes data = content_stream(20000, 11);
    CmCoder coder;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.format);
        CmParams params;
        params.format = c.format;
        const Bytes coded = round_trip(coder, params, {}, data);
        EXPECT_EQ(coded.size(), c.size);
        EXPECT_EQ(crc32(0, coded.data(), static_cast<uInt>(coded.size())), c.crc);
    }
}

TEST(CmCoder, SameBytesOnEveryThread) {
    const Bytes data = content_stream(40000, 9);
    Bytes expected;
    ASSERT_EQ(cm_encode(CmParams{}, nullptr, 0, data.data(), data.size(), expected), CM_OK);
    std::vector<Bytes> got(4);
    std::vector<std::thread> threads;
    for (Bytes& g : got)
        threads.emplace_back([&data, &g] { cm_encode(CmParams{}, data.data(), 1000, data.data() + 1000, data.size() - 1000, g); });
    for (std::thread& t : threads) t.join();
    Bytes primed;
    ASSERT_EQ(cm_encode(CmParams{}, data.data(), 1000, data.data() + 1000, data.size() - 1000, primed), CM_OK);
    for (const Bytes& g : got) EXPECT_TRUE(g == primed);
    Bytes again;
    ASSERT_EQ(cm_encode(CmParams{}, nullptr, 0, data.data(), data.size(), again), CM_OK);
    EXPECT_TRUE(again == expected);
}

TEST(CmCoder, PrimingCarriesWhatTheChunkBeforeTaught) {
    // Two chunks of the same page drawing, as a slide deck repeats it: primed, the second costs
    // next to nothing.
    const Bytes page = content_stream(60000, 21);
    CmCoder coder;
    const Bytes alone = round_trip(coder, CmParams{}, {}, page);
    for (CmPriming priming : {CM_PRIME_MATCH, CM_PRIME_FULL}) {
        SCOPED_TRACE(priming);
        CmParams params;
        params.priming = priming;
        const Bytes primed = round_trip(coder, params, page, page);
        EXPECT_LT(primed.size() * 20, alone.size());
        // Other priming bytes do not give the data back, but stay within the buffer.
        Bytes other = page;
        other[100] ^= 1;
        Bytes back(page.size() + 8, 0);
        const CmResult r = coder.decode(other.data(), other.size(), primed.data(), primed.size(), back.data(), page.size());
        EXPECT_TRUE(r == CM_CORRUPT || !std::equal(page.begin(), page.end(), back.begin()));
        EXPECT_TRUE(std::all_of(back.end() - 8, back.end(), [](uint8_t c) { return c == 0; }));
    }
}

TEST(CmCoder, DamagedStreamsAreRefusedWithinTheirBuffer) {
    const Bytes data = content_stream(3000, 4);
    Bytes coded;
    ASSERT_EQ(cm_encode(CmParams{}, nullptr, 0, data.data(), data.size(), coded), CM_OK);
    CmCoder coder;
    Bytes back(data.size() + 16);
    auto decode = [&](const Bytes& in, size_t out_size) {
        std::fill(back.begin(), back.end(), 0xC3);
        const CmResult r = coder.decode(nullptr, 0, in.data(), in.size(), back.data(), out_size);
        for (size_t i = out_size; i < back.size(); ++i) EXPECT_EQ(back[i], 0xC3) << "write past the size at " << i;
        return r;
    };
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = coded;
        b[at] = v;
        return b;
    };
    EXPECT_EQ(decode(coded, data.size()), CM_OK);
    // Header fields, one by one.
    EXPECT_EQ(decode(with(0, 0), data.size()), CM_CORRUPT);                   // unknown formats
    EXPECT_EQ(decode(with(0, CM_FORMAT_LATEST + 1), data.size()), CM_CORRUPT);
    EXPECT_EQ(decode(with(1, CM_MEM_LOG_MAX + 1), data.size()), CM_CORRUPT);  // tables beyond the most
    EXPECT_EQ(decode(with(2, 2), data.size()), CM_CORRUPT);                   // unknown priming
    EXPECT_EQ(decode(with(3, 1), data.size()), CM_CORRUPT);                   // spare byte set
    EXPECT_EQ(decode(Bytes(coded.begin(), coded.begin() + 3), 0), CM_CORRUPT);  // header cut short
    EXPECT_EQ(decode(Bytes(coded.begin(), coded.begin() + CM_HEADER_SIZE), 0), CM_OK);
    // Every cut of the coded bytes, bytes left over, and a size other than the data's.
    for (size_t cut = CM_HEADER_SIZE; cut < coded.size(); cut += cut < 40 || cut + 40 > coded.size() ? 1 : 23)
        EXPECT_EQ(decode(Bytes(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(cut)), data.size()), CM_CORRUPT)
            << "cut at " << cut;
    Bytes longer = coded;
    longer.push_back(0);
    EXPECT_EQ(decode(longer, data.size()), CM_CORRUPT);
    EXPECT_EQ(decode(coded, data.size() + 16), CM_CORRUPT);
    EXPECT_EQ(decode(coded, data.size() - 1), CM_CORRUPT);
    // Flipped bits: refused or wrong, never outside the buffer.
    std::mt19937 gen(1);
    for (int i = 0; i < 50; ++i) {
        Bytes b = coded;
        b[CM_HEADER_SIZE + gen() % (b.size() - CM_HEADER_SIZE)] ^= static_cast<uint8_t>(1u << (gen() % 8));
        const CmResult r = decode(b, data.size());
        EXPECT_TRUE(r == CM_CORRUPT || r == CM_OK) << r;
    }
}

// Decoded Flate streams of corpus PDFs, joined as an archive section joins them.
TEST(CmCoder, RoundTripsCorpusStreams) {
    const std::vector<std::string> names = corpus_pdfs();
    if (names.empty()) GTEST_SKIP() << "no corpus at " << KWX_CORPUS_DIR;
    Bytes joined;
    for (const std::string& name : names) {
        const Bytes pdf = read_file(std::string(KWX_CORPUS_DIR) + "/" + name);
        const std::string key = "stream";
        for (auto at = pdf.begin(); joined.size() < (300u << 10);) {
            at = std::search(at, pdf.end(), key.begin(), key.end());
            if (at == pdf.end()) break;
            at += static_cast<std::ptrdiff_t>(key.size());
            while (at != pdf.end() && (*at == '\r' || *at == '\n')) ++at;
            if (at == pdf.end()) break;
            z_stream z{};
            if (inflateInit(&z) != Z_OK) break;
            Bytes out(1 << 16);
            z.next_in = const_cast<Bytes::value_type*>(&*at);
            z.avail_in = static_cast<uInt>(std::min<size_t>(pdf.end() - at, 1u << 20));
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            inflate(&z, Z_SYNC_FLUSH);
            joined.insert(joined.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(z.total_out));
            inflateEnd(&z);
        }
        if (joined.size() >= (300u << 10)) break;
    }
    ASSERT_GT(joined.size(), 100000u);
    CmCoder coder;
    const size_t half = joined.size() / 2;
    const Bytes first(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(half));
    const Bytes second(joined.begin() + static_cast<std::ptrdiff_t>(half), joined.end());
    const Bytes whole = round_trip(coder, CmParams{}, {}, joined);
    const Bytes a = round_trip(coder, CmParams{}, {}, first);
    const Bytes b = round_trip(coder, CmParams{}, first, second);
    EXPECT_LT(whole.size(), joined.size() / 3);
    // Primed chunks lose little against the whole.
    EXPECT_LT(a.size() + b.size(), whole.size() + whole.size() / 10);
}

}  // namespace
