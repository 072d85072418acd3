// lzw.cpp - LZW encoder and decoder for LZWDecode code streams
#include "codecs/lzw.h"

#include <cstring>

namespace {

constexpr uint32_t MIN_CODE_WIDTH = 9;
constexpr uint32_t MAX_CODE_WIDTH = 12;
constexpr uint32_t HASH_MASK = LZW_HASH_SLOTS - 1;

// Caller's output buffer; bytes past the capacity are dropped and remembered, so that a
// codec can run on to the end of its data and still report the overflow.
struct ByteSink {
    uint8_t* out;
    uint32_t cap;
    uint32_t len;
    bool overflow;

    void store(uint32_t byte) {
        if (len < cap) {
            out[len++] = static_cast<uint8_t>(byte);
        } else {
            overflow = true;
        }
    }
};

// State of one encoding. Each slot of the index holds a string's key (prefix code << 8 |
// last byte) above its code in the low 12 bits, so a probe needs one load; 0 is empty,
// since no string code is below FIRST_FREE_CODE.
struct LzwEncoder {
    ByteSink sink;
    uint32_t next_code;
    uint32_t code_width;
    uint32_t bit_buf;    // pending bits at the top of the byte, the rest zero
    uint32_t bit_count;  // 0 to 7 bits of bit_buf filled
    uint32_t miss_slot;  // where find_string's last miss would insert its string
    uint32_t hash_index[LZW_HASH_SLOTS];

    void empty_index() { std::memset(hash_index, 0, sizeof hash_index); }

    void put_code(uint32_t code) {
        uint32_t t = code_width + bit_count - 8;
        sink.store((bit_buf | (code >> t)) & 0xFF);
        if (t > 7) {
            t -= 8;
            sink.store((code >> t) & 0xFF);
        }
        bit_count = t;
        bit_buf = (code << (8 - t)) & 0xFF;
    }

    void finish_codes(uint32_t early_change) {
        // A decoder assigns a code after the last data code, which the encoder never
        // does, and widens when that brings next_code to 2^w - early_change; the EOD code
        // has to be written at the width the decoder will then read.
        if (next_code == (1u << code_width) - early_change && code_width < MAX_CODE_WIDTH) {
            ++code_width;
        }
        put_code(EOD_CODE);
        if (bit_count > 0) {
            sink.store(bit_buf);
        }
    }

    // Returns the code of string s followed by byte b, or 0 when it has none; after a
    // miss, miss_slot is the empty slot where that string belongs. The slot is filled only
    // when the code is really assigned: on a table reset the index is emptied anyway.
    uint32_t find_string(uint32_t s, uint32_t b) {
        const uint32_t key = (s << 8) | b;
        uint32_t h = (key ^ s ^ (b << 5)) & HASH_MASK;
        for (;;) {
            const uint32_t entry = hash_index[h];
            if (entry == 0) {
                miss_slot = h;
                return 0;
            }
            if ((entry >> 12) == key) {
                return entry & 0xFFF;
            }
            h = (h + 1) & HASH_MASK;
        }
    }
};

// State of one decoding. The string of every table code already stands, whole and
// contiguous, in the output decoded so far: code next_code is made of the previous string
// and the first byte of the current one, which directly follows it. So a string is copied
// from its first occurrence instead of walking the table. Once the output has overflowed
// no string is needed any more: nothing else can be stored, and the outcome depends only
// on the codes.
struct LzwDecoder {
    uint32_t offset_of[LZW_TABLE_SIZE];  // where the code's string starts in the output
    uint16_t length_of[LZW_TABLE_SIZE];
};

// Decoder's bit reader. Past the end of the input every byte reads as 0, so a cut-off
// stream decodes on until an error and is then rejected.
struct BitReader {
    const uint8_t* in;
    uint32_t in_len;
    uint64_t bit_pos;  // bits consumed so far

    uint32_t byte_at(uint64_t i) const { return i < in_len ? in[i] : 0u; }

    // A code of up to 12 bits spans at most three bytes.
    uint32_t get_code(uint32_t code_width) {
        const uint64_t i = bit_pos >> 3;
        uint32_t v;
        if (i + 3 <= in_len) {
            v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        } else {
            v = byte_at(i) << 16 | byte_at(i + 1) << 8 | byte_at(i + 2);
        }
        const uint32_t shift = 24 - static_cast<uint32_t>(bit_pos & 7) - code_width;
        bit_pos += code_width;
        return (v >> shift) & ((1u << code_width) - 1);
    }

    // Bytes up to and including the one that holds the last bit read: a decoder that
    // fetched bytes only as it needed bits would have read exactly these.
    uint64_t bytes_touched() const { return (bit_pos + 7) >> 3; }
};

// Appends len bytes that stand earlier in the output, at src; the two ranges never
// overlap. Short strings go as one 16-byte block when the capacity leaves room for it;
// the bytes past the string are overwritten by the next one.
inline void copy_earlier(ByteSink& sink, uint32_t src, uint32_t len) {
    uint8_t* const dst = sink.out + sink.len;
    const uint32_t room = sink.cap - sink.len;
    if (len <= 16 && room >= 16) {
        uint8_t block[16];
        std::memcpy(block, sink.out + src, sizeof block);
        std::memcpy(dst, block, sizeof block);
        sink.len += len;
    } else if (len <= room) {
        std::memcpy(dst, sink.out + src, len);
        sink.len += len;
    } else {
        if (room > 0) {
            std::memcpy(dst, sink.out + src, room);
        }
        sink.len = sink.cap;
        sink.overflow = true;
    }
}

}  // namespace

