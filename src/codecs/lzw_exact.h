// lzw_exact.h - finding the LZW encoder parameters that reproduce an LZWDecode stream
#pragma once
#include <cstdint>

#include "codecs/flate_exact.h"

// What decides the LZW encoder's code stream: see lzw_encode. The rebuild writes the stream
// again with lzw_encode(out, out_len, decoded, decoded_len, margin, early_change).
struct LzwParams {
    uint8_t margin = 0;        // 0 to 10
    uint8_t early_change = 1;  // 0 or 1
};

// The margin that matched last in a file, tried first for its next stream; see
// FlateSearchState for what it means for output that must not depend on thread scheduling.
struct LzwSearchState {
    uint8_t last_margin = 0;
    uint64_t trials = 0;
};

struct LzwExactInfo {
    LzwParams params{};
    uint32_t stream_len = 0;  // bytes of the code stream, through the byte holding the EOD code
    uint32_t decoded_len = 0;
    uint32_t trials = 0;
};

// Decodes the code stream at in[0..in_len) with the stream's EarlyChange (0, else 1) into
// decoded (capacity decoded_cap) and tries the margins, the state's last one first, for an
// encoding identical to the code stream; each trial encodes into scratch, whose capacity
// scratch_cap must be at least the code stream's length. All buffers are the caller's.
// EXACT_OK: decoded holds info.decoded_len bytes, info the parameters and extent.
// EXACT_BAD: the stream does not decode. EXACT_NO_ROOM: decoded or scratch is too small.
// EXACT_NOT_REPRODUCED: no margin gives the same bytes.
ExactResult lzw_exact_find(const uint8_t* in, uint32_t in_len, uint8_t early_change,
                           uint8_t* decoded, uint32_t decoded_cap, uint8_t* scratch,
                           uint32_t scratch_cap, LzwSearchState& state, LzwExactInfo& info);
