// deflate_optimal.h - predicting the tokens of deflaters that choose them for the least coded
// size of the block, under the block's code lengths (or those of the block before)
//
// Deflaters that minimise a block's coded size do not follow chains the way zlib does: each
// token is the one on the cheapest path through the block under some bit costs. Their tokens
// are predicted by such a parse of the decoded data, under the block's own code lengths (coded
// first, from a prediction by a shorter parse) or the costs of the block before; a token is then
// coded as its rank among the candidates at its position, by cost, which is 0 for nearly every
// token. What the corrections code per block: the bytes it covers, its code lengths and a header
// that is not the usual one, and the ranks (or, for a token among no candidate, its length and
// distance).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/deflate_predict.h"
#include "codecs/deflate_stream.h"
#include "codecs/range_coder.h"

// How the parse that is followed finds its matches and breaks ties.
struct DeflateOptimalParams {
    uint16_t nice = 258;       // 3..258: the search at a position stops at a match this long
    uint16_t depth = 1024;     // 1..4096: chain entries tried at a position, on each chain
    bool skip_long = false;    // positions inside a match of nice bytes or more have no matches
    bool prefer_long = false;  // of two tokens that cost the same, the longer wins (else the shorter)
    bool prior_costs = false;  // tokens priced by the code lengths of the dynamic block before
    bool entropy_costs = false;  // priced by the symbol counts of a quick parse of the block
    // How the deflater builds a block's codes and header from its symbol counts.
    DeflateHeaderStyle header = HEADER_HEAP;
};

bool deflate_optimal_params_valid(const DeflateOptimalParams& p);

enum DeflateOptimalResult : int {
    OPTIMAL_OK = 0,
    OPTIMAL_CORRUPT = 1,  // the corrections do not fit the data
};

// The least-cost parse of one block: for every position of the block, the cheapest way to code
// the bytes from there to the block's end, literals and matches priced by the block's code
// lengths; matches are, for each length, the nearest that the chains give.
// Memory: about 29 bytes per byte of the block and of the window before it, reused from block to
// block.
class DeflateOptimalParser {
public:
    // Before the first block of a stream (or of data that changed since the last plan).
    void reset() { fresh_ = true; }
    // Plans block [begin, end) of data[0..n) (end <= n, end - begin <= DEFLATE_OPTIMAL_MAX_BLOCK).
    void plan(const uint8_t* data, size_t begin, size_t end, const uint8_t lit_lengths[288],
              const uint8_t dist_lengths[32], const DeflateOptimalParams& params);
    // The same with each literal/length and distance symbol's price given, in sixteenths of a bit
    // (extra bits not included).
    void plan_priced(const uint8_t* data, size_t begin, size_t end, const uint32_t lit_prices[286],
                     const uint32_t dist_prices[30], const DeflateOptimalParams& params);
    // The tokens that may start at p (begin <= p < end), ranked by the cost of the block's rest
    // when they are taken; the first is the prediction. Returns their number.
    unsigned rank_candidates(size_t p);
    DeflateToken best() const { return best_; }
    // The tokens of the cheapest parse of the planned block (ties to the literal, then the shorter).
    void cheapest_path(std::vector<DeflateToken>& tokens) const;
    // After rank_candidates: the place of t among them (-1 when it is not one of them), the
    // token at a place, and how many bits the second costs more than the first (capped).
    int rank_of(DeflateToken t) const;
    DeflateToken at_rank(unsigned rank);
    unsigned margin() const { return margin_; }
    // For a match that is not among the candidates: how many matches of at least len bytes the
    // chains hold at p nearer than dist (UINT32_MAX when dist is not among the first
    // DEFLATE_ESCAPE_SEARCH), and the distance of the one with that many nearer (0 when none).
    unsigned matches_nearer(size_t p, uint32_t len, uint32_t dist) const;
    uint32_t match_at_rank(size_t p, uint32_t len, unsigned rank) const;
    // The chain entries the searches have tried since the parser was made (stretches passed
    // over at once count one each), and the 8-byte words they compared beyond the first: a
    // measure of the work, the same on every machine. Once it reaches the limit, the searches
    // find nothing, so that a plan costs little more.
    uint64_t work() const { return work_; }
    void limit_work(uint64_t limit) { work_limit_ = limit; }
    bool over_limit() const { return work_ >= work_limit_; }

private:
    struct Step {
        uint16_t len;   // lengths above the previous step's, up to this, use dist
        uint16_t dist;
    };
    // What a search needs to pass over many entries of a chain at once, for a position whose
    // next MAX_MATCH bytes the chains hold: as many entries on as hops, back bytes before it, is
    // the first that shares fewer than `shared` bytes with the entry its own chain goes on to;
    // the entries between share at least as many.
    struct Link {
        uint16_t shared;  // bytes shared with the entry the chain goes on to (at most 258)
        uint16_t back;    // 0: no such entry within a window
        uint16_t hops;
    };
    // The chain of 3-byte strings, or that of LONG_MATCH-byte ones.
    struct Chain {
        std::vector<uint32_t> head;
        // By position - base_: position + 1 of the previous string with the same hash.
        std::vector<uint32_t> prev;
        std::vector<Link> links;  // by position - base_, for positions before linked
        size_t inserted = 0, linked = 0;
    };
    void link_through(Chain& chain, size_t limit);
    unsigned find_steps(size_t p, Step* steps);
    template <typename Visit>
    void walk_matches(size_t p, uint32_t len, Visit visit) const;
    uint64_t key(uint32_t len, uint32_t cost) const;
    // The bytes a and b share, up to max; the words compared count as work.
    uint32_t compare(const uint8_t* a, const uint8_t* b, uint32_t max) const;

