// deflate_predict.h - predicting a deflater's tokens and code lengths from the decoded data
//
// A zlib-like deflater is predicted token by token from the data alone: DeflateMatcher files
// every string it has passed in hash chains as such a deflater does, searches them with the
// model's limits (chain length, good, lazy, nice, the window less its lookahead) and takes
// the match, or defers it for a longer one a byte on, by the same rules. Kept in step with the
// tokens actually found, it predicts each next one; where a stream was made by such a
// deflater with these parameters, every prediction holds. The matcher also answers what a
// correction needs: the matches the chains offer at a position, nearest first, and the rank of
// one among them. The code lengths and dynamic headers such encoders build from a block's
// symbol counts are predicted here too, so that a header costs nothing when it is the usual one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/deflate_chains4.h"
#include "codecs/deflate_hash_chains.h"
#include "codecs/deflate_stream.h"

// How the predicted deflater finds its matches.
enum DeflateMatcherKind : uint8_t {
    MATCHER_LAZY = 0,      // hash chains, a match is kept only if the next position's is not longer
    MATCHER_GREEDY = 1,    // hash chains, the first match found is taken
    MATCHER_RUNS = 2,      // only runs of the previous byte (distance 1)
    MATCHER_LITERALS = 3,  // no matches
    // Chains over 4-byte hashes beside one entry per 3-byte hash, the whole window less one
    // byte, the shortest match chosen per block from its bytes; only chain (4..4096, so that
    // damaged corrections cannot make each search walk the window) and nice apply:
    MATCHER_CHAIN4_GREEDY = 4,
    MATCHER_CHAIN4_LAZY = 5,   // weighing the distances as weigh_distance does
    MATCHER_CHAIN4_LAZY2 = 6,  // and the match two bytes on, as look_two does
};

// How the predicted deflater builds a dynamic block's codes and header.
enum DeflateHeaderStyle : uint8_t {
    HEADER_HEAP = 0,    // a heap of symbols by count, then depth; each list run-length coded alone
    HEADER_SORTED = 1,  // symbols sorted by count, then value; literal/length codes at most 14
                        // bits; both lists run-length coded as one
};

// One deflater's parameters: what a zlib-like encoder is configured with.
struct DeflateModel {
    DeflateMatcherKind kind = MATCHER_LAZY;
    uint8_t window_bits = 15;  // 8..15
    uint8_t hash_bits = 15;    // 8..16: a hash over 3 bytes
    bool filtered = false;     // matches of up to 5 bytes dropped
    bool whole_window = false; // matches reach the whole window, not zlib's window less 262
    bool weigh_distance = false;  // lazy: the next match wins when 4 x the length it gains
                                  // outweighs the log2 of the distance it adds, by more than 2
    bool look_two = false;        // with weigh_distance: also the match two bytes on, which wins
                                  // two literals when it outweighs by more than 6
    uint8_t hash_len = 3;      // 3 or 4: the bytes a chain's strings share the hash of
    uint8_t min_match = 3;     // 3..8: shorter matches are not taken
    uint16_t good = 8;         // chain quartered once the previous match is this long
    uint16_t lazy = 16;        // lazy: no second search after a match this long; greedy: the
                               // longest match whose positions go into the chains
    uint16_t nice = 128;       // the search stops at a match this long
    uint16_t chain = 128;      // candidates tried at most
    DeflateHeaderStyle header = HEADER_HEAP;
};

// The model of a zlib (or GNU gzip) compression level 1..9.
DeflateModel deflate_level_model(unsigned level, uint8_t window_bits = 15, uint8_t hash_bits = 15);

// The model of a level 1..9 of the widespread library whose chains hash 4 bytes (its codes
// built the sorted way). Its level 1 keeps two candidates per 4-byte hash, which a greedy
// zlib-like matcher over the whole window follows.
DeflateModel deflate_chain4_level_model(unsigned level);

// A model is sane when its fields are within the ranges above and nonzero where a zero
// would make no sense; records read from outside are checked with this before use.
bool deflate_model_valid(const DeflateModel& m);

