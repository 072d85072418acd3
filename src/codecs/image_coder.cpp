// image_coder.cpp - lossless image coder: row filters undone, samples coded bit by bit under
// mixed neighbourhood contexts
#include "codecs/image_coder.h"

#include <cstring>
#include <memory>
#include <new>

#include "codecs/byte_reader.h"
#include "codecs/range_coder.h"

namespace {

// First byte of the coded form; a new model takes a new one, and every earlier one keeps decoding.
constexpr uint8_t IMAGE_MAGIC = 0x4A;     // the first model
constexpr uint8_t IMAGE_MAGIC_V2 = 0x4B;  // pixel rows apart from the predictor's; a quicker model
constexpr unsigned MODEL_V1 = 1, MODEL_V2 = 2;

// ---- Probabilities in the logistic domain (12-bit probabilities, stretch in 1/256 units) ----

// 4096 / (1 + e^(-x/2)) at x = -16..16: squash is interpolated between these knots, so that
// every platform computes the same integers.
constexpr int SQUASH_KNOTS[33] = {1,    2,    4,    6,    10,   17,   27,   45,   74,   120,  194,
                                  311,  488,  747,  1102, 1546, 2048, 2550, 2994, 3349, 3608, 3785,
                                  3902, 3976, 4022, 4051, 4069, 4079, 4086, 4090, 4092, 4094, 4095};

int squash(int d) {
    if (d > 2047) d = 2047;
    if (d < -2047) d = -2047;
    const int w = d & 127;
    const int i = (d >> 7) + 16;
    return (SQUASH_KNOTS[i] * (128 - w) + SQUASH_KNOTS[i + 1] * w + 64) >> 7;
}

struct StretchTable {
    int16_t t[4096];
    StretchTable() {
        int pi = 0;
        for (int x = -2047; x <= 2047; ++x) {
            const int v = squash(x);
            for (int i = pi; i <= v; ++i) t[i] = static_cast<int16_t>(x);
            pi = v + 1;
        }
        for (int i = pi; i < 4096; ++i) t[i] = 2047;
    }
};

const StretchTable& stretch_table() {
    static const StretchTable table;
    return table;
}

// squash at every clamped input, read where the mixers would compute it three times a bit.
struct SquashTable {
    int16_t t[4095];
    SquashTable() {
        for (int x = -2047; x <= 2047; ++x) t[x + 2047] = static_cast<int16_t>(squash(x));
    }
};

const int16_t* squash_table() {
    static const SquashTable table;
    return table.t + 2047;
}

// ---- Context tables: adaptive bits whose rate falls from 1/1.5 to 1/RATE_LIMIT ----

constexpr uint32_t RATE_LIMIT = 16;

struct RateTable {
    int32_t step[RATE_LIMIT + 1];
    RateTable() {
        for (uint32_t n = 0; n <= RATE_LIMIT; ++n) step[n] = static_cast<int32_t>(131072 / (2 * n + 3));
    }
};

const RateTable& rate_table() {
    static const RateTable table;
    return table;
}

// A slot holds the chance of a 1 in its top 22 bits and the bits seen (up to RATE_LIMIT) below.
constexpr uint32_t SLOT_INIT = (1u << 21) << 10;

inline int slot_p12(uint32_t v) { return static_cast<int>(v >> 20); }

inline void slot_update(uint32_t& v, unsigned bit, const RateTable& rt) {
    const int64_t p = v >> 10;
    const uint32_t n = v & 1023;
    const int64_t target = bit ? (1 << 22) - 1 : 0;
    const int64_t q = p + (((target - p) * rt.step[n]) >> 16);
    v = (static_cast<uint32_t>(q) << 10) | (n < RATE_LIMIT ? n + 1 : n);
}

// A table slot: the chance of a 1 in its top 12 bits and the bits seen (up to 15) below.
using Slot = uint16_t;
constexpr Slot SLOT16_INIT = 2048u << 4;

inline int slot16_p12(Slot v) { return v >> 4; }

inline void slot16_update(Slot& v, unsigned bit, const RateTable& rt) {
    const int p = v >> 4;
    const unsigned n = v & 15u;
    const int target = bit ? 4095 : 0;
    const int q = p + (((target - p) * rt.step[n] + (1 << 15)) >> 16);
    v = static_cast<Slot>(q << 4 | static_cast<int>(n < 15 ? n + 1 : n));
}

inline uint32_t hash_step(uint32_t h, uint32_t v) {
    h = (h + v + 0x7F4A7C15u) * 0x9E3779B1u;
    return h ^ (h >> 15);
}
// Samples and their differences hash by their bits.
inline uint32_t hash_step(uint32_t h, int v) { return hash_step(h, static_cast<uint32_t>(v)); }

// ---- The bit model: context slots mixed, then refined by an adaptive probability map ----

constexpr unsigned CONTEXTS = 8;
constexpr unsigned MIX_INPUTS = CONTEXTS + 2;  // the contexts, the match, a bias
constexpr unsigned MIX_SELECTORS = 32;          // chosen by the caller per sample
constexpr unsigned MATCH_CLASSES = 3;           // no match, a short one, a long one
constexpr unsigned MIX_DEPTHS = 16;     // bit position within the sample
constexpr unsigned APM_SELECTORS = 8;
constexpr unsigned MIX2_SETS = 4 * 256 * 2;
constexpr int MIX_RATE = 4;

unsigned ceil_log2(uint64_t v) {
    unsigned n = 0;
    while (n < 63 && (uint64_t{1} << n) < v) ++n;
    return n;
}

inline int clamp_st(int v) { return v < -2047 ? -2047 : (v > 2047 ? 2047 : v); }

inline int32_t clamp_weight(int32_t w) { return w < -(1 << 22) ? -(1 << 22) : (w > (1 << 22) ? 1 << 22 : w); }

struct BitModel {
    std::unique_ptr<Slot[]> slots;  // CONTEXTS tables of 1 << table_bits
    unsigned table_bits = 0;
    std::unique_ptr<int32_t[]> weights;  // [MIX_SELECTORS * MATCH_CLASSES * MIX_DEPTHS][MIX_INPUTS]
    std::unique_ptr<int32_t[]> weights2;  // [MIX2_SETS][MIX_INPUTS]: by bit-tree node and channel
    uint32_t match_slots[16][2];         // by match length and the bit the match expects
    std::unique_ptr<uint16_t[]> apm;     // [APM_SELECTORS * 256][33], 16-bit chances of a 1
    const int16_t* stretch = nullptr;
    const int16_t* squashed = nullptr;  // squash at -2047..2047
    const RateTable* rates = nullptr;

