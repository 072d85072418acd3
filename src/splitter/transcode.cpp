// transcode.cpp - one supported stream stored decoded, or passed through as found
#include "splitter/transcode.h"

TranscodeOutcome transcode_stream(SplitContext& ctx, FilterClass filter, bool keep_undecodable) {
    ScanState& s = ctx.scan;
    StreamBody body;
    body.filter = filter;
    body.body = s.stream_buf;
    body.length = s.stream_len - ENDSTREAM_LEN;
    body.encoded_len = body.length;
    uint32_t decoded_len = DECODED_BUF_SIZE;
    bool output_full = false;
    const CodecResult decoded =
        decode_stream(ctx.decoded_buf.get(), decoded_len, s.stream_buf, body.encoded_len, filter, &output_full);

    // Kept as found, the body would make the container depend on the memory at hand.
    if (decoded == CODEC_NO_MEMORY) return TRANSCODE_NO_MEMORY;
    TranscodeOutcome outcome = TRANSCODE_DECODED;
    if (decoded != CODEC_OK) {
        const bool too_large = decoded == CODEC_NO_ROOM && output_full;
        if (!too_large && !keep_undecodable) return TRANSCODE_UNDECODABLE;
        body.fate = STREAM_KEPT;
        outcome = too_large ? TRANSCODE_TOO_LARGE : TRANSCODE_KEPT;
    } else {
        body.fate = STREAM_DECODED;
        body.decoded = ctx.decoded_buf.get();
        body.decoded_len = decoded_len;
    }
    ctx.out().stream(body);
    ctx.out().write_text(ENDSTREAM, ENDSTREAM_LEN);
    s.stream_len = 0;
    return outcome;
}
