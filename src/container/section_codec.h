// section_codec.h - one whole section between a stdio file and a bzip2 stream
#pragma once
#include <cstdint>
#include <cstdio>

constexpr uint32_t SECTION_CHUNK_SIZE = 60000;
constexpr int SECTION_BLOCK_SIZE = 7;
constexpr int SECTION_WORK_FACTOR = 30;

enum SectionResult : int {
    SECTION_OK = 0,
    SECTION_NO_MEMORY = 1,
    SECTION_IO_ERROR = 2,     // writing failed (compress: any write; decompress: destination)
    SECTION_SOURCE_SHORT = 3, // compress: source ended early; decompress: source read failed
    SECTION_LIB_ERROR = 4,
    SECTION_BAD_DATA = 5,     // decompress: not a complete bzip2 stream
};

using SectionProgress = void (*)(uint64_t);

// libbzip2's stdio writer with the sections' parameters: one bzip2 stream at the position
// of the destination, the bytes section_compress writes for the same data. A stream not
// closed is abandoned.
class SectionWriter {
public:
    SectionWriter() = default;
    ~SectionWriter() { abandon(); }
    SectionWriter(const SectionWriter&) = delete;
    SectionWriter& operator=(const SectionWriter&) = delete;

    SectionResult open(FILE* destination);
    // n at most INT_MAX.
    SectionResult write(const void* data, size_t n);
    // Ends the stream. compressed_size: its bytes, valid only with SECTION_OK.
    SectionResult close(uint64_t& compressed_size);
    void abandon();

private:
    void* handle_ = nullptr;  // BZFILE*
};

// Compresses byte_count bytes of source (from its position) into one bzip2 stream at the
// position of destination. compressed_size: bytes written, valid only with SECTION_OK.
SectionResult section_compress(FILE* source, FILE* destination, uint64_t byte_count,
                               uint64_t& compressed_size, SectionProgress progress);

// Decodes the bzip2 stream at the position of source into destination; stops at the end
// of the first stream. source's position afterwards is past the stream by an unknown amount.
// A stream that decodes to more than `limit` bytes is SECTION_BAD_DATA as soon as that is
// certain, with at most `limit` bytes written.
SectionResult section_decompress(FILE* source, FILE* destination, uint64_t& produced,
                                 SectionProgress progress, uint64_t limit = UINT64_MAX);
