// section_pipe.cpp - a section compressed into bzip2 on a thread of its own while it is written
#include "container/section_pipe.h"

#include <bzlib.h>

#include <cstring>
#include <new>
#include <system_error>

SectionCompressor::~SectionCompressor() {
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            failed_ = true;  // nothing more is wanted: drop what is queued
        }
        changed_.notify_all();
        worker_.join();
    }
    if (handle_) {
        int ignored;
        BZ2_bzWriteClose64(&ignored, static_cast<BZFILE*>(handle_), 1, nullptr, nullptr, nullptr, nullptr);
    }
}

bool SectionCompressor::start(FILE* destination, bool threaded) {
    destination_ = destination;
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
    if (!threaded) return true;
    for (Slot& s : slots_) {
        s.data.reset(new (std::nothrow) uint8_t[FILE_BUFFER_SIZE]);
        if (!s.data) return true;  // compress in the caller's thread instead
    }
    try {
        worker_ = std::thread(&SectionCompressor::work, this);
        threaded_ = true;
    } catch (const std::system_error&) {
        threaded_ = false;
    }
    return true;
}

bool SectionCompressor::write_block(const uint8_t* data, size_t n) {
    if (status_ != SECTION_OK) return false;
    int status = BZ_OK;
    BZ2_bzWrite(&status, static_cast<BZFILE*>(handle_), const_cast<uint8_t*>(data), static_cast<int>(n));
    if (status != BZ_OK) status_ = status == BZ_IO_ERROR ? SECTION_IO_ERROR : SECTION_LIB_ERROR;
    return status_ == SECTION_OK;
}

void SectionCompressor::close_stream() {
    if (!handle_) return;
    int status = BZ_OK;
    unsigned lo = 0, hi = 0;
    BZ2_bzWriteClose64(&status, static_cast<BZFILE*>(handle_), status_ != SECTION_OK, nullptr, nullptr, &lo, &hi);
    handle_ = nullptr;
    if (status_ == SECTION_OK && status != BZ_OK)
        status_ = status == BZ_IO_ERROR ? SECTION_IO_ERROR : SECTION_LIB_ERROR;
    compressed_size_ = (static_cast<uint64_t>(hi) << 32) | lo;
}

void SectionCompressor::work() {
    for (;;) {
        Slot* slot;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return count_ > 0 || closing_; });
            if (count_ == 0 || failed_) break;
            slot = &slots_[head_];
        }
        // The slot stays filled while it is compressed, so the producer cannot reuse it.
        const bool ok = write_block(slot->data.get(), slot->len);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            head_ = (head_ + 1) % SLOTS;
            --count_;
            if (!ok) failed_ = true;
        }
        changed_.notify_all();
    }
}

bool SectionCompressor::consume(const uint8_t* data, size_t n) {
    if (!threaded_) return write_block(data, n);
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

SectionResult SectionCompressor::finish(uint64_t& compressed_size) {
    if (threaded_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        worker_.join();
        threaded_ = false;
    }
    close_stream();
    compressed_size = compressed_size_;
    return status_;
}
