// test_deflate_predict.cpp - the matchers replay the deflaters they model token for token
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "codecs/deflate_predict.h"
#include "codecs/deflate_stream.h"
#include "support/deflaters.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Parsed {
    Bytes decoded;
    std::vector<DeflateBlock> blocks;
};

Parsed parse(const Bytes& stream) {
    Parsed p;
    DeflateReader reader(stream.data(), stream.size(), p.decoded);
    DeflateBlock b;
    DeflateParseResult r;
    while ((r = reader.next_block(b)) == DEFLATE_PARSE_OK) p.blocks.push_back(b);
    EXPECT_EQ(r, DEFLATE_PARSE_END);
    return p;
}

size_t block_misses(DeflateMatcher m, const DeflateBlock& b) {
    size_t wrong = 0;
    for (const DeflateToken t : b.tokens) {
        const DeflateToken p = m.predict();
        wrong += p.len != t.len || p.dist != t.dist;
        m.accept(t);
    }
    return wrong;
}

// The tokens the model predicts wrong over the whole stream. With choose_min_match, each
// block's shortest match is the one that predicts it best, as the corrections record it.
size_t misses(const DeflateModel& model, const Bytes& stream, bool choose_min_match = false) {
    const Parsed p = parse(stream);
    DeflateMatcher m;
    EXPECT_TRUE(m.start(model, p.decoded.data(), p.decoded.size()));
    size_t wrong = 0;
    for (const DeflateBlock& b : p.blocks) {
        if (b.type == DEFLATE_STORED) {
            m.skip(b.decoded_end - b.decoded_begin);
            continue;
        }
        m.begin_block();
        if (choose_min_match) {
            size_t fewest = SIZE_MAX;
            uint8_t best = m.min_match();
            for (uint8_t mm = 3; mm <= 8; ++mm) {
                DeflateMatcher trial = m;
                trial.set_min_match(mm);
                const size_t w = block_misses(trial, b);
                if (w < fewest) {
                    fewest = w;
                    best = mm;
                }
            }
            m.set_min_match(best);
        }
        for (const DeflateToken t : b.tokens) {
            const DeflateToken predicted = m.predict();
            wrong += predicted.len != t.len || predicted.dist != t.dist;
            m.accept(t);
        }
    }
    return wrong;
}

const SampleKind KINDS[] = {SAMPLE_TEXT, SAMPLE_CONTENT, SAMPLE_IMAGE};

// Every level at the memLevels that set the hash size (memLevel + 7 bits) from the smallest
// to the largest: the level table, the rolling hash and the chain cutoffs all show here.
TEST(DeflatePredict, ZlibLevelsAndMemLevelsWithoutAMiss) {
    for (const SampleKind kind : KINDS) {
        const Bytes data = sample_data(kind, 60000, 3);
        for (int level = 1; level <= 9; ++level)
            for (int mem_level : {1, 5, 8, 9}) {
                SCOPED_TRACE(std::string(sample_kind_name(kind)) + " level " + std::to_string(level) + " memLevel " +
                             std::to_string(mem_level));
                const Bytes stream = zlib_raw_deflate(data, level, 15, mem_level, Z_DEFAULT_STRATEGY);
                ASSERT_FALSE(stream.empty());
                const DeflateModel m =
                    deflate_level_model(static_cast<unsigned>(level), 15, static_cast<uint8_t>(mem_level + 7));
                EXPECT_EQ(misses(m, stream), 0u);
            }
    }
}

// The 4-byte-chain library's levels 1..9 by their rows of the level table; level 1 by the
// greedy whole-window matcher with the shortest match chosen per block.
TEST(DeflatePredict, FourByteChainLibraryLevelsWithoutAMiss) {
    ScratchDir dir;
    for (const SampleKind kind : KINDS) {
        const Bytes data = sample_data(kind, 60000, 3);
        for (unsigned level = 1; level <= 9; ++level) {
            SCOPED_TRACE(std::string(sample_kind_name(kind)) + " level " + std::to_string(level));
            Bytes stream;
            if (!deflate_by_name("libdeflate -" + std::to_string(level), data, dir.path(), stream))
                GTEST_SKIP() << "libdeflate-gzip is not installed";
            EXPECT_EQ(misses(deflate_chain4_level_model(level), stream, level == 1), 0u);
        }
    }
}

}  // namespace
