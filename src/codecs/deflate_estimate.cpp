// deflate_estimate.cpp - choosing a stream's deflater model by the sample tokens each mispredicts
//
// A stream's first tokens (the sample) are predicted by one candidate model after another; the
// one that gets fewest of them wrong wins. The candidates come from two tables. FAMILIES has a
// row per deflater family: the models of its levels, likeliest first. VARIATIONS has a row per
// field of a found model that is then varied a value at a time, each value kept when it does
// better, on the sample's start (GRID_SAMPLE_TOKENS), the result kept only when the whole
// sample bears it out. The rows are what measurement over real PDFs and the output of the
// deflaters we know kept: fields that no stream was predicted better by are not varied (the
// matcher still follows every model a stored stream may name).
//
// A group of candidates that differ in a detail seen only now and then (zlib's memory levels,
// the levels of one family) is screened on the sample's first tokens, and only those that do
// best there go on to the whole sample: where the one that made the stream makes no mistake,
// few others tie with it, and each trial of a stream of long matches costs much per token.
#include "codecs/deflate_estimate.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Tokens from the stream's start on which the candidate models are compared.
constexpr size_t SAMPLE_TOKENS = 65536;
// The part of it on which the fields of models other than zlib's levels are varied.
constexpr size_t GRID_SAMPLE_TOKENS = 8192;
// The part on which a screened group's candidates are told apart: this many tokens, or fewer
// when they cover more than SCREEN_BYTES (rows of an image repeat in matches of 258 bytes).
constexpr size_t SCREEN_TOKENS = 4096;
constexpr size_t SCREEN_BYTES = size_t(1) << 16;
// The least-cost parse is tried when the best model mispredicts more than 1 in this many tokens.
constexpr size_t OPTIMAL_WHEN_ONE_IN = 20;
// The tokens on which its variants are compared, fewer when they cover more than
// OPTIMAL_SAMPLE_BYTES: the parse's work goes by the bytes.
constexpr size_t OPTIMAL_SAMPLE_TOKENS = 16384;
constexpr size_t OPTIMAL_SAMPLE_BYTES = size_t(1) << 18;

bool same_token(DeflateToken a, DeflateToken b) { return a.len == b.len && a.dist == b.dist; }

// How far a style is from writing the block's header as it was written: nothing when it does so
// from the tokens' counts, much less when it does so from the block's own code lengths, and a
// little for each length amiss.
unsigned header_distance(const DeflateBlock& b, DeflateHeaderStyle style, std::vector<uint8_t>& header) {
    uint8_t lit_lengths[288], dist_lengths[32];
    deflate_predict_lengths(b.tokens, lit_lengths, dist_lengths, style);
    unsigned d = 0;
    for (unsigned i = 0; i < 286; ++i) d += lit_lengths[i] != b.lit_lengths[i];
    for (unsigned i = 0; i < 30; ++i) d += dist_lengths[i] != b.dist_lengths[i];
    header.clear();
    if (deflate_header_for_lengths(lit_lengths, dist_lengths, header, style) != b.header_bit_count ||
        header != b.header_bits)
        d += 1000;
    header.clear();
    if (deflate_header_for_lengths(b.lit_lengths, b.dist_lengths, header, style) != b.header_bit_count ||
        header != b.header_bits)
        d += 500;
    return d;
}

DeflateModel literals_model(unsigned, uint8_t window_bits, uint8_t hash_bits) {
    DeflateModel m = deflate_level_model(6, window_bits, hash_bits);
    m.kind = MATCHER_LITERALS;
    return m;
}

DeflateModel runs_model(unsigned, uint8_t window_bits, uint8_t hash_bits) {
    DeflateModel m = deflate_level_model(6, window_bits, hash_bits);
    m.kind = MATCHER_RUNS;
    return m;
}

DeflateModel chain4_model(unsigned level, uint8_t, uint8_t) { return deflate_chain4_level_model(level); }

// How a family's levels are compared with the best model so far.
enum FamilyTrial : uint8_t {
    TRIAL_EACH = 0,  // each level on the whole sample
    // Screened, and kept apart: the variations do not apply to them, so they are weighed
    // against what the variations find.
    TRIAL_APART = 1,
};

struct Family {
    DeflateModel (*level)(unsigned level, uint8_t window_bits, uint8_t hash_bits);
    uint8_t levels[9];
    uint8_t level_count;
    bool sized;  // takes the stream's window (settled first for raw deflate) and hash sizes
    FamilyTrial trial;
};