// Follows a token sequence over data[0..n) and predicts each next token as the model's
// deflater would choose it. Memory: the hash heads and one chain link per window position,
// whatever n. data is the caller's and must outlive the matcher; the same data must be given
// when the prediction is to be repeated.
class DeflateMatcher {
public:
    DeflateMatcher() = default;
    // False when the model is not valid or the tables cannot be allocated.
    bool start(const DeflateModel& m, const uint8_t* data, size_t n);
    size_t position() const { return pos_; }
    // From here on, matches shorter than this (3..8) are not taken; the chains stay as they are.
    void set_min_match(uint8_t min_match) { m_.min_match = min_match; }
    uint8_t min_match() const { return m_.min_match; }
    // The token the model puts at position(); position() < n.
    DeflateToken predict();
    // The token actually at position() (a match must fit data), after predict().
    void accept(DeflateToken actual);
    // Between predict() and accept(): the matches at position() of at least len bytes, nearest
    // first, as the chains hold them; rank_of gives the place of the one dist back (-1 when it is
    // not among the first max_rank + 1), distance_of the distance of the one at rank (0 when none).
    int rank_of(uint32_t len, uint32_t dist, unsigned max_rank) const;
    uint32_t distance_of(uint32_t len, unsigned rank) const;
    // Between predict() and accept(): the matches the chains hold there that are longer than
    // every nearer one, nearest first (so the last is the longest), at most max of them; returns
    // how many it wrote to out.
    size_t held_frontier(DeflateToken* out, size_t max) const;
    // Between predict() and accept(): the match the lazy matcher found at position() and passed
    // over for a later one, when it predicted a literal there (len 0 when none).
    DeflateToken passed_over() const;
    // Bytes that a stored block holds: taken without tokens.
    void skip(size_t bytes);
    // A block of tokens starts at position().
    void begin_block();
    // The chain entries its searches have tried since it was made (a copy takes the count
    // with it), one more for each token predicted, and the 8-byte words compared beyond each
    // entry's first: a measure of the work, the same on every machine.
    uint64_t work() const { return work_ + chain4_.work(); }

private:
    struct Found {
        uint32_t len;
        uint32_t dist;
    };
    void insert(size_t p);
    Found longest(size_t p, uint32_t prev_len);
    Found search_at(size_t p, uint32_t prev_len);
    uint32_t hash(size_t p) const;
    void insert_through(size_t end);
    template <typename Visit>
    void walk_matches(uint32_t len, Visit visit) const;
    uint32_t run_length(size_t p) const;

    bool chain4() const { return m_.kind >= MATCHER_CHAIN4_GREEDY; }

    DeflateModel m_;
    Chain4Parser chain4_;
    const uint8_t* data_ = nullptr;
    size_t n_ = 0;
    size_t pos_ = 0;
    size_t next_insert_ = 0;  // positions below it are in the chains (or passed over)
    size_t max_dist_ = 0;
    DeflateHashChains chains_;  // the zlib-like kinds' chains, a link per window position
    uint32_t hash_mask_ = 0;
    unsigned hash_shift_ = 0;
    // The lazy matcher's candidate at pos_ (valid), and the one it found at pos_ + 1.
    bool cand_valid_ = false;
    Found cand_{0, 0};
    bool next_valid_ = false;
    Found next_{0, 0};
    // The match two bytes on that won: literals at pos_ and pos_ + 1 come first.
    bool two_pending_ = false;
    bool literal_then_ = false;
    Found two_{0, 0};
    DeflateToken predicted_{0, 0};
    uint64_t work_ = 0;
};

// How often each literal/length and each distance symbol codes one of these tokens (the end of
// block not counted).
void deflate_symbol_counts(const std::vector<DeflateToken>& tokens, uint32_t lit_counts[286],
                           uint32_t dist_counts[30]);

// The code lengths that a zlib-like encoder gives a block with these tokens: Huffman lengths
// from the symbol counts, limited to 15 bits the way such encoders do it.
void deflate_predict_lengths(const std::vector<DeflateToken>& tokens, uint8_t lit_lengths[288],
                             uint8_t dist_lengths[32], DeflateHeaderStyle style = HEADER_HEAP);

// The dynamic header (HLIT to the last code length) that a zlib-like encoder writes for these
// code lengths: run-length coded as such encoders do, the code-length code built from that
// coding's counts (7 bits at most). Appends the bits to out and returns their number.
size_t deflate_header_for_lengths(const uint8_t lit_lengths[288], const uint8_t dist_lengths[32],
                                  std::vector<uint8_t>& out, DeflateHeaderStyle style = HEADER_HEAP);

// The dynamic header (HLIT to the last code length) that a zlib-like encoder writes for a
// block with these tokens: Huffman lengths from the symbol counts, limited to 15 bits (7 for
// the code-length code), run-length coded as such encoders do. Appends the bits to out and
// returns their number.
size_t deflate_predict_header(const std::vector<DeflateToken>& tokens, std::vector<uint8_t>& out,
                              DeflateHeaderStyle style = HEADER_HEAP);
