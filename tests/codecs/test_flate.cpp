// test_flate.cpp - zlib adapters: statuses, consumed lengths, capacities
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "codecs/flate.h"
#include "codecs/codec_test_data.h"

namespace {

using namespace codec_inputs;
using Bytes = std::vector<uint8_t>;

// The 1000 spare bytes cover streams that come out longer than their input. flate_encode takes the
// capacity in out_len and hands back the encoded length through the same variable, so out is
// trimmed only after the call.
Bytes deflate_row(const Bytes& in, uint32_t row) {
    Bytes out(in.size() + 1000);
    uint32_t out_len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(flate_encode(out.data(), out_len, in.data(), static_cast<uint32_t>(in.size()), row), Z_OK);
    out.resize(out_len);
    return out;
}

struct Inflated {
    int status;
    Bytes out;
    uint32_t out_len;  // as returned, also when it is not the decoded size
    uint32_t in_used;
    bool output_full;
};

// Starts full at true, so a test expecting false proves that flate_decode wrote the flag. out is
// trimmed only on Z_OK; after another status it keeps its capacity size, and tests look at out_len
// instead.
Inflated inflate_all(const Bytes& in, uint32_t capacity) {
    Bytes out(capacity);
    uint32_t out_len = capacity;
    uint32_t in_len = static_cast<uint32_t>(in.size());
    bool full = true;
    const int status = flate_decode(out.data(), out_len, in.data(), in_len, &full);
    if (status == Z_OK) out.resize(out_len);
    return {status, out, out_len, in_len, full};
}

class FlateStream : public ::testing::Test {
protected:
    const Bytes data = text_like(20000, 11);
    // Must stay declared after data: members are initialised in declaration order, and this one
    // encodes data.
    const Bytes stream = deflate_row(data, 0);
};

TEST_F(FlateStream, EveryRowRoundTripsAndTrailingBytesAreNotConsumed) {
    for (uint32_t row = 0; row < 16; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        Bytes s = deflate_row(data, row);
        const size_t zlib_len = s.size();
        // With five bytes behind the Adler-32, in_used can equal zlib_len only if the decoder
        // stops at the end of the stream and not at the end of its input.
        s.insert(s.end(), {'\r', '\n', 'e', 'n', 'd'});
        const Inflated r = inflate_all(s, static_cast<uint32_t>(data.size()) + 100);
        EXPECT_EQ(r.status, Z_OK);
        EXPECT_EQ(r.out, data);
        EXPECT_EQ(r.in_used, zlib_len);
        EXPECT_FALSE(r.output_full);
    }
}

TEST_F(FlateStream, ArenaGivesTheHeapsBytesFromCallToCall) {
    // One arena through every row twice, windows growing and shrinking, and a capacity
    // overflow in between: each encoding is the one made with the heap.
    FlateArena arena;
    // The second pass begins with row 0 on an arena last used for row 15, so state left over from
    // any row would show up as different bytes.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t row = 0; row < 16; ++row) {
            SCOPED_TRACE("row " + std::to_string(row));
            Bytes out(data.size() + 1000);
            uint32_t out_len = static_cast<uint32_t>(out.size());
            ASSERT_EQ(flate_encode(out.data(), out_len, data.data(), static_cast<uint32_t>(data.size()), row, &arena),
                      Z_OK);
            out.resize(out_len);
            EXPECT_EQ(out, deflate_row(data, row));
            // Set anew each time because the length argument is also written by the call. The next
            // row then runs on an arena whose last encoding ran out of room.
            uint32_t tiny = 10;
            EXPECT_EQ(flate_encode(out.data(), tiny, data.data(), static_cast<uint32_t>(data.size()), row, &arena),
                      Z_BUF_ERROR);
        }
    }
}

TEST_F(FlateStream, CutOffStreamNeedsMoreInput) {
    // The lengths cut at each part of the stream: nothing, half the header, the header alone, the
    // middle, the whole Adler-32 missing, and its last byte missing. In the last two the
    // compressed data is complete, yet the status must not be Z_OK.
    for (const size_t keep : {size_t{0}, size_t{1}, size_t{2}, stream.size() / 2, stream.size() - 4,
                              stream.size() - 1}) {
        SCOPED_TRACE("bytes kept: " + std::to_string(keep));
        const Inflated r = inflate_all(Bytes(stream.begin(), stream.begin() + keep),
                                       static_cast<uint32_t>(data.size()) + 100);
        EXPECT_EQ(r.status, Z_BUF_ERROR);
        EXPECT_EQ(r.in_used, keep);
        EXPECT_EQ(r.out_len, data.size() + 100);
        EXPECT_FALSE(r.output_full);
    }
}