    bool init(unsigned bits) {
        table_bits = bits;
        const size_t table = size_t{1} << bits;
        slots.reset(new (std::nothrow) Slot[table * CONTEXTS]);
        weights.reset(new (std::nothrow) int32_t[MIX_SELECTORS * MATCH_CLASSES * MIX_DEPTHS * MIX_INPUTS]);
        apm.reset(new (std::nothrow) uint16_t[APM_SELECTORS * 256 * 33]);
        weights2.reset(new (std::nothrow) int32_t[MIX2_SETS * MIX_INPUTS]);
        if (!slots || !weights || !weights2 || !apm) return false;
        for (size_t i = 0; i < MIX2_SETS * MIX_INPUTS; ++i) weights2[i] = (i % MIX_INPUTS) == CONTEXTS + 1 ? 0 : (1 << 16) * 3 / 10;
        for (size_t i = 0; i < table * CONTEXTS; ++i) slots[i] = SLOT16_INIT;
        for (size_t i = 0; i < MIX_SELECTORS * MATCH_CLASSES * MIX_DEPTHS * MIX_INPUTS; ++i)
            weights[i] = (i % MIX_INPUTS) == CONTEXTS + 1 ? 0 : (1 << 16) * 3 / 10;
        for (auto& m : match_slots) m[0] = m[1] = SLOT_INIT;
        for (size_t i = 0; i < APM_SELECTORS * 256; ++i)
            for (int j = 0; j < 33; ++j)
                apm[i * 33 + static_cast<size_t>(j)] = static_cast<uint16_t>(squash((j - 16) * 128) * 16);
        stretch = stretch_table().t;
        squashed = squash_table();
        rates = &rate_table();
        return true;
    }

    // What one value's bits share: the match's state and the selectors.
    struct ValueState {
        unsigned mix_sel, apm_sel, match_len, len_bucket;
        bool alive;
    };

    // Codes bit b (or decodes it) under the slots slot[k][node], with the mixers' weights of
    // `depth` and the refining map's entry apm_node; expect_bit is what a live match predicts.
    // Codes bit b (or decodes it) under the slots slot[k][node], with the mixers' weights of
    // `depth` and the refining map's entry apm_node; expect_bit is what a live match predicts.
    // The first model mixes twice, by depth and by tree node, and averages; the second only
    // once, by depth, for about a sixth of the time at half a percent of the size.
    template <unsigned V, class IO>
    unsigned code_bit(IO& io, unsigned b, Slot* const* slot, unsigned node, unsigned depth, unsigned apm_node,
                      unsigned expect_bit, ValueState& v) {
        int st[MIX_INPUTS];
        for (unsigned k = 0; k < CONTEXTS; ++k) st[k] = stretch[slot16_p12(slot[k][node])];
        uint32_t* mslot = nullptr;
        if (v.alive) {
            mslot = &match_slots[v.len_bucket][expect_bit];
            st[CONTEXTS] = stretch[slot_p12(*mslot)];
        } else {
            st[CONTEXTS] = 0;
        }
        st[CONTEXTS + 1] = 256;
        const unsigned mclass = !v.alive ? 0 : (v.match_len < 16 ? 1 : 2);
        int32_t* w = &weights[((size_t{v.mix_sel} * MATCH_CLASSES + mclass) * MIX_DEPTHS + (depth & 15)) * MIX_INPUTS];
        int64_t dot = 0;
        for (unsigned k = 0; k < MIX_INPUTS; ++k) dot += int64_t{w[k]} * st[k];
        const int st1 = clamp_st(static_cast<int>(dot >> 16));
        const int p_mix1 = squashed[st1];
        int32_t* w2 = nullptr;
        int p_mix2 = 0, mixed_st = st1;
        if (V == MODEL_V1) {
            // A second mixer weighs the inputs by the position in the byte's bit tree.
            w2 = &weights2[((size_t{v.mix_sel >> 3} * 256 + apm_node) * 2 + (depth >= 8 ? 1 : 0)) * MIX_INPUTS];
            int64_t dot2 = 0;
            for (unsigned k = 0; k < MIX_INPUTS; ++k) dot2 += int64_t{w2[k]} * st[k];
            const int st2 = clamp_st(static_cast<int>(dot2 >> 16));
            p_mix2 = squashed[st2];
            mixed_st = (st1 + st2) >> 1;
        }
        const int p_mix = squashed[mixed_st];
        // The map refines the mixed chance per position in the byte's bit tree.
        uint16_t* a = &apm[(size_t{v.apm_sel} * 256 + apm_node) * 33];
        const int sx = mixed_st + 2048;
        const int lo = sx >> 7, wt = sx & 127;
        const int p_apm = (a[lo] * (128 - wt) + a[lo + 1] * wt) >> 11;
        int p1 = (p_mix + 3 * p_apm) >> 2;
        if (p1 < 1) p1 = 1;
        if (p1 > 4095) p1 = 4095;
        const unsigned bit = io.bit(b, static_cast<uint32_t>(4096 - p1) << 4);

        for (unsigned k = 0; k < CONTEXTS; ++k) slot16_update(slot[k][node], bit, *rates);
        if (mslot) {
            slot_update(*mslot, bit, *rates);
            if (bit != expect_bit) v.alive = false;
        }
        const int err = ((static_cast<int>(bit) << 12) - p_mix1) * MIX_RATE;
        for (unsigned k = 0; k < MIX_INPUTS; ++k) w[k] = clamp_weight(w[k] + ((st[k] * err + (1 << 13)) >> 14));
        if (V == MODEL_V1) {
            const int err2 = ((static_cast<int>(bit) << 12) - p_mix2) * MIX_RATE;
            for (unsigned k = 0; k < MIX_INPUTS; ++k) w2[k] = clamp_weight(w2[k] + ((st[k] * err2 + (1 << 13)) >> 14));
        }
        const int target = bit ? 65535 : 0;
        uint16_t& near = a[wt < 64 ? lo : lo + 1];
        near = static_cast<uint16_t>(near + ((target - near) >> 6));
        return bit;
    }

    // The slots of the chunk of `chunk` bits that follows the bits `done`, `left` bits before
    // the end of the value.
    void find_slots(const uint32_t* ctx, uint32_t done, unsigned left, unsigned chunk, Slot** slot) {
        const uint32_t mask = (uint32_t{1} << table_bits) - 1;
        for (unsigned k = 0; k < CONTEXTS; ++k) {
            const uint32_t h = hash_step(hash_step(ctx[k], done), left) * 0x2545F491u;
            const uint32_t base = ((h >> (32 - table_bits)) << chunk) & mask;
            slot[k] = &slots[(size_t{k} << table_bits) + base];
        }
    }

