// byte_stream.cpp - buffered byte reader and writer over stdio files
#include "container/byte_stream.h"

#include <algorithm>
#include <new>

#include "container/trailer.h"
#include "platform/platform.h"

// Moves bytes between stdio files and one heap buffer per reader or writer. A reader refills its
// buffer when it is used up; a writer drains its own, to a FILE or a BlockSink, when more bytes
// find it full. open() comes first: it allocates the buffer, which a reopened object keeps, and
// clears positions, counts and errors. Errors stick until the next open(), so a caller may check
// once after a run of calls.
bool ByteReader::open(FILE* file) {
    file_ = file;
    if (!buf_) buf_.reset(new (std::nothrow) uint8_t[FILE_BUFFER_SIZE]);
    pos_ = len_ = 0;
    consumed_ = filled_ = 0;
    eof_ = error_ = false;
    return buf_ != nullptr;
}

bool ByteReader::refill() {
    if (eof_ || error_ || !file_) return false;
    len_ = std::fread(buf_.get(), 1, FILE_BUFFER_SIZE, file_);
    pos_ = 0;
    if (len_ == 0) {
        if (std::ferror(file_)) error_ = true;
        eof_ = true;
        return false;
    }
    filled_ += len_;
    if (progress_) progress_->advance(filled_);
    return true;
}

size_t ByteReader::read(uint8_t* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (pos_ == len_ && !refill()) break;
        const size_t take = std::min(n - done, len_ - pos_);
        std::memcpy(dst + done, buf_.get() + pos_, take);
        pos_ += take;
        done += take;
    }
    consumed_ += done;
    return done;
}

bool ByteWriter::open(BlockSink* sink) {
    const bool ok = open(static_cast<FILE*>(nullptr));
    // Set after the call above, because opening on a FILE clears sink_.
    sink_ = sink;
    return ok;
}

bool ByteWriter::open(FILE* file) {
    file_ = file;
    sink_ = nullptr;
    if (!buf_) buf_.reset(new (std::nothrow) uint8_t[FILE_BUFFER_SIZE]);
    len_ = 0;
    written_ = 0;
    failed_ = false;
    tracking_crc_ = false;
    crc_ = 0;
    return buf_ != nullptr;
}

void ByteWriter::drain() {
    if (len_ != 0 && !failed_) {
        const bool ok = sink_ ? sink_->consume(buf_.get(), len_) : std::fwrite(buf_.get(), 1, len_, file_) == len_;
        if (!ok) failed_ = true;
        if (tracking_crc_) crc_ = crc_update(crc_, buf_.get(), len_);
    }
    // Emptied even after a failure: the bytes are dropped, but writers still find room in the
    // buffer.
    len_ = 0;
    if (progress_) progress_->advance(written_);
}

void ByteWriter::write(const uint8_t* src, size_t n) {
    written_ += n;
    while (n != 0) {
        // A full buffer waits here for the next byte. Writing 250000 bytes into an empty one
        // drains twice and leaves 50000 pending.
        if (len_ == FILE_BUFFER_SIZE) drain();
        const size_t take = std::min(n, static_cast<size_t>(FILE_BUFFER_SIZE) - len_);
        std::memcpy(buf_.get() + len_, src, take);
        len_ += take;
        src += take;
        n -= take;
    }
}

bool ByteWriter::flush() {
    drain();
    if (!failed_ && file_ && std::fflush(file_) != 0) failed_ = true;
    return !failed_;
}

uint64_t copy_bytes(ByteReader& src, ByteWriter& dst, uint64_t count) {
    uint8_t block[16384];
    uint64_t done = 0;
    while (done < count && !dst.failed()) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(count - done, sizeof block));
        const size_t got = src.read(block, want);
        dst.write(block, got);
        done += got;
        // A short read means the source ended or failed, so asking again is pointless.
        if (got < want) break;
    }
    return done;
}

bool create_temp_files(FilePtr* files, size_t n) {
    bool all_created = true;
    for (size_t i = 0; i < n; ++i) {
        files[i].reset(platform_create_temp_file());
        // Goes on after a failure, so all n slots are replaced either way.
        if (!files[i]) all_created = false;
    }
    return all_created;
}
