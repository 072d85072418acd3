// deflate_fix_coder.cpp - the tokens of a block as a hash-chain model predicts them, range coded
// where the prediction fails
//
// Encoding first records the block's bits with their chances, so that a block whose tokens are
// all predicted is told by one bit; decoding reads them straight, or, after that bit, replays
// the block with every flag "as predicted".
#include "codecs/deflate_fix_coder.h"

#include <algorithm>
#include <new>

namespace {

constexpr unsigned MAX_RANK = 1024;
constexpr size_t MAX_FRONTIER = 32;
constexpr uint32_t NEAR_UNKNOWN = UINT32_MAX;
constexpr uint32_t MAX_DISTANCE = 32768;
// A chain of 3-byte strings is followed this far for the nearest one that really matches.
constexpr unsigned NEAR_STEPS = 16;

enum LastToken : unsigned { LAST_LITERAL = 0, LAST_MATCH = 1, LAST_FIX = 2 };

unsigned bit_length(uint32_t v) {
    unsigned n = 0;
    while (v >> n) ++n;
    return n;
}

// Distances by every second power of two, 1..7.
unsigned distance_bucket(uint32_t d) { return std::min(7u, 1 + bit_length(d) / 2); }

unsigned length_bucket(uint32_t len) {
    static const uint8_t BUCKET[] = {0, 0, 0, 0, 0, 1, 2, 3, 3, 4, 4, 4, 4};
    if (len < sizeof BUCKET) return BUCKET[len];
    return len <= 20 ? 5 : len <= 64 ? 6 : 7;
}

bool same_token(DeflateToken a, DeflateToken b) { return a.len == b.len && a.dist == b.dist; }

// Bits, numbers and bare bits in both directions: the encoder codes the value it is given and
// returns it, the decoder ignores it and returns what it reads.
// The encoder notes what it codes, with the chance each bit had then, so that a block whose
// tokens are all as predicted can be told before them and they need not be coded.
struct RecordIo {
    static constexpr bool ENCODING = true;
    std::vector<DeflateFixCoder::Op>& ops;
    unsigned bit(DeflateFixCoder::Bit& b, unsigned v) {
        ops.push_back({v, static_cast<uint16_t>(b.chance()), 0});
        return v;
    }
    uint32_t direct(uint32_t v, unsigned count) {
        if (count) ops.push_back({v, 0, static_cast<uint8_t>(count)});
        return v;
    }
    bool damaged() const { return false; }
};

// A block said to be as predicted: every flag reads "as predicted".
struct PredictedIo {
    static constexpr bool ENCODING = false;
    unsigned bit(DeflateFixCoder::Bit&, unsigned) { return 0; }
    uint32_t direct(uint32_t, unsigned) { return 0; }
    bool damaged() const { return false; }
};

struct DecodeIo {
    static constexpr bool ENCODING = false;
    RangeDecoder& d;
    unsigned bit(DeflateFixCoder::Bit& b, unsigned) { return d.bit_at(b.chance()); }
    uint32_t direct(uint32_t, unsigned count) { return static_cast<uint32_t>(d.direct(count)); }
    bool damaged() const { return d.overrun(); }
};

template <class Io>
unsigned code_bit(Io& io, DeflateFixCoder::Bit& b, unsigned v) {
    const unsigned r = io.bit(b, v);
    b.update(r);
    return r;
}

// v < 2^16.
template <class Io>
uint32_t code_number(Io& io, DeflateFixCoder::Number& m, uint32_t v) {
    unsigned n = 0;
    const unsigned want = Io::ENCODING ? bit_length(v) : 0;
    while (n < 16 && code_bit(io, m.length[n], want > n)) ++n;
    if (n <= 1) return n;
    uint32_t r = 1;
    for (unsigned i = 0; i < 2 && i + 1 < n; ++i) {
        const unsigned shift = n - 2 - i;
        r = (r << 1) | code_bit(io, m.high[n][i == 0 ? 0 : 1 + (r & 1)], (v >> shift) & 1);
    }
    const unsigned rest = n > 3 ? n - 3 : 0;
    return (r << rest) | io.direct(v & ((1u << rest) - 1), rest);
}

}  // namespace

