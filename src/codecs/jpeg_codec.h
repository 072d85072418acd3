// jpeg_codec.h - lossless recompression of Huffman-coded JPEG files, rebuilt byte for byte
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/jpeg_format.h"

enum JpegResult : int {
    JPEG_OK = 0,
    JPEG_UNSUPPORTED = 1,  // compress: keep the file as found; the reason says why
    JPEG_CORRUPT = 2,      // decompress: not a stream that jpeg_compress wrote
    JPEG_NO_MEMORY = 3,
    JPEG_NO_ROOM = 4,      // decompress: out is smaller than the file
};

struct JpegCodecState;
struct JpegCodecDeleter {
    void operator()(JpegCodecState* state) const;
};

// The buffers one file after another reuses (the coefficients, grown to the largest frame
// seen, the headers, the model's state): one per thread that converts many files.
class JpegCodec {
public:
    JpegCodec();
    // The same as the functions below.
    JpegResult compress(const uint8_t* in, size_t size, std::vector<uint8_t>& out, JpegReason& reason);
    JpegResult decompress(const uint8_t* in, size_t size, uint8_t* out, size_t& out_size);
    // Frames of more than n coefficients (at most JPEG_MAX_COEFFICIENTS) are refused from now
    // on, before their coefficients are allocated: JPEG_UNSUPPORTED with JPEG_REASON_TOO_LARGE
    // by compress, JPEG_CORRUPT by decompress.
    void limit_coefficients(uint64_t n);

private:
    std::unique_ptr<JpegCodecState, JpegCodecDeleter> state_;
};

// Compresses the baseline, extended or progressive Huffman-coded JPEG in[0..size) into out
// (replaced). The file is taken apart and written again before anything is coded, and only one
// that comes back byte for byte is compressed: JPEG_UNSUPPORTED with reason set otherwise.
// Holds the coefficients once (2 bytes each), the headers and the output.
JpegResult jpeg_compress(const uint8_t* in, size_t size, std::vector<uint8_t>& out, JpegReason& reason);

// The length of the file that the compressed stream in[0..size) rebuilds; false when in is too
// short to tell.
bool jpeg_original_size(const uint8_t* in, size_t size, uint64_t& original);

// Rebuilds the file from in[0..size) into out (capacity out_size on entry, the file's length on
// JPEG_OK). JPEG_NO_ROOM when out is too small (see jpeg_original_size), JPEG_CORRUPT for a
// damaged stream.
JpegResult jpeg_decompress(const uint8_t* in, size_t size, uint8_t* out, size_t& out_size);
