// section_codec.cpp - bzip2 sections through libbzip2's stdio interface
#include "container/section_codec.h"

#include <bzlib.h>

#include <memory>
#include <new>

namespace {

// Compresses a given number of bytes from one stdio file into a single bzip2 stream in another,
// and expands such a stream again under a size limit. Both directions move data through one heap
// buffer of SECTION_CHUNK_SIZE and report progress after each piece written. The writer must be
// opened before writing, and closing it completes the stream, while abandoning it drops what is
// pending. The read handle is closed on every way out of decompression, and libbzip2 leaves the
// FILE itself open.
class BzReader {
public:
    BzReader(FILE* f, int& status) : handle_(BZ2_bzReadOpen(&status, f, 0, 0, nullptr, 0)) {}
    ~BzReader() {
        if (handle_) {
            int ignored;
            BZ2_bzReadClose(&ignored, handle_);
        }
    }
    BzReader(const BzReader&) = delete;
    BzReader& operator=(const BzReader&) = delete;
    BZFILE* get() const { return handle_; }

private:
    BZFILE* handle_;
};

SectionResult open_status(int status) {
    switch (status) {
        case BZ_MEM_ERROR: return SECTION_NO_MEMORY;
        case BZ_IO_ERROR: return SECTION_IO_ERROR;
        default: return SECTION_LIB_ERROR;
    }
}

}  // namespace

SectionResult SectionWriter::open(FILE* destination) {
    // Drops a stream still open from earlier use, so its handle is not lost when the new one is
    // stored.
    abandon();
    int status = BZ_OK;
    handle_ = BZ2_bzWriteOpen(&status, destination, SECTION_BLOCK_SIZE, 0, SECTION_WORK_FACTOR);
    if (status == BZ_OK) return SECTION_OK;
    abandon();
    return open_status(status);
}

SectionResult SectionWriter::write(const void* data, size_t n) {
    int status = BZ_OK;
    // libbzip2 takes the length as an int, so n must fit one; section_compress passes at most
    // SECTION_CHUNK_SIZE. The buffer is only read, despite the cast.
    BZ2_bzWrite(&status, static_cast<BZFILE*>(handle_), const_cast<void*>(data), static_cast<int>(n));
    if (status == BZ_OK) return SECTION_OK;
    return status == BZ_IO_ERROR ? SECTION_IO_ERROR : SECTION_LIB_ERROR;
}

SectionResult SectionWriter::close(uint64_t& compressed_size) {
    int status = BZ_OK;
    unsigned lo = 0, hi = 0;
    BZ2_bzWriteClose64(&status, static_cast<BZFILE*>(handle_), 0, nullptr, nullptr, &lo, &hi);
    // Cleared whatever the status, so that a later abandon() does not close the handle a second
    // time.
    handle_ = nullptr;
    // The length comes in two 32-bit halves: hi 1 and lo 5 make 4294967301.
    compressed_size = (static_cast<uint64_t>(hi) << 32) | lo;
    if (status == BZ_OK) return SECTION_OK;
    return status == BZ_IO_ERROR ? SECTION_IO_ERROR : SECTION_LIB_ERROR;
}

void SectionWriter::abandon() {
    if (!handle_) return;
    int ignored;
    // The 1 tells libbzip2 to give up the stream without flushing, so the destination may be left
    // with an incomplete one.
    BZ2_bzWriteClose64(&ignored, static_cast<BZFILE*>(handle_), 1, nullptr, nullptr, nullptr, nullptr);
    handle_ = nullptr;
}

// Reads from the source's current position. A byte_count of 0 skips the loop and still writes a
// valid empty stream.
SectionResult section_compress(FILE* source, FILE* destination, uint64_t byte_count,
                               uint64_t& compressed_size, SectionProgress progress) {
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[SECTION_CHUNK_SIZE]);
    if (!chunk) return SECTION_NO_MEMORY;
    SectionWriter writer;
    SectionResult r = writer.open(destination);
    if (r != SECTION_OK) return r;

    uint64_t remaining = byte_count;
    while (remaining != 0) {
        const uint32_t n = remaining < SECTION_CHUNK_SIZE ? static_cast<uint32_t>(remaining) : SECTION_CHUNK_SIZE;
        remaining -= n;
        if (std::fread(chunk.get(), 1, n, source) != n) return SECTION_SOURCE_SHORT;
        r = writer.write(chunk.get(), n);
        if (r != SECTION_OK) return r;
        progress(byte_count - remaining);
    }
    return writer.close(compressed_size);
}

SectionResult section_decompress(FILE* source, FILE* destination, uint64_t& produced,
                                 SectionProgress progress, uint64_t limit) {
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[SECTION_CHUNK_SIZE]);
    if (!chunk) return SECTION_NO_MEMORY;
    int status = BZ_OK;
    BzReader reader(source, status);
    if (status != BZ_OK) return open_status(status);

    // Set only after opening succeeded; on an earlier failure the caller's value stands.
    produced = 0;
    for (;;) {
        // One byte past the limit is asked for at most, enough to know it is passed.
        const uint64_t room = limit - produced;
        // With 10 bytes of room it asks for 11. At exactly the limit it asks for 1, and a good
        // stream then ends with 0 bytes. The sum never exceeds the buffer, because the 1 is added
        // only when room is below its size.
        const int want = room < SECTION_CHUNK_SIZE ? static_cast<int>(room) + 1 : static_cast<int>(SECTION_CHUNK_SIZE);
        const int n = BZ2_bzRead(&status, reader.get(), chunk.get(), want);
        // Checked before writing, so the destination never grows past the limit. Under other
        // statuses n is not used.
        if ((status == BZ_OK || status == BZ_STREAM_END) && static_cast<uint64_t>(n) > room) return SECTION_BAD_DATA;
        switch (status) {
            case BZ_OK:
            case BZ_STREAM_END:
                if (n > 0) {
                    const size_t len = static_cast<size_t>(n);
                    if (std::fwrite(chunk.get(), 1, len, destination) != len) return SECTION_IO_ERROR;
                    produced += len;
                    progress(produced);
                }
                // The end can arrive together with the last bytes, so they are written first.
                // libbzip2 reads ahead, so the source's position need not be the stream's end.
                if (status == BZ_STREAM_END) return SECTION_OK;
                break;
            // Within this loop a source failure gets its own result, distinct from the
            // SECTION_IO_ERROR of a failed write.
            case BZ_IO_ERROR: return SECTION_SOURCE_SHORT;
            case BZ_MEM_ERROR: return SECTION_NO_MEMORY;
            case BZ_UNEXPECTED_EOF:
            case BZ_DATA_ERROR:
            case BZ_DATA_ERROR_MAGIC: return SECTION_BAD_DATA;
            default: return SECTION_LIB_ERROR;
        }
    }
}