bool DeflateFixCoder::start(const uint8_t* data, size_t n, size_t window) {
    data_ = data;
    n_ = n;
    window_ = std::min<size_t>(window, MAX_DISTANCE);
    next_insert_ = 0;
    last_ = LAST_LITERAL;
    // Small streams get small tables, so that many of them cost little; the links cover the
    // whole stream or the 32K window.
    hash3_bits_ = 10;
    while (hash3_bits_ < 15 && (size_t(1) << hash3_bits_) < n) ++hash3_bits_;
    if (!chains3_.reset(hash3_bits_, hash3_bits_)) return false;
    for (auto& plane : wrong_)
        for (auto& row : plane) std::fill(std::begin(row), std::end(row), Bit{});
    std::fill(std::begin(history_), std::end(history_), 0);
    for (auto& row : literal_) std::fill(std::begin(row), std::end(row), Bit{});
    std::fill(std::begin(took_passed_), std::end(took_passed_), Bit{});
    for (auto& plane : on_frontier_)
        for (auto& row : plane) std::fill(std::begin(row), std::end(row), Bit{});
    std::fill(std::begin(frontier_nearer_), std::end(frontier_nearer_), Bit{});
    std::fill(std::begin(frontier_same_), std::end(frontier_same_), Bit{});
    for (auto& row : frontier_step_) std::fill(std::begin(row), std::end(row), Number{});
    for (auto& plane : near_)
        for (auto& row : plane) std::fill(std::begin(row), std::end(row), Bit{});
    for (auto& row : same_len_) std::fill(std::begin(row), std::end(row), Bit{});
    for (auto& row : shorter_) std::fill(std::begin(row), std::end(row), Bit{});
    for (auto& row : len_delta_) std::fill(std::begin(row), std::end(row), Number{});
    long_form_ = Bit{};
    block_predicted_ = Bit{};
    fixes_ = 0;
    std::fill(std::begin(ranked_), std::end(ranked_), Bit{});
    std::fill(std::begin(rank_), std::end(rank_), Number{});
    std::fill(std::begin(dist_), std::end(dist_), Number{});
    return true;
}

// The distance of the nearest string that matches the 3 bytes at pos within the window (0 when
// none is found), every position before pos inserted first.
uint32_t DeflateFixCoder::nearest3(size_t pos) {
    if (n_ < 3 || pos > n_ - 3) return 0;
    const auto hash = [&](size_t p) {
        const uint32_t v = uint32_t(data_[p]) | uint32_t(data_[p + 1]) << 8 | uint32_t(data_[p + 2]) << 16;
        return (v * 0x9E3779B1u) >> (32 - hash3_bits_);
    };
    for (; next_insert_ < pos; ++next_insert_) chains3_.insert(hash(next_insert_), next_insert_);
    uint32_t cur = chains3_.newest(hash(pos));
    for (unsigned steps = 0; cur != 0 && steps < NEAR_STEPS; ++steps) {
        const size_t c = cur - 1;
        if (pos - c > window_) break;
        if (data_[c] == data_[pos] && data_[c + 1] == data_[pos + 1] && data_[c + 2] == data_[pos + 2])
            return static_cast<uint32_t>(pos - c);
        // A link that is not older than its entry is a reused slot of the small ring.
        const uint32_t next = chains3_.older(c);
        if (next == 0 || next - 1 >= c) break;
        cur = next;
    }
    return 0;
}

bool DeflateFixCoder::encode(RangeEncoder& e, DeflateMatcher& m, const std::vector<DeflateToken>& tokens) {
    ops_.clear();
    RecordIo io{ops_};
    const size_t fixes_before = fixes_;
    if (!code_block(io, m, tokens.size(), tokens.data(), nullptr)) return false;
    const unsigned predicted = fixes_ == fixes_before;
    rc_encode(e, block_predicted_, predicted);
    if (predicted) return true;
    for (const Op& op : ops_) {
        if (op.p)
            e.bit_at(op.p, op.value);
        else
            e.direct(op.value, op.count);
    }
    return true;
}

