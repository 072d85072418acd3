// section_pipe.cpp - a section compressed into bzip2 while it is written, directly or block by block on threads
#include "container/section_pipe.h"

#include <cstring>
#include <new>
#include <system_error>

#include "platform/platform.h"

namespace {

// Compresses a section's bytes into one bzip2 stream as they arrive, either inside the caller's
// consume() or through a small pipeline of threads. In the pipeline consume() copies data into a
// ring of slots, the feeder cuts it into blocks, and the sorters compress the blocks and append
// them to the stream in order. Counters and flags under one mutex carry the hand-overs, and a
// failure in any thread wakes and ends the others. finish() comes after the last consume(); a
// block compressor destroyed without it drops what is still queued.
constexpr size_t FIRST_OUT_SIZE = 64 * 1024;

// A block's sorting memory is mapped for it alone: from a heap, the next block's stream could
// get pages the last sort touched, and the block being filled would hold a whole sort's
// worth of resident memory instead of its data.
void* block_alloc(void*, int items, int size) {
    return platform_alloc_pages(static_cast<size_t>(items) * static_cast<size_t>(size));
}
void block_free(void*, void* p) { platform_free_pages(p); }

}  // namespace

// An empty budget admits a block of any size, or one larger than the capacity would wait forever.
// With a capacity of 1300000 and 700000 in use, 500000 more is admitted (1200000) but 650000 waits
// (1350000).
void SortBudget::acquire(uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return used_ == 0 || used_ + n <= capacity_; });
    used_ += n;
}

void SortBudget::release(uint64_t n) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        used_ -= n;
    }
    // Waiters ask for different amounts, so all are woken: the one a single notify picked might
    // still not fit while another would.
    changed_.notify_all();
}

// The first failure sticks: later calls write nothing, and finish() returns that status without
// closing the stream.
bool DirectSectionCompressor::consume(const uint8_t* data, size_t n) {
    if (status_ == SECTION_OK) status_ = writer_.write(data, n);
    return status_ == SECTION_OK;
}

SectionResult DirectSectionCompressor::finish(uint64_t& compressed_size) {
    compressed_size = 0;
    if (status_ == SECTION_OK) status_ = writer_.close(compressed_size);
    writer_.abandon();
    return status_;
}

std::unique_ptr<SectionCompressor> start_section_compressor(FILE* destination, bool threaded, SortBudget* budget) {
    if (threaded) {
        std::unique_ptr<BlockSectionCompressor> blocks(new (std::nothrow) BlockSectionCompressor);
        // A block compressor that could not start is destroyed at the end of this scope, which
        // joins any thread it had started before the direct one is tried.
        if (blocks && blocks->start(destination, budget)) return blocks;
    }
    std::unique_ptr<DirectSectionCompressor> direct(new (std::nothrow) DirectSectionCompressor);
    if (direct && direct->start(destination)) return direct;
    return nullptr;
}

// The threads are joined first because a sorter may still be using a stream. Only streams that
// sort_block has not ended are still live here.
BlockSectionCompressor::~BlockSectionCompressor() {
    stop_threads();
    for (Block& b : blocks_) {
        if (b.live) BZ2_bzCompressEnd(&b.strm);
    }
}

void BlockSectionCompressor::fail_locked() {
    failed_ = true;
    for (std::condition_variable* cv : {&slot_free_, &slot_filled_, &feeder_ended_}) cv->notify_all();
}

void BlockSectionCompressor::stop_threads() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        if (!feeder_done_) fail_locked();  // given up before the end: drop what is queued
        slot_filled_.notify_all();
    }
    // The feeder ends at the failure, after the sort it may wait for; the sorts end on their own.
    pool_.stop();
}

