// test_transcode.cpp - one supported stream stored
// decoded with the first fitting setting, or passed through as found.
#include <gtest/gtest.h>

#include "split_fixture.h"

namespace {

using namespace splitfx;

struct Transcoded {
    TranscodeOutcome outcome;
    uint32_t stream_len_after;
    Sections s;
};

// Hands body + "endstream" to transcode_stream as the capture does.
Transcoded transcode(const Bytes& body, FilterClass filter, bool keep_undecodable = false) {
    SplitHarness h(B("x"));
    h.load_body(body);
    Transcoded t;
    t.outcome = transcode_stream(h.ctx, filter, keep_undecodable);
    t.stream_len_after = h.scan().stream_len;
    t.s = h.finish();
    return t;
}

uint32_t u32(size_t n) { return static_cast<uint32_t>(n); }

// The first setting of the family whose encoding of data is at most limit bytes, found by
// trying every one with ample room; -1 when none fits.
int brute_force_setting(const Bytes& data, uint32_t limit, uint8_t first, uint8_t last) {
    for (int s = first; s <= last; ++s)
        if (setting_length(data, static_cast<uint8_t>(s)) <= limit) return s;
    return -1;
}

// The bytes between the encoded data and the keyword, if any, are one text record with it.
TEST(Transcode, BytesAfterEncodedDataJoinTheKeyword) {
    const Bytes data = text_like(20000);
    const Bytes enc = encode_setting(data, 11);
    for (const std::string after : {"\r\n", ""}) {
        SCOPED_TRACE(testing::PrintToString(after));
        const Transcoded t = transcode(cat({enc, B(after)}), FILTER_FLATE);
        EXPECT_EQ(t.outcome, TRANSCODE_DECODED);
        EXPECT_EQ(t.stream_len_after, 0u);
        EXPECT_EQ(t.s.records, (std::vector<Record>{C(11, u32(enc.size()), 20000), T(u32(after.size()) + 9)}));
        EXPECT_EQ(S(t.s.text), after + "endstream");
        EXPECT_EQ(t.s.decoded, data);
        EXPECT_TRUE(t.s.raw.empty());
    }
}

// The complete example: 20 encoded bytes decoding to 1000, setting 11, one line-end
// byte: 5B 00 14 03 E8, then the text run.
TEST(Transcode, GoldenRecordBytes) {
    Bytes data;
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<uint8_t>('A' + i % 4));
    const Bytes enc = encode_setting(data, 11);
    ASSERT_EQ(enc.size(), 20u);
    const Transcoded t = transcode(cat({enc, B("\n")}), FILTER_FLATE);
    EXPECT_EQ(t.s.commands, (Bytes{0x5B, 0x00, 0x14, 0x03, 0xE8, 0x01, 0x00, 0x0A, 0x00}));
}

// A body produced with each setting of the family is recoded with the first setting whose
// encoding is no longer: equality is accepted and the order is the table order.
TEST(Transcode, FlateFamilyPicksFirstFittingSetting) {
    const Bytes data = text_like(50000, 3);
    for (uint8_t made_with = 11; made_with <= 26; ++made_with) {
        SCOPED_TRACE(int(made_with));
        const Bytes enc = encode_setting(data, made_with);
        const int expected = brute_force_setting(data, u32(enc.size()), 11, 26);
        ASSERT_GE(expected, 11);
        ASSERT_LE(expected, made_with);
        const Transcoded t = transcode(enc, FILTER_FLATE);
        EXPECT_EQ(t.outcome, TRANSCODE_DECODED);
        ASSERT_FALSE(t.s.records.empty());
        EXPECT_EQ(t.s.records[0], C(static_cast<uint8_t>(expected), u32(enc.size()), 50000));
        EXPECT_EQ(t.s.records[0].kind, expected * 8 + 3);
    }
    // Setting 11 gives kind byte 0x5B.
    EXPECT_EQ(transcode(encode_setting(data, 11), FILTER_FLATE).s.commands.at(0), 0x5B);
}

// Streams from other producers: whatever zlib level, window and memLevel made them, the
// recorded setting is the first one that fits, and none is tried past it.
TEST(Transcode, FlateFromOtherProducers) {
    const Bytes data = text_like(30000, 5);
    for (int level : {1, 3, 6, 9})
        for (int wb : {9, 12, 15})
            for (int ml : {1, 8, 9}) {
                SCOPED_TRACE(testing::Message() << level << "/" << wb << "/" << ml);
                const Bytes enc = zlib_encode(data, level, wb, ml);
                const int expected = brute_force_setting(data, u32(enc.size()), 11, 26);
                const Transcoded t = transcode(cat({enc, B("\n")}), FILTER_FLATE);
                if (expected < 0) {
                    EXPECT_EQ(t.outcome, TRANSCODE_DECODED);
                    EXPECT_EQ(t.s.records, (std::vector<Record>{R(u32(enc.size() + 1)), T(9)}));
                } else {
                    EXPECT_EQ(t.outcome, TRANSCODE_DECODED);
                    EXPECT_EQ(t.s.records,
                              (std::vector<Record>{C(static_cast<uint8_t>(expected), u32(enc.size()), 30000), T(10)}));
                    EXPECT_EQ(t.s.decoded, data);
                }
            }
}