bool DeflateFixCoder::decode(RangeDecoder& d, DeflateMatcher& m, size_t count, std::vector<DeflateToken>& tokens) {
    const unsigned predicted = rc_decode(d, block_predicted_);
    if (predicted) {
        PredictedIo io;
        return code_block(io, m, count, nullptr, &tokens) && !d.overrun();
    }
    DecodeIo io{d};
    return code_block(io, m, count, nullptr, &tokens);
}

// Encoding reads the tokens from in, decoding appends them to out.
template <class Io>
bool DeflateFixCoder::code_block(Io& io, DeflateMatcher& m, size_t count, const DeflateToken* in,
                                 std::vector<DeflateToken>* out) {
    for (size_t i = 0; i < count; ++i) {
        const size_t pos = m.position();
        if (io.damaged() || pos >= n_) return false;
        const DeflateToken p = m.predict();
        // Looked up where the context needs it; after a predicted longer match only for a fix.
        const uint32_t near3 = p.len == 0 || p.len == 3 ? nearest3(pos) : NEAR_UNKNOWN;
        unsigned context;
        const DeflateToken passed = p.len == 0 ? m.passed_over() : DeflateToken{0, 0};
        if (p.len == 0 && passed.len != 0)
            context = 88 + length_bucket(passed.len);
        else if (p.len == 0)
            context = near3 ? distance_bucket(near3) : 0;
        else if (p.len == 3)
            context = 8 + (p.dist == near3 ? 8 : 0) + distance_bucket(p.dist);
        else
            context = 24 + 8 * length_bucket(deflate_token_length(p)) + distance_bucket(p.dist);
        DeflateToken t = Io::ENCODING ? in[i] : p;
        // The last two outcomes of tokens of the same sort: deflaters change their choices
        // from block to block, and this follows them faster than the probabilities do.
        const unsigned sort = p.len == 0 ? (near3 ? 1 : 0) : p.len <= 4 ? 2 : 3;
        const unsigned wrong =
            code_bit(io, wrong_[last_][history_[sort]][context], Io::ENCODING && !same_token(p, t));
        history_[sort] = ((history_[sort] << 1) | wrong) & 3;
        if (wrong) {
            ++fixes_;
            if (!code_fix(io, m, p, context, near3, t)) return false;
        }
        last_ = wrong ? LAST_FIX : p.len == 0 ? LAST_LITERAL : LAST_MATCH;
        m.accept(t);
        if (!Io::ENCODING) out->push_back(t);
    }
    return !io.damaged();
}

