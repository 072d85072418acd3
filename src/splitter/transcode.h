// transcode.h - one supported stream stored decoded, or passed through as found
#pragma once
#include "codecs/codec_dispatch.h"
#include "splitter/split_context.h"

enum TranscodeOutcome : int {
    TRANSCODE_UNDECODABLE = 0,  // nothing written; stream_buf unchanged
    TRANSCODE_RECODED = 1,      // an OP_RECODE record, decoded data to the decoded section
    TRANSCODE_RAW = 2,          // no setting fits: the body went raw
    TRANSCODE_TOO_LARGE = 3,    // decoded data exceed decoded_buf: the body went raw
    TRANSCODE_QUEUED = 4,       // decoded; its search runs beside the scan (StreamPipeline)
};

// On entry stream_buf holds the body followed by "endstream" and cur_ch is the byte after
// the keyword. Unless undecodable, writes the records for body and keyword and empties
// stream_buf. A search with a bad range throws InternalError{3}.
TranscodeOutcome transcode_stream(SplitContext& ctx, FilterClass filter);

// Writes the records of a decoded body of n bytes for the outcome of its search: OP_RECODE
// with the decoded data and the bytes after the encoded data as text, or the body raw.
// recode_crc: the CRC of the encoding found, padded to encoded_len (crc_padded).
// CODEC_BAD (a search given a bad range) throws InternalError{3}.
void transcode_emit(SplitContext& ctx, CodecResult search, uint8_t setting, uint32_t recode_crc, const uint8_t* body,
                    uint32_t n, uint32_t encoded_len, const uint8_t* decoded, uint32_t decoded_len);
