// deflate/estimate.h - the choice of the deflater model that predicts a stream's tokens best
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/deflate/optimal.h"
#include "codecs/deflate/predict.h"
#include "codecs/deflate/stream.h"

// The least-cost parser's work units (DeflateOptimalCoder::work) in the chain matchers' (DeflateMatcher::work):
// measured on images and text alike, one takes about twice as long, so that a budget in matcher
// units means the same seconds whichever search spends it.
constexpr uint64_t DEFLATE_PARSER_UNIT = 2;

// Which deflater made a stream, guessed from its decoded data and its first tokens: the
// families it knows (zlib and its relatives, the library whose chains hash 4 bytes, and
// matchers that find no matches or runs only) are tried level by level, zlib's with its
// memory levels and filtered strategy, then the fields of the best one a field at a time; the
// least-cost parse is tried after that when the chains mispredict much. The model that
// mispredicts fewest sample tokens wins. Every trial counts its work on the caller's matcher
// and least-cost coder (DeflateMatcher::work, DeflateOptimalCoder::work, the latter in
// DEFLATE_PARSER_UNIT), and no trial starts once their sum reaches the limit given: then the
// best model so far is the choice.
class DeflateEstimator {
public:
    // matcher and coder are the caller's, shared with the description of the stream so that
    // their tables are made once; they must outlive the estimator, which restarts them.
    DeflateEstimator(DeflateMatcher& matcher, DeflateOptimalCoder& coder) : matcher_(matcher), coder_(coder) {}

    // The first pass: begin() before a stream's first block, then add_block for each block as it
    // is parsed, with the decoded bytes it covers.
    void begin();
    void add_block(const DeflateBlock& b, size_t covered);
    // How the deflater builds its codes, as its first dynamic blocks show.
    DeflateHeaderStyle header_style() const {
        return sorted_distance_ < heap_distance_ ? HEADER_SORTED : HEADER_HEAP;
    }
    // The most bytes a block that is not stored covers.
    size_t largest_block() const { return largest_block_; }

    // The chains' model for data[0..n) (the stream's decoded data): window_bits is the window the
    // zlib header names (window_known) or 15 for raw deflate, whose window is then searched for.
    // Trials stop once the work reaches work_end. The header style is left as the model's
    // default; the caller sets it.
    DeflateModel choose_model(const uint8_t* data, size_t n, uint8_t window_bits, bool window_known,
                              uint64_t work_end);
    // Whether the least-cost parse predicts the stream better than the chains' model m, tried on
    // the first blocks when m mispredicts much of them; params then holds its parameters.
    bool choose_optimal(const DeflateModel& m, const uint8_t* data, size_t n, uint64_t work_end,
                        DeflateOptimalParams& params);
    // The models the last choose_model measured on the sample (a figure for the benchmarks).
    unsigned candidates() const { return candidates_; }

private:
    // The sample tokens [0..tokens) that model m mispredicts, counted up to give_up; SIZE_MAX
    // when the count was cut short by the work limit.
    size_t mispredictions(const DeflateModel& m, const uint8_t* data, size_t n, size_t give_up, size_t tokens);
    // The fewest of the sample's first tokens, at most `tokens`, that cover at most `bytes`.
    size_t tokens_within(size_t tokens, size_t bytes) const;
    bool over_budget() const { return matcher_.work() + DEFLATE_PARSER_UNIT * coder_.work() >= work_end_; }

    DeflateMatcher& matcher_;
    DeflateOptimalCoder& coder_;
    uint64_t work_end_ = UINT64_MAX;
    unsigned candidates_ = 0;
    // From the first pass: the sample (the tokens from the stream's start to its first stored
    // block, at most SAMPLE_TOKENS), where in it each block starts, the blocks it is in (the
    // first few), the largest block, and how far each header style is from the headers seen.
    std::vector<DeflateToken> sample_;
    std::vector<size_t> sample_blocks_;
    static constexpr size_t FIRST_BLOCKS = 4;
    DeflateSampleBlock first_blocks_[FIRST_BLOCKS] = {};
    size_t first_block_count_ = 0;
    size_t largest_block_ = 0;
    bool sampling_ = true;
    unsigned header_blocks_ = 0;
    uint64_t heap_distance_ = 0, sorted_distance_ = 0;
    std::vector<uint8_t> header_;
};
