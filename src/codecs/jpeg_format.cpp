// jpeg_format.cpp - JPEG segment walk, Huffman scan decoder and the encoder that writes it again
#include "codecs/jpeg_format.h"

#include <algorithm>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Takes a JPEG apart into header bytes and coefficients, and writes the file again from them. One
// segment walk serves both directions: it keeps the Huffman tables, quantisation tables and
// restart interval current and hands each scan to a callback that decodes it, encodes it or just
// lets it be counted. Decoder and encoder visit blocks through the same iterator, so their order
// cannot differ. An image must be split, or laid out and filled, before it is joined. The tables
// belong to the image and are refilled by each walk, so two walks must not run on one image at
// once.
struct HuffTable {
    bool defined = false;
    uint8_t count[17] = {};   // codes of each length
    uint8_t value[256] = {};
    uint16_t fast[512] = {};  // first 9 bits: length << 8 | symbol, 0 for longer codes
    // First 9 bits, when they hold an AC symbol of a non-zero coefficient and all its value's
    // bits: value << 16 | run << 8 | bits taken; 0 otherwise.
    int32_t fast_ac[512] = {};
    // Largest code of each length, -1 where there is none; entry 17 is a sentinel that ends the
    // decoder's search.
    int32_t maxcode[18] = {};
    // Index in value of the first symbol of each length; with mincode it turns a code into its
    // symbol.
    int32_t valptr[17] = {};
    int32_t mincode[17] = {};
    uint16_t code[256] = {};  // encoder: the code of each symbol
    uint8_t size[256] = {};   // and its length, 0 for none
};

// Builds the decoding and encoding tables; false for a table whose codes do not fit.
bool huff_build(HuffTable& t) {
    std::memset(t.fast, 0, sizeof t.fast);
    std::memset(t.fast_ac, 0, sizeof t.fast_ac);
    // code needs no clearing, as a size of 0 already marks a symbol without a code.
    std::memset(t.size, 0, sizeof t.size);
    // Codes of one length are consecutive, and moving to the next length appends a zero bit. With
    // two codes of length 2 (00 and 01) and none shorter, length 3 starts at 100.
    int32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
        t.valptr[len] = k;
        t.mincode[len] = code;
        for (int i = 0; i < t.count[len]; ++i, ++k, ++code) {
            // The code no longer fits in len bits, so the counts ask for more codes than exist: a
            // third code of length 1 would be 2. Callers must keep the counts' sum within 256, or
            // k would run past value.
            if (code >= (1 << len)) return false;
            const uint8_t sym = t.value[k];
            if (len <= 9) {
                // A short code owns every 9-bit pattern that begins with it: code 4 of length 3
                // fills entries 256 to 319.
                const int shift = 9 - len;
                const int run = sym >> 4, size = sym & 15;
                for (int j = 0; j < (1 << shift); ++j) {
                    t.fast[(code << shift) + j] = static_cast<uint16_t>(len << 8 | sym);
                    // Symbols without value bits (end of block, runs of 16 zeros) and values
                    // reaching past the ninth bit are left to the slower path.
                    if (size == 0 || len + size > 9) continue;
                    // The value's bits follow the code directly, so they are the top bits of j.
                    // With len 4 and size 3, j >> 2 gives them, and 010 becomes 2 - 8 + 1 = -5.
                    const int bits = j >> (shift - size);
                    const int v = bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits;
                    // The low byte is at least 2 here, so a stored entry cannot be mistaken for 0,
                    // the mark for none.
                    t.fast_ac[(code << shift) + j] = static_cast<int32_t>(static_cast<uint32_t>(v) << 16) | run << 8 | (len + size);
                }
            }
            // A symbol listed twice keeps its first code; the file then does not re-encode.
            if (t.size[sym] == 0) {
                t.code[sym] = static_cast<uint16_t>(code);
                t.size[sym] = static_cast<uint8_t>(len);
            }
        }
        t.maxcode[len] = t.count[len] ? code - 1 : -1;
        code <<= 1;
    }
    t.maxcode[17] = 0x7FFFFFFF;
    return true;
}

}  // namespace

// The tables in force at the walk's current position; a later segment replaces them for the scans
// after it. restart counts coding units, blocks or MCUs depending on the scan, and 0 turns
// restarts off.
struct JpegTables {
    HuffTable dc[4], ac[4];
    uint16_t qt[4][64] = {};
    uint32_t restart = 0;
};

void JpegTablesDeleter::operator()(JpegTables* t) const { delete t; }

namespace {

using Tables = JpegTables;

// One scan's parameters. td and ta choose the DC and AC tables of each component, ss to se is the
// band of coefficients, and al is the number of low bits this pass leaves out. ah is 0 on a first
// pass and al + 1 on a refinement.
struct ScanHeader {
    uint8_t ns = 0;
    uint8_t ci[4] = {};  // index into JpegImage::comp
    uint8_t td[4] = {}, ta[4] = {};
    uint8_t ss = 0, se = 63, ah = 0, al = 0;
};

// Entropy-coded bits, stuffed zero bytes removed; stops at a marker. Bits past it read as
// zeros and set overread.
struct BitReader {
    const uint8_t* d;
    size_t n;
    size_t pos;
    uint64_t acc = 0;  // next bits at the top
    // Valid bits in acc; the bits below them are zero, which fill relies on when it ORs new bytes
    // in.
    int bits = 0;
    bool overread = false;