    // Codes the low nbits (1..16) of value high bit first, in chunks of up to four bits whose
    // slots are found by hashing each context with the bits already coded. match_len > 0
    // says that an earlier run of samples like the latest ones was followed by `expected`.
    // With `small_first` (8-bit values only), one bit first says whether the value reaches 16,
    // and the high four bits are coded only when it does: the residuals of smooth images
    // seldom do, and one decision then stands for four.
    // IO::bit(b, p0) codes or decodes one bit whose chance of a 0 is p0 / 65536 and returns it.
    template <unsigned V, class IO>
    uint32_t code(IO& io, uint32_t value, unsigned nbits, const uint32_t* ctx, unsigned mix_sel, unsigned apm_sel,
                  uint32_t expected, unsigned match_len, bool small_first) {
        ValueState v;
        v.mix_sel = mix_sel;
        v.apm_sel = apm_sel;
        v.match_len = match_len;
        v.len_bucket = match_len < 12 ? match_len : (match_len < 24 ? 12 : (match_len < 48 ? 13 : (match_len < 96 ? 14 : 15)));
        v.alive = match_len > 0;
        Slot* slot[CONTEXTS];
        uint32_t done = 0;
        unsigned left = nbits;
        bool found = false;
        if (small_first) {
            // The low four bits' slots when the high ones are zero, where node 0 is free: the
            // flag costs no lookup of its own. Its weights are its own too (no 8-bit value has
            // depth 15 or tree node 0).
            find_slots(ctx, 0, 4, 4, slot);
            if (!code_bit<V>(io, value >= 16, slot, 0, 15, 0, expected >= 16, v)) {
                left = 4;
                found = true;
            }
        }
        while (left > 0) {
            const unsigned chunk = left >= 4 ? 4 : left;
            if (!found) find_slots(ctx, done, left, chunk, slot);
            found = false;
            unsigned node = 1;
            for (unsigned i = 0; i < chunk; ++i) {
                const unsigned depth = nbits - left + i;
                const unsigned pos = left - 1 - i;
                const uint32_t prefix = (done << i) | (node - (1u << i));
                const unsigned bits_in = depth & 7;
                const unsigned apm_node = (1u << bits_in) | (prefix & ((1u << bits_in) - 1));
                const unsigned bit = code_bit<V>(io, (value >> pos) & 1, slot, node, depth, apm_node, (expected >> pos) & 1, v);
                node = (node << 1) | bit;
            }
            done = (done << chunk) | (node - (1u << chunk));
            left -= chunk;
        }
        return done;
    }
};

// The longest earlier run of samples (in raster order, within a window) that ends like the
// latest ones, and the sample that followed it.
class MatchModel {
public:
    bool init(uint64_t samples, unsigned bits) {
        unsigned hb = ceil_log2(samples);
        hb = hb < 10 ? 10 : (hb > 22 ? 22 : hb);
        hist_mask_ = (size_t{1} << hb) - 1;
        unsigned tb = hb > 20 ? 20 : hb;
        table_mask_ = (size_t{1} << tb) - 1;
        // The run looked up is the last 48 bits of samples (64 for 16-bit ones).
        min_len_ = bits == 16 ? 4 : 48 / bits;
        bits_ = bits;
        key_mask_ = bits == 16 ? ~uint64_t{0} : (uint64_t{1} << 48) - 1;
        table_bits_ = tb;
        hist_.reset(new (std::nothrow) uint16_t[hist_mask_ + 1]);
        table_.reset(new (std::nothrow) uint64_t[table_mask_ + 1]);
        if (!hist_ || !table_) return false;
        std::memset(hist_.get(), 0, (hist_mask_ + 1) * sizeof(uint16_t));
        std::memset(table_.get(), 0, (table_mask_ + 1) * sizeof(uint64_t));
        return true;
    }
    // The sample expected next, and the length of the run behind it (0: none).
    unsigned predict(uint32_t& expected) const {
        if (len_ == 0) return 0;
        expected = hist_[ptr_ & hist_mask_];
        return len_;
    }
    void update(uint16_t x) {
        if (len_ > 0) {
            if (hist_[ptr_ & hist_mask_] == x) {
                if (len_ < 65535) ++len_;
                ++ptr_;
            } else {
                len_ = 0;
            }
        }
        hist_[pos_ & hist_mask_] = x;
        recent_ = (recent_ << bits_) | x;
        ++pos_;
        if (pos_ < min_len_) return;
        const uint64_t key = recent_ & key_mask_;
        uint64_t& slot = table_[static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - table_bits_))];
        if (len_ == 0 && slot > 0 && pos_ - slot + VERIFY_MAX < hist_mask_) {
            // Counted back, so that a hash collision never passes for a match.
            unsigned n = 0;
            while (n < VERIFY_MAX && n < slot &&
                   hist_[(slot - 1 - n) & hist_mask_] == hist_[(pos_ - 1 - n) & hist_mask_])
                ++n;
            if (n >= min_len_) {
                len_ = n;
                ptr_ = slot;
            }
        }
        slot = pos_;
    }

private:
    static constexpr unsigned VERIFY_MAX = 64;
    std::unique_ptr<uint16_t[]> hist_;
    std::unique_ptr<uint64_t[]> table_;
    size_t hist_mask_ = 0, table_mask_ = 0;
    unsigned min_len_ = 6, bits_ = 8, table_bits_ = 10;
    uint64_t key_mask_ = 0, recent_ = 0;  // the latest samples, packed
    uint64_t pos_ = 0, ptr_ = 0;
    unsigned len_ = 0;
};

struct EncodeIO {
    RangeEncoder& e;
    unsigned bit(unsigned b, uint32_t p0) {
        e.bit_at(p0, b);
        return b;
    }
};

struct DecodeIO {
    RangeDecoder& d;
    unsigned bit(unsigned, uint32_t p0) { return d.bit_at(p0); }
};

// ---- Geometry ----

bool geometry_valid(const ImageGeometry& g) {
    if (g.columns == 0 || g.rows == 0) return false;
    if (g.components == 0 || g.components > IMAGE_COMPONENTS_MAX) return false;
    if (g.bits != 1 && g.bits != 2 && g.bits != 4 && g.bits != 8 && g.bits != 16) return false;
    if (g.predictor != IMAGE_PREDICTOR_NONE && g.predictor != IMAGE_PREDICTOR_TIFF && g.predictor != IMAGE_PREDICTOR_PNG)
        return false;
    if (g.indexed && g.bits > 8) return false;
    return uint64_t{g.columns} * g.components <= IMAGE_ROW_SAMPLES_MAX;
}

// ---- Rows: filters, packing and the sample model ----

constexpr unsigned PAD = 4;  // pixels of margin either side of a sample row

// Small signed difference in 13 levels, on a scale of 8-bit samples.
inline int quant_diff(int d) {
    const int a = d < 0 ? -d : d;
    int q;
    if (a == 0) q = 0;
    else if (a <= 2) q = 1;
    else if (a <= 6) q = 2;
    else if (a <= 14) q = 3;
    else if (a <= 30) q = 4;
    else if (a <= 62) q = 5;
    else q = 6;
    return d < 0 ? -q : q;
}

