// byte_stream.h - buffered byte reader and writer over stdio files, with sticky errors
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "container/progress.h"
#include "platform/platform.h"

constexpr uint32_t FILE_BUFFER_SIZE = 100000;

// Reads a FILE in large blocks so that the per-byte paths cost no library call.
// The buffer is owned here; the FILE is not.
class ByteReader {
public:
    ByteReader() = default;
    // false when the buffer cannot be allocated.
    bool open(FILE* file);
    // Forgets buffered bytes, e.g. after the FILE was repositioned.
    void reset() { pos_ = len_ = 0; eof_ = false; }

    // The next byte, or -1 at the end of the data or after a read error.
    int get() {
        if (pos_ == len_ && !refill()) return -1;
        ++consumed_;
        return buf_[pos_++];
    }
    // Up to n bytes into dst; fewer only at the end or on an error.
    size_t read(uint8_t* dst, size_t n);
    // The bytes already buffered and not yet read (none when the buffer is used up), for
    // callers that take a run at once; skip(n) then consumes n <= avail of them.
    const uint8_t* peek(size_t& avail) const {
        avail = len_ - pos_;
        return buf_.get() + pos_;
    }
    void skip(size_t n) {
        pos_ += n;
        consumed_ += n;
    }
    bool error() const { return error_; }
    uint64_t consumed() const { return consumed_; }
    void set_consumed(uint64_t n) { consumed_ = n; }
    // Told the bytes read from the file since open() after each refill; nullptr: nobody.
    void set_progress(ProgressHook* hook) { progress_ = hook; }

private:
    bool refill();
    FILE* file_ = nullptr;
    ProgressHook* progress_ = nullptr;
    uint64_t filled_ = 0;
    std::unique_ptr<uint8_t[]> buf_;
    size_t pos_ = 0, len_ = 0;
    uint64_t consumed_ = 0;
    bool eof_ = false, error_ = false;
};

// Receives the blocks of a ByteWriter instead of a FILE.
class BlockSink {
public:
    virtual ~BlockSink() = default;
    // false when the data cannot be taken; the writer then fails.
    virtual bool consume(const uint8_t* data, size_t n) = 0;
};

// Collects bytes and hands them to the FILE (or a BlockSink) in large blocks. A failed write sets a
// sticky error; later writes are dropped, and the owner checks failed() at its seams.
class ByteWriter {
public:
    ByteWriter() = default;
    bool open(FILE* file);
    bool open(BlockSink* sink);
    void put(uint8_t b) {
        if (len_ == FILE_BUFFER_SIZE) drain();
        buf_[len_++] = b;
        ++written_;
    }
    void write(const uint8_t* src, size_t n);
    // Passes buffered bytes to the FILE and flushes it; false on any error so far.
    bool flush();
    // Passes buffered bytes on to the FILE or sink, without flushing the FILE.
    void push() { drain(); }
    bool failed() const { return failed_; }
    uint64_t written() const { return written_; }
    FILE* file() const { return file_; }
    // Told the bytes written so far each time the buffer is passed on; nullptr: nobody.
    void set_progress(ProgressHook* hook) { progress_ = hook; }
    // From now on, the CRC-32 of the bytes passed on (all of them after flush()).
    void track_crc() {
        tracking_crc_ = true;
        crc_ = 0;
    }
    uint32_t crc() const { return crc_; }

private:
    void drain();
    FILE* file_ = nullptr;
    ProgressHook* progress_ = nullptr;
    BlockSink* sink_ = nullptr;
    bool tracking_crc_ = false;
    uint32_t crc_ = 0;
    std::unique_ptr<uint8_t[]> buf_;
    size_t len_ = 0;
    uint64_t written_ = 0;
    bool failed_ = false;
};

// Writes blocks to a FILE and counts what reached it.
class FileSink final : public BlockSink {
public:
    explicit FileSink(FILE* file) : file_(file) {}
    bool consume(const uint8_t* data, size_t n) override {
        if (std::fwrite(data, 1, n, file_) != n) return false;
        bytes_ += n;
        return true;
    }
    uint64_t bytes() const { return bytes_; }

private:
    FILE* file_;
    uint64_t bytes_ = 0;
};

// Closes a FILE when it goes out of scope.
struct FileCloser {
    void operator()(FILE* f) const { platform_close_file(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Makes each of the n files a fresh temporary file; false unless every one could be made.
bool create_temp_files(FilePtr* files, size_t n);

// Copies count bytes from src to dst in blocks. Returns the bytes copied; fewer than
// count when src ended or failed, or when dst failed.
uint64_t copy_bytes(ByteReader& src, ByteWriter& dst, uint64_t count);