    // Tops acc up to at least 57 bits, or as far as the data go. It stops without an error at a
    // marker and leaves pos on its 0xFF, where the decoder's alignment check expects it.
    void fill() {
        while (bits <= 56) {
            if (pos >= n) return;
            const uint8_t b = d[pos];
            if (b == 0xFF) {
                // 0xFF followed by 0 is a data byte of 0xFF; with anything else after it, it
                // begins a marker.
                if (pos + 1 >= n || d[pos + 1] != 0) return;
                pos += 2;
            } else {
                ++pos;
            }
            acc |= uint64_t{b} << (56 - bits);
            bits += 8;
        }
    }
    uint32_t get(unsigned count) {
        // A shift of acc by 64 would be undefined.
        if (count == 0) return 0;
        if (bits < static_cast<int>(count)) fill();
        const uint32_t v = static_cast<uint32_t>(acc >> (64 - count));
        acc <<= count;
        bits -= static_cast<int>(count);
        if (bits < 0) {
            // The flag stays set, so callers can test it once per block instead of after every
            // read.
            overread = true;
            bits = 0;
        }
        return v;
    }
    int symbol(const HuffTable& t) {
        if (bits < 16) fill();
        // The top nine bits decide codes of up to nine bits in one lookup.
        const uint16_t e = t.fast[acc >> 55];
        int len;
        int sym;
        if (e) {
            len = e >> 8;
            sym = e & 0xFF;
        } else {
            // A zero entry means the code has at least ten bits. Bits that exceed the largest code
            // of a length must belong to a longer one, so c grows by a bit until it fits, and the
            // sentinel stops it at 17.
            len = 10;
            int32_t c = static_cast<int32_t>(acc >> 54);
            while (c > t.maxcode[len]) {
                ++len;
                c = static_cast<int32_t>(acc >> (64 - len));
            }
            // No code matches these bits; reported through the same flag as running out of data.
            if (len > 16) {
                overread = true;
                return 0;
            }
            sym = t.value[t.valptr[len] + c - t.mincode[len]];
        }
        acc <<= len;
        bits -= len;
        if (bits < 0) {
            overread = true;
            bits = 0;
        }
        return sym;
    }
};

// The lower half of the s-bit range stands for the negative values: with s = 3, 0 to 3 mean -7 to
// -4, and 4 to 7 mean themselves.
inline int extend(uint32_t v, unsigned s) {
    return s == 0 ? 0 : (v < (1u << (s - 1)) ? static_cast<int>(v) - (1 << s) + 1 : static_cast<int>(v));
}

// Entropy-coded bits written MSB first, with a zero stuffed after every 0xFF; whole 32-bit
// words go out at once when none of their bytes is 0xFF.
struct BitWriter {
    JpegOut& out;
    // Pending bits sit at the bottom, and the bits above them have already gone out. Fewer than 32
    // are pending between calls, so adding up to 31 cannot overflow.
    uint64_t acc = 0;
    int bits = 0;
    bool bad = false;  // a symbol without a code

    // count is at most 31. Small enough to be inlined in the encoder's loops; the word goes
    // out apart.
    void put(uint32_t v, unsigned count) {
        // The mask lets callers pass a value with higher bits set, as emit_eobrun does with the
        // whole run length.
        acc = (acc << count) | (v & ((1u << count) - 1));
        bits += static_cast<int>(count);
        if (bits >= 32) flush_word();
    }
    void flush_word() {
        bits -= 32;
        const uint32_t word = static_cast<uint32_t>(acc >> bits);
        const uint32_t inverse = ~word;
        // Tests the inverted word for a zero byte, which is where the word has 0xFF. The word
        // 0x12FF3456 inverts to 0xED00CBA9, the test gives 0x00800000, and the bytes go out singly
        // with their stuffing.
        if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) == 0) {
            out.put4(word);
            return;
        }
        for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<uint8_t>(word >> shift));
    }
    void byte(uint8_t b) {
        out.put(b);
        if (b == 0xFF) out.put(0);
    }
    void symbol(const HuffTable& t, unsigned sym) {
        // A missing code has length 0; the flag makes encode_scan report failure once the scan is
        // done.
        if (t.size[sym] == 0) bad = true;
        put(t.code[sym], t.size[sym]);
    }
    // A symbol and the s bits of the value it announces (s is at most 15), as one write.
    void symbol_value(const HuffTable& t, unsigned sym, int v, unsigned s) {
        if (t.size[sym] == 0) bad = true;
        // The inverse of extend: for -5 in three bits, -6 ends in 010, which extend reads back as
        // -5.
        const uint32_t bits_of_v = static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << s) - 1);
        // A code has at most 16 bits, so with 15 value bits this reaches put's limit of 31.
        put((uint32_t{t.code[sym]} << s) | bits_of_v, t.size[sym] + s);
    }
    // Pads to a byte boundary and writes out every bit.
    void align(bool zeros) {
        // Nothing is added when the data already end on a byte boundary.
        if (bits & 7) {
            const unsigned fill = 8 - static_cast<unsigned>(bits & 7);
            acc = (acc << fill) | (zeros ? 0 : (1u << fill) - 1);
            bits += static_cast<int>(fill);
        }
        // Goes through byte(), so a last byte of 0xFF also gets its stuffed zero.
        while (bits >= 8) {
            bits -= 8;
            byte(static_cast<uint8_t>(acc >> bits));
        }
    }
};

// Calls block(i, coefficients) for every block of the scan in coding order, i being the
// component's place in the scan, and restart() before every restart interval but the first.
template <class BlockFn, class RestartFn>
bool scan_blocks(const JpegImage& img, const ScanHeader& sh, uint32_t restart, int16_t* coef,
                 BlockFn&& block, RestartFn&& at_restart) {
    // Starts at a full interval, and the restart is taken only when another unit follows, so there
    // is no marker before the first unit or after the last.
    uint32_t left = restart;
    auto next_unit = [&]() {
        if (restart == 0) return true;
        if (left == 0) {
            if (!at_restart()) return false;
            left = restart;
        }
        --left;
        return true;
    };
    // A scan of one component covers only the blocks that hold image samples, not those that fill
    // up the last MCU, though rows are still bw apart. With width 17, hmax 2 and c.h 2, bw is 4
    // but three blocks per row are coded. A unit is then a single block.
    if (sh.ns == 1) {
        const JpegComponent& c = img.comp[sh.ci[0]];
        for (uint32_t by = 0; by < c.sh; ++by)
            for (uint32_t bx = 0; bx < c.sw; ++bx) {
                if (!next_unit()) return false;
                if (!block(0u, coef + (c.first_block + size_t{by} * c.bw + bx) * 64)) return false;
            }
        return true;
    }
    for (uint32_t my = 0; my < img.mcuy; ++my)
        for (uint32_t mx = 0; mx < img.mcux; ++mx) {
            if (!next_unit()) return false;
            for (unsigned i = 0; i < sh.ns; ++i) {
                const JpegComponent& c = img.comp[sh.ci[i]];
                for (uint32_t v = 0; v < c.v; ++v)
                    for (uint32_t h = 0; h < c.h; ++h) {
                        // Each MCU holds v rows of h neighbouring blocks per component. With h and
                        // v both 2, the lower left block of MCU 1 in the first row is at
                        // first_block + bw + 2.
                        const size_t at = c.first_block + (size_t{my} * c.v + v) * c.bw + size_t{mx} * c.h + h;
                        if (!block(i, coef + at * 64)) return false;
                    }
            }
        }
    return true;
}

