// deflate_reconstruct.cpp - analysis of a deflate stream into decoded data and corrections, and
// the rebuild from them
#include "codecs/deflate_reconstruct.h"

#include "codecs/byte_reader.h"
#include "codecs/deflate_fix_coder.h"
#include "codecs/range_coder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The first byte of the corrections, and rebuild_into refuses any other value. The corrections
// only make sense against identical predictions, so a change to the layout, the adaptive models, a
// preset or the matcher's choices needs a new number.
constexpr uint8_t FORMAT_VERSION = 12;
// The work (DeflateMatcher::work and DeflateOptimalParser::work) that the analysis of a stream
// may take, from the choice of its model to the end of the least-cost parse: once it is spent,
// no further model is tried, and a least-cost parse not yet finished gives way to the chains'
// model. The rebuild takes no more than the description. A unit is a few nanoseconds; the base
// covers the text and page contents of least-cost deflaters, the allowance per byte is passed by
// large images whose rows give the chains long runs of near matches.
constexpr uint64_t WORK_BASE = uint64_t(1) << 28;
// For 1 MiB of decoded data the budget is 2^28 + 300 x 2^20 = 583,008,256 units.
constexpr uint64_t WORK_PER_BYTE = 300;
// In the wrapping byte: the least-cost parse's parameters follow instead of a model.
constexpr uint8_t WRAP_LEAST_COST = 0x80;
// Together with the next line these five bits add up to 31, the largest flags byte rebuild_into
// accepts; a sixth flag must raise that bound too.
constexpr uint8_t OPTIMAL_SKIP_LONG = 1, OPTIMAL_PREFER_LONG = 2, OPTIMAL_PRIOR_COSTS = 4;
constexpr uint8_t OPTIMAL_ENTROPY_COSTS = 8, OPTIMAL_SORTED_HEADERS = 16;

// What the matcher follows in a least-cost stream: nothing it would need tables for.
DeflateModel least_cost_model() {
    // The remaining fields come from an ordinary level because rebuild_into passes this model
    // through deflate_model_valid like any other, and the window size is still used to start
    // fixes_.
    DeflateModel m = deflate_level_model(6, 15);
    m.kind = MATCHER_LITERALS;
    return m;
}

// The flags share one symbol with the block type, which takes the two lowest bits; the value 3
// there is refused by the rebuild. The symbol is coded with 6 bits, so 32 is the last flag that
// fits.
enum BlockFlag : uint8_t {
    FLAG_FINAL = 4,
    FLAG_HEADER_PREDICTED = 8,
    FLAG_PADDED = 16,  // stored block whose padding bits are not all zero
    // Dynamic header as zlib-like encoders write it for its code lengths, which are coded as
    // differences from the predicted ones.
    FLAG_LENGTHS = 32,
};

// Everything after the model is range coded with these adaptive models.
struct CorrectionModels {
    BitTreeModel<6> flags;
    // One model for each predicted length 0..15. A difference is kept modulo 16, so 4 bits are
    // enough in either direction.
    BitTreeModel<4> length_delta[16];  // by the predicted code length
    NumberModel stored_len, token_count, header_bits, tail_len;
    BitTreeModel<8> pad, header_byte, tail_byte;
    uint16_t same_count = RC_HALF;  // a block of as many tokens as the one before
    // Six contexts for the lengths 3..8. The 3-bit symbol could also say 6 or 7, meaning 9 or 10,
    // which the rebuild refuses.
    BitTreeModel<3> min_match[6];   // a block's shortest match, by the block before's
};

// The chance of 0 given to the one bit that tells whether a stream's end is as usual: zero
// end padding, the Adler-32 after zlib data, nothing after that.
constexpr uint32_t USUAL_END = 65536 - 256;

// A model's fields as they are kept when it is not one of the presets.
struct ModelBytes {
    // push does not check for room: six single bytes and four 16-bit numbers of at most 3 bytes
    // each make 18. New fields must keep the sum within the array.
    uint8_t b[24];
    size_t n = 0;
    void push(uint8_t v) { b[n++] = v; }
    bool operator==(const ModelBytes& o) const { return n == o.n && std::memcmp(b, o.b, n) == 0; }
};

// Serves both as the stored record and as the equality test in put_model. A field left out here
// would let a model pass for a preset it differs from, and read_model_fields must take the fields
// in this same order.
ModelBytes model_fields(const DeflateModel& m) {
    ModelBytes f;
    f.push(m.kind);
    f.push(m.window_bits);
    f.push(m.hash_bits);
    f.push(static_cast<uint8_t>((m.filtered ? 1 : 0) | (m.whole_window ? 2 : 0) | (m.weigh_distance ? 4 : 0) |
                                (m.look_two ? 8 : 0) | (m.header == HEADER_SORTED ? 16 : 0)));
    f.push(m.hash_len);
    f.push(m.min_match);
    // Seven bits to a byte, lowest first, the top bit set while more follow: 258 becomes 0x82
    // 0x02, and 100 stays one byte.
    for (uint16_t v : {m.good, m.lazy, m.nice, m.chain}) {
        for (; v >= 0x80; v = static_cast<uint16_t>(v >> 7)) f.push(static_cast<uint8_t>(v | 0x80));
        f.push(static_cast<uint8_t>(v));
    }
    return f;
}

