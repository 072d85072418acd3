// deflate/reconstruct.cpp - analysis of a deflate stream into decoded data and corrections, and
// the rebuild from them
//
// analyse makes one pass to decode the stream and keep a sample of its first tokens, chooses
// the model on the sample, then describes the stream in a second pass over the parsed blocks;
// before it says OK it rebuilds the stream from what it wrote and compares. describe and
// rebuild_into share the block layer (code_block) and the tail (code_tail): each decision is
// coded in one place, the encoder working it out from the parsed block, the decoder reading it
// and checking it against the data.
#include "codecs/deflate/reconstruct.h"

#include "codecs/byte_reader.h"
#include "codecs/deflate/fix_coder.h"
#include "codecs/range_coder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The work (DeflateMatcher::work, the least-cost parser's counted in DEFLATE_PARSER_UNIT) that
// the analysis of a stream may take, all of it: the choice of its model and of a least-cost
// parse, then the description and its check; a unit is about 2.5 ns. It goes by the bytes of
// the stream as found, so that no data, however repetitive, buys time beyond its size: enough
// for a least-cost parse of text and page contents, whose parse costs most per byte. The cap,
// per decoded byte, binds on large streams, which would otherwise get seconds each; the rebuild
// takes what the description took.
constexpr uint64_t WORK_BASE = uint64_t(1) << 24;
constexpr uint64_t WORK_PER_INPUT_BYTE = 12000;
constexpr uint64_t WORK_CAP_BASE = uint64_t(1) << 28;
constexpr uint64_t WORK_CAP_PER_DECODED_BYTE = 100;
// Eighths of it: the model's choice, then the least-cost parse's choice, each its own share so
// that one cannot spend the other's; the description and its check take half of what is left
// each, and a description past its half gives up (the stream is then kept as found).
constexpr uint64_t MODEL_EIGHTHS = 2, OPTIMAL_EIGHTHS = 2;
// In the wrapping byte: the least-cost parse's parameters follow instead of a model.
constexpr uint8_t WRAP_LEAST_COST = 0x80;
constexpr uint8_t OPTIMAL_SKIP_LONG = 1, OPTIMAL_PREFER_LONG = 2, OPTIMAL_PRIOR_COSTS = 4;
constexpr uint8_t OPTIMAL_ENTROPY_COSTS = 8, OPTIMAL_SORTED_HEADERS = 16;

// What the matcher follows in a least-cost stream: nothing it would need tables for.
DeflateModel least_cost_model() {
    DeflateModel m = deflate_level_model(6, 15);
    m.kind = MATCHER_LITERALS;
    return m;
}

enum BlockFlag : uint8_t {
    FLAG_FINAL = 4,
    FLAG_HEADER_PREDICTED = 8,
    FLAG_PADDED = 16,  // stored block whose padding bits are not all zero
    // Dynamic header as zlib-like encoders write it for its code lengths, which are coded as
    // differences from the predicted ones.
    FLAG_LENGTHS = 32,
};


// The chance of 0 given to the one bit that tells whether a stream's end is as usual: zero
// end padding, the Adler-32 after zlib data, nothing after that.
constexpr uint32_t USUAL_END = 65536 - 256;

// A model's fields as they are kept when it is not one of the presets.
struct ModelBytes {
    uint8_t b[24];
    size_t n = 0;
    void push(uint8_t v) { b[n++] = v; }
    bool operator==(const ModelBytes& o) const { return n == o.n && std::memcmp(b, o.b, n) == 0; }
};

