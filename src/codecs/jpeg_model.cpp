// jpeg_model.cpp - coefficient contexts and their binarisation, one walk for both directions
#include "codecs/jpeg_model.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

using Bit = CountedBit<128>;

constexpr unsigned CLASSES = 2;      // luma, chroma
constexpr unsigned NZ_BUCKETS = 12;  // the neighbours' non-zero counts
constexpr unsigned LEFT_BUCKETS = 9; // non-zeros still to come in the block
constexpr unsigned MAG_BUCKETS = 10; // the neighbours' magnitudes at the same position
constexpr unsigned DC_BUCKETS = 13;  // the neighbours' DC spread
constexpr unsigned AC_EXP = 15;      // AC magnitudes below 2^15
constexpr unsigned DC_EXP = 17;      // DC differences below 2^17

// Zigzag positions grouped for the magnitudes' contexts: each of the first ones alone.
constexpr unsigned K_GROUPS = 16;
constexpr uint8_t K_GROUP[64] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 10, 11, 11, 11, 12,
                                 12, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 14, 14, 14, 14, 14,
                                 14, 14, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15};

struct Model {
    Bit nz[CLASSES][NZ_BUCKETS][64];
    Bit zero[CLASSES][64][MAG_BUCKETS][LEFT_BUCKETS];
    Bit exp[CLASSES][K_GROUPS][MAG_BUCKETS][LEFT_BUCKETS][AC_EXP];
    Bit mant[CLASSES][AC_EXP + 1][AC_EXP];
    Bit sign[CLASSES][64][5];
    Bit dc_zero[CLASSES][DC_BUCKETS][4];
    Bit dc_sign[CLASSES][DC_BUCKETS];
    Bit dc_exp[CLASSES][DC_BUCKETS][4][DC_EXP];
    Bit dc_mant[CLASSES][DC_EXP + 1][DC_EXP];
};

