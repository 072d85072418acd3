// ordered_output.h - the splitter's output with the setting searches on worker threads
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "codecs/search_pool.h"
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

    // False when not one worker could be started (no thread or no memory for it): then
    // InlineOutput writes the same bytes.
    bool threaded() const { return searches_.ready() && searches_.workers() > 0 && !job_store_.empty(); }
    BlockSink* text_sink() { return &text_hold_; }
    BlockSink* raw_sink() { return &raw_hold_; }

    void add_text(uint32_t n, uint32_t crc) override { add(OP_TEXT, n, crc); }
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

    // A stream whose decoded data wait for their setting search. The scan's thread fills
    // it before submitting the search, a worker reads decoded through it, and the scan's
    // thread uses it again once the search is done: the pool orders the three.
    struct Job {
        std::vector<uint8_t> body;     // the body as found
        std::vector<uint8_t> decoded;  // its decoded data
        FilterClass filter = FILTER_NONE;
        uint32_t encoded_len = 0;
        std::unique_ptr<uint8_t[]> encoding;  // RECODE_STORED_MAX bytes: the search copies its encoding here
        SearchJob search;

        StreamBody view() const;
    };
    // A text or raw record held back.
    struct HeldRecord {
        uint8_t kind;  // OP_TEXT, OP_RAW, or STREAM_MARK for the next job in jobs_
        uint32_t length;
    };

    // A held record's CRC is taken again from the held bytes when it is written.
    void add(uint8_t kind, uint32_t n, uint32_t crc);
    void hold();
    void replay();
    // Waits for the first held stream's search, then replays.
    void replay_after_head();
    void emit(Job& job);
    size_t held_bytes() const;

    HoldingSink text_hold_;
    HoldingSink raw_hold_;
    bool holding_ = false;

    std::vector<HeldRecord> held_;
    size_t held_used_ = 0;
    std::deque<Job*> jobs_;  // streams whose records are still held, in order
    std::vector<std::unique_ptr<Job>> job_store_;
    std::vector<Job*> free_;
    size_t job_bytes_ = 0;  // bodies and decoded data of the streams in jobs_

    // Declared after the jobs: its workers stop before the jobs go away.
    SearchPool searches_;
};
