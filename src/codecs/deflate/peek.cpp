// deflate/peek.cpp - first-block parser: block header, code tables, symbol count
#include "codecs/deflate/peek.h"

namespace {

// Bounds every index into count[]: the header's code length symbols below 16 are stored as
// lengths, so none exceeds 15.
constexpr uint32_t MAX_BITS = 15;

// LSB-first bit reader that notes reads past the end instead of failing at once.
struct Bits {
    const uint8_t* in;
    size_t len;
    size_t pos = 0;
    uint32_t buf = 0;
    uint32_t count = 0;
    // Stays set once a read has run out. Missing bytes count as zero bits, so a value read then
    // may look valid, and callers must test this before trusting it.
    bool past_end = false;

    uint32_t take(uint32_t n) {
        while (count < n) {
            if (pos < len) {
                // The largest n asked for is 13, so at most 12 bits wait here and the new byte
                // always fits in buf.
                buf |= uint32_t{in[pos++]} << count;
            } else {
                past_end = true;
            }
            count += 8;
        }
        const uint32_t v = buf & ((1u << n) - 1);
        buf >>= n;
        count -= n;
        return v;
    }
};

// Canonical Huffman code as symbols sorted by code length: decoding walks the lengths and
// compares the code read so far with the first code of each length.
struct Code {
    uint16_t count[MAX_BITS + 1];
    uint16_t symbol[288];
};

// false for a set of lengths that overfills the code space; an incomplete code is allowed
// (a single distance code is).
bool build(Code& c, const uint8_t* lengths, uint32_t n) {
    for (uint16_t& k : c.count) k = 0;
    for (uint32_t i = 0; i < n; ++i) ++c.count[lengths[i]];
    // Codes still free at each length: every step doubles them and takes off those used. Three
    // codes of length 1 give 2 - 3 = -1 and are refused.
    int left = 1;
    for (uint32_t b = 1; b <= MAX_BITS; ++b) {
        left = left * 2 - c.count[b];
        if (left < 0) return false;
    }
    // One slot beyond count[], because the loop below also writes offset[16].
    uint16_t offset[MAX_BITS + 2];
    offset[1] = 0;
    for (uint32_t b = 1; b <= MAX_BITS; ++b) offset[b + 1] = static_cast<uint16_t>(offset[b] + c.count[b]);
    for (uint32_t i = 0; i < n; ++i) {
        if (lengths[i] != 0) c.symbol[offset[lengths[i]]++] = static_cast<uint16_t>(i);
    }
    return true;
}

// The next symbol, or -1 for a bit string that is no code.
int decode(Bits& bits, const Code& c) {
    int code = 0;
    int first = 0;
    int index = 0;
    for (uint32_t b = 1; b <= MAX_BITS; ++b) {
        code |= static_cast<int>(bits.take(1));
        const int n = c.count[b];
        // With lengths {2, 1, 3, 3}, symbol[] is {1, 0, 2, 3}. The bits 1, 1, 0 give code 1
        // against first 0, 3 against 2, then 6 against 6, which is symbol[2], or 2.
        if (code - first < n) return c.symbol[index + code - first];
        index += n;
        first = (first + n) << 1;
        code <<= 1;
        // Tested after the comparison, so a code completed by made-up zero bits is still returned.
        if (bits.past_end) return -1;
    }
    return -1;
}

constexpr uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

bool read_dynamic(Bits& bits, Code& lit, Code& dist) {
    const uint32_t nlen = bits.take(5) + 257;
    const uint32_t ndist = bits.take(5) + 1;
    const uint32_t ncode = bits.take(4) + 4;
    if (nlen > 286 || ndist > 30) return false;
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t lengths[320] = {};
    // Lengths that are not sent stay zero, meaning unused symbols.
    for (uint32_t i = 0; i < ncode; ++i) lengths[order[i]] = static_cast<uint8_t>(bits.take(3));
    Code lencode;
    if (!build(lencode, lengths, 19)) return false;
    // The array is reused from its start, which is fine since lencode is already built from it.
    uint32_t i = 0;
    while (i < nlen + ndist) {
        const int sym = decode(bits, lencode);
        if (sym < 0) return false;
        if (sym < 16) {
            lengths[i++] = static_cast<uint8_t>(sym);
            continue;
        }
        uint8_t value = 0;
        uint32_t repeat;
        if (sym == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = 3 + bits.take(2);
        } else if (sym == 17) {
            repeat = 3 + bits.take(3);
        } else {
            repeat = 11 + bits.take(7);
        }
        // Both sets of lengths form one sequence, so a run may cross from literals into distances
        // but not pass the end: 11 more at 250 of 258 is refused.
        if (i + repeat > nlen + ndist) return false;
        while (repeat-- > 0) lengths[i++] = value;
    }
    // Without a code for 256 the block could never end properly.
    if (lengths[256] == 0) return false;
    return build(lit, lengths, nlen) && build(dist, lengths + nlen, ndist) && !bits.past_end;
}

}  // namespace

DeflateFirstBlock deflate_peek_first_block(const uint8_t* in, size_t len) {
    DeflateFirstBlock fb;
    Bits bits{in, len};
    fb.final = bits.take(1) != 0;
    const uint32_t type = bits.take(2);
    if (bits.past_end) return fb;
    if (type == 0) {
        fb.kind = DEFLATE_BLOCK_STORED;
        return fb;
    }
    if (type == 3) {
        fb.kind = DEFLATE_BLOCK_INVALID;
        return fb;
    }
    Code lit;
    Code dist;
    if (type == 1) {
        uint8_t lengths[288 + 30];
        for (uint32_t i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        for (uint32_t i = 0; i < 30; ++i) lengths[288 + i] = 5;
        build(lit, lengths, 288);
        build(dist, lengths + 288, 30);
    } else if (!read_dynamic(bits, lit, dist)) {
        // A header cut short by the end of the input is unknown rather than invalid.
        fb.kind = bits.past_end ? DEFLATE_BLOCK_UNKNOWN : DEFLATE_BLOCK_INVALID;
        return fb;
    }
    uint32_t symbols = 0;
    for (;;) {
        const int sym = decode(bits, lit);
        // Comes before the symbol check, so that truncated input isn't reported as invalid.
        if (bits.past_end) return fb;
        if (sym < 0 || sym > 285) {
            fb.kind = DEFLATE_BLOCK_INVALID;
            return fb;
        }
        if (sym == 256) break;
        // A literal or a whole match counts as one; the end symbol isn't counted.
        ++symbols;
        if (sym > 256) {
            // Extra bits are only skipped, as nothing is decompressed: symbol 265 uses entry 8,
            // one bit.
            bits.take(LENGTH_EXTRA[sym - 257]);
            const int d = decode(bits, dist);
            if (bits.past_end) return fb;
            if (d < 0 || d > 29) {
                fb.kind = DEFLATE_BLOCK_INVALID;
                return fb;
            }
            bits.take(DIST_EXTRA[d]);
        }
    }
    if (bits.past_end) return fb;
    fb.kind = DEFLATE_BLOCK_CODED;
    fb.symbols = symbols;
    return fb;
}
