// deflate_peek.h - a look at the first block of a raw deflate stream
//
// Used before any reconstruction, to tell a stream's kind cheaply: nothing is predicted here,
// only the first block's header and symbols read.
#pragma once
#include <cstddef>
#include <cstdint>

enum DeflateBlockKind : int {
    DEFLATE_BLOCK_UNKNOWN = 0,  // the block runs past the bytes given
    DEFLATE_BLOCK_STORED = 1,
    DEFLATE_BLOCK_CODED = 2,    // fixed or dynamic Huffman codes
    DEFLATE_BLOCK_INVALID = 3,  // no decoder would accept it
};

struct DeflateFirstBlock {
    DeflateBlockKind kind = DEFLATE_BLOCK_UNKNOWN;
    bool final = false;
    uint32_t symbols = 0;  // literals and matches of a coded block, its end code not counted
};

// Parses the first block of the deflate data in[0..len) (after a zlib header). Reads only
// those bytes; allocates nothing.
DeflateFirstBlock deflate_peek_first_block(const uint8_t* in, size_t len);