// -32768 is left out because its magnitude does not fit in 16 bits, and magnitude_mask negates in
// 16 bits.
inline bool fits16(int v) { return v >= -32767 && v <= 32767; }

// Bit k set for each of a block's 64 coefficients whose magnitude passes `below` (at most
// 32767): the encoder then visits the non-zero ones only, without a branch per zero.
inline uint64_t magnitude_mask(const int16_t* c, int below) {
#if defined(__SSE2__)
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(below));
    const __m128i zero = _mm_setzero_si128();
    uint64_t mask = 0;
    for (int i = 0; i < 64; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 8));
        // SSE2 has no 16-bit absolute value, so the larger of a and -a is taken.
        a = _mm_max_epi16(a, _mm_sub_epi16(zero, a));
        b = _mm_max_epi16(b, _mm_sub_epi16(zero, b));
        // Packing turns sixteen 16-bit results into bytes in the same order, so movemask yields
        // one bit per coefficient.
        const __m128i over = _mm_packs_epi16(_mm_cmpgt_epi16(a, limit), _mm_cmpgt_epi16(b, limit));
        mask |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(over))} << i;
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) mask |= uint64_t{(c[k] < 0 ? -c[k] : c[k]) > below} << k;
    return mask;
#endif
}

// The lowest set bit of a non-zero mask.
inline int lowest_bit(uint64_t m) {
#if defined(__GNUC__)
    return __builtin_ctzll(m);
#else
    int k = 0;
    for (; !(m & 1); m >>= 1) ++k;
    return k;
#endif
}

// How many bits lie above the highest set bit of a non-zero mask.
inline int leading_zeros(uint64_t m) {
#if defined(__GNUC__)
    return __builtin_clzll(m);
#else
    int k = 0;
    for (; !(m >> 63); m <<= 1) ++k;
    return k;
#endif
}

// Bits first..last (0 <= first <= last <= 63).
inline uint64_t bit_range(int first, int last) {
    // Bit 63 is handled apart because a shift by 64 is undefined. For 1 to 5 the result is 0x3F
    // without bit 0, or 0x3E.
    const uint64_t upto = last == 63 ? ~uint64_t{0} : (uint64_t{1} << (last + 1)) - 1;
    return upto & ~((uint64_t{1} << first) - 1);
}

