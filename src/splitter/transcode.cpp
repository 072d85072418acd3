// transcode.cpp - one supported stream stored decoded, or passed through as found
#include "splitter/transcode.h"

#include "codecs/internal_error.h"
#include "container/trailer.h"
#include "splitter/capture.h"

#include "splitter/stream_pipeline.h"

void transcode_emit(SplitContext& ctx, CodecResult search, uint8_t setting, uint32_t recode_crc, const uint8_t* body,
                    uint32_t n, uint32_t encoded_len, const uint8_t* decoded, uint32_t decoded_len) {
    switch (search) {
        case CODEC_NO_ROOM:
            cmd_add_bytes(ctx.cmd, OP_RAW, body, n);
            ctx.raw.write(body, n);
            return;
        case CODEC_OK:
            cmd_set_recode(ctx.cmd, static_cast<uint8_t>(setting * 8 + OP_RECODE), encoded_len, decoded_len,
                           recode_crc);
            ctx.decoded.write(decoded, decoded_len);
            // Bytes between the end of the encoded data and the keyword, typically a line end.
            if (encoded_len < n) {
                cmd_add_bytes(ctx.cmd, OP_TEXT, body + encoded_len, n - encoded_len);
                ctx.text.write(body + encoded_len, n - encoded_len);
            }
            return;
        case CODEC_BAD: break;
    }
    internal_error(3);
}

TranscodeOutcome transcode_stream(SplitContext& ctx, FilterClass filter) {
    ScanState& s = ctx.scan;
    const uint32_t n = s.stream_len - ENDSTREAM_LEN;
    uint32_t encoded_len = n;
    uint32_t decoded_len = DECODED_BUF_SIZE;
    bool output_full = false;
    const CodecResult decoded =
        decode_stream(ctx.decoded_buf.get(), decoded_len, s.stream_buf, encoded_len, filter, &output_full);

    TranscodeOutcome outcome;
    if (decoded != CODEC_OK) {
        if (!(decoded == CODEC_NO_ROOM && output_full)) return TRANSCODE_UNDECODABLE;
        cmd_add_bytes(ctx.cmd, OP_RAW, s.stream_buf, n);
        ctx.raw.write(s.stream_buf, n);
        outcome = TRANSCODE_TOO_LARGE;
    } else if (ctx.pipeline && ctx.pipeline->threaded()) {
        ctx.pipeline->add(filter, n, encoded_len, decoded_len);
        outcome = TRANSCODE_QUEUED;
    } else {
        const uint8_t first = filter == FILTER_FLATE ? FLATE_FIRST_SETTING : LZW_FIRST_SETTING;
        const uint8_t last = filter == FILTER_FLATE ? FLATE_LAST_SETTING : LZW_LAST_SETTING;
        uint8_t setting = first;
        uint32_t recode_len = RECODE_BUF_SIZE;
        const CodecResult search = find_setting(ctx.recode_buf.get(), recode_len, ctx.decoded_buf.get(), decoded_len,
                                                encoded_len, first, last, setting);
        const uint32_t crc = search == CODEC_OK ? crc_padded(ctx.recode_buf.get(), recode_len, encoded_len) : 0;
        transcode_emit(ctx, search, setting, crc, s.stream_buf, n, encoded_len, ctx.decoded_buf.get(), decoded_len);
        outcome = search == CODEC_OK ? TRANSCODE_RECODED : TRANSCODE_RAW;
    }
    const uint8_t* keyword = reinterpret_cast<const uint8_t*>("endstream");
    cmd_add_bytes(ctx.cmd, OP_TEXT, keyword, ENDSTREAM_LEN);
    ctx.text.write(keyword, ENDSTREAM_LEN);
    s.stream_len = 0;
    return outcome;
}
