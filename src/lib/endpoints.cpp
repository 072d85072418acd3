// endpoints.cpp - a call's sources and sinks as the seekable files the drivers read and write
#include "lib/endpoints.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "lib/endpoint_kinds.h"
#include "platform/platform.h"
#include "platform/process.h"

#ifdef _WIN32
#include <io.h>
#define KWX_DUP _dup
#define KWX_FDOPEN _fdopen
#define KWX_CLOSE _close
#else
#include <unistd.h>
#define KWX_DUP dup
#define KWX_FDOPEN fdopen
#define KWX_CLOSE close
#endif

namespace {

// A file of our own over a copy of `fd`, so that closing it leaves the caller's open.
FILE* file_over_fd(int fd, const char* mode) {
    // The copy shares its file offset with `fd`, so seeks and reads here move the caller's
    // position too.
    const int copy = KWX_DUP(fd);
    if (copy < 0) return nullptr;
    FILE* f = KWX_FDOPEN(copy, mode);
    // A failed fdopen does not take the descriptor over, so the copy is still ours to close.
    if (!f) KWX_CLOSE(copy);
    return f;
}

// Writes all `size` bytes to `fd`, however many calls that takes.
bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
#ifdef _WIN32
        // _write returns an int, so a call gets at most 1 GiB: 3 GiB go out in three calls or
        // more.
        const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
        const int n = _write(fd, data, static_cast<unsigned>(chunk));
#else
        const ssize_t n = write(fd, data, size);
#endif
        if (n < 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Each kind either sets file_ at offset 0 or goes through spool(). owned_ holds only streams made
// here; a caller's FILE is borrowed through file_ alone and so stays open afterwards.
kwx_result InputEnd::open(const kwx_source& source) {
    switch (source.kind) {
        case SOURCE_BUFFER: {
            // A null pointer with size 0 is allowed and gives an empty file.
            if (!source.data && source.size != 0) return KWX_ERR_INVALID_ARGUMENT;
            owned_.reset(platform_create_temp_file());
            if (!owned_) return KWX_ERR_TEMP_FILES;
            if (source.size != 0 && std::fwrite(source.data, 1, source.size, owned_.get()) != source.size)
                return KWX_ERR_WRITE_TEMP;
            // Flushing here makes a full disk show up now rather than as a short input later.
            if (std::fflush(owned_.get()) != 0 || platform_seek(owned_.get(), 0) != 0) return KWX_ERR_WRITE_TEMP;
            file_ = owned_.get();
            std::setvbuf(file_, nullptr, _IOFBF, FILE_BUFFER_SIZE);
            return KWX_OK;
        }
        case SOURCE_FILE:
            if (!source.file) return KWX_ERR_INVALID_ARGUMENT;
            // The seek is also the test for a pipe, which fails it. A file that passes is read
            // from its start, wherever the caller had left it.
            if (platform_seek(source.file, 0) == 0) {
                file_ = source.file;
                return KWX_OK;
            }
            return spool(source.file, nullptr);
        case SOURCE_FD: {
            owned_.reset(file_over_fd(source.fd, "rb"));
            if (!owned_) return KWX_ERR_INVALID_ARGUMENT;
            if (platform_seek(owned_.get(), 0) == 0) {
                file_ = owned_.get();
                std::setvbuf(file_, nullptr, _IOFBF, FILE_BUFFER_SIZE);
                return KWX_OK;
            }
            // Moved to a local, so that owned_ is free for the copy and the pipe's stream is
            // closed on return, whether spool() succeeded or not.
            FilePtr pipe = std::move(owned_);
            return spool(pipe.get(), nullptr);
        }
        case SOURCE_CALLBACK:
            if (!source.read) return KWX_ERR_INVALID_ARGUMENT;
            return spool(nullptr, &source);
        case SOURCE_PATH:
            if (!source.path) return KWX_ERR_INVALID_ARGUMENT;
            owned_.reset(std::fopen(source.path, "rb"));
            if (!owned_) return KWX_ERR_OPEN_INPUT;
            file_ = owned_.get();
            std::setvbuf(file_, nullptr, _IOFBF, FILE_BUFFER_SIZE);
            return KWX_OK;
    }
    return KWX_ERR_INVALID_ARGUMENT;
}

// Reads `from` (or the callback) to its end into a temporary file, rewound.
kwx_result InputEnd::spool(FILE* from, const kwx_source* callback) {
    // The copy stays local until it is complete, so an early return leaves owned_ and file_ as
    // they were.
    FilePtr copy(platform_create_temp_file());
    if (!copy) return KWX_ERR_TEMP_FILES;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[FILE_BUFFER_SIZE]);
    if (!block) return KWX_ERR_NO_MEMORY;
    for (;;) {
        size_t got;
        if (callback) {
            got = callback->read(callback->user, block.get(), FILE_BUFFER_SIZE);
            // Both a reported failure, (size_t)-1, and a count larger than the block must stop
            // here, or fwrite would read past the block.
            if (got == static_cast<size_t>(-1) || got > FILE_BUFFER_SIZE) return KWX_ERR_READ;
        } else {
            got = std::fread(block.get(), 1, FILE_BUFFER_SIZE, from);
            if (got < FILE_BUFFER_SIZE && std::ferror(from)) return KWX_ERR_READ;
        }
        // Only a count of 0 ends the input; a callback may return short blocks before that.
        if (got == 0) break;
        if (std::fwrite(block.get(), 1, got, copy.get()) != got) return KWX_ERR_WRITE_TEMP;
    }
    if (std::fflush(copy.get()) != 0 || platform_seek(copy.get(), 0) != 0) return KWX_ERR_WRITE_TEMP;
    owned_ = std::move(copy);
    file_ = owned_.get();
    std::setvbuf(file_, nullptr, _IOFBF, FILE_BUFFER_SIZE);
    return KWX_OK;
}

OutputEnd::~OutputEnd() { fail(); }

kwx_result OutputEnd::open(const kwx_sink& sink) {
    // finish() and fail() use this copy later, so what its pointers lead to, the path included,
    // must stay valid until then.
    sink_ = sink;
    switch (sink.kind) {
        case SINK_BUFFER:
            if (!sink.data || !sink.size) return KWX_ERR_INVALID_ARGUMENT;
            *sink.data = nullptr;
            *sink.size = 0;
            break;
        case SINK_FILE:
            if (!sink.file) return KWX_ERR_INVALID_ARGUMENT;
            // A seekable file is written in place from offset 0; one that fails the seek gets a
            // temporary file below.
            if (platform_seek(sink.file, 0) == 0) {
                file_ = sink.file;
                return KWX_OK;
            }
            break;
        case SINK_FD:
            if (sink.fd < 0) return KWX_ERR_INVALID_ARGUMENT;
            break;
        case SINK_CALLBACK:
            if (!sink.write) return KWX_ERR_INVALID_ARGUMENT;
            break;
        case SINK_PATH:
            if (!sink.path) return KWX_ERR_INVALID_ARGUMENT;
            owned_.reset(std::fopen(sink.path, "w+b"));
            if (!owned_) return KWX_ERR_CREATE_OUTPUT;
            // From here until finish() has closed the file, fail() and the destructor remove it.
            created_path_ = true;
            file_ = owned_.get();
            std::setvbuf(file_, nullptr, _IOFBF, FILE_BUFFER_SIZE);
            return KWX_OK;
        default: return KWX_ERR_INVALID_ARGUMENT;
    }
    owned_.reset(platform_create_temp_file());
    if (!owned_) return KWX_ERR_TEMP_FILES;
    spooled_ = true;
    file_ = owned_.get();
    std::setvbuf(file_, nullptr, _IOFBF, FILE_BUFFER_SIZE);
    return KWX_OK;
}

// Neither flag is set, so finish() copies nothing and fail() has nothing to remove.
kwx_result OutputEnd::open_null() {
    owned_.reset(platform_open_null_output());
    if (!owned_) return KWX_ERR_CREATE_OUTPUT;
    file_ = owned_.get();
    std::setvbuf(file_, nullptr, _IOFBF, FILE_BUFFER_SIZE);
    return KWX_OK;
}

kwx_result OutputEnd::finish(uint64_t& bytes) {
    bytes = 0;
    // The flush comes before the size is taken, so that buffered bytes count; ferror also catches
    // a write that failed earlier.
    if (std::fflush(file_) != 0 || std::ferror(file_)) return KWX_ERR_WRITE;
    const int64_t written = platform_file_size(file_);
    if (written > 0) bytes = static_cast<uint64_t>(written);
    if (spooled_) {
        const kwx_result copied = copy_out();
        if (copied != KWX_OK) return copied;
    }
    if (created_path_) {
        // release() keeps owned_ from closing the stream twice. created_path_ is cleared only
        // after a good close, so that a failed one still gets the file removed.
        const int closed = std::fclose(owned_.release());
        file_ = nullptr;
        if (closed != 0) return KWX_ERR_WRITE;
        created_path_ = false;
    }
    return KWX_OK;
}

kwx_result OutputEnd::copy_out() {
    if (platform_seek(file_, 0) != 0) return KWX_ERR_WRITE_TEMP;
    const int64_t length = platform_file_size(file_);
    if (length < 0) return KWX_ERR_WRITE_TEMP;
    if (sink_.kind == SINK_BUFFER) {
        const size_t n = static_cast<size_t>(length);
        // With a 32-bit size_t, a length of 5 GiB would shrink to 1 GiB; casting back shows the
        // difference.
        if (static_cast<int64_t>(n) != length) return KWX_ERR_NO_MEMORY;
        // One more byte, so that an empty output still gets a pointer of its own.
        uint8_t* data = static_cast<uint8_t*>(std::malloc(n + 1));
        if (!data) return KWX_ERR_NO_MEMORY;
        // The sink's pointer and size are set only after a full read, so a failure leaves the null
        // and 0 from open().
        if (std::fread(data, 1, n, file_) != n) {
            std::free(data);
            return KWX_ERR_WRITE_TEMP;
        }
        *sink_.data = data;
        *sink_.size = n;
        return KWX_OK;
    }
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[FILE_BUFFER_SIZE]);
    if (!block) return KWX_ERR_NO_MEMORY;
    for (;;) {
        const size_t got = std::fread(block.get(), 1, FILE_BUFFER_SIZE, file_);
        if (got < FILE_BUFFER_SIZE && std::ferror(file_)) return KWX_ERR_WRITE_TEMP;
        if (got == 0) break;
        bool ok = false;
        switch (sink_.kind) {
            case SINK_FILE: ok = std::fwrite(block.get(), 1, got, sink_.file) == got; break;
            case SINK_FD: ok = write_all(sink_.fd, block.get(), got); break;
            // The callback returns 0 for success, not a byte count.
            case SINK_CALLBACK: ok = sink_.write(sink_.user, block.get(), got) == 0; break;
            default: break;
        }
        if (!ok) return KWX_ERR_WRITE;
    }
    // The caller's stream has a buffer of its own, whose write errors may appear only at this
    // flush.
    if (sink_.kind == SINK_FILE && std::fflush(sink_.file) != 0) return KWX_ERR_WRITE;
    return KWX_OK;
}

void OutputEnd::fail() {
    if (!created_path_) return;
    // Closed before the removal, since Windows does not remove a file that the run-time holds
    // open.
    owned_.reset();
    file_ = nullptr;
    std::remove(sink_.path);
    created_path_ = false;
}