// Decodes one scan starting at d[start]; consumed is the length of its entropy-coded data.
JpegReason decode_scan(const uint8_t* d, size_t n, size_t start, const ScanHeader& sh, const Tables& t,
                       JpegImage& img, size_t& consumed, uint8_t& pad_zeros) {
    BitReader br{d, n, start};
    int pad_state = 0;  // 1 ones seen, 2 zeros seen, 3 both
    bool damaged = false;
    // Ends a run of entropy-coded data: takes the padding bits, notes their kind and checks that a
    // marker follows at once. Whole bytes left before the marker are refused.
    auto align = [&]() {
        // fill loads whole bytes, so the remainder modulo 8 is what is left of the current byte.
        const int fill = br.bits & 7;
        if (fill) {
            const uint32_t v = br.get(static_cast<unsigned>(fill));
            // The states combine over all of the scan's restart intervals: ones in one and zeros
            // in another give 3, which a single stored bit per scan cannot describe.
            if (v == (1u << fill) - 1) pad_state |= 1;
            else if (v == 0) pad_state |= 2;
            else pad_state = 3;
        }
        return br.bits == 0 && br.pos + 1 < n && d[br.pos] == 0xFF && d[br.pos + 1] != 0;
    };
    int pred[4] = {0, 0, 0, 0};
    uint32_t eobrun = 0;
    unsigned rst = 0;
    auto at_restart = [&]() {
        // Markers must run through 0xD0 to 0xD7 in order. They are not stored, since the encoder
        // derives them from the same count.
        if (!align() || d[br.pos + 1] != 0xD0 + (rst & 7)) {
            damaged = true;
            return false;
        }
        br.pos += 2;
        ++rst;
        pred[0] = pred[1] = pred[2] = pred[3] = 0;
        eobrun = 0;
        return true;
    };
    const int dc_limit = img.precision == 8 ? 11 : 15;
    bool ok;
    if (!img.progressive) {
        ok = scan_blocks(img, sh, t.restart, img.coef.get(), [&](unsigned i, int16_t* c) {
            const int s = br.symbol(t.dc[sh.td[i]]);
            // Checked before the value bits are read, since the symbol can be any byte and a large
            // one would make the shifts invalid. The comma expression sets damaged and returns
            // false, which ends the block loop.
            if (s > dc_limit) return damaged = true, false;
            const int v = pred[i] + extend(br.get(static_cast<unsigned>(s)), static_cast<unsigned>(s));
            if (!fits16(v)) return damaged = true, false;
            pred[i] = v;
            c[0] = static_cast<int16_t>(v);
            const HuffTable& ac = t.ac[sh.ta[i]];
            for (int k = 1; k < 64;) {
                if (br.bits < 16) br.fill();
                const int32_t f = ac.fast_ac[br.acc >> 55];
                // The lookup may have matched zeros beyond the end of the data, so the entry
                // counts only if all its bits are really there. Otherwise the slow path runs and
                // sets overread.
                if (f != 0 && br.bits >= (f & 255)) {
                    br.acc <<= f & 255;
                    br.bits -= f & 255;
                    k += (f >> 8) & 255;
                    // The run comes from the file, so k is checked before it is used as an index.
                    if (k > 63) return damaged = true, false;
                    c[k++] = static_cast<int16_t>(f >> 16);
                    continue;
                }
                const int rs = br.symbol(ac);
                const int r = rs >> 4, sz = rs & 15;
                if (sz) {
                    k += r;
                    if (k > 63) return damaged = true, false;
                    c[k++] = static_cast<int16_t>(extend(br.get(static_cast<unsigned>(sz)), static_cast<unsigned>(sz)));
                } else if (r == 15) {
                    k += 16;
                } else {
                    break;
                }
            }
            if (br.overread) return damaged = true, false;
            return true;
        }, at_restart);
    } else if (sh.ss == 0) {
        const unsigned al = sh.al;
        ok = scan_blocks(img, sh, t.restart, img.coef.get(), [&](unsigned i, int16_t* c) {
            if (sh.ah == 0) {
                const int s = br.symbol(t.dc[sh.td[i]]);
                if (s > dc_limit) return damaged = true, false;
                const int v = pred[i] + extend(br.get(static_cast<unsigned>(s)), static_cast<unsigned>(s));
                // The prediction works on the reduced values, and the stored coefficient is scaled
                // back. Multiplying avoids shifting a negative number.
                if (!fits16(v * (1 << al))) return damaged = true, false;
                pred[i] = v;
                c[0] = static_cast<int16_t>(v * (1 << al));
            } else if (br.get(1)) {
                // The OR also suits negative numbers, because the first pass rounded down. With al
                // = 1, -5 was sent as -3 and stored as -6, and a set bit makes it -5 again.
                c[0] = static_cast<int16_t>(c[0] | (1 << al));
            }
            if (br.overread) return damaged = true, false;
            return true;
        }, at_restart);
    } else if (sh.ah == 0) {
        const HuffTable& ac = t.ac[sh.ta[0]];
        const int al = sh.al;
        ok = scan_blocks(img, sh, t.restart, img.coef.get(), [&](unsigned, int16_t* c) {
            // This block lies in a run of blocks with nothing left to code, so no bits are read
            // for it.
            if (eobrun > 0) {
                --eobrun;
                return true;
            }
            for (int k = sh.ss; k <= sh.se; ++k) {
                const int rs = br.symbol(ac);
                const int r = rs >> 4, s = rs & 15;
                if (s) {
                    k += r;
                    const int v = extend(br.get(static_cast<unsigned>(s)), static_cast<unsigned>(s)) * (1 << al);
                    if (k > sh.se || !fits16(v)) return damaged = true, false;
                    c[k] = static_cast<int16_t>(v);
                } else if (r == 15) {
                    // The loop's own increment makes it 16 zeros.
                    k += 15;
                } else {
                    // The run includes this block, hence the -1: r = 2 with extra bits 01 means
                    // five blocks, this one and four more.
                    eobrun = (1u << r) + br.get(static_cast<unsigned>(r)) - 1;
                    break;
                }
            }
            if (br.overread) return damaged = true, false;
            return true;
        }, at_restart);
    } else {
        const HuffTable& ac = t.ac[sh.ta[0]];
        const int p1 = 1 << sh.al, m1 = -p1;
        // Reads one correction bit for a coefficient that is already non-zero. A set bit moves it
        // away from zero, so with p1 = 2, 4 becomes 6 and -4 becomes -6.
        auto refine = [&](int16_t& coef) {
            if (br.get(1) && (coef & p1) == 0) coef = static_cast<int16_t>(coef + (coef >= 0 ? p1 : m1));
        };
        ok = scan_blocks(img, sh, t.restart, img.coef.get(), [&](unsigned, int16_t* c) {
            int k = sh.ss;
            if (eobrun == 0) {
                for (; k <= sh.se; ++k) {
                    const int rs = br.symbol(ac);
                    int r = rs >> 4;
                    const int s = rs & 15;
                    int value = 0;
                    if (s) {
                        // A coefficient that first appears in a refinement has magnitude 1 at this
                        // bit, so only its sign follows the symbol.
                        if (s != 1) return damaged = true, false;
                        value = br.get(1) ? p1 : m1;
                    } else if (r != 15) {
                        // Unlike the first pass, this keeps the current block in the count: the
                        // branch below refines the rest of it and then counts it off.
                        eobrun = (1u << r) + br.get(static_cast<unsigned>(r));
                        break;
                    }
                    // Only coefficients that are still zero use up the run; the non-zero ones
                    // passed on the way each take a correction bit. The loop stops on the zero
                    // after the run, where the new value goes.
                    for (; k <= sh.se; ++k) {
                        if (c[k] != 0) {
                            refine(c[k]);
                        } else {
                            if (r == 0) break;
                            --r;
                        }
                    }
                    if (value) {
                        if (k > sh.se) return damaged = true, false;
                        c[k] = static_cast<int16_t>(value);
                    }
                }
            }
            if (eobrun > 0) {
                for (; k <= sh.se; ++k)
                    if (c[k] != 0) refine(c[k]);
                --eobrun;
            }
            if (br.overread) return damaged = true, false;
            return true;
        }, at_restart);
    }
    if (!ok || damaged) return JPEG_REASON_DAMAGED;
    if (!align()) return JPEG_REASON_DAMAGED;
    if (pad_state == 3) return JPEG_REASON_PADDING;
    pad_zeros = pad_state == 2 ? 1 : 0;
    // Covers the restart markers too, so they are left out of the skeleton with the coded data.
    consumed = br.pos - start;
    return JPEG_REASON_NONE;
}

// The progressive encoder's run of blocks that end in zeros, with the correction bits of the
// refinement scans that wait for it.
constexpr unsigned MAX_CORRECTION_BITS = 1000;

struct EobState {
    uint32_t run = 0;
    unsigned be = 0;  // correction bits of the blocks in the run
    // At most 937 bits are pending when a block starts and a block adds at most 63, so the extra
    // 64 leave a margin.
    uint8_t bits[MAX_CORRECTION_BITS + 64];
};

void emit_bits(BitWriter& w, const uint8_t* bits, unsigned count) {
    for (unsigned i = 0; i < count; ++i) w.put(bits[i], 1);
}

// Writes the pending run as its bit length less one, then the bits below the top one: 5 becomes
// symbol 0x20 and bits 01. The correction bits of the run's blocks follow, where the decoder reads
// them. Bits are only pending along with a run, so returning early loses none.
void emit_eobrun(BitWriter& w, const HuffTable& ac, EobState& e) {
    if (e.run == 0) return;
    const unsigned nbits = jpeg_bit_length(e.run) - 1;
    w.symbol(ac, nbits << 4);
    if (nbits) w.put(e.run, nbits);
    e.run = 0;
    emit_bits(w, e.bits, e.be);
    e.be = 0;
}

