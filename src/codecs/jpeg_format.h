// jpeg_format.h - Huffman-coded JPEG files taken apart into their headers and quantised DCT
// coefficients, and put together again byte for byte
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// Bits needed to write v (0 for 0): the magnitude category of a coefficient.
inline unsigned jpeg_bit_length(uint32_t v) {
#if defined(__GNUC__)
    return v ? 32u - static_cast<unsigned>(__builtin_clz(v)) : 0u;
#else
    unsigned n = 0;
    for (; v; v >>= 1) ++n;
    return n;
#endif
}

// Why a JPEG stays as found. Fixed numbers: callers count them.
enum JpegReason : int {
    JPEG_REASON_NONE = 0,
    JPEG_REASON_NOT_JPEG = 1,          // no SOI at the start
    JPEG_REASON_ARITHMETIC = 2,        // arithmetic-coded frame (SOF9 and up, DAC)
    JPEG_REASON_OTHER_PROCESS = 3,     // lossless, hierarchical or differential frame
    JPEG_REASON_DAMAGED = 4,           // bad marker, table or entropy-coded data; cut short;
                                       // more blocks than the file's bytes could code
    JPEG_REASON_LAYOUT = 5,            // no height (DNL), over 4 components, odd sampling
    JPEG_REASON_TOO_LARGE = 6,         // more coefficients than JPEG_MAX_COEFFICIENTS
    JPEG_REASON_PADDING = 7,           // padding bits neither all ones nor all zeros in a scan
    JPEG_REASON_NOT_REPRODUCED = 8,    // the coefficients do not encode back to the same bytes
    JPEG_REASON_NO_MEMORY = 9,         // the coefficients could not be allocated
    JPEG_REASON_COUNT = 10,
};

// The coefficients are held once, as 16-bit values: 2 bytes per coefficient, so this bounds a
// file's working memory to 512 MiB (a 100-megapixel 4:2:0 photograph needs 300 MB).
constexpr uint64_t JPEG_MAX_COEFFICIENTS = uint64_t{1} << 28;

struct JpegComponent {
    uint8_t id;
    uint8_t h, v;       // sampling factors
    uint8_t tq;         // quantisation table
    uint32_t bw, bh;    // blocks held: whole MCUs
    uint32_t sw, sh;    // blocks a scan of this component alone codes
    size_t first_block; // where its blocks start in JpegImage::coef, rows of bw blocks
};

// The Huffman and quantisation tables of a walk through a file's segments.
struct JpegTables;
struct JpegTablesDeleter {
    void operator()(JpegTables* t) const;
};

// One frame's layout and coefficients, 64 per block in zigzag order. The coefficient storage
// and the tables outlive a file: the next one that the same JpegImage reads reuses them, the
// storage growing to the largest frame seen.
struct JpegImage {
    // A frame with more coefficients is refused (JPEG_REASON_TOO_LARGE) before they are allocated.
    uint64_t max_coefficients = JPEG_MAX_COEFFICIENTS;
    uint8_t precision = 8;
    bool progressive = false;
    uint16_t width = 0, height = 0;
    uint8_t ncomp = 0;
    JpegComponent comp[4] = {};
    uint8_t hmax = 1, vmax = 1;
    uint32_t mcux = 0, mcuy = 0;
    size_t blocks = 0;
    uint16_t qt[4][64] = {};  // the quantisation tables in force at the first scan, zigzag order
    uint32_t scans = 0;
    std::unique_ptr<int16_t[]> coef;
    size_t coef_capacity = 0;
    // Per scan: 1 when its padding bits are zeros, 0 when ones (or it has none).
    std::vector<uint8_t> pad_zeros;
    std::unique_ptr<JpegTables, JpegTablesDeleter> tables;
};

// Reads the JPEG in[0..len): every segment and whatever follows EOI go to skeleton as found,
// the entropy-coded data of each scan are decoded into img (allocated here). Nothing is
// checked for exactness: jpeg_join does that. JPEG_REASON_NONE on success.
JpegReason jpeg_split(const uint8_t* in, size_t len, JpegImage& img, std::vector<uint8_t>& skeleton);

// Reads the layout from a skeleton that jpeg_split made of a file of file_len bytes and
// allocates img's coefficients, zeroed. JPEG_REASON_NONE, JPEG_REASON_NO_MEMORY, else the
// skeleton is damaged.
JpegReason jpeg_layout(const uint8_t* skeleton, size_t len, size_t file_len, JpegImage& img);

// Bytes written by jpeg_join: into out[0..cap), or, with expect set, compared with expect[0..cap)
// instead. pos counts every byte; bad is set at the first one past cap or unlike expect.
struct JpegOut {
    uint8_t* out = nullptr;
    const uint8_t* expect = nullptr;
    size_t cap = 0;
    size_t pos = 0;
    bool bad = false;
    void put(uint8_t b) {
        if (pos >= cap) {
            bad = true;
        } else if (expect) {
            if (expect[pos] != b) bad = true;
        } else {
            out[pos] = b;
        }
        ++pos;
    }
    void put(const uint8_t* p, size_t n);
    // Four bytes, the highest first.
    void put4(uint32_t word) {
        const uint8_t b[4] = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                              static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
        if (bad || pos > cap || cap - pos < 4) {
            for (const uint8_t x : b) put(x);
            return;
        }
        if (expect) {
            if (std::memcmp(expect + pos, b, 4) != 0) bad = true;
        } else {
            std::memcpy(out + pos, b, 4);
        }
        pos += 4;
    }
};

// Writes the JPEG again from its skeleton and img's coefficients (img's tables are used for
// the walk). False when the skeleton is damaged or a coefficient has no code in its scan's
// tables; out.bad tells the rest.
bool jpeg_join(const uint8_t* skeleton, size_t len, JpegImage& img, JpegOut& out);