// Models that most streams get, kept as their number and one byte for the window and the hash:
// 1..9 zlib's levels, 10 literals only, 11 runs only, 12..20 the levels 1..9 of the library
// whose chains hash 4 bytes; 0 is none of them. With PRESET_USUAL_SIZES
// the byte is left out: the window is the one the wrapping names (32K for raw deflate) and the
// hash has 15 bits.
constexpr uint8_t MODEL_PRESETS = 20;
// The top bit is free because the preset numbers end at 20. Set on number 0 it has no meaning, and
// the rebuild refuses it.
constexpr uint8_t PRESET_USUAL_SIZES = 0x80;

// Bits 1..3 of the wrapping byte hold the window field of the zlib header: 7 gives 15 bits, and 0
// would give 8 but is raised to 9. Writer and reader both derive the size from the same byte, so
// it need not be stored.
uint8_t usual_window_bits(uint8_t wrap) {
    return (wrap & DEFLATE_ZLIB) ? static_cast<uint8_t>(std::max(9, (wrap >> 1 & 7) + 8)) : 15;
}

// Numbers 12..20 map to levels 1..9. Both put_model and the rebuild come through here, so what a
// number stands for must stay the same for as long as stored corrections are to be read.
DeflateModel preset_model(uint8_t preset, uint8_t window_bits, uint8_t hash_bits) {
    if (preset >= 12) {
        DeflateModel m = deflate_chain4_level_model(preset - 11u);
        m.window_bits = window_bits;
        m.hash_bits = hash_bits;
        return m;
    }
    // Presets 10 and 11 take the fields of level 6 and differ in kind alone; a literals or runs
    // model with other fields is not recognised as a preset and is written out in full.
    DeflateModel m = deflate_level_model(preset <= 9 ? preset : 6, window_bits, hash_bits);
    if (preset == 10) m.kind = MATCHER_LITERALS;
    if (preset == 11) m.kind = MATCHER_RUNS;
    return m;
}

// Each preset is built with the model's own window and hash sizes, so the comparison turns on the
// other fields alone. The lowest matching number wins.
void put_model(std::vector<uint8_t>& c, const DeflateModel& m, uint8_t wrap) {
    const ModelBytes own = model_fields(m);
    for (uint8_t preset = 1; preset <= MODEL_PRESETS; ++preset)
        if (model_fields(preset_model(preset, m.window_bits, m.hash_bits)) == own) {
            if (m.window_bits == usual_window_bits(wrap) && m.hash_bits == 15) {
                c.push_back(preset | PRESET_USUAL_SIZES);
            } else {
                c.push_back(preset);
                // Sizes less 8, the window in the high half: a 15-bit window and a 16-bit hash
                // give 0x78.
                c.push_back(static_cast<uint8_t>((m.window_bits - 8) << 4 | (m.hash_bits - 8)));
            }
            return;
        }
    // A zero where the preset number would be tells the reader that the fields follow.
    c.push_back(0);
    c.insert(c.end(), own.b, own.b + own.n);
}

// The zlib header that analyse takes (deflate, no dictionary) is its window and level: kept in
// the wrapping byte above its lowest bit.
uint8_t wrapping_byte(DeflateWrapping wrapping, const uint8_t* head) {
    // The header bytes 0x78 0x9C give 1 | 7 << 1 | 2 << 4 = 0x2F. The header's check bits are not
    // kept, since rebuild_into can work them out. Bit 6 stays clear and bit 7 is left for
    // WRAP_LEAST_COST.
    if (wrapping != DEFLATE_ZLIB) return wrapping;
    return static_cast<uint8_t>(DEFLATE_ZLIB | (head[0] >> 4) << 1 | (head[1] >> 6) << 4);
}


// The model's fields as model_fields put them; false when they are damaged.
bool read_model_fields(ByteReader& s, DeflateModel& m) {
    // Any byte is accepted as a kind, a window or a hash size at this point; the caller must put
    // the result through deflate_model_valid before using it.
    m.kind = static_cast<DeflateMatcherKind>(s.byte());
    m.window_bits = s.byte();
    m.hash_bits = s.byte();
    const uint8_t options = s.byte();
    m.filtered = (options & 1) != 0;
    m.whole_window = (options & 2) != 0;
    m.weigh_distance = (options & 4) != 0;
    m.look_two = (options & 8) != 0;
    m.header = (options & 16) != 0 ? HEADER_SORTED : HEADER_HEAP;
    m.hash_len = s.byte();
    m.min_match = s.byte();
    size_t fields[4];
    for (size_t& f : fields) f = s.varint();
    // The numbers are compared while still wide: cut to 16 bits first, 65544 would pass as 8.
    // Options above 31 have bits that model_fields does not write.
    if (s.bad || options > 31 || fields[0] > 0xFFFF || fields[1] > 0xFFFF || fields[2] > 0xFFFF ||
        fields[3] > 0xFFFF)
        return false;
    m.good = static_cast<uint16_t>(fields[0]);
    m.lazy = static_cast<uint16_t>(fields[1]);
    m.nice = static_cast<uint16_t>(fields[2]);
    m.chain = static_cast<uint16_t>(fields[3]);
    return true;
}