// Writes one scan's entropy-coded data from the coefficients, as the common encoders lay it
// out: EOB runs up to 0x7FFF, and correction bits buffered up to 1000.
bool encode_scan(const ScanHeader& sh, const Tables& t, const JpegImage& img, bool pad_zeros, JpegOut& out) {
    BitWriter w{out};
    int pred[4] = {0, 0, 0, 0};
    unsigned rst = 0;
    EobState eob;
    const HuffTable& ac0 = t.ac[sh.ta[0]];
    const bool eob_runs = img.progressive && sh.ss > 0;
    auto at_restart = [&]() {
        // The decoder clears its run at a marker, so the pending one must go out before it.
        if (eob_runs) emit_eobrun(w, ac0, eob);
        w.align(pad_zeros);
        out.put(0xFF);
        out.put(static_cast<uint8_t>(0xD0 + (rst++ & 7)));
        pred[0] = pred[1] = pred[2] = pred[3] = 0;
        return true;
    };
    int16_t* coef = img.coef.get();
    if (!img.progressive) {
        scan_blocks(img, sh, t.restart, coef, [&](unsigned i, int16_t* c) {
            const int diff = c[0] - pred[i];
            pred[i] = c[0];
            const unsigned s = jpeg_bit_length(static_cast<uint32_t>(diff < 0 ? -diff : diff));
            w.symbol_value(t.dc[sh.td[i]], s, diff, s);
            const HuffTable& ac = t.ac[sh.ta[i]];
            int last = 0;
            // Bit 0 is the DC coefficient, already written. Each pass clears the lowest set bit,
            // so the non-zero coefficients come in order.
            for (uint64_t m = magnitude_mask(c, 0) & ~uint64_t{1}; m; m &= m - 1) {
                const int k = lowest_bit(m);
                unsigned r = static_cast<unsigned>(k - last - 1);
                // A symbol holds a run of at most 15; 0xF0 stands for 16 zeros. A run of 20 is
                // written as 0xF0 and then a run of 4.
                for (; r > 15; r -= 16) w.symbol(ac, 0xF0);
                const int v = c[k];
                const unsigned sz = jpeg_bit_length(static_cast<uint32_t>(v < 0 ? -v : v));
                w.symbol_value(ac, r << 4 | sz, v, sz);
                last = k;
            }
            // No end-of-block symbol follows when coefficient 63 itself was coded.
            if (last < 63) w.symbol(ac, 0);
            return true;
        }, at_restart);
    } else if (sh.ss == 0) {
        const unsigned al = sh.al;
        scan_blocks(img, sh, t.restart, coef, [&](unsigned i, int16_t* c) {
            if (sh.ah == 0) {
                // The arithmetic shift rounds down, which the refinement's single bits depend on;
                // AC values are reduced by magnitude instead.
                const int v = c[0] >> al;
                const int diff = v - pred[i];
                pred[i] = v;
                const unsigned s = jpeg_bit_length(static_cast<uint32_t>(diff < 0 ? -diff : diff));
                w.symbol_value(t.dc[sh.td[i]], s, diff, s);
            } else {
                w.put(static_cast<uint32_t>(c[0] >> al) & 1, 1);
            }
            return true;
        }, at_restart);
    } else if (sh.ah == 0) {
        const unsigned al = sh.al;
        const uint64_t band = bit_range(sh.ss, sh.se);
        // Magnitudes above this are the ones still non-zero after the low al bits are dropped.
        const int below = (1 << al) - 1;
        scan_blocks(img, sh, t.restart, coef, [&](unsigned, int16_t* c) {
            int last = sh.ss - 1;
            for (uint64_t m = magnitude_mask(c, below) & band; m; m &= m - 1) {
                const int k = lowest_bit(m);
                const int v = c[k];
                const unsigned mag = static_cast<unsigned>(v < 0 ? -v : v) >> al;
                // A run of earlier blocks has to be written before this block's first symbol.
                emit_eobrun(w, ac0, eob);
                unsigned r = static_cast<unsigned>(k - last - 1);
                for (; r > 15; r -= 16) w.symbol(ac0, 0xF0);
                const unsigned sz = jpeg_bit_length(mag);
                w.symbol_value(ac0, r << 4 | sz, v < 0 ? -static_cast<int>(mag) : static_cast<int>(mag), sz);
                last = k;
            }
            if (last < sh.se) {
                // The largest run a symbol can announce: 2^14 plus 14 extra bits that are all
                // ones.
                if (++eob.run == 0x7FFF) emit_eobrun(w, ac0, eob);
            }
            return true;
        }, at_restart);
    } else {
        const unsigned al = sh.al;
        const uint64_t band = bit_range(sh.ss, sh.se);
        const int below = (1 << al) - 1, below_twice = (2 << al) - 1;
        scan_blocks(img, sh, t.restart, coef, [&](unsigned, int16_t* c) {
            // Coefficients that are non-zero at this bit, and those of them that become so here.
            const uint64_t nonzero = magnitude_mask(c, below) & band;
            // Magnitude exactly 1 after the shift: with al = 1, 2 and 3 are fresh, while 4 and
            // more were coded by an earlier pass.
            const uint64_t fresh = nonzero & ~magnitude_mask(c, below_twice);
            // Past the last fresh coefficient no zero runs are written, as the end-of-block run
            // covers that part.
            const int eob_at = fresh ? 63 - leading_zeros(fresh) : 0;
            unsigned r = 0, br = 0;
            int prev = sh.ss - 1;
            // This block's correction bits collect behind those of the pending run. If the block
            // writes no symbol, they join the run by raising be; once the run is written,
            // collecting restarts at the front of the buffer.
            uint8_t* block_bits = eob.bits + eob.be;
            for (uint64_t left = nonzero; left; left &= left - 1) {
                const int k = lowest_bit(left);
                r += static_cast<unsigned>(k - prev - 1);
                prev = k;
                // r counts zeros only, not the coefficients that were already non-zero. The
                // correction bits gathered so far follow the 0xF0, since the decoder reads them
                // while it passes those 16 zeros.
                while (r > 15 && k <= eob_at) {
                    emit_eobrun(w, ac0, eob);
                    w.symbol(ac0, 0xF0);
                    r -= 16;
                    emit_bits(w, block_bits, br);
                    block_bits = eob.bits;
                    br = 0;
                }
                const unsigned m = static_cast<unsigned>(c[k] < 0 ? -c[k] : c[k]) >> al;
                if (m > 1) {
                    // Known from an earlier pass, so its lowest remaining bit is all that is new.
                    block_bits[br++] = static_cast<uint8_t>(m & 1);
                    continue;
                }
                emit_eobrun(w, ac0, eob);
                // Symbol, sign, then the correction bits of the coefficients passed: the order in
                // which decode_scan reads them.
                w.symbol(ac0, r << 4 | 1);
                w.put(c[k] < 0 ? 0 : 1, 1);
                emit_bits(w, block_bits, br);
                block_bits = eob.bits;
                br = 0;
                r = 0;
            }
            r += static_cast<unsigned>(sh.se - prev);
            // A block without trailing zeros still joins the run if correction bits are waiting,
            // because they need a symbol to follow.
            if (r > 0 || br > 0) {
                ++eob.run;
                eob.be += br;
                // Written early enough that the next block's bits still fit within the limit.
                if (eob.run == 0x7FFF || eob.be > MAX_CORRECTION_BITS - 64 + 1) emit_eobrun(w, ac0, eob);
            }
            return true;
        }, at_restart);
    }
    if (eob_runs) emit_eobrun(w, ac0, eob);
    w.align(pad_zeros);
    return !w.bad;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool read_dht(const uint8_t* p, size_t len, Tables& t) {
    size_t at = 0;
    while (at < len) {
        // One byte for class and number and sixteen counts; a segment may hold several tables one
        // after another.
        if (len - at < 17) return false;
        const uint8_t tc = p[at] >> 4, th = p[at] & 15;
        if (tc > 1 || th > 3) return false;
        HuffTable& h = tc ? t.ac[th] : t.dc[th];
        unsigned total = 0;
        h.count[0] = 0;
        for (int i = 1; i <= 16; ++i) {
            h.count[i] = p[at + static_cast<size_t>(i)];
            total += h.count[i];
        }
        at += 17;
        // Keeps the copy inside value and inside the segment, and gives huff_build the bound it
        // needs.
        if (total > 256 || len - at < total) return false;
        std::memcpy(h.value, p + at, total);
        at += total;
        h.defined = huff_build(h);
        if (!h.defined) return false;
    }
    return true;
}

bool read_dqt(const uint8_t* p, size_t len, Tables& t) {
    size_t at = 0;
    while (at < len) {
        const uint8_t pq = p[at] >> 4, tq = p[at] & 15;
        if (pq > 1 || tq > 3) return false;
        const size_t size = pq ? 128 : 64;
        // at < len holds here, so the subtraction cannot wrap.
        if (len - at - 1 < size) return false;
        ++at;
        for (int k = 0; k < 64; ++k) t.qt[tq][k] = pq ? be16(p + at + 2 * k) : p[at + static_cast<size_t>(k)];
        at += size;
    }
    return true;
}

// Every block costs its scans at least a bit, so a file of n bytes holds at most about 8n
// blocks: a frame that claims more is refused before its coefficients are allocated.
JpegReason read_sof(const uint8_t* p, size_t len, uint8_t marker, size_t file_len, JpegImage& img) {
    if (len < 6) return JPEG_REASON_DAMAGED;
    img.precision = p[0];
    img.height = be16(p + 1);
    img.width = be16(p + 3);
    img.ncomp = p[5];
    img.progressive = marker == 0xC2;
    if (img.precision != 8 && !(img.precision == 12 && marker != 0xC0)) return JPEG_REASON_LAYOUT;
    if (img.ncomp < 1 || img.ncomp > 4 || img.height == 0 || img.width == 0) return JPEG_REASON_LAYOUT;
    if (len != 6 + 3u * img.ncomp) return JPEG_REASON_DAMAGED;
    img.hmax = img.vmax = 1;
    for (unsigned i = 0; i < img.ncomp; ++i) {
        JpegComponent& c = img.comp[i];
        c.id = p[6 + 3 * i];
        c.h = p[7 + 3 * i] >> 4;
        c.v = p[7 + 3 * i] & 15;
        c.tq = p[8 + 3 * i];
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3) return JPEG_REASON_LAYOUT;
        // Scans name their components by id, so a repeated one would be ambiguous.
        for (unsigned j = 0; j < i; ++j)
            if (img.comp[j].id == c.id) return JPEG_REASON_DAMAGED;
        if (c.h > img.hmax) img.hmax = c.h;
        if (c.v > img.vmax) img.vmax = c.v;
    }
    // Rounded up to whole MCUs: width 17 with hmax 2 gives (17 + 15) / 16 = 2.
    img.mcux = (img.width + 8u * img.hmax - 1) / (8u * img.hmax);
    img.mcuy = (img.height + 8u * img.vmax - 1) / (8u * img.vmax);
    uint64_t blocks = 0;
    for (unsigned i = 0; i < img.ncomp; ++i) {
        JpegComponent& c = img.comp[i];
        c.bw = img.mcux * c.h;
        c.bh = img.mcuy * c.v;
        // The component's own size in samples, rounded up, from which sw and sh count the blocks
        // that hold samples. For width 17, hmax 2 and c.h 1, cw is 9 and sw is 2.
        const uint32_t cw = (uint32_t{img.width} * c.h + img.hmax - 1) / img.hmax;
        const uint32_t ch = (uint32_t{img.height} * c.v + img.vmax - 1) / img.vmax;
        c.sw = (cw + 7) / 8;
        c.sh = (ch + 7) / 8;
        // All components share one coefficient array, each starting where the one before it ends.
        c.first_block = static_cast<size_t>(blocks);
        blocks += uint64_t{c.bw} * c.bh;
    }
    if (blocks * 64 > img.max_coefficients) return JPEG_REASON_TOO_LARGE;
    // Looser than the estimate above: a file of 1000 bytes may claim up to 20096 blocks.
    if (blocks > 16 * uint64_t{file_len} + 4096) return JPEG_REASON_DAMAGED;
    img.blocks = static_cast<size_t>(blocks);
    return JPEG_REASON_NONE;
}

