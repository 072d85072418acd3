// flate.h - one-shot zlib-format inflate and deflate over memory buffers
#pragma once
#include <cstddef>
#include <cstdint>

#include "codecs/zdeflate.h"

// The deflater of one thread's trials, kept from call to call: no trial allocates or faults
// fresh pages in. Not for two threads at once.
class FlateArena {
public:
    ZDeflater deflater;
};

// Inflates the zlib stream at in into out in one library call and returns the zlib status.
// out_len: capacity on entry; on Z_OK the decoded size, otherwise unchanged. in_len: bytes
// available on entry; once inflate has run, the bytes it consumed (after Z_OK the zlib
// stream up to and including its Adler-32 value, bytes after it not counted); unchanged if
// the library cannot be initialised. Returns Z_OK when the stream ended, Z_BUF_ERROR when
// inflate stopped before the end (output space used up, or input ended first), else the
// library's failing status (Z_DATA_ERROR for corrupt data, Z_NEED_DICT for a header asking
// for a preset dictionary, Z_MEM_ERROR). output_full, when given, is set true exactly when
// inflate stopped short of the end because the output space was used up.
int flate_decode(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t& in_len,
                 bool* output_full = nullptr);

// Deflates in[0..in_len) into out as one zlib stream, with level and windowBits from row
// `row` (0 to 15) of FLATE_SETTINGS, memLevel 9 and the default strategy, by our deflater:
// the bytes zlib 1.2.13 writes, whatever zlib is linked. out_len: capacity on entry; on Z_OK
// the stream's length, otherwise unchanged. Returns Z_OK, Z_BUF_ERROR when the stream does not
// fit the capacity, Z_STREAM_ERROR for a row outside the table, Z_MEM_ERROR.
// arena: the deflater to use, or null for one made for this call.
int flate_encode(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len, uint32_t row,
                 FlateArena* arena = nullptr);
