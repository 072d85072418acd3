// bz_blocks.h - a bzip2 stream put together from blocks compressed on their own, byte for
// byte the stream that libbzip2 writes when it gets the same data in one go
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "container/section_codec.h"

// libbzip2 ends a block once its first run-length stage has put this many bytes in it.
constexpr uint32_t BZ_BLOCK_FILL = uint32_t{SECTION_BLOCK_SIZE} * 100000 - 19;

// Follows libbzip2's first run-length stage over the data to find where it ends each block.
// Bytes of runs of four or more identical bytes are counted as libbzip2 stores them.
class BlockBoundary {
public:
    // Index of the first byte of data[0, n) that belongs to the next block, or n when the
    // current block does not fill within them. At a cut the tracker has started the next
    // block with that byte, so the following call begins one byte after it.
    size_t scan(const uint8_t* data, size_t n);
    // Bytes the current block holds, its pending run included.
    uint32_t block_bytes() const { return nblock_ + run_bytes(len_); }

private:
    static uint32_t run_bytes(uint32_t len) { return len < 4 ? len : 5; }
    int ch_ = 256;  // 256: no run yet
    uint32_t len_ = 0;
    uint32_t nblock_ = 0;
};

// Builds one bzip2 stream in a file from single-block streams, given in order.
class StreamSplicer {
public:
    // false when the buffer cannot be allocated.
    bool begin(FILE* destination);
    // stream: n bytes of a complete bzip2 stream holding exactly one block. Its block is
    // appended bit for bit. false when the data is not such a stream or writing failed.
    bool append(const uint8_t* stream, size_t n);
    // Writes the end of stream marker and the combined CRC, and passes everything on.
    // compressed_size: the bytes of the whole stream.
    bool finish(uint64_t& compressed_size);

private:
    void put_bits(uint32_t value, int count);
    bool drain();

    FILE* destination_ = nullptr;
    std::unique_ptr<uint8_t[]> buf_;
    size_t len_ = 0;
    uint64_t acc_ = 0;  // bits not yet in buf_, the oldest first
    int acc_bits_ = 0;
    uint32_t combined_crc_ = 0;
    uint64_t written_ = 0;
    bool ok_ = true;
};