TEST_F(FlateStream, SmallCapacityIsReportedAsOutputFull) {
    const Inflated small = inflate_all(stream, static_cast<uint32_t>(data.size()) - 1);
    // A cut-off input gives this status too; only output_full tells a caller whether to supply
    // more input or a larger buffer.
    EXPECT_EQ(small.status, Z_BUF_ERROR);
    EXPECT_EQ(small.out_len, data.size() - 1);
    EXPECT_LT(small.in_used, stream.size());
    EXPECT_TRUE(small.output_full);

    // With room for exactly the decoded bytes, the decoder must still read the end of the last
    // block and the Adler-32 after the output has filled up.
    const Inflated exact = inflate_all(stream, static_cast<uint32_t>(data.size()));
    EXPECT_EQ(exact.status, Z_OK);
    EXPECT_EQ(exact.out, data);
    EXPECT_EQ(exact.in_used, stream.size());
    EXPECT_FALSE(exact.output_full);
}

TEST_F(FlateStream, DamagedStreamsAreDataErrors) {
    Bytes bad_check = stream;
    bad_check.back() ^= 1;
    // The extra bytes make the input longer than the stream, so in_used shows that decoding
    // stopped right after the Adler-32.
    bad_check.insert(bad_check.end(), {'\r', '\n'});
    Bytes bad_header = stream;
    bad_header[0] = 0x79;  // compression method 9
    struct Case {
        const char* name;
        const Bytes& in;
        size_t in_used;  // where inflate gave up
    };
    for (const Case& c : {Case{"wrong Adler-32", bad_check, stream.size()}, Case{"bad header", bad_header, 2}}) {
        SCOPED_TRACE(c.name);
        const Inflated r = inflate_all(c.in, static_cast<uint32_t>(data.size()) + 100);
        EXPECT_EQ(r.status, Z_DATA_ERROR);
        EXPECT_EQ(r.in_used, c.in_used);
        EXPECT_FALSE(r.output_full);
    }
}

TEST(Flate, PresetDictionaryHeaderAsksForTheDictionary) {
    // CMF 0x78, FLG 0xBB: FDICT set, check bits valid; then a dictionary id.
    const Bytes s = {0x78, 0xBB, 0x01, 0x02, 0x03, 0x04, 0x4B, 0x04, 0x00};
    const Inflated r = inflate_all(s, 100);
    // Z_NEED_DICT is a positive zlib code, so a caller that treats only negative values as
    // failures would take it for success. out_len stays at the capacity of 100.
    EXPECT_EQ(r.status, Z_NEED_DICT);
    EXPECT_EQ(r.out_len, 100u);
}

TEST(Flate, EncodeEmptyAndHeader) {
    const Bytes empty = deflate_row({}, 0);
    ASSERT_EQ(empty.size(), 8u);  // header, empty final block, Adler-32 of nothing (1)
    EXPECT_EQ(empty[0], 0x78);
    EXPECT_EQ(empty[1], 0x9C);
    EXPECT_EQ((Bytes(empty.end() - 4, empty.end())), (Bytes{0, 0, 0, 1}));
    const Inflated r = inflate_all(empty, 10);
    EXPECT_EQ(r.status, Z_OK);
    EXPECT_EQ(r.out_len, 0u);
    EXPECT_EQ(r.in_used, 8u);
}

TEST(Flate, EncodeIntoSmallCapacity) {
    const Bytes in = random_bytes(5000, 256, 12);
    const uint32_t full = static_cast<uint32_t>(deflate_row(in, 0).size());
    for (const uint32_t cap : {0u, 10u, full - 1}) {
        SCOPED_TRACE("capacity " + std::to_string(cap));
        // One byte more than the capacity, so that out.data() points at real storage even when cap
        // is 0.
        Bytes out(cap + 1);
        uint32_t out_len = cap;
        EXPECT_EQ(flate_encode(out.data(), out_len, in.data(), static_cast<uint32_t>(in.size()), 0),
                  Z_BUF_ERROR);
        EXPECT_EQ(out_len, cap);
    }
    // The limit is exact: full - 1 bytes fail above, full bytes succeed.
    Bytes out(full);
    uint32_t out_len = full;
    EXPECT_EQ(flate_encode(out.data(), out_len, in.data(), static_cast<uint32_t>(in.size()), 0), Z_OK);
    EXPECT_EQ(out_len, full);
}

}  // namespace
