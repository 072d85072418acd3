// section_pipe.cpp - a section compressed into bzip2 on threads of its own while it is written
#include "container/section_pipe.h"

#include <cstring>
#include <new>
#include <system_error>

#include "platform/platform.h"

namespace {

constexpr size_t FIRST_OUT_SIZE = 64 * 1024;

// A block's sorting memory is mapped for it alone: from a heap, the next block's stream could
// get pages the last sort touched, and the block being filled would hold a whole sort's
// worth of resident memory instead of its data.
void* block_alloc(void*, int items, int size) {
    return platform_alloc_pages(static_cast<size_t>(items) * static_cast<size_t>(size));
}
void block_free(void*, void* p) { platform_free_pages(p); }

}  // namespace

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
    changed_.notify_all();
}

SectionCompressor::~SectionCompressor() {
    stop_threads();
    for (Block& b : blocks_) {
        if (b.live) BZ2_bzCompressEnd(&b.strm);
    }
    if (handle_) {
        int ignored;
        BZ2_bzWriteClose64(&ignored, static_cast<BZFILE*>(handle_), 1, nullptr, nullptr, nullptr, nullptr);
    }
}

void SectionCompressor::stop_threads() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        stopping_ = true;
        if (!feeder_done_) failed_ = true;  // given up before the end: drop what is queued
    }
    changed_.notify_all();
    if (feeder_.joinable()) feeder_.join();
    for (std::thread& t : sorters_) {
        if (t.joinable()) t.join();
    }
}

bool SectionCompressor::start(FILE* destination, bool threaded, SortBudget* budget) {
    destination_ = destination;
    if (threaded) {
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
        if (ok && budget_) {
            try {
                feeder_ = std::thread(&SectionCompressor::feed_work, this);
                for (std::thread& t : sorters_) t = std::thread(&SectionCompressor::sort_work, this);
                threaded_ = true;
                return true;
            } catch (const std::system_error&) {
                stop_threads();
                closing_ = stopping_ = failed_ = feeder_done_ = false;
            }
        }
    }
    // Without threads: libbzip2's own writer, in the caller's thread.
    int status = BZ_OK;
    handle_ = BZ2_bzWriteOpen(&status, destination, SECTION_BLOCK_SIZE, 0, SECTION_WORK_FACTOR);
    if (status != BZ_OK) {
        if (handle_) {
            int ignored;
            BZ2_bzWriteClose64(&ignored, static_cast<BZFILE*>(handle_), 1, nullptr, nullptr, nullptr, nullptr);
        }
        handle_ = nullptr;
        return false;
    }
    return true;
}

bool SectionCompressor::write_direct(const uint8_t* data, size_t n) {
    if (status_ != SECTION_OK) return false;
    int status = BZ_OK;
    BZ2_bzWrite(&status, static_cast<BZFILE*>(handle_), const_cast<uint8_t*>(data), static_cast<int>(n));
    if (status != BZ_OK) status_ = status == BZ_IO_ERROR ? SECTION_IO_ERROR : SECTION_LIB_ERROR;
    return status_ == SECTION_OK;
}

void SectionCompressor::close_direct() {
    if (!handle_) return;
    int status = BZ_OK;
    unsigned lo = 0, hi = 0;
    BZ2_bzWriteClose64(&status, static_cast<BZFILE*>(handle_), status_ != SECTION_OK, nullptr, nullptr, &lo, &hi);
    handle_ = nullptr;
    if (status_ == SECTION_OK && status != BZ_OK)
        status_ = status == BZ_IO_ERROR ? SECTION_IO_ERROR : SECTION_LIB_ERROR;
    compressed_size_ = (static_cast<uint64_t>(hi) << 32) | lo;
}

bool SectionCompressor::consume(const uint8_t* data, size_t n) {
    if (!threaded_) return write_direct(data, n);
    while (n != 0) {
        const size_t take = n < FILE_BUFFER_SIZE ? n : FILE_BUFFER_SIZE;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return count_ < SLOTS || failed_; });
            if (failed_) return false;
            Slot& slot = slots_[(head_ + count_) % SLOTS];
            std::memcpy(slot.data.get(), data, take);
            slot.len = take;
            ++count_;
        }
        changed_.notify_all();
        data += take;
        n -= take;
    }
    return true;
}

