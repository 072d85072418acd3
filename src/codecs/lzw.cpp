// lzw.cpp - LZW encoder and decoder for LZWDecode code streams
#include "codecs/lzw.h"

#include <cstring>

namespace {

constexpr uint32_t MIN_CODE_WIDTH = 9;
constexpr uint32_t MAX_CODE_WIDTH = 12;
constexpr uint32_t HASH_MASK = LZW_HASH_SLOTS - 1;
constexpr uint32_t NO_PREFIX = 256;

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

    void finish_codes() {
        // A decoder assigns a code after the last data code, which the encoder never
        // does, and widens when that brings next_code to 2^w - 1; the EOD code has to be
        // written at the width the decoder will then read.
        if (next_code == (1u << code_width) - 1 && code_width < MAX_CODE_WIDTH) {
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

// State of one decoding. length_of lets a string be written backwards straight into the
// output when it fits; decode_stack serves the strings that reach past the capacity.
struct LzwDecoder {
    uint16_t prefix_of[LZW_TABLE_SIZE];
    uint16_t length_of[LZW_TABLE_SIZE];
    uint8_t suffix_of[LZW_TABLE_SIZE];
    uint8_t decode_stack[LZW_TABLE_SIZE];
};

// Decoder's bit reader. Past the end of the input every byte reads as 0 and the position
// stays at the end, so a cut-off stream decodes on until an error and is then rejected.
struct BitReader {
    const uint8_t* in;
    uint32_t in_len;
    uint32_t pos;
    uint32_t bit_buf;    // the byte that holds the next unread bits
    uint32_t bit_count;  // 0 to 8 bits of bit_buf consumed, from the top
    bool input_exhausted;

    uint32_t next_byte() {
        if (pos < in_len) {
            return in[pos++];
        }
        input_exhausted = true;
        return 0;
    }

    // Reads no byte beyond the one holding the code's last bit, so pos ends just after the
    // EOD code.
    uint32_t get_code(uint32_t code_width) {
        uint32_t r = bit_buf & (0xFFu >> bit_count);
        uint32_t need = code_width - (8 - bit_count);
        if (need > 8) {
            r = (r << 8) | next_byte();
            need -= 8;
        }
        bit_buf = next_byte();
        bit_count = need;
        return (r << need) | (bit_buf >> (8 - need));
    }
};

}  // namespace

CodecResult lzw_encode(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len,
                       uint8_t margin) {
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
                if (enc.next_code == (1u << enc.code_width) && enc.code_width < MAX_CODE_WIDTH) {
                    ++enc.code_width;
                }
            }
            s = b;
        }
        enc.put_code(s);
    }
    enc.finish_codes();

    out_len = enc.sink.len;
    return enc.sink.overflow ? CODEC_NO_ROOM : CODEC_OK;
}

CodecResult lzw_decode(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t& in_len) {
    LzwDecoder dec;
    for (uint32_t c = 0; c < FIRST_FREE_CODE; ++c) {
        dec.prefix_of[c] = static_cast<uint16_t>(NO_PREFIX);
        dec.suffix_of[c] = static_cast<uint8_t>(c);
        dec.length_of[c] = 1;
    }
    ByteSink sink{out, out_len, 0, false};
    BitReader rd{in, in_len, 0, 0, 0, false};
    rd.bit_buf = rd.next_byte();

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
        uint32_t old = rd.get_code(code_width);
        if (old == EOD_CODE) {
            break;
        }
        if (old > 255) {
            status = 2;
            break;
        }
        sink.store(old);
        uint32_t ch = old;  // first byte of the string last decoded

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

            // A code equal to next_code names the entry about to be made: the previous
            // string followed by its own first byte, which is ch.
            const bool pending = code == next_code;
            uint32_t walk = pending ? old : code;
            const uint32_t len = dec.length_of[walk] + (pending ? 1u : 0u);
            if (len <= sink.cap - sink.len) {
                uint8_t* p = sink.out + sink.len + len;
                sink.len += len;
                if (pending) {
                    *--p = static_cast<uint8_t>(ch);
                }
                while (walk != NO_PREFIX) {
                    *--p = dec.suffix_of[walk];
                    walk = dec.prefix_of[walk];
                }
                ch = *p;
            } else {
                uint32_t depth = 0;
                if (pending) {
                    dec.decode_stack[depth++] = static_cast<uint8_t>(ch);
                }
                while (walk != NO_PREFIX) {
                    dec.decode_stack[depth++] = dec.suffix_of[walk];
                    walk = dec.prefix_of[walk];
                }
                ch = dec.decode_stack[depth - 1];
                while (depth > 0) {
                    sink.store(dec.decode_stack[--depth]);
                }
            }

            if (next_code == LZW_TABLE_SIZE) {
                status = 4;
                break;
            }
            dec.prefix_of[next_code] = static_cast<uint16_t>(old);
            dec.suffix_of[next_code] = static_cast<uint8_t>(ch);
            dec.length_of[next_code] = static_cast<uint16_t>(dec.length_of[old] + 1);
            ++next_code;
            if (next_code == (1u << code_width) - 1 && code_width < MAX_CODE_WIDTH) {
                ++code_width;
            }
            old = code;
        }
    }

    out_len = sink.len;
    in_len = rd.pos;
    if (status != 0 || rd.input_exhausted) {
        return CODEC_BAD;
    }
    return sink.overflow ? CODEC_NO_ROOM : CODEC_OK;
}