uint8_t nz_bucket(unsigned n) {
    static const uint8_t B[64] = {0,  1,  2,  3,  4,  5,  5,  6,  6,  7,  7,  7,  8,  8,  8,  8,
                                  9,  9,  9,  9,  9,  10, 10, 10, 10, 10, 10, 10, 11, 11, 11, 11,
                                  11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
                                  11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11};
    return B[n > 63 ? 63 : n];
}
uint8_t left_bucket(unsigned n) {
    static const uint8_t B[22] = {0, 0, 1, 2, 3, 4, 4, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 8};
    return B[n > 21 ? 21 : n];
}
uint8_t mag_bucket(unsigned m) {
    static const uint8_t B[32] = {0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7,
                                  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
    return m < 32 ? B[m] : 9;
}

const int16_t ZERO_BLOCK[64] = {};

// How much the block above counts against the one to the left, in quarters, per zigzag
// position: a pattern that does not change down the block (the first row of frequencies) goes
// on into the block below, one that does not change across it into the block to the right.
constexpr uint8_t WEIGHT_ABOVE[64] = {
    2, 4, 0, 0, 2, 4, 4, 2, 2, 0, 0, 2, 2, 2, 4, 4, 2, 2, 2, 2, 0, 0, 2, 2, 2, 2, 2, 4, 4, 2, 2, 2,
    2, 2, 2, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
unsigned log2_bucket(unsigned v, unsigned limit) {
    const unsigned n = jpeg_bit_length(v);
    return n < limit ? n : limit - 1;
}
inline unsigned abs_u(int v) { return static_cast<unsigned>(v < 0 ? -v : v); }

// Zigzag positions of the first row (horizontal frequencies) and first column of a block.
constexpr uint8_t ROW0[8] = {0, 1, 5, 6, 14, 15, 27, 28};
constexpr uint8_t COL0[8] = {0, 2, 3, 9, 10, 20, 21, 35};
// 1024 sqrt(2) cos((2x+1) u pi / 16) for x = 0, 1, 6, 7: eight times the mean of a block's
// pixel column (row) x is F(0,0) plus the sum of these times F(u,0) (F(0,u)).
constexpr int32_t EDGE_W[4][8] = {{1448, 1420, 1338, 1204, 1024, 805, 554, 283},
                                  {1448, 1204, 554, -283, -1024, -1420, -1338, -805},
                                  {1448, -1204, 554, 283, -1024, 1420, -1338, 805},
                                  {1448, -1420, 1338, -1204, 1024, -805, 554, -283}};

// EDGE_W with a component's quantiser folded in, per line of the block (its first row, ROW0,
// or first column, COL0): 1024 times 8 times the mean of pixel line x of a block, dequantised,
// is 1024 q[0] times its DC plus the sum over u of w[line][x][u] times its coefficient line[u].
struct EdgeWeights {
    int32_t w[2][4][8];
    int64_t dc;  // 1024 q[0], 1024 when q[0] is 0
};

// The AC part of that sum for line x.
int64_t edge_ac(const int16_t* b, const uint8_t* line, const int32_t* w) {
    int64_t sum = 0;
    for (unsigned u = 1; u < 8; ++u) sum += int64_t{w[u]} * b[line[u]];
    return sum;
}

int64_t div_round(int64_t n, int64_t d) { return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d); }

// Zigzag position of each natural (row-major) position.
constexpr uint8_t ZIGZAG_OF[64] = {0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42,
                                   3,  8,  12, 17, 25, 30, 41, 43, 9,  11, 18, 24, 31, 40, 44, 53,
                                   10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60,
                                   21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};
// Per zigzag position: u for the first row's frequency u, 7 + v for the first column's v, 0
// inside the block.
constexpr uint8_t EDGE_OF[64] = {0, 1, 8, 9, 0, 2, 3, 0, 0, 10, 11, 0, 0, 0, 4, 5, 0, 0, 0, 0, 12, 13,
                                 0, 0, 0, 0, 0, 6, 7, 0, 0, 0, 0,  0,  0, 14, 0, 0, 0, 0, 0, 0, 0,  0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0, 0,  0, 0, 0, 0, 0, 0};

// For each first-row (first-column) coefficient, the terms of the value that makes this
// block's top (left) pixel row (column) meet the bottom (right) one of the neighbour above (to
// the left), were the block's other coefficients at that frequency zero: the neighbour's
// coefficients at that frequency, each with its weight and quantiser, and 2^24 over the
// coefficient's own quantiser, which spares a division.
struct EdgeTerms {
    uint8_t at[15][8];
    int64_t factor[15][8];
    int64_t recip[15];
};

void edge_weights(const uint16_t* q, EdgeWeights& e) {
    const uint8_t* const lines[2] = {ROW0, COL0};
    for (unsigned l = 0; l < 2; ++l)
        for (unsigned x = 0; x < 4; ++x)
            for (unsigned u = 0; u < 8; ++u) e.w[l][x][u] = EDGE_W[x][u] * q[lines[l][u]];
    e.dc = 1024 * int64_t{q[0] ? q[0] : 1};
}

void edge_terms(const uint16_t* q, EdgeTerms& e) {
    for (unsigned edge = 1; edge < 15; ++edge) {
        const bool row = edge < 8;
        const unsigned f = row ? edge : edge - 7;
        for (unsigned t = 0; t < 8; ++t) {
            const unsigned z = ZIGZAG_OF[row ? t * 8 + f : f * 8 + t];
            e.at[edge][t] = static_cast<uint8_t>(z);
            e.factor[edge][t] = int64_t{t == 0 ? 1024 : EDGE_W[3][t]} * q[z];
        }
        const unsigned own = ZIGZAG_OF[row ? f : f * 8];
        e.recip[edge] = (int64_t{1} << 24) / (q[own] ? q[own] : 1);
    }
}

int predict_edge(const int16_t* n, unsigned edge, const EdgeTerms& e) {
    int64_t sum = 0;
    for (unsigned t = 0; t < 8; ++t) sum += n[e.at[edge][t]] * e.factor[edge][t];
    const int64_t v = (sum / 1024) * e.recip[edge];
    const int64_t half = int64_t{1} << 23;
    return static_cast<int>(v >= 0 ? (v + half) / (2 * half) : -((half - v) / (2 * half)));
}

// The DC that makes the pixels meet the neighbour's across their common edge, their slopes
// on both sides averaged: neighbour n lies before b along the line direction.
int predict_dc(const int16_t* b, const int16_t* n, const uint8_t* line, const int32_t (*w)[8], int64_t dc) {
    const int64_t n7 = n[0] * dc + edge_ac(n, line, w[3]);
    const int64_t n6 = n[0] * dc + edge_ac(n, line, w[2]);
    const int64_t c0 = edge_ac(b, line, w[0]);
    const int64_t c1 = edge_ac(b, line, w[1]);
    const int64_t target = n7 + ((n7 - n6) + (c1 - c0)) / 4;
    int64_t v = div_round(target - c0, dc);
    if (v > 32767) v = 32767;
    if (v < -32767) v = -32767;
    return static_cast<int>(v);
}

struct EncodeSide {
    static constexpr bool decoding = false;
    RangeEncoder& e;
    unsigned bit(Bit& m, unsigned b) {
        rc_encode(e, m, b);
        return b;
    }
};
// Holds its decoder by value: run() works on a copy of it, which the compiler keeps in
// registers, where a decoder reached through a reference went back to memory at every bit.
struct DecodeSide {
    static constexpr bool decoding = true;
    RangeDecoder d;
    unsigned bit(Bit& m, unsigned) { return rc_decode(d, m); }
};

// A magnitude of 1 or more: its bit length in unary, then the bits below the top one.
template <class Side, unsigned E>
unsigned magnitude(Side& s, Bit* exp, Bit (&mant)[E + 1][E], unsigned mag) {
    const unsigned e_in = Side::decoding ? 0 : jpeg_bit_length(mag);
    unsigned e = 1;
    while (e < E && s.bit(exp[e - 1], e_in > e)) ++e;
    unsigned m = 1;
    for (unsigned i = e - 1; i-- > 0;) m = m << 1 | s.bit(mant[e][i], (mag >> i) & 1);
    return m;
}

// The row of the blocks' non-zero counts: the one above until each block replaces its own.
template <class Side>
bool run(Side& io, int16_t* coef, const JpegImage& img, Model& md, uint8_t* nz_row) {
    Side s = io;
    auto done = [&](bool ok) {
        if constexpr (Side::decoding) io.d = s.d;
        return ok;
    };
    for (unsigned ci = 0; ci < img.ncomp; ++ci) {
        const JpegComponent& c = img.comp[ci];
        const unsigned cls = ci == 0 ? 0 : 1;
        uint8_t* const nzrow = nz_row;
        EdgeTerms terms;
        edge_terms(img.qt[c.tq], terms);
        EdgeWeights weights;
        edge_weights(img.qt[c.tq], weights);
        int16_t* const base = coef + c.first_block * 64;
        for (uint32_t by = 0; by < c.bh; ++by)
            for (uint32_t bx = 0; bx < c.bw; ++bx) {
                int16_t* const b = base + (size_t{by} * c.bw + bx) * 64;
                const int16_t* const above = by ? b - size_t{c.bw} * 64 : nullptr;
                const int16_t* const left = bx ? b - 64 : nullptr;

                unsigned nz_ctx = 0;
                if (above && left) nz_ctx = (nzrow[bx] + nzrow[bx - 1] + 1u) / 2;
                else if (above) nz_ctx = nzrow[bx];
                else if (left) nz_ctx = nzrow[bx - 1];
                unsigned nz = 0;
                if (!Side::decoding)
                    for (int k = 1; k < 64; ++k) nz += b[k] != 0;
                Bit* const nzm = md.nz[cls][nz_bucket(nz_ctx)];
                unsigned node = 1;
                for (unsigned i = 6; i-- > 0;) node = node << 1 | s.bit(nzm[node], (nz >> i) & 1);
                nz = node - 64;
                nzrow[bx] = static_cast<uint8_t>(nz);

                // One neighbour stands for both when the other is outside the component.
                const int16_t* const na = above ? above : (left ? left : ZERO_BLOCK);
                const int16_t* const nl = left ? left : na;
                unsigned left_nz = nz;
                for (unsigned k = 1; k < 64 && left_nz > 0; ++k) {
                    unsigned m = (WEIGHT_ABOVE[k] * abs_u(na[k]) + (4 - WEIGHT_ABOVE[k]) * abs_u(nl[k])) / 2;
                    int sg = WEIGHT_ABOVE[k] * na[k] + (4 - WEIGHT_ABOVE[k]) * nl[k];
                    const unsigned edge = EDGE_OF[k];
                    if (edge && (edge < 8 ? above != nullptr : left != nullptr)) {
                        const int p = predict_edge(edge < 8 ? above : left, edge, terms);
                        sg = 4 * p;
                        m = (m + 2 * abs_u(p)) / 2;
                    }
                    const unsigned mb = mag_bucket(m);
                    int v = Side::decoding ? 0 : b[k];
                    // When every remaining position must hold one, the flag says nothing.
                    const bool nonzero = left_nz == 64 - k || s.bit(md.zero[cls][k][mb][left_bucket(left_nz)], v != 0);
                    if (nonzero) {
                        const unsigned neg = s.bit(md.sign[cls][k][sg == 0 ? 0 : (sg > 0 ? (sg > 8 ? 3 : 1) : (sg < -8 ? 4 : 2))], v < 0);
                        const unsigned mag = magnitude<Side, AC_EXP>(s, md.exp[cls][K_GROUP[k]][mb][left_bucket(left_nz)], md.mant[cls], abs_u(v));
                        v = neg ? -static_cast<int>(mag) : static_cast<int>(mag);
                        --left_nz;
                    } else {
                        v = 0;
                    }
                    if (Side::decoding) b[k] = static_cast<int16_t>(v);
                }
                // DC: predicted from each neighbour so that the pixels meet across the edge;
                // how far the two predictions differ is the context.
                int pred = 0;
                unsigned dcx = DC_BUCKETS - 1;
                if (above && left) {
                    const int pl = predict_dc(b, left, ROW0, weights.w[0], weights.dc);
                    const int pa = predict_dc(b, above, COL0, weights.w[1], weights.dc);
                    pred = (pl + pa) / 2;
                    dcx = log2_bucket(abs_u(pl - pa), DC_BUCKETS - 1);
                } else if (left) {
                    pred = predict_dc(b, left, ROW0, weights.w[0], weights.dc);
                } else if (above) {
                    pred = predict_dc(b, above, COL0, weights.w[1], weights.dc);
                }
                const unsigned flat = nz == 0 ? 0 : (nz < 4 ? 1 : (nz < 10 ? 2 : 3));
                int diff = Side::decoding ? 0 : b[0] - pred;
                if (s.bit(md.dc_zero[cls][dcx][flat], diff != 0)) {
                    const unsigned neg = s.bit(md.dc_sign[cls][dcx], diff < 0);
                    const unsigned mag = magnitude<Side, DC_EXP>(s, md.dc_exp[cls][dcx][flat], md.dc_mant[cls], abs_u(diff));
                    diff = neg ? -static_cast<int>(mag) : static_cast<int>(mag);
                } else {
                    diff = 0;
                }
                if (Side::decoding) {
                    const int v = pred + diff;
                    if (v < -32767 || v > 32767) return done(false);
                    b[0] = static_cast<int16_t>(v);
                }
            }
    }
    return done(true);
}

}  // namespace

