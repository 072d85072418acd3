// test_section_codec.cpp - bzip2 sections: chunking, progress, and rejection of bad streams
#include <gtest/gtest.h>

#include <vector>

#include "container/section_codec.h"
#include "support/scratch.h"

namespace {

// Kept at file level because the progress callback receives only a count and has no argument
// through which to pass a vector.
std::vector<uint64_t> g_progress;
void record_progress(uint64_t n) { g_progress.push_back(n); }

// A linear congruential generator with a fixed seed, so each run sees the same data. The upper
// bits choose the letter, as the low bits of such a generator repeat after short periods.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>("abcdefgh \n"[(x >> 16) % 10]);
    }
    return v;
}

// Also checks that the reported size matches the bytes written. Each call appends to g_progress.
std::vector<uint8_t> compress(const std::vector<uint8_t>& data) {
    MemFile src(data), dst;
    uint64_t size = 0;
    EXPECT_EQ(section_compress(src.get(), dst.get(), data.size(), size, record_progress), SECTION_OK);
    std::vector<uint8_t> out = dst.contents();
    EXPECT_EQ(size, out.size());
    return out;
}

// Progress is a running total, reported after each chunk of up to 60000 bytes: 250000 bytes give
// four full chunks and one of 10000. Empty input reports nothing.
TEST(SectionCodec, CompressesInChunksAndRoundTrips) {
    const struct {
        size_t size;
        std::vector<uint64_t> progress;
    } cases[] = {
        {0, {}},
        {60000, {60000}},
        {60001, {60000, 60001}},
        {250000, {60000, 120000, 180000, 240000, 250000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::vector<uint8_t> data = pattern(c.size);
        // Drops totals left by the previous case or by other tests that call compress.
        g_progress.clear();
        const std::vector<uint8_t> packed = compress(data);
        EXPECT_EQ(g_progress, c.progress);
        EXPECT_EQ(packed[0], 'B');
        EXPECT_EQ(packed[3], '7');  // block size 7
        if (c.size == 0) {
            EXPECT_EQ(packed.size(), 14u);
        }

        MemFile src(packed), dst;
        // Starts at 99 so that the empty case passes only if the count is really set to 0.
        uint64_t produced = 99;
        EXPECT_EQ(section_decompress(src.get(), dst.get(), produced, [](uint64_t) {}), SECTION_OK);
        EXPECT_EQ(produced, c.size);
        EXPECT_EQ(dst.contents(), data);
    }
}

// The source has 100 bytes and 101 are asked for, the smallest possible shortfall.
TEST(SectionCodec, CompressReportsShortSource) {
    MemFile src(pattern(100)), dst;
    uint64_t size = 0;
    EXPECT_EQ(section_compress(src.get(), dst.get(), 101, size, [](uint64_t) {}), SECTION_SOURCE_SHORT);
}

// Covers empty input, foreign bytes, a stream cut in half and one lacking its last byte. The last
// matters because all the data has been seen by then and only the closing CRC is incomplete.
TEST(SectionCodec, DecompressRejectsWhatIsNoCompleteStream) {
    const std::vector<uint8_t> good = compress(pattern(5000));
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        to_bytes("not a bzip2 stream at all"),
        std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
        std::vector<uint8_t>(good.begin(), good.end() - 1),
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        MemFile src(bad[i]), dst;
        uint64_t produced = 0;
        EXPECT_EQ(section_decompress(src.get(), dst.get(), produced, [](uint64_t) {}), SECTION_BAD_DATA);
    }
}

// Two streams back to back: decoding ends with the first, reports success and writes nothing of
// the second.
TEST(SectionCodec, DecompressStopsAtTheEndOfTheFirstStream) {
    std::vector<uint8_t> two = compress(to_bytes("first"));
    const std::vector<uint8_t> second = compress(to_bytes("second"));
    two.insert(two.end(), second.begin(), second.end());
    MemFile src(two), dst;
    uint64_t produced = 0;
    EXPECT_EQ(section_decompress(src.get(), dst.get(), produced, [](uint64_t) {}), SECTION_OK);
    EXPECT_EQ(dst.contents(), to_bytes("first"));
}

}  // namespace