inline unsigned quant_energy(int e) {
    if (e == 0) return 0;
    if (e <= 2) return 1;
    if (e <= 5) return 2;
    if (e <= 11) return 3;
    if (e <= 23) return 4;
    if (e <= 47) return 5;
    if (e <= 95) return 6;
    return 7;
}

// A residual modulo m (a power of two) as 0, -1, 1, -2, ...: small ones first.
inline uint32_t fold(int r, int m) {
    if (r < -(m >> 1)) r += m;
    if (r >= (m >> 1)) r -= m;
    return static_cast<uint32_t>(r >= 0 ? 2 * r : -2 * r - 1);
}

inline int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

inline int png_prediction(unsigned type, const uint8_t* row, const uint8_t* up, size_t i, size_t bpp) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int b = up[i];
    const int c = i >= bpp ? up[i - bpp] : 0;
    switch (type) {
        case 1: return a;
        case 2: return b;
        case 3: return (a + b) >> 1;
        case 4: return paeth(a, b, c);
        default: return 0;
    }
}

// The PNG filter layer of a predictor's rows: each row's filter byte coded under the one
// before it, the row unfiltered against the row above or filtered again from it.
class PngRows {
public:
    bool init(size_t row_bytes, size_t bpp) {
        row_bytes_ = row_bytes;
        bpp_ = bpp ? bpp : 1;
        raw_buf_.reset(new (std::nothrow) uint8_t[row_bytes * 2 + 1]);
        if (!raw_buf_) return false;
        std::memset(raw_buf_.get(), 0, row_bytes * 2 + 1);
        raw_ = raw_buf_.get();
        raw_up_ = raw_buf_.get() + row_bytes;
        for (auto& row : filter_p_)
            for (uint16_t& p : row) p = RC_HALF;
        return true;
    }

    template <class IO>
    unsigned code_filter(IO& io, unsigned type) {
        uint16_t* p = filter_p_[last_filter_ > 5 ? 5 : last_filter_];
        unsigned node = 1;
        for (int i = 7; i >= 0; --i) {
            uint16_t& q = p[node];
            const unsigned b = io.bit((type >> i) & 1, uint32_t{q} << 5);
            q = b ? static_cast<uint16_t>(q - (q >> 4)) : static_cast<uint16_t>(q + ((2048 - q) >> 4));
            node = (node << 1) | b;
        }
        last_filter_ = node - 256;
        return last_filter_;
    }

    // raw() gets the unfiltered bytes of a row; a type past 4 leaves the bytes as they are,
    // so that it still comes back exactly.
    void unfilter(unsigned type, const uint8_t* filtered) {
        for (size_t i = 0; i < row_bytes_; ++i)
            raw_[i] = static_cast<uint8_t>(filtered[i] + (type <= 4 ? png_prediction(type, raw_, raw_up_, i, bpp_) : 0));
    }
    // The bytes of raw(), filtered by type, into filtered[0, row bytes).
    void filter(unsigned type, uint8_t* filtered) const {
        for (size_t i = 0; i < row_bytes_; ++i)
            filtered[i] = static_cast<uint8_t>(raw_[i] - (type <= 4 ? png_prediction(type, raw_, raw_up_, i, bpp_) : 0));
    }
    uint8_t* raw() { return raw_; }
    // The current row becomes the row above.
    void next_row() {
        uint8_t* t = raw_up_;
        raw_up_ = raw_;
        raw_ = t;
    }

private:
    size_t row_bytes_ = 0, bpp_ = 1;
    std::unique_ptr<uint8_t[]> raw_buf_;
    uint8_t* raw_ = nullptr;  // the current row's unfiltered bytes, and the row above's
    uint8_t* raw_up_ = nullptr;
    uint16_t filter_p_[6][256];
    unsigned last_filter_ = 0;
};

class ImageRows {
public:
    // version is the model's: MODEL_V1 or MODEL_V2.
    bool init(const ImageGeometry& g, unsigned version) {
        g_ = g;
        version_ = version;
        row_bytes_ = static_cast<size_t>(image_row_bytes(g));
        samples_ = static_cast<size_t>(g.columns) * g.components;
        pad_ = PAD * g.components;
        stride_ = samples_ + 2 * pad_;
        max_ = (1 << g.bits) - 1;
        shift_ = g.bits > 8 ? g.bits - 8 : 0;
        discrete_ = g.bits < 8 || g.indexed;
        pad_bits_ = static_cast<unsigned>(row_bytes_ * 8 - samples_ * g.bits);
        sample_buf_.reset(new (std::nothrow) uint16_t[stride_ * 3]);
        resid_buf_.reset(new (std::nothrow) int16_t[stride_ * 2]);
        if (!sample_buf_ || !resid_buf_) return false;
        if (g.predictor == IMAGE_PREDICTOR_PNG && !png_.init(row_bytes_, png_bpp())) return false;
        std::memset(sample_buf_.get(), 0, stride_ * 3 * sizeof(uint16_t));
        std::memset(resid_buf_.get(), 0, stride_ * 2 * sizeof(int16_t));
        for (int i = 0; i < 3; ++i) rows_[i] = sample_buf_.get() + stride_ * static_cast<size_t>(i) + pad_;
        for (int i = 0; i < 2; ++i) resid_[i] = resid_buf_.get() + stride_ * static_cast<size_t>(i) + pad_;
        for (auto& p : pad_p_) p = RC_HALF;
        // Tables grow with the data up to 4 Mi slots each: a small image does not pay for
        // clearing what it could never fill.
        // The second model's are a quarter the size at most: lookups that miss every cache
        // cost it more than the collisions (twice the speed on a large photograph, 1 % bigger).
        const uint64_t coded_bits = uint64_t{g.rows} * samples_ * g.bits * (version == MODEL_V1 ? 4u : 1u);
        const unsigned most = version == MODEL_V1 ? 22u : 20u;
        unsigned table_bits = ceil_log2(coded_bits);
        table_bits = table_bits < 12 ? 12 : (table_bits > most ? most : table_bits);
        return model_.init(table_bits) && match_.init(uint64_t{g.rows} * samples_, g.bits);
    }

    // Codes one row: raw holds the bytes the filter takes (PNG) or gives (TIFF), in_row the row
    // as found. IO encodes or decodes; on decode out_row receives the row as it was found.
    template <class IO>
    void encode_row(IO& io, const uint8_t* found) {
        const uint8_t* bytes = found;
        if (g_.predictor == IMAGE_PREDICTOR_PNG) {
            const unsigned type = found[0];
            png_.code_filter(io, type);
            png_.unfilter(type, found + 1);
            bytes = png_.raw();
        }
        begin_row();
        unpack(bytes, rows_[0]);
        if (g_.predictor == IMAGE_PREDICTOR_TIFF) undo_tiff(rows_[0]);
        if (version_ == MODEL_V1)
            code_samples<MODEL_V1>(io, true);
        else
            code_samples<MODEL_V2>(io, true);
        code_pad(io, bytes[row_bytes_ - 1] & ((1u << pad_bits_) - 1));
        end_row();
    }