// zlib takes the length as a uInt, so longer data goes in pieces of 1 GiB with the sum carried
// along. Empty data gives the starting value 1.
uint32_t adler_of(const uint8_t* data, size_t n) {
    uLong a = adler32(0, nullptr, 0);
    while (n > 0) {
        const uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        a = adler32(a, data, chunk);
        data += chunk;
        n -= chunk;
    }
    return static_cast<uint32_t>(a);
}

bool same_token(DeflateToken a, DeflateToken b) { return a.len == b.len && a.dist == b.dist; }

// analyse and describe call this only after a parse that ended in neither OK nor END, so what they
// get from it is a failure.
DeflateReconstructResult from_parse(DeflateParseResult r) {
    switch (r) {
    case DEFLATE_PARSE_OK:
    case DEFLATE_PARSE_END: return RECONSTRUCT_OK;
    case DEFLATE_PARSE_BAD: return RECONSTRUCT_NOT_DEFLATE;
    case DEFLATE_PARSE_TOO_LARGE: return RECONSTRUCT_TOO_LARGE;
    case DEFLATE_PARSE_NO_MEMORY: return RECONSTRUCT_NO_MEMORY;
    }
    return RECONSTRUCT_NOT_DEFLATE;
}

}  // namespace

// Decodes the stream once to collect statistics, picks a model, has describe parse it again and
// write the corrections, then rebuilds from them and compares with the input. RECONSTRUCT_OK is
// returned only when that rebuild gave back every input byte. After a failure both output vectors
// may hold partial contents.
DeflateReconstructResult DeflateReconstructor::analyse(const uint8_t* in, size_t in_len, DeflateWrapping wrapping,
                                                       size_t max_corrections, std::vector<uint8_t>& decoded,
                                                       std::vector<uint8_t>& corrections) {
    decoded.clear();
    corrections.clear();
    try {
        size_t head = 0;
        uint8_t window_bits = 15;
        if (wrapping == DEFLATE_ZLIB) {
            // The length test comes first as the others read two bytes. Method 8, a window of at
            // most 32K, a header divisible by 31 and no dictionary are what lets rebuild_into
            // restore both bytes from the wrapping byte: 0x789C is 30876 = 31 x 996.
            if (in_len < 2 || (in[0] & 15) != 8 || (in[0] >> 4) > 7 || ((in[0] << 8) | in[1]) % 31 != 0 ||
                (in[1] & 0x20))
                return RECONSTRUCT_NOT_DEFLATE;
            head = 2;
            // The same rule as usual_window_bits, so that a preset model with this window and a
            // 15-bit hash is stored without its sizes byte.
            window_bits = static_cast<uint8_t>(std::max(9, (in[0] >> 4) + 8));
        } else if (wrapping != DEFLATE_RAW) {
            return RECONSTRUCT_NOT_DEFLATE;
        }
        // First pass: the decoded data (which the matcher looks ahead into) and the sample.
        estimator_.begin();
        DeflateReader reader(in + head, in_len - head, decoded);
        DeflateParseResult r;
        // before is updated only after the loop body, so the difference is what this block alone
        // added to the decoded data.
        for (size_t before = 0; (r = reader.next_block(block_)) == DEFLATE_PARSE_OK; before = decoded.size())
            estimator_.add_block(block_, decoded.size() - before);
        if (r != DEFLATE_PARSE_END) return from_parse(r);
        if (decoded.size() >= 0xFFFFFFF0u) return RECONSTRUCT_TOO_LARGE;
        // The work counters run on from one stream to the next, so the end of the budget is set
        // relative to their present reading.
        work_end_ = work() + WORK_BASE + WORK_PER_BYTE * decoded.size();
        model_ = estimator_.choose_model(decoded.data(), decoded.size(), window_bits, wrapping == DEFLATE_ZLIB,
                                         work_end_);
        const DeflateHeaderStyle style = estimator_.header_style();
        // Kept aside because the least-cost choice overwrites model_, and the fallback below needs
        // the chains' model again.
        const DeflateModel chains = model_;
        // The coder's limit is on its own count of work, so what is left of the common budget is
        // added to that count. An overspent budget gives 0 here, where the subtraction would wrap
        // around.
        optimal_coder_.limit_work(optimal_coder_.work() + (over_budget() ? 0 : work_end_ - work()));
        optimal_ = estimator_.choose_optimal(model_, decoded.data(), decoded.size(), work_end_, optimal_params_) &&
                   !optimal_coder_.over_limit();
        // Its blocks are predicted by the parse alone; the chains would only cost time.
        if (optimal_) model_ = least_cost_model();
        // Set after the possible switch to least_cost_model, which would replace the style with
        // that of level 6.
        model_.header = style;
        optimal_params_.header = style;
        DeflateReconstructResult d = describe(in, in_len, head, wrapping, max_corrections, decoded, corrections);
        // Only a spent limit leads to a second attempt; a least-cost description refused for its
        // size alone is returned as it is. corrections must be emptied first because describe
        // appends.
        if (optimal_ && optimal_coder_.over_limit()) {
            // The parse would cost more than the stream may: the chains' model instead.
            optimal_ = false;
            model_ = chains;
            model_.header = style;
            corrections.clear();
            d = describe(in, in_len, head, wrapping, max_corrections, decoded, corrections);
        }
        // Lifted before the check below, which runs the same parse again and must not be cut off
        // by what describe has used.
        optimal_coder_.limit_work(UINT64_MAX);
        work_end_ = UINT64_MAX;
        if (d != RECONSTRUCT_OK) return d;
        // Given the input to compare with, the rebuild uses check_ for one block at a time.
        // Whatever else goes wrong in it, except a lack of memory, reaches the caller as
        // RECONSTRUCT_UNVERIFIED.
        const DeflateReconstructResult b =
            rebuild_into(decoded.data(), decoded.size(), corrections.data(), corrections.size(), check_, in, in_len);
        if (b == RECONSTRUCT_NO_MEMORY) return b;
        return b == RECONSTRUCT_OK ? b : RECONSTRUCT_UNVERIFIED;
    } catch (const std::bad_alloc&) {
        return RECONSTRUCT_NO_MEMORY;
    }
}

