// trailer.cpp - the integrity trailer after the command section, and the CRC-32 helpers it needs
#include "container/trailer.h"

#include <zlib.h>

#include <cstring>

// Packs the trailer into its twenty bytes and back, shifting byte by byte so that the layout does
// not depend on the machine's byte order. The CRC helpers extend a running value, join the values
// of two neighbouring parts, or cover data padded with spaces, without needing the whole data in
// one call.
void trailer_encode(const Trailer& t, uint8_t out[TRAILER_SIZE]) {
    std::memcpy(out, TRAILER_MAGIC, 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(t.pdf_length >> (8 * i));
    for (int i = 0; i < 4; ++i) {
        out[12 + i] = static_cast<uint8_t>(t.pdf_crc >> (8 * i));
        out[16 + i] = static_cast<uint8_t>(t.container_crc >> (8 * i));
    }
}

bool trailer_decode(const uint8_t in[TRAILER_SIZE], Trailer& t) {
    if (std::memcmp(in, TRAILER_MAGIC, 4) != 0) return false;
    t = Trailer{};
    // Starts at the highest byte, so each shift makes room for the next lower one: 34 12 in hex,
    // followed by six zero bytes, gives 0x1234.
    for (int i = 7; i >= 0; --i) t.pdf_length = (t.pdf_length << 8) | in[4 + i];
    for (int i = 3; i >= 0; --i) {
        t.pdf_crc = (t.pdf_crc << 8) | in[12 + i];
        t.container_crc = (t.container_crc << 8) | in[16 + i];
    }
    return true;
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
    // A stored size not above length adds nothing. With length 3 and stored 2051, 2048 spaces are
    // left and go in as two rounds of 1024.
    for (uint32_t left = stored > length ? stored - length : 0; left > 0;) {
        const uint32_t part = left < sizeof spaces ? left : static_cast<uint32_t>(sizeof spaces);
        crc = crc_update(crc, spaces, part);
        left -= part;
    }
    return crc;
}