bool BlockSectionCompressor::start(FILE* destination, SortBudget* budget) {
    destination_ = destination;
    bool ok = splicer_.begin(destination);
    for (Slot& s : slots_) {
        s.data.reset(new (std::nothrow) uint8_t[FILE_BUFFER_SIZE]);
        if (!s.data) ok = false;
    }
    if (!budget) {
        own_budget_.reset(new (std::nothrow) SortBudget(SORT_BUDGET_BYTES));
        budget = own_budget_.get();
    }
    budget_ = budget;
    if (!ok || !budget_) return false;
    feeder_.owner = this;
    for (Block& b : blocks_) b.owner = this;
    // The feeder holds a worker for the whole section, beside the sorters: all three or none.
    pool_.start(1 + SORTERS);
    if (pool_.workers() < 1 + SORTERS) return false;  // the destructor stops those that started
    pool_.submit(feeder_);
    return true;
}

// Data longer than a slot is spread over several, so a false return may come after part of it was
// taken.
bool BlockSectionCompressor::consume(const uint8_t* data, size_t n) {
    while (n != 0) {
        const size_t take = n < FILE_BUFFER_SIZE ? n : FILE_BUFFER_SIZE;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            slot_free_.wait(lock, [this] { return count_ < SLOTS || failed_; });
            if (failed_) return false;
            // The first free slot follows the filled ones: with head_ 2 and count_ 2, slots 2 and
            // 0 are filled and (2 + 2) % 3 gives slot 1.
            Slot& slot = slots_[(head_ + count_) % SLOTS];
            std::memcpy(slot.data.get(), data, take);
            slot.len = take;
            ++count_;
        }
        slot_filled_.notify_one();
        data += take;
        n -= take;
    }
    return true;
}

void BlockSectionCompressor::feed_work() {
    bool ok = true;
    for (;;) {
        Slot* slot;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            slot_filled_.wait(lock, [this] { return count_ > 0 || closing_ || failed_; });
            if (failed_) return;
            if (count_ == 0) break;  // closing, and everything fed
            slot = &slots_[head_];
        }
        // The slot stays counted while it is fed, so the producer cannot reuse it.
        ok = feed(slot->data.get(), slot->len);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            head_ = (head_ + 1) % SLOTS;
            --count_;
            if (!ok) fail_locked();
        }
        slot_free_.notify_one();
        if (!ok) return;
    }
    // The last block, unless the section is empty, and every block into the stream.
    ok = !blocks_[filling_ % BLOCKS].live || end_block(boundary_.block_bytes());
    while (ok && spliced_ < filling_) ok = splice_next();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok) fail_locked();
    feeder_done_ = true;
    feeder_ended_.notify_all();
}

// from is the first byte not yet given to a block, pos the first not yet scanned. With n 100 and a
// cut at 40, bytes 0 to 39 end the old block, from becomes 40 and pos 41, and the rest opens the
// next block. A cut at 99 leaves one byte for the final call.
bool BlockSectionCompressor::feed(const uint8_t* data, size_t n) {
    size_t pos = 0, from = 0;
    while (pos < n) {
        const size_t cut = boundary_.scan(data + pos, n - pos);
        if (cut == n - pos) break;
        // The byte at pos + cut begins the next block.
        const size_t at = pos + cut;
        if (!give_to_block(data + from, at - from) || !end_block(SORT_FULL_BLOCK_BYTES)) return false;
        from = at;
        pos = at + 1;
    }
    return give_to_block(data + from, n - from);
}

bool BlockSectionCompressor::give_to_block(const uint8_t* data, size_t n) {
    // An empty piece must not open a block, since feed_work takes a live block to hold data, and
    // libbzip2 rejects BZ_RUN without input.
    if (n == 0) return true;
    Block& b = blocks_[filling_ % BLOCKS];
    if (!b.live) {
        b.strm = bz_stream{};
        b.strm.bzalloc = block_alloc;
        b.strm.bzfree = block_free;
        const int init = BZ2_bzCompressInit(&b.strm, SECTION_BLOCK_SIZE, 0, SECTION_WORK_FACTOR);
        if (init != BZ_OK) {
            if (init == BZ_MEM_ERROR) out_of_memory_ = true;
            return false;
        }
        b.live = true;
    }
    // Short of a full block libbzip2 only collects, so nothing comes out here.
    char none[1];
    b.strm.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
    b.strm.avail_in = static_cast<unsigned>(n);
    b.strm.next_out = none;
    b.strm.avail_out = sizeof none;
    // Any output would mean that libbzip2 had closed a block itself, away from the scan's cut, so
    // it counts as a failure.
    return BZ2_bzCompress(&b.strm, BZ_RUN) == BZ_RUN_OK && b.strm.avail_in == 0 && b.strm.avail_out == sizeof none;
}