    const uint8_t* data_ = nullptr;
    size_t begin_ = 0, end_ = 0, win_ = 0;
    DeflateOptimalParams params_;
    uint32_t lit_cost_[256] = {};
    uint32_t len_cost_[259] = {};
    uint32_t dist_code_cost_[30] = {};
    // The chains hold data from base_ to their inserted (not beyond the last block's end);
    // blocks of the same data from chained_begin_ on add to them.
    Chain chains_[2];
    const uint8_t* chain_data_ = nullptr;
    size_t base_ = 0, chained_begin_ = 0;
    bool fresh_ = true;
    std::vector<uint32_t> cost_;      // by position - begin_: bits from there to the end
    std::vector<uint8_t> no_match_;   // by position - begin_: inside a long match (skip_long)
    std::vector<DeflateToken> choice_;  // by position - begin_: the cheapest token there
    // While planning: by span width and position - begin_ (a ring), cost << 32 | position of
    // the cheapest position of the span.
    std::vector<uint64_t> ahead_;
    // The last ranked position's candidates: key (cost, then tie order) and token.
    std::vector<uint64_t> keys_;
    std::vector<DeflateToken> cands_;
    std::vector<uint64_t> sorted_;
    mutable uint64_t work_ = 0;
    uint64_t work_limit_ = UINT64_MAX;
    DeflateToken best_{0, 0};
    uint64_t best_key_ = 0;
    unsigned margin_ = 0;
};

// The code lengths that a block's tokens are priced by: its own, or with prior_costs those of
// the dynamic block before (when there is one), a symbol it did not use priced as a long code.
class DeflateOptimalPrices {
public:
    void reset() { have_prior_ = false; }
    void choose(const DeflateOptimalParams& params, const uint8_t* lit_lengths, const uint8_t* dist_lengths,
                const uint8_t*& lit_prices, const uint8_t*& dist_prices) const;
    // After each dynamic block.
    void remember(const uint8_t lit_lengths[288], const uint8_t dist_lengths[32]);

private:
    uint8_t lit_[288] = {};
    uint8_t dist_[32] = {};
    bool have_prior_ = false;
};

constexpr unsigned DEFLATE_ESCAPE_SEARCH = 4096;

// The largest block that the parse plans at once; streams with a larger one are not predicted
// this way.
constexpr size_t DEFLATE_OPTIMAL_MAX_BLOCK = size_t(1) << 20;

// One of the blocks at a stream's start, on which the parse's parameters are chosen.
struct DeflateSampleBlock {
    DeflateBlockType type;
    size_t tokens;
    uint8_t lit_lengths[288];
    uint8_t dist_lengths[32];
};