    template <class IO>
    void decode_row(IO& io, uint8_t* out_row) {
        unsigned type = 0;
        if (g_.predictor == IMAGE_PREDICTOR_PNG) type = png_.code_filter(io, 0);
        begin_row();
        if (version_ == MODEL_V1)
            code_samples<MODEL_V1>(io, false);
        else
            code_samples<MODEL_V2>(io, false);
        const unsigned pad = code_pad(io, 0);
        uint8_t* bytes = g_.predictor == IMAGE_PREDICTOR_PNG ? png_.raw() : out_row;
        if (g_.predictor == IMAGE_PREDICTOR_TIFF) {
            redo_tiff_into(bytes);
        } else {
            pack(rows_[0], bytes);
        }
        if (pad_bits_) bytes[row_bytes_ - 1] = static_cast<uint8_t>(bytes[row_bytes_ - 1] | pad);
        if (g_.predictor == IMAGE_PREDICTOR_PNG) {
            out_row[0] = static_cast<uint8_t>(type);
            png_.filter(type, out_row + 1);
        }
        end_row();
    }

    size_t found_row_bytes() const { return row_bytes_ + (g_.predictor == IMAGE_PREDICTOR_PNG ? 1 : 0); }

private:
    template <class IO>
    unsigned code_pad(IO& io, unsigned pad) {
        unsigned v = 0;
        for (unsigned i = pad_bits_; i-- > 0;) {
            uint16_t& q = pad_p_[i];
            const unsigned b = io.bit((pad >> i) & 1, uint32_t{q} << 5);
            q = b ? static_cast<uint16_t>(q - (q >> 4)) : static_cast<uint16_t>(q + ((2048 - q) >> 4));
            v |= b << i;
        }
        return v;
    }

    size_t png_bpp() const {
        const size_t b = (size_t{g_.components} * g_.bits + 7) / 8;
        return b ? b : 1;
    }

