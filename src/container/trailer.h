// trailer.h - the integrity trailer after the command section, and the CRC-32 helpers it needs
#pragma once
#include <cstddef>
#include <cstdint>

// The first form, written by earlier versions: "KWXT", the PDF's length and CRC, the
// container's CRC. The second form, written now, adds the CRCs of the PDF's two kinds of
// bytes, so that a PDF that comes out wrong tells damage from another zlib: "KWX2", the
// PDF's length (64 bits), its CRC, the fixed bytes' CRC, the Flate streams' CRC, and the
// CRC of every container byte before that last field (the trailer's own included), all
// least significant first.
constexpr uint32_t TRAILER_SIZE = 20;
constexpr uint32_t TRAILER2_SIZE = 28;
constexpr uint32_t TRAILER_MAX_SIZE = TRAILER2_SIZE;
constexpr char TRAILER_MAGIC[] = "KWXT";   // 4 bytes
constexpr char TRAILER2_MAGIC[] = "KWX2";  // 4 bytes

// What a container promises about itself and about the PDF it rebuilds to.
struct Trailer {
    uint64_t pdf_length = 0;
    uint32_t pdf_crc = 0;        // CRC-32 of the PDF's bytes
    uint32_t container_crc = 0;  // CRC-32 of the container's bytes before this field
    // Second form only. The PDF's bytes fall in two strings, each in the PDF's order: those
    // that no zlib writes (text and raw runs, LZW streams) and those the Flate streams
    // rebuild to (their padding included).
    bool second_form = false;
    uint32_t fixed_crc = 0;
    uint32_t flate_crc = 0;
};

// The trailer's bytes, TRAILER_SIZE or TRAILER2_SIZE of them by t.second_form; returns that
// size. container_crc is written as it is (trailer_seal computes it).
uint32_t trailer_encode(const Trailer& t, uint8_t out[TRAILER_MAX_SIZE]);
// Reads a trailer of `size` bytes; false when the size and the magic are not those of one form.
bool trailer_decode(const uint8_t* in, uint32_t size, Trailer& t);
// Bytes of a trailer of either form before its container CRC that the CRC covers too.
constexpr uint32_t trailer_covered(bool second_form) { return second_form ? TRAILER2_SIZE - 4 : 0; }
// Writes the container CRC into the encoded trailer `tail` of `size` bytes, from the CRC of
// every container byte before the trailer.
void trailer_seal(uint8_t* tail, uint32_t size, uint32_t body_crc);

// zlib's CRC-32 over any length. crc_combine: the CRC of A followed by B, from A's and B's
// CRCs and B's length (at most 2^31 - 1, as a record's).
uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t n);
uint32_t crc_combine(uint32_t crc_a, uint32_t crc_b, uint32_t length_b);
// The CRC of `encoding` (length bytes) followed by spaces up to `stored` bytes: what the
// rebuilder writes for a recoded stream.
uint32_t crc_padded(const uint8_t* encoding, uint32_t length, uint32_t stored);