template <class Io>
bool DeflateFixCoder::code_fix(Io& io, DeflateMatcher& m, DeflateToken p, unsigned context, uint32_t near3,
                               DeflateToken& t) {
    const size_t pos = m.position();
    // Another literal than the predicted one cannot be, so after a predicted literal it is a match.
    if (p.len != 0 && code_bit(io, literal_[last_ == LAST_FIX][context], t.len == 0)) {
        t = {0, data_[pos]};
        return true;
    }
    // The lazy matcher's choice when the deflater did not look further.
    const DeflateToken passed = p.len == 0 ? m.passed_over() : DeflateToken{0, 0};
    if (passed.len != 0 && code_bit(io, took_passed_[length_bucket(passed.len)], same_token(t, passed))) {
        t = passed;
        return true;
    }
    if (near3 == NEAR_UNKNOWN) near3 = nearest3(pos);
    const DeflateToken near{3, static_cast<uint16_t>(near3)};
    if (near3 != 0 && !same_token(p, near)) {
        const unsigned kind = p.len == 0 ? 0 : p.len == 3 ? 1 : 2;
        // A nearest string that matches further is one the chains would have offered.
        const unsigned longer = pos + 3 < n_ && data_[pos + 3] == data_[pos + 3 - near3];
        if (code_bit(io, near_[kind][longer][distance_bucket(near3)], same_token(t, near))) {
            t = near;
            return true;
        }
    }
    const unsigned from_held = p.len != 0 ? 0 : passed.len == 0 ? 1 : 2;
    // Deflaters mostly take the nearest match of the length they settle on, and all of it: one
    // of the matches longer than every nearer one, counted from the predicted one (the last
    // not longer than it) or from the longest.
    DeflateToken frontier[MAX_FRONTIER];
    const size_t held = m.held_frontier(frontier, MAX_FRONTIER);
    const uint32_t plen = deflate_token_length(p);
    size_t from = 0;
    if (p.len == 0) {
        from = held ? held - 1 : 0;
    } else {
        while (from < held && frontier[from].len <= plen) ++from;
        if (from > 0) --from;
    }
    size_t at = held;
    for (size_t i = 0; Io::ENCODING && i < held; ++i)
        if (frontier[i].dist == t.dist && frontier[i].len == deflate_token_length(t)) at = i;
    const unsigned p_on = p.len != 0 && held != 0 && same_token(frontier[from], p);
    if (held != 0 &&
        code_bit(io, on_frontier_[from_held][std::min<size_t>(held, 4) - 1][p_on], at != held)) {
        if (!code_bit(io, frontier_same_[from_held], at == from)) {
            unsigned nearer = from > 0 && (from + 1 == held || at < from);
            if (from > 0 && from + 1 < held) nearer = code_bit(io, frontier_nearer_[from_held], nearer);
            const uint32_t step = code_number(io, frontier_step_[from_held][nearer],
                                              static_cast<uint32_t>(nearer ? from - at - 1 : at - from - 1));
            if (nearer ? step + 1 > from : step + 1 >= held - from) return false;
            at = nearer ? from - step - 1 : from + step + 1;
        } else {
            at = from;
        }
        const unsigned long_form = frontier[at].len == 258 && code_bit(io, long_form_, t.len == DEFLATE_LEN_258_LONG);
        t = {static_cast<uint16_t>(long_form ? DEFLATE_LEN_258_LONG : frontier[at].len), frontier[at].dist};
        return Io::ENCODING || !same_token(t, p);
    }
    // The length from the predicted match's, or from the longest the chains hold.
    const uint32_t ref = from_held ? std::max<uint32_t>(3, held ? frontier[held - 1].len : 0u) : plen;
    const unsigned bucket = length_bucket(ref);
    uint32_t len = Io::ENCODING ? deflate_token_length(t) : ref;
    if (!code_bit(io, same_len_[from_held][bucket], len == ref)) {
        unsigned shorter = ref > 3 && (ref == 258 || len < ref);
        if (ref > 3 && ref < 258) shorter = code_bit(io, shorter_[from_held][bucket], shorter);
        const uint32_t delta = code_number(io, len_delta_[from_held][shorter], shorter ? ref - len - 1 : len - ref - 1);
        if (shorter ? delta + 1 > ref - 3 : delta + 1 > 258 - ref) return false;
        len = shorter ? ref - delta - 1 : ref + delta + 1;
    }
    const unsigned long_form = len == 258 && code_bit(io, long_form_, t.len == DEFLATE_LEN_258_LONG);
    int rank = Io::ENCODING ? m.rank_of(len, t.dist, MAX_RANK) : 0;
    uint32_t dist = t.dist;
    if (code_bit(io, ranked_[from_held], rank >= 0)) {
        rank = static_cast<int>(code_number(io, rank_[from_held], static_cast<uint32_t>(rank)));
        if (rank > static_cast<int>(MAX_RANK)) return false;
        if (!Io::ENCODING) dist = m.distance_of(len, static_cast<unsigned>(rank));
    } else {
        dist = code_number(io, dist_[len == 3 ? 0 : len <= 5 ? 1 : 2], dist - 1) + 1;
    }
    if (Io::ENCODING) return true;
    t = {static_cast<uint16_t>(long_form ? DEFLATE_LEN_258_LONG : len), static_cast<uint16_t>(dist)};
    if (dist == 0 || dist > MAX_DISTANCE || dist > pos || len > n_ - pos || same_token(t, p)) return false;
    for (size_t k = 0; k < len; ++k)
        if (data_[pos + k] != data_[pos - dist + k]) return false;
    return true;
}
