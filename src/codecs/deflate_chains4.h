// deflate_chains4.h - predicting a deflater whose match finder chains 4-byte hashes beside a
// one-entry table per 3-byte hash, and whose parser is greedy, lazy or looks two bytes on
//
// Some deflaters find matches through chains of 4-byte hashes, with a one-entry table of
// 3-byte hashes beside them for the short matches, choose the shortest match they take from
// the variety of a block's literals, and weigh a later match against the held one by the
// length it gains and the distance it adds. Chain4Parser replays such a deflater over the
// decoded data with its level's parameters (chain4_level), its held match and lookahead
// included, so that a stream it made is predicted token for token; the corrections then code
// only the tokens it did not choose.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/deflate_hash_chains.h"
#include "codecs/deflate_stream.h"

// How many of the first max bytes at a and b agree.
inline uint32_t deflate_common_length(const uint8_t* a, const uint8_t* b, uint32_t max) {
    uint32_t n = 0;
    while (n + 8 <= max) {
        uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) break;
        n += 8;
    }
    while (n < max && a[n] == b[n]) ++n;
    return n;
}

inline int deflate_log2_floor(uint32_t v) {
    int r = 0;
    while (v >>= 1) ++r;
    return r;
}

// The lazy rule of these deflaters: a later match (len, dist) replaces the held one when 4 x the
// length it gains outweighs the log2 of the distance it adds, by more than `margin` (2 for the
// next position's match, 6 for the one two positions on).
inline bool deflate_lazy_outweighs(uint32_t len, uint32_t dist, uint32_t held_len, uint32_t held_dist,
                                   int margin) {
    return len >= held_len &&
           4 * (int(len) - int(held_len)) + deflate_log2_floor(held_dist) - deflate_log2_floor(dist) > margin;
}

enum Chain4Parse : uint8_t {
    CHAIN4_GREEDY = 0,  // the longest match at each position, taken
    CHAIN4_LAZY = 1,    // kept unless the next position's outweighs it
    CHAIN4_LAZY2 = 2,   // and unless the one two positions on outweighs it by more
};

// One level (1..9) of the library these deflaters come from: its parse, the candidates it tries
// per search and the length it stops at. Level 1 keeps only two candidates per 4-byte hash and
// takes no match under 4 bytes, which its own row does not say.
struct Chain4Level {
    Chain4Parse parse;
    uint16_t depth;
    uint16_t nice;
};
inline Chain4Level chain4_level(unsigned level) {
    static const Chain4Level TABLE[9] = {{CHAIN4_GREEDY, 2, 32},  {CHAIN4_GREEDY, 6, 10},  {CHAIN4_GREEDY, 12, 14},
                                         {CHAIN4_GREEDY, 16, 30}, {CHAIN4_LAZY, 16, 30},   {CHAIN4_LAZY, 35, 65},
                                         {CHAIN4_LAZY, 100, 130}, {CHAIN4_LAZY2, 300, 258}, {CHAIN4_LAZY2, 600, 258}};
    return TABLE[(level < 1 ? 1 : level > 9 ? 9 : level) - 1];
}

// Replays such a deflater over data[0..n) token by token. The deflater's state between its
// decisions (the match it holds while it looks ahead) is kept, so that a stream it made is
// predicted token for token; after a token that is not the predicted one, the parse starts
// afresh after it. Memory: fixed tables (the window's links and the two hash tables), whatever
// n. data is the caller's and must outlive the parser.
class Chain4Parser {
public:
    // False when the tables cannot be allocated. depth: candidates tried per search
    // (the lazy looks ahead with half, the second look with a quarter); nice: a match this long
    // is taken at once.
    bool start(Chain4Parse parse, unsigned depth, unsigned nice, const uint8_t* data, size_t n);
    // Empties the tables (keeping their memory), so that a copy of an unused parser is cheap.
    void clear();
    size_t position() const { return pos_; }
    // A block starts at position(): the deflater chooses its shortest match from the block's
    // bytes, and the lazy parsers revise it from the block's literals as they go.
    void begin_block();
    // The token the deflater puts at position(); position() < n.
    DeflateToken predict();
    // The token actually at position(), after predict().
    void accept(DeflateToken actual);
    // Bytes held by a stored block: the deflater parsed them all the same.
    void skip(size_t bytes);
    // The chain of earlier positions whose 4-byte hash is that of position(), nearest first:
    // chain_first() and chain_next(node) give a position + 1, 0 at the end or out of the window.
    uint32_t chain_first() const;
    uint32_t chain_next(uint32_t node) const;
    // The chain entries its searches have tried since it was made, and the 8-byte words
    // compared beyond each entry's first: a measure of the work.
    uint64_t work() const { return work_; }

private:
    struct Match {
        uint32_t len;
        uint32_t dist;
    };
    uint32_t hash3(size_t p) const;
    uint32_t hash4(size_t p) const;
    void insert(size_t p);
    void skip_bytes(size_t from, size_t count);
    Match longest(size_t p, uint32_t best_len, unsigned depth);
    uint32_t within(uint32_t node, size_t p) const;
    void step();
    void restart(size_t p);
    void emit(DeflateToken t) { queue_[queued_++] = t; }
    unsigned block_min_len(size_t block_start) const;
    unsigned revised_min_len() const;

    Chain4Parse parse_ = CHAIN4_GREEDY;
    unsigned depth_ = 1;
    unsigned nice_ = 258;
    const uint8_t* data_ = nullptr;
    size_t n_ = 0;
    size_t pos_ = 0;  // the next token's position

    std::vector<uint32_t> head3_;  // position + 1 of the newest string with each 3-byte hash
    DeflateHashChains chains4_;    // the 4-byte hashes' chains, a link per window position
    size_t inserted_ = 0;          // positions below it are in the tables or were passed over
    uint32_t next3_ = 0, next4_ = 0;  // the hashes the next insertion files under

    // The parser: at a fresh position at_, or holding a match found at at_ - 1.
    bool holding_ = false;
    size_t at_ = 0;
    Match cur_{0, 0};
    DeflateToken queue_[2];  // decided tokens from pos_ on
    unsigned queued_ = 0;
    unsigned head_ = 0;

    size_t block_start_ = 0;
    unsigned min_len_ = 3;
    size_t next_revision_ = 0;
    uint32_t literal_counts_[256] = {};
    uint64_t work_ = 0;
};
