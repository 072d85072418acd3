// dict_test.cpp - which stream dictionaries hold nothing but /Length and one supported /Filter
#include "splitter/dict_test.h"

#include <cstring>

namespace {

// Unlike the scanner's, this set has VT and FF and lacks NUL, so the terminator stops every loop.
bool is_dict_space(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void skip_spaces(const char* text, size_t& i) {
    while (is_dict_space(text[i])) ++i;
}
void skip_digits(const char* text, size_t& i) {
    while (is_digit(text[i])) ++i;
}
bool starts_with(const char* text, size_t i, const char* word) {
    return std::strncmp(text + i, word, std::strlen(word)) == 0;
}

}  // namespace

bool dict_match_length(const char* text, size_t& pos) {
    size_t i = pos;
    if (!starts_with(text, i, "/Length")) return false;
    i += 7;
    if (!is_dict_space(text[i])) return false;
    skip_spaces(text, i);
    if (!is_digit(text[i])) return false;
    skip_digits(text, i);
    skip_spaces(text, i);
    if (is_digit(text[i])) {
        // An indirect reference: object number, generation, R.
        skip_digits(text, i);
        skip_spaces(text, i);
        if (text[i] != 'R') return false;
        ++i;
        skip_spaces(text, i);
    }
    pos = i;
    return true;
}

bool dict_match_filter(const char* text, size_t& pos, FilterClass& matched_filter) {
    size_t i = pos;
    if (!starts_with(text, i, "/Filter")) return false;
    i += 7;
    skip_spaces(text, i);
    const bool bracket = text[i] == '[';
    if (bracket) {
        ++i;
        skip_spaces(text, i);
    }
    if (starts_with(text, i, "/LZWDecode")) {
        matched_filter = FILTER_LZW;
        i += 10;
    } else if (starts_with(text, i, "/FlateDecode")) {
        matched_filter = FILTER_FLATE;
        i += 12;
    } else {
        return false;
    }
    skip_spaces(text, i);
    if (bracket) {
        if (text[i] != ']') return false;
        ++i;
        skip_spaces(text, i);
    }
    pos = i;
    return true;
}

FilterClass dict_classify(const char* text) {
    size_t pos = 2;
    skip_spaces(text, pos);
    FilterClass matched = FILTER_NONE;
    bool ok;
    // The other order is not tried once a /Length entry was found first.
    if (dict_match_length(text, pos))
        ok = dict_match_filter(text, pos, matched);
    else
        ok = dict_match_filter(text, pos, matched) && dict_match_length(text, pos);
    return ok && text[pos] == '>' ? matched : FILTER_NONE;
}