JpegReason read_sos(const uint8_t* p, size_t len, const JpegImage& img, const Tables& t, ScanHeader& sh) {
    if (len < 1) return JPEG_REASON_DAMAGED;
    sh.ns = p[0];
    // The count, two bytes per component and three closing bytes.
    if (sh.ns < 1 || sh.ns > 4 || len != 4 + 2u * sh.ns) return JPEG_REASON_DAMAGED;
    unsigned units = 0;
    for (unsigned i = 0; i < sh.ns; ++i) {
        unsigned found = img.ncomp;
        for (unsigned j = 0; j < img.ncomp; ++j)
            if (img.comp[j].id == p[1 + 2 * i]) found = j;
        if (found == img.ncomp) return JPEG_REASON_DAMAGED;
        for (unsigned j = 0; j < i; ++j)
            if (sh.ci[j] == found) return JPEG_REASON_DAMAGED;
        sh.ci[i] = static_cast<uint8_t>(found);
        sh.td[i] = p[2 + 2 * i] >> 4;
        sh.ta[i] = p[2 + 2 * i] & 15;
        if (sh.td[i] > 3 || sh.ta[i] > 3) return JPEG_REASON_DAMAGED;
        units += unsigned{img.comp[found].h} * img.comp[found].v;
    }
    if (sh.ns > 1 && units > 10) return JPEG_REASON_DAMAGED;
    const uint8_t* q = p + 1 + 2 * sh.ns;
    sh.ss = q[0];
    sh.se = q[1];
    sh.ah = q[2] >> 4;
    sh.al = q[2] & 15;
    bool need_dc, need_ac;
    if (!img.progressive) {
        if (sh.ss != 0 || sh.se != 63 || sh.ah != 0 || sh.al != 0) return JPEG_REASON_DAMAGED;
        need_dc = need_ac = true;
    } else {
        // A progressive scan codes either DC alone or an AC band of a single component, which is
        // why the AC paths use only the first table.
        if (sh.ss == 0 ? sh.se != 0 : (sh.se < sh.ss || sh.se > 63 || sh.ns != 1)) return JPEG_REASON_DAMAGED;
        // A refinement adds exactly one bit to what the pass before it left.
        if (sh.al > 13 || (sh.ah != 0 && sh.ah != sh.al + 1)) return JPEG_REASON_DAMAGED;
        // DC refinement reads plain bits and needs no table.
        need_dc = sh.ss == 0 && sh.ah == 0;
        need_ac = sh.ss != 0;
    }
    for (unsigned i = 0; i < sh.ns; ++i) {
        // The walk clears only the defined flags, so without this check a scan could use a table
        // left from an earlier file.
        if (need_dc && !t.dc[sh.td[i]].defined) return JPEG_REASON_DAMAGED;
        if (need_ac && !t.ac[sh.ta[i]].defined) return JPEG_REASON_DAMAGED;
    }
    return JPEG_REASON_NONE;
}