ModelBytes model_fields(const DeflateModel& m) {
    ModelBytes f;
    f.push(m.kind);
    f.push(m.window_bits);
    f.push(m.hash_bits);
    f.push(static_cast<uint8_t>((m.filtered ? 1 : 0) | (m.whole_window ? 2 : 0) | (m.weigh_distance ? 4 : 0) |
                                (m.look_two ? 8 : 0) | (m.header == HEADER_SORTED ? 16 : 0)));
    f.push(m.hash_len);
    f.push(m.min_match);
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
constexpr uint8_t PRESET_USUAL_SIZES = 0x80;

uint8_t usual_window_bits(uint8_t wrap) {
    return (wrap & DEFLATE_ZLIB) ? static_cast<uint8_t>(std::max(9, (wrap >> 1 & 7) + 8)) : 15;
}

DeflateModel preset_model(uint8_t preset, uint8_t window_bits, uint8_t hash_bits) {
    if (preset >= 12) {
        DeflateModel m = deflate_chain4_level_model(preset - 11u);
        m.window_bits = window_bits;
        m.hash_bits = hash_bits;
        return m;
    }
    DeflateModel m = deflate_level_model(preset <= 9 ? preset : 6, window_bits, hash_bits);
    if (preset == 10) m.kind = MATCHER_LITERALS;
    if (preset == 11) m.kind = MATCHER_RUNS;
    return m;
}

void put_model(std::vector<uint8_t>& c, const DeflateModel& m, uint8_t wrap) {
    const ModelBytes own = model_fields(m);
    for (uint8_t preset = 1; preset <= MODEL_PRESETS; ++preset)
        if (model_fields(preset_model(preset, m.window_bits, m.hash_bits)) == own) {
            if (m.window_bits == usual_window_bits(wrap) && m.hash_bits == 15) {
                c.push_back(preset | PRESET_USUAL_SIZES);
            } else {
                c.push_back(preset);
                c.push_back(static_cast<uint8_t>((m.window_bits - 8) << 4 | (m.hash_bits - 8)));
            }
            return;
        }
    c.push_back(0);
    c.insert(c.end(), own.b, own.b + own.n);
}

// The zlib header that analyse takes (deflate, no dictionary) is its window and level: kept in
// the wrapping byte above its lowest bit.
uint8_t wrapping_byte(DeflateWrapping wrapping, const uint8_t* head) {
    if (wrapping != DEFLATE_ZLIB) return wrapping;
    return static_cast<uint8_t>(DEFLATE_ZLIB | (head[0] >> 4) << 1 | (head[1] >> 6) << 4);
}


// The model's fields as model_fields put them; false when they are damaged.
bool read_model_fields(ByteReader& s, DeflateModel& m) {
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
    if (s.bad || options > 31 || fields[0] > 0xFFFF || fields[1] > 0xFFFF || fields[2] > 0xFFFF ||
        fields[3] > 0xFFFF)
        return false;
    m.good = static_cast<uint16_t>(fields[0]);
    m.lazy = static_cast<uint16_t>(fields[1]);
    m.nice = static_cast<uint16_t>(fields[2]);
    m.chain = static_cast<uint16_t>(fields[3]);
    return true;
}

void put_optimal_params(std::vector<uint8_t>& c, const DeflateOptimalParams& p) {
    c.push_back(static_cast<uint8_t>((p.skip_long ? OPTIMAL_SKIP_LONG : 0) | (p.prefer_long ? OPTIMAL_PREFER_LONG : 0) |
                                     (p.prior_costs ? OPTIMAL_PRIOR_COSTS : 0) |
                                     (p.entropy_costs ? OPTIMAL_ENTROPY_COSTS : 0) |
                                     (p.header == HEADER_SORTED ? OPTIMAL_SORTED_HEADERS : 0)));
    put_varint(c, p.nice);
    put_varint(c, p.depth);
}

// The least-cost parse's parameters as put_optimal_params put them; false when they are damaged.
bool read_optimal_params(ByteReader& s, DeflateOptimalParams& p) {
    const uint8_t flags = s.byte();
    p.skip_long = (flags & OPTIMAL_SKIP_LONG) != 0;
    p.prefer_long = (flags & OPTIMAL_PREFER_LONG) != 0;
    p.prior_costs = (flags & OPTIMAL_PRIOR_COSTS) != 0;
    p.entropy_costs = (flags & OPTIMAL_ENTROPY_COSTS) != 0;
    p.header = (flags & OPTIMAL_SORTED_HEADERS) ? HEADER_SORTED : HEADER_HEAP;
    const size_t nice = s.varint(), depth = s.varint();
    if (s.bad || flags > 31 || nice > 0xFFFF || depth > 0xFFFF) return false;
    p.nice = static_cast<uint16_t>(nice);
    p.depth = static_cast<uint16_t>(depth);
    return deflate_optimal_params_valid(p);
}

// The model as put_model put it after the wrapping byte wrap; false when it is damaged.
bool read_model(ByteReader& s, uint8_t wrap, DeflateModel& m) {
    const uint8_t preset = s.byte();
    const uint8_t number = preset & static_cast<uint8_t>(~PRESET_USUAL_SIZES);
    if (number > MODEL_PRESETS || preset == PRESET_USUAL_SIZES) return false;
    if (preset & PRESET_USUAL_SIZES) {
        m = preset_model(number, usual_window_bits(wrap), 15);
    } else if (preset != 0) {
        const uint8_t sizes = s.byte();
        m = preset_model(number, static_cast<uint8_t>(8 + (sizes >> 4)), static_cast<uint8_t>(8 + (sizes & 15)));
    } else if (!read_model_fields(s, m)) {
        return false;
    }
    return true;
}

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

DeflateReconstructResult DeflateReconstructor::analyse(const uint8_t* in, size_t in_len, DeflateWrapping wrapping,
                                                       size_t max_corrections, std::vector<uint8_t>& decoded,
                                                       std::vector<uint8_t>& corrections) {
    decoded.clear();
    corrections.clear();
    try {
        size_t head = 0;
        uint8_t window_bits = 15;
        if (wrapping == DEFLATE_ZLIB) {
            if (in_len < 2 || (in[0] & 15) != 8 || (in[0] >> 4) > 7 || ((in[0] << 8) | in[1]) % 31 != 0 ||
                (in[1] & 0x20))
                return RECONSTRUCT_NOT_DEFLATE;
            head = 2;
            window_bits = static_cast<uint8_t>(std::max(9, (in[0] >> 4) + 8));
        } else if (wrapping != DEFLATE_RAW) {
            return RECONSTRUCT_NOT_DEFLATE;
        }
        // First pass: the decoded data (which the matcher looks ahead into) and the sample.
        estimator_.begin();
        DeflateReader reader(in + head, in_len - head, decoded);
        DeflateParseResult r;
        for (size_t before = 0; (r = reader.next_block(block_)) == DEFLATE_PARSE_OK; before = decoded.size())
            estimator_.add_block(block_, decoded.size() - before);
        if (r != DEFLATE_PARSE_END) return from_parse(r);
        if (decoded.size() >= 0xFFFFFFF0u) return RECONSTRUCT_TOO_LARGE;
        const uint64_t start = work();
        const uint64_t budget = std::min(WORK_BASE + WORK_PER_INPUT_BYTE * in_len,
                                         WORK_CAP_BASE + WORK_CAP_PER_DECODED_BYTE * decoded.size());
        const uint64_t end = start + budget;
        work_end_ = start + budget / 8 * MODEL_EIGHTHS;
        model_ = estimator_.choose_model(decoded.data(), decoded.size(), window_bits, wrapping == DEFLATE_ZLIB,
                                         work_end_);
        const DeflateHeaderStyle style = estimator_.header_style();
        const DeflateModel chains = model_;
        work_end_ = std::min(end, work() + budget / 8 * OPTIMAL_EIGHTHS);
        limit_parse(work_end_);
        optimal_ = estimator_.choose_optimal(model_, decoded.data(), decoded.size(), work_end_, optimal_params_) &&
                   !optimal_coder_.over_limit();
        // Its blocks are predicted by the parse alone; the chains would only cost time.
        if (optimal_) model_ = least_cost_model();
        model_.header = style;
        optimal_params_.header = style;
        // Half of what is left for the description, the other half for its check, which costs
        // as much.
        auto halve_rest = [&]() { return work() + (end > work() ? (end - work()) / 2 : 0); };
        describe_end_ = work_end_ = halve_rest();
        limit_parse(describe_end_);
        DeflateReconstructResult d = describe(in, in_len, head, wrapping, max_corrections, decoded, corrections);
        if (optimal_ && optimal_coder_.over_limit()) {
            // The parse would cost more than the stream may: the chains' model instead.
            optimal_ = false;
            model_ = chains;
            model_.header = style;
            corrections.clear();
            describe_end_ = work_end_ = halve_rest();
            d = describe(in, in_len, head, wrapping, max_corrections, decoded, corrections);
        }
        optimal_coder_.limit_work(UINT64_MAX);
        work_end_ = describe_end_ = UINT64_MAX;
        if (d != RECONSTRUCT_OK) return d;
        const DeflateReconstructResult b =
            rebuild_into(decoded.data(), decoded.size(), corrections.data(), corrections.size(), check_, in, in_len);
        if (b == RECONSTRUCT_NO_MEMORY) return b;
        return b == RECONSTRUCT_OK ? b : RECONSTRUCT_UNVERIFIED;
    } catch (const std::bad_alloc&) {
        return RECONSTRUCT_NO_MEMORY;
    }
}

// Everything after the model is range coded with these adaptive models, in the context of
// the stream so far: the model the blocks follow and where they have got to.
struct DeflateReconstructor::BlockLayer {
    DeflateModel model;
    bool optimal = false;
    size_t pos = 0;            // the decoded bytes before the next block
    uint64_t last_count = 0;   // the tokens of the last block with tokens
    BitTree<6> flags;
    BitTree<4> length_delta[16];  // by the predicted code length
    NumberModel stored_len, token_count, header_bits, tail_len;
    BitTree<8> pad, header_byte, tail_byte;
    ShiftBit same_count;          // a block of as many tokens as the one before
    BitTree<3> min_match[6];      // a block's shortest match, by the block before's
};

// The shortest match (3..8) that predicts the block's tokens best, from the matcher's state at
// its start, for the deflaters that choose it block by block; the one before wins ties.
uint8_t DeflateReconstructor::block_min_match(const DeflateBlock& b) {
    const uint8_t before = matcher_.min_match();
    uint8_t chosen = before;
    size_t fewest = SIZE_MAX;
    for (uint8_t mm = 3; mm <= 8; ++mm) {
        trial_ = matcher_;
        trial_.set_min_match(mm);
        size_t wrong = 0;
        for (const DeflateToken t : b.tokens) {
            if (!same_token(trial_.predict(), t) && ++wrong >= fewest) break;
            trial_.accept(t);
        }
        if (wrong < fewest || (wrong == fewest && mm == before)) {
            fewest = wrong;
            chosen = mm;
        }
    }
    return chosen;
}

// The flags of a block that the chains' model predicts, and for a dynamic block which of its
// headers the rebuild can make.
unsigned DeflateReconstructor::block_flags(const DeflateBlock& b, const BlockLayer& layer,
                                           std::vector<uint8_t>& header) {
    unsigned flags = b.type;
    if (b.final) flags |= FLAG_FINAL;
    if (b.type == DEFLATE_STORED) return b.pad_bits ? flags | FLAG_PADDED : flags;
    if (b.type != DEFLATE_DYNAMIC || layer.optimal) return flags;
    header.clear();
    const size_t bits = deflate_predict_header(b.tokens, header, layer.model.header);
    if (bits == b.header_bit_count && header == b.header_bits) return flags | FLAG_HEADER_PREDICTED;
    header.clear();
    const size_t own = deflate_header_for_lengths(b.lit_lengths, b.dist_lengths, header, layer.model.header);
    return own == b.header_bit_count && header == b.header_bits ? flags | FLAG_LENGTHS : flags;
}

// Encoding, b is the block as parsed; decoding, b is filled for the writer (its type, final
// flag, tokens or stored range, header and code lengths). pad_count: decoding a stored block,
// the padding bits before it.
template <class Io>
DeflateReconstructResult DeflateReconstructor::code_block(Io& io, BlockLayer& layer, DeflateBlock& b,
                                                          const uint8_t* data, size_t n, unsigned pad_count) {
    BlockLayer& models = layer;
    size_t& pos = layer.pos;
    uint64_t& last_count = layer.last_count;
    const DeflateModel& model = layer.model;
    const unsigned flags = static_cast<unsigned>(
        io.value(models.flags, Io::ENCODING ? block_flags(b, layer, predicted_header_) : 0));
    if (io.damaged() || (flags & 3) == 3) return RECONSTRUCT_CORRUPT;
    if (!Io::ENCODING) {
        b.type = static_cast<DeflateBlockType>(flags & 3);
        b.final = (flags & FLAG_FINAL) != 0;
        b.tokens.clear();
    }
    if (b.type == DEFLATE_STORED) {
        const uint64_t len = io.value(models.stored_len, b.decoded_end - b.decoded_begin);
        const unsigned pad = (flags & FLAG_PADDED) ? static_cast<unsigned>(io.value(models.pad, b.pad_bits)) : 0;
        if (!Io::ENCODING) {
            if (io.damaged() || (flags & FLAG_HEADER_PREDICTED) || len > 0xFFFF || len > n - pos || pad >> pad_count ||
                (pad == 0 && (flags & FLAG_PADDED)))
                return RECONSTRUCT_CORRUPT;
            b.pad_count = static_cast<uint8_t>(pad_count);
            b.pad_bits = static_cast<uint8_t>(pad);
            b.decoded_begin = pos;
            b.decoded_end = pos + len;
        }
        pos += len;
        matcher_.skip(len);
        return RECONSTRUCT_OK;
    }
    if (layer.optimal) {
        size_t covered = 0;
        if (!Io::ENCODING && (flags & ~(3u | FLAG_FINAL)) != 0) return RECONSTRUCT_CORRUPT;
        if (optimal_coder_.code_block(io, b, data, n, pos, covered) != OPTIMAL_OK) return RECONSTRUCT_CORRUPT;
        pos += covered;
        matcher_.skip(covered);
        return RECONSTRUCT_OK;
    }
    matcher_.begin_block();
    const size_t count = b.tokens.size();
    const uint64_t tokens =
        io.bit(models.same_count, count == last_count) ? last_count : io.value(models.token_count, count);
    last_count = tokens;
    const bool header_predicted = (flags & FLAG_HEADER_PREDICTED) != 0;
    const bool lengths_coded = (flags & FLAG_LENGTHS) != 0;
    if (!Io::ENCODING && (io.damaged() || tokens > DEFLATE_MAX_BLOCK_TOKENS || (flags & FLAG_PADDED) ||
                          (b.type == DEFLATE_FIXED && (header_predicted || lengths_coded)) ||
                          (header_predicted && lengths_coded)))
        return RECONSTRUCT_CORRUPT;
    if (b.type == DEFLATE_DYNAMIC && !header_predicted && !lengths_coded) {
        const uint64_t bits = io.value(models.header_bits, b.header_bit_count);
        if (!Io::ENCODING) {
            if (io.damaged() || bits > 8 * 1024) return RECONSTRUCT_CORRUPT;
            b.header_bit_count = bits;
            b.header_bits.resize((bits + 7) / 8);
        }
        for (uint8_t& byte : b.header_bits) byte = static_cast<uint8_t>(io.value(models.header_byte, byte));
    }
    if (model.whole_window && model.kind == MATCHER_GREEDY) {
        const unsigned before = matcher_.min_match();
        const unsigned mm = static_cast<unsigned>(
            io.value(models.min_match[before - 3], Io::ENCODING ? block_min_match(b) - 3u : 0)) + 3;
        if (mm > 8) return RECONSTRUCT_CORRUPT;
        matcher_.set_min_match(static_cast<uint8_t>(mm));
    }
    if constexpr (Io::ENCODING) {
        if (!fixes_.encode(io.e, matcher_, b.tokens)) return RECONSTRUCT_UNVERIFIED;
    } else {
        if (!fixes_.decode(io.d, matcher_, static_cast<size_t>(tokens), b.tokens)) return RECONSTRUCT_CORRUPT;
    }
    pos = matcher_.position();
    if (b.type == DEFLATE_DYNAMIC && lengths_coded) {
        // After the tokens, from which the lengths are predicted.
        uint8_t lengths[2][288];
        deflate_predict_lengths(b.tokens, lengths[0], lengths[1], model.header);
        uint8_t* const actual[2] = {b.lit_lengths, b.dist_lengths};
        for (unsigned k = 0; k < 2; ++k)
            for (unsigned i = 0; i < (k == 0 ? 286u : 30u); ++i) {
                uint8_t& l = lengths[k][i];
                l = static_cast<uint8_t>((l + io.value(models.length_delta[l], (actual[k][i] - l) & 15u)) & 15u);
            }
        if (!Io::ENCODING) {
            b.header_bits.clear();
            b.header_bit_count = deflate_header_for_lengths(lengths[0], lengths[1], b.header_bits, model.header);
        }
    } else if (b.type == DEFLATE_DYNAMIC && header_predicted && !Io::ENCODING) {
        b.header_bits.clear();
        b.header_bit_count = deflate_predict_header(b.tokens, b.header_bits, model.header);
    }
    if (Io::ENCODING) return RECONSTRUCT_OK;
    if (b.type == DEFLATE_DYNAMIC) {
        if (deflate_header_lengths(b.header_bits, b.header_bit_count, b.lit_lengths, b.dist_lengths) !=
            DEFLATE_PARSE_OK)
            return RECONSTRUCT_CORRUPT;
    } else {
        deflate_fixed_lengths(b.lit_lengths, b.dist_lengths);
    }
    return deflate_tokens_codable(b) ? RECONSTRUCT_OK : RECONSTRUCT_CORRUPT;
}

// What follows the last block. Encoding, end says what is there; decoding, it is filled, the
// padding bits (end.pad_count of them) checked against the room they have, the bytes after the
// Adler-32 in tail_bytes_ (encoding, they are read from there).
template <class Io>
DeflateReconstructResult DeflateReconstructor::code_tail(Io& io, BlockLayer& models, bool zlib,
                                                         StreamEnd& end, size_t corrections_len) {
    const unsigned padded = io.bit_at(USUAL_END, end.pad != 0);
    end.pad = padded ? static_cast<unsigned>(io.value(models.pad, end.pad)) : 0;
    if (!Io::ENCODING && (end.pad >> end.pad_count || (padded && end.pad == 0))) return RECONSTRUCT_CORRUPT;
    end.adler = zlib && !io.bit_at(USUAL_END, !end.adler);
    const unsigned tailed = io.bit_at(USUAL_END, end.tail_len != 0);
    end.tail_len = tailed ? io.value(models.tail_len, end.tail_len) : 0;
    if (!Io::ENCODING && (io.damaged() || end.tail_len > corrections_len * 8 || (tailed && end.tail_len == 0)))
        return RECONSTRUCT_CORRUPT;
    if (!Io::ENCODING) tail_bytes_.resize(static_cast<size_t>(end.tail_len));
    for (uint8_t& byte : tail_bytes_) {
        if (io.damaged()) break;
        byte = static_cast<uint8_t>(io.value(models.tail_byte, byte));
    }
    return RECONSTRUCT_OK;
}

DeflateReconstructResult DeflateReconstructor::describe(const uint8_t* in, size_t in_len, size_t head,
                                                        DeflateWrapping wrapping, size_t max_corrections,
                                                        std::vector<uint8_t>& decoded,
                                                        std::vector<uint8_t>& corrections) {
    const uint8_t* data = decoded.data();
    const size_t n = decoded.size();
    std::vector<uint8_t>& c = corrections;
    c.push_back(DEFLATE_CORRECTIONS_VERSION);
    const uint8_t wrap = wrapping_byte(wrapping, in);
    if (optimal_) {
        // The parse's parameters instead of a model.
        c.push_back(wrap | WRAP_LEAST_COST);
        put_optimal_params(c, optimal_params_);
        optimal_coder_.reset(optimal_params_);
        parse_start_ = work();
    } else {
        c.push_back(wrap);
        put_model(c, model_, wrap);
    }
    describe_start_ = work();

    DeflateReader reader(in + head, in_len - head, decoded);
    reader.replay();
    if (!matcher_.start(model_, data, n) || !fixes_.start(data, n, size_t(1) << model_.window_bits))
        return RECONSTRUCT_NO_MEMORY;
    std::unique_ptr<BlockLayer> layer(new BlockLayer);
    layer->model = model_;
    layer->optimal = optimal_;
    RangeEncoder e(c);
    RcEncodeIo io{e};
    DeflateParseResult r;
    while ((r = reader.next_block(block_)) == DEFLATE_PARSE_OK) {
        const size_t begin = layer->pos;
        const DeflateReconstructResult b = code_block(io, *layer, block_, data, n, 0);
        if (b != RECONSTRUCT_OK) return b;
        if (c.size() > max_corrections || (optimal_ ? optimal_coder_.over_limit() : work() > describe_end_))
            return RECONSTRUCT_NOT_WORTH_IT;
        if (block_.type != DEFLATE_STORED && layer->pos >= n / 8 && !on_pace(c.size(), max_corrections, layer->pos, n))
            return RECONSTRUCT_NOT_WORTH_IT;
        if (optimal_ && block_.type != DEFLATE_STORED && begin < n / 4 && layer->pos >= n / 4 &&
            !parse_affordable(n)) {
            // At the pace of its first quarter the parse would not end within the budget:
            // given up now, the chains' model describes the stream at less cost.
            optimal_coder_.limit_work(optimal_coder_.work());
            return RECONSTRUCT_NOT_WORTH_IT;
        }
    }
    if (r != DEFLATE_PARSE_END) return from_parse(r);
    StreamEnd end;
    end.pad = reader.end_pad_bits();
    size_t tail = head + reader.tail_offset();
    if (wrapping == DEFLATE_ZLIB && in_len - tail >= 4) {
        const uint8_t* t = in + tail;
        if ((uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3]) == adler_of(data, n)) {
            end.adler = true;
            tail += 4;
        }
    }
    end.tail_len = in_len - tail;
    tail_bytes_.assign(in + tail, in + in_len);
    code_tail(io, *layer, wrapping == DEFLATE_ZLIB, end, 0);
    e.finish();
    return c.size() > max_corrections ? RECONSTRUCT_NOT_WORTH_IT : RECONSTRUCT_OK;
}

