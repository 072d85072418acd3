// test_trial_pool.cpp - trials side by side find exactly what the one-by-one search finds
#include <gtest/gtest.h>

#include <vector>

#include "codecs/codec_dispatch.h"
#include "codecs/trial_pool.h"
#include "codecs/codec_test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs find_setting on the same arguments without a pool and with one, and requires the same
// result, setting and encoding from both. The search without a pool is the reference; no expected
// setting is written down. The helper search() gives each run its own output buffer and packs what
// it produced into an Outcome. A second test covers pools that do not suit the search, where the
// result must still agree.
struct Outcome {
    CodecResult result;
    uint8_t setting;
    Bytes encoding;
};

Outcome search(const Bytes& data, uint32_t capacity, uint32_t limit, uint8_t first, uint8_t last, TrialPool* pool) {
    Bytes out(capacity);
    uint32_t len = capacity;
    uint8_t setting = first;
    Outcome o;
    o.result = find_setting(out.data(), len, data.data(), static_cast<uint32_t>(data.size()), limit, first, last,
                            setting, pool);
    o.setting = setting;
    // After a failure the encoding stays empty, so leftover bytes in the output buffer cannot make
    // two failed searches look different.
    if (o.result == CODEC_OK) o.encoding.assign(out.begin(), out.begin() + len);
    return o;
}

TEST(TrialPool, FindsTheSameSettingAndEncodingAsTheSequentialSearch) {
    const std::vector<Bytes> inputs = {
        codec_inputs::text_like(12000, 1),
        codec_inputs::random_bytes(8000, 16, 2),
        codec_inputs::random_bytes(40000, 256, 3),  // incompressible: overflows a small capacity
        {},
    };
    for (unsigned lanes : {2u, 6u}) {
        for (uint32_t capacity : {60000u, 30000u}) {
            // The pool is built with the same capacity that is later passed to find_setting, and
            // is reused for all inputs and limits, so anything left over from an earlier search
            // would show up as a difference.
            TrialPool pool(lanes, capacity);
            for (size_t d = 0; d < inputs.size(); ++d) {
                for (auto [first, last] : {std::pair<uint8_t, uint8_t>{11, 26}, {0, 10}}) {
                    // Limits around every candidate's length, so each position in the order wins once.
                    std::vector<uint32_t> limits = {0, 1, 0xFFFFFFFF};
                    for (uint8_t s = first; s <= last; ++s) {
                        Bytes out(capacity);
                        // len goes in as the room available and comes back as the encoded length.
                        uint32_t len = capacity;
                        if (encode_with_setting(out.data(), len, inputs[d].data(),
                                                static_cast<uint32_t>(inputs[d].size()), s) == CODEC_OK) {
                            limits.push_back(len);
                            // Two limits one byte apart, such as 500 and 499 for a 500-byte
                            // encoding, expose an off-by-one difference between the two searches.
                            limits.push_back(len - 1);
                        }
                    }
                    for (uint32_t limit : limits) {
                        SCOPED_TRACE("lanes " + std::to_string(lanes) + " capacity " + std::to_string(capacity) +
                                     " input " + std::to_string(d) + " family " + std::to_string(first) +
                                     " limit " + std::to_string(limit));
                        const Outcome one = search(inputs[d], capacity, limit, first, last, nullptr);
                        const Outcome many = search(inputs[d], capacity, limit, first, last, &pool);
                        EXPECT_EQ(many.result, one.result);
                        EXPECT_EQ(many.setting, one.setting);
                        EXPECT_EQ(many.encoding, one.encoding);
                    }
                }
            }
        }
    }
}

TEST(TrialPool, APoolOfOneLaneOrAnotherCapacityIsNotUsed) {
    const Bytes data = codec_inputs::text_like(5000, 4);
    // The first pool has a single lane; the second has four, but its capacity of 1000 differs from
    // the 60000 searched with below.
    TrialPool single(1, 60000), other(4, 1000);
    EXPECT_EQ(single.lanes(), 1u);
    const Outcome one = search(data, 60000, 100, 11, 26, nullptr);
    EXPECT_EQ(search(data, 60000, 100, 11, 26, &single).result, one.result);
    EXPECT_EQ(search(data, 60000, 100, 11, 26, &other).result, one.result);
}

}  // namespace
