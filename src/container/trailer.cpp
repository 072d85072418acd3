// trailer.cpp - the integrity trailer after the command section, and the CRC-32 helpers it needs
#include "container/trailer.h"

#include <zlib.h>

#include <cstring>

namespace {

void put_le(uint8_t* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_le(const uint8_t* in, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

}  // namespace

uint32_t trailer_encode(const Trailer& t, uint8_t out[TRAILER_MAX_SIZE]) {
    std::memcpy(out, t.second_form ? TRAILER2_MAGIC : TRAILER_MAGIC, 4);
    put_le(out + 4, t.pdf_length, 8);
    put_le(out + 12, t.pdf_crc, 4);
    if (!t.second_form) {
        put_le(out + 16, t.container_crc, 4);
        return TRAILER_SIZE;
    }
    put_le(out + 16, t.fixed_crc, 4);
    put_le(out + 20, t.flate_crc, 4);
    put_le(out + 24, t.container_crc, 4);
    return TRAILER2_SIZE;
}

bool trailer_decode(const uint8_t* in, uint32_t size, Trailer& t) {
    const bool second = size == TRAILER2_SIZE;
    if ((size != TRAILER_SIZE && !second) || std::memcmp(in, second ? TRAILER2_MAGIC : TRAILER_MAGIC, 4) != 0)
        return false;
    t = Trailer{};
    t.second_form = second;
    t.pdf_length = get_le(in + 4, 8);
    t.pdf_crc = static_cast<uint32_t>(get_le(in + 12, 4));
    if (second) {
        t.fixed_crc = static_cast<uint32_t>(get_le(in + 16, 4));
        t.flate_crc = static_cast<uint32_t>(get_le(in + 20, 4));
    }
    t.container_crc = static_cast<uint32_t>(get_le(in + size - 4, 4));
    return true;
}

void trailer_seal(uint8_t* tail, uint32_t size, uint32_t body_crc) {
    const uint32_t crc = crc_update(body_crc, tail, trailer_covered(size == TRAILER2_SIZE));
    put_le(tail + size - 4, crc, 4);
}

uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t n) {
    // zlib takes at most a uInt at a time.
    constexpr size_t STEP = 1u << 30;
    uLong c = crc;
    while (n > 0) {
        const size_t part = n < STEP ? n : STEP;
        c = crc32(c, data, static_cast<uInt>(part));
        data += part;
        n -= part;
    }
    return static_cast<uint32_t>(c);
}

uint32_t crc_combine(uint32_t crc_a, uint32_t crc_b, uint32_t length_b) {
    return static_cast<uint32_t>(crc32_combine(crc_a, crc_b, static_cast<z_off_t>(length_b)));
}

uint32_t crc_padded(const uint8_t* encoding, uint32_t length, uint32_t stored) {
    uint32_t crc = crc_update(0, encoding, length);
    uint8_t spaces[1024];
    std::memset(spaces, ' ', sizeof spaces);
    for (uint32_t left = stored > length ? stored - length : 0; left > 0;) {
        const uint32_t part = left < sizeof spaces ? left : static_cast<uint32_t>(sizeof spaces);
        crc = crc_update(crc, spaces, part);
        left -= part;
    }
    return crc;
}
