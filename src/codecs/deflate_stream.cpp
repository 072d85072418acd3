// deflate_stream.cpp - deflate block parser and the writer that puts its blocks back
//
// The parser records header bits and padding as found and the writer copies them back, so that
// whatever a deflater chose where the format leaves a choice (code order, padding, the
// two codes of length 258) survives the round trip.
#include "codecs/deflate_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Parsing starts in DeflateReader::next_block, which reads the 3 header bits, gets a coded block's
// lengths from parse_header or the fixed set, and lets read_tokens decode literals and matches
// through two lookup tables. deflate_write_block goes the other way, from tokens and lengths to
// bits. Both directions take their codes from deflate_canonical_codes, so a symbol has the same
// code in each. Headers and tokens are read through a BitSource on a copy of the position, and
// bitpos_ moves only once they have parsed. Blocks must be read in order, because matches reach
// back into earlier output.
const uint16_t LEN_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t DIST_BASE[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
const uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t CLEN_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Inverse of the base and extra-bit tables: a length or distance gives its symbol index in one
// lookup. The arrays are indexed by the value itself, hence 259 and 32769 entries.
struct SymbolTables {
    uint8_t len_sym[259];
    uint8_t dist_sym[32769];
    SymbolTables() {
        for (unsigned s = 0; s < 29; ++s) {
            // Index 27 spans 227 to 227 + 32 - 1 = 258, so it fills len_sym[258] first and index
            // 28 then overwrites it. A plain 258 thus gets index 28, and only DEFLATE_LEN_258_LONG
            // selects 27.
            const unsigned top = s == 28 ? 258 : LEN_BASE[s] + (1u << LEN_EXTRA[s]) - 1;
            for (unsigned l = LEN_BASE[s]; l <= top && l <= 258; ++l) len_sym[l] = static_cast<uint8_t>(s);
        }
        for (unsigned s = 0; s < 30; ++s)
            for (unsigned d = DIST_BASE[s]; d < DIST_BASE[s] + (1u << DIST_EXTRA[s]) && d <= 32768; ++d)
                dist_sym[d] = static_cast<uint8_t>(s);
    }
};

const SymbolTables& symbol_tables() {
    static const SymbolTables t;
    return t;
}

// Huffman codes go out from their top bit while the bit order here is LSB first, so a code is
// mirrored within its own length: 110 of length 3 becomes 011.
uint32_t reverse_bits(uint32_t code, unsigned len) {
    uint32_t r = 0;
    for (unsigned i = 0; i < len; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Canonical codes, bit-reversed for LSB-first writing. False for an over-subscribed set.
}  // namespace

// Lengths must be at most 15, as they index count and next. Lengths {2, 1, 3, 3} give the codes
// 10, 0, 110 and 111, stored mirrored as 1, 0, 3 and 7.
bool deflate_canonical_codes(const uint8_t* lengths, unsigned n, uint16_t* codes) {
    unsigned count[16] = {};
    for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
    // Symbols of length 0 have no code; left in the count they would shift the first code of
    // length 1 and all codes after it.
    count[0] = 0;
    int left = 1;
    for (unsigned l = 1; l < 16; ++l) {
        // left is the number of codes of length l still free. It doubles with each added bit, and
        // going below zero means more codes than the length can hold; ending above zero is an
        // incomplete set, which is accepted.
        left = left * 2 - static_cast<int>(count[l]);
        if (left < 0) return false;
    }
    unsigned next[16] = {};
    unsigned code = 0;
    for (unsigned l = 1; l < 16; ++l) {
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    for (unsigned i = 0; i < n; ++i) {
        const unsigned l = lengths[i];
        codes[i] = l ? static_cast<uint16_t>(reverse_bits(next[l]++, l)) : 0;
    }
    return true;
}

namespace {

// Decoding table indexed by the next `bits` input bits: symbol << 4 | code length, 0 where no
// code starts (an incomplete set). False for an over-subscribed set.
bool build_decode_table(const uint8_t* lengths, unsigned n, std::vector<uint16_t>& table, unsigned& bits) {
    uint16_t codes[288];
    if (!deflate_canonical_codes(lengths, n, codes)) return false;
    unsigned max_len = 0;
    for (unsigned i = 0; i < n; ++i) max_len = std::max<unsigned>(max_len, lengths[i]);
    bits = max_len;
    // With all lengths zero this is a single 0 entry, on which decode fails. A block of literals
    // alone may therefore have no distance codes, and is refused only if a match turns up.
    table.assign(size_t(1) << max_len, 0);
    for (unsigned i = 0; i < n; ++i) {
        const unsigned l = lengths[i];
        if (!l) continue;
        // A code shorter than the index leaves the upper index bits free, so its entry is repeated
        // for every value of them: code 1 of length 2 in a 3-bit table fills entries 1 and 5.
        for (size_t k = codes[i]; k < table.size(); k += size_t(1) << l)
            table[k] = static_cast<uint16_t>(i << 4 | l);
    }
    return true;
}

// Bits of a byte buffer read LSB first; reads past the end see zeros and are caught by
// `overrun`.
struct BitSource {
    const uint8_t* p;
    size_t len;
    size_t pos;  // in bits

    uint32_t peek(unsigned count) const {
        uint64_t v = 0;
        const size_t byte = pos >> 3;
        // Five bytes hold 40 bits, so 32 remain even after up to 7 are shifted out for the
        // position within the first byte.
        for (unsigned i = 0; i < 5; ++i)
            if (byte + i < len) v |= uint64_t(p[byte + i]) << (8 * i);
        v >>= (pos & 7);
        return count >= 32 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v & ((uint64_t(1) << count) - 1));
    }
    uint32_t take(unsigned count) {
        const uint32_t v = peek(count);
        pos += count;
        return v;
    }
    bool overrun() const { return pos > len * 8; }
    // Looks at a full index of bits but consumes only the code's own length, so a short code at
    // the very end still decodes. The caller checks overrun afterwards.
    bool decode(const std::vector<uint16_t>& table, unsigned bits, unsigned& sym) {
        const uint16_t e = table[peek(bits)];
        if (!(e & 15)) return false;
        pos += e & 15u;
        sym = e >> 4;
        return true;
    }
};

DeflateParseResult parse_header(BitSource& s, uint8_t lit_lengths[288], uint8_t dist_lengths[32]) {
    const unsigned hlit = s.take(5) + 257;
    const unsigned hdist = s.take(5) + 1;
    const unsigned hclen = s.take(4) + 4;
    // The 5-bit fields can reach 288 and 32, beyond the 286 and 30 symbols that have a meaning;
    // this also bounds the lengths array below.
    if (hlit > 286 || hdist > 30) return DEFLATE_PARSE_BAD;
    uint8_t clen[19] = {};
    for (unsigned i = 0; i < hclen; ++i) clen[CLEN_ORDER[i]] = static_cast<uint8_t>(s.take(3));
    std::vector<uint16_t> table;
    unsigned bits = 0;
    if (!build_decode_table(clen, 19, table, bits) || bits == 0) return DEFLATE_PARSE_BAD;
    uint8_t lengths[286 + 30];
    unsigned n = 0;
    // Literal and distance lengths form one sequence, so a repeat may run across the border
    // between them; they are split only after the loop.
    const unsigned total = hlit + hdist;
    while (n < total) {
        unsigned sym = 0;
        if (!s.decode(table, bits, sym) || s.overrun()) return DEFLATE_PARSE_BAD;
        if (sym < 16) {
            lengths[n++] = static_cast<uint8_t>(sym);
            continue;
        }
        unsigned rep;
        uint8_t value = 0;
        if (sym == 16) {
            if (n == 0) return DEFLATE_PARSE_BAD;
            value = lengths[n - 1];
            rep = 3 + s.take(2);
        } else if (sym == 17) {
            rep = 3 + s.take(3);
        } else {
            rep = 11 + s.take(7);
        }
        // Must come before the memset: a repeat reaching past the total would write beyond the
        // declared lengths. The longest is 11 + 127 = 138 zeros.
        if (n + rep > total) return DEFLATE_PARSE_BAD;
        std::memset(lengths + n, value, rep);
        n += rep;
    }
    if (s.overrun()) return DEFLATE_PARSE_BAD;
    // The arrays are reused from block to block, so symbols beyond hlit and hdist must be cleared
    // or they would keep an earlier block's lengths.
    std::memset(lit_lengths, 0, 288);
    std::memset(dist_lengths, 0, 32);
    std::memcpy(lit_lengths, lengths, hlit);
    std::memcpy(dist_lengths, lengths + hlit, hdist);
    // Without a code for symbol 256 the block could never end.
    if (lit_lengths[256] == 0) return DEFLATE_PARSE_BAD;
    return DEFLATE_PARSE_OK;
}

}  // namespace

// Covers all 288 and 32 symbols although 286, 287 and distances 30, 31 are refused in data: they
// take up code space, and leaving out the first two would shift the 9-bit codes.
void deflate_fixed_lengths(uint8_t lit_lengths[288], uint8_t dist_lengths[32]) {
    for (unsigned i = 0; i < 288; ++i) lit_lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    for (unsigned i = 0; i < 32; ++i) dist_lengths[i] = 5;
}

DeflateParseResult deflate_header_lengths(const std::vector<uint8_t>& bits, size_t bit_count,
                                          uint8_t lit_lengths[288], uint8_t dist_lengths[32]) {
    BitSource s{bits.data(), std::min(bits.size(), (bit_count + 7) / 8), 0};
    const DeflateParseResult r = parse_header(s, lit_lengths, dist_lengths);
    if (r != DEFLATE_PARSE_OK) return r;
    // The header must use exactly bit_count bits. This refuses leftover bits, and also a header
    // that ran into the unused bits of the last byte, which overrun cannot see.
    return s.pos == bit_count ? DEFLATE_PARSE_OK : DEFLATE_PARSE_BAD;
}

// Bits above count must be zero, or they would mix with the next value. At most 7 bits are pending
// between calls, so 24 more fit the 32-bit accumulator.
void DeflateBitWriter::put(uint32_t bits, unsigned count) {
    acc_ |= bits << fill_;
    fill_ += count;
    while (fill_ >= 8) {
        out_.push_back(static_cast<uint8_t>(acc_));
        acc_ >>= 8;
        fill_ -= 8;
    }
}

void DeflateBitWriter::put_bit_string(const std::vector<uint8_t>& bits, size_t bit_count) {
    size_t i = 0;
    for (; i + 8 <= bit_count; i += 8) put(bits[i >> 3], 8);
    if (i < bit_count) {
        const unsigned rest = static_cast<unsigned>(bit_count - i);
        // The rest is masked because put needs clean upper bits: of 13 bits, the last 5 come from
        // the second byte with mask 31.
        put(bits[i >> 3] & ((1u << rest) - 1), rest);
    }
}

// The next put starts on a byte boundary. Recorded end padding that is not zero has to be put
// before this call.
void DeflateBitWriter::flush() {
    if (fill_) out_.push_back(static_cast<uint8_t>(acc_));
    acc_ = 0;
    fill_ = 0;
}

DeflateReader::DeflateReader(const uint8_t* in, size_t in_len, std::vector<uint8_t>& out)
    : in_(in), in_len_(in_len), out_(out) {}

uint32_t DeflateReader::peek(unsigned count) const { return BitSource{in_, in_len_, bitpos_}.peek(count); }

// The position advances even when false is returned, and next_block does not move it back.
bool DeflateReader::take(unsigned count, uint32_t& v) {
    v = peek(count);
    bitpos_ += count;
    return bitpos_ <= in_len_ * 8;
}

DeflateParseResult DeflateReader::read_header(DeflateBlock& b) {
    BitSource s{in_, in_len_, bitpos_};
    const size_t start = bitpos_;
    const DeflateParseResult r = parse_header(s, b.lit_lengths, b.dist_lengths);
    if (r != DEFLATE_PARSE_OK) return r;
    b.header_bit_count = s.pos - start;
    b.header_bits.assign((b.header_bit_count + 7) / 8, 0);
    BitSource copy{in_, in_len_, start};
    // Re-reads the header from its start, so the stored copy begins at bit 0 whatever bit of a
    // byte the header began at.
    for (size_t i = 0; i < b.header_bits.size(); ++i) b.header_bits[i] = static_cast<uint8_t>(copy.take(8));
    // The last take(8) may pick up bits of the first token; only the header's own are kept.
    if (b.header_bit_count & 7) b.header_bits.back() &= static_cast<uint8_t>((1u << (b.header_bit_count & 7)) - 1);
    bitpos_ = s.pos;
    return DEFLATE_PARSE_OK;
}

DeflateParseResult DeflateReader::read_tokens(DeflateBlock& b) {
    unsigned lit_bits = 0, dist_bits = 0;
    if (!build_decode_table(b.lit_lengths, 288, lit_table_, lit_bits) ||
        !build_decode_table(b.dist_lengths, 32, dist_table_, dist_bits))
        return DEFLATE_PARSE_BAD;
    BitSource s{in_, in_len_, bitpos_};
    for (;;) {
        unsigned sym = 0;
        if (!s.decode(lit_table_, lit_bits, sym) || s.overrun()) return DEFLATE_PARSE_BAD;
        if (sym < 256) {
            if (!replay_) out_.push_back(static_cast<uint8_t>(sym));
            ++produced_;
            b.tokens.push_back({0, static_cast<uint16_t>(sym)});
        } else if (sym == 256) {
            break;
        } else {
            sym -= 257;
            if (sym >= 29) return DEFLATE_PARSE_BAD;
            unsigned len = LEN_BASE[sym] + s.take(LEN_EXTRA[sym]);
            unsigned dsym = 0;
            if (!s.decode(dist_table_, dist_bits, dsym) || dsym >= 30) return DEFLATE_PARSE_BAD;
            const unsigned dist = DIST_BASE[dsym] + s.take(DIST_EXTRA[dsym]);
            // One overrun check serves the length's extra bits, the distance code and its extra
            // bits, before anything is copied. produced_ is the limit because out_ does not grow
            // in a replay.
            if (s.overrun() || dist > produced_) return DEFLATE_PARSE_BAD;
            if (!replay_) {
                const size_t from = out_.size() - dist;
                const size_t at = out_.size();
                out_.resize(at + len);
                // Copied byte by byte in ascending order because source and target may overlap:
                // distance 1 with length 4 repeats the last byte four times, each read seeing the
                // byte just written.
                for (size_t i = 0; i < len; ++i) out_[at + i] = out_[from + i];
            }
            produced_ += len;
            // Only after produced_ has grown by the true length: the marker is 259 and would put
            // the count off by one.
            if (sym == 27 && len == 258) len = DEFLATE_LEN_258_LONG;
            b.tokens.push_back({static_cast<uint16_t>(len), static_cast<uint16_t>(dist)});
        }
        if (b.tokens.size() > DEFLATE_MAX_BLOCK_TOKENS) return DEFLATE_PARSE_TOO_LARGE;
    }
    bitpos_ = s.pos;
    return DEFLATE_PARSE_OK;
}

DeflateParseResult DeflateReader::next_block(DeflateBlock& b) {
    if (ended_) return DEFLATE_PARSE_END;
    try {
        uint32_t v = 0;
        if (!take(3, v)) return DEFLATE_PARSE_BAD;
        b.final = v & 1;
        b.tokens.clear();
        b.header_bits.clear();
        b.header_bit_count = 0;
        b.decoded_begin = produced_;
        switch (v >> 1) {
        case 0: {
            b.type = DEFLATE_STORED;
            // Counted after the 3 header bits: a block starting at bit 6 leaves the position at 9,
            // so 7 bits pad it to 16.
            b.pad_count = static_cast<uint8_t>((8 - (bitpos_ & 7)) & 7);
            uint32_t pad = 0, len = 0, nlen = 0;
            if (!take(b.pad_count, pad) || !take(16, len) || !take(16, nlen)) return DEFLATE_PARSE_BAD;
            b.pad_bits = static_cast<uint8_t>(pad);
            if ((len ^ 0xFFFFu) != nlen) return DEFLATE_PARSE_BAD;
            const size_t at = bitpos_ / 8;
            // Compared by subtraction, so no sum can overflow; the takes above succeeded, so at is
            // not beyond in_len_.
            if (len > in_len_ - at) return DEFLATE_PARSE_BAD;
            if (!replay_) out_.insert(out_.end(), in_ + at, in_ + at + len);
            produced_ += len;
            bitpos_ += size_t(len) * 8;
            break;
        }
        case 1: {
            b.type = DEFLATE_FIXED;
            deflate_fixed_lengths(b.lit_lengths, b.dist_lengths);
            const DeflateParseResult r = read_tokens(b);
            if (r != DEFLATE_PARSE_OK) return r;
            break;
        }
        case 2: {
            b.type = DEFLATE_DYNAMIC;
            DeflateParseResult r = read_header(b);
            if (r == DEFLATE_PARSE_OK) r = read_tokens(b);
            if (r != DEFLATE_PARSE_OK) return r;
            break;
        }
        default:
            return DEFLATE_PARSE_BAD;
        }
    } catch (const std::bad_alloc&) {
        return DEFLATE_PARSE_NO_MEMORY;
    }
    b.decoded_end = produced_;
    if (b.final) {
        ended_ = true;
        end_pad_count_ = static_cast<uint8_t>((8 - (bitpos_ & 7)) & 7);
        uint32_t pad = 0;
        // Cannot fail: the position lies within the input, and rounding it up to a byte does not
        // pass the input's end.
        take(end_pad_count_, pad);
        end_pad_bits_ = static_cast<uint8_t>(pad);
        tail_offset_ = bitpos_ / 8;
    }
    return DEFLATE_PARSE_OK;
}

// Meant to precede deflate_write_block for a block whose fields were not parsed: a symbol of
// length 0 would be written there as no bits at all, without an error.
bool deflate_tokens_codable(const DeflateBlock& b) {
    const SymbolTables& t = symbol_tables();
    if (!b.lit_lengths[256]) return false;
    for (const DeflateToken tok : b.tokens) {
        if (tok.len == 0) {
            if (!b.lit_lengths[tok.dist & 255]) return false;
            continue;
        }
        const unsigned ls = tok.len == DEFLATE_LEN_258_LONG ? 27 : t.len_sym[std::min<unsigned>(tok.len, 258)];
        // The distance is range-checked before it indexes dist_sym, so the order of these
        // conditions matters.
        if (!b.lit_lengths[257 + ls] || tok.dist == 0 || tok.dist > 32768 || !b.dist_lengths[t.dist_sym[tok.dist]])
            return false;
    }
    return true;
}

void deflate_write_block(DeflateBitWriter& w, const DeflateBlock& b, const uint8_t* decoded) {
    w.put(b.final ? 1 : 0, 1);
    w.put(b.type, 2);
    if (b.type == DEFLATE_STORED) {
        const uint32_t len = static_cast<uint32_t>(b.decoded_end - b.decoded_begin);
        // The writer must stand at the same bit within a byte as the reader did at this block,
        // otherwise LEN does not start on a byte boundary.
        w.put(b.pad_bits, b.pad_count);
        w.put(len, 16);
        w.put(len ^ 0xFFFFu, 16);
        for (size_t i = b.decoded_begin; i < b.decoded_end; ++i) w.put(decoded[i], 8);
        return;
    }
    if (b.type == DEFLATE_DYNAMIC) w.put_bit_string(b.header_bits, b.header_bit_count);
    uint16_t lit_codes[288], dist_codes[32];
    // Codes are filled in only for sets that are not over-subscribed, which b's lengths must
    // therefore be.
    deflate_canonical_codes(b.lit_lengths, 288, lit_codes);
    deflate_canonical_codes(b.dist_lengths, 32, dist_codes);
    const SymbolTables& t = symbol_tables();
    for (const DeflateToken tok : b.tokens) {
        if (tok.len == 0) {
            w.put(lit_codes[tok.dist], b.lit_lengths[tok.dist]);
            continue;
        }
        const unsigned len = tok.len == DEFLATE_LEN_258_LONG ? 258 : tok.len;
        const unsigned ls = tok.len == DEFLATE_LEN_258_LONG ? 27 : t.len_sym[len];
        w.put(lit_codes[257 + ls], b.lit_lengths[257 + ls]);
        // Extra bits are plain numbers and are not mirrored: length 20 has index 12 with base 19,
        // so 1 is written in 2 bits. The long 258 writes 258 - 227 = 31 in 5 bits.
        w.put(len - LEN_BASE[ls], LEN_EXTRA[ls]);
        const unsigned ds = t.dist_sym[tok.dist];
        w.put(dist_codes[ds], b.dist_lengths[ds]);
        w.put(tok.dist - DIST_BASE[ds], DIST_EXTRA[ds]);
    }
    // The end of block is not among the tokens. Nothing is flushed, as the next block starts at
    // the very next bit.
    w.put(lit_codes[256], b.lit_lengths[256]);
}
