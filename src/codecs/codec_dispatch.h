// codec_dispatch.h - decoding by filter class, encoding by recode setting, setting search
#pragma once
#include <cstdint>

class FlateArena;

enum CodecResult : int { CODEC_OK = 0, CODEC_NO_ROOM = 1, CODEC_BAD = 2 };

// Classes found by the stream dictionary test.
enum FilterClass : int { FILTER_NONE = 0, FILTER_FLATE = 1, FILTER_LZW = 2 };

// Recode settings 0..10 are the LZW family (reset margin = setting), 11..26 the
// Flate family (row setting - 11 of FLATE_SETTINGS).
constexpr uint8_t LZW_FIRST_SETTING = 0;
constexpr uint8_t LZW_LAST_SETTING = 10;
constexpr uint8_t FLATE_FIRST_SETTING = 11;
constexpr uint8_t FLATE_LAST_SETTING = 26;

// The settings one search tries: a stream of one filter class only ever gets its family's.
struct SettingFamily {
    uint8_t first;
    uint8_t last;
};
// FILTER_FLATE: the Flate family; any other class the LZW family.
constexpr SettingFamily setting_family(FilterClass filter) {
    return filter == FILTER_FLATE ? SettingFamily{FLATE_FIRST_SETTING, FLATE_LAST_SETTING}
                                  : SettingFamily{LZW_FIRST_SETTING, LZW_LAST_SETTING};
}
// The family a recorded setting belongs to; settings above the LZW family are Flate's.
constexpr SettingFamily setting_family_of(unsigned setting) {
    return setting_family(setting <= LZW_LAST_SETTING ? FILTER_LZW : FILTER_FLATE);
}

struct FlateSetting {
    int32_t level;
    int32_t window_bits;
};
extern const FlateSetting FLATE_SETTINGS[16];

// Decodes in[0..in_len) by filter class into out. out_len: capacity on entry, decoded
// size on return with CODEC_OK. in_len: available bytes on entry, bytes the encoded
// data used on return (whatever the result, once a codec ran). When output_full is
// given it tells, after CODEC_NO_ROOM, whether the output capacity ran out (as opposed
// to input that ended early). Unexpected zlib statuses throw InternalError{1}.
CodecResult decode_stream(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t& in_len,
                          int filter_class, bool* output_full = nullptr);

// Encodes in[0..in_len) with one recode setting. out_len: capacity on entry, length
// of the encoding on return with CODEC_OK. Setting > 26 gives CODEC_BAD; unexpected
// zlib statuses throw InternalError{2}.
// arena: memory for deflate reused from call to call, or null for the heap.
CodecResult encode_with_setting(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len,
                                uint8_t setting, FlateArena* arena = nullptr);

// Tries `setting` (on entry), then first..last ascending without it, each with the full
// capacity out_len holds on entry; stops at the first encoding of at most `limit` bytes
// (CODEC_OK, setting and out_len updated, encoding at the start of out). A trial that
// overflows the capacity ends the search with CODEC_NO_ROOM, as does a family in which
// nothing fits. `setting` outside first..last: CODEC_BAD, nothing encoded.
CodecResult find_setting(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len,
                         uint32_t limit, uint8_t first, uint8_t last, uint8_t& setting,
                         FlateArena* arena = nullptr);