// The cheap ones first: a stream they predict needs no other.
const Family FAMILIES[] = {
    {literals_model, {6}, 1, false, TRIAL_EACH},
    {runs_model, {6}, 1, false, TRIAL_EACH},
    {deflate_level_model, {6, 9, 1, 2, 3, 4, 5, 7, 8}, 9, true, TRIAL_EACH},
    // The widespread library whose chains hash 4 bytes.
    {chain4_model, {6, 9, 1, 2, 3, 4, 5, 7, 8}, 9, false, TRIAL_APART},
};

// zlib's lazy levels whose filtered strategy is tried, the likeliest first.
const uint8_t FILTERED_LEVELS[] = {6, 9, 4, 5, 7, 8};

enum VariedField : uint8_t { FIELD_WHOLE_WINDOW, FIELD_WEIGH_DISTANCE, FIELD_LAZY, FIELD_CHAIN, FIELD_NICE };

struct Variation {
    VariedField field;
    uint16_t values[15];
    uint8_t value_count;
};

// Dropped by measurement, as no stream of the corpora was predicted better by them: the
// hash length with the shortest match, the matcher kind, `good`, the hash size (which zlib's
// memory levels cover), and the 4-byte-hash presets that came before the exact replay of that
// library's levels.
const Variation VARIATIONS[] = {
    {FIELD_WHOLE_WINDOW, {1}, 1},
    {FIELD_WEIGH_DISTANCE, {1}, 1},
    {FIELD_LAZY, {4, 8, 16, 32, 64, 128, 258}, 7},
    {FIELD_CHAIN, {2, 4, 6, 8, 12, 16, 24, 35, 50, 100, 200, 300, 600, 1024, 4096}, 15},
    {FIELD_NICE, {8, 10, 14, 16, 20, 30, 32, 50, 65, 100, 128, 130, 200, 258}, 14},
};

void set_field(DeflateModel& m, VariedField field, uint16_t v) {
    switch (field) {
    case FIELD_WHOLE_WINDOW: m.whole_window = v != 0; return;
    case FIELD_WEIGH_DISTANCE: m.weigh_distance = v != 0; return;
    case FIELD_LAZY: m.lazy = v; return;
    case FIELD_CHAIN: m.chain = v; return;
    case FIELD_NICE: m.nice = v; return;
    }
}

}  // namespace

void DeflateEstimator::begin() {
    sample_.clear();
    sample_blocks_.clear();
    first_block_count_ = 0;
    largest_block_ = 0;
    sampling_ = true;
    header_blocks_ = 0;
    heap_distance_ = sorted_distance_ = 0;
}

void DeflateEstimator::add_block(const DeflateBlock& b, size_t covered) {
    if (b.type != DEFLATE_STORED) largest_block_ = std::max(largest_block_, covered);
    // Which way the deflater builds its codes shows in its first dynamic blocks (small ones may
    // come out the same either way), until one way writes a header the other does not.
    const uint64_t apart =
        heap_distance_ > sorted_distance_ ? heap_distance_ - sorted_distance_ : sorted_distance_ - heap_distance_;
    if (b.type == DEFLATE_DYNAMIC && header_blocks_ < 8 && apart < 500) {
        ++header_blocks_;
        heap_distance_ += header_distance(b, HEADER_HEAP, header_);
        sorted_distance_ += header_distance(b, HEADER_SORTED, header_);
    }
    if (b.type == DEFLATE_STORED) sampling_ = false;
    if (!sampling_) return;
    if (first_block_count_ < FIRST_BLOCKS) {
        DeflateSampleBlock& f = first_blocks_[first_block_count_++];
        f.type = b.type;
        f.tokens = b.tokens.size();
        std::memcpy(f.lit_lengths, b.lit_lengths, 288);
        std::memcpy(f.dist_lengths, b.dist_lengths, 32);
    }
    sample_blocks_.push_back(sample_.size());
    const size_t take = std::min(b.tokens.size(), SAMPLE_TOKENS - sample_.size());
    sample_.insert(sample_.end(), b.tokens.begin(), b.tokens.begin() + static_cast<long>(take));
    sampling_ = sample_.size() < SAMPLE_TOKENS;
}

