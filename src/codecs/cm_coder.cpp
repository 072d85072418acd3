// cm_coder.cpp - context-mixing byte coder: context and match models, mixers, secondary estimation
#include "codecs/cm_coder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codecs/range_coder.h"


namespace {


// The models shift negative values right and count on the sign being kept, as every compiler
// the project is built with does; the bytes written depend on it.
static_assert((-5 >> 1) == -3, "arithmetic right shift");

// The logistic function 4096 / (1 + e^(-d/256)) at every 128th d from -2048 to 2048; squash
// interpolates between these, so the tables are built without floating point.
constexpr int SQUASH_POINTS[33] = {1,    2,    4,    6,    10,   17,   27,   45,   74,   120,  194,
                                   311,  488,  747,  1102, 1546, 2048, 2550, 2994, 3349, 3608, 3785,
                                   3902, 3976, 4022, 4051, 4069, 4079, 4086, 4090, 4092, 4094, 4095};

struct Tables {
    int16_t squash[4096];   // at d + 2048: the chance of a 1 in 12 bits for a stretch of d
    int16_t stretch[4096];  // its inverse: ln(p / (1 - p)) in 256ths
    int32_t rate[1024];     // 65536 / (n + 1.5): how far a count of n moves toward a bit
    Tables() {
        for (int i = 0; i < 4096; ++i) {
            const int lo = i >> 7, w = i & 127;
            squash[i] = static_cast<int16_t>((SQUASH_POINTS[lo] * (128 - w) + SQUASH_POINTS[lo + 1] * w + 64) >> 7);
        }
        int p = 0;
        for (int d = -2047; d <= 2047; ++d) {
            const int v = squash[d + 2048];
            for (; p <= v; ++p) stretch[p] = static_cast<int16_t>(d);
        }
        for (; p < 4096; ++p) stretch[p] = 2047;
        for (int n = 0; n < 1024; ++n) rate[n] = 131072 / (2 * n + 3);
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

inline int squash(const Tables& t, int d) {
    if (d > 2047) d = 2047;
    if (d < -2047) d = -2047;
    return t.squash[d + 2048];
}

inline uint64_t mix64(uint64_t x) {
    x ^= x >> 31;
    x *= 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return x ^ (x >> 32);
}

inline uint64_t hash2(uint64_t a, uint64_t b) { return mix64(a * 0xD6E8FEB86659FD93ull + b + 0x632BE59BD9B4E019ull); }

// A probability of a 1 in 22 bits with a count of the bits it has seen (10 bits), moved by
// 1 / (count + 1.5) so that it starts fast and settles, up to `limit`.
inline int adaptive_p12(uint32_t v) { return static_cast<int>(v >> 20); }
inline void adaptive_update(const Tables& t, uint32_t& v, unsigned bit, unsigned limit) {
    const unsigned n = v & 1023;
    const int64_t p = v >> 10;
    const int64_t target = bit ? (1 << 22) - 1 : 0;
    const int64_t moved = p + (((target - p) * t.rate[n]) >> 16);
    v = static_cast<uint32_t>(moved << 10) | (n < limit ? n + 1 : n);
}
constexpr uint32_t ADAPTIVE_HALF = 1u << 31;

// A slot of a context model: the chance of a 1 in 16 bits, the last bits seen there (up to
// seven, behind a leading 1) and how many bits it has seen, saturating.
constexpr uint32_t SLOT_INIT = 0x80000100u;
constexpr unsigned SLOT_LIMIT = 255;
inline void slot_update(const Tables& t, uint32_t& s, unsigned bit) {
    const unsigned n = s & 255;
    unsigned h = (s >> 8) & 255;
    const int64_t p = s >> 16;
    const int64_t target = bit ? 65535 : 0;
    const int64_t moved = p + (((target - p) * t.rate[n]) >> 16);
    h = (h << 1) | bit;
    if (h >= 256) h = (h & 127) | 128;
    s = static_cast<uint32_t>(moved << 16) | (h << 8) | (n < SLOT_LIMIT ? n + 1 : n);
}

// The slots of one context for one half of a byte: the 15 nodes of the 4-bit tree, and a tag
// that tells whose they are.
struct alignas(64) Bucket {
    uint32_t tag;
    uint32_t slot[15];
};

// Secondary estimation: a probability refined by a context, through 33 points over its stretch
// of which the two nearest are interpolated, the nearer one trained.
class Apm {
public:
    bool allocate(size_t contexts) {
        t_.reset(new (std::nothrow) uint16_t[contexts * 33]);
        n_ = contexts;
        return t_ != nullptr;
    }
    void reset(const Tables& tb) {
        for (size_t c = 0; c < n_; ++c)
            for (int j = 0; j < 33; ++j)
                t_[c * 33 + static_cast<size_t>(j)] = static_cast<uint16_t>(squash(tb, (j - 16) * 128) * 16);
    }
    // p: 12 bits; returns 16 bits.
    int refine(const Tables& tb, int p, size_t ctx) {
        const int s = tb.stretch[p] + 2048;
        const int lo = s >> 7, w = s & 127;
        const size_t base = ctx * 33 + static_cast<size_t>(lo);
        at_ = base + static_cast<size_t>(w >> 6);
        return (t_[base] * (128 - w) + t_[base + 1] * w) >> 7;
    }
    void update(unsigned bit) {
        const int v = t_[at_];
        const int target = bit ? 65535 : 0;
        t_[at_] = static_cast<uint16_t>(v + ((target - v) >> 6));
    }

private:
    std::unique_ptr<uint16_t[]> t_;
    size_t n_ = 0;
    size_t at_ = 0;
};

// A logistic mixer: weights (16.16) per set, one set chosen per bit.
template <unsigned N>
class Mixer {
public:
    bool allocate(size_t sets) {
        w_.reset(new (std::nothrow) int32_t[sets * N]);
        sets_ = sets;
        return w_ != nullptr;
    }
    void reset(int32_t initial) { std::fill(w_.get(), w_.get() + sets_ * N, initial); }
    // Returns the mixed stretch; p12() the probability.
    int mix(const Tables& t, const int* __restrict x, size_t set) {
        cur_ = w_.get() + set * N;
        const int32_t* __restrict w = cur_;
        // Weights stay within 2^19 and inputs within 2^11, so each product fits after the
        // shift and the sum of them fits 32 bits.
        int32_t s = 0;
        for (unsigned i = 0; i < N; ++i) s += (x[i] * (w[i] >> 3)) >> 13;
        const int d = std::max(-2047, std::min(2047, s));
        p_ = squash(t, d);
        return d;
    }
    int p12() const { return p_; }
    void update(const int* __restrict x, unsigned bit, int rate) {
        const int e = (static_cast<int>(bit) << 12) - p_;
        // A bit predicted this well teaches the weights next to nothing.
        if (e > -ERR_SKIP && e < ERR_SKIP) return;
        const int err = e * rate;
        int32_t* __restrict w = cur_;
        for (unsigned i = 0; i < N; ++i)
            w[i] = std::max(-WEIGHT_MAX, std::min(WEIGHT_MAX, w[i] + ((x[i] * err) >> 16)));
    }
    static constexpr int32_t WEIGHT_MAX = (1 << 19) - 1;
    static constexpr int ERR_SKIP = 24;

private:
    std::unique_ptr<int32_t[]> w_;
    size_t sets_ = 0;
    int32_t* cur_ = nullptr;
    int p_ = 2048;
};

// A logistic mixer on 16-bit inputs and weights (1.0 = 16384), for format 2: 16-bit products
// are what every vector unit multiplies fastest, so the loops vectorise on any target. Its rate
// matches Mixer's at err_scale 4.
template <unsigned N>
class Mixer16 {
public:
    bool allocate(size_t sets) {
        w_.reset(new (std::nothrow) int16_t[sets * N]);
        sets_ = sets;
        return w_ != nullptr;
    }
    void reset(int16_t initial) { std::fill(w_.get(), w_.get() + sets_ * N, initial); }
    int mix(const Tables& t, const int16_t* __restrict x, size_t set) {
        cur_ = w_.get() + set * N;
        const int16_t* __restrict w = cur_;
        // Inputs within 2^11 and weights within 2^15: the sum of N < 16 products fits 32 bits.
        int32_t s = 0;
        for (unsigned i = 0; i < N; ++i) s += int32_t(x[i]) * w[i];
        const int d = std::max(-2047, std::min(2047, s >> 14));
        p_ = squash(t, d);
        return d;
    }
    int p12() const { return p_; }
    void update(const int16_t* __restrict x, unsigned bit, int err_scale) {
        const int e = (static_cast<int>(bit) << 12) - p_;
        if (e > -ERR_SKIP && e < ERR_SKIP) return;
        const int32_t err = e * err_scale;
        int16_t* __restrict w = cur_;
        for (unsigned i = 0; i < N; ++i) {
            const int32_t v = w[i] + ((int32_t(x[i]) * err + 32768) >> 16);
            w[i] = static_cast<int16_t>(std::max(-32767, std::min(32767, v)));
        }
    }
    static constexpr int ERR_SKIP = 24;

private:
    std::unique_ptr<int16_t[]> w_;
    size_t sets_ = 0;
    int16_t* cur_ = nullptr;
    int p_ = 2048;
};

// Context models, in the order of their inputs.
enum : unsigned {
    CTX_O0,
    CTX_O1,
    CTX_O2,
    CTX_O3,
    CTX_O4,
    CTX_O16,
    CTX_O6,
    CTX_O8,
    CTX_WORD,
    CTX_WORDS,
    CTX_SPARSE1,
    CTX_SPARSE2,
    CTX_PDF_TOKEN,
    CTX_PDF_OPS,
    CTX_RECORD,
    CTX_COLUMN,
    CTX_COUNT
};
constexpr unsigned MATCH_INPUTS = 2;
// Padded to a multiple of 8 (the last ones stay 0), so that the mixers' loops vectorize.
constexpr unsigned INPUTS = (2 * CTX_COUNT + MATCH_INPUTS + 1 + 7) / 8 * 8;
constexpr unsigned BIAS = 2 * CTX_COUNT + MATCH_INPUTS;
constexpr unsigned FINAL_INPUTS = 4;

// Shortest repeat the match model looks for, and how far back it checks one it found.
constexpr unsigned MATCH_MIN = 5;
constexpr unsigned MATCH_VERIFY = 32;
constexpr uint32_t MATCH_LEN_MAX = 65535;

// Record lengths looked for, and the votes that make one.
constexpr uint32_t RECORD_MIN = 16;
constexpr uint32_t RECORD_MAX = 1u << 16;
constexpr unsigned RECORD_VOTES = 4;

// What the token under way in PDF content is.
enum TokenKind : uint8_t {
    TOKEN_NONE = 0,
    TOKEN_NUMBER = 1,
    TOKEN_NAME = 2,
    TOKEN_WORD = 3,  // an operator or keyword
    TOKEN_STRING = 4,
    TOKEN_HEX = 5,
    TOKEN_COMMENT = 6,
    TOKEN_ARRAY = 7,  // just after '[' or ']'
};

inline bool is_pdf_space(unsigned c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0; }
inline bool is_pdf_delim(unsigned c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
           c == '%';
}
inline bool is_letter(unsigned c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

unsigned length_bucket(uint32_t len) {
    if (len < 16) return len;
    unsigned bits = 0;
    while ((len >> bits) > 1) ++bits;  // floor(log2(len)), at least 4
    return std::min(31u, 16 + (bits - 4) * 2 + ((len >> (bits - 1)) & 1));
}

// The bucket of hash h in a table of mask + 1 buckets: of the two that the hash's low bits name,
// the one its tag marks, else the one whose first node has seen fewer bits, emptied for it.
Bucket* bucket_find(Bucket* buckets, size_t mask, uint64_t h) {
    const size_t i = static_cast<size_t>(h) & mask;
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    Bucket* a = &buckets[i];
    if (a->tag == tag) return a;
    Bucket* b = &buckets[i ^ 1];
    if (b->tag == tag) return b;
    Bucket* r = (a->slot[0] & 255) <= (b->slot[0] & 255) ? a : b;
    r->tag = tag;
    std::fill(r->slot, r->slot + 15, SLOT_INIT);
    return r;
}

// What both models know of the bytes so far: the history, the words, the PDF content tokens
// and the record length.
struct ByteState {
    // History: prime[0, prime_n) then data, pos bytes of it known.
    const uint8_t* prime = nullptr;
    size_t prime_n = 0;
    const uint8_t* data = nullptr;
    uint32_t pos = 0;
    uint64_t last8 = 0;  // the last eight bytes, the latest lowest
    uint64_t older = 0;  // the eight bytes before those

    // Words.
    uint64_t word = 0, prev_word = 0;

    // PDF content tokens.
    TokenKind kind = TOKEN_NONE;
    uint64_t token = 0;  // hash of the token's bytes so far
    unsigned token_len = 0;
    unsigned nesting = 0;  // parentheses open in a string
    bool escape = false;
    uint64_t op1 = 0, op2 = 0;  // the last two operators
    unsigned operands = 0;      // tokens since the last operator

    // Records: the distance at which bytes keep recurring (an image's row, a table's entry).
    uint32_t last_at[256] = {};
    uint32_t last_gap[256] = {};
    uint32_t record = 0, candidate = 0;
    unsigned votes = 0;

    uint8_t at(uint32_t i) const { return i < prime_n ? prime[i] : data[i - prime_n]; }

    void end_token() {
        if (kind == TOKEN_WORD) {
            op2 = op1;
            op1 = token;
            operands = 0;
        } else if (kind != TOKEN_NONE) {
            ++operands;
        }
        kind = TOKEN_NONE;
        token = 0;
        token_len = 0;
    }

    void take_token_byte(unsigned c) {
        token = hash2(token, c);
        ++token_len;
    }

    void tokenize(unsigned c) {
        switch (kind) {
            case TOKEN_STRING:
                take_token_byte(c);
                if (escape) {
                    escape = false;
                } else if (c == '\\') {
                    escape = true;
                } else if (c == '(') {
                    ++nesting;
                } else if (c == ')' && --nesting == 0) {
                    end_token();
                }
                return;
            case TOKEN_HEX:
                if (c == '>') {
                    end_token();
                } else {
                    take_token_byte(c);
                }
                return;
            case TOKEN_COMMENT:
                if (c == '\n' || c == '\r') kind = TOKEN_NONE;
                return;
            default:
                break;
        }
        if (is_pdf_space(c)) {
            end_token();
        } else if (is_pdf_delim(c)) {
            end_token();
            if (c == '(') {
                kind = TOKEN_STRING;
                nesting = 1;
            } else if (c == '<') {
                kind = TOKEN_HEX;
            } else if (c == '/') {
                kind = TOKEN_NAME;
            } else if (c == '%') {
                kind = TOKEN_COMMENT;
            } else if (c == '[' || c == ']') {
                kind = TOKEN_ARRAY;
            }
            take_token_byte(c);
        } else {
            if (kind == TOKEN_ARRAY) end_token();
            if (kind == TOKEN_NONE)
                kind = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' ? TOKEN_NUMBER : TOKEN_WORD;
            take_token_byte(c);
        }
    }

    // A byte that recurs at the distance it last recurred at votes for that distance as the
    // record length; one that wins RECORD_VOTES votes in a row of the candidates becomes it.
    void record_byte(unsigned c) {
        const uint32_t gap = pos - last_at[c];
        if (last_at[c] != 0 && gap == last_gap[c] && gap >= RECORD_MIN && gap <= RECORD_MAX) {
            if (gap == candidate) {
                if (++votes >= RECORD_VOTES) record = candidate;
            } else {
                candidate = gap;
                votes = 1;
            }
        }
        last_gap[c] = gap;
        last_at[c] = pos;
    }

    // After byte c: the history, the words, the tokens and the records.
    void take_byte(unsigned c) {
        record_byte(c);
        ++pos;
        older = (older << 8) | (last8 >> 56);
        last8 = (last8 << 8) | c;
        if (is_letter(c)) {
            word = hash2(word, c);
        } else if (word != 0) {
            prev_word = word;
            word = 0;
        }
        tokenize(c);
    }

    void reset_bytes(const uint8_t* prime_bytes, size_t prime_size, const uint8_t* data_bytes) {
        prime = prime_bytes;
        prime_n = prime_size;
        data = data_bytes;
        pos = 0;
        last8 = older = 0;
        word = prev_word = 0;
        kind = TOKEN_NONE;
        token = 0;
        token_len = nesting = operands = 0;
        escape = false;
        op1 = op2 = 0;
        std::fill(last_at, last_at + 256, 0u);
        std::fill(last_gap, last_gap + 256, 0u);
        record = candidate = 0;
        votes = 0;
    }
};

// The steps of one bit, the same for both models: the next half byte's buckets are asked for
// (prefetch) before the models learn the bit, and looked up once they have; then the next bit
// is predicted. Nothing that learn reads is changed by byte_done, and the buckets are looked up
// only after the slots were updated, so the order changes no result. Model gives byte_done,
// prefetch, lookup, learn(bit, slot) and predict.
template <typename Model>
struct BitSteps : ByteState {
    unsigned c0 = 1;   // the byte's bits so far behind a leading 1
    unsigned nib = 1;  // the same within the current half
    unsigned bitpos = 0;

    void update(unsigned bit) {
        Model& m = static_cast<Model&>(*this);
        const unsigned slot = nib - 1;
        const unsigned next_c0 = (c0 << 1) | bit;
        const unsigned next_bitpos = bitpos + 1;
        if (next_bitpos == 8) {
            m.byte_done(next_c0 & 255);
            c0 = 1;
            m.prefetch();
        } else if (next_bitpos == 4) {
            c0 = next_c0;
            m.prefetch();
        }
        m.learn(bit, slot);
        if (next_bitpos == 8) {
            nib = 1;
            bitpos = 0;
            m.lookup();
        } else if (next_bitpos == 4) {
            nib = 1;
            bitpos = 4;
            m.lookup();
        } else {
            c0 = next_c0;
            nib = (nib << 1) | bit;
            bitpos = next_bitpos;
        }
        m.predict();
    }

    // Starts the models on the first byte after the priming.
    void begin() {
        Model& m = static_cast<Model&>(*this);
        m.prefetch();
        m.lookup();
        m.predict();
    }
};

// The format-1 model, kept as it was written: released containers hold its streams.
struct Model1 : BitSteps<Model1> {
    const Tables& t = tables();

    // Tables, kept from stream to stream.
    uint8_t mem_log = 0xFF;
    std::unique_ptr<Bucket[]> buckets;
    size_t bucket_mask = 0;
    std::unique_ptr<uint32_t[]> match_table;
    size_t match_mask = 0;
    bool small_tables = false;             // those below, whose size does not depend on mem_log
    std::unique_ptr<uint32_t[]> indirect;  // CTX_COUNT x 256 bit histories' probabilities
    uint32_t match_sm[64];
    Mixer<INPUTS> mix_order, mix_match, mix_token;
    Mixer<FINAL_INPUTS> mix_final;
    Apm apm_order1, apm_order2, apm_match;

    // Within the byte under way.
    uint64_t ctx[CTX_COUNT] = {};
    Bucket* cur[CTX_COUNT] = {};
    uint64_t next_hash[CTX_COUNT] = {};
    int x[INPUTS] = {};
    int xf[FINAL_INPUTS] = {};
    int p16 = 32768;

    // Match model.
    uint32_t match_ptr = 0, match_len = 0;
    unsigned expected = 0;  // the predicted byte, with a leading 1
    unsigned match_state_ = 0;  // 0, or 1 + the length's bucket * 2 + the bit it predicts

    bool allocate(uint8_t log) {
        if (log == mem_log) return true;
        mem_log = 0xFF;
        buckets.reset();
        match_table.reset();
        const size_t nb = (size_t(1) << (20 + log)) / sizeof(Bucket);
        const size_t nm = (size_t(1) << (18 + log)) / sizeof(uint32_t);
        buckets.reset(new (std::nothrow) Bucket[nb]);
        match_table.reset(new (std::nothrow) uint32_t[nm]);
        if (!buckets || !match_table) return false;
        if (!small_tables) {
            indirect.reset(new (std::nothrow) uint32_t[CTX_COUNT * 256]);
            small_tables = indirect && mix_order.allocate(256) && mix_match.allocate(65 * 8) &&
                           mix_token.allocate(256) && mix_final.allocate(256) && apm_order1.allocate(256) &&
                           apm_order2.allocate(65536) && apm_match.allocate(65 * 256);
            if (!small_tables) return false;
        }
        bucket_mask = nb - 1;
        match_mask = nm - 1;
        mem_log = log;
        return true;
    }

    void reset(const uint8_t* prime_bytes, size_t prime_size, const uint8_t* data_bytes) {
        for (size_t i = 0; i <= bucket_mask; ++i) {
            buckets[i].tag = 0;
            std::fill(buckets[i].slot, buckets[i].slot + 15, SLOT_INIT);
        }
        std::fill(match_table.get(), match_table.get() + match_mask + 1, 0u);
        std::fill(indirect.get(), indirect.get() + CTX_COUNT * 256, ADAPTIVE_HALF);
        std::fill(match_sm, match_sm + 64, ADAPTIVE_HALF);
        mix_order.reset(1 << 14);
        mix_match.reset(1 << 14);
        mix_token.reset(1 << 14);
        mix_final.reset(1 << 14);
        apm_order1.reset(t);
        apm_order2.reset(t);
        apm_match.reset(t);
        reset_bytes(prime_bytes, prime_size, data_bytes);
        c0 = nib = 1;
        bitpos = 0;
        match_ptr = match_len = 0;
        expected = 0;
        contexts();
    }

    Bucket* find(uint64_t h) { return bucket_find(buckets.get(), bucket_mask, h); }

    void match_byte(unsigned c) {
        if (match_len > 0) {
            if (at(match_ptr) == c) {
                if (match_len < MATCH_LEN_MAX) ++match_len;
                ++match_ptr;
            } else {
                match_len = 0;
            }
        }
        if (pos < MATCH_MIN) return;
        const size_t h = static_cast<size_t>(mix64((last8 & 0xFFFFFFFFFFull) + 1)) & match_mask;
        if (match_len == 0) {
            const uint32_t cand = match_table[h];
            if (cand > 0) {
                unsigned n = 0;
                while (n < MATCH_VERIFY && n < cand && at(cand - 1 - n) == at(pos - 1 - n)) ++n;
                if (n >= MATCH_MIN) {
                    match_len = n;
                    match_ptr = cand;
                }
            }
        }
        match_table[h] = pos;
    }

    // After byte c: the history, the word and token state, the match, the contexts.
    void byte_done(unsigned c) {
        take_byte(c);
        match_byte(c);
        contexts();
    }

    void contexts() {
        const uint64_t b = last8;
        const unsigned c1 = static_cast<unsigned>(b & 255);
        ctx[CTX_O0] = 0;
        ctx[CTX_O1] = b & 0xFF;
        ctx[CTX_O2] = b & 0xFFFF;
        ctx[CTX_O3] = b & 0xFFFFFF;
        ctx[CTX_O4] = b & 0xFFFFFFFF;
        ctx[CTX_O16] = hash2(b, older);
        ctx[CTX_O6] = b & 0xFFFFFFFFFFFFull;
        ctx[CTX_O8] = b;
        ctx[CTX_WORD] = hash2(word, is_letter(c1) ? 0 : c1);
        ctx[CTX_WORDS] = hash2(word, prev_word);
        ctx[CTX_SPARSE1] = (b >> 8) & 0xFFFF;
        ctx[CTX_SPARSE2] = ((b >> 16) & 0xFF) | ((b >> 40) & 0xFF) << 8;
        ctx[CTX_PDF_TOKEN] = hash2(hash2(op1, std::min(operands, 7u) | unsigned(kind) << 4), token);
        ctx[CTX_PDF_OPS] = hash2(hash2(op1, op2), std::min(operands, 7u) | unsigned(kind) << 4 |
                                                      std::min(token_len, 15u) << 8 | uint64_t(c1) << 12);
        if (record != 0 && pos >= 2 * record) {
            const unsigned above = at(pos - record), above2 = at(pos - 2 * record);
            ctx[CTX_RECORD] = hash2(record, above | c1 << 8);
            ctx[CTX_COLUMN] = hash2(record, above | above2 << 8 | uint64_t(at(pos - record + 1)) << 16);
        } else {
            ctx[CTX_RECORD] = ctx[CTX_COLUMN] = 0;
        }
        for (unsigned i = 0; i < CTX_COUNT; ++i) ctx[i] = hash2(ctx[i], i);
        expected = match_len > 0 ? 256u | at(match_ptr) : 0;
    }

    // The buckets of every context for the half byte starting now: their hashes and a prefetch
    // of each (prefetch), then, once the work that does not need them is done, the buckets
    // themselves (lookup), so that their cache misses overlap with that work.
    void prefetch() {
        for (unsigned i = 0; i < CTX_COUNT; ++i) {
            next_hash[i] = hash2(ctx[i], c0);
#if defined(__GNUC__)
            __builtin_prefetch(&buckets[static_cast<size_t>(next_hash[i]) & bucket_mask & ~size_t(1)]);
#endif
        }
    }
    void lookup() {
        for (unsigned i = 0; i < CTX_COUNT; ++i) cur[i] = find(next_hash[i]);
    }

    void predict() {
        const Tables& tb = t;
        const unsigned slot = nib - 1;
        for (unsigned i = 0; i < CTX_COUNT; ++i) {
            const uint32_t s = cur[i]->slot[slot];
            x[2 * i] = tb.stretch[s >> 20];
            x[2 * i + 1] = tb.stretch[adaptive_p12(indirect[i * 256 + ((s >> 8) & 255)])];
        }
        unsigned match_state = 0;
        if (expected != 0 && (expected >> (8 - bitpos)) == c0) {
            const unsigned bit = (expected >> (7 - bitpos)) & 1;
            const unsigned q = length_bucket(match_len);
            match_state = 1 + q * 2 + bit;
            x[2 * CTX_COUNT] = tb.stretch[adaptive_p12(match_sm[q * 2 + bit])];
            const int strength = static_cast<int>(std::min<uint32_t>(match_len, 32)) * 64;
            x[2 * CTX_COUNT + 1] = bit ? strength : -strength;
        } else {
            x[2 * CTX_COUNT] = 0;
            x[2 * CTX_COUNT + 1] = 0;
        }
        x[BIAS] = 256;
        match_state_ = match_state;

        xf[0] = mix_order.mix(tb, x, c0);
        xf[1] = mix_match.mix(tb, x, match_state * 8 + bitpos);
        xf[2] = mix_token.mix(tb, x, (unsigned(kind) * 4 + std::min(operands, 3u)) * 8 + bitpos);
        xf[3] = 256;
        mix_final.mix(tb, xf, c0);
        const int pm = mix_final.p12();
        const unsigned c1 = static_cast<unsigned>(last8 & 255);
        const unsigned c2 = static_cast<unsigned>((last8 >> 8) & 255);
        const int a1 = apm_order1.refine(tb, pm, c0);
        int p = (pm * 16 + a1 * 3) >> 2;
        const int a2 = apm_order2.refine(tb, p >> 4, (c0 | c1 << 8) ^ (c2 << 4 & 0xFF00));
        const int a3 = apm_match.refine(tb, pm, match_state * 256 + c0);
        p = (p * 2 + a2 * 3 + a3 * 3) >> 3;
        p16 = std::max(32, std::min(65535 - 32, p));
    }

    // What the bit teaches the models, in the slots of the current half byte.
    void learn(unsigned bit, unsigned slot) {
        const Tables& tb = t;
        for (unsigned i = 0; i < CTX_COUNT; ++i) {
            uint32_t& s = cur[i]->slot[slot];
            adaptive_update(tb, indirect[i * 256 + ((s >> 8) & 255)], bit, 1023);
            slot_update(tb, s, bit);
        }
        if (match_state_ != 0) adaptive_update(tb, match_sm[match_state_ - 1], bit, 1023);
        mix_order.update(x, bit, 16);
        mix_match.update(x, bit, 16);
        mix_token.update(x, bit, 16);
        mix_final.update(xf, bit, 8);
        apm_order1.update(bit);
        apm_order2.update(bit);
        apm_match.update(bit);
    }
};

// Format 2: the models that measured worth their time, in fewer lookups. Orders 0 and 1 live in
// a small table of their own, indexed directly; orders 2, 3, 4 and 6, the PDF token and the
// record share the hashed buckets (each model's worth measured by leaving it out: the word
// model's was none). Two mixers on 16-bit weights, one selected by the bits of the byte so far
// and the token, one by the match, averaged; two secondary estimations (the bits so far with
// the last byte's high half, and the match). The match table's entry is asked for a byte ahead.
namespace v2 {

enum : unsigned { O0, O1, O2, O3, O4, O6, TOKEN, RECORD, MODELS };
constexpr unsigned DIRECT = 2;  // O0 and O1, in the direct table
constexpr unsigned NIBBLE_BUCKETS = 17;  // the first half byte's, then one per value of the first half
constexpr unsigned MATCH_INPUTS = 2;
constexpr unsigned INPUTS = (2 * MODELS + MATCH_INPUTS + 1 + 7) / 8 * 8;
constexpr unsigned BIAS = 2 * MODELS + MATCH_INPUTS;
// A longer shortest repeat than format 1's: the context models predict the short ones as well.
constexpr unsigned MATCH_MIN = 6;

// One multiply and a fold: the buckets' index takes the low bits, their tag the high ones.
inline uint64_t nibble_hash(uint64_t ctx, unsigned c0) {
    const uint64_t x = (ctx ^ (uint64_t(c0) * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull;
    return x ^ (x >> 29);
}

}  // namespace v2

struct Model2 : BitSteps<Model2> {
    const Tables& t = tables();

    uint8_t mem_log = 0xFF;
    std::unique_ptr<Bucket[]> buckets;
    size_t bucket_mask = 0;
    std::unique_ptr<uint32_t[]> match_table;
    unsigned match_shift = 64;
    bool small_tables = false;
    std::unique_ptr<Bucket[]> direct;      // order 0's buckets, then order 1's, 17 per context
    std::unique_ptr<uint32_t[]> indirect;  // MODELS x 256 bit histories' probabilities
    uint32_t match_sm[64];
    Mixer16<v2::INPUTS> mix_order, mix_match;
    Apm apm_order1, apm_match;

    uint64_t ctx[v2::MODELS] = {};
    uint64_t next_hash[v2::MODELS] = {};
    Bucket* cur[v2::MODELS] = {};
    int16_t x[v2::INPUTS] = {};
    int p16 = 32768;

    uint32_t match_ptr = 0, match_len = 0;
    size_t match_next = 0;
    unsigned expected = 0;
    unsigned match_state_ = 0;

    bool allocate(uint8_t log) {
        if (log == mem_log) return true;
        mem_log = 0xFF;
        buckets.reset();
        match_table.reset();
        const size_t nb = (size_t(1) << (20 + log)) / sizeof(Bucket);
        const unsigned match_bits = 16 + log;  // a quarter of the buckets' bytes
        buckets.reset(new (std::nothrow) Bucket[nb]);
        match_table.reset(new (std::nothrow) uint32_t[size_t(1) << match_bits]);
        if (!buckets || !match_table) return false;
        if (!small_tables) {
            direct.reset(new (std::nothrow) Bucket[257 * v2::NIBBLE_BUCKETS]);
            indirect.reset(new (std::nothrow) uint32_t[v2::MODELS * 256]);
            small_tables = direct && indirect && mix_order.allocate(256 * 32) && mix_match.allocate(65 * 8) &&
                           apm_order1.allocate(4096) && apm_match.allocate(65 * 256);
            if (!small_tables) return false;
        }
        bucket_mask = nb - 1;
        match_shift = 64 - match_bits;
        mem_log = log;
        return true;
    }

    void reset(const uint8_t* prime_bytes, size_t prime_size, const uint8_t* data_bytes) {
        for (size_t i = 0; i <= bucket_mask; ++i) {
            buckets[i].tag = 0;
            std::fill(buckets[i].slot, buckets[i].slot + 15, SLOT_INIT);
        }
        for (size_t i = 0; i < 257 * v2::NIBBLE_BUCKETS; ++i) std::fill(direct[i].slot, direct[i].slot + 15, SLOT_INIT);
        std::fill(match_table.get(), match_table.get() + (size_t(1) << (64 - match_shift)), 0u);
        std::fill(indirect.get(), indirect.get() + v2::MODELS * 256, ADAPTIVE_HALF);
        std::fill(match_sm, match_sm + 64, ADAPTIVE_HALF);
        mix_order.reset(4096);
        mix_match.reset(4096);
        apm_order1.reset(t);
        apm_match.reset(t);
        reset_bytes(prime_bytes, prime_size, data_bytes);
        c0 = nib = 1;
        bitpos = 0;
        match_ptr = match_len = 0;
        match_next = 0;
        expected = 0;
        contexts();
    }

    void match_byte(unsigned c) {
        if (match_len > 0) {
            if (at(match_ptr) == c) {
                if (match_len < MATCH_LEN_MAX) ++match_len;
                ++match_ptr;
            } else {
                match_len = 0;
            }
        }
        // The entry of the six bytes before c, asked for a byte ago, so that its cache miss
        // overlapped with coding c: it names the byte after their latest occurrence.
        if (pos > v2::MATCH_MIN) {
            uint32_t& entry = match_table[match_next];
            const uint32_t cand = entry;
            if (match_len == 0 && cand > 0 && at(cand) == c) {
                unsigned n = 0;
                while (n < MATCH_VERIFY && n < cand && at(cand - 1 - n) == at(pos - 2 - n)) ++n;
                if (n >= v2::MATCH_MIN) {
                    match_len = n + 1;
                    match_ptr = cand + 1;
                }
            }
            entry = pos - 1;
        }
        if (pos >= v2::MATCH_MIN) {
            match_next = static_cast<size_t>(((last8 & 0xFFFFFFFFFFFFull) * 0x9E3779B97F4A7C15ull) >> match_shift);
#if defined(__GNUC__)
            __builtin_prefetch(&match_table[match_next]);
#endif
        }
    }

    void byte_done(unsigned c) {
        take_byte(c);
        match_byte(c);
        contexts();
    }

    void contexts() {
        const uint64_t b = last8;
        const unsigned c1 = static_cast<unsigned>(b & 255);
        ctx[v2::O2] = b & 0xFFFF;
        ctx[v2::O3] = b & 0xFFFFFF;
        ctx[v2::O4] = b & 0xFFFFFFFF;
        ctx[v2::O6] = b & 0xFFFFFFFFFFFFull;
        ctx[v2::TOKEN] = hash2(hash2(op1, std::min(operands, 7u) | unsigned(kind) << 4), token);
        ctx[v2::RECORD] = record != 0 && pos >= 2 * record ? hash2(record, at(pos - record) | c1 << 8) : 0;
        for (unsigned i = v2::DIRECT; i < v2::MODELS; ++i) ctx[i] = hash2(ctx[i], i);
        expected = match_len > 0 ? 256u | at(match_ptr) : 0;
    }

    void prefetch() {
        for (unsigned i = v2::DIRECT; i < v2::MODELS; ++i) {
            next_hash[i] = v2::nibble_hash(ctx[i], c0);
#if defined(__GNUC__)
            __builtin_prefetch(&buckets[static_cast<size_t>(next_hash[i]) & bucket_mask & ~size_t(1)]);
#endif
        }
    }
    void lookup() {
        const size_t half = c0 == 1 ? 0 : 1 + (c0 & 15);
        cur[v2::O0] = &direct[half];
        cur[v2::O1] = &direct[(1 + (last8 & 255)) * v2::NIBBLE_BUCKETS + half];
        for (unsigned i = v2::DIRECT; i < v2::MODELS; ++i) cur[i] = bucket_find(buckets.get(), bucket_mask, next_hash[i]);
    }

    void predict() {
        const Tables& tb = t;
        const unsigned slot = nib - 1;
        for (unsigned i = 0; i < v2::MODELS; ++i) {
            const uint32_t s = cur[i]->slot[slot];
            x[2 * i] = tb.stretch[s >> 20];
            x[2 * i + 1] = tb.stretch[adaptive_p12(indirect[i * 256 + ((s >> 8) & 255)])];
        }
        unsigned match_state = 0;
        if (expected != 0 && (expected >> (8 - bitpos)) == c0) {
            const unsigned bit = (expected >> (7 - bitpos)) & 1;
            const unsigned q = length_bucket(match_len);
            match_state = 1 + q * 2 + bit;
            x[2 * v2::MODELS] = tb.stretch[adaptive_p12(match_sm[q * 2 + bit])];
            const int strength = static_cast<int>(std::min<uint32_t>(match_len, 32)) * 64;
            x[2 * v2::MODELS + 1] = static_cast<int16_t>(bit ? strength : -strength);
        } else {
            x[2 * v2::MODELS] = 0;
            x[2 * v2::MODELS + 1] = 0;
        }
        x[v2::BIAS] = 256;
        match_state_ = match_state;

        // The two mixers' average: a mixer over them gained nothing that paid its time.
        const int pm = squash(tb, (mix_order.mix(tb, x, c0 | (unsigned(kind) * 4 + std::min(operands, 3u)) << 8) + mix_match.mix(tb, x, match_state * 8 + bitpos)) >> 1);
        const unsigned c1 = static_cast<unsigned>(last8 & 255);
        const int a1 = apm_order1.refine(tb, pm, c0 | (c1 & 0xF0) << 4);
        const int a2 = apm_match.refine(tb, pm, match_state * 256 + c0);
        const int p = (pm * 32 + a1 * 3 + a2 * 3) >> 3;
        p16 = std::max(32, std::min(65535 - 32, p));
    }

    // What the bit teaches the models, in the slots of the current half byte.
    void learn(unsigned bit, unsigned slot) {
        const Tables& tb = t;
        for (unsigned i = 0; i < v2::MODELS; ++i) {
            uint32_t& s = cur[i]->slot[slot];
            adaptive_update(tb, indirect[i * 256 + ((s >> 8) & 255)], bit, 1023);
            slot_update(tb, s, bit);
        }
        if (match_state_ != 0) adaptive_update(tb, match_sm[match_state_ - 1], bit, 1023);
        mix_order.update(x, bit, 6);
        mix_match.update(x, bit, 6);
        apm_order1.update(bit);
        apm_match.update(bit);
    }
};

}  // namespace

uint64_t cm_memory(uint8_t mem_log) {
    // Format 1's small tables are the larger; format 2's take less beside the same big ones.
    return (uint64_t(1) << (20 + mem_log)) + (uint64_t(1) << (18 + mem_log)) + (65536 + 256 + 65 * 256) * 33 * 2 +
           (256 + 65 * 8 + 256) * INPUTS * 4 + 256 * FINAL_INPUTS * 4 + CTX_COUNT * 256 * 4;
}

struct CmCoder::State {
    std::unique_ptr<Model1> v1;  // made when a format-1 stream is decoded
    std::unique_ptr<Model2> v2;
};

CmCoder::CmCoder() = default;
CmCoder::~CmCoder() = default;

namespace {

// The least exponent whose context tables give every byte to be modelled 64 bytes.
uint8_t mem_log_for(uint64_t bytes, uint8_t most) {
    uint8_t log = CM_MEM_LOG_MIN;
    while (log < most && (uint64_t(1) << (20 + log)) < bytes * 64) ++log;
    return log;
}

// The model of one format, made and given tables of 2^mem_log MiB; null when memory is short.
// A coder holds one model at a time, so that it never takes two formats' tables.
template <class Model>
Model* prepare(std::unique_ptr<Model>& model, uint8_t mem_log) {
    if (!model) model.reset(new (std::nothrow) Model);
    if (model && model->allocate(mem_log)) return model.get();
    model.reset();
    return nullptr;
}
Model1* model_for(CmCoder::State& st, Model1*, uint8_t mem_log) {
    st.v2.reset();
    return prepare(st.v1, mem_log);
}
Model2* model_for(CmCoder::State& st, Model2*, uint8_t mem_log) {
    st.v1.reset();
    return prepare(st.v2, mem_log);
}

// Learns from the priming bytes as `priming` says, then readies the first prediction.
template <class Model>
void prime_models(Model& s, CmPriming priming) {
    for (size_t i = 0; i < s.prime_n; ++i) {
        const unsigned c = s.prime[i];
        if (priming == CM_PRIME_FULL) {
            if (i == 0) s.begin();
            for (unsigned b = 8; b-- > 0;) s.update((c >> b) & 1);
        } else {
            s.byte_done(c);
        }
    }
    s.begin();
}

template <class Model>
CmResult encode_with(CmCoder::State& st, uint8_t mem_log, CmPriming priming, const uint8_t* prime,
                     size_t prime_size, const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    Model* m = model_for(st, static_cast<Model*>(nullptr), mem_log);
    if (!m) return CM_NO_MEMORY;
    Model& s = *m;
    s.reset(prime, prime_size, in);
    prime_models(s, priming);
    RangeEncoder enc(out);
    for (size_t i = 0; i < n; ++i) {
        const unsigned c = in[i];
        for (unsigned b = 8; b-- > 0;) {
            const unsigned bit = (c >> b) & 1;
            enc.bit_at(static_cast<uint32_t>(65536 - s.p16), bit);
            s.update(bit);
        }
    }
    // The length after the data: a decoder told another size reads other bits here.
    enc.direct(n & 0xFFFFFFFFu, 32);
    enc.finish();
    return CM_OK;
}

template <class Model>
CmResult decode_with(CmCoder::State& st, uint8_t mem_log, CmPriming priming, const uint8_t* prime,
                     size_t prime_size, const uint8_t* in, size_t n, uint8_t* out, size_t out_size) {
    Model* m = model_for(st, static_cast<Model*>(nullptr), mem_log);
    if (!m) return CM_NO_MEMORY;
    Model& s = *m;
    s.reset(prime, prime_size, out);
    prime_models(s, priming);
    RangeDecoder dec(in + CM_HEADER_SIZE, n - CM_HEADER_SIZE);
    for (size_t i = 0; i < out_size; ++i) {
        unsigned c = 0;
        for (unsigned b = 0; b < 8; ++b) {
            const unsigned bit = dec.bit_at(static_cast<uint32_t>(65536 - s.p16));
            c = (c << 1) | bit;
            // The byte goes out before its last bit's update, which the match model reads it in.
            if (b == 7) out[i] = static_cast<uint8_t>(c);
            s.update(bit);
        }
        if (dec.overrun()) return CM_CORRUPT;
    }
    const uint64_t length = dec.direct(32);
    return length == (out_size & 0xFFFFFFFFu) && dec.used_up() ? CM_OK : CM_CORRUPT;
}

}  // namespace

CmResult CmCoder::encode(const CmParams& params, const uint8_t* prime, size_t prime_size, const uint8_t* in,
                         size_t n, std::vector<uint8_t>& out) {
    out.clear();
    if (uint64_t(prime_size) + n >= (uint64_t(1) << 32)) return CM_TOO_LARGE;
    const uint8_t format = params.format == CM_FORMAT_1 ? CM_FORMAT_1 : CM_FORMAT_2;
    const CmPriming priming = params.priming == CM_PRIME_FULL ? CM_PRIME_FULL : CM_PRIME_MATCH;
    const uint64_t modelled = n + (priming == CM_PRIME_FULL ? prime_size : 0);
    const uint8_t mem_log = mem_log_for(modelled, std::min(params.mem_log, CM_MEM_LOG_MAX));
    out.push_back(format);
    out.push_back(mem_log);
    out.push_back(priming);
    out.push_back(0);
    if (n == 0) return CM_OK;
    if (!state_) state_.reset(new (std::nothrow) State);
    if (!state_) return CM_NO_MEMORY;
    return format == CM_FORMAT_1 ? encode_with<Model1>(*state_, mem_log, priming, prime, prime_size, in, n, out)
                                 : encode_with<Model2>(*state_, mem_log, priming, prime, prime_size, in, n, out);
}

CmResult CmCoder::decode(const uint8_t* prime, size_t prime_size, const uint8_t* in, size_t n, uint8_t* out,
                         size_t out_size) {
    if (n < CM_HEADER_SIZE || (in[0] != CM_FORMAT_1 && in[0] != CM_FORMAT_2) || in[1] > CM_MEM_LOG_MAX ||
        in[2] > CM_PRIME_FULL || in[3] != 0)
        return CM_CORRUPT;
    if (out_size == 0) return n == CM_HEADER_SIZE ? CM_OK : CM_CORRUPT;
    if (uint64_t(prime_size) + out_size >= (uint64_t(1) << 32)) return CM_TOO_LARGE;
    const uint8_t mem_log = in[1];
    const CmPriming priming = static_cast<CmPriming>(in[2]);
    if (!state_) state_.reset(new (std::nothrow) State);
    if (!state_) return CM_NO_MEMORY;
    return in[0] == CM_FORMAT_1
               ? decode_with<Model1>(*state_, mem_log, priming, prime, prime_size, in, n, out, out_size)
               : decode_with<Model2>(*state_, mem_log, priming, prime, prime_size, in, n, out, out_size);
}

CmResult cm_encode(const CmParams& params, const uint8_t* prime, size_t prime_size, const uint8_t* in, size_t n,
                   std::vector<uint8_t>& out) {
    CmCoder coder;
    return coder.encode(params, prime, prime_size, in, n, out);
}

CmResult cm_decode(const uint8_t* prime, size_t prime_size, const uint8_t* in, size_t n, uint8_t* out,
                   size_t out_size) {
    CmCoder coder;
    return coder.decode(prime, prime_size, in, n, out, out_size);
}
