// codec_dispatch.h - decoding by filter class, encoding by recode setting, setting search
#pragma once
#include <cstdint>

#include "codecs/codec_types.h"

class FlateArena;

// Decodes in[0..in_len) by filter class into out (never null). out_len: capacity on entry,
// decoded size on return with CODEC_OK. in_len: available bytes on entry, bytes the encoded
// data used on return (whatever the result, once a codec ran), bytes after their end not
// counted. When output_full is given it tells, after CODEC_NO_ROOM, whether the output
// capacity ran out (as opposed to input that ended early).
// Results: CODEC_OK, CODEC_NO_ROOM, CODEC_BAD for data that do not decode, CODEC_NO_MEMORY
// (Flate only) when the library could not allocate; a Flate status as flate_decode_result
// maps it.
CodecResult decode_stream(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t& in_len,
                          int filter_class, bool* output_full = nullptr);

// The codec result of a flate_decode status. Z_OK: CODEC_OK. Z_BUF_ERROR (inflate stopped
// before the stream's end, the output full or the input used up): CODEC_NO_ROOM.
// Z_DATA_ERROR (a bad header, bad data, a wrong Adler-32) and Z_NEED_DICT (a preset
// dictionary, which a PDF's Flate filter never has): CODEC_BAD. Z_MEM_ERROR: CODEC_NO_MEMORY.
// Any other status, which zlib gives only for a null buffer, a broken stream state or
// another release's headers, throws INTERNAL_DECODE_STATUS: no input can provoke it.
CodecResult flate_decode_result(int zlib_status);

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