// Writes the version, the wrapping and the model or parse parameters as plain bytes, then range
// codes the blocks and the stream's end. rebuild_into reads the same symbols in the same order
// with the same contexts, so any step added, dropped or moved here needs its counterpart there.
// model_, optimal_ and optimal_params_ must be set beforehand.
DeflateReconstructResult DeflateReconstructor::describe(const uint8_t* in, size_t in_len, size_t head,
                                                        DeflateWrapping wrapping, size_t max_corrections,
                                                        std::vector<uint8_t>& decoded,
                                                        std::vector<uint8_t>& corrections) {
    const uint8_t* data = decoded.data();
    const size_t n = decoded.size();
    std::vector<uint8_t>& c = corrections;
    c.push_back(FORMAT_VERSION);
    const uint8_t wrap = wrapping_byte(wrapping, in);
    if (optimal_) {
        // The parse's parameters instead of a model.
        c.push_back(wrap | WRAP_LEAST_COST);
        c.push_back(static_cast<uint8_t>((optimal_params_.skip_long ? OPTIMAL_SKIP_LONG : 0) |
                                         (optimal_params_.prefer_long ? OPTIMAL_PREFER_LONG : 0) |
                                         (optimal_params_.prior_costs ? OPTIMAL_PRIOR_COSTS : 0) |
                                         (optimal_params_.entropy_costs ? OPTIMAL_ENTROPY_COSTS : 0) |
                                         (optimal_params_.header == HEADER_SORTED ? OPTIMAL_SORTED_HEADERS : 0)));
        put_varint(c, optimal_params_.nice);
        put_varint(c, optimal_params_.depth);
        // The rebuild resets its coder with the same parameters at the same point, so both sides
        // enter the first block in equal state.
        optimal_coder_.reset(optimal_params_);
        parse_start_ = work();
    } else {
        c.push_back(wrap);
        put_model(c, model_, wrap);
    }

    DeflateReader reader(in + head, in_len - head, decoded);
    // data was taken from decoded above and is used to the end, so this second pass must not make
    // that vector move its storage.
    reader.replay();
    if (!matcher_.start(model_, data, n) || !fixes_.start(data, n, size_t(1) << model_.window_bits))
        return RECONSTRUCT_NO_MEMORY;
    std::unique_ptr<CorrectionModels> models(new CorrectionModels);
    // The encoder appends to the vector that already holds the plain bytes, which is why c.size()
    // can be held against max_corrections as the blocks go by.
    RangeEncoder e(c);
    std::vector<uint8_t> predicted_header;
    size_t last_count = 0;
    DeflateParseResult r;
    while ((r = reader.next_block(block_)) == DEFLATE_PARSE_OK) {
        const DeflateBlock& b = block_;
        uint8_t flags = b.type;
        if (b.final) flags |= FLAG_FINAL;
        if (b.type == DEFLATE_STORED) {
            if (b.pad_bits) flags |= FLAG_PADDED;
            models->flags.encode(e, flags);
            // A stored block is coded by its length and has no token count; last_count stays that
            // of the last block predicted by the chains.
            models->stored_len.encode(e, b.decoded_end - b.decoded_begin);
            if (b.pad_bits) models->pad.encode(e, b.pad_bits);
            matcher_.skip(b.decoded_end - b.decoded_begin);
            continue;
        }
        if (optimal_) {
            models->flags.encode(e, flags);
            const size_t begin = matcher_.position();
            optimal_coder_.encode_block(e, b, data, begin);
            // With the literals model the matcher serves only to keep the position, so it is moved
            // on by the bytes the tokens stand for.
            size_t covered = 0;
            for (const DeflateToken t : b.tokens) covered += deflate_token_length(t);
            matcher_.skip(covered);
            if (c.size() > max_corrections) return RECONSTRUCT_NOT_WORTH_IT;
            // True at most once, for the block that crosses the first quarter: with n = 1000, one
            // running from 200 to 300. Returning alone would end the analysis, since analyse turns
            // to the chains' model only when the coder reports its limit as passed; hence the
            // limit is lowered first.
            if (begin < n / 4 && matcher_.position() >= n / 4 && !parse_affordable(n)) {
                // At the pace of its first quarter the parse would not end within the budget:
                // given up now, the chains' model describes the stream at less cost.
                optimal_coder_.limit_work(optimal_coder_.work());
                return RECONSTRUCT_NOT_WORTH_IT;
            }
            continue;
        }
        matcher_.begin_block();
        bool header_predicted = false;
        bool lengths_coded = false;
        uint8_t lit_lengths[288], dist_lengths[32];
        if (b.type == DEFLATE_DYNAMIC) {
            predicted_header.clear();
            // The header is tried in three ways: predicted from the tokens, rebuilt from the
            // block's real code lengths, and otherwise copied bit by bit. The bit count is
            // compared as well as the bytes, as headers of 83 and 85 bits both fill 11 bytes.
            const size_t bits = deflate_predict_header(b.tokens, predicted_header, model_.header);
            header_predicted = bits == b.header_bit_count && predicted_header == b.header_bits;
            if (header_predicted) {
                flags |= FLAG_HEADER_PREDICTED;
            } else {
                predicted_header.clear();
                const size_t own =
                    deflate_header_for_lengths(b.lit_lengths, b.dist_lengths, predicted_header, model_.header);
                lengths_coded = own == b.header_bit_count && predicted_header == b.header_bits;
                if (lengths_coded) {
                    flags |= FLAG_LENGTHS;
                    deflate_predict_lengths(b.tokens, lit_lengths, dist_lengths, model_.header);
                }
            }
        }
        models->flags.encode(e, flags);
        // The first block is compared with a count of 0. The number itself follows only when the
        // bit says it differs.
        e.bit(models->same_count, b.tokens.size() == last_count);
        if (b.tokens.size() != last_count) models->token_count.encode(e, b.tokens.size());
        last_count = b.tokens.size();
        if (b.type == DEFLATE_DYNAMIC && !header_predicted && !lengths_coded) {
            models->header_bits.encode(e, b.header_bit_count);
            for (const uint8_t byte : b.header_bits) models->header_byte.encode(e, byte);
        }
        if (model_.whole_window && model_.kind == MATCHER_GREEDY) {
            // Some deflaters choose the shortest match block by block, from the block's bytes.
            const uint8_t before = matcher_.min_match();
            uint8_t chosen = before;
            size_t fewest = SIZE_MAX;
            for (uint8_t mm = 3; mm <= 8; ++mm) {
                // Each length is tried on a copy, because predict and accept move the matcher's
                // state and the real one must still stand at the block's start for fixes_.
                trial_ = matcher_;
                trial_.set_min_match(mm);
                size_t wrong = 0;
                for (const DeflateToken t : b.tokens) {
                    // A trial ends once it has as many wrong predictions as the best one so far,
                    // as it can no longer beat it.
                    if (!same_token(trial_.predict(), t) && ++wrong >= fewest) break;
                    trial_.accept(t);
                }
                if (wrong < fewest || (wrong == fewest && mm == before)) {
                    fewest = wrong;
                    chosen = mm;
                }
            }
            // Coded with the previous block's value as context, before the matcher takes the new
            // one, and ahead of the tokens, whose prediction depends on it.
            models->min_match[before - 3].encode(e, chosen - 3u);
            matcher_.set_min_match(chosen);
        }
        if (!fixes_.encode(e, matcher_, b.tokens)) return RECONSTRUCT_UNVERIFIED;
        // After the tokens, which the rebuild needs to predict the lengths from.
        if (lengths_coded) {
            // The predicted length picks the model and the difference wraps modulo 16: predicted 9
            // and actual 7 gives 14.
            for (unsigned i = 0; i < 286; ++i)
                models->length_delta[lit_lengths[i]].encode(e, (b.lit_lengths[i] - lit_lengths[i]) & 15u);
            for (unsigned i = 0; i < 30; ++i)
                models->length_delta[dist_lengths[i]].encode(e, (b.dist_lengths[i] - dist_lengths[i]) & 15u);
        }
        // Tested once per block, so corrections can run past the limit by what one block adds.
        if (c.size() > max_corrections) return RECONSTRUCT_NOT_WORTH_IT;
    }
    if (r != DEFLATE_PARSE_END) return from_parse(r);
    const uint8_t pad = reader.end_pad_bits();
    // A usual end costs almost nothing: a 0 at these odds takes under a hundredth of a bit, while
    // a 1 takes 8 bits.
    e.bit_at(USUAL_END, pad != 0);
    if (pad) models->pad.encode(e, pad);
    size_t tail = head + reader.tail_offset();
    bool adler = false;
    // With fewer than four bytes left, or a sum that does not match, the bytes are kept as an
    // ordinary tail, so a stream with a wrong or cut checksum is still described exactly.
    if (wrapping == DEFLATE_ZLIB && in_len - tail >= 4) {
        const uint32_t a = adler_of(data, n);
        const uint8_t* t = in + tail;
        if ((uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3]) == a) {
            adler = true;
            tail += 4;
        }
    }
    if (wrapping == DEFLATE_ZLIB) e.bit_at(USUAL_END, !adler);
    e.bit_at(USUAL_END, in_len != tail);
    if (in_len != tail) models->tail_len.encode(e, in_len - tail);
    for (size_t i = tail; i < in_len; ++i) models->tail_byte.encode(e, in[i]);
    // The encoder still holds back bytes until it finishes, so the final size is known only after
    // this.
    e.finish();
    return c.size() > max_corrections ? RECONSTRUCT_NOT_WORTH_IT : RECONSTRUCT_OK;
}

