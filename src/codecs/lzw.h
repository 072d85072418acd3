// lzw.h - LZWDecode code streams (default parameters): encoder with a reset margin, decoder
#pragma once
#include <cstdint>

#include "codecs/codec_types.h"

// Codes are 9 to 12 bits wide, packed most significant bit first. With EarlyChange 1 (the
// default) the width grows one code before the table needs it, with 0 when it must; a
// decoder widens one code earlier than the encoder that wrote the stream. early_change
// below: 0, or anything else for 1.
constexpr uint32_t CLEAR_CODE = 256;
constexpr uint32_t EOD_CODE = 257;
constexpr uint32_t FIRST_FREE_CODE = 258;
constexpr uint32_t LZW_TABLE_SIZE = 4096;
constexpr uint32_t LZW_HASH_SLOTS = 8192;

// Encodes in[0..in_len) into out. out_len: capacity on entry, bytes stored on return.
// margin (0 to 10): how many codes short of the top of the 12-bit table the encoder starts
// a fresh table instead of assigning another code; the highest code assigned is
// 4095 - margin. The code stream is a fixed function of the data and the margin, so its
// length can be measured once and reproduced later. Empty input encodes as the EOD code
// alone (0x80 0x80). Returns CODEC_NO_ROOM when the encoding exceeds the capacity (out
// then holds its first out_len = capacity bytes), else CODEC_OK. Re-entrant; its tables
// live on the calling thread's stack (about 32 KB) and nothing is allocated.
CodecResult lzw_encode(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len,
                       uint8_t margin, uint8_t early_change = 1);

// Decodes the code stream at in into out. out_len: capacity on entry, bytes stored on
// return. in_len: bytes available on entry; on return the bytes consumed, up to and
// including the byte that holds the last bit of the last code read (the EOD code after
// success), so bytes after the EOD code are not counted. Both are written back whatever
// the result. A stream must start with the clear code, or be the EOD code alone.
// Returns CODEC_BAD for a malformed stream or one that ends before its EOD code;
// otherwise CODEC_NO_ROOM when the decoded data exceed the capacity (out holds the first
// capacity bytes and the stream is still read to its EOD code); otherwise CODEC_OK.
// Bytes of out past the decoded data, up to the capacity, may be overwritten. Re-entrant;
// its tables live on the calling thread's stack (about 24 KB) and nothing is allocated.
CodecResult lzw_decode(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t& in_len,
                       uint8_t early_change = 1);