// Forgets img's layout, keeps its storage, tables and limit.
void reset_layout(JpegImage& img) {
    // The assignment below would free these, so they are moved out first and put back afterwards.
    // The coefficients keep their old values until the walk zeroes them.
    std::unique_ptr<int16_t[]> coef = std::move(img.coef);
    const size_t capacity = img.coef_capacity;
    std::vector<uint8_t> pad = std::move(img.pad_zeros);
    std::unique_ptr<JpegTables, JpegTablesDeleter> tables = std::move(img.tables);
    const uint64_t max_coefficients = img.max_coefficients;
    img = JpegImage();
    img.max_coefficients = max_coefficients;
    img.coef = std::move(coef);
    img.coef_capacity = capacity;
    img.pad_zeros = std::move(pad);
    img.pad_zeros.clear();
    img.tables = std::move(tables);
}

// Walks the segments of d[0..n), of a file of file_len bytes, from SOI to EOI, with the tables
// t (emptied first). At the frame, makes room for img's coefficients and zeroes them when
// `allocate`; for every scan calls on_scan(header, tables, position after its header,
// consumed), which sets how many bytes of entropy-coded data follow there. end is where EOI
// ends.
template <class ScanFn>
JpegReason walk(const uint8_t* d, size_t n, size_t file_len, JpegImage& img, Tables& t, bool allocate,
                ScanFn&& on_scan, size_t& end) {
    if (n < 2 || d[0] != 0xFF || d[1] != 0xD8) return JPEG_REASON_NOT_JPEG;
    for (int i = 0; i < 4; ++i) t.dc[i].defined = t.ac[i].defined = false;
    std::memset(t.qt, 0, sizeof t.qt);
    t.restart = 0;
    bool frame = false;
    size_t pos = 2;
    for (;;) {
        // Also checks on_scan's work: consumed must lead exactly to the next marker.
        if (pos >= n || d[pos] != 0xFF) return JPEG_REASON_DAMAGED;
        while (pos < n && d[pos] == 0xFF) ++pos;
        if (pos >= n) return JPEG_REASON_DAMAGED;
        const uint8_t m = d[pos++];
        if (m == 0xD9) {
            end = pos;
            // Bytes after EOI are not examined; split and join carry them over as they are.
            return frame && img.scans > 0 ? JPEG_REASON_NONE : JPEG_REASON_DAMAGED;
        }
        // Markers without a length field that have no place here; restart markers belong inside a
        // scan's data.
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) return JPEG_REASON_DAMAGED;
        if (n - pos < 2) return JPEG_REASON_DAMAGED;
        const size_t seg_len = be16(d + pos);
        // The length counts its own two bytes.
        if (seg_len < 2 || n - pos < seg_len) return JPEG_REASON_DAMAGED;
        const uint8_t* p = d + pos + 2;
        const size_t len = seg_len - 2;
        pos += seg_len;
        switch (m) {
        case 0xC4:
            if (!read_dht(p, len, t)) return JPEG_REASON_DAMAGED;
            break;
        case 0xDB:
            if (!read_dqt(p, len, t)) return JPEG_REASON_DAMAGED;
            break;
        case 0xDD:
            if (len != 2) return JPEG_REASON_DAMAGED;
            t.restart = be16(p);
            break;
        case 0xC0:
        case 0xC1:
        case 0xC2: {
            if (frame) return JPEG_REASON_DAMAGED;
            frame = true;
            // file_len is the whole file's length even when d is only the skeleton, so the block
            // limit is the same in both directions.
            const JpegReason r = read_sof(p, len, m, file_len, img);
            if (r != JPEG_REASON_NONE) return r;
            if (allocate) {
                const size_t need = img.blocks * 64;
                if (need > img.coef_capacity) {
                    // The old buffer goes first, so that two are not held at once, and a failure
                    // leaves a capacity of 0 that matches the empty pointer.
                    img.coef.reset();
                    img.coef_capacity = 0;
                    img.coef.reset(new (std::nothrow) int16_t[need]);
                    if (!img.coef) return JPEG_REASON_NO_MEMORY;
                    img.coef_capacity = need;
                }
                // Scans store just the non-zero values, and progressive ones build on what is
                // there, so every block must start at zero.
                std::fill(img.coef.get(), img.coef.get() + need, int16_t{0});
            }
            break;
        }
        case 0xC3:
        case 0xC5:
        case 0xC6:
        case 0xC7:
        case 0xDE:
        case 0xDF:
            return JPEG_REASON_OTHER_PROCESS;
        case 0xC9:
        case 0xCA:
        case 0xCB:
        case 0xCC:
        case 0xCD:
        case 0xCE:
        case 0xCF:
            return JPEG_REASON_ARITHMETIC;
        case 0xDC:
            // This marker would set the height after the frame has already been laid out.
            return JPEG_REASON_LAYOUT;
        case 0xDA: {
            if (!frame) return JPEG_REASON_DAMAGED;
            ScanHeader sh;
            const JpegReason r = read_sos(p, len, img, t, sh);
            if (r != JPEG_REASON_NONE) return r;
            // The image keeps the quantisation tables in force at its first scan; later ones
            // change only t.
            if (img.scans == 0) std::memcpy(img.qt, t.qt, sizeof img.qt);
            size_t consumed = 0;
            const JpegReason s = on_scan(sh, t, pos, consumed);
            if (s != JPEG_REASON_NONE) return s;
            // Raised after the callback, so that inside it scans is the index of the current scan,
            // as jpeg_join needs.
            ++img.scans;
            pos += consumed;
            break;
        }
        default:  // APPn, COM and the rest: kept as they are
            break;
        }
    }
}

}  // namespace