// Codes the blocks of a stream predicted by the least-cost parse: for each block its code lengths
// (or its header bits), the bytes it covers, then each token as its rank among the candidates.
class DeflateOptimalCoder {
public:
    // Before a stream's first block.
    void reset(const DeflateOptimalParams& params);
    // Block b (fixed or dynamic) of the decoded data[0..n) from begin, in either direction
    // (RcEncodeIo or RcDecodeIo): encoding, b is the block as parsed; decoding, its tokens,
    // header and code lengths are filled (b.type given). covered: the bytes the block covers.
    // OPTIMAL_CORRUPT when the corrections do not fit.
    template <class Io>
    DeflateOptimalResult code_block(Io& io, DeflateBlock& b, const uint8_t* data, size_t n, size_t begin,
                                    size_t& covered);
    // After reset: the bytes that the tokens[0..count) of blocks[0..) (from the data's start)
    // take; wrong: how many the parse mispredicts. SIZE_MAX once the mispredictions reach
    // give_up_wrong or the bytes pass give_up_bytes.
    size_t trial(const uint8_t* data, const DeflateSampleBlock* blocks, size_t block_count, const DeflateToken* tokens,
                 size_t count, size_t give_up_wrong, size_t give_up_bytes, size_t& wrong);
    // The parser's work and its limit (DeflateOptimalParser::work); past the limit the
    // predictions are of no use.
    uint64_t work() const { return parser_.work(); }
    void limit_work(uint64_t limit) { parser_.limit_work(limit); }
    bool over_limit() const { return parser_.over_limit(); }

private:
    struct Models {
        BitTree<4, ScheduledBit> length[2][16];  // literal/length, distance; by the predicted length
        ShiftBit standard_header;            // zlib's header for the lengths, or another
        BitTree<5> form;                // another: its run-length coding, or the bits as they are
        ShiftBit trimmed;                    // table sizes as the lengths make them
        BitTree<4> hclen;
        BitTree<3> precode[8];          // by the symbol's precode length in the header before
        NumberModel header_bits, covered;
        BitTree<8> header_byte;
        ScheduledBit first[2][8][2];  // rank 0 or not; by best literal, the margin, the token before
        BitTree<4, ScheduledBit> small[2];  // ranks 1..14, escape, larger; by best literal
        NumberModel large, escape_dist;  // rank less 15; distance less 1
        NumberModel escape_rank;         // 0: a distance follows, else 1 + the matches nearer
        BitTree<8> escape_len;     // the length less 3
        ShiftBit long_form;
        Models();
    };
    void predict_lengths(const uint8_t* data, size_t begin, size_t end);
    void plan_block(const uint8_t* data, size_t begin, size_t end, const uint8_t* lit_lengths,
                    const uint8_t* dist_lengths);
    template <class Io>
    size_t code_tokens(Io& io, DeflateBlockType type, const uint8_t* lit_lengths, const uint8_t* dist_lengths,
                       const DeflateToken* tokens, size_t count, std::vector<DeflateToken>* out, const uint8_t* data,
                       size_t begin, size_t end);
    void remember_lengths(const DeflateBlock& b);
    template <class Io>
    bool code_header(Io& io, const uint8_t lit_lengths[288], const uint8_t dist_lengths[32], DeflateBlock& b);

    DeflateOptimalParams params_;
    DeflateOptimalParser parser_;
    std::unique_ptr<Models> models_;
    std::vector<uint8_t> header_;  // a header written for comparison, or a trial's bytes
    uint8_t prior_[2][288] = {};  // the block before's lengths (fixed ones at first), none zero
    DeflateOptimalPrices prices_;
    uint8_t guess_[2][288] = {};
    std::vector<DeflateToken> guess_tokens_;
    uint8_t last_precode_[19] = {};
    bool last_wrong_ = false;
};

// The variant of the parse whose coding of tokens[0..count) (those of blocks[0..), from the
// data's start) is smallest, among those that mispredict fewer than to_beat; false when none does.
// Leaves coder to be reset.
bool deflate_optimal_choose(DeflateOptimalCoder& coder, const uint8_t* data, const DeflateSampleBlock* blocks,
                            size_t block_count, const DeflateToken* tokens, size_t count, size_t to_beat,
                            DeflateOptimalParams& chosen);