    void unpack(const uint8_t* bytes, uint16_t* s) const {
        switch (g_.bits) {
            case 8:
                for (size_t i = 0; i < samples_; ++i) s[i] = bytes[i];
                break;
            case 16:
                for (size_t i = 0; i < samples_; ++i) s[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
                break;
            default: {
                const unsigned per = 8 / g_.bits;
                for (size_t i = 0; i < samples_; ++i) {
                    const unsigned at = static_cast<unsigned>(i % per);
                    s[i] = static_cast<uint16_t>((bytes[i / per] >> (8 - g_.bits * (at + 1))) & max_);
                }
            }
        }
    }
    void pack(const uint16_t* s, uint8_t* bytes) const {
        switch (g_.bits) {
            case 8:
                for (size_t i = 0; i < samples_; ++i) bytes[i] = static_cast<uint8_t>(s[i]);
                break;
            case 16:
                for (size_t i = 0; i < samples_; ++i) {
                    bytes[2 * i] = static_cast<uint8_t>(s[i] >> 8);
                    bytes[2 * i + 1] = static_cast<uint8_t>(s[i]);
                }
                break;
            default: {
                std::memset(bytes, 0, row_bytes_);
                const unsigned per = 8 / g_.bits;
                for (size_t i = 0; i < samples_; ++i) {
                    const unsigned at = static_cast<unsigned>(i % per);
                    bytes[i / per] = static_cast<uint8_t>(bytes[i / per] | (s[i] << (8 - g_.bits * (at + 1))));
                }
            }
        }
    }
    void undo_tiff(uint16_t* s) const {
        for (size_t i = g_.components; i < samples_; ++i) s[i] = static_cast<uint16_t>((s[i] + s[i - g_.components]) & max_);
    }
    // The row's differences packed into bytes; the samples stay undifferenced for the model.
    void redo_tiff_into(uint8_t* bytes) {
        uint16_t* d = rows_[2];  // free until end_row rotates it in
        for (size_t i = 0; i < samples_; ++i)
            d[i] = static_cast<uint16_t>(i < g_.components ? rows_[0][i] : (rows_[0][i] - rows_[0][i - g_.components]) & max_);
        pack(d, bytes);
    }

    void begin_row() {
        // The row two above is the oldest; it becomes the current one.
        uint16_t* cur = rows_[2];
        rows_[2] = rows_[1];
        rows_[1] = rows_[0];
        rows_[0] = cur;
        int16_t* r = resid_[1];
        resid_[1] = resid_[0];
        resid_[0] = r;
        const unsigned c = g_.components;
        for (unsigned k = 0; k < pad_; ++k) {
            rows_[0][static_cast<ptrdiff_t>(k) - static_cast<ptrdiff_t>(pad_)] = rows_[1][k % c];
            resid_[0][static_cast<ptrdiff_t>(k) - static_cast<ptrdiff_t>(pad_)] = 0;
        }
    }
    void end_row() {
        const unsigned c = g_.components;
        for (unsigned k = 0; k < pad_; ++k) {
            rows_[0][static_cast<ptrdiff_t>(k) - static_cast<ptrdiff_t>(pad_)] = rows_[0][k % c];
            rows_[0][samples_ + k] = rows_[0][samples_ - c + k % c];
            resid_[0][samples_ + k] = 0;
        }
        png_.next_row();
        ++row_;
    }

    template <unsigned V, class IO>
    void code_samples(IO& io, bool encoding) {
        const unsigned nc = g_.components;
        const ptrdiff_t C = nc;
        uint16_t* cur = rows_[0];
        const uint16_t* up = rows_[1];
        const uint16_t* up2 = rows_[2];
        int16_t* rc = resid_[0];
        const int16_t* ru = resid_[1];
        uint32_t ctx[CONTEXTS];
        unsigned c = 0;
        // Whole neighbouring pixels, all their channels, and the channels of this pixel so far.
        uint32_t pix_w = 0, pix_n = 0, pix_nw = 0, pix_ne = 0, pix_cur = 0;
        for (size_t i = 0; i < samples_; ++i) {
            const ptrdiff_t k = static_cast<ptrdiff_t>(i);
            const int W = cur[k - C], WW = cur[k - 2 * C], N = up[k], NW = up[k - C], NE = up[k + C];
            const int NN = up2[k], NNE = up2[k + C];
            const uint32_t cs = c;
            if (c == 0) {
                pix_w = pix_n = pix_nw = pix_ne = 0x51ED270Bu;
                for (unsigned j = 0; j < nc; ++j) {
                    const ptrdiff_t at = k + static_cast<ptrdiff_t>(j);
                    pix_w = hash_step(pix_w, cur[at - C]);
                    pix_n = hash_step(pix_n, up[at]);
                    pix_nw = hash_step(pix_nw, up[at - C]);
                    pix_ne = hash_step(pix_ne, up[at + C]);
                }
                pix_cur = 0;
            }
            unsigned mix_sel, apm_sel;
            uint32_t value = encoding ? cur[k] : 0;
            if (discrete_) {
                const int WWW = cur[k - 3 * C], WWWW = cur[k - 4 * C], NWW = up[k - 2 * C], NEE = up[k + 2 * C];
                const int NNW = up2[k - C];
                const uint32_t h = hash_step(0, cs);
                ctx[0] = hash_step(hash_step(hash_step(h, 1), W), N);
                ctx[1] = hash_step(hash_step(hash_step(ctx[0], NW), NE), 2);
                ctx[2] = hash_step(hash_step(hash_step(ctx[1], WW), NN), 3);
                uint32_t t = hash_step(hash_step(ctx[2], WWW), NWW);
                ctx[3] = hash_step(hash_step(hash_step(t, NEE), NNW), NNE);
                ctx[4] = hash_step(hash_step(hash_step(hash_step(h, 5), N), NE), NEE * 65536 + NNE);
                if (c > 0)
                    ctx[5] = hash_step(hash_step(hash_step(h, 6), cur[k - 1]), W * 65536 + N);
                else
                    ctx[5] = hash_step(hash_step(hash_step(h, 7), W * 65536 + WW), WWW * 65536 + WWWW);
                if (g_.indexed || g_.bits == 1) {
                    ctx[6] = hash_step(h, 8);
                } else {
                    // Few-level tone: the value the neighbours' plane predicts, and how rough they are.
                    const int mx = W > N ? W : N, mn = W > N ? N : W;
                    const int P = NW >= mx ? mn : (NW <= mn ? mx : W + N - NW);
                    const int rough = abs_i(N - NW) + abs_i(W - NW) + abs_i(NE - N);
                    ctx[6] = hash_step(hash_step(h, 16), P * 64 + (rough > 15 ? 15 : rough) * 2 + (c > 0 ? 1 : 0));
                    if (c > 0) ctx[4] = hash_step(hash_step(hash_step(h, 17), P), cur[k - 1] * 256 + cur[k - C - 1]);
                }
                // Length of the run of samples equal to W, up to 15.
                unsigned run = 0;
                while (run < 15 && static_cast<size_t>(run + 2) * nc <= i + nc &&
                       cur[k - static_cast<ptrdiff_t>(run + 1) * C] == W)
                    ++run;
                ctx[7] = hash_step(hash_step(hash_step(h, 9), run), W * 65536 + N);
                apm_sel = static_cast<unsigned>((W == N) | (N == NE) << 1 | (W == NW) << 2);
                mix_sel = apm_sel | (c > 0 ? 3u : 0u) << 3;
                uint32_t expected = 0;
                const unsigned mlen = match_.predict(expected);
                const uint32_t x = model_.template code<V>(io, value, g_.bits, ctx, mix_sel, apm_sel, expected, mlen, false);
                cur[k] = static_cast<uint16_t>(x);
            } else {
                const int s = static_cast<int>(shift_);
                // Median edge prediction: W or N across an edge, the plane through W, N, NW otherwise.
                const int mx = W > N ? W : N, mn = W > N ? N : W;
                const int P = NW >= mx ? mn : (NW <= mn ? mx : W + N - NW);
                const int rW = rc[k - C], rN = ru[k], rNW = ru[k - C], rNE = ru[k + C];
                const int rprev = c > 0 ? rc[k - 1] : 0;
                const int energy = (abs_i(rW) + abs_i(rN) + abs_i(rNW) + abs_i(rNE) + 2 * abs_i(rprev)) >> s;
                const int qe = static_cast<int>(quant_energy(energy >> 1));
                const uint32_t h = hash_step(0, cs);
                ctx[0] = hash_step(hash_step(h, 1),
                                   static_cast<uint32_t>((quant_diff((N - NW) >> s) + 8) * 256 +
                                                         (quant_diff((NW - W) >> s) + 8) * 16 + quant_diff((NE - N) >> s) + 8));
                ctx[1] = hash_step(hash_step(h, 2),
                                   static_cast<uint32_t>((quant_diff((W - P) >> s) + 8) * 4096 + (quant_diff((N - P) >> s) + 8) * 256 +
                                                         (quant_diff((NE - P) >> s) + 8) * 16 + qe));
                int cross_w = 0, cross_n = 0;
                if (c > 0) {
                    const int x1 = cur[k - 1];
                    cross_w = clamp_int(W + x1 - cur[k - C - 1], 0, max_);
                    cross_n = clamp_int(N + x1 - up[k - 1], 0, max_);
                    ctx[2] = hash_step(hash_step(h, 3),
                                       static_cast<uint32_t>((quant_diff((cross_w - P) >> s) + 8) * 4096 +
                                                             (quant_diff((cross_n - P) >> s) + 8) * 256 + (quant_diff(rprev >> s) + 8) * 16));
                } else {
                    ctx[2] = hash_step(hash_step(h, 4),
                                       static_cast<uint32_t>((quant_diff((WW - W) >> s) + 8) * 4096 +
                                                             (quant_diff((NN - N) >> s) + 8) * 256 + (quant_diff((NNE - NE) >> s) + 8) * 16 + qe));
                }
                ctx[3] = hash_step(hash_step(hash_step(hash_step(h, 5), W >> s), N >> s), P >> s);
                ctx[4] = hash_step(hash_step(hash_step(hash_step(hash_step(h, 6), pix_n), pix_w), pix_cur), P >> s);
                if (c > 0)
                    ctx[5] = hash_step(hash_step(hash_step(h, 7), static_cast<uint32_t>(clamp_int((cur[k - 1] - cur[k - C - 1]) >> s, -255, 255) + 256)),
                                       static_cast<uint32_t>((clamp_int((W - P) >> s, -255, 255) + 256) * 512 + clamp_int((N - P) >> s, -255, 255) + 256));
                else
                    ctx[5] = hash_step(hash_step(hash_step(hash_step(h, 8), W >> s), WW >> s), P >> s);
                ctx[6] = hash_step(hash_step(h, 9), static_cast<uint32_t>(qe * 65536 + (quant_diff(rW >> s) + 8) * 256 + (quant_diff(rN >> s) + 8) * 16 +
                                                                          quant_diff(rNW >> s) + 8));
                if (c > 0) {
                    const uint32_t prev2 = c > 1 ? cur[k - 2] : 0;
                    ctx[7] = hash_step(hash_step(hash_step(hash_step(h, 10), cur[k - 1] >> s), prev2 >> s), (W >> s) * 65536 + ((N >> s) << 8) + (P >> s));
                } else {
                    ctx[7] = hash_step(hash_step(hash_step(hash_step(h, 11), W >> s), N >> s), ((NW >> s) << 16) + ((NE >> s) << 8) + (P >> s));
                }
                mix_sel = static_cast<unsigned>(qe) | (c > 3 ? 3u : c) << 3;
                apm_sel = static_cast<unsigned>(qe);
                const int m = max_ + 1;
                const uint32_t z_found = encoding ? fold(cur[k] - P, m) : 0;
                uint32_t expected = 0;
                const unsigned mlen = match_.predict(expected);
                if (mlen) {
                    expected = fold(static_cast<int>(expected) - P, m);
                    ctx[6] = hash_step(hash_step(ctx[6], expected), mlen < 16 ? mlen : 16);
                }
                const uint32_t z = model_.template code<V>(io, z_found, g_.bits, ctx, mix_sel, apm_sel, expected, mlen, g_.bits == 8);
                const int r = (z & 1) ? -static_cast<int>((z + 1) >> 1) : static_cast<int>(z >> 1);
                const int x = (P + r + m) & max_;
                cur[k] = static_cast<uint16_t>(x);
                rc[k] = static_cast<int16_t>(clamp_int(r, -32768, 32767));
            }
            match_.update(cur[k]);
            pix_cur = hash_step(pix_cur, cur[k]);
            if (++c == nc) c = 0;
        }
    }

    static int abs_i(int v) { return v < 0 ? -v : v; }

    ImageGeometry g_;
    size_t row_bytes_ = 0, samples_ = 0, pad_ = 0, stride_ = 0;
    int max_ = 0;
    unsigned shift_ = 0, pad_bits_ = 0;
    bool discrete_ = false;
    unsigned version_ = MODEL_V1;
    uint32_t row_ = 0;
    std::unique_ptr<uint16_t[]> sample_buf_;
    std::unique_ptr<int16_t[]> resid_buf_;
    uint16_t* rows_[3] = {};  // current, above, two above; each with PAD pixels of margin
    int16_t* resid_[2] = {};  // prediction residuals of the current row and the one above
    PngRows png_;
    uint16_t pad_p_[8];
    BitModel model_;
    MatchModel match_;
};

}  // namespace

