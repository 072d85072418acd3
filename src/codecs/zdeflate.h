// zdeflate.h - a deflater of our own whose output is zlib 1.2.13's, bit for bit
#pragma once
#include <cstddef>
#include <cstdint>

// Results, in the roles zlib's statuses of the same names play.
enum ZdStatus : int {
    ZD_OK = 0,          // progress made; call again for more
    ZD_STREAM_END = 1,  // the stream is complete (after ZD_FINISH)
    ZD_BUF_ERROR = 2,   // no progress possible (no output room, or nothing new to do)
    ZD_BAD_PARAMS = 3,  // parameters out of range, or a call out of order
    ZD_NO_MEMORY = 4,   // the state could not be allocated
};

// Flush modes, numbered as zlib's so that their order is the same.
enum ZdFlush : int {
    ZD_NO_FLUSH = 0,
    ZD_PARTIAL_FLUSH = 1,
    ZD_SYNC_FLUSH = 2,
    ZD_FULL_FLUSH = 3,
    ZD_FINISH = 4,
    ZD_BLOCK = 5,
};

enum ZdStrategy : uint8_t {
    ZD_DEFAULT = 0,
    ZD_FILTERED = 1,
    ZD_HUFFMAN_ONLY = 2,
    ZD_RLE = 3,
    ZD_FIXED = 4,
};

// What deflateInit2 takes: level 0 to 9, window_bits 8 to 15 (8 deflates with a 512-byte
// window and says 9 in the header, as 1.2.13 does; refused when raw), mem_level 1 to 9.
struct ZdParams {
    int level = 6;
    int window_bits = 15;
    int mem_level = 8;
    int strategy = ZD_DEFAULT;
    bool raw = false;  // deflate data alone, without the zlib header and Adler-32 value
};
bool zd_params_valid(const ZdParams& p);

// One stream at a time, driven like a z_stream: set next_in/avail_in and
// next_out/avail_out, call deflate, and it consumes input and produces output, the same bytes
// zlib 1.2.13 produces for the same parameters and the same sequence of calls (inputs cut
// into the same pieces, output rooms and flushes alike). Level 0 depends on the rooms as
// zlib does; the other levels write the same bytes whatever the output rooms.
// Memory: fixed tables for the largest parameters (about 0.5 MB), taken once and kept from
// stream to stream. Not for two threads at once.
class ZDeflater {
public:
    ZDeflater();
    ~ZDeflater();
    ZDeflater(const ZDeflater&) = delete;
    ZDeflater& operator=(const ZDeflater&) = delete;

    // Starts a stream (an unfinished one is dropped) and clears the counts. ZD_BAD_PARAMS,
    // ZD_NO_MEMORY when the tables cannot be had.
    ZdStatus begin(const ZdParams& params);
    // As zlib's deflate: ZD_OK, ZD_STREAM_END once the stream is complete after ZD_FINISH,
    // ZD_BUF_ERROR when no progress was possible, ZD_BAD_PARAMS without begin or with input
    // after the finish.
    ZdStatus deflate(ZdFlush flush);

    const uint8_t* next_in = nullptr;
    uint32_t avail_in = 0;
    uint8_t* next_out = nullptr;
    uint32_t avail_out = 0;
    uint64_t total_in = 0;
    uint64_t total_out = 0;

private:
    struct Engine;
    Engine* e_;
};

// One stream of in[0..in_len) in one call with ZD_FINISH. out_len: capacity on entry; on
// ZD_STREAM_END the stream's length. ZD_BUF_ERROR when it does not fit; ZD_BAD_PARAMS,
// ZD_NO_MEMORY.
ZdStatus zd_compress(ZDeflater& d, const ZdParams& params, const uint8_t* in, size_t in_len,
                     uint8_t* out, size_t& out_len);
