// flate_exact.h - finding the zlib parameters that reproduce a zlib stream byte for byte, and
// the re-encoder that writes such a stream again from its decoded data
#pragma once
#include <cstddef>
#include <cstdint>

#include "codecs/flate.h"
#include "codecs/zdeflate.h"

// Results of the exact-reproduction calls.
enum ExactResult : int {
    EXACT_OK = 0,              // reproduced (search) or written (encoder)
    EXACT_NOT_REPRODUCED = 1,  // no parameter set reproduces the stream: keep it as found
    EXACT_BAD = 2,             // not a complete zlib stream (damaged, cut off, preset dictionary)
                               // or parameters out of range
    EXACT_NO_ROOM = 3,         // a caller's buffer is too small
    EXACT_NO_MEMORY = 4,       // the library could not allocate its state
    EXACT_IO = 5,              // the caller's source or sink reported a failure
};

enum ZlibStrategy : uint8_t { ZSTRATEGY_DEFAULT = 0, ZSTRATEGY_FILTERED = 1 };

// The parameters of deflateInit2 that decide zlib's output. windowBits 8 is never stored:
// zlib deflates with a 512-byte window then and writes 9 in the header.
struct ZlibParams {
    uint8_t level = 6;        // 0 to 9
    uint8_t window_bits = 15; // 9 to 15
    uint8_t mem_level = 8;    // 1 to 9
    uint8_t strategy = ZSTRATEGY_DEFAULT;
};
bool zlib_params_valid(const ZlibParams& p);
inline bool operator==(const ZlibParams& a, const ZlibParams& b) {
    return a.level == b.level && a.window_bits == b.window_bits && a.mem_level == b.mem_level &&
           a.strategy == b.strategy;
}

// Encoded bytes that can be read again from any offset (a stream body in the input file).
class ExactSource {
public:
    virtual ~ExactSource() = default;
    // Copies up to len bytes starting at offset into buf and sets got to their count, which
    // is less than len only where the data end. Returns false when the read fails.
    virtual bool read(uint64_t offset, uint8_t* buf, size_t len, size_t& got) = 0;
};

// Where decoded or re-encoded bytes go, in pieces of any size. Returns false to stop the
// call that feeds it, which then returns EXACT_IO.
class ExactSink {
public:
    virtual ~ExactSink() = default;
    virtual bool write(const uint8_t* data, size_t len) = 0;
};

// An ExactSource over bytes in memory, which stay the caller's.
class MemorySource final : public ExactSource {
public:
    MemorySource(const uint8_t* data, size_t len) : data_(data), len_(len) {}
    bool read(uint64_t offset, uint8_t* buf, size_t len, size_t& got) override;

private:
    const uint8_t* data_;
    size_t len_;
};

// What one file's searches have learnt: a file's streams mostly come from one producer, so
// the parameters that matched last are tried first. Which of several equivalent parameter
// sets a search returns can depend on this state; a caller whose output must not depend on
// thread scheduling hands its streams to one state in a fixed order, or gives each stream a
// fresh state.
struct FlateSearchState {
    ZlibParams last{};
    bool has_last = false;
    uint64_t trials = 0;  // deflate trials run, for statistics
};

// What a successful search found.
struct FlateExactInfo {
    ZlibParams params{};
    uint64_t stream_len = 0;   // bytes of the zlib stream: header, deflate data, Adler-32
    uint64_t decoded_len = 0;
    uint32_t trials = 0;       // deflate trials this search ran
};

// Writes zlib streams with given parameters, from decoded data handed over in pieces of any
// size; the bytes are zlib 1.2.13's and depend only on the data and the parameters, never on
// how the data were cut into pieces or on the zlib that is linked. Memory stays fixed whatever the
// stream's length: one deflater (about 0.5 MB) and buffers of about 200 KB, kept from stream
// to stream.
// Not for two threads at once.
class FlateExactEncoder {
public:
    FlateExactEncoder();
    ~FlateExactEncoder();
    FlateExactEncoder(const FlateExactEncoder&) = delete;
    FlateExactEncoder& operator=(const FlateExactEncoder&) = delete;

