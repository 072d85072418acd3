// deflate_reconstruct.h - any deflate stream as its decoded data plus corrections, and back
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/deflate_estimate.h"
#include "codecs/deflate_fix_coder.h"
#include "codecs/deflate_optimal.h"
#include "codecs/deflate_predict.h"
#include "codecs/deflate_stream.h"

enum DeflateReconstructResult : int {
    RECONSTRUCT_OK = 0,
    RECONSTRUCT_NOT_DEFLATE = 1,    // analyse: not a valid deflate (or zlib) stream; keep it as found
    RECONSTRUCT_NOT_WORTH_IT = 2,   // analyse: the corrections would outgrow the caller's budget
    RECONSTRUCT_TOO_LARGE = 3,      // analyse: a block or the decoded data is larger than handled
    RECONSTRUCT_UNVERIFIED = 4,     // analyse: the rebuild did not give the stream back; keep it as found
    RECONSTRUCT_CORRUPT = 5,        // rebuild: the corrections are damaged or belong to other data
    RECONSTRUCT_NO_MEMORY = 6,
};

enum DeflateWrapping : uint8_t {
    DEFLATE_RAW = 0,   // the input starts with the first deflate block
    DEFLATE_ZLIB = 1,  // a two-byte zlib header first; an Adler-32 after the deflate data is predicted
};

// Reconstruction of one stream at a time; its buffers and tables are reused from call to call.
// Not for two threads at once (one per thread).
//
// The corrections say what a prediction from the decoded data gets wrong: the deflater model
// that predicts best (a zlib-like match finder with its parameters, chosen on the stream's
// start), each block's type and token count, the tokens the model does not choose, each
// dynamic header that is not the one built from the block's symbol counts (as differences of
// its code lengths when only those differ), padding bits and whatever follows the last block;
// all but the model range coded. Their layout is this program's own and versioned by the
// first byte.
class DeflateReconstructor {
public:
    DeflateReconstructor() = default;
    // The estimator holds on to this one's matcher and least-cost coder.
    DeflateReconstructor(const DeflateReconstructor&) = delete;
    DeflateReconstructor& operator=(const DeflateReconstructor&) = delete;

    // Decodes in[0..in_len) into `decoded` and describes in `corrections` how to rebuild it
    // (both vectors are the caller's; their old contents are dropped). Before returning
    // RECONSTRUCT_OK it rebuilds the stream and compares it with in.
    // max_corrections: the budget; more correction bytes give RECONSTRUCT_NOT_WORTH_IT (then,
    // as after every other result but RECONSTRUCT_OK, the vectors hold nothing of use).
    // Memory beyond the two vectors: one block's tokens and bits, and the matcher's tables.
    DeflateReconstructResult analyse(const uint8_t* in, size_t in_len, DeflateWrapping wrapping,
                                     size_t max_corrections, std::vector<uint8_t>& decoded,
                                     std::vector<uint8_t>& corrections);

    // Rebuilds into `out` (the caller's; old contents dropped) the stream that analyse
    // described: decoded[0..decoded_len) and corrections[0..corrections_len) as it made them.
    // RECONSTRUCT_OK, RECONSTRUCT_CORRUPT (damaged input: out holds nothing of use) or
    // RECONSTRUCT_NO_MEMORY. Damage is found where it breaks the format or the data, not
    // everywhere: a changed byte may still give RECONSTRUCT_OK and another stream, so the caller
    // checks the result against a checksum of its own.
    DeflateReconstructResult rebuild(const uint8_t* decoded, size_t decoded_len, const uint8_t* corrections,
                                     size_t corrections_len, std::vector<uint8_t>& out);

    // The models the last analyse measured before it chose (a figure for the benchmarks).
    unsigned candidates() const { return estimator_.candidates(); }
    // The model the last successful analyse chose.
    const DeflateModel& model() const { return model_; }
    // Whether it predicts the tokens by the least-cost parse of each block instead.
    bool least_cost() const { return optimal_; }

private:
    // rebuild, and with expect given, the output compared with expect[0..expect_len) as it is
    // made (RECONSTRUCT_UNVERIFIED at the first difference) instead of kept.
    DeflateReconstructResult rebuild_into(const uint8_t* decoded, size_t decoded_len, const uint8_t* corrections,
                                          size_t corrections_len, std::vector<uint8_t>& out, const uint8_t* expect,
                                          size_t expect_len);
    DeflateReconstructResult describe(const uint8_t* in, size_t in_len, size_t head, DeflateWrapping wrapping,
                                      size_t max_corrections, std::vector<uint8_t>& decoded,
                                      std::vector<uint8_t>& corrections);

    // The work of the chain matchers and the least-cost parser together, and where the
    // analysis of the stream at hand must stop choosing.
    uint64_t work() const { return matcher_.work() + optimal_coder_.work(); }
    bool over_budget() const { return work() >= work_end_; }
    // During the least-cost parse, after position() of n bytes: whether the parse is on pace
    // to end within the budget.
    bool parse_affordable(size_t n) const;

    DeflateModel model_;
    bool optimal_ = false;
    DeflateOptimalParams optimal_params_;
    DeflateOptimalCoder optimal_coder_;
    DeflateMatcher matcher_;
    DeflateEstimator estimator_{matcher_, optimal_coder_};
    DeflateMatcher trial_;
    DeflateBlock block_;
    DeflateFixCoder fixes_;
    std::vector<uint8_t> check_;
    uint64_t work_end_ = UINT64_MAX;
    uint64_t parse_start_ = 0;  // work() when the least-cost description began
};
