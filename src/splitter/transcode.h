// transcode.h - one supported stream stored decoded, or passed through as found
#pragma once
#include "codecs/codec_dispatch.h"
#include "splitter/split_context.h"

enum TranscodeOutcome : int {
    TRANSCODE_UNDECODABLE = 0,  // nothing written; stream_buf unchanged
    TRANSCODE_RECODED = 1,      // an OP_RECODE record, decoded data to the decoded section
    TRANSCODE_RAW = 2,          // no setting fits: the body went raw
    TRANSCODE_TOO_LARGE = 3,    // decoded data exceed decoded_buf: the body went raw
};

// On entry stream_buf holds the body followed by "endstream" and cur_ch is the byte after
// the keyword. Unless undecodable, writes the records for body and keyword and empties
// stream_buf. A search with a bad range throws InternalError{3}.
TranscodeOutcome transcode_stream(SplitContext& ctx, FilterClass filter);
