// capture.h - stream bodies up to the keyword endstream
#pragma once
#include "splitter/split_context.h"

enum CaptureResult : int {
    CAPTURE_DONE = 0,          // body and keyword written out, or transcoded
    CAPTURE_UNTERMINATED = 1,  // the input ended before endstream
    CAPTURE_UNDECODABLE = 2,   // a body handed to transcoding did not decode
    CAPTURE_NO_MEMORY = 3,     // decoding a body could not get its working memory
};

constexpr uint32_t SPILL_THRESHOLD = 59970;
constexpr uint32_t SPILL_KEEP = 20;


// Writes the captured bytes as one raw record; with_endstream: the last nine captured
// bytes are the keyword, which goes to the text section instead.
void scan_flush_raw(SplitContext& ctx, bool with_endstream);
// Precondition: stream_len is 0 and cur_ch is the body's first byte.
CaptureResult capture_unsupported_body(SplitContext& ctx);
// The same, with the body and keyword going to the text section instead.
CaptureResult capture_text_body(SplitContext& ctx);
// Precondition: the scanner has just returned SCAN_STREAM.
CaptureResult capture_supported_body(SplitContext& ctx);
