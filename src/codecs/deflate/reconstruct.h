// deflate/reconstruct.h - any deflate stream as its decoded data plus corrections, and back
//
// A deflate stream is kept as what it decodes to plus corrections: what a replay of its
// deflater, run over the decoded data, does not reproduce by itself. analyse parses the stream
// block by block, picks the deflater model that mispredicts its opening tokens least (a zlib
// level, a level of the 4-byte-chain library, a least-cost parse, or parameters of its own),
// and writes the corrections; rebuild replays that model over the data and takes from the
// corrections whatever it would get wrong, block after block, writing the original bits back.
// Nothing is predicted from the compressed bits themselves: the data, the model, and what the
// corrections have said so far are all the rebuild has.
//
// The corrections code, after a version byte, the wrapping and the model (plain bytes), one
// range-coded stream: per block its type and flags, its token count or stored length, a
// dynamic header when the one built from the block's symbol counts is not it, the tokens the
// model gets wrong (deflate/fix_coder.h, or deflate/optimal.h for least-cost streams), and
// after the last block its padding, the Adler-32 and any trailing bytes. The block layer here
// is one code path for both directions (code_block<Io>), as are the coders under it; the
// layout is written down in doc/archive-format.md.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/deflate/estimate.h"
#include "codecs/deflate/fix_coder.h"
#include "codecs/deflate/optimal.h"
#include "codecs/deflate/predict.h"
#include "codecs/deflate/stream.h"

enum DeflateReconstructResult : int {
    RECONSTRUCT_OK = 0,
    RECONSTRUCT_NOT_DEFLATE = 1,    // analyse: not a valid deflate (or zlib) stream; keep it as found
    RECONSTRUCT_NOT_WORTH_IT = 2,   // analyse: the corrections would outgrow the caller's budget
    RECONSTRUCT_TOO_LARGE = 3,      // analyse: a block or the decoded data is larger than handled
    RECONSTRUCT_UNVERIFIED = 4,     // analyse: the rebuild did not give the stream back; keep it as found
    RECONSTRUCT_CORRUPT = 5,        // rebuild: the corrections are damaged or belong to other data
    RECONSTRUCT_NO_MEMORY = 6,
    RECONSTRUCT_OTHER_VERSION = 7,  // rebuild: corrections of another format version (their first byte)
};

// The first byte of the corrections that this build writes and reads.
constexpr uint8_t DEFLATE_CORRECTIONS_VERSION = 12;

enum DeflateWrapping : uint8_t {
    DEFLATE_RAW = 0,   // the input starts with the first deflate block
    DEFLATE_ZLIB = 1,  // a two-byte zlib header first; an Adler-32 after the deflate data is predicted
};

// Reconstruction of one stream at a time; its buffers and tables are reused from call to call.
// Not for two threads at once (one per thread).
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
    // RECONSTRUCT_OK, RECONSTRUCT_CORRUPT (damaged input: out holds nothing of use),
    // RECONSTRUCT_OTHER_VERSION (corrections[0] is not DEFLATE_CORRECTIONS_VERSION: made by
    // another version of kwx) or RECONSTRUCT_NO_MEMORY. Damage is found where it breaks the format or the data, not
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

    // The block layer's models and position, in either direction.
    struct BlockLayer;
    // What follows the last block: padding bits (pad_count of them, decoding), whether the
    // zlib Adler-32 follows as it should, and how many bytes after that (in tail_bytes_).
    struct StreamEnd {
        unsigned pad = 0, pad_count = 0;
        bool adler = false;
        uint64_t tail_len = 0;
    };
    template <class Io>
    DeflateReconstructResult code_block(Io& io, BlockLayer& layer, DeflateBlock& b, const uint8_t* data, size_t n,
                                        unsigned pad_count);
    template <class Io>
    DeflateReconstructResult code_tail(Io& io, BlockLayer& layer, bool zlib, StreamEnd& end, size_t corrections_len);
    static unsigned block_flags(const DeflateBlock& b, const BlockLayer& layer, std::vector<uint8_t>& header);
    uint8_t block_min_match(const DeflateBlock& b);

    // The work of the chain matchers and the least-cost parser together, and where the
    // analysis of the stream at hand must stop choosing.
    uint64_t work() const { return matcher_.work() + DEFLATE_PARSER_UNIT * optimal_coder_.work(); }
    bool over_budget() const { return work() >= work_end_; }
    // During the least-cost parse, after position() of n bytes: whether the parse is on pace
    // to end within the budget.
    bool parse_affordable(size_t n) const;
    // During the description, pos of n bytes in: whether the corrections so far and (for the
    // chains' model) the work stay on a pace that ends within max_corrections and the budget.
    bool on_pace(size_t corrections, size_t max_corrections, size_t pos, size_t n) const;
    // The least-cost parser's limit where work() reaches end.
    void limit_parse(uint64_t end);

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
    std::vector<uint8_t> predicted_header_, tail_bytes_;  // one block's, one stream's
    uint64_t work_end_ = UINT64_MAX;
    uint64_t parse_start_ = 0;  // work() when the least-cost description began
    uint64_t describe_start_ = 0, describe_end_ = UINT64_MAX;  // work() where the description began, must end
};
