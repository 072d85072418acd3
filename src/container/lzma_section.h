// lzma_section.h - archival container sections as raw LZMA2 streams
#pragma once
#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

enum LzmaResult : int {
    LZMA_SECTION_OK = 0,
    LZMA_SECTION_NO_MEMORY = 1,
    LZMA_SECTION_READ = 2,   // the source could not be read
    LZMA_SECTION_WRITE = 3,  // the destination could not be written
    LZMA_SECTION_BAD = 4,    // compressed data that does not decode to what its entry says
};

// How hard the encoder looks for matches; the decoder needs not know.
enum LzmaEffort : int { LZMA_EFFORT_HIGH = 0, LZMA_EFFORT_LOW = 1 };

// A section is a run of raw LZMA2 streams, one for each LZMA_CHUNK bytes of its data (the
// last one shorter; an empty section is one empty stream), so that the chunks of a large
// section compress side by side. Each chunk is as the thread count leaves it.
constexpr uint64_t LZMA_CHUNK = 2u << 20;

// The dictionary for a section of `size` bytes: the smallest power of two that holds it
// (at least 4 KiB, LZMA2's least), at most `cap`. A larger one would only cost memory.
uint32_t lzma_dict_for(uint64_t size, uint32_t cap);

// No LZMA2 data decodes to more than this many bytes per stored byte. The range coder's
// 11-bit probabilities stop 31/2048 short of certainty, so a decision narrows the range by
// at least 2048/2017 (0.022 bits), and a byte read widens it by 256; no symbol gives more
// than 273 bytes for fewer than 14 decisions. Hence 273 * 8 / (14 * 0.022) = 7090 bytes per
// byte of range-coded data, less with the chunk headers (the splitter reaches about 5760 on
// zeros, a perfect encoder about 5940 on 2 MiB streams).
constexpr uint64_t LZMA2_RATIO_MAX = 7090;

// A section's dictionary is at most one chunk: the splitter never needs more, and the
// decoders of all sections then take at most 14 MiB.
constexpr uint32_t LZMA_DICT_MAX = static_cast<uint32_t>(LZMA_CHUNK);

// Memory the encoder takes for a dictionary of dict bytes.
uint64_t lzma_encoder_memory(uint32_t dict, LzmaEffort effort);

// Compresses in[0, n) (one chunk) into out as one raw LZMA2 stream; out's old contents are
// dropped, its buffer kept.
LzmaResult lzma_chunk_compress(const uint8_t* in, size_t n, uint32_t dict, LzmaEffort effort,
                               std::vector<uint8_t>& out);

// Checks a section's stored bytes without decoding them: their CRC-32, and that the LZMA2
// chunk headers give each stream exactly its share of data_size (LZMA_CHUNK bytes, the last
// one less), start each stream with a dictionary reset and lc=3 lp=0 pb=0, and end the last
// one exactly at the last stored byte. So the sizes are known good before a byte is decoded.
// buf (buf_size > 0 bytes, the caller's) holds what is read. LZMA_SECTION_READ when the file
// ends early or fails, LZMA_SECTION_BAD when the bytes are not such a section.
LzmaResult lzma_section_check(FILE* file, uint64_t offset, uint64_t stored_size, uint64_t data_size,
                              uint32_t stored_crc32, uint8_t* buf, size_t buf_size);

// Reads one section back. Several readers may share a FILE: each seeks to its own position
// before every read, so they must run on one thread.
class LzmaSectionReader {
public:
    LzmaSectionReader() = default;
    ~LzmaSectionReader();
    LzmaSectionReader(const LzmaSectionReader&) = delete;
    LzmaSectionReader& operator=(const LzmaSectionReader&) = delete;

    // The section lies at offset in file, stored_size bytes that must decode to exactly
    // data_size bytes with a dictionary of dict bytes.
    // stored_crc32: the CRC-32 that the stored bytes must have.
    LzmaResult open(FILE* file, uint64_t offset, uint64_t stored_size, uint64_t data_size, uint32_t dict,
                    uint32_t stored_crc32);
    // Up to n bytes into dst; returns how many. Fewer than n only at the end of the data
    // or on a failure, which result() then tells.
    size_t read(uint8_t* dst, size_t n);
    // After the last byte was read: the stream ended exactly with its stored bytes.
    LzmaResult finish();
    LzmaResult result() const { return result_; }
    uint64_t remaining() const { return data_left_; }

private:
    bool refill();
    bool start_chunk();
    // Takes the current chunk's end marker; false when more data or damage stands there.
    bool end_chunk();
    FILE* file_ = nullptr;
    uint32_t dict_ = 0;
    uint64_t chunk_left_ = 0;  // bytes the current chunk still has to give
    uint32_t crc_ = 0, want_crc_ = 0;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    bool open_ = false;
    bool ended_ = false;
    std::unique_ptr<uint8_t[]> in_;
    uint64_t pos_ = 0, stored_left_ = 0, data_left_ = 0;
    LzmaResult result_ = LZMA_SECTION_OK;
};
