// capture.cpp - stream bodies up to the keyword endstream
#include "splitter/capture.h"

#include <algorithm>
#include <cstring>

#include "splitter/dict_reader.h"
#include "splitter/dict_test.h"
#include "splitter/scanner.h"
#include "splitter/transcode.h"

namespace {

// Only the nine bytes "endstream" end a body: "endstre" already captured, "am" ahead.
bool at_endstream(const ScanState& s) {
    return s.cur_ch == 'a' && s.next_ch == 'm' && s.stream_len >= 7 &&
           std::memcmp(s.stream_buf + s.stream_len - 7, "endstre", 7) == 0;
}

// Writes all but the last SPILL_KEEP bytes out (raw, or as text), so the end test still sees them.
void spill(SplitContext& ctx, bool to_text = false) {
    ScanState& s = ctx.scan;
    const uint32_t keep_from = s.stream_len - SPILL_KEEP;
    s.stream_len = keep_from;
    if (to_text)
        scan_flush_text(s);
    else
        scan_flush_raw(ctx, false);
    std::memmove(s.stream_buf, s.stream_buf + keep_from, SPILL_KEEP);
    s.stream_len = SPILL_KEEP;
    ctx.out().poll();
}

// Takes at once the body bytes that the byte loop would take one by one without stopping:
// none of them is an 'e' (so the end test cannot succeed between them), the capture stays
// within the spill bound, and every byte and its lookahead is already buffered. Leaves the
// state exactly as that many scan_take_char calls would; returns false when it took nothing.
bool take_body_run(ScanState& s) {
    if (s.cur_ch == 'e' || s.next_ch == 'e' || s.next_ch == SCAN_EOF || s.stream_len + 2 > SPILL_THRESHOLD)
        return false;
    size_t avail = 0;
    const uint8_t* ahead = s.input->peek(avail);
    if (avail < 2) return false;
    const size_t limit = std::min<size_t>(avail - 2, SPILL_THRESHOLD - 1 - s.stream_len);
    const void* e = std::memchr(ahead, 'e', limit);
    const size_t m = e ? static_cast<size_t>(static_cast<const uint8_t*>(e) - ahead) : limit;
    uint8_t* dst = s.stream_buf + s.stream_len;
    dst[0] = static_cast<uint8_t>(s.cur_ch);
    dst[1] = static_cast<uint8_t>(s.next_ch);
    std::memcpy(dst + 2, ahead, m);
    s.stream_len += static_cast<uint32_t>(m + 2);
    s.cur_ch = ahead[m];
    s.next_ch = ahead[m + 1];
    s.input->skip(m + 2);
    return true;
}

void take_am(ScanState& s) {
    scan_take_char(s);
    scan_take_char(s);
}

}  // namespace

void scan_flush_raw(SplitContext& ctx, bool with_endstream) {
    ScanState& s = ctx.scan;
    if (with_endstream) s.stream_len -= ENDSTREAM_LEN;
    ctx.out().raw(s.stream_buf, s.stream_len);
    s.stream_len = 0;
    if (with_endstream) ctx.out().write_text(ENDSTREAM, ENDSTREAM_LEN);
}

// A body kept as found: raw, or (as_text) with the keyword in the literal text, where its
// pieces merge into one text run.
CaptureResult capture_plain_body(SplitContext& ctx, bool as_text) {
    ScanState& s = ctx.scan;
    for (;;) {
        if (at_endstream(s)) {
            take_am(s);
            if (as_text)
                scan_flush_text(s);
            else
                scan_flush_raw(ctx, true);
            return CAPTURE_DONE;
        }
        if (s.next_ch == SCAN_EOF) return CAPTURE_UNTERMINATED;
        if (s.stream_len > SPILL_THRESHOLD) spill(ctx, as_text);
        if (!take_body_run(s)) scan_take_char(s);
    }
}

CaptureResult capture_unsupported_body(SplitContext& ctx) { return capture_plain_body(ctx, false); }
CaptureResult capture_text_body(SplitContext& ctx) { return capture_plain_body(ctx, true); }

CaptureResult capture_supported_body(SplitContext& ctx) {
    ScanState& s = ctx.scan;
    s.stream_buf[s.stream_len] = 0;
    // A capture that outgrew the buffer is no longer whole here, and no dictionary that
    // long is one of the two-entry dictionaries that qualify.
    FilterClass filter =
        s.stream_buf_overflow ? FILTER_NONE : dict_classify(reinterpret_cast<const char*>(s.stream_buf));
    bool as_text = false;
    // Only streams that the plain test accepts count for the encryption test, so that -a
    // comes to the same verdict as the plain conversion.
    bool routed = false;
    // Whatever the plain test accepts stays accepted; the reader decides the rest.
    if (ctx.recode_all && filter == FILTER_NONE && !s.stream_buf_overflow) {
        const DictRouting routing = dict_route(s.stream_buf, s.dict_end);
        routed = true;
        switch (routing.route) {
            case ROUTE_FLATE: filter = FILTER_FLATE; break;
            case ROUTE_LZW: filter = FILTER_LZW; break;
            case ROUTE_TEXT: as_text = true; break;
            case ROUTE_RAW: break;
        }
    }
    scan_flush_text(s);
    if (as_text) return capture_text_body(ctx);
    if (filter == FILTER_NONE) return capture_unsupported_body(ctx);

    bool spilled = false;
    for (;;) {
        if (at_endstream(s)) {
            take_am(s);
            if (spilled || !ctx.transcoding_allowed) {
                scan_flush_raw(ctx, true);
                return CAPTURE_DONE;
            }
            const uint32_t counted = routed ? 0 : 1;
            ctx.supported_streams += counted;
            // Only a file with an encryption dictionary can have bodies that are encrypted;
            // elsewhere one that does not decode is damage that readers live with.
            switch (transcode_stream(ctx, filter, !ctx.encryption_named || routed)) {
                case TRANSCODE_UNDECODABLE: return CAPTURE_UNDECODABLE;
                case TRANSCODE_NO_MEMORY: return CAPTURE_NO_MEMORY;
                case TRANSCODE_KEPT:
                case TRANSCODE_TOO_LARGE:
                    // Passed raw like a body too long for the buffer, and not counted like one.
                    ctx.supported_streams -= counted;
                    return CAPTURE_DONE;
                case TRANSCODE_DECODED: return CAPTURE_DONE;
            }
            return CAPTURE_DONE;
        }
        if (s.next_ch == SCAN_EOF) return CAPTURE_UNTERMINATED;
        if (s.stream_len > SPILL_THRESHOLD) {
            spill(ctx);
            spilled = true;
        }
        if (!take_body_run(s)) scan_take_char(s);
    }
}