size_t DeflateEstimator::tokens_within(size_t tokens, size_t bytes) const {
    size_t i = 0;
    for (size_t covered = 0; i < tokens && i < sample_.size(); ++i) {
        covered += deflate_token_length(sample_[i]);
        if (covered > bytes) break;
    }
    return std::max<size_t>(i, 1);
}

size_t DeflateEstimator::mispredictions(const DeflateModel& m, const uint8_t* data, size_t n, size_t give_up,
                                        size_t tokens) {
    ++candidates_;
    if (!matcher_.start(m, data, n)) {
        // A valid model fails only for want of memory, which must not change the choice.
        if (deflate_model_valid(m)) throw std::bad_alloc();
        return SIZE_MAX;
    }
    // A count cut short by the budget is no count: the model is not taken.
    if (over_budget()) return SIZE_MAX;
    size_t wrong = 0;
    size_t block = 0;
    for (size_t i = 0; i < tokens && i < sample_.size(); ++i) {
        if ((i & 255) == 0 && over_budget()) return SIZE_MAX;
        if (block < sample_blocks_.size() && sample_blocks_[block] == i) {
            matcher_.begin_block();
            ++block;
        }
        const DeflateToken t = sample_[i];
        if (!same_token(matcher_.predict(), t) && ++wrong >= give_up) break;
        matcher_.accept(t);
    }
    return wrong;
}