bool BlockSectionCompressor::end_block(uint64_t bytes) {
    Block& b = blocks_[filling_ % BLOCKS];
    b.bytes = bytes;
    pool_.submit(b);
    ++filling_;
    // The next block's place must have been put into the stream.
    while (spliced_ + BLOCKS <= filling_)
        if (!splice_next()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return !failed_;
}

bool BlockSectionCompressor::splice_next() {
    Block& b = blocks_[spliced_ % BLOCKS];
    NoTools none;
    // The sorters never end early, so this only waits.
    pool_.wait(b, none);
    const bool ok = b.sorted_ok && splicer_.append(b.out.get(), b.out_len);
    b.out.reset();
    ++spliced_;
    return ok;
}

// The new memory is had before the old is freed, so a failure leaves the buffer and its data as
// they were. keep must not exceed either size.
bool BlockSectionCompressor::PageBuffer::resize(size_t size, size_t keep) {
    auto* bigger = static_cast<uint8_t*>(platform_alloc_pages(size));
    if (!bigger) return false;
    if (keep != 0) std::memcpy(bigger, data_, keep);
    reset();
    data_ = bigger;
    size_ = size;
    return true;
}

void BlockSectionCompressor::PageBuffer::reset() {
    platform_free_pages(data_);
    data_ = nullptr;
    size_ = 0;
}

bool BlockSectionCompressor::sort_block(Block& b) {
    budget_->acquire(b.bytes);
    // Room for a block that compresses to half its size; more is rarely needed.
    b.out_len = 0;
    bool ok = b.out.resize(static_cast<size_t>(b.bytes / 2) + FIRST_OUT_SIZE, 0);
    if (!ok) out_of_memory_ = true;
    // BZ_FINISH_OK means the output ran full before the stream ended, so the buffer doubles and
    // the call is repeated. A block of 600000 bytes starts with 300000 + 65536 = 365536 and would
    // grow to 731072.
    while (ok) {
        b.strm.next_out = reinterpret_cast<char*>(b.out.get() + b.out_len);
        b.strm.avail_out = static_cast<unsigned>(b.out.size() - b.out_len);
        const int r = BZ2_bzCompress(&b.strm, BZ_FINISH);
        b.out_len = b.out.size() - b.strm.avail_out;
        if (r == BZ_STREAM_END) break;
        ok = r == BZ_FINISH_OK;
        if (ok && !b.out.resize(b.out.size() * 2, b.out_len)) {
            ok = false;
            out_of_memory_ = true;
        }
    }
    // The sorting memory goes back before the budget is released, so the next sort does not come
    // on top of it. Failures pass here too.
    BZ2_bzCompressEnd(&b.strm);
    b.live = false;
    budget_->release(b.bytes);
    return ok;
}

SectionResult BlockSectionCompressor::finish(uint64_t& compressed_size) {
    bool ok;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closing_ = true;
        slot_filled_.notify_all();
        feeder_ended_.wait(lock, [this] { return feeder_done_ || failed_; });
        ok = !failed_;
    }
    stop_threads();
    compressed_size = 0;
    if (ok && splicer_.finish(compressed_size)) return SECTION_OK;
    return out_of_memory() ? SECTION_NO_MEMORY : std::ferror(destination_) ? SECTION_IO_ERROR : SECTION_LIB_ERROR;
}
