// codec_types.h - results, filter classes and recode settings shared by the codecs
#pragma once
#include <cstdint>

enum CodecResult : int {
    CODEC_OK = 0,
    CODEC_NO_ROOM = 1,
    CODEC_BAD = 2,
    CODEC_NO_MEMORY = 3,  // decoding only: the library could not allocate its working memory
};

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
// The filter a recorded setting encodes for; settings above the LZW family are Flate's.
constexpr FilterClass setting_filter(unsigned setting) {
    return setting <= LZW_LAST_SETTING ? FILTER_LZW : FILTER_FLATE;
}
constexpr SettingFamily setting_family_of(unsigned setting) { return setting_family(setting_filter(setting)); }

struct FlateSetting {
    int32_t level;
    int32_t window_bits;
};
extern const FlateSetting FLATE_SETTINGS[16];
