// scanner.cpp - byte scanner: literal text, dictionaries and the keyword stream
#include "splitter/scanner.h"

#include <algorithm>
#include <cstring>

#include "container/trailer.h"

namespace {

// Bytes kept in the buffer when a long capture spills, enough for the keyword test.
constexpr uint32_t LONG_CAPTURE_KEEP = 16;

bool is_scan_space(int c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == 0; }
bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Literal runs are recorded in pieces of this many bytes at most: where they are cut
// decides the records near the 31-bit limit of a length.
constexpr uint32_t LITERAL_RUN_MAX = 0x40000000u;

// Copies cur_ch and the buffered bytes after it up to the next '<' (at most max >= 1 bytes)
// to the text section, leaving the lookahead as that many scan_advance calls would.
// crc: the CRC of the run so far, extended by the bytes taken.
uint32_t take_literal_run(ScanState& s, uint32_t max, uint32_t& crc) {
    size_t avail = 0;
    const uint8_t* ahead = s.input->peek(avail);
    if (s.cur_ch == '<' || s.next_ch == '<' || s.next_ch == SCAN_EOF || avail < 2 || max < 2) {
        const uint8_t c = static_cast<uint8_t>(s.cur_ch);
        crc = crc_update(crc, &c, 1);
        s.out->text().put(c);
        scan_advance(s);
        return 1;
    }
    const size_t limit = std::min<size_t>(avail - 2, max - 2);
    const void* lt = std::memchr(ahead, '<', limit);
    const size_t m = lt ? static_cast<size_t>(static_cast<const uint8_t*>(lt) - ahead) : limit;
    const uint8_t pair[2] = {static_cast<uint8_t>(s.cur_ch), static_cast<uint8_t>(s.next_ch)};
    ByteWriter& text = s.out->text();
    text.write(pair, 2);
    text.write(ahead, m);
    crc = crc_update(crc_update(crc, pair, 2), ahead, m);
    s.cur_ch = ahead[m];
    s.next_ch = ahead[m + 1];
    s.input->skip(m + 2);
    return static_cast<uint32_t>(m + 2);
}

// Takes a literal string from its "(" to the balancing ")", or to the end of the input.
// Unescaped parentheses nest; a backslash takes the next byte with it, whatever it is.
void take_literal_string(ScanState& s) {
    uint64_t nesting = 0;
    do {
        const int c = s.cur_ch;
        scan_take_char(s);
        if (c == '\\') {
            scan_take_char(s);
        } else if (c == '(') {
            ++nesting;
        } else if (c == ')') {
            --nesting;
        }
    } while (nesting > 0 && s.cur_ch != SCAN_EOF);
}

}  // namespace

void scan_spill_long_capture(ScanState& s) {
    const uint32_t out = s.stream_len - LONG_CAPTURE_KEEP;
    s.out->write_text(s.stream_buf, out);
    std::memmove(s.stream_buf, s.stream_buf + out, LONG_CAPTURE_KEEP);
    s.stream_len = LONG_CAPTURE_KEEP;
    s.stream_buf_overflow = true;
    s.out->poll();
}

void scan_pass_char(ScanState& s) {
    const uint8_t c = static_cast<uint8_t>(s.cur_ch);
    s.out->write_text(&c, 1);
    scan_advance(s);
}

void scan_flush_text(ScanState& s) {
    s.out->write_text(s.stream_buf, s.stream_len);
    s.stream_len = 0;
}

ScanResult scan_find_stream_dict(ScanState& s) {
    s.stream_buf_overflow = false;

    // Literal copy. The run is counted locally and added once: merging makes that the
    // same record as one addition per byte.
    uint32_t run = 0;
    uint32_t run_crc = 0;
    while (!(s.cur_ch == '<' && s.next_ch == '<')) {
        if (s.cur_ch == SCAN_EOF) {
            if (run != 0) s.out->add_text(run, run_crc);
            return SCAN_DONE;
        }
        const uint32_t before = run;
        run += take_literal_run(s, LITERAL_RUN_MAX - run, run_crc);
        if ((before ^ run) >> 20 != 0) {
            // Long runs: a chance for the output to write, and a record before 31 bits.
            s.out->poll();
            if (run == LITERAL_RUN_MAX) {
                s.out->add_text(run, run_crc);
                run = 0;
                run_crc = 0;
            }
        }
    }
    if (run != 0) s.out->add_text(run, run_crc);

    // Dictionary capture: pairs are consumed left to right, the closer tested first.
    // Literal strings and comments are taken whole, since titles and binary palettes hold
    // brackets that are not the dictionary's; hex strings are not special.
    scan_take_char(s);
    scan_take_char(s);
    uint64_t depth = 1;
    while (depth > 0) {
        if (s.cur_ch == SCAN_EOF) return SCAN_DICT_UNTERMINATED;
        if (s.cur_ch == '>' && s.next_ch == '>') {
            scan_take_char(s);
            scan_take_char(s);
            --depth;
        } else if (s.cur_ch == '<' && s.next_ch == '<') {
            scan_take_char(s);
            scan_take_char(s);
            ++depth;
        } else if (s.cur_ch == '(') {
            take_literal_string(s);
        } else if (s.cur_ch == '%') {
            while (s.cur_ch != SCAN_EOF && s.cur_ch != '\r' && s.cur_ch != '\n') scan_take_char(s);
        } else {
            scan_take_char(s);
        }
    }
    s.dict_end = s.stream_len;

    while (is_scan_space(s.cur_ch)) scan_take_char(s);
    uint32_t count = 0;
    while (is_letter(s.cur_ch)) {
        scan_take_char(s);
        if (count < 7) ++count;  // only "exactly six" matters
    }

    if (count == 6 && std::memcmp(s.stream_buf + s.stream_len - 6, "stream", 6) == 0) {
        // Exactly one end of line: CR LF, or CR and any byte, or any single byte.
        if (s.cur_ch == '\r') scan_take_char(s);
        scan_take_char(s);
        return SCAN_STREAM;
    }
    scan_flush_text(s);
    return SCAN_PLAIN_DICT;
}
