// section_pipe.h - a section compressed into bzip2 while it is written, directly or block by block on threads
#pragma once
#include <bzlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "container/byte_stream.h"
#include "container/bz_blocks.h"
#include "container/section_codec.h"

// A full block's sort and one of up to six sevenths of a block beside it: some ten
// megabytes of sorting memory at the most. Only the last blocks of a section come near
// it, after the scan has given back its own memory.
constexpr uint64_t SORT_BUDGET_BYTES = 1300000;
// The most bytes one block can hold: the fill mark and a last run of up to five bytes.
constexpr uint64_t SORT_FULL_BLOCK_BYTES = uint64_t{BZ_BLOCK_FILL} + 5;

// Block sorts that may run at the same time, counted in the bytes of their blocks: a sort
// takes about eight bytes of memory for each byte of its block.
class SortBudget {
public:
    explicit SortBudget(uint64_t bytes) : capacity_(bytes) {}
    // Waits until n more bytes fit, or until nothing else is sorting.
    void acquire(uint64_t n);
    void release(uint64_t n);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t capacity_;
    uint64_t used_ = 0;
};

// A section compressed while it is written: consume() takes its bytes in order (a copy
// is kept as needed), finish() ends its one bzip2 stream at the position of the
// destination. Both kinds write the bytes that section_compress writes for the same data.
class SectionCompressor : public BlockSink {
public:
    // Ends the stream and waits for any workers. SECTION_OK with compressed_size set.
    virtual SectionResult finish(uint64_t& compressed_size) = 0;
    // Whether a failure so far came from memory that could not be had.
    virtual bool out_of_memory() const = 0;
};

// libbzip2's own writer, inside consume() on the calling thread.
class DirectSectionCompressor final : public SectionCompressor {
public:
    // false when the bzip2 writer cannot be had.
    bool start(FILE* destination) { return writer_.open(destination) == SECTION_OK; }
    bool consume(const uint8_t* data, size_t n) override;
    SectionResult finish(uint64_t& compressed_size) override;
    bool out_of_memory() const override { return false; }

private:
    SectionWriter writer_;
    SectionResult status_ = SECTION_OK;
};

// The blocks are cut where libbzip2 would cut them and compressed on their own: a feeder
// thread fills a block while a sorter thread sorts the one before it and, as the budget
// allows, a second sorter sorts another beside it; the stream is then put together from
// them in order.
class BlockSectionCompressor final : public SectionCompressor {
public:
    BlockSectionCompressor() = default;
    ~BlockSectionCompressor() override;
    BlockSectionCompressor(const BlockSectionCompressor&) = delete;
    BlockSectionCompressor& operator=(const BlockSectionCompressor&) = delete;

    // false when the buffers or the threads cannot be had. budget: shared with other
    // compressors, or null for one of this compressor's own.
    bool start(FILE* destination, SortBudget* budget);
    // Waits while every slot is in use. false once compression failed.
    bool consume(const uint8_t* data, size_t n) override;
    SectionResult finish(uint64_t& compressed_size) override;
    bool out_of_memory() const override { return out_of_memory_; }

private:
    static constexpr int SLOTS = 3;
    static constexpr int BLOCKS = 2;   // one filling, one sorting
    static constexpr int SORTERS = 2;  // the last block may be sorted beside the one before it
    struct Slot {
        std::unique_ptr<uint8_t[]> data;
        size_t len = 0;
    };
    // Memory mapped for one block's output, resident only as far as it is written.
    class PageBuffer {
    public:
        PageBuffer() = default;
        ~PageBuffer() { reset(); }
        PageBuffer(const PageBuffer&) = delete;
        PageBuffer& operator=(const PageBuffer&) = delete;
        // Keeps the first `keep` bytes; false when the memory cannot be had.
        bool resize(size_t size, size_t keep);
        void reset();
        uint8_t* get() const { return data_; }
        size_t size() const { return size_; }

