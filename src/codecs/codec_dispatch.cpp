// codec_dispatch.cpp - filter-class decoding, recode-setting encoding and the setting search
#include "codecs/codec_dispatch.h"

#include <new>

#include <zlib.h>

#include "codecs/flate.h"
#include "codecs/internal_error.h"
#include "codecs/lzw.h"

// Row order is the search order, zlib's default pair first. Containers record a row by its
// setting number, so neither the rows nor their order may ever change.
const FlateSetting FLATE_SETTINGS[16] = {
    {6, 15}, {9, 12}, {9, 13}, {9, 14}, {9, 15}, {6, 12}, {6, 13}, {6, 14},
    {7, 15}, {7, 12}, {7, 13}, {7, 14}, {8, 15}, {8, 12}, {8, 13}, {8, 14},
};

CodecResult flate_decode_result(int zlib_status) {
    switch (zlib_status) {
    case Z_OK:
        return CODEC_OK;
    case Z_BUF_ERROR:
        return CODEC_NO_ROOM;
    case Z_DATA_ERROR:
    case Z_NEED_DICT:
        return CODEC_BAD;
    case Z_MEM_ERROR:
        // No fault of the stream: the conversion must not go on as if it did not decode.
        return CODEC_NO_MEMORY;
    default:
        internal_error(INTERNAL_DECODE_STATUS);
    }
}

CodecResult decode_stream(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t& in_len,
                          int filter_class, bool* output_full) {
    if (filter_class == FILTER_FLATE) return flate_decode_result(flate_decode(out, out_len, in, in_len, output_full));
    if (filter_class == FILTER_LZW) {
        const CodecResult r = lzw_decode(out, out_len, in, in_len);
        if (output_full != nullptr) {
            *output_full = r == CODEC_NO_ROOM;
        }
        return r;
    }
    return CODEC_BAD;
}

CodecResult encode_with_setting(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len,
                                uint8_t setting, FlateArena* arena) {
    if (setting > FLATE_LAST_SETTING) {
        return CODEC_BAD;
    }
    if (setting <= LZW_LAST_SETTING) {
        return lzw_encode(out, out_len, in, in_len, setting);
    }
    switch (flate_encode(out, out_len, in, in_len, static_cast<uint32_t>(setting - FLATE_FIRST_SETTING), arena)) {
    case Z_OK:
        return CODEC_OK;
    case Z_BUF_ERROR:
        return CODEC_NO_ROOM;
    case Z_MEM_ERROR:
        throw std::bad_alloc();
    default:
        internal_error(INTERNAL_ENCODE_STATUS);
    }
}

CodecResult find_setting(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len,
                         uint32_t limit, uint8_t first, uint8_t last, uint8_t& setting, FlateArena* arena) {
    const uint32_t cap = out_len;
    const uint8_t pref = setting;
    if (pref < first || pref > last) {
        return CODEC_BAD;
    }
    uint8_t candidate = pref;
    int next = first;  // int, so that last = 255 cannot wrap
    for (;;) {
        out_len = cap;
        const CodecResult r = encode_with_setting(out, out_len, in, in_len, candidate, arena);
        // A trial that overflows the buffer ends the search instead of being skipped: the
        // rebuilder repeats the search and must stop where the splitter stopped.
        if (r != CODEC_OK) {
            return r;
        }
        if (out_len <= limit) {
            setting = candidate;
            return CODEC_OK;
        }
        if (next == pref) {
            ++next;
        }
        if (next > last) {
            break;
        }
        candidate = static_cast<uint8_t>(next++);
    }
    return CODEC_NO_ROOM;
}