TEST(Transcode, CompressedBetterThanEverySettingGoesRaw) {
    // 40000 incompressible bytes in one stored block: zlib with memLevel 9 ends a block
    // every 32767 literals, so each of its settings needs at least 5 bytes more.
    const Bytes data = pseudo_random(40000, 21);
    const Bytes enc = zlib_single_stored_block(data);
    ASSERT_EQ(enc.size(), 40011u);
    for (uint8_t s = 11; s <= 26; ++s) {
        SCOPED_TRACE(int(s));
        EXPECT_GT(setting_length(data, s), enc.size());
    }
    for (const std::string trailing : {"", "\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(trailing));
        const Bytes body = cat({enc, B(trailing)});
        const Transcoded t = transcode(body, FILTER_FLATE);
        EXPECT_EQ(t.outcome, TRANSCODE_DECODED);
        EXPECT_EQ(t.stream_len_after, 0u);
        // The whole body, trailing bytes included, then the keyword.
        EXPECT_EQ(t.s.records, (std::vector<Record>{R(u32(body.size())), T(9)}));
        EXPECT_EQ(t.s.raw, body);
        EXPECT_TRUE(t.s.decoded.empty());
        EXPECT_EQ(S(t.s.text), "endstream");
    }
}

// Data that zlib level 6 compresses clearly worse than level 9: records drawn from a pool
// larger than level 6's hash chains reach back, so that level 9 finds more repeats.
Bytes chain_hungry_data(size_t n) {
    const Bytes pool_bytes = pseudo_random(1000 * 20, 77);
    Bytes out;
    uint32_t x = 99;
    while (out.size() < n) {
        x = x * 1664525u + 1013904223u;
        const size_t rec = (x >> 8) % 1000;
        out.push_back('Q');
        out.push_back('Q');
        out.push_back('Q');
        out.insert(out.end(), pool_bytes.begin() + static_cast<long>(rec * 20),
                   pool_bytes.begin() + static_cast<long>(rec * 20 + 20));
    }
    out.resize(n);
    return out;
}

TEST(Transcode, TrialOverflowingRecodeBufferEndsSearch) {
    // Find decoded data whose setting-11 encoding is longer than recode_buf (60000) while
    // the setting-15 encoding (level 9, window 15), the stream the "producer" wrote, fits
    // the 59964 bytes that a body may have.
    Bytes data;
    Bytes enc;
    for (size_t n = 140000; n < 200000; n += 500) {
        Bytes d = chain_hungry_data(n);
        if (setting_length(d, 11) <= RECODE_BUF_SIZE) continue;
        data = d;
        enc = encode_setting(d, 15);
        break;
    }
    ASSERT_FALSE(data.empty()) << "no data found whose setting-11 encoding passes 60000 bytes";
    ASSERT_LE(enc.size(), 59964u);
    // With room enough, the search would have found a setting up to 15.
    {
        std::vector<uint8_t> big(200000);
        uint32_t cap = u32(big.size());
        uint8_t setting = 11;
        ASSERT_EQ(find_setting(big.data(), cap, data.data(), u32(data.size()), u32(enc.size()), 11, 26, setting),
                  CODEC_OK);
        EXPECT_GT(setting, 11);
        EXPECT_LE(setting, 15);
    }
    const Transcoded t = transcode(enc, FILTER_FLATE);
    EXPECT_EQ(t.outcome, TRANSCODE_DECODED);
    EXPECT_EQ(t.s.records, (std::vector<Record>{R(u32(enc.size())), T(9)}));
    EXPECT_EQ(t.s.raw, enc);
    EXPECT_TRUE(t.s.decoded.empty());
}

TEST(Transcode, DecodedDataBeyondDecodedBufGoRaw) {
    for (size_t n : {400001u, 500000u, 3000000u}) {
        SCOPED_TRACE(n);
        const Bytes data(n, 'z');
        const Bytes enc = zlib_encode(data, 9);
        ASSERT_LE(enc.size(), 59964u);
        const Transcoded t = transcode(cat({enc, B("\n")}), FILTER_FLATE);
        EXPECT_EQ(t.outcome, TRANSCODE_TOO_LARGE);
        EXPECT_EQ(t.stream_len_after, 0u);
        EXPECT_EQ(t.s.records, (std::vector<Record>{R(u32(enc.size() + 1)), T(9)}));
        EXPECT_EQ(t.s.raw, cat({enc, B("\n")}));
        EXPECT_TRUE(t.s.decoded.empty());
    }
}

TEST(Transcode, DecodedDataOfExactly400000BytesAreRecoded) {
    const Bytes data = repeated_text(400000);
    const Bytes enc = encode_setting(data, 11);
    ASSERT_LE(enc.size(), 59964u);
    const Transcoded t = transcode(enc, FILTER_FLATE);
    EXPECT_EQ(t.outcome, TRANSCODE_DECODED);
    EXPECT_EQ(t.s.records, (std::vector<Record>{C(11, u32(enc.size()), 400000), T(9)}));
    EXPECT_EQ(t.s.decoded, data);
}

TEST(Transcode, LzwDecodedDataBeyondDecodedBufGoRaw) {
    const Bytes data(450000, 0);
    const Bytes enc = encode_setting(data, 0);
    ASSERT_LE(enc.size(), 59964u);
    const Transcoded t = transcode(enc, FILTER_LZW);
    EXPECT_EQ(t.outcome, TRANSCODE_TOO_LARGE);
    EXPECT_EQ(t.s.records, (std::vector<Record>{R(u32(enc.size())), T(9)}));
}

TEST(Transcode, UndecodableBodiesWriteNothingUnlessKept) {
    const Bytes data = text_like(5000);
    const Bytes good = encode_setting(data, 11);
    Bytes flipped = good;
    flipped[flipped.size() / 2] ^= 0x55;
    Bytes bad_check = good;
    bad_check.back() ^= 1;
    Bytes bad_header = good;
    bad_header[0] = 0x79;
    const Bytes cut(good.begin(), good.end() - 3);  // Adler-32 value incomplete
    const Bytes lzw_good = encode_setting(data, 0);
    const Bytes lzw_cut(lzw_good.begin(), lzw_good.begin() + static_cast<long>(lzw_good.size() / 2));
    const struct {
        const char* name;
        Bytes body;
        FilterClass filter;
    } cases[] = {
        {"flate flipped", flipped, FILTER_FLATE},
        {"flate bad check", bad_check, FILTER_FLATE},
        {"flate bad header", bad_header, FILTER_FLATE},
        {"flate cut", cut, FILTER_FLATE},
        {"flate empty", {}, FILTER_FLATE},
        {"flate line end only", B("\r\n"), FILTER_FLATE},
        {"flate random", pseudo_random(3000, 4), FILTER_FLATE},
        {"lzw empty", {}, FILTER_LZW},
        {"lzw cut", lzw_cut, FILTER_LZW},
        {"lzw random", pseudo_random(3000, 4), FILTER_LZW},
        {"flate data as lzw", good, FILTER_LZW},
        {"lzw data as flate", lzw_good, FILTER_FLATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Transcoded t = transcode(c.body, c.filter);
        EXPECT_EQ(t.outcome, TRANSCODE_UNDECODABLE);
        EXPECT_EQ(t.stream_len_after, c.body.size() + 9);  // stream_buf unchanged
        EXPECT_TRUE(t.s.records.empty());
        EXPECT_TRUE(t.s.text.empty());
        EXPECT_TRUE(t.s.raw.empty());
        EXPECT_TRUE(t.s.decoded.empty());

        // Kept as found: the body raw, the keyword as text.
        const Transcoded k = transcode(c.body, c.filter, true);
        EXPECT_EQ(k.outcome, TRANSCODE_KEPT);
        EXPECT_EQ(k.stream_len_after, 0u);
        EXPECT_EQ(k.s.records, (std::vector<Record>{R(u32(c.body.size())), T(9)}));
        EXPECT_EQ(k.s.raw, c.body);
        EXPECT_EQ(S(k.s.text), "endstream");
        EXPECT_TRUE(k.s.decoded.empty());
    }
}

TEST(Transcode, LzwRecodedWithinItsFamily) {
    // Data long enough for the table to fill, so that the reset margin matters.
    bool saw_later_setting = false;
    for (uint32_t seed : {1u, 2u, 3u}) {
        const Bytes data = text_like(60000, seed);
        std::vector<uint32_t> len(11);
        for (uint8_t m = 0; m <= 10; ++m) len[m] = setting_length(data, m);
        for (uint8_t m = 0; m <= 10; ++m) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " margin " << int(m));
            const Bytes enc = encode_setting(data, m);
            if (enc.size() > 59964) continue;
            int expected = 0;
            while (len[expected] > enc.size()) ++expected;
            const Transcoded t = transcode(cat({enc, B("\r\n")}), FILTER_LZW);
            EXPECT_EQ(t.outcome, TRANSCODE_DECODED);
            EXPECT_EQ(t.s.records,
                      (std::vector<Record>{C(static_cast<uint8_t>(expected), u32(enc.size()), 60000), T(11)}));
            ASSERT_FALSE(t.s.commands.empty());
            EXPECT_EQ(t.s.commands[0], expected * 8 + 3);
            EXPECT_LE(t.s.commands[0], 0x53);  // never a Flate setting
            EXPECT_EQ(t.s.decoded, data);
            if (expected > 0) saw_later_setting = true;
        }
    }
    EXPECT_TRUE(saw_later_setting) << "no data here where a margin above 0 encodes shorter";
    // A short stream: every margin gives the same code stream, so setting 0, kind 0x03.
    const Bytes small = B("LZW data that never fills the table. LZW data that never fills the table.");
    const Transcoded t = transcode(encode_setting(small, 7), FILTER_LZW);
    EXPECT_EQ(t.s.commands.at(0), 0x03);
}

}  // namespace
