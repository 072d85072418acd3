// test_lzw_exact.cpp - LZW margin search: streams of our encoder found again, others refused
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/codec_test_data.h"
#include "codecs/lzw.h"
#include "codecs/lzw_exact.h"

namespace {

using namespace codec_inputs;
using Bytes = std::vector<uint8_t>;

// Encodes data with each margin from 0 to 10 under both EarlyChange values and checks that the
// search recovers the margin, the stream length and the data, and that encoding the result again
// gives the same bytes. The helper search() supplies an output buffer and a scratch buffer as
// large as the stream, and passes on the caller's LzwSearchState, which carries the margin found
// from one search to the next. Altered, truncated or misread streams must each be refused with a
// particular result.
struct Found {
    ExactResult result;
    LzwExactInfo info;
    Bytes decoded;
};

Found search(const Bytes& stream, uint8_t early, LzwSearchState& state, size_t decoded_cap = 1 << 20) {
    Found f;
    f.decoded.resize(decoded_cap);
    Bytes scratch(stream.size());
    f.result = lzw_exact_find(stream.data(), static_cast<uint32_t>(stream.size()), early, f.decoded.data(),
                              static_cast<uint32_t>(f.decoded.size()), scratch.data(),
                              static_cast<uint32_t>(scratch.size()), state, f.info);
    // On any other result the buffer keeps its full decoded_cap size, so decoded has meaning only
    // after EXACT_OK.
    if (f.result == EXACT_OK) f.decoded.resize(f.info.decoded_len);
    return f;
}

TEST(LzwExact, EveryMarginAndEarlyChangeIsFoundAndReencodesTheSameBytes) {
    // Long enough for several table resets, so that every margin gives other bytes.
    const Bytes data = random_bytes(300000, 6, 21, 'a');
    for (uint8_t early = 0; early <= 1; ++early) {
        for (uint8_t margin = 0; margin <= 10; ++margin) {
            SCOPED_TRACE("margin " + std::to_string(margin) + " EarlyChange " + std::to_string(early));
            Bytes stream = codec_inputs::lzw_encoded(data, margin, early);
            const size_t len = stream.size();
            // Bytes behind the stream must not count as part of it: stream_len has to come back as
            // len, without these two.
            stream.insert(stream.end(), {'\r', '\n'});
            LzwSearchState state;
            const Found f = search(stream, early, state);
            ASSERT_EQ(f.result, EXACT_OK);
            EXPECT_EQ(f.info.params.margin, margin);
            EXPECT_EQ(f.info.stream_len, len);
            EXPECT_EQ(f.decoded, data);
            const Bytes again = codec_inputs::lzw_encoded(f.decoded, f.info.params.margin, f.info.params.early_change);
            EXPECT_TRUE(std::equal(again.begin(), again.end(), stream.begin()) && again.size() == len);
            // The next stream of the file starts with the margin found.
            EXPECT_EQ(search(stream, early, state).info.trials, 1u);
        }
    }
}

TEST(LzwExact, StreamsOurEncoderDoesNotWriteAreRefused) {
    const Bytes data = text_like(5000, 22);
    Bytes padded = codec_inputs::lzw_encoded(data, 0, 1);
    // The codes themselves are untouched, hence EXACT_NOT_REPRODUCED below and not EXACT_BAD.
    padded.back() |= 1;  // a set bit after the EOD code
    Bytes cut = codec_inputs::lzw_encoded(data, 0, 1);
    cut.resize(cut.size() / 2);
    const Bytes early0 = codec_inputs::lzw_encoded(data, 0, 0);
    const struct {
        const char* name;
        const Bytes& stream;
        uint8_t early;
        ExactResult expected;
    } cases[] = {
        {"padding bits set", padded, 1, EXACT_NOT_REPRODUCED},
        {"cut off", cut, 1, EXACT_BAD},
        {"EarlyChange 0 read as 1", early0, 1, EXACT_BAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each case, so no margin carries over.
        LzwSearchState state;
        EXPECT_EQ(search(c.stream, c.early, state).result, c.expected);
    }
    LzwSearchState state;
    // The stream is intact and read with its own EarlyChange; only the output buffer is one byte
    // too short.
    EXPECT_EQ(search(early0, 0, state, data.size() - 1).result, EXACT_NO_ROOM);
}

}  // namespace