bool DeflateReconstructor::on_pace(size_t corrections, size_t max_corrections, size_t pos, size_t n) const {
    // Paces in 1024ths of the stream, in integers, so that every build decides alike.
    const uint64_t done = uint64_t(pos) * 1024 / std::max<size_t>(n, 1);
    // A quarter more than the pace allows: the first part of a stream is not always like the rest.
    if (uint64_t(max_corrections) < (uint64_t(1) << 40) &&
        uint64_t(corrections) * 1024 > done * (uint64_t(max_corrections) / 4 * 5))
        return false;
    if (optimal_ || describe_end_ == UINT64_MAX) return true;
    const uint64_t spent = work() - describe_start_;
    const uint64_t allowed = describe_end_ > describe_start_ ? describe_end_ - describe_start_ : 0;
    return spent * 1024 <= done * allowed;
}

void DeflateReconstructor::limit_parse(uint64_t end) {
    const uint64_t now = work();
    optimal_coder_.limit_work(optimal_coder_.work() + (end > now ? (end - now) / DEFLATE_PARSER_UNIT : 0));
}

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
    return rebuild_into(decoded, decoded_len, corrections, corrections_len, out, nullptr, 0);
}

DeflateReconstructResult DeflateReconstructor::rebuild_into(const uint8_t* decoded, size_t decoded_len,
                                                            const uint8_t* corrections, size_t corrections_len,
                                                            std::vector<uint8_t>& out, const uint8_t* expect,
                                                            size_t expect_len) {
    out.clear();
    size_t compared = 0;
    // Compared block by block, the whole stream is never held twice.
    auto drain = [&]() {
        if (!expect) return true;
        if (out.size() > expect_len - compared || std::memcmp(out.data(), expect + compared, out.size()) != 0)
            return false;
        compared += out.size();
        out.clear();
        return true;
    };
    try {
        ByteReader s{corrections, corrections_len};
        if (corrections_len == 0) return RECONSTRUCT_CORRUPT;
        if (s.byte() != DEFLATE_CORRECTIONS_VERSION) return RECONSTRUCT_OTHER_VERSION;
        const uint8_t first = s.byte();
        const bool optimal = (first & WRAP_LEAST_COST) != 0;
        const uint8_t wrap = first & static_cast<uint8_t>(~WRAP_LEAST_COST);
        const uint8_t wrapping = wrap & 1;
        if (wrapping == DEFLATE_ZLIB) {
            if (wrap >> 6) return RECONSTRUCT_CORRUPT;
            const uint8_t cmf = static_cast<uint8_t>((wrap >> 1 & 7) << 4 | 8);
            const unsigned level = unsigned(wrap >> 4) << 6;
            out.push_back(cmf);
            out.push_back(static_cast<uint8_t>(level | (31 - (cmf * 256u + level) % 31) % 31));
        } else if (wrap != DEFLATE_RAW) {
            return RECONSTRUCT_CORRUPT;
        }
        DeflateModel m;
        if (optimal) {
            DeflateOptimalParams op;
            if (!read_optimal_params(s, op)) return RECONSTRUCT_CORRUPT;
            optimal_coder_.reset(op);
            m = least_cost_model();
        } else if (!read_model(s, wrap, m)) {
            return RECONSTRUCT_CORRUPT;
        }
        if (s.bad || !deflate_model_valid(m)) return RECONSTRUCT_CORRUPT;
        if (!matcher_.start(m, decoded, decoded_len) || !fixes_.start(decoded, decoded_len, size_t(1) << m.window_bits))
            return RECONSTRUCT_NO_MEMORY;

        std::unique_ptr<BlockLayer> layer(new BlockLayer);
        layer->model = m;
        layer->optimal = optimal;
        RangeDecoder d(corrections + s.pos, corrections_len - s.pos);
        RcDecodeIo io{d};
        DeflateBitWriter w(out);
        DeflateBlock& b = block_;
        do {
            const unsigned pad_count = static_cast<unsigned>((8 - ((w.bit_position() + 3) & 7)) & 7);
            const DeflateReconstructResult r = code_block(io, *layer, b, decoded, decoded_len, pad_count);
            if (r != RECONSTRUCT_OK) return r;
            deflate_write_block(w, b, decoded);
            if (!drain()) return RECONSTRUCT_UNVERIFIED;
        } while (!b.final);
        if (layer->pos != decoded_len) return RECONSTRUCT_CORRUPT;
        StreamEnd end;
        end.pad_count = static_cast<unsigned>((8 - (w.bit_position() & 7)) & 7);
        if (code_tail(io, *layer, wrapping == DEFLATE_ZLIB, end, corrections_len) != RECONSTRUCT_OK)
            return RECONSTRUCT_CORRUPT;
        w.put(end.pad, end.pad_count);
        w.flush();
        if (end.adler) {
            const uint32_t a = adler_of(decoded, decoded_len);
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(a >> shift));
        }
        out.insert(out.end(), tail_bytes_.begin(), tail_bytes_.end());
        if (!d.used_up()) return RECONSTRUCT_CORRUPT;
        if (expect && (!drain() || compared != expect_len)) return RECONSTRUCT_UNVERIFIED;
        return RECONSTRUCT_OK;
    } catch (const std::bad_alloc&) {
        return RECONSTRUCT_NO_MEMORY;
    }
}