    // Starts a stream; an unfinished earlier one is dropped. EXACT_BAD for parameters out of
    // range, EXACT_NO_MEMORY when the state cannot be allocated.
    ExactResult begin(const ZlibParams& params);
    // Adds data; compressed bytes may reach out before the call returns. EXACT_IO when out
    // refused them (the stream is then dropped).
    ExactResult write(const uint8_t* data, size_t len, ExactSink& out);
    // Ends the stream; all remaining bytes, through the Adler-32 value, go to out.
    ExactResult finish(ExactSink& out);
    // Bytes handed to sinks since begin.
    uint64_t produced() const { return produced_; }

private:
    ExactResult run(const uint8_t* data, size_t len, bool last, ExactSink& out);
    void end_stream();

    ZDeflater deflater_;
    bool active_ = false;
    uint8_t level_ = 0;
    uint8_t* in_buf_;
    uint8_t* out_buf_;
    size_t in_fill_ = 0;
    uint64_t produced_ = 0;
};

// Searches the parameters that reproduce one zlib stream. Owns the working memory of its
// searches (a deflater and a few 64 KB buffers), reused from stream to stream.
// Not for two threads at once; one per worker.
//
// Trial order: the state's last match, then the parameter sets most producers use, then
// every other level, memLevel and strategy; windowBits comes from the stream's header, the
// header's level field narrows the levels and, when the stream has more than one block, the
// first block's length fixes memLevel (zlib ends a block when 2^(memLevel+6) - 1 symbols
// have been collected). Each trial stops at the first byte that differs from the stream.
class FlateExactSearcher {
public:
    FlateExactSearcher();
    ~FlateExactSearcher();
    FlateExactSearcher(const FlateExactSearcher&) = delete;
    FlateExactSearcher& operator=(const FlateExactSearcher&) = delete;

    // Fast path for a stream whose encoded and decoded bytes fit in memory. in[0..in_len):
    // the stream body as found, the zlib stream first; bytes after it are allowed and not
    // part of it. decoded: the caller's buffer, decoded_len its capacity on entry. On
    // EXACT_OK, decoded holds info.decoded_len bytes and info the parameters and extent.
    // EXACT_NO_ROOM when the decoded data exceed the capacity (use the streaming call);
    // EXACT_BAD for a stream that does not inflate to its end; EXACT_NOT_REPRODUCED. The
    // state learns from a match; its trial count grows in every case.
    ExactResult find(const uint8_t* in, size_t in_len, uint8_t* decoded, size_t decoded_len,
                     FlateSearchState& state, FlateExactInfo& info);

    // Streaming search with bounded memory, for streams of any length: every trial inflates
    // the stream from src again in pieces, and compares against src. The decoded data are
    // not kept: get them with inflate_to after EXACT_OK. Results as for find, without
    // EXACT_NO_ROOM, and with EXACT_IO when src fails; a trial stops at its first
    // difference, so a damaged stream may come back as EXACT_NOT_REPRODUCED instead of
    // EXACT_BAD.
    ExactResult find(ExactSource& src, FlateSearchState& state, FlateExactInfo& info);

    // Inflates the zlib stream at the start of src to sink in pieces. On EXACT_OK,
    // stream_len and decoded_len are set. EXACT_BAD for a damaged or cut-off stream (sink
    // then has had a prefix of the data), EXACT_IO when src or sink fails.
    ExactResult inflate_to(ExactSource& src, ExactSink& sink, uint64_t& stream_len,
                           uint64_t& decoded_len);

private:
    struct Impl;
    Impl* impl_;
};

// One-shot re-encoding into memory: out_len is the capacity on entry and the stream's length
// on return with EXACT_OK; EXACT_NO_ROOM when it does not fit. enc supplies the working memory.
ExactResult flate_exact_encode(FlateExactEncoder& enc, const ZlibParams& params, const uint8_t* in,
                               size_t in_len, uint8_t* out, size_t& out_len);
