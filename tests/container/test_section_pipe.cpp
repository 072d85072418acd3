// test_section_pipe.cpp - a section compressed block by block on threads is the stream that
// libbzip2 writes in one go, wherever its blocks end
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "container/bz_blocks.h"
#include "container/section_pipe.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// No byte repeats the one before it, so each byte takes one byte of a block.
Bytes text_like(size_t n, uint32_t seed) {
    Bytes v(n);
    std::mt19937 rng(seed);
    uint8_t last = 0;
    for (auto& b : v) {
        do b = static_cast<uint8_t>("abcdefgh \n"[rng() % 10]);
        while (b == last);
        last = b;
    }
    return v;
}

// Runs of every length that the run-length stage treats apart (1 to 3, 4, 5 to 254, 255,
// and longer ones that it cuts), over more than one block.
Bytes runs(size_t n, uint32_t seed) {
    Bytes v;
    std::mt19937 rng(seed);
    uint8_t letter = 'x';
    while (v.size() < n) {
        const uint32_t k = rng() % 100;
        const size_t len = k < 75 ? 1 + k % 3 : k < 98 ? 4 + k % 5 : 250 + rng() % 12;
        letter = letter == 'z' ? 'x' : static_cast<uint8_t>(letter + 1);
        v.insert(v.end(), std::min(len, n - v.size()), letter);
    }
    return v;
}

Bytes random_bytes(size_t n, uint32_t seed) {
    Bytes v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Text up to `at`, then a run of one byte: the block fills next to or inside the run.
Bytes run_at(size_t at, size_t run) {
    Bytes v = text_like(at, 7);
    v.insert(v.end(), run, 'q');
    const Bytes tail = text_like(1000, 8);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

Bytes compress_with(const Bytes& data, bool threaded, size_t chunk, SortBudget* budget = nullptr) {
    MemFile dst;
    uint64_t size = 0;
    {
        std::unique_ptr<SectionCompressor> c = start_section_compressor(dst.get(), threaded, budget);
        EXPECT_TRUE(c);
        if (!c) return Bytes();
        for (size_t at = 0; at < data.size(); at += chunk)
            EXPECT_TRUE(c->consume(data.data() + at, std::min(chunk, data.size() - at)));
        EXPECT_EQ(c->finish(size), SECTION_OK);
    }
    Bytes out = dst.contents();
    EXPECT_EQ(size, out.size());
    return out;
}

TEST(SectionPipe, ThreadedStreamIsTheOneGoStream) {
    const struct {
        const char* name;
        std::function<Bytes()> make;
    } cases[] = {
        {"empty", [] { return Bytes(); }},
        {"one byte", [] { return Bytes{'a'}; }},
        {"one block less one", [] { return text_like(BZ_BLOCK_FILL - 1, 1); }},
        {"one block", [] { return text_like(BZ_BLOCK_FILL, 1); }},
        {"one block and one", [] { return text_like(BZ_BLOCK_FILL + 1, 1); }},
        {"three blocks and a half", [] { return text_like(BZ_BLOCK_FILL * 7 / 2, 2); }},
        {"runs", [] { return runs(4500000, 3); }},
        {"one long run", [] { return Bytes(3000000, 'r'); }},
        {"incompressible", [] { return random_bytes(1600000, 4); }},
        {"run before the fill", [] { return run_at(BZ_BLOCK_FILL - 300, 700); }},
        {"run at the fill", [] { return run_at(BZ_BLOCK_FILL - 3, 5); }},
        {"run of 255 at the fill", [] { return run_at(BZ_BLOCK_FILL - 4, 255); }},
        {"run of 256 at the fill", [] { return run_at(BZ_BLOCK_FILL - 2, 256); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = c.make();
        const Bytes expected = compress_with(data, false, 100000);
        for (size_t chunk : {size_t{100000}, size_t{7777}}) {
            SCOPED_TRACE(chunk);
            EXPECT_EQ(compress_with(data, true, chunk), expected);
        }
        // The same bytes when every sort must wait for the one before.
        SortBudget tight(1);
        EXPECT_EQ(compress_with(data, true, 100000, &tight), expected);

        MemFile src(expected), dst;
        uint64_t produced = 0;
        ASSERT_EQ(section_decompress(src.get(), dst.get(), produced, [](uint64_t) {}), SECTION_OK);
        EXPECT_EQ(dst.contents(), data);
    }
}

TEST(SectionPipe, BoundaryCutsWhereTheRunStageFillsABlock) {
    // Distinct bytes: one block byte each, so the block is full at BZ_BLOCK_FILL bytes and the
    // byte after them begins the next block.
    Bytes data(BZ_BLOCK_FILL * 2 + 10);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 2 ? 'a' : 'b');
    BlockBoundary b;
    EXPECT_EQ(b.scan(data.data(), data.size()), size_t{BZ_BLOCK_FILL});
    EXPECT_EQ(b.scan(data.data() + BZ_BLOCK_FILL + 1, data.size() - BZ_BLOCK_FILL - 1), size_t{BZ_BLOCK_FILL - 1});
    // Runs of four or more bytes take five block bytes however long they are (up to 255).
    BlockBoundary r;
    const Bytes run(1000, 'z');
    EXPECT_EQ(r.scan(run.data(), run.size()), run.size());
    EXPECT_EQ(r.block_bytes(), 5u * 3 + 5);
}

TEST(SectionPipe, SplicerRejectsWhatIsNoSingleBlockStream) {
    MemFile dst;
    StreamSplicer s;
    ASSERT_TRUE(s.begin(dst.get()));
    const Bytes two_blocks = compress_with(text_like(BZ_BLOCK_FILL + 50, 5), false, 100000);
    EXPECT_FALSE(s.append(two_blocks.data(), two_blocks.size()));
    Bytes one = compress_with(text_like(5000, 6), false, 100000);
    one.back() ^= 1;  // the stream's CRC no longer matches its block's
    EXPECT_FALSE(s.append(one.data(), one.size()));
    EXPECT_FALSE(s.append(one.data(), 10));
}

}  // namespace
