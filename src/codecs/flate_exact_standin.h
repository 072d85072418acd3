// flate_exact_standin.h - exact zlib reproduction over a few common settings, until the full search lands
#pragma once
#include <cstddef>
#include <cstdint>

struct ZlibSetting {
    int level = 6;
    int window_bits = 15;
    int mem_level = 8;
    int strategy = 0;
};

// Receives encoder output; false stops the encoder.
class FlateSink {
public:
    virtual ~FlateSink() = default;
    virtual bool take(const uint8_t* data, size_t n) = 0;
};

// Deflates into a zlib stream, always feeding zlib the same pieces whatever pieces it is
// given, so that the split's trial and the rebuild produce the same bytes.
class ZlibExactEncoder {
public:
    ZlibExactEncoder();
    ~ZlibExactEncoder();
    ZlibExactEncoder(const ZlibExactEncoder&) = delete;
    ZlibExactEncoder& operator=(const ZlibExactEncoder&) = delete;

    // false when zlib refuses the setting or has no memory.
    bool start(const ZlibSetting& s);
    // false when the sink refused bytes or zlib failed; the encoder is then done.
    bool feed(const uint8_t* data, size_t n, FlateSink& sink);
    bool finish(FlateSink& sink);

private:
    bool run(int flush, FlateSink& sink);
    struct State;
    State* st_;
};

// Finds a setting whose zlib stream of dec[0, dlen) is exactly comp[0, clen); `first` is
// tried first (the one that matched last in this file). Stops each trial at the first
// differing byte. false when none of the settings tried reproduces the stream.
bool zlib_find_exact(const uint8_t* comp, size_t clen, const uint8_t* dec, size_t dlen, const ZlibSetting& first,
                     ZlibSetting& found);
