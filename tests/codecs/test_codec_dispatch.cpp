// test_codec_dispatch.cpp - decoding by filter class, encoding by setting, the setting search
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "codecs/codec_dispatch.h"
#include "codecs/flate.h"
#include "codecs/internal_error.h"
#include "codecs/lzw.h"
#include "codecs/codec_test_data.h"

namespace {

using namespace codec_inputs;
using Bytes = std::vector<uint8_t>;

// Checks that a setting number picks a codec and its parameters, that a filter class picks a
// decoder, and that a search over settings returns the first one whose output is short enough.
// Settings 0 to 10 are LZW margins and 11 to 26 are rows 0 to 15 of the flate table. Most tests
// encode sample data through this helper, then decode it, compare it with a direct codec call, or
// use its length as a search limit. Length arguments go in as a capacity or input size and come
// back as the amount produced or consumed, so they are set again before each call.
Bytes encode_setting(const Bytes& in, uint8_t setting) {
    Bytes out(in.size() * 2 + 1000);
    uint32_t out_len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(encode_with_setting(out.data(), out_len, in.data(), static_cast<uint32_t>(in.size()), setting),
              CODEC_OK);
    out.resize(out_len);
    return out;
}

// The table is compared with a literal copy, so reordering rows fails here even when every row
// still decodes. Row 0 is what setting 11 selects, row 15 what setting 26 selects.
TEST(FlateSettings, RowsAreFixed) {
    // Containers name rows by setting number: changing a row changes old containers.
    const FlateSetting expected[16] = {{6, 15}, {9, 12}, {9, 13}, {9, 14}, {9, 15}, {6, 12},
                                       {6, 13}, {6, 14}, {7, 15}, {7, 12}, {7, 13}, {7, 14},
                                       {8, 15}, {8, 12}, {8, 13}, {8, 14}};
    for (int row = 0; row < 16; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        EXPECT_EQ(FLATE_SETTINGS[row].level, expected[row].level);
        EXPECT_EQ(FLATE_SETTINGS[row].window_bits, expected[row].window_bits);
    }
}

TEST(DecodeStream, FlateStatusesBecomeCodecResults) {
    const Bytes data = text_like(3000, 21);
    // Setting 11 is row 0, level 6 with a 15-bit window. The length is taken before the line end
    // is added, so it marks where the zlib stream itself stops.
    Bytes stream = encode_setting(data, 11);
    const uint32_t zlib_len = static_cast<uint32_t>(stream.size());
    stream.push_back('\n');
    Bytes bad_check = stream;
    // Flips one bit in the last byte of the Adler-32, the byte just before the line end; the
    // deflate data stays intact, so only the checksum can cause the rejection.
    bad_check[zlib_len - 1] ^= 0x40;

    struct Case {
        const char* name;
        Bytes in;
        uint32_t capacity;
        CodecResult result;
        bool output_full;
    };
    // Two cases share CODEC_NO_ROOM and differ only in output_full: input that ends early leaves
    // it false, while a buffer of 2999 bytes for 3000 bytes of data sets it true. A caller needs
    // the flag to know whether a larger buffer can help.
    const Case cases[] = {
        {"whole stream and a line end", stream, 4000, CODEC_OK, false},
        {"Adler-32 missing", Bytes(stream.begin(), stream.begin() + zlib_len - 4), 4000, CODEC_NO_ROOM, false},
        {"Adler-32 wrong", bad_check, 4000, CODEC_BAD, false},
        {"capacity too small", stream, 2999, CODEC_NO_ROOM, true},
        // CMF 0x78, FLG 0xBB (FDICT set, check bits valid), a dictionary id, a final empty
        // fixed block and an Adler-32 of 1: whole, but not without a dictionary.
        {"preset dictionary", {0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00, 0, 0, 0, 1}, 4000, CODEC_BAD, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.capacity);
        uint32_t out_len = c.capacity;
        uint32_t in_len = static_cast<uint32_t>(c.in.size());
        // Starts as the opposite of the expected value, so a decoder that never writes the flag
        // fails the check.
        bool full = !c.output_full;
        EXPECT_EQ(decode_stream(out.data(), out_len, c.in.data(), in_len, FILTER_FLATE, &full), c.result);
        EXPECT_EQ(full, c.output_full);
        if (c.result == CODEC_OK) {
            // The consumed length excludes the trailing line end, which lets a caller find where
            // the stream stopped.
            EXPECT_EQ(in_len, zlib_len);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + out_len), data);
        }
    }
}