uint64_t image_row_bytes(const ImageGeometry& g) {
    if (!geometry_valid(g)) return 0;
    return (uint64_t{g.columns} * g.components * g.bits + 7) / 8;
}

uint64_t image_data_size(const ImageGeometry& g) {
    const uint64_t row = image_row_bytes(g);
    if (row == 0) return 0;
    return uint64_t{g.rows} * (row + (g.predictor == IMAGE_PREDICTOR_PNG ? 1 : 0));
}

namespace {

// Header of the coded form: the magic, then the geometry; the second form adds flags for the
// pixel rows and their layout.
constexpr uint8_t FLAG_INDEXED = 1, FLAG_PIXEL_ROWS = 2, FLAG_PIXEL_INDEXED = 4;

// The geometry of the pixel rows that g names, when the coder can model them (rows counted from
// the data); false when they are not usable and the predictor's rows are modelled instead.
bool pixel_geometry(const ImageGeometry& g, ImageGeometry& pg) {
    if (g.pixel_columns == 0) return false;
    if (g.predictor != IMAGE_PREDICTOR_PNG && g.predictor != IMAGE_PREDICTOR_NONE) return false;
    const uint64_t row = image_row_bytes(g);
    if (row == 0 || row * 8 != uint64_t{g.columns} * g.components * g.bits) return false;
    ImageGeometry p;
    p.columns = g.pixel_columns;
    p.rows = 1;
    p.components = g.pixel_components;
    p.bits = g.pixel_bits;
    p.indexed = g.pixel_indexed;
    const uint64_t pixel_row = image_row_bytes(p);
    if (pixel_row == 0 || pixel_row * 8 != uint64_t{p.columns} * p.components * p.bits) return false;
    const uint64_t total = row * g.rows;
    if (total % pixel_row != 0 || total / pixel_row > UINT32_MAX) return false;
    p.rows = static_cast<uint32_t>(total / pixel_row);
    pg = p;
    return true;
}

// The predictor's rows of g, their samples coded as the pixel rows of pg: a predictor row's
// filter byte is coded before the pixel rows that start within it, so that the decoder has
// the row's bytes when it must filter them again. Both sides hold less than a row of each kind.
class PixelRowCoder {
public:
    bool init(const ImageGeometry& g, const ImageGeometry& pg) {
        g_ = g;
        row_ = static_cast<size_t>(image_row_bytes(g));
        pixel_row_ = static_cast<size_t>(image_row_bytes(pg));
        png_ = g.predictor == IMAGE_PREDICTOR_PNG;
        buf_.reset(new (std::nothrow) uint8_t[row_ + pixel_row_]);
        pixels_.reset(new (std::nothrow) ImageRows);
        return buf_ && pixels_ && pixels_->init(pg, MODEL_V2) &&
               (!png_ || filter_.init(row_, (size_t{g.components} * g.bits + 7) / 8));
    }

    template <class IO>
    void encode(IO& io, const uint8_t* data) {
        const size_t step = row_ + (png_ ? 1 : 0);
        uint32_t unfiltered = 0;
        for (uint32_t r = 0; r < g_.rows; ++r) {
            if (png_) filter_.code_filter(io, data[size_t{r} * step]);
            while (starts_within(r)) {
                while (held_ < pixel_row_) {
                    const uint8_t* found = data + size_t{unfiltered} * step;
                    if (png_) {
                        filter_.unfilter(found[0], found + 1);
                        std::memcpy(&buf_[held_], filter_.raw(), row_);
                        filter_.next_row();
                    } else {
                        std::memcpy(&buf_[held_], found, row_);
                    }
                    held_ += row_;
                    ++unfiltered;
                }
                pixels_->encode_row(io, buf_.get());
                consume(pixel_row_);
                ++coded_;
            }
        }
    }

    // Decodes into out, laid out as g says; false when the coded bytes ran out.
    template <class IO>
    bool decode(IO& io, const RangeDecoder& dec, uint8_t* out) {
        const size_t step = row_ + (png_ ? 1 : 0);
        for (uint32_t r = 0; r < g_.rows; ++r) {
            const unsigned type = png_ ? filter_.code_filter(io, 0) : 0;
            while (starts_within(r)) {
                pixels_->decode_row(io, &buf_[held_]);
                held_ += pixel_row_;
                ++coded_;
            }
            if (dec.overrun()) return false;
            uint8_t* row = out + size_t{r} * step;
            if (png_) {
                std::memcpy(filter_.raw(), buf_.get(), row_);
                row[0] = static_cast<uint8_t>(type);
                filter_.filter(type, row + 1);
                filter_.next_row();
            } else {
                std::memcpy(row, buf_.get(), row_);
            }
            consume(row_);
        }
        return true;
    }

private:
    // Whether the next pixel row starts within predictor rows 0..r.
    bool starts_within(uint32_t r) const { return uint64_t{coded_} * pixel_row_ < (uint64_t{r} + 1) * row_; }
    void consume(size_t n) {
        std::memmove(buf_.get(), &buf_[n], held_ - n);
        held_ -= n;
    }

