// zlib_deflate.h - ZlibCompatDeflater: our deflater, whose streams are zlib 1.2.13's bit for bit
//
// The containers rebuild a Flate stream from its decoded data and the settings found for it,
// so the rebuild must write the bytes the producer's zlib wrote, whatever zlib the machine that
// rebuilds has. Most producers ran 1.2.x, whose output 1.2.13 shares; this deflater writes
// 1.2.13's, and only the tests and the benchmark link zlib's own deflate to compare.
#pragma once
#include <cstddef>
#include <cstdint>

// What a call achieved.
enum DeflateProgress : int {
    DEFLATE_MORE = 0,       // progress made; call again for more
    DEFLATE_ENDED = 1,      // the stream is complete (after FLUSH_FINISH)
    DEFLATE_STUCK = 2,      // no progress possible: no output room, or nothing new asked for
    DEFLATE_MISUSE = 3,     // settings out of range, or a call out of order
    DEFLATE_NO_MEMORY = 4,  // the working memory could not be had
};

// How much of the data given so far must reach the output; the numbers order them as zlib's
// flush values are ordered, which decides whether a repeated call counts as progress.
enum FlushMode : int {
    FLUSH_NONE = 0,     // as the deflater sees fit
    FLUSH_PARTIAL = 1,  // all of it, ended by an empty fixed block
    FLUSH_SYNC = 2,     // all of it, to a byte boundary (an empty stored block)
    FLUSH_FULL = 3,     // as FLUSH_SYNC, and later matches reach nothing before it
    FLUSH_FINISH = 4,   // all of it, the last block and the trailer
    FLUSH_BLOCK = 5,    // the current block ended, without byte alignment
};

enum DeflateStrategy : int {
    STRATEGY_DEFAULT = 0,
    STRATEGY_FILTERED = 1,     // matches of 5 bytes or fewer are dropped
    STRATEGY_LITERALS = 2,     // no matches at all
    STRATEGY_RUNS = 3,         // matches at distance 1 only
    STRATEGY_FIXED_CODES = 4,  // the fixed code whenever a block is not stored
};

// The settings of a stream, in zlib's ranges: level 0 to 9, window_bits 8 to 15 (8 deflates
// with a 512-byte window and says 9 in the header, as 1.2.13 does; refused when raw),
// mem_level 1 to 9.
struct DeflateSettings {
    int level = 6;
    int window_bits = 15;
    int mem_level = 8;
    int strategy = STRATEGY_DEFAULT;
    bool raw = false;  // the deflate data alone, without zlib's header and Adler-32 value
};
bool deflate_settings_valid(const DeflateSettings& s);

// The caller's buffers for one call. On entry: the input not yet given and the free output
// room; on return both advanced past what the call consumed and produced.
struct DeflateIo {
    const uint8_t* in = nullptr;
    uint32_t in_left = 0;
    uint8_t* out = nullptr;
    uint32_t out_left = 0;
};

// One stream at a time, fed by repeated steps. The output equals zlib 1.2.13's for the same
// settings and the same sequence of calls (input cut into the same pieces, the same output
// rooms and flushes), statuses included. Level 0 cuts its stored blocks by the rooms, as zlib
// does; the other levels write the same bytes whatever the rooms.
// Memory: tables for the largest settings (about 0.5 MB), taken once and kept from stream to
// stream. Not for two threads at once.
class ZlibCompatDeflater {
public:
    ZlibCompatDeflater();
    ~ZlibCompatDeflater();
    ZlibCompatDeflater(const ZlibCompatDeflater&) = delete;
    ZlibCompatDeflater& operator=(const ZlibCompatDeflater&) = delete;

    // Starts a stream (an unfinished one is dropped) and clears the counts. DEFLATE_MORE,
    // DEFLATE_MISUSE for invalid settings, DEFLATE_NO_MEMORY when the tables could not be had.
    DeflateProgress start(const DeflateSettings& settings);
    // Consumes input and produces output as zlib's deflate would in the same call:
    // DEFLATE_MORE, DEFLATE_ENDED once the stream is complete after FLUSH_FINISH,
    // DEFLATE_STUCK when no progress was possible, DEFLATE_MISUSE without a started stream,
    // without an output buffer, or with input after the finish.
    DeflateProgress step(DeflateIo& io, FlushMode flush);
    // Bytes consumed and produced since start.
    uint64_t consumed() const;
    uint64_t produced() const;

private:
    struct Core;
    Core* core_;
};

// One stream of in[0..in_len) in one step with FLUSH_FINISH. out_len: capacity on entry; on
// DEFLATE_ENDED the stream's length. DEFLATE_STUCK when it does not fit; DEFLATE_MISUSE,
// DEFLATE_NO_MEMORY.
DeflateProgress deflate_whole(ZlibCompatDeflater& d, const DeflateSettings& settings, const uint8_t* in,
                              size_t in_len, uint8_t* out, size_t& out_len);
