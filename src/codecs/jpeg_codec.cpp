// jpeg_codec.cpp - the compressed JPEG stream: lengths, headers, padding and coefficients
#include "codecs/jpeg_codec.h"

#include <zlib.h>

#include <new>

#include "codecs/byte_reader.h"
#include "codecs/jpeg_model.h"
#include "codecs/range_coder.h"

// The stream: a version byte, the file's length and the headers' length (varints), the file's
// CRC-32 (4 bytes, little-endian), then one range-coded run: the header bytes, a padding bit per
// scan and the coefficients. The CRC lets a damaged stream be told from one that rebuilds.
namespace {

// Turns a JPEG file into one range-coded stream and back. Compression splits the file into header
// bytes and coefficients, rebuilds it in comparison mode, and codes it only if every byte matched.
// Decompression reads header bytes, padding bits and coefficients in the order they were coded,
// because the headers give the scan count and the block layout that the later parts need. Both
// directions reuse the buffers and models in the codec's state, so a codec object handles one file
// at a time.
constexpr uint8_t JPEG_STREAM_VERSION = 1;

using Bit = CountedBit<255>;

// Header bytes, each in the context of the one before's top bits.
struct ByteModel {
    // The first index is the top four bits of the byte before, the second a tree node from 1 to
    // 255; slot 0 stays unused.
    Bit p[16][256];
};

// Visits v's bits from the top. The node is a leading 1 followed by the bits so far, so 0xA0 (1010
// 0000) starts through nodes 1, 3, 6 and 13, and each prefix has its own model.
template <class Fn>
void byte_tree(Bit* tree, unsigned v, Fn&& bit) {
    unsigned node = 1;
    for (unsigned i = 8; i-- > 0;) node = node << 1 | bit(tree[node], (v >> i) & 1);
}

uint32_t file_crc(const uint8_t* p, size_t n) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (n > 0) {
        // zlib takes the length as a uInt, so a longer file goes in pieces of at most 1 GiB, each
        // continuing the running CRC.
        const uInt part = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
        crc = crc32(crc, p, part);
        p += part;
        n -= part;
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace

struct JpegCodecState {
    JpegImage img;
    std::vector<uint8_t> skeleton;
    JpegModelPtr model;
    ByteModel bytes;
};

void JpegCodecDeleter::operator()(JpegCodecState* state) const { delete state; }

// A failed allocation is not reported here: the state or its model stays null, and compress and
// decompress answer JPEG_NO_MEMORY.
JpegCodec::JpegCodec() : state_(new (std::nothrow) JpegCodecState) {
    if (state_) state_->model = jpeg_model_new();
}

void JpegCodec::limit_coefficients(uint64_t n) {
    if (state_) state_->img.max_coefficients = n < JPEG_MAX_COEFFICIENTS ? n : JPEG_MAX_COEFFICIENTS;
}

JpegResult JpegCodec::compress(const uint8_t* in, size_t size, std::vector<uint8_t>& out, JpegReason& reason) {
    out.clear();
    reason = JPEG_REASON_NONE;
    if (!state_ || !state_->model) return JPEG_NO_MEMORY;
    try {
        JpegImage& img = state_->img;
        std::vector<uint8_t>& skeleton = state_->skeleton;
        reason = jpeg_split(in, size, img, skeleton);
        if (reason == JPEG_REASON_NO_MEMORY) return JPEG_NO_MEMORY;
        if (reason != JPEG_REASON_NONE) return JPEG_UNSUPPORTED;
        JpegOut check;
        check.expect = in;
        check.cap = size;
        // The position is compared too, since a rebuilt file that stops early would match as far
        // as it went.
        if (!jpeg_join(skeleton.data(), skeleton.size(), img, check) || check.bad || check.pos != size) {
            reason = JPEG_REASON_NOT_REPRODUCED;
            return JPEG_UNSUPPORTED;
        }
        out.push_back(JPEG_STREAM_VERSION);
        put_varint(out, size);
        put_varint(out, skeleton.size());
        const uint32_t crc = file_crc(in, size);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
        ByteModel* const bytes = &state_->bytes;
        // Rebuilds the model in place, without an allocation. Decompression does the same, so a
        // stream does not depend on the files converted before it.
        new (bytes) ByteModel;
        RangeEncoder enc(out);
        unsigned prev = 0;
        for (const uint8_t b : skeleton) {
            byte_tree(bytes->p[prev >> 4], b, [&](Bit& m, unsigned bit) {
                rc_encode(enc, m, bit);
                return bit;
            });
            prev = b;
        }
        Bit pad;
        // The number of bits is not stored: decompression takes it from the scans it counts in the
        // headers.
        for (const uint8_t z : img.pad_zeros) rc_encode(enc, pad, z);
        if (!jpeg_model_encode(img, enc, *state_->model)) return JPEG_NO_MEMORY;
        enc.finish();
        return JPEG_OK;
    } catch (const std::bad_alloc&) {
        out.clear();
        return JPEG_NO_MEMORY;
    }
}

bool jpeg_original_size(const uint8_t* in, size_t size, uint64_t& original) {
    ByteReader r{in, size};
    if (r.byte() != JPEG_STREAM_VERSION) return false;
    original = r.varint();
    return !r.bad;
}

JpegResult JpegCodec::decompress(const uint8_t* in, size_t size, uint8_t* out, size_t& out_size) {
    if (!state_ || !state_->model) return JPEG_NO_MEMORY;
    ByteReader r{in, size};
    if (r.byte() != JPEG_STREAM_VERSION) return JPEG_CORRUPT;
    const uint64_t original = r.varint();
    const uint64_t skeleton_len = r.varint();
    uint32_t crc = 0;
    for (int i = 0; i < 4; ++i) crc |= uint32_t{r.byte()} << (8 * i);
    // The headers are a part of the file and cannot be longer than it. With the capacity check
    // below, this bounds the resize by the caller's buffer.
    if (r.bad || skeleton_len > original) return JPEG_CORRUPT;
    if (original > out_size) return JPEG_NO_ROOM;
    try {
        std::vector<uint8_t>& skeleton = state_->skeleton;
        skeleton.resize(static_cast<size_t>(skeleton_len));
        ByteModel* const bytes = &state_->bytes;
        new (bytes) ByteModel;
        RangeDecoder dec(in + r.pos, size - r.pos);
        unsigned prev = 0;
        for (uint8_t& b : skeleton) {
            unsigned node = 1;
            Bit* const tree = bytes->p[prev >> 4];
            for (int i = 0; i < 8; ++i) node = node << 1 | rc_decode(dec, tree[node]);
            // After eight bits the node is 256 plus the byte (0x41 ends as 0x141); the cast drops
            // the leading 1.
            b = static_cast<uint8_t>(node);
            prev = b;
            if (dec.overrun()) return JPEG_CORRUPT;
        }
        JpegImage& img = state_->img;
        // Must come before the padding bits and coefficients: it counts the scans and provides
        // zeroed room for the blocks.
        const JpegReason layout = jpeg_layout(skeleton.data(), skeleton.size(), static_cast<size_t>(original), img);
        if (layout == JPEG_REASON_NO_MEMORY) return JPEG_NO_MEMORY;
        if (layout != JPEG_REASON_NONE) return JPEG_CORRUPT;
        Bit pad;
        img.pad_zeros.resize(img.scans);
        for (uint8_t& z : img.pad_zeros) z = static_cast<uint8_t>(rc_decode(dec, pad));
        if (!jpeg_model_decode(img, dec, *state_->model) || !dec.used_up()) return JPEG_CORRUPT;
        JpegOut o;
        o.out = out;
        // The recorded length, not the buffer's capacity: jpeg_join also takes it as the file
        // length when it checks the frame's block count.
        o.cap = static_cast<size_t>(original);
        if (!jpeg_join(skeleton.data(), skeleton.size(), img, o) || o.bad || o.pos != original ||
            file_crc(out, o.pos) != crc)
            return JPEG_CORRUPT;
        out_size = o.pos;
        return JPEG_OK;
    } catch (const std::bad_alloc&) {
        return JPEG_NO_MEMORY;
    }
}

JpegResult jpeg_compress(const uint8_t* in, size_t size, std::vector<uint8_t>& out, JpegReason& reason) {
    JpegCodec codec;
    return codec.compress(in, size, out, reason);
}

JpegResult jpeg_decompress(const uint8_t* in, size_t size, uint8_t* out, size_t& out_size) {
    JpegCodec codec;
    return codec.decompress(in, size, out, out_size);
}
