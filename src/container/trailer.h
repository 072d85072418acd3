// trailer.h - the integrity trailer after the command section, and the CRC-32 helpers it needs
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t TRAILER_SIZE = 20;
constexpr char TRAILER_MAGIC[] = "KWXT";  // 4 bytes

// What a container promises about itself and about the PDF it rebuilds to.
struct Trailer {
    uint64_t pdf_length = 0;
    uint32_t pdf_crc = 0;        // CRC-32 of the PDF's bytes
    uint32_t container_crc = 0;  // CRC-32 of every container byte before the trailer
};

// "KWXT", the PDF's length (64 bits), its CRC and the container's, all least significant first.
void trailer_encode(const Trailer& t, uint8_t out[TRAILER_SIZE]);
// false when the bytes do not begin with "KWXT".
bool trailer_decode(const uint8_t in[TRAILER_SIZE], Trailer& t);

// zlib's CRC-32 over any length. crc_combine: the CRC of A followed by B, from A's and B's
// CRCs and B's length (at most 2^31 - 1, as a record's).
uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t n);
uint32_t crc_combine(uint32_t crc_a, uint32_t crc_b, uint32_t length_b);
// The CRC of `encoding` (length bytes) followed by spaces up to `stored` bytes: what the
// rebuilder writes for a recoded stream.
uint32_t crc_padded(const uint8_t* encoding, uint32_t length, uint32_t stored);
