// scanner.h - byte scanner: literal text, dictionaries and the keyword stream
#pragma once
#include "splitter/split_context.h"

enum ScanResult : int {
    SCAN_STREAM = 0,             // stream_buf holds "<<" through the end of line after "stream"
    SCAN_PLAIN_DICT = 1,         // a dictionary without the keyword, already written as text
    SCAN_DONE = 2,               // the input ended outside any dictionary
    SCAN_DICT_UNTERMINATED = 3,  // the input ended inside a dictionary
};

// Advances the lookahead by one input byte.
inline void scan_advance(ScanState& s) {
    s.cur_ch = s.next_ch;
    const int b = s.input->get();
    s.next_ch = b < 0 ? SCAN_EOF : b;
}

void scan_spill_long_capture(ScanState& s);

// Moves cur_ch into the capture buffer. A capture longer than the buffer sends its
// front to the text section (text runs merge, so where it is cut changes nothing).
inline void scan_take_char(ScanState& s) {
    if (s.cur_ch != SCAN_EOF) {
        if (s.stream_len == STREAM_BUF_SIZE) scan_spill_long_capture(s);
        s.stream_buf[s.stream_len++] = static_cast<uint8_t>(s.cur_ch);
    }
    scan_advance(s);
}

// Copies cur_ch to the text section as one byte of the current text run.
void scan_pass_char(ScanState& s);
// Writes the captured bytes to the text section as text.
void scan_flush_text(ScanState& s);
// Copies literal text up to the next "<<", captures the dictionary with the whitespace
// and word after it, and tells whether the keyword stream followed.
ScanResult scan_find_stream_dict(ScanState& s);
