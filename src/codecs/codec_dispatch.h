// codec_dispatch.h - decoding by filter class, encoding by recode setting, setting search
#pragma once
#include <cstdint>

#include "codecs/codec_types.h"

class FlateArena;

// Decodes in[0..in_len) by filter class into out. out_len: capacity on entry, decoded
// size on return with CODEC_OK. in_len: available bytes on entry, bytes the encoded
// data used on return (whatever the result, once a codec ran). When output_full is
// given it tells, after CODEC_NO_ROOM, whether the output capacity ran out (as opposed
// to input that ended early). Unexpected zlib statuses throw INTERNAL_DECODE_STATUS.
CodecResult decode_stream(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t& in_len,
                          int filter_class, bool* output_full = nullptr);

// Encodes in[0..in_len) with one recode setting. out_len: capacity on entry, length
// of the encoding on return with CODEC_OK. Setting > 26 gives CODEC_BAD; unexpected
// zlib statuses throw INTERNAL_ENCODE_STATUS.
// arena: memory for deflate reused from call to call, or null for the heap.
CodecResult encode_with_setting(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len,
                                uint8_t setting, FlateArena* arena = nullptr);

// Tries `setting` (on entry), then first..last ascending without it, each with the full
// capacity out_len holds on entry; stops at the first encoding of at most `limit` bytes
// (CODEC_OK, setting and out_len updated, encoding at the start of out). A trial that
// overflows the capacity ends the search with CODEC_NO_ROOM, as does a family in which
// nothing fits. `setting` outside first..last: CODEC_BAD, nothing encoded.
CodecResult find_setting(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len,
                         uint32_t limit, uint8_t first, uint8_t last, uint8_t& setting,
                         FlateArena* arena = nullptr);
