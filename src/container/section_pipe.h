// section_pipe.h - a section compressed into bzip2 on threads of its own while it is written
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

// Compresses the bytes handed to consume() into one bzip2 stream at the position of
// `destination`, with the same parameters as section_compress and so the same bytes.
// Threaded, the blocks are cut where libbzip2 would cut them and compressed on their own,
// a block's sort beside the next block's filling and, as the budget allows, beside another
// sort; the stream is then put together from them. With threaded = false (or when no
// thread can be started) libbzip2 gets the data in one go, inside consume().
class SectionCompressor final : public BlockSink {
public:
    SectionCompressor() = default;
    ~SectionCompressor() override;
    SectionCompressor(const SectionCompressor&) = delete;
    SectionCompressor& operator=(const SectionCompressor&) = delete;

    // false when the buffers or the bzip2 writer cannot be had. budget: shared with other
    // compressors, or null for one of this compressor's own.
    bool start(FILE* destination, bool threaded, SortBudget* budget = nullptr);
    // Takes a copy of the data; waits while every slot is in use. false once compression failed.
    bool consume(const uint8_t* data, size_t n) override;
    // Ends the stream and waits for the workers. SECTION_OK with compressed_size set.
    SectionResult finish(uint64_t& compressed_size);
    // Whether a failure so far came from memory that could not be had.
    bool out_of_memory() const;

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
    struct Block {
        bz_stream strm{};
        bool live = false;       // strm initialised
        bool ended = false;      // all its data given; waits for or is in its sort
        bool sorted = false;     // out holds its single-block stream
        uint64_t bytes = 0;      // bytes of the block, for the budget
        PageBuffer out;  // its single-block stream once sorted
        size_t out_len = 0;
    };

    // The path without threads.
    bool write_direct(const uint8_t* data, size_t n);
    void close_direct();

    void feed_work();
    void sort_work();
    bool feed(const uint8_t* data, size_t n);
    bool give_to_block(const uint8_t* data, size_t n);
    bool end_block(uint64_t bytes);
    bool sort_block(Block& b);
    void splice_ready();
    void stop_threads();

    FILE* destination_ = nullptr;
    void* handle_ = nullptr;  // BZFILE*, owned; the path without threads
    SectionResult status_ = SECTION_OK;
    uint64_t compressed_size_ = 0;

    bool threaded_ = false;
    std::thread feeder_;
    std::thread sorters_[SORTERS];
    std::mutex mutex_;
    std::condition_variable changed_;
    Slot slots_[SLOTS];
    int head_ = 0, count_ = 0;  // filled slots form a ring starting at head_
    bool closing_ = false;      // no more data: the feeder ends the last block and stops
    bool stopping_ = false;     // the sorters stop
    bool failed_ = false;       // read by the producer under mutex_
    std::atomic<bool> out_of_memory_{false};

    // Blocks are numbered in order; block k uses blocks_[k % BLOCKS].
    Block blocks_[BLOCKS];
    uint64_t filling_ = 0;     // the block the feeder gives data to (owned by the feeder)
    uint64_t ended_ = 0;       // blocks ended so far
    uint64_t sort_next_ = 0;   // next block for a sorter
    uint64_t spliced_ = 0;     // blocks in the stream so far
    bool feeder_done_ = false;
    BlockBoundary boundary_;
    std::mutex splice_mutex_;
    StreamSplicer splicer_;
    std::unique_ptr<SortBudget> own_budget_;
    SortBudget* budget_ = nullptr;
};
