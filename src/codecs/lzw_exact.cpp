// lzw_exact.cpp - LZW margin search by trial encoding
#include "codecs/lzw_exact.h"

#include <cstring>

#include "codecs/lzw.h"

namespace {
// Recovers the margin of an LZW stream by decoding it once, then encoding the result with one
// margin after another until the bytes agree. The margin that matched is kept in the caller's
// state and opens the next search.
constexpr uint8_t MAX_MARGIN = 10;
}

ExactResult lzw_exact_find(const uint8_t* in, uint32_t in_len, uint8_t early_change,
                           uint8_t* decoded, uint32_t decoded_cap, uint8_t* scratch,
                           uint32_t scratch_cap, LzwSearchState& state, LzwExactInfo& info) {
    info = LzwExactInfo{};
    const uint8_t early = early_change == 0 ? 0 : 1;
    uint32_t decoded_len = decoded_cap;
    uint32_t stream_len = in_len;
    const CodecResult d = lzw_decode(decoded, decoded_len, in, stream_len, early);
    if (d == CODEC_BAD) return EXACT_BAD;
    if (d == CODEC_NO_ROOM || scratch_cap < stream_len) return EXACT_NO_ROOM;
    info.stream_len = stream_len;
    info.decoded_len = decoded_len;

    const uint8_t first = state.last_margin <= MAX_MARGIN ? state.last_margin : 0;
    for (uint32_t i = 0; i <= MAX_MARGIN + 1u; ++i) {
        // The state's margin, then all the others in ascending order.
        const uint8_t margin = i == 0 ? first : static_cast<uint8_t>(i - 1);
        // With first = 3 the order is 3, 0, 1, 2, 4 and on to 10; this skips the second 3.
        if (i > 0 && margin == first) continue;
        ++info.trials;
        ++state.trials;
        // Capping the output at stream_len makes a longer encoding return CODEC_NO_ROOM; its
        // out_len would still equal stream_len, so the result code is tested too.
        uint32_t out_len = stream_len;
        const CodecResult e = lzw_encode(scratch, out_len, decoded, decoded_len, margin, early);
        if (e == CODEC_OK && out_len == stream_len && std::memcmp(scratch, in, stream_len) == 0) {
            info.params = LzwParams{margin, early};
            state.last_margin = margin;
            return EXACT_OK;
        }
    }
    return EXACT_NOT_REPRODUCED;
}