DeflateModel DeflateEstimator::choose_model(const uint8_t* data, size_t n, uint8_t window_bits, bool window_known,
                                            uint64_t work_end) {
    work_end_ = work_end;
    candidates_ = 0;
    DeflateModel best = deflate_level_model(6, window_bits);
    size_t best_wrong = SIZE_MAX;
    size_t tokens = SIZE_MAX;
    DeflateModel apart = best;
    size_t apart_wrong = SIZE_MAX;
    // A count that reached its limit is only a bound: such a model is not taken.
    auto consider = [&](const DeflateModel& m) {
        if (best_wrong == 0) return;
        const size_t limit = std::min(best_wrong, tokens == SIZE_MAX ? apart_wrong : SIZE_MAX);
        const size_t w = mispredictions(m, data, n, limit, tokens);
        if (w < limit) {
            best_wrong = w;
            best = m;
        }
    };
    // Each candidate on the sample's first tokens; those that do best there go on through
    // `go_on`. A sample no longer than that needs no screening.
    const size_t screen = tokens_within(SCREEN_TOKENS, SCREEN_BYTES);
    DeflateModel group[16];
    size_t group_wrong[16];
    auto screened = [&](size_t count, auto go_on) {
        size_t fewest = SIZE_MAX;
        if (screen < sample_.size())
            for (size_t i = 0; i < count; ++i) {
                group_wrong[i] = mispredictions(group[i], data, n, fewest == SIZE_MAX ? SIZE_MAX : fewest + 1, screen);
                fewest = std::min(fewest, group_wrong[i]);
            }
        for (size_t i = 0; i < count; ++i)
            if (screen >= sample_.size() || group_wrong[i] == fewest) go_on(group[i]);
    };

    uint8_t level_hash_bits = best.hash_bits;
    bool window_settled = window_known;
    for (const Family& f : FAMILIES) {
        if (f.sized && !window_settled && best_wrong != 0) {
            window_settled = true;
            // The smallest window that allows the sample's farthest match, and every larger one,
            // settled among these alone: a stream of few matches may be predicted best by no
            // matches at all, which says nothing of the window.
            uint32_t far = 0;
            for (const DeflateToken t : sample_)
                if (t.len != 0) far = std::max<uint32_t>(far, t.dist);
            uint8_t smallest = 9;
            while (smallest < 15 && (1u << smallest) - 262 < far) ++smallest;
            size_t window_wrong = SIZE_MAX;
            for (uint8_t w = 15; w >= smallest; --w) {
                const uint8_t hashes[2] = {w, 15};
                for (unsigned k = 0; k < (w == 15 ? 1u : 2u); ++k) {
                    const DeflateModel m = deflate_level_model(6, w, hashes[k]);
                    const size_t wrong = mispredictions(m, data, n, window_wrong, tokens);
                    if (wrong >= window_wrong) continue;
                    window_wrong = wrong;
                    window_bits = w;
                    level_hash_bits = hashes[k];
                    if (wrong < best_wrong) {
                        best_wrong = wrong;
                        best = m;
                    }
                }
            }
        }
        if (best_wrong == 0) return best;
        if (f.trial == TRIAL_EACH) {
            for (size_t i = 0; i < f.level_count; ++i) consider(f.level(f.levels[i], window_bits, level_hash_bits));
            continue;
        }
        for (size_t i = 0; i < f.level_count; ++i) group[i] = f.level(f.levels[i], window_bits, level_hash_bits);
        bool exact = false;
        screened(f.level_count, [&](const DeflateModel& m) {
            if (exact) return;
            const size_t w = mispredictions(m, data, n, std::min(best_wrong, apart_wrong), tokens);
            exact = w == 0;
            if (w < std::min(best_wrong, apart_wrong)) {
                apart_wrong = w;
                apart = m;
            }
        });
        if (exact) return apart;
    }
    // zlib's memory levels and its filtered strategy (short matches dropped: the few matches
    // left may make no matches at all the best so far). The filtered levels take the memory
    // level found; when one of them wins, the memory level is looked for again under it.
    const bool chained = best.kind == MATCHER_LAZY || best.kind == MATCHER_GREEDY;
    const DeflateModel level = chained ? best : deflate_level_model(6, window_bits, level_hash_bits);
    auto memory_levels = [&](const DeflateModel& base, bool base_tried) {
        size_t count = 0;
        for (uint8_t hash_bits = 8; hash_bits <= 16; ++hash_bits)
            if (hash_bits != base.hash_bits || !base_tried) {
                group[count] = base;
                group[count++].hash_bits = hash_bits;
            }
        screened(count, consider);
    };
    memory_levels(level, chained);
    const uint8_t hash_bits = best.kind == MATCHER_LAZY || best.kind == MATCHER_GREEDY ? best.hash_bits : level.hash_bits;
    size_t count = 0;
    for (const uint8_t lazy_level : FILTERED_LEVELS) {
        DeflateModel& m = group[count++] = level.kind == MATCHER_LAZY && lazy_level == 6
                                               ? level
                                               : deflate_level_model(lazy_level, window_bits, hash_bits);
        m.hash_bits = hash_bits;
        m.filtered = true;
    }
    screened(count, consider);
    if (best.filtered && best_wrong != 0) memory_levels(best, true);
    if (best_wrong == 0) return best;
    if (apart_wrong < best_wrong / 4) return apart;
    // Not zlib's: one field at a time, each settled before the next, on the sample's start.
    const DeflateModel settled = best;
    const size_t settled_wrong = best_wrong;
    tokens = GRID_SAMPLE_TOKENS;
    best_wrong = mispredictions(best, data, n, SIZE_MAX, tokens);
    for (const Variation& v : VARIATIONS) {
        const DeflateModel base = best;
        for (size_t i = 0; i < v.value_count; ++i) {
            DeflateModel m = base;
            set_field(m, v.field, v.values[i]);
            consider(m);
        }
    }
    // The grid settles on the sample's start, which can mislead: its result is kept only when
    // the whole sample bears it out.
    tokens = SIZE_MAX;
    const size_t grid_wrong = mispredictions(best, data, n, std::min(settled_wrong, apart_wrong), tokens);
    if (grid_wrong >= std::min(settled_wrong, apart_wrong)) return apart_wrong < settled_wrong ? apart : settled;
    return best;
}

bool DeflateEstimator::choose_optimal(const DeflateModel& m, const uint8_t* data, size_t n, uint64_t work_end,
                                      DeflateOptimalParams& params) {
    work_end_ = work_end;
    size_t tokens = 0;
    for (size_t k = 0; k < first_block_count_; ++k) tokens += first_blocks_[k].tokens;
    tokens = std::min({tokens, sample_.size(), tokens_within(OPTIMAL_SAMPLE_TOKENS, OPTIMAL_SAMPLE_BYTES)});
    if (tokens == 0 || largest_block_ > DEFLATE_OPTIMAL_MAX_BLOCK || over_budget()) return false;
    const size_t wrong = mispredictions(m, data, n, SIZE_MAX, tokens);
    if (wrong == SIZE_MAX || wrong * OPTIMAL_WHEN_ONE_IN <= tokens) return false;
    return deflate_optimal_choose(coder_, data, first_blocks_, first_block_count_, sample_.data(), tokens, wrong,
                                  params);
}
