// image_coder.h - lossless coder for decoded image data: rows, pixels and channels modelled
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

enum ImageResult : int {
    IMAGE_OK = 0,
    IMAGE_UNSUPPORTED = 1,  // the geometry is not one the coder takes, or does not match the size
    IMAGE_CORRUPT = 2,      // coded bytes that this coder did not write, or cut short
    IMAGE_NO_MEMORY = 3,
};

// Row filters in the data: none, the TIFF horizontal difference, or a PNG filter byte before
// every row (any predictor from 10 to 15 means the same layout, each row naming its filter).
enum ImagePredictor : uint8_t {
    IMAGE_PREDICTOR_NONE = 1,
    IMAGE_PREDICTOR_TIFF = 2,
    IMAGE_PREDICTOR_PNG = 10,
};

// The layout of the decoded data, as the predictor's parameters give it: rows of `columns`
// pixels of `components` samples of `bits` bits (1, 2, 4, 8 or 16; big-endian, packed
// high bit first, every row starting on a byte). `indexed` samples are palette indices,
// coded by value rather than by arithmetic prediction.
struct ImageGeometry {
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t components = 1;  // 1 to IMAGE_COMPONENTS_MAX
    uint32_t bits = 8;
    ImagePredictor predictor = IMAGE_PREDICTOR_NONE;
    bool indexed = false;
    // The image's own rows when the predictor's are not them (an 8-bit image whose predictor
    // was told 4 bits, say; 0 when they are): `pixel_columns` pixels of `pixel_components`
    // samples of `pixel_bits` bits, `pixel_indexed` as `indexed`. The coder models these rows
    // when the unfiltered data are a whole number of them, both kinds of row ending on a byte
    // with no pad bits and the predictor being PNG or none; the predictor's rows otherwise.
    uint32_t pixel_columns = 0;
    uint32_t pixel_components = 0;
    uint32_t pixel_bits = 0;
    bool pixel_indexed = false;
};

constexpr uint32_t IMAGE_COMPONENTS_MAX = 16;
// Longest row the coder takes, in samples: its row buffers stay within a few tens of MB.
constexpr uint64_t IMAGE_ROW_SAMPLES_MAX = uint64_t{1} << 22;

// Bytes of one row's samples, without a PNG filter byte; 0 when the geometry is not valid.
uint64_t image_row_bytes(const ImageGeometry& g);
// Bytes of the whole data the geometry describes (filter bytes included); 0 when not valid.
uint64_t image_data_size(const ImageGeometry& g);

// Both directions hold three rows of samples (and with pixel rows, one row of each kind), and
// context tables that grow with the image up to about 32 MiB (reached at 128 KB of data),
// whatever its size; decoding the first form's images, up to about 80 MiB.

// Codes data[0, size), laid out as g says, and appends the coded bytes to out. They start
// with a header that holds the geometry, so that image_decode needs nothing else. Results:
// IMAGE_OK; IMAGE_UNSUPPORTED when g is not valid or size is not image_data_size(g) (out
// unchanged); IMAGE_NO_MEMORY. The coded bytes depend on nothing but g and the data.
ImageResult image_encode(const ImageGeometry& g, const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// Reads the geometry from the header of coded bytes in[0, size): IMAGE_OK or IMAGE_CORRUPT. Its
// pixel fields are 0 unless the pixel rows were modelled.
ImageResult image_coded_geometry(const uint8_t* in, size_t size, ImageGeometry& g);

// Decodes in[0, size), which image_encode wrote, into out[0, out_size); out_size is the size
// the caller recorded and must be the data size of the coded geometry. Results: IMAGE_OK
// with out filled; IMAGE_CORRUPT for anything else image_encode could not have written
// (out partly written, never past out_size); IMAGE_NO_MEMORY.
ImageResult image_decode(const uint8_t* in, size_t size, uint8_t* out, size_t out_size);
