// pdf_lexer.h - PDF object syntax read in place: the tokens that the dictionary readers share
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

inline bool pdf_is_space(uint8_t c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
inline bool pdf_is_delimiter(uint8_t c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '/' || c == '%';
}
inline bool pdf_is_regular(uint8_t c) { return !pdf_is_space(c) && !pdf_is_delimiter(c); }
inline bool pdf_is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
// The value of a hex digit, -1 for any other byte.
inline int pdf_hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes of the text: a name after its slash (escapes not decoded), or a regular token.
struct PdfSpan {
    size_t at = 0;
    size_t len = 0;
};

// A position in text[0, n) and the tokens read from there; every read stops at n. The readers
// of whole objects build on it.
class PdfLexer {
public:
    PdfLexer(const uint8_t* text, size_t n) : t_(text), n_(n) {}

    size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= n_; }
    // The byte at the position; only when not at_end().
    uint8_t peek() const { return t_[pos_]; }
    bool at_dict() const { return pos_ + 1 < n_ && t_[pos_] == '<' && t_[pos_ + 1] == '<'; }

    // Whitespace and comments.
    void skip_space();
    // At '/': passes the name and sets out to its bytes; false when an escape is not two hex
    // digits or is NUL.
    bool name(PdfSpan& out);
    // The name spelled by s (escapes decoded) is exactly `want`; s came from name().
    bool name_is(const PdfSpan& s, const char* want) const;
    // The name spelled by s, escapes decoded; s came from name().
    std::string name_text(const PdfSpan& s) const;
    // At '(': passes balanced parentheses, a backslash protecting the byte after it.
    bool literal_string();
    // At '<' (not "<<"): passes hex digits and whitespace up to '>'.
    bool hex_string();
    // Passes the regular token at the position (empty when there is none).
    PdfSpan token();
    bool token_is(const PdfSpan& s, const char* word) const;
    bool unsigned_integer(const PdfSpan& s) const;
    // After an unsigned integer: passes " g R" and returns true when that follows, else stays.
    bool reference_follows();

protected:
    const uint8_t* t_;
    size_t n_;
    size_t pos_ = 0;
};
