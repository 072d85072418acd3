// deflate_writer.cpp - deflate and zlib streams written field by field, for hand-made edge cases
#include "support/deflate_writer.h"

#include <zlib.h>

#include <stdexcept>

// Builds deflate streams bit by bit: each field ends up in this method, which fills acc_ from its
// lowest bit and moves it to out_ once fill_ reaches 8. Huffman codes arrive one bit at a time
// from their top, and symbols, matches and dynamic headers are put together from these two
// primitives. Finishing works on a copy, so a writer can be read and then continued. The free
// functions supply canonical codes and the zlib header and checksum around the data.
DeflateWriter& DeflateWriter::bits(uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        acc_ |= ((value >> i) & 1u) << fill_;
        if (++fill_ == 8) {
            out_.push_back(static_cast<uint8_t>(acc_));
            acc_ = 0;
            fill_ = 0;
        }
    }
    return *this;
}

DeflateWriter& DeflateWriter::code(uint32_t code, unsigned len) {
    for (unsigned i = len; i-- > 0;) bits((code >> i) & 1u, 1);
    return *this;
}

// The four ranges have their own code lengths: 65 becomes 0x71 in 8 bits, 200 becomes 0x1C8 in 9
// bits, and the end-of-block symbol 256 becomes seven zero bits.
DeflateWriter& DeflateWriter::fixed(unsigned symbol) {
    if (symbol < 144) return code(0x30 + symbol, 8);
    if (symbol < 256) return code(0x190 + symbol - 144, 9);
    if (symbol < 280) return code(symbol - 256, 7);
    return code(0xC0 + symbol - 280, 8);
}

DeflateWriter& DeflateWriter::fixed_literals(const std::vector<uint8_t>& data) {
    for (const uint8_t b : data) fixed(b);
    return *this;
}

DeflateWriter& DeflateWriter::fixed_match(unsigned length, unsigned distance) {
    if (length < 3 || length > 258) throw std::invalid_argument("match length");
    // Without this case the loop below would reach 258 as code 284 with extra value 31.
    if (length == 258) return fixed(285).fixed_distance(distance);
    // Codes 265 on carry one more extra bit every four codes.
    unsigned base = 3;
    for (unsigned sym = 257;; ++sym) {
        // base is the shortest length sym can express. Length 20 stops at sym 269, where base is
        // 19 and extra is 2, so the extra bits hold 1.
        const unsigned extra = sym < 265 ? 0 : (sym - 261) / 4;
        if (length < base + (1u << extra)) return fixed(sym).bits(length - base, extra).fixed_distance(distance);
        base += 1u << extra;
    }
}

DeflateWriter& DeflateWriter::fixed_distance(unsigned distance) {
    if (distance < 1 || distance > 32768) throw std::invalid_argument("match distance");
    // Codes 4 on carry one more extra bit every two codes.
    unsigned base = 1;
    for (unsigned dc = 0;; ++dc) {
        // Distance 100 stops at dc 13, where base is 97 and extra is 5, so the extra bits hold 3.
        const unsigned extra = dc < 4 ? 0 : (dc - 2) / 2;
        if (distance < base + (1u << extra)) return code(dc, 5).bits(distance - base, extra);
        base += 1u << extra;
    }
}

DeflateWriter& DeflateWriter::align() {
    // On a byte boundary nothing is written; otherwise 8 - fill_ would add a whole zero byte.
    if (fill_ > 0) bits(0, 8 - fill_);
    return *this;
}

DeflateWriter& DeflateWriter::bytes(const std::vector<uint8_t>& data) {
    for (const uint8_t b : data) bits(b, 8);
    return *this;
}

DeflateWriter& DeflateWriter::dynamic_header(const std::vector<uint8_t>& lit_lengths,
                                             const std::vector<uint8_t>& dist_lengths,
                                             const std::vector<uint8_t>& cl_lengths) {
    static const unsigned CL_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    if (lit_lengths.size() < 257 || dist_lengths.empty() || cl_lengths.size() != 19)
        throw std::invalid_argument("dynamic header");
    bits(static_cast<uint32_t>(lit_lengths.size() - 257), 5);  // HLIT
    bits(static_cast<uint32_t>(dist_lengths.size() - 1), 5);   // HDIST
    bits(19 - 4, 4);                                           // HCLEN: all 19
    for (const unsigned sym : CL_ORDER) bits(cl_lengths[sym], 3);
    const std::vector<uint32_t> cl = canonical_codes(cl_lengths);
    // Both length lists are joined because a zero run may cross from the literal lengths into the
    // distance lengths.
    std::vector<uint8_t> all = lit_lengths;
    all.insert(all.end(), dist_lengths.begin(), dist_lengths.end());
    for (size_t i = 0; i < all.size();) {
        // Symbol 18 covers at most 138 zeros, so 150 zeros become runs of 138 and 12, with extra
        // values 127 and 1. Runs under 11 are written one zero at a time.
        size_t run = 1;
        while (all[i] == 0 && i + run < all.size() && all[i + run] == 0 && run < 138) ++run;
        if (all[i] == 0 && run >= 11) {
            code(cl[18], cl_lengths[18]).bits(static_cast<uint32_t>(run - 11), 7);
            i += run;
        } else {
            code(cl[all[i]], cl_lengths[all[i]]);
            ++i;
        }
    }
    return *this;
}

std::vector<uint8_t> DeflateWriter::finish() const {
    std::vector<uint8_t> out = out_;
    if (fill_ > 0) out.push_back(static_cast<uint8_t>(acc_));
    return out;
}

// Lengths may not exceed 15, the last index of count. Lengths {2, 1, 3, 3} give first codes 0, 2
// and 6 for lengths 1, 2 and 3, hence codes {2, 0, 6, 7}.
std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lengths) {
    unsigned count[16] = {};
    for (const uint8_t len : lengths) ++count[len];
    // Symbols without a code must not be counted, or they would push up the first code of length
    // 1.
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t c = 0;
    for (unsigned len = 1; len < 16; ++len) {
        c = (c + count[len - 1]) << 1;
        next[len] = c;
    }
    std::vector<uint32_t> codes(lengths.size(), 0);
    for (size_t i = 0; i < lengths.size(); ++i)
        if (lengths[i] != 0) codes[i] = next[lengths[i]]++;
    return codes;
}

std::vector<uint8_t> zlib_header(unsigned cinfo, unsigned flevel, bool fdict) {
    const unsigned cmf = cinfo << 4 | 8;
    unsigned flg = flevel << 6 | (fdict ? 0x20u : 0u);
    // The defaults give 0x7880, which leaves 3 modulo 31, so 28 is added and FLG becomes 0x9C. The
    // outer modulo adds 0 when the pair already divides.
    flg |= (31 - (cmf * 256 + flg) % 31) % 31;
    return {static_cast<uint8_t>(cmf), static_cast<uint8_t>(flg)};
}

std::vector<uint8_t> adler32_of(const std::vector<uint8_t>& data) {
    const uLong a = adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()));
    return {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
            static_cast<uint8_t>(a)};
}

std::vector<uint8_t> zlib_wrap(const std::vector<uint8_t>& deflate, const std::vector<uint8_t>& decoded) {
    std::vector<uint8_t> out = zlib_header();
    out.insert(out.end(), deflate.begin(), deflate.end());
    const std::vector<uint8_t> check = adler32_of(decoded);
    out.insert(out.end(), check.begin(), check.end());
    return out;
}
