// section_pipe.h - a section compressed into bzip2 while it is written, directly or block by block on threads
#pragma once
#include <bzlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "codecs/work_pool.h"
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

// The blocks are cut where libbzip2 would cut them and compressed on their own, on a pool of
// three workers: a feeder fills a block while a sorter sorts the one before it and, as the
// budget allows, a second sorter sorts another beside it; the feeder puts the stream together
// from them in order.
class BlockSectionCompressor final : public SectionCompressor {
public:
    BlockSectionCompressor() : pool_(CALLER_WAITS) {}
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
    static constexpr unsigned SORTERS = 2;  // the last block may be sorted beside the one before it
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
    // The pool's tasks: the feeder's work, or a block's sort.
    struct NoTools {};
    struct PipeTask : PoolTask {
        BlockSectionCompressor* owner = nullptr;
        virtual ~PipeTask() = default;
        virtual void go() = 0;
        TaskResult run(NoTools&) {
            go();
            return TASK_DONE;
        }
    };
    struct FeedTask final : PipeTask {
        void go() override { owner->feed_work(); }
    };
    // One block passes from thread to thread: the feeder fills it (strm, live) and submits its
    // sort; the sorter then owns strm, live, bytes, out and sorted_ok until the pool marks the
    // sort done, after which the feeder splices out and may fill the block again. The pool's
    // mutex orders each hand-over.
    struct Block final : PipeTask {
        bz_stream strm{};
        bool live = false;       // strm initialised
        bool sorted_ok = false;  // out holds its single-block stream
        uint64_t bytes = 0;      // bytes of the block, for the budget
        PageBuffer out;          // its single-block stream once sorted
        size_t out_len = 0;
        void go() override { sorted_ok = owner->sort_block(*this); }
    };

    void feed_work();
    bool feed(const uint8_t* data, size_t n);
    bool give_to_block(const uint8_t* data, size_t n);
    bool end_block(uint64_t bytes);
    bool sort_block(Block& b);
    // Splices the oldest block not yet spliced once its sort is done; the feeder's.
    bool splice_next();
    void stop_threads();
    // Sets failed_ and wakes every waiter; mutex_ held.
    void fail_locked();

    FILE* destination_ = nullptr;

    // Under mutex_ unless said otherwise. Each condition variable has one predicate,
    // which failed_ ends too:
    std::mutex mutex_;
    std::condition_variable slot_free_;     // count_ < SLOTS: the producer may copy data in
    std::condition_variable slot_filled_;   // count_ > 0 or closing_: the feeder has work
    std::condition_variable feeder_ended_;  // feeder_done_: finish() returns
    // Written by the producer; the slot at head_ stays counted while the feeder reads it, so
    // the producer never writes a slot the feeder reads.
    Slot slots_[SLOTS];
    int head_ = 0, count_ = 0;  // filled slots form a ring starting at head_; head_ moved by the feeder
    bool closing_ = false;      // set by the producer: no more data, the feeder ends the last block
    // Set by any thread on a failure (and by stop_threads when giving up); read by every
    // thread, each of which then stops.
    bool failed_ = false;
    bool feeder_done_ = false;  // written by the feeder when every block is spliced
    // Set without the lock by the feeder or a sorter; read by the producer after the
    // threads are joined or once failed_ was seen.
    std::atomic<bool> out_of_memory_{false};

    // The feeder's alone. Blocks are numbered in order; block k uses blocks_[k % BLOCKS].
    Block blocks_[BLOCKS];
    uint64_t filling_ = 0;    // the block the feeder fills
    uint64_t spliced_ = 0;    // blocks in the stream so far
    BlockBoundary boundary_;
    StreamSplicer splicer_;   // finish() uses it once the workers are joined
    FeedTask feeder_;
    std::unique_ptr<SortBudget> own_budget_;
    SortBudget* budget_ = nullptr;
    WorkPool<PipeTask, NoTools> pool_;  // last: its workers end before what they use goes
};

// The block compressor when threaded and it can start, else the direct one; null when
// neither can be had.
std::unique_ptr<SectionCompressor> start_section_compressor(FILE* destination, bool threaded,
                                                            SortBudget* budget = nullptr);
