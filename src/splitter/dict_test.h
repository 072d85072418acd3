// dict_test.h - which stream dictionaries hold nothing but /Length and one supported /Filter
#pragma once
#include <cstddef>

#include "codecs/codec_dispatch.h"

// text: a NUL-terminated capture that begins with "<<". FILTER_FLATE or FILTER_LZW when
// the dictionary is exactly a /Length entry and a single /Filter entry (either order),
// else FILTER_NONE.
FilterClass dict_classify(const char* text);

// Match an entry at pos; on success pos moves past it and the whitespace after it.
bool dict_match_length(const char* text, size_t& pos);
bool dict_match_filter(const char* text, size_t& pos, FilterClass& matched_filter);
