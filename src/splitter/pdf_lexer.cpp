// pdf_lexer.cpp - PDF object syntax read in place: the tokens that the dictionary readers share
#include "splitter/pdf_lexer.h"

// Each read moves pos_ over one piece of syntax and leaves the bytes in place; a copy is made only
// when name_text builds its string. name, literal_string and hex_string step over their opening
// byte untested, so the caller must have looked at it first. When one of these three fails, pos_
// stays where it stopped, while reference_follows goes back to its start.
void PdfLexer::skip_space() {
    while (pos_ < n_) {
        if (pdf_is_space(t_[pos_])) {
            ++pos_;
        } else if (t_[pos_] == '%') {
            while (pos_ < n_ && t_[pos_] != '\r' && t_[pos_] != '\n') ++pos_;
        } else {
            break;
        }
    }
}

bool PdfLexer::name(PdfSpan& out) {
    out.at = ++pos_;
    while (pos_ < n_ && pdf_is_regular(t_[pos_])) {
        if (t_[pos_] == '#') {
            // Both digits must lie before n_: a '#' at n_ - 2 has only one byte after it and is
            // refused.
            if (pos_ + 2 >= n_) return false;
            const int hi = pdf_hex_value(t_[pos_ + 1]), lo = pdf_hex_value(t_[pos_ + 2]);
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
            pos_ += 2;
        }
        ++pos_;
    }
    out.len = pos_ - out.at;
    return true;
}

namespace {

// The byte of the name at i, escapes decoded; i passes it.
uint8_t name_byte(const uint8_t* t, size_t& i) {
    // Needs no bounds or digit test because name() has already refused bad escapes; "#41" gives 4
    // * 16 + 1 = 65, the letter A.
    if (t[i] == '#') {
        const uint8_t c = static_cast<uint8_t>(pdf_hex_value(t[i + 1]) * 16 + pdf_hex_value(t[i + 2]));
        i += 3;
        return c;
    }
    return t[i++];
}

}  // namespace

bool PdfLexer::name_is(const PdfSpan& s, const char* want) const {
    // want moves one character per decoded byte while i moves one or three, so the four bytes
    // "A#42" match "AB".
    for (size_t i = s.at; i < s.at + s.len; ++want)
        if (*want == '\0' || static_cast<uint8_t>(*want) != name_byte(t_, i)) return false;
    return *want == '\0';
}

std::string PdfLexer::name_text(const PdfSpan& s) const {
    std::string out;
    for (size_t i = s.at; i < s.at + s.len;) out.push_back(static_cast<char>(name_byte(t_, i)));
    return out;
}

bool PdfLexer::literal_string() {
    ++pos_;
    size_t open = 1;
    while (pos_ < n_) {
        const uint8_t c = t_[pos_++];
        if (c == '\\') {
            if (pos_ >= n_) return false;
            ++pos_;
        } else if (c == '(') {
            ++open;
        } else if (c == ')' && --open == 0) {
            return true;
        }
    }
    return false;
}

bool PdfLexer::hex_string() {
    ++pos_;
    while (pos_ < n_) {
        const uint8_t c = t_[pos_++];
        if (c == '>') return true;
        if (pdf_hex_value(c) < 0 && !pdf_is_space(c)) return false;
    }
    return false;
}

PdfSpan PdfLexer::token() {
    PdfSpan s;
    s.at = pos_;
    while (pos_ < n_ && pdf_is_regular(t_[pos_])) ++pos_;
    s.len = pos_ - s.at;
    return s;
}

bool PdfLexer::token_is(const PdfSpan& s, const char* word) const {
    size_t i = 0;
    // The NUL test comes first, so a token longer than word stops the loop before it reads past
    // the word's end.
    for (; i < s.len; ++i)
        if (word[i] == '\0' || static_cast<uint8_t>(word[i]) != t_[s.at + i]) return false;
    return word[i] == '\0';
}

bool PdfLexer::unsigned_integer(const PdfSpan& s) const {
    for (size_t i = 0; i < s.len; ++i)
        if (!pdf_is_digit(t_[s.at + i])) return false;
    // An empty token passes the loop untested and must not count as a number.
    return s.len > 0;
}

bool PdfLexer::reference_follows() {
    // Taken before the space is passed: in "1 2 3", the try after 1 reads 2 and 3, finds no R, and
    // returns to just behind the 1.
    const size_t back = pos_;
    skip_space();
    if (unsigned_integer(token())) {
        skip_space();
        if (token_is(token(), "R")) return true;
    }
    pos_ = back;
    return false;
}