void SectionCompressor::feed_work() {
    bool ok = true;
    for (;;) {
        Slot* slot;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return count_ > 0 || closing_ || failed_; });
            if (failed_) return;
            if (count_ == 0) break;  // closing, and everything fed
            slot = &slots_[head_];
        }
        // The slot stays filled while it is fed, so the producer cannot reuse it.
        ok = feed(slot->data.get(), slot->len);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            head_ = (head_ + 1) % SLOTS;
            --count_;
            if (!ok) failed_ = true;
        }
        changed_.notify_all();
        if (!ok) return;
    }
    // The last block, unless the section is empty.
    ok = !blocks_[filling_ % BLOCKS].live || end_block(boundary_.block_bytes());
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok) failed_ = true;
    feeder_done_ = true;
    changed_.notify_all();
}

bool SectionCompressor::feed(const uint8_t* data, size_t n) {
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

bool SectionCompressor::give_to_block(const uint8_t* data, size_t n) {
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
    return BZ2_bzCompress(&b.strm, BZ_RUN) == BZ_RUN_OK && b.strm.avail_in == 0 && b.strm.avail_out == sizeof none;
}

bool SectionCompressor::end_block(uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    Block& b = blocks_[filling_ % BLOCKS];
    b.bytes = bytes;
    b.ended = true;
    ++ended_;
    ++filling_;
    changed_.notify_all();
    // The next block's place must have been put into the stream.
    changed_.wait(lock, [this] { return spliced_ + BLOCKS > filling_ || failed_; });
    return !failed_;
}

void SectionCompressor::sort_work() {
    for (;;) {
        Block* b;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || failed_ || sort_next_ < ended_; });
            if (failed_ || sort_next_ == ended_) return;
            b = &blocks_[sort_next_++ % BLOCKS];
        }
        const bool ok = sort_block(*b);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ok) b->sorted = true;
            else failed_ = true;
        }
        changed_.notify_all();
        if (!ok) return;
        splice_ready();
    }
}

bool SectionCompressor::PageBuffer::resize(size_t size, size_t keep) {
    auto* bigger = static_cast<uint8_t*>(platform_alloc_pages(size));
    if (!bigger) return false;
    if (keep != 0) std::memcpy(bigger, data_, keep);
    reset();
    data_ = bigger;
    size_ = size;
    return true;
}

void SectionCompressor::PageBuffer::reset() {
    platform_free_pages(data_);
    data_ = nullptr;
    size_ = 0;
}

bool SectionCompressor::sort_block(Block& b) {
    budget_->acquire(b.bytes);
    // Room for a block that compresses to half its size; more is rarely needed.
    b.out_len = 0;
    bool ok = b.out.resize(static_cast<size_t>(b.bytes / 2) + FIRST_OUT_SIZE, 0);
    if (!ok) out_of_memory_ = true;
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
    BZ2_bzCompressEnd(&b.strm);
    b.live = false;
    budget_->release(b.bytes);
    return ok;
}

void SectionCompressor::splice_ready() {
    // Whoever finds the next block in order sorted puts it into the stream.
    std::lock_guard<std::mutex> splice_lock(splice_mutex_);
    for (;;) {
        Block* b;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            b = &blocks_[spliced_ % BLOCKS];
            if (failed_ || spliced_ == ended_ || !b->sorted) return;
        }
        const bool ok = splicer_.append(b->out.get(), b->out_len);
        b->out.reset();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            b->sorted = b->ended = false;
            ++spliced_;
            if (!ok) failed_ = true;
        }
        changed_.notify_all();
    }
}

bool SectionCompressor::out_of_memory() const { return out_of_memory_; }

SectionResult SectionCompressor::finish(uint64_t& compressed_size) {
    if (threaded_) {
        bool ok;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            closing_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return failed_ || (feeder_done_ && spliced_ == ended_); });
            ok = !failed_;
        }
        stop_threads();
        threaded_ = false;
        uint64_t size = 0;
        if (ok && splicer_.finish(size)) {
            compressed_size_ = size;
        } else if (status_ == SECTION_OK) {
            status_ = out_of_memory() ? SECTION_NO_MEMORY
                      : std::ferror(destination_) ? SECTION_IO_ERROR : SECTION_LIB_ERROR;
        }
    }
    close_direct();
    compressed_size = compressed_size_;
    return status_;
}