void JpegOut::put(const uint8_t* p, size_t n) {
    // pos > cap is tested first, so that cap - pos cannot wrap. When the run does not fit or an
    // error is already set, the bytes go one by one through the single-byte put.
    if (bad || pos > cap || n > cap - pos) {
        for (size_t i = 0; i < n; ++i) put(p[i]);
        return;
    }
    if (expect) {
        if (std::memcmp(expect + pos, p, n) != 0) bad = true;
    } else {
        std::memcpy(out + pos, p, n);
    }
    pos += n;
}

namespace {

// The image's tables, made on first use.
Tables* tables_of(JpegImage& img) {
    if (!img.tables) img.tables.reset(new (std::nothrow) Tables);
    return img.tables.get();
}

}  // namespace

// Copies everything but the entropy-coded data to the skeleton. If a scan's header ends at 600 and
// its data take 5000 bytes, the next copy starts at 5600. On failure img and skeleton are left
// partly filled.
JpegReason jpeg_split(const uint8_t* in, size_t len, JpegImage& img, std::vector<uint8_t>& skeleton) {
    reset_layout(img);
    skeleton.clear();
    Tables* const tables = tables_of(img);
    if (!tables) return JPEG_REASON_NO_MEMORY;
    size_t copied = 0;
    size_t end = 0;
    const JpegReason r = walk(in, len, len, img, *tables, true, [&](const ScanHeader& sh, const Tables& t, size_t at, size_t& consumed) {
        uint8_t pad = 0;
        const JpegReason s = decode_scan(in, len, at, sh, t, img, consumed, pad);
        if (s != JPEG_REASON_NONE) return s;
        img.pad_zeros.push_back(pad);
        skeleton.insert(skeleton.end(), in + copied, in + at);
        copied = at + consumed;
        return JPEG_REASON_NONE;
    }, end);
    if (r != JPEG_REASON_NONE) return r;
    // The last part: whatever follows the final scan, including any bytes after EOI.
    skeleton.insert(skeleton.end(), in + copied, in + len);
    return JPEG_REASON_NONE;
}

JpegReason jpeg_layout(const uint8_t* skeleton, size_t len, size_t file_len, JpegImage& img) {
    reset_layout(img);
    Tables* const tables = tables_of(img);
    if (!tables) return JPEG_REASON_NO_MEMORY;
    size_t end = 0;
    // The callback leaves consumed at 0, because in a skeleton the next segment follows a scan
    // header directly. The walk still zeroes the coefficients and counts the scans, and the caller
    // supplies the padding bits.
    return walk(skeleton, len, file_len, img, *tables, true, [](const ScanHeader&, const Tables&, size_t, size_t&) {
        return JPEG_REASON_NONE;
    }, end);
}

// True means that the skeleton parsed and every symbol had a code. Mismatches and lack of room
// show only in out, so the caller must also check out.bad and out.pos.
bool jpeg_join(const uint8_t* skeleton, size_t len, JpegImage& img, JpegOut& out) {
    Tables* const tables = tables_of(img);
    if (!tables) return false;
    JpegImage layout;
    size_t copied = 0;
    size_t end = 0;
    // The walk fills a layout of its own; the coefficients stay img's.
    const JpegReason r = walk(skeleton, len, out.cap, layout, *tables, false, [&](const ScanHeader& sh, const Tables& t, size_t at, size_t&) {
        // Checked before anything is indexed: each scan needs a padding entry, and the
        // coefficients must belong to a frame with the same number of blocks.
        if (layout.scans >= img.pad_zeros.size() || layout.blocks != img.blocks) return JPEG_REASON_DAMAGED;
        out.put(skeleton + copied, at - copied);
        copied = at;
        return encode_scan(sh, t, img, img.pad_zeros[layout.scans] != 0, out) ? JPEG_REASON_NONE
                                                                                : JPEG_REASON_NOT_REPRODUCED;
    }, end);
    if (r != JPEG_REASON_NONE) return false;
    out.put(skeleton + copied, len - copied);
    return true;
}
