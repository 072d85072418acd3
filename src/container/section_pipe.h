// section_pipe.h - a section compressed into bzip2 on a thread of its own while it is written
#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "container/byte_stream.h"
#include "container/section_codec.h"

// Compresses the bytes handed to consume() into one bzip2 stream at the position of
// `destination`, with the same parameters as section_compress and so the same bytes.
// With threaded = false (or when no thread can be started) the work happens inside consume().
class SectionCompressor final : public BlockSink {
public:
    SectionCompressor() = default;
    ~SectionCompressor() override;
    SectionCompressor(const SectionCompressor&) = delete;
    SectionCompressor& operator=(const SectionCompressor&) = delete;

    // false when the buffers or the bzip2 writer cannot be had.
    bool start(FILE* destination, bool threaded);
    // Takes a copy of the block; waits while every slot is in use. false once compression failed.
    bool consume(const uint8_t* data, size_t n) override;
    // Ends the stream and waits for the worker. SECTION_OK with compressed_size set.
    SectionResult finish(uint64_t& compressed_size);

private:
    static constexpr int SLOTS = 3;
    struct Slot {
        std::unique_ptr<uint8_t[]> data;
        size_t len = 0;
    };
    void work();
    bool write_block(const uint8_t* data, size_t n);
    void close_stream();

    FILE* destination_ = nullptr;
    void* handle_ = nullptr;  // BZFILE*, owned
    SectionResult status_ = SECTION_OK;
    uint64_t compressed_size_ = 0;

    bool threaded_ = false;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Slot slots_[SLOTS];
    int head_ = 0, count_ = 0;  // filled slots form a ring starting at head_
    bool closing_ = false;
    bool failed_ = false;  // read by the producer under mutex_
};
