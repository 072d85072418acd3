// stream_pipeline.h - setting searches of several streams on worker threads while the scan goes on
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codecs/codec_dispatch.h"
#include "container/byte_stream.h"
#include "container/commands.h"

struct SplitContext;

// Passes blocks on to a sink, or keeps them while the pipeline holds output back.
class DeferringSink final : public BlockSink {
public:
    explicit DeferringSink(BlockSink* real) : real_(real) {}
    bool consume(const uint8_t* data, size_t n) override {
        if (!deferring) return real_->consume(data, n);
        log.insert(log.end(), data, data + n);
        return true;
    }
    bool deferring = false;
    std::vector<uint8_t> log;  // held bytes, in order
    size_t log_used = 0;       // bytes of log already passed on

private:
    BlockSink* real_;
};

// A stream whose decoded data wait for their setting search.
struct StreamJob {
    std::vector<uint8_t> body;     // the body as found: n bytes
    std::vector<uint8_t> decoded;  // its decoded data
    uint32_t encoded_len = 0;      // body bytes that the encoded data took
    FilterClass filter = FILTER_NONE;
    CodecResult result = CODEC_OK;
    uint8_t setting = 0;
    uint32_t crc = 0;  // of the encoding found, padded to encoded_len
    int internal = 0;  // an internal error met by the search
    bool done = false;
};

// Where the outcome of a stream's search decides what is written (its record, and whether
// its body goes raw or its data decoded), everything the scan writes after it is held back
// and written in order once the outcome is known. The container is the same as the one the
// scan would write alone; only the searches run side by side.
class StreamPipeline {
public:
    StreamPipeline(SplitContext& ctx, DeferringSink& text, DeferringSink& raw, unsigned workers);
    ~StreamPipeline();
    StreamPipeline(const StreamPipeline&) = delete;
    StreamPipeline& operator=(const StreamPipeline&) = delete;

    bool threaded() const { return !threads_.empty(); }

    // The body of n bytes in stream_buf decoded into decoded_buf (decoded_len bytes, the
    // encoded data taking encoded_len): its search starts, its records come later.
    void add(FilterClass filter, uint32_t n, uint32_t encoded_len, uint32_t decoded_len);
    // Writes out what finished searches allow; waits while too much is held back.
    // Called only between two writes of the scan.
    void poll();
    // Waits for every search and writes everything held back.
    void drain();

private:
    void work(uint8_t* trial_buf);
    void replay();
    void emit(StreamJob& job);
    size_t held_bytes() const;

    SplitContext& ctx_;
    DeferringSink& text_;
    DeferringSink& raw_;

    // Held additions, in order; a kind of 0 stands for the next stream in jobs_.
    std::vector<DeferredCmd> cmds_;
    size_t cmds_used_ = 0;
    std::deque<StreamJob*> jobs_;  // streams whose records are still held, in order
    std::vector<std::unique_ptr<StreamJob>> pool_;
    std::vector<StreamJob*> free_;
    size_t job_bytes_ = 0;  // bodies and decoded data of the streams in jobs_

    std::vector<std::unique_ptr<uint8_t[]>> buffers_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<StreamJob*> queue_;  // searches not yet taken by a worker
    bool stopping_ = false;
};