// Spreads the budget evenly over the data and asks whether the work so far is within the share of
// the bytes already covered. With 1,000,000 units for 10,000 bytes, each byte has 100, so at
// position 2,500 up to 250,000 may be spent. An end of UINT64_MAX stands for no budget.
bool DeflateReconstructor::parse_affordable(size_t n) const {
    if (work_end_ == UINT64_MAX) return true;
    const uint64_t allowed = work_end_ > parse_start_ ? work_end_ - parse_start_ : 0;
    const uint64_t per_byte = allowed / std::max<size_t>(n, 1);
    return work() - parse_start_ <= per_byte * matcher_.position();
}

DeflateReconstructResult DeflateReconstructor::rebuild(const uint8_t* decoded, size_t decoded_len,
                                                       const uint8_t* corrections, size_t corrections_len,
                                                       std::vector<uint8_t>& out) {
    // The limit is the description's; an analyse that ended early may have left it.
    optimal_coder_.limit_work(UINT64_MAX);
    // Without a stream to compare with, nothing is drained and out collects the whole result.
    return rebuild_into(decoded, decoded_len, corrections, corrections_len, out, nullptr, 0);
}

// Replays the predictions over the decoded data, applies the corrections and writes each block's
// bits. With expect set, out is only a buffer that is compared and emptied after each block, and a
// difference ends the work at once; without it, out ends up holding the stream. After a failure
// out may hold part of one.
DeflateReconstructResult DeflateReconstructor::rebuild_into(const uint8_t* decoded, size_t decoded_len,
                                                            const uint8_t* corrections, size_t corrections_len,
                                                            std::vector<uint8_t>& out, const uint8_t* expect,
                                                            size_t expect_len) {
    out.clear();
    size_t compared = 0;
    // Compared block by block, the whole stream is never held twice.
    auto drain = [&]() {
        if (!expect) return true;
        // The size is tested first so that memcmp stays inside expect; compared never exceeds
        // expect_len.
        if (out.size() > expect_len - compared || std::memcmp(out.data(), expect + compared, out.size()) != 0)
            return false;
        compared += out.size();
        out.clear();
        return true;
    };
    try {
        ByteReader s{corrections, corrections_len};
        if (s.byte() != FORMAT_VERSION) return RECONSTRUCT_CORRUPT;
        const uint8_t first = s.byte();
        const bool optimal = (first & WRAP_LEAST_COST) != 0;
        const uint8_t wrap = first & static_cast<uint8_t>(~WRAP_LEAST_COST);
        const uint8_t wrapping = wrap & 1;
        if (wrapping == DEFLATE_ZLIB) {
            // Bit 7 is already masked off, so this catches bit 6, which wrapping_byte leaves
            // clear.
            if (wrap >> 6) return RECONSTRUCT_CORRUPT;
            const uint8_t cmf = static_cast<uint8_t>((wrap >> 1 & 7) << 4 | 8);
            const unsigned level = unsigned(wrap >> 4) << 6;
            out.push_back(cmf);
            // Fills in the check bits that make the two bytes divisible by 31. For a wrapping byte
            // of 0x2F, cmf is 0x78 and level 128; 30848 leaves 3, so 28 is added and the byte is
            // 0x9C. The outer remainder turns 31 into 0 when nothing is needed.
            out.push_back(static_cast<uint8_t>(level | (31 - (cmf * 256u + level) % 31) % 31));
        } else if (wrap != DEFLATE_RAW) {
            return RECONSTRUCT_CORRUPT;
        }
        DeflateModel m;
        if (optimal) {
            const uint8_t flags = s.byte();
            DeflateOptimalParams op;
            op.skip_long = (flags & OPTIMAL_SKIP_LONG) != 0;
            op.prefer_long = (flags & OPTIMAL_PREFER_LONG) != 0;
            op.prior_costs = (flags & OPTIMAL_PRIOR_COSTS) != 0;
            op.entropy_costs = (flags & OPTIMAL_ENTROPY_COSTS) != 0;
            op.header = (flags & OPTIMAL_SORTED_HEADERS) ? HEADER_SORTED : HEADER_HEAP;
            // The two declarations are evaluated left to right, so nice is read before depth, as
            // describe wrote them.
            const size_t nice = s.varint(), depth = s.varint();
            if (s.bad || flags > 31 || nice > 0xFFFF || depth > 0xFFFF) return RECONSTRUCT_CORRUPT;
            op.nice = static_cast<uint16_t>(nice);
            op.depth = static_cast<uint16_t>(depth);
            if (!deflate_optimal_params_valid(op)) return RECONSTRUCT_CORRUPT;
            optimal_coder_.reset(op);
            m = least_cost_model();
        } else {
            const uint8_t preset = s.byte();
            const uint8_t number = preset & static_cast<uint8_t>(~PRESET_USUAL_SIZES);
            if (number > MODEL_PRESETS || preset == PRESET_USUAL_SIZES) return RECONSTRUCT_CORRUPT;
            if (preset & PRESET_USUAL_SIZES) {
                m = preset_model(number, usual_window_bits(wrap), 15);
            } else if (preset != 0) {
                const uint8_t sizes = s.byte();
                // Half a byte can say up to 15, giving sizes up to 23; those out of range are
                // turned away by the validity check below.
                m = preset_model(number, static_cast<uint8_t>(8 + (sizes >> 4)), static_cast<uint8_t>(8 + (sizes & 15)));
            } else if (!read_model_fields(s, m)) {
                return RECONSTRUCT_CORRUPT;
            }
        }
        // One check for all ways a model can arrive, placed before the matcher and fixes_ are
        // sized from it.
        if (s.bad || !deflate_model_valid(m)) return RECONSTRUCT_CORRUPT;
        if (!matcher_.start(m, decoded, decoded_len) || !fixes_.start(decoded, decoded_len, size_t(1) << m.window_bits))
            return RECONSTRUCT_NO_MEMORY;

        std::unique_ptr<CorrectionModels> models(new CorrectionModels);
        RangeDecoder d(corrections + s.pos, corrections_len - s.pos);
        DeflateBitWriter w(out);
        DeflateBlock& b = block_;
        size_t pos = 0;
        uint64_t last_count = 0;
        // Only a block marked final ends the loop, so corrections that run out early must be
        // caught by the overrun tests inside it.
        for (bool final = false; !final;) {
            const unsigned flags = models->flags.decode(d);
            if (d.overrun() || (flags & 3) == 3) return RECONSTRUCT_CORRUPT;
            b.type = static_cast<DeflateBlockType>(flags & 3);
            b.final = final = (flags & FLAG_FINAL) != 0;
            b.tokens.clear();
            if (b.type == DEFLATE_STORED) {
                const uint64_t len = models->stored_len.decode(d);
                // The bits from the end of the 3-bit block header to the next byte boundary: 5
                // when the header starts at bit 0 of a byte, none when it starts at bit 5.
                b.pad_count = static_cast<uint8_t>((8 - ((w.bit_position() + 3) & 7)) & 7);
                b.pad_bits = (flags & FLAG_PADDED) ? static_cast<uint8_t>(models->pad.decode(d)) : 0;
                // The length must fit a stored block and what is left of the data, and the padding
                // must fit its bits. A padding flag with zero bits is refused because describe
                // sets it only for nonzero ones.
                if (d.overrun() || (flags & FLAG_HEADER_PREDICTED) || len > 0xFFFF || len > decoded_len - pos ||
                    b.pad_bits >> b.pad_count || (b.pad_bits == 0 && (flags & FLAG_PADDED)))
                    return RECONSTRUCT_CORRUPT;
                b.decoded_begin = pos;
                b.decoded_end = pos += len;
                matcher_.skip(len);
                deflate_write_block(w, b, decoded);
                if (!drain()) return RECONSTRUCT_UNVERIFIED;
                continue;
            }
            if (optimal) {
                size_t covered = 0;
                // Least-cost blocks carry no flags beyond the type and the final bit, as
                // encode_block codes the header along with the tokens.
                if ((flags & ~(3u | FLAG_FINAL)) != 0 ||
                    optimal_coder_.decode_block(d, b, decoded, decoded_len, pos, covered) != OPTIMAL_OK)
                    return RECONSTRUCT_CORRUPT;
                pos += covered;
                matcher_.skip(covered);
                deflate_write_block(w, b, decoded);
                if (!drain()) return RECONSTRUCT_UNVERIFIED;
                continue;
            }
            matcher_.begin_block();
            const uint64_t count = d.bit(models->same_count) ? last_count : models->token_count.decode(d);
            last_count = count;
            const bool header_predicted = (flags & FLAG_HEADER_PREDICTED) != 0;
            const bool lengths_coded = (flags & FLAG_LENGTHS) != 0;
            // describe sets at most one of the two header flags, and only on dynamic blocks, so
            // other combinations mean damage. The count is bounded before any token is decoded.
            if (d.overrun() || count > DEFLATE_MAX_BLOCK_TOKENS || (flags & FLAG_PADDED) ||
                (b.type == DEFLATE_FIXED && (header_predicted || lengths_coded)) || (header_predicted && lengths_coded))
                return RECONSTRUCT_CORRUPT;
            if (b.type == DEFLATE_DYNAMIC && !header_predicted && !lengths_coded) {
                const uint64_t bits = models->header_bits.decode(d);
                // A dynamic header stays below 14 + 19 x 3 + 320 x 14 = 4551 bits, so this bound
                // admits every real one and keeps the buffer to 1024 bytes.
                if (d.overrun() || bits > 8 * 1024) return RECONSTRUCT_CORRUPT;
                b.header_bit_count = bits;
                b.header_bits.resize((bits + 7) / 8);
                for (uint8_t& byte : b.header_bits) byte = static_cast<uint8_t>(models->header_byte.decode(d));
            }
            if (m.whole_window && m.kind == MATCHER_GREEDY) {
                const unsigned mm = models->min_match[matcher_.min_match() - 3].decode(d) + 3;
                if (mm > 8) return RECONSTRUCT_CORRUPT;
                matcher_.set_min_match(static_cast<uint8_t>(mm));
            }
            // The tokens have to be complete before the header is dealt with, since both kinds of
            // prediction below start from their symbol counts.
            if (!fixes_.decode(d, matcher_, count, b.tokens)) return RECONSTRUCT_CORRUPT;
            pos = matcher_.position();
            if (b.type == DEFLATE_DYNAMIC) {
                if (header_predicted) {
                    b.header_bits.clear();
                    b.header_bit_count = deflate_predict_header(b.tokens, b.header_bits, m.header);
                } else if (lengths_coded) {
                    uint8_t lit_lengths[288], dist_lengths[32];
                    deflate_predict_lengths(b.tokens, lit_lengths, dist_lengths, m.header);
                    // Undoes describe's difference: a predicted 9 with a decoded 14 gives 23 & 15
                    // = 7. The predicted value is still in place when it selects the model.
                    for (unsigned k = 0; k < 286; ++k)
                        lit_lengths[k] = static_cast<uint8_t>((lit_lengths[k] + models->length_delta[lit_lengths[k]].decode(d)) & 15u);
                    for (unsigned k = 0; k < 30; ++k)
                        dist_lengths[k] = static_cast<uint8_t>((dist_lengths[k] + models->length_delta[dist_lengths[k]].decode(d)) & 15u);
                    b.header_bits.clear();
                    b.header_bit_count = deflate_header_for_lengths(lit_lengths, dist_lengths, b.header_bits, m.header);
                }
                // The lengths are read back from the header bits in all three cases, so the tokens
                // are written with the codes that the header itself announces.
                if (deflate_header_lengths(b.header_bits, b.header_bit_count, b.lit_lengths, b.dist_lengths) !=
                    DEFLATE_PARSE_OK)
                    return RECONSTRUCT_CORRUPT;
            } else {
                deflate_fixed_lengths(b.lit_lengths, b.dist_lengths);
            }
            // Damaged corrections can pair tokens with a header that has no code for them, so this
            // comes before the writer is called.
            if (!deflate_tokens_codable(b)) return RECONSTRUCT_CORRUPT;
            deflate_write_block(w, b, decoded);
            if (!drain()) return RECONSTRUCT_UNVERIFIED;
        }
        // The blocks must account for all of the decoded data, not just a first part of it.
        if (pos != decoded_len) return RECONSTRUCT_CORRUPT;
        const bool padded = d.bit_at(USUAL_END) != 0;
        const unsigned pad = padded ? models->pad.decode(d) : 0;
        // The bits left in the last byte: 3 at bit position 13, none on a boundary, in which case
        // pad must be 0.
        const unsigned pad_count = static_cast<unsigned>((8 - (w.bit_position() & 7)) & 7);
        if (pad >> pad_count || (padded && pad == 0)) return RECONSTRUCT_CORRUPT;
        w.put(pad, pad_count);
        w.flush();
        // The bit is read for zlib streams only, just as describe writes it only for them; 0 means
        // the right checksum follows and is computed here, highest byte first.
        const bool adler = wrapping == DEFLATE_ZLIB && !d.bit_at(USUAL_END);
        if (adler) {
            const uint32_t a = adler_of(decoded, decoded_len);
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(a >> shift));
        }
        const bool tailed = d.bit_at(USUAL_END) != 0;
        const uint64_t tail_len = tailed ? models->tail_len.decode(d) : 0;
        // The tail's length is held to 8 times the size of the corrections, so that a damaged
        // number cannot ask for output without end.
        if (d.overrun() || tail_len > corrections_len * 8 || (tailed && tail_len == 0)) return RECONSTRUCT_CORRUPT;
        for (uint64_t i = 0; i < tail_len && !d.overrun(); ++i) out.push_back(static_cast<uint8_t>(models->tail_byte.decode(d)));
        if (!d.used_up()) return RECONSTRUCT_CORRUPT;
        // Compares what came after the last block. The total must match too, or a rebuild that
        // stops short of the input's end would pass.
        if (expect && (!drain() || compared != expect_len)) return RECONSTRUCT_UNVERIFIED;
        return RECONSTRUCT_OK;
    } catch (const std::bad_alloc&) {
        return RECONSTRUCT_NO_MEMORY;
    }
}