// Every status inflate can give maps to a result of its own; the rest cannot come from a
// stream, and only they are internal errors.
TEST(DecodeStream, EveryInflateStatusHasItsResult) {
    const struct {
        int status;
        CodecResult result;
    } mapped[] = {{Z_OK, CODEC_OK},         {Z_BUF_ERROR, CODEC_NO_ROOM},  {Z_DATA_ERROR, CODEC_BAD},
                  {Z_NEED_DICT, CODEC_BAD}, {Z_MEM_ERROR, CODEC_NO_MEMORY}};
    for (const auto& m : mapped) {
        SCOPED_TRACE("zlib status " + std::to_string(m.status));
        EXPECT_EQ(flate_decode_result(m.status), m.result);
    }
    // Z_STREAM_END belongs to this group: success is passed to the mapping as Z_OK, and the end
    // status itself raises the internal error.
    for (const int status : {Z_STREAM_ERROR, Z_VERSION_ERROR, Z_ERRNO, Z_STREAM_END}) {
        SCOPED_TRACE("zlib status " + std::to_string(status));
        try {
            flate_decode_result(status);
            // Reached only if nothing was thrown. The failure is not fatal, so the remaining
            // statuses are still tried.
            ADD_FAILURE() << "no internal error";
        } catch (const InternalError& e) {
            EXPECT_EQ(e.code, INTERNAL_DECODE_STATUS);
        }
    }
}

TEST(DecodeStream, LzwResultPassesThroughWithOutputFull) {
    const Bytes data = text_like(2000, 22);
    Bytes stream = encode_setting(data, 4);
    const uint32_t lzw_len = static_cast<uint32_t>(stream.size());
    stream.push_back(' ');
    // Exactly enough room, then one byte too little. Filling the buffer to its last byte with
    // nothing left over must not count as output full.
    for (const uint32_t cap : {2000u, 1999u}) {
        SCOPED_TRACE("capacity " + std::to_string(cap));
        Bytes out(cap);
        uint32_t out_len = cap;
        uint32_t in_len = static_cast<uint32_t>(stream.size());
        bool full = cap == 2000;
        const CodecResult r = decode_stream(out.data(), out_len, stream.data(), in_len, FILTER_LZW, &full);
        EXPECT_EQ(r, cap == 2000 ? CODEC_OK : CODEC_NO_ROOM);
        EXPECT_EQ(full, cap != 2000);
        // Holds for both capacities: even when the last byte does not fit, the consumed length is
        // the whole LZW stream without the added space.
        EXPECT_EQ(in_len, lzw_len);
    }
}

TEST(DecodeStream, OtherClassTouchesNothing) {
    const Bytes in = {0x80, 0x80};
    for (const int filter : {int{FILTER_NONE}, 3, -1}) {
        SCOPED_TRACE("class " + std::to_string(filter));
        Bytes out(10, 0xAB);
        uint32_t out_len = 10;
        uint32_t in_len = 2;
        // Starts true so that a stray reset to false would show; the fill pattern and both lengths
        // guard the other outputs in the same way.
        bool full = true;
        EXPECT_EQ(decode_stream(out.data(), out_len, in.data(), in_len, filter, &full), CODEC_BAD);
        EXPECT_EQ(out, Bytes(10, 0xAB));
        EXPECT_EQ(out_len, 10u);
        EXPECT_EQ(in_len, 2u);
        EXPECT_TRUE(full);
    }
}