CodecResult lzw_encode(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len,
                       uint8_t margin, uint8_t early_change) {
    const uint32_t early = early_change == 0 ? 0 : 1;
    LzwEncoder enc;
    enc.sink = ByteSink{out, out_len, 0, false};
    enc.next_code = FIRST_FREE_CODE;
    enc.code_width = MIN_CODE_WIDTH;
    enc.bit_buf = 0;
    enc.bit_count = 0;
    enc.miss_slot = 0;
    enc.empty_index();

    if (in_len > 0) {
        const uint32_t reset_at = LZW_TABLE_SIZE - margin;
        uint32_t s = in[0];
        enc.put_code(CLEAR_CODE);
        for (uint32_t pos = 1; pos < in_len; ++pos) {
            const uint32_t b = in[pos];
            const uint32_t found = enc.find_string(s, b);
            if (found != 0) {
                s = found;
                continue;
            }
            enc.put_code(s);
            if (enc.next_code == reset_at) {
                enc.put_code(CLEAR_CODE);
                enc.next_code = FIRST_FREE_CODE;
                enc.code_width = MIN_CODE_WIDTH;
                enc.empty_index();
            } else {
                enc.hash_index[enc.miss_slot] = (((s << 8) | b) << 12) | enc.next_code;
                ++enc.next_code;
                // The encoder is one code ahead of the decoder, which widens at
                // 2^w - early_change.
                if (enc.next_code == (1u << enc.code_width) + 1 - early &&
                    enc.code_width < MAX_CODE_WIDTH) {
                    ++enc.code_width;
                }
            }
            s = b;
        }
        enc.put_code(s);
    }
    enc.finish_codes(early);

    out_len = enc.sink.len;
    return enc.sink.overflow ? CODEC_NO_ROOM : CODEC_OK;
}

CodecResult lzw_decode(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t& in_len,
                       uint8_t early_change) {
    const uint32_t early = early_change == 0 ? 0 : 1;
    LzwDecoder dec;
    ByteSink sink{out, out_len, 0, false};
    BitReader rd{in, in_len, 0};

    // 0: ended at the EOD code; 1: first code not the clear code; 2: no literal after a
    // clear code; 3: code above next_code; 4: data code with the table full.
    int status = 0;
    uint32_t next_code = FIRST_FREE_CODE;
    uint32_t code_width = MIN_CODE_WIDTH;

    uint32_t code = rd.get_code(code_width);
    if (code != EOD_CODE && code != CLEAR_CODE) {
        status = 1;
    }
    bool after_clear = code == CLEAR_CODE;
    while (after_clear) {
        after_clear = false;
        code = rd.get_code(code_width);
        if (code == EOD_CODE) {
            break;
        }
        if (code > 255) {
            status = 2;
            break;
        }
        // The previous string: where it starts in the output and its length.
        uint32_t prev_start = sink.len;
        uint32_t prev_len = 1;
        sink.store(code);

        for (;;) {
            code = rd.get_code(code_width);
            if (code == EOD_CODE) {
                break;
            }
            if (code > next_code) {
                status = 3;
                break;
            }
            if (code == CLEAR_CODE) {
                next_code = FIRST_FREE_CODE;
                code_width = MIN_CODE_WIDTH;
                after_clear = true;
                break;
            }

            const uint32_t start = sink.len;
            uint32_t len = 1;
            if (!sink.overflow) {
                if (code < 256) {
                    sink.store(code);
                } else if (code == next_code) {
                    // The code of the entry about to be made: the previous string followed
                    // by its own first byte.
                    len = prev_len + 1;
                    copy_earlier(sink, prev_start, prev_len);
                    sink.store(out[prev_start]);
                } else {
                    len = dec.length_of[code];
                    copy_earlier(sink, dec.offset_of[code], len);
                }
            }

            if (next_code == LZW_TABLE_SIZE) {
                status = 4;
                break;
            }
            dec.offset_of[next_code] = prev_start;
            dec.length_of[next_code] = static_cast<uint16_t>(prev_len + 1);
            ++next_code;
            if (next_code == (1u << code_width) - early && code_width < MAX_CODE_WIDTH) {
                ++code_width;
            }
            prev_start = start;
            prev_len = len;
        }
    }

    const uint64_t touched = rd.bytes_touched();
    const bool input_exhausted = touched > in_len;
    out_len = sink.len;
    if (!input_exhausted) {
        in_len = static_cast<uint32_t>(touched);
    }
    if (status != 0 || input_exhausted) {
        return CODEC_BAD;
    }
    return sink.overflow ? CODEC_NO_ROOM : CODEC_OK;
}
