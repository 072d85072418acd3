// ordered_output.h - the splitter's output with the setting searches on worker threads
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "splitter/split_output.h"

// Where the outcome of a stream's search decides what is written (its record, and whether
// its body goes raw or its data decoded), everything after it is held back and written in
// order once the outcome is known. The container is the same as the one InlineOutput
// writes; only the searches run side by side.
//
// The text and raw writers must be opened on text_sink() and raw_sink(), which pass their
// blocks on to the files given here except while output is held back.
class OrderedOutput final : public SplitOutput {
public:
    OrderedOutput(ByteWriter& text, ByteWriter& raw, ByteWriter& decoded, CmdWriter& cmd, BlockSink& text_file,
                  BlockSink& raw_file, unsigned workers);
    ~OrderedOutput() override;

    // False when not one worker could be started (no thread or no memory for it): then
    // InlineOutput writes the same bytes.
    bool threaded() const { return !threads_.empty(); }
    BlockSink* text_sink() { return &text_hold_; }
    BlockSink* raw_sink() { return &raw_hold_; }

    void add_text(uint32_t n) override { add(OP_TEXT, n); }
    void raw(const uint8_t* data, uint32_t n) override;
    void stream(const StreamBody& s) override;
    // Writes out what finished searches allow; waits while too much is held back.
    void poll() override;
    void finish() override;

private:
    // Passes blocks on, or keeps them while output is held back.
    class HoldingSink final : public BlockSink {
    public:
        explicit HoldingSink(BlockSink& real) : real_(real) {}
        bool consume(const uint8_t* data, size_t n) override;

        bool holding = false;
        std::vector<uint8_t> log;  // held bytes, in order
        size_t log_used = 0;       // bytes of log already passed on

    private:
        BlockSink& real_;
    };

    // A stream whose decoded data wait for their setting search.
    struct Job {
        // Written by the scan's thread before the job is queued and read by the worker that
        // takes it (queue_'s mutex orders the two), then by the scan's thread once done.
        std::vector<uint8_t> body;     // the body as found
        std::vector<uint8_t> decoded;  // its decoded data
        FilterClass filter = FILTER_NONE;
        uint32_t encoded_len = 0;
        // Written by that worker under mutex_; read by the scan's thread after it has seen
        // done set under mutex_.
        CodecResult result = CODEC_OK;
        uint8_t setting = 0;
        int internal = 0;  // an internal error met by the search
        bool done = false;

        StreamBody view() const;
    };
    // A text or raw record held back.
    struct HeldRecord {
        uint8_t kind;  // OP_TEXT, OP_RAW, or STREAM_MARK for the next job in jobs_
        uint32_t length;
    };

    void add(uint8_t kind, uint32_t n);
    void hold();
    void work(uint8_t* trial_buf);
    void wait_for_head();
    void replay();
    void emit(Job& job);
    size_t held_bytes() const;

    HoldingSink text_hold_;
    HoldingSink raw_hold_;
    bool holding_ = false;

    // Only the scan's thread touches these.
    std::vector<HeldRecord> held_;
    size_t held_used_ = 0;
    std::deque<Job*> jobs_;  // streams whose records are still held, in order
    std::vector<std::unique_ptr<Job>> pool_;
    std::vector<Job*> free_;
    size_t job_bytes_ = 0;  // bodies and decoded data of the streams in jobs_

    std::vector<std::unique_ptr<uint8_t[]>> buffers_;
    std::vector<std::thread> threads_;
    // Guards queue_, stopping_ and each job's outcome; changed_ is signalled when a job is
    // queued, when one is done, and when the workers are to stop.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job*> queue_;  // searches not yet taken by a worker
    bool stopping_ = false;
};