struct JpegModelState {
    Model model;
    std::unique_ptr<uint8_t[]> nz_row;
    size_t nz_row_size = 0;
};

void JpegModelDeleter::operator()(JpegModelState* state) const { delete state; }

JpegModelPtr jpeg_model_new() { return JpegModelPtr(new (std::nothrow) JpegModelState); }

namespace {

// Back to the state of a new model, with a row buffer for the widest component.
bool reset(JpegModelState& st, const JpegImage& img) {
    new (&st.model) Model;  // every estimate back to its start
    size_t widest = 1;
    for (unsigned i = 0; i < img.ncomp; ++i) widest = std::max<size_t>(widest, img.comp[i].bw);
    if (widest > st.nz_row_size) {
        st.nz_row.reset(new (std::nothrow) uint8_t[widest]);
        st.nz_row_size = st.nz_row ? widest : 0;
    }
    return st.nz_row != nullptr;
}

}  // namespace

bool jpeg_model_encode(const JpegImage& img, RangeEncoder& enc, JpegModelState& state) {
    if (!reset(state, img)) return false;
    EncodeSide side{enc};
    return run(side, img.coef.get(), img, state.model, state.nz_row.get());
}

bool jpeg_model_decode(JpegImage& img, RangeDecoder& dec, JpegModelState& state) {
    if (!reset(state, img)) return false;
    DecodeSide side{dec};
    const bool ok = run(side, img.coef.get(), img, state.model, state.nz_row.get());
    dec = side.d;
    return ok;
}
