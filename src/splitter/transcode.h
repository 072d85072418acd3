// transcode.h - one supported stream stored decoded, or passed through as found
#pragma once
#include "codecs/codec_dispatch.h"
#include "splitter/split_context.h"

enum TranscodeOutcome : int {
    TRANSCODE_UNDECODABLE = 0,  // nothing written; stream_buf unchanged
    TRANSCODE_DECODED = 1,      // decoded: the output writes what its setting search decides
    TRANSCODE_TOO_LARGE = 2,    // decoded data exceed decoded_buf: the body went raw
    TRANSCODE_KEPT = 3,         // did not decode, and keep_undecodable: the body went raw
    TRANSCODE_NO_MEMORY = 4,    // the decoder could not allocate: nothing written
};

// On entry stream_buf holds the body followed by "endstream" and cur_ch is the byte after
// the keyword. Unless undecodable, hands the body to the output with the keyword after it
// and empties stream_buf; with keep_undecodable, a body that does not decode is kept as
// found in the same way.
TranscodeOutcome transcode_stream(SplitContext& ctx, FilterClass filter, bool keep_undecodable = false);