TEST(EncodeWithSetting, SettingsSelectCodecAndParameters) {
    const Bytes data = random_bytes(50000, 5, 23, 'a');  // fills the LZW table several times
    for (unsigned setting = 0; setting <= 10; ++setting) {
        SCOPED_TRACE("setting " + std::to_string(setting));
        Bytes direct(data.size() * 2);
        uint32_t direct_len = static_cast<uint32_t>(direct.size());
        // The setting number is handed to the LZW encoder unchanged as its last argument, so equal
        // bytes prove that the dispatcher neither shifts nor clamps it.
        ASSERT_EQ(lzw_encode(direct.data(), direct_len, data.data(), static_cast<uint32_t>(data.size()),
                             static_cast<uint8_t>(setting)),
                  CODEC_OK);
        direct.resize(direct_len);
        EXPECT_EQ(encode_setting(data, static_cast<uint8_t>(setting)), direct);
    }
    for (unsigned setting = 11; setting <= 26; ++setting) {
        SCOPED_TRACE("setting " + std::to_string(setting));
        const FlateSetting row = FLATE_SETTINGS[setting - 11];
        // The first header byte holds the method, 8, in its low half and the window bits minus 8
        // in its high half: 15 bits give 0x78, 12 bits give 0x48. The top two bits of the second
        // byte are 2 for level 6 and 3 for levels 7 to 9, so rows that differ only between those
        // upper levels look alike here.
        const Bytes s = encode_setting(data, static_cast<uint8_t>(setting));
        // The zlib header carries the window size and a coarse level class.
        EXPECT_EQ(s[0], 0x08 | (row.window_bits - 8) << 4);
        EXPECT_EQ(s[1] >> 6, row.level == 6 ? 2 : 3);
        Bytes back(data.size());
        uint32_t back_len = static_cast<uint32_t>(back.size());
        uint32_t in_len = static_cast<uint32_t>(s.size());
        EXPECT_EQ(decode_stream(back.data(), back_len, s.data(), in_len, FILTER_FLATE), CODEC_OK);
        EXPECT_EQ(back, data);
    }

    Bytes out(100);
    // 27 is the first number past the flate rows and 255 the largest a byte can hold. Both are
    // refused with the length left as it was.
    for (const unsigned setting : {27u, 255u}) {
        uint32_t out_len = 100;
        EXPECT_EQ(encode_with_setting(out.data(), out_len, data.data(), 10, static_cast<uint8_t>(setting)),
                  CODEC_BAD);
        EXPECT_EQ(out_len, 100u);
    }
    // Ten bytes cannot hold either encoding of the 1000 input bytes, so the flate and the LZW
    // paths must report the shortage with the same result.
    uint32_t small = 10;
    EXPECT_EQ(encode_with_setting(out.data(), small, data.data(), 1000, 11), CODEC_NO_ROOM);
    small = 10;
    EXPECT_EQ(encode_with_setting(out.data(), small, data.data(), 1000, 0), CODEC_NO_ROOM);
}

// Arbitrary bytes fill the LZW table every few kilobytes, so the eleven margins give
// encodings of several different lengths and the limit decides where the search stops.
class FindSetting : public ::testing::Test {
protected:
    // Records the encoded length of each LZW setting, from which the tests work out what the
    // search should choose.
    void SetUp() override {
        for (unsigned s = 0; s <= 10; ++s) len[s] = static_cast<uint32_t>(encode_setting(data, static_cast<uint8_t>(s)).size());
    }

    struct Search {
        CodecResult result;
        uint8_t setting;
        uint32_t out_len;
        Bytes out;
    };
    // The preferred setting goes in through the same field that brings the chosen one back, and
    // the capacity likewise becomes the output length. The limit is separate from the capacity:
    // one decides whether an encoding is acceptable, the other whether it can be written at all.
    Search search(uint32_t limit, uint8_t pref, uint8_t first = 0, uint8_t last = 10,
                  uint32_t cap = 70000) {
        Search r{CODEC_OK, pref, cap, Bytes(cap)};
        r.result = find_setting(r.out.data(), r.out_len, data.data(), static_cast<uint32_t>(data.size()),
                                limit, first, last, r.setting);
        return r;
    }

    const Bytes data = random_bytes(30000, 256, 31);
    uint32_t len[11] = {};
};

