// bz_blocks.cpp - a bzip2 stream put together from blocks compressed on their own
#include "container/bz_blocks.h"

#include <cstring>
#include <new>

namespace {

constexpr size_t SPLICE_BUFFER_SIZE = 64 * 1024;
constexpr size_t HEADER_BYTES = 4;  // "BZh" and the block size digit
constexpr uint64_t BLOCK_MAGIC = 0x314159265359ull;
constexpr uint64_t END_MAGIC = 0x177245385090ull;
constexpr int MAGIC_BITS = 48;
// The end marker and the combined CRC after the last block.
constexpr uint64_t TRAILER_BITS = MAGIC_BITS + 32;

// count <= 64 bits of data from bit pos on, the most significant bit of each byte first.
uint64_t bits_at(const uint8_t* data, uint64_t pos, int count) {
    uint64_t v = 0;
    for (int i = 0; i < count; ++i, ++pos) v = (v << 1) | ((static_cast<unsigned>(data[pos / 8]) >> (7 - pos % 8)) & 1u);
    return v;
}

}  // namespace

size_t BlockBoundary::scan(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const int c = data[i];
        if (c == ch_ && len_ < 255) {
            ++len_;
            continue;
        }
        // A new run begins with c; the run before it goes into the block.
        if (ch_ < 256) nblock_ += run_bytes(len_);
        ch_ = c;
        len_ = 1;
        if (nblock_ >= BZ_BLOCK_FILL) {
            nblock_ = 0;
            return i;
        }
    }
    return n;
}

bool StreamSplicer::begin(FILE* destination) {
    destination_ = destination;
    if (!buf_) buf_.reset(new (std::nothrow) uint8_t[SPLICE_BUFFER_SIZE]);
    if (!buf_) return false;
    len_ = 0;
    acc_ = 0;
    acc_bits_ = 0;
    combined_crc_ = 0;
    written_ = 0;
    ok_ = true;
    put_bits('B', 8);
    put_bits('Z', 8);
    put_bits('h', 8);
    put_bits('0' + SECTION_BLOCK_SIZE, 8);
    return true;
}

void StreamSplicer::put_bits(uint32_t value, int count) {
    acc_ = (acc_ << count) | value;
    acc_bits_ += count;
    while (acc_bits_ >= 8) {
        if (len_ == SPLICE_BUFFER_SIZE) drain();
        acc_bits_ -= 8;
        buf_[len_++] = static_cast<uint8_t>(acc_ >> acc_bits_);
    }
}

bool StreamSplicer::drain() {
    if (ok_ && len_ != 0 && std::fwrite(buf_.get(), 1, len_, destination_) != len_) ok_ = false;
    written_ += len_;
    len_ = 0;
    return ok_;
}

bool StreamSplicer::append(const uint8_t* stream, size_t n) {
    const uint8_t header[HEADER_BYTES] = {'B', 'Z', 'h', '0' + SECTION_BLOCK_SIZE};
    if (n < HEADER_BYTES + 10 + 10 || std::memcmp(stream, header, HEADER_BYTES) != 0 ||
        bits_at(stream, HEADER_BYTES * 8, MAGIC_BITS) != BLOCK_MAGIC)
        return false;
    const uint32_t block_crc = static_cast<uint32_t>(bits_at(stream, HEADER_BYTES * 8 + MAGIC_BITS, 32));
    // The stream ends with the end marker, the CRC and up to seven zero bits of padding; the
    // marker cannot match itself shifted by one to seven bits, so only one end position fits.
    uint64_t end = 0;
    for (uint64_t e = uint64_t{n} * 8; e + 8 > uint64_t{n} * 8; --e) {
        if (bits_at(stream, e - TRAILER_BITS, MAGIC_BITS) == END_MAGIC &&
            bits_at(stream, e - 32, 32) == block_crc && bits_at(stream, e, static_cast<int>(n * 8 - e)) == 0) {
            end = e;
            break;
        }
    }
    if (end == 0) return false;
    const uint64_t block_bits = end - TRAILER_BITS - HEADER_BYTES * 8;
    const uint8_t* p = stream + HEADER_BYTES;
    size_t whole = static_cast<size_t>(block_bits / 8);
    if (acc_bits_ == 0) {
        while (whole != 0) {
            if (len_ == SPLICE_BUFFER_SIZE) drain();
            const size_t take = whole < SPLICE_BUFFER_SIZE - len_ ? whole : SPLICE_BUFFER_SIZE - len_;
            std::memcpy(buf_.get() + len_, p, take);
            len_ += take;
            p += take;
            whole -= take;
        }
    } else {
        for (; whole != 0; --whole) put_bits(*p++, 8);
    }
    const int rest = static_cast<int>(block_bits % 8);
    if (rest != 0) put_bits(static_cast<uint32_t>(*p >> (8 - rest)), rest);
    combined_crc_ = ((combined_crc_ << 1) | (combined_crc_ >> 31)) ^ block_crc;
    return ok_;
}

bool StreamSplicer::finish(uint64_t& compressed_size) {
    put_bits(static_cast<uint32_t>(END_MAGIC >> 24), 24);
    put_bits(static_cast<uint32_t>(END_MAGIC & 0xFFFFFF), 24);
    put_bits(combined_crc_ >> 16, 16);
    put_bits(combined_crc_ & 0xFFFF, 16);
    if (acc_bits_ != 0) put_bits(0, 8 - acc_bits_);
    drain();
    compressed_size = written_;
    return ok_;
}
