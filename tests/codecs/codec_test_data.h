// codec_test_data.h - deterministic inputs for the codec tests
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/lzw.h"

namespace codec_inputs {

// n bytes drawn from the first `alphabet` byte values (offset by `base`). A small alphabet
// gives long matches and so many table resets per LZW encoding.
inline std::vector<uint8_t> random_bytes(size_t n, unsigned alphabet, uint32_t seed,
                                         uint8_t base = 0) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& c : v) c = static_cast<uint8_t>(base + gen() % alphabet);
    return v;
}

// n bytes in which no two adjacent bytes form a pair seen before, so the LZW encoder writes
// one code per byte and ends with next_code = 257 + n (for n up to 3839).
inline std::vector<uint8_t> distinct_pairs(size_t n) {
    std::vector<bool> used(256 * 256, false);
    std::vector<uint8_t> v;
    unsigned cur = 0;
    if (n > 0) v.push_back(0);
    while (v.size() < n) {
        unsigned next = (cur + 1) & 0xFF;
        while (used[cur * 256 + next]) next = (next + 1) & 0xFF;
        used[cur * 256 + next] = true;
        v.push_back(static_cast<uint8_t>(next));
        cur = next;
    }
    return v;
}

// Prose-like text: words of varying length from a small vocabulary.
inline std::vector<uint8_t> text_like(size_t n, uint32_t seed) {
    static const char* const words[] = {"stream", "endstream", "obj", "0", "R", "/Length",
                                        "BT", "ET", "Tf", "12", "Td", "(Hello)", "Tj",
                                        "q", "Q", "cm", "re", "f", "\n"};
    std::mt19937 gen(seed);
    std::vector<uint8_t> v;
    while (v.size() < n) {
        const std::string w = words[gen() % (sizeof words / sizeof words[0])];
        v.insert(v.end(), w.begin(), w.end());
        v.push_back(' ');
    }
    v.resize(n);
    return v;
}

inline std::vector<uint8_t> byte_sequence(unsigned count) {
    std::vector<uint8_t> v(count);
    for (unsigned i = 0; i < count; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

// data LZW-encoded with the given reset margin and EarlyChange; a failed encoding fails the test.
inline std::vector<uint8_t> lzw_encoded(const std::vector<uint8_t>& data, uint8_t margin, uint8_t early_change) {
    std::vector<uint8_t> out(data.size() * 2 + 64);
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(lzw_encode(out.data(), len, data.data(), static_cast<uint32_t>(data.size()), margin, early_change),
              CODEC_OK);
    out.resize(len);
    return out;
}

}  // namespace codec_inputs