// For every preferred setting and every limit that tells two lengths apart, the setting
// found is the first of pref, first..last (without pref) whose encoding fits.
TEST_F(FindSetting, TriesThePreferredSettingFirstThenAscending) {
    // With too few distinct lengths, nearly every limit would pick the same setting and the order
    // would go untested.
    ASSERT_GE(std::set<uint32_t>(len, len + 11).size(), 4u);
    std::set<uint32_t> limits;
    // For each length, l is the smallest limit that accepts it and l - 1 the largest that refuses
    // it. The shortest length minus one is refused by all settings, which covers the failing
    // search.
    for (uint32_t l : len) limits.insert({l - 1, l});
    for (unsigned pref = 0; pref <= 10; ++pref) {
        // With 3 preferred, the order is 3, 0, 1, 2, 4 and so on to 10. The last candidate is 10,
        // or 9 when 10 itself is preferred.
        std::vector<unsigned> order = {pref};
        for (unsigned s = 0; s <= 10; ++s)
            if (s != pref) order.push_back(s);
        for (const uint32_t limit : limits) {
            SCOPED_TRACE("pref " + std::to_string(pref) + ", limit " + std::to_string(limit));
            int expected = -1;
            for (unsigned s : order) {
                if (len[s] <= limit) {
                    expected = static_cast<int>(s);
                    break;
                }
            }
            const Search r = search(limit, static_cast<uint8_t>(pref));
            if (expected < 0) {
                EXPECT_EQ(r.result, CODEC_NO_ROOM);
                // A failed search leaves the preference in place, although the output length
                // already describes the last trial.
                EXPECT_EQ(r.setting, pref);
                EXPECT_EQ(r.out_len, len[order.back()]);  // the last candidate's length
            } else {
                EXPECT_EQ(r.result, CODEC_OK);
                EXPECT_EQ(r.setting, expected);
                EXPECT_EQ(r.out_len, len[expected]);
                EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + r.out_len),
                          encode_setting(data, static_cast<uint8_t>(expected)));
            }
        }
    }
}

TEST_F(FindSetting, OverflowOfTheTrialBufferEndsTheSearch) {
    unsigned longest = 0;
    for (unsigned s = 0; s <= 10; ++s)
        if (len[s] > len[longest]) longest = s;
    // Makes sure a shorter encoding exists that would fit the buffer, so the failure below can
    // come only from stopping at the first overflow, not from running out of candidates.
    ASSERT_LT(*std::min_element(len, len + 11), len[longest]);
    // The preferred setting is tried first and needs one byte more than the capacity. The limit is
    // at its maximum, so it cannot be what refuses the encoding.
    const Search r = search(UINT32_MAX, static_cast<uint8_t>(longest), 0, 10, len[longest] - 1);
    EXPECT_EQ(r.result, CODEC_NO_ROOM);
    EXPECT_EQ(r.setting, longest);
}

TEST_F(FindSetting, PreferredSettingOutsideTheFamilyIsRejected) {
    // In turn: just above the range, just below the flate range, just below a range starting at 1,
    // and an empty range whose first exceeds its last.
    for (const auto& [pref, first, last] : {std::tuple<uint8_t, uint8_t, uint8_t>{11, 0, 10},
                                            {10, 11, 26}, {0, 1, 10}, {5, 6, 4}}) {
        SCOPED_TRACE("pref " + std::to_string(pref) + " in " + std::to_string(first) + ".." +
                     std::to_string(last));
        Search r{CODEC_OK, pref, 500, Bytes(500, 0xCD)};
        r.result = find_setting(r.out.data(), r.out_len, data.data(), static_cast<uint32_t>(data.size()),
                                UINT32_MAX, first, last, r.setting);
        EXPECT_EQ(r.result, CODEC_BAD);
        EXPECT_EQ(r.setting, pref);
        EXPECT_EQ(r.out, Bytes(500, 0xCD));
    }
}

// The limit equals the length of the default encoding, so an exact fit counts and the search must
// stop at its first trial.
TEST(FindSettingFlate, DefaultRowWinsWhenItFits) {
    const Bytes data = text_like(30000, 41);
    const uint32_t default_len = static_cast<uint32_t>(encode_setting(data, 11).size());
    uint32_t out_len = 60000;
    Bytes out(out_len);
    uint8_t setting = 11;
    EXPECT_EQ(find_setting(out.data(), out_len, data.data(), static_cast<uint32_t>(data.size()), default_len,
                           11, 26, setting),
              CODEC_OK);
    EXPECT_EQ(setting, 11);
    EXPECT_EQ(out_len, default_len);

    // The first search left the encoded length here. Without the reset it would act as a tighter
    // capacity, and an overflow could give the same result as the limit of 10 that is meant to
    // cause it.
    out_len = 60000;
    EXPECT_EQ(find_setting(out.data(), out_len, data.data(), static_cast<uint32_t>(data.size()), 10, 11, 26,
                           setting),
              CODEC_NO_ROOM);
    EXPECT_EQ(setting, 11);
}

}  // namespace
