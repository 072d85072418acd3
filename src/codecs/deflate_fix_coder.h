// deflate_fix_coder.h - the tokens of a block as a hash-chain model predicts them, range coded
// where the prediction fails
//
// The token corrections of a block whose model is a chain matcher: the matcher predicts each
// token from the data and the tokens before it, and a flag says whether the prediction holds;
// only where it fails is more coded, as a choice among what the position offers (below). The
// flags' contexts are what the matcher and the data show at the token, so that the costly
// places are told apart from those where the model never fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/deflate_hash_chains.h"
#include "codecs/deflate_predict.h"
#include "codecs/range_coder.h"

// At each token a flag says whether the matcher's prediction holds, in the context of what the
// matcher and the data show there (a block predicted throughout is told by one bit before its
// tokens); a token it gets wrong is coded as a choice among what the position offers: the
// literal, the match the lazy matcher passed over, the nearest 3-byte match, one of the chains'
// matches that are longer than every nearer one, or else a length (from the predicted one, or
// from the longest the chains hold) and the rank of its distance among the chains' matches of
// that length, with a bare distance as the last resort. Encoding and decoding run through the
// same code, so that the two cannot drift apart.
//
// The state (adaptive models and a table of recent 3-byte strings) lives from start() to the
// end of the stream; one coder per stream at a time, not shared between threads.
class DeflateFixCoder {
public:
    // Fresh state for a stream over data[0..n) (the caller's; it must outlive the coding) whose
    // matches reach at most `window` bytes back. False when the tables cannot be allocated.
    bool start(const uint8_t* data, size_t n, size_t window);
    // Codes tokens, which m follows from its position on (m is left after them). False when
    // they do not fit the data (nothing of use is coded then).
    bool encode(RangeEncoder& e, DeflateMatcher& m, const std::vector<DeflateToken>& tokens);
    // Appends to tokens the next count tokens as encode coded them, m following them. False when
    // the corrections are damaged (or belong to other data): a token that leaves the data or
    // does not match it, a number out of range.
    bool decode(RangeDecoder& d, DeflateMatcher& m, size_t count, std::vector<DeflateToken>& tokens);

    // The flags' model: quick while a context is young, and able to come close to certainty.
    using Bit = TwoRateBit;
    // A number below 2^16: its bit length bit by bit, the two bits below the top in the context
    // of the length, the rest as they are.
    struct Number {
        Bit length[17];
        Bit high[17][3];
    };

    // A bit or bare bits as the encoder coded them: p, the chance of a 0 then (0 for bare bits).
    struct Op {
        uint32_t value;
        uint16_t p;
        uint8_t count;
    };

private:
    template <class Io>
    bool code_block(Io& io, DeflateMatcher& m, size_t count, const DeflateToken* in, std::vector<DeflateToken>* out);
    template <class Io>
    bool code_fix(Io& io, DeflateMatcher& m, DeflateToken predicted, unsigned context, uint32_t near3,
                  DeflateToken& t);
    uint32_t nearest3(size_t pos);

    const uint8_t* data_ = nullptr;
    size_t n_ = 0;
    size_t window_ = 0;
    // The 3-byte strings before next_insert_.
    DeflateHashChains chains3_;
    unsigned hash3_bits_ = 0;
    size_t next_insert_ = 0;
    unsigned last_ = 0;  // what the token before was: a predicted literal, a predicted match, a fix

    static constexpr unsigned TOKEN_CONTEXTS = 96;
    unsigned history_[4] = {};
    Bit wrong_[3][4][TOKEN_CONTEXTS];
    Bit literal_[2][88];
    Bit took_passed_[8];
    Bit on_frontier_[3][4][2];
    Bit frontier_same_[3];
    Bit frontier_nearer_[3];
    Number frontier_step_[3][2];
    Bit near_[3][2][8];
    Bit same_len_[3][8];
    Bit shorter_[3][8];
    Number len_delta_[3][2];
    Bit long_form_;
    Bit block_predicted_;
    size_t fixes_ = 0;
    std::vector<Op> ops_;  // one block's
    Bit ranked_[3];
    Number rank_[3];
    Number dist_[3];
};
