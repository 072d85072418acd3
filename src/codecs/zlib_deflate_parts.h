// zlib_deflate_parts.h - the pieces of ZlibCompatDeflater that its stream side uses: the
// format's tables, the bit writer, the code-length builder and the block coder
//
// The containers store a Flate stream as its decoded data plus the settings that rebuild it, so
// a rebuild is only right if this deflater writes, for every setting, the very bytes zlib
// 1.2.13 writes. Nothing here is free to differ in what reaches the output: where matches are
// looked for and how far, when a held match gives way to a longer one, where a block ends,
// which of the stored, fixed and dynamic forms a block takes, and how ties are broken while
// Huffman code lengths are built and limited. Everything else (buffer layout, the bit
// accumulator's width, the byte comparisons) is ours.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecs/zlib_deflate.h"

namespace compat_deflate {

constexpr uint32_t SHORTEST_MATCH = 3;
constexpr uint32_t LONGEST_MATCH = 258;
// The parsers want this much data ahead of the position, a whole match and the next string's
// hash bytes, before they look for a match without being told that the input has ended.
constexpr uint32_t LOOKAHEAD_WANTED = LONGEST_MATCH + SHORTEST_MATCH + 1;
constexpr uint32_t STORED_MAX = 65535;
constexpr int END_OF_BLOCK = 256;
constexpr int LITLEN_SYMBOLS = 286;
constexpr int LITLEN_FIXED_SYMBOLS = 288;  // the fixed code also names the two unused symbols
constexpr int DISTANCE_SYMBOLS = 30;
constexpr int CODE_LENGTH_SYMBOLS = 19;
constexpr int LONGEST_CODE = 15;
constexpr int LONGEST_CODE_LENGTH_CODE = 7;

constexpr uint8_t LENGTH_EXTRA_BITS[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t DISTANCE_EXTRA_BITS[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t CODE_LENGTH_EXTRA_BITS[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// code's low `bits` bits in reverse order: the format sends Huffman codes from their top bit.
constexpr uint32_t reversed_bits(uint32_t code, int bits) {
    uint32_t r = 0;
    for (int i = 0; i < bits; ++i, code >>= 1) r = (r << 1) | (code & 1);
    return r;
}

// The format's fixed tables: match length - 3 to length symbol offset, distance - 1 to
// distance symbol (distances to 256 directly, longer ones by 128s from entry 256), the
// smallest value of each symbol, and the fixed codes.
struct FormatTables {
    uint8_t length_symbol[256] = {};
    uint8_t distance_symbol[512] = {};
    uint32_t length_base[29] = {};
    uint32_t distance_base[30] = {};
    uint8_t fixed_litlen_length[LITLEN_FIXED_SYMBOLS] = {};
    uint16_t fixed_litlen_code[LITLEN_FIXED_SYMBOLS] = {};
    uint8_t fixed_distance_length[DISTANCE_SYMBOLS] = {};
    uint16_t fixed_distance_code[DISTANCE_SYMBOLS] = {};
};

constexpr FormatTables make_format_tables() {
    FormatTables t;
    uint32_t length = 0;
    int sym = 0;
    for (; sym < 28; ++sym) {
        t.length_base[sym] = length;
        for (uint32_t n = 0; n < (1u << LENGTH_EXTRA_BITS[sym]); ++n) t.length_symbol[length++] = static_cast<uint8_t>(sym);
    }
    // 258 fits the last symbol with extra bits too; the symbol of its own is shorter.
    t.length_symbol[255] = static_cast<uint8_t>(sym);
    uint32_t dist = 0;
    for (sym = 0; sym < 16; ++sym) {
        t.distance_base[sym] = dist;
        for (uint32_t n = 0; n < (1u << DISTANCE_EXTRA_BITS[sym]); ++n) t.distance_symbol[dist++] = static_cast<uint8_t>(sym);
    }
    dist >>= 7;
    for (; sym < DISTANCE_SYMBOLS; ++sym) {
        t.distance_base[sym] = dist << 7;
        for (uint32_t n = 0; n < (1u << (DISTANCE_EXTRA_BITS[sym] - 7)); ++n) {
            t.distance_symbol[256 + dist++] = static_cast<uint8_t>(sym);
        }
    }
    // RFC 1951's fixed literal/length code: lengths 8, 9, 7, 8 over 0-143, 144-255, 256-279,
    // 280-287, codes canonical by length then symbol.
    uint32_t per_length[10] = {};
    for (int n = 0; n < LITLEN_FIXED_SYMBOLS; ++n) {
        const int len = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
        t.fixed_litlen_length[n] = static_cast<uint8_t>(len);
        ++per_length[len];
    }
    uint32_t next[10] = {};
    uint32_t code = 0;
    for (int bits = 1; bits <= 9; ++bits) {
        code = (code + per_length[bits - 1]) << 1;
        next[bits] = code;
    }
    for (int n = 0; n < LITLEN_FIXED_SYMBOLS; ++n) {
        const int len = t.fixed_litlen_length[n];
        t.fixed_litlen_code[n] = static_cast<uint16_t>(reversed_bits(next[len]++, len));
    }
    for (int n = 0; n < DISTANCE_SYMBOLS; ++n) {
        t.fixed_distance_length[n] = 5;
        t.fixed_distance_code[n] = static_cast<uint16_t>(reversed_bits(static_cast<uint32_t>(n), 5));
    }
    return t;
}
inline constexpr FormatTables FORMAT = make_format_tables();

// dist: distance - 1.
inline uint32_t distance_symbol(uint32_t dist) {
    return dist < 256 ? FORMAT.distance_symbol[dist] : FORMAT.distance_symbol[256 + (dist >> 7)];
}

// Bits gathered into bytes, least significant first, in a buffer the block coder and the
// stored-block copier fill and the stream hands on to the caller.
struct BitWriter {
    uint8_t* bytes = nullptr;  // room for the largest block plus slack for word stores
    uint32_t first = 0;        // the first byte not yet handed on
    uint32_t count = 0;        // bytes waiting from first on
    uint64_t acc = 0;          // bits not yet in bytes, the oldest lowest
    int acc_bits = 0;

    void clear() { first = count = 0, acc = 0, acc_bits = 0; }
    void put_bits(uint32_t value, int bits) {
        acc |= static_cast<uint64_t>(value) << acc_bits;
        acc_bits += bits;
        if (acc_bits >= 32) {
            uint8_t* p = bytes + first + count;
            p[0] = static_cast<uint8_t>(acc);
            p[1] = static_cast<uint8_t>(acc >> 8);
            p[2] = static_cast<uint8_t>(acc >> 16);
            p[3] = static_cast<uint8_t>(acc >> 24);
            count += 4;
            acc >>= 32;
            acc_bits -= 32;
        }
    }
    void put_byte(uint32_t b) { bytes[first + count++] = static_cast<uint8_t>(b); }
    // Moves the whole bytes of the accumulator out; fewer than 8 bits stay.
    void settle() {
        while (acc_bits >= 8) {
            put_byte(static_cast<uint32_t>(acc));
            acc >>= 8;
            acc_bits -= 8;
        }
    }
    // Pads to a byte boundary with zero bits.
    void align() {
        settle();
        if (acc_bits > 0) put_byte(static_cast<uint32_t>(acc));
        acc = 0;
        acc_bits = 0;
    }
};

// The working arrays of one Huffman code, each indexed by symbol.
template <size_t N>
struct SymbolCode {
    uint16_t count[N];   // occurrences in the current block
    uint8_t length[N];   // code length, 0 for a symbol without a code
    uint16_t code[N];    // reversed, ready for BitWriter
    int last_used = 0;   // the highest symbol with a code
};

// Builds length-limited Huffman codes. The lengths come from a binary heap of subtrees,
// lightest first, with ties going to the shallower subtree; when the deepest leaves are too
// deep the counts per length are moved until they fit, and lengths are dealt out again,
// the shortest to the symbols that were joined last. Both tie rules decide the output.
class CodeLengthBuilder {
public:
    // Fills length[0..n) and code[0..n) for the symbols with non-zero count[0..n) (a code of
    // two symbols at least: unused ones are forced in), lengths at most `limit`; sets
    // last_used. Adds the bits the counted symbols take under the new code (with their
    // extra[s - extra_from] extra bits) to coded_bits, and, when fixed_lengths is given, under
    // those lengths to fixed_bits.
    template <size_t N>
    void build(SymbolCode<N>& c, int limit, const uint8_t* extra, int extra_from, const uint8_t* fixed_lengths,
               uint64_t& coded_bits, uint64_t& fixed_bits) {
        build(c.count, c.length, c.code, static_cast<int>(N), limit, extra, extra_from, fixed_lengths, coded_bits, fixed_bits,
              c.last_used);
    }

private:
    static constexpr int SLOTS = 2 * LITLEN_SYMBOLS + 1;

    void build(const uint16_t* count, uint8_t* length, uint16_t* code, int n, int limit, const uint8_t* extra,
               int extra_from, const uint8_t* fixed_lengths, uint64_t& coded_bits, uint64_t& fixed_bits,
               int& last_used);
    bool lighter(int a, int b) const {
        return weight_[a] < weight_[b] || (weight_[a] == weight_[b] && height_[a] <= height_[b]);
    }
    void sift_down(int k);
    void limit_lengths(int limit, int clipped, int last_used, uint64_t& coded_bits);

    uint16_t weight_[SLOTS];
    uint16_t parent_[SLOTS];
    uint8_t height_[SLOTS];
    uint8_t bits_[SLOTS];
    uint16_t per_length_[LONGEST_CODE + 1];
    int heap_[SLOTS];  // the heap in [1, heap_size_], joined nodes in [sorted_from_, SLOTS)
    int heap_size_ = 0;
    int sorted_from_ = 0;
};

// Gathers a block's literals and matches, and writes the block in whichever of the stored,
// fixed and dynamic forms comes out shortest by computed size.
class BlockCoder {
public:
    bool allocate(uint32_t largest_capacity);
    // symbol_capacity: symbols a block may hold, one short of the buffer's size.
    void start(uint32_t symbol_capacity, int level, int strategy);

    void record_literal(uint8_t c) {
        uint8_t* t = tokens_.get() + token_bytes_;
        t[0] = 0;
        t[1] = 0;
        t[2] = c;
        token_bytes_ += 3;
        ++litlen_.count[c];
    }
    // dist from 1, length_minus_3 from 0 to 255.
    void record_match(uint32_t dist, uint32_t length_minus_3) {
        uint8_t* t = tokens_.get() + token_bytes_;
        t[0] = static_cast<uint8_t>(dist);
        t[1] = static_cast<uint8_t>(dist >> 8);
        t[2] = static_cast<uint8_t>(length_minus_3);
        token_bytes_ += 3;
        ++litlen_.count[FORMAT.length_symbol[length_minus_3] + END_OF_BLOCK + 1];
        ++distance_.count[distance_symbol(dist - 1)];
    }
    bool full() const { return token_bytes_ == token_capacity_; }
    bool empty() const { return token_bytes_ == 0; }

    // Ends the block of `len` input bytes at data (null when the window no longer holds them
    // all, so that it cannot be stored).
    void write_block(BitWriter& w, const uint8_t* data, uint32_t len, bool last);
    // A stored block header and then len bytes from data.
    void write_stored(BitWriter& w, const uint8_t* data, uint32_t len, bool last);
    // An empty fixed block: the bits before it then decode without waiting for more.
    void write_empty_fixed(BitWriter& w);

private:
    void reset_counts();
    void count_length_runs(const uint8_t* lengths, int last);
    void write_length_runs(BitWriter& w, const uint8_t* lengths, int last);
    int build_code_length_code();
    void write_dynamic_header(BitWriter& w, int litlen_count, int distance_count, int cl_count);
    void write_tokens(BitWriter& w, const uint8_t* litlen_length, const uint16_t* litlen_code,
                      const uint8_t* distance_length, const uint16_t* distance_code);

    std::unique_ptr<uint8_t[]> tokens_;  // per symbol: distance (0 for a literal) low, high, byte or length - 3
    uint32_t token_bytes_ = 0;
    uint32_t token_capacity_ = 0;
    int level_ = 0;
    int strategy_ = 0;
    SymbolCode<LITLEN_SYMBOLS> litlen_;
    SymbolCode<DISTANCE_SYMBOLS> distance_;
    SymbolCode<CODE_LENGTH_SYMBOLS> code_lengths_;
    uint64_t dynamic_bits_ = 0;
    uint64_t fixed_bits_ = 0;
    CodeLengthBuilder builder_;
};

}  // namespace compat_deflate