    private:
        uint8_t* data_ = nullptr;
        size_t size_ = 0;
    };
    // One block passes from thread to thread: the feeder fills it (strm, live) until it sets
    // ended under mutex_; the sorter that takes it under mutex_ (sort_next_) then owns strm,
    // live, bytes and out, and sets sorted under mutex_; the thread that splices it reads out
    // under splice_mutex_ and clears sorted and ended under mutex_, after which the feeder
    // may fill it again (end_block waits for spliced_ to pass it). Only ended and sorted
    // change under mutex_; the other fields belong to whichever thread holds the block.
    struct Block {
        bz_stream strm{};
        bool live = false;   // strm initialised
        bool ended = false;  // all its data given; waits for or is in its sort
        bool sorted = false; // out holds its single-block stream
        uint64_t bytes = 0;  // bytes of the block, for the budget
        PageBuffer out;      // its single-block stream once sorted
        size_t out_len = 0;
    };

    void feed_work();
    void sort_work();
    bool feed(const uint8_t* data, size_t n);
    bool give_to_block(const uint8_t* data, size_t n);
    bool end_block(uint64_t bytes);
    bool sort_block(Block& b);
    void splice_ready();
    void stop_threads();
    // Sets failed_ and wakes every waiter; mutex_ held.
    void fail_locked();

    FILE* destination_ = nullptr;
    std::thread feeder_;
    std::thread sorters_[SORTERS];

    // Under mutex_ unless said otherwise. Each condition variable has one predicate,
    // which failed_ ends too:
    std::mutex mutex_;
    std::condition_variable slot_free_;     // count_ < SLOTS: the producer may copy data in
    std::condition_variable slot_filled_;   // count_ > 0 or closing_: the feeder has work
    std::condition_variable block_ended_;   // sort_next_ < ended_ or stopping_: a sorter has work
    std::condition_variable block_spliced_; // spliced_ + BLOCKS > filling_: the feeder may fill
    std::condition_variable all_spliced_;   // feeder_done_ and spliced_ == ended_: finish() returns
    // Written by the producer; the slot at head_ stays counted while the feeder reads it, so
    // the producer never writes a slot the feeder reads.
    Slot slots_[SLOTS];
    int head_ = 0, count_ = 0;  // filled slots form a ring starting at head_; head_ moved by the feeder
    bool closing_ = false;      // set by the producer: no more data, the feeder ends the last block
    bool stopping_ = false;     // set by stop_threads: the sorters stop
    // Set by any thread on a failure (and by stop_threads when giving up); read by every
    // thread, each of which then stops.
    bool failed_ = false;
    // Set without the lock by the feeder or a sorter; read by the producer after the
    // threads are joined or once failed_ was seen.
    std::atomic<bool> out_of_memory_{false};

    // Blocks are numbered in order; block k uses blocks_[k % BLOCKS].
    Block blocks_[BLOCKS];
    uint64_t filling_ = 0;     // the block the feeder fills; written by the feeder
    uint64_t ended_ = 0;       // blocks ended so far; written by the feeder
    uint64_t sort_next_ = 0;   // next block for a sorter; written by the sorters
    uint64_t spliced_ = 0;     // blocks in the stream so far; written by the splicing sorter
    bool feeder_done_ = false; // written by the feeder when the last block is ended
    BlockBoundary boundary_;   // the feeder's alone
    // Held by the sorter that splices; the splicer and the blocks' out buffers it reads are
    // touched by that sorter only (finish() uses the splicer after the threads are joined).
    std::mutex splice_mutex_;
    StreamSplicer splicer_;
    std::unique_ptr<SortBudget> own_budget_;
    SortBudget* budget_ = nullptr;
};

// The block compressor when threaded and it can start, else the direct one; null when
// neither can be had.
std::unique_ptr<SectionCompressor> start_section_compressor(FILE* destination, bool threaded,
                                                            SortBudget* budget = nullptr);