    ImageGeometry g_;
    size_t row_ = 0, pixel_row_ = 0, held_ = 0;
    uint32_t coded_ = 0;
    bool png_ = false;
    std::unique_ptr<uint8_t[]> buf_;  // unfiltered bytes not yet taken by the other side
    std::unique_ptr<ImageRows> pixels_;
    PngRows filter_;
};

// Reads a header; body is where the range coder's bytes start.
ImageResult read_header(const uint8_t* in, size_t size, ImageGeometry& g, unsigned& version, size_t& body) {
    ByteReader r{in, size};
    const uint8_t magic = r.byte();
    if (magic != IMAGE_MAGIC && magic != IMAGE_MAGIC_V2) return IMAGE_CORRUPT;
    version = magic == IMAGE_MAGIC ? MODEL_V1 : MODEL_V2;
    const uint64_t columns = r.varint(), rows = r.varint();
    const uint8_t components = r.byte(), bits = r.byte(), predictor = r.byte(), flags = r.byte();
    const uint8_t known = version == MODEL_V1 ? FLAG_INDEXED : FLAG_INDEXED | FLAG_PIXEL_ROWS | FLAG_PIXEL_INDEXED;
    if (r.bad || columns > UINT32_MAX || rows > UINT32_MAX || (flags & ~known) != 0) return IMAGE_CORRUPT;
    ImageGeometry read;
    read.columns = static_cast<uint32_t>(columns);
    read.rows = static_cast<uint32_t>(rows);
    read.components = components;
    read.bits = bits;
    read.predictor = static_cast<ImagePredictor>(predictor);
    read.indexed = (flags & FLAG_INDEXED) != 0;
    if (!geometry_valid(read)) return IMAGE_CORRUPT;
    if (flags & FLAG_PIXEL_ROWS) {
        const uint64_t pixel_columns = r.varint();
        const uint8_t pixel_components = r.byte(), pixel_bits = r.byte();
        if (r.bad || pixel_columns == 0 || pixel_columns > UINT32_MAX) return IMAGE_CORRUPT;
        read.pixel_columns = static_cast<uint32_t>(pixel_columns);
        read.pixel_components = pixel_components;
        read.pixel_bits = pixel_bits;
        read.pixel_indexed = (flags & FLAG_PIXEL_INDEXED) != 0;
        ImageGeometry pg;
        if (!pixel_geometry(read, pg)) return IMAGE_CORRUPT;
    } else if (flags & FLAG_PIXEL_INDEXED) {
        return IMAGE_CORRUPT;
    }
    g = read;
    body = r.pos;
    return IMAGE_OK;
}

}  // namespace

ImageResult image_encode(const ImageGeometry& g, const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    const uint64_t want = image_data_size(g);
    if (want == 0 || want != size) return IMAGE_UNSUPPORTED;
    ImageGeometry pg;
    const bool pixel_rows = pixel_geometry(g, pg);
    std::unique_ptr<ImageRows> rows;
    std::unique_ptr<PixelRowCoder> pixels;
    if (pixel_rows) {
        pixels.reset(new (std::nothrow) PixelRowCoder);
        if (!pixels || !pixels->init(g, pg)) return IMAGE_NO_MEMORY;
    } else {
        rows.reset(new (std::nothrow) ImageRows);
        if (!rows || !rows->init(g, MODEL_V2)) return IMAGE_NO_MEMORY;
    }
    const size_t start = out.size();
    try {
        out.push_back(IMAGE_MAGIC_V2);
        put_varint(out, g.columns);
        put_varint(out, g.rows);
        out.push_back(static_cast<uint8_t>(g.components));
        out.push_back(static_cast<uint8_t>(g.bits));
        out.push_back(static_cast<uint8_t>(g.predictor));
        out.push_back(static_cast<uint8_t>((g.indexed ? FLAG_INDEXED : 0) | (pixel_rows ? FLAG_PIXEL_ROWS : 0) |
                                           (pixel_rows && g.pixel_indexed ? FLAG_PIXEL_INDEXED : 0)));
        if (pixel_rows) {
            put_varint(out, g.pixel_columns);
            out.push_back(static_cast<uint8_t>(g.pixel_components));
            out.push_back(static_cast<uint8_t>(g.pixel_bits));
        }
        RangeEncoder enc(out);
        EncodeIO io{enc};
        if (pixel_rows) {
            pixels->encode(io, data);
        } else {
            const size_t step = rows->found_row_bytes();
            for (uint32_t y = 0; y < g.rows; ++y) rows->encode_row(io, data + size_t{y} * step);
        }
        enc.finish();
    } catch (const std::bad_alloc&) {
        out.resize(start);
        return IMAGE_NO_MEMORY;
    }
    return IMAGE_OK;
}

ImageResult image_coded_geometry(const uint8_t* in, size_t size, ImageGeometry& g) {
    unsigned version = 0;
    size_t body = 0;
    return read_header(in, size, g, version, body);
}

ImageResult image_decode(const uint8_t* in, size_t size, uint8_t* out, size_t out_size) {
    ImageGeometry g;
    unsigned version = 0;
    size_t body = 0;
    if (read_header(in, size, g, version, body) != IMAGE_OK || image_data_size(g) != out_size) return IMAGE_CORRUPT;
    RangeDecoder dec(in + body, size - body);
    DecodeIO io{dec};
    ImageGeometry pg;
    if (pixel_geometry(g, pg)) {
        std::unique_ptr<PixelRowCoder> pixels(new (std::nothrow) PixelRowCoder);
        if (!pixels || !pixels->init(g, pg)) return IMAGE_NO_MEMORY;
        if (!pixels->decode(io, dec, out)) return IMAGE_CORRUPT;
    } else {
        std::unique_ptr<ImageRows> rows(new (std::nothrow) ImageRows);
        if (!rows || !rows->init(g, version)) return IMAGE_NO_MEMORY;
        const size_t step = rows->found_row_bytes();
        for (uint32_t y = 0; y < g.rows; ++y) {
            rows->decode_row(io, out + size_t{y} * step);
            if (dec.overrun()) return IMAGE_CORRUPT;
        }
    }
    return dec.used_up() ? IMAGE_OK : IMAGE_CORRUPT;
}
