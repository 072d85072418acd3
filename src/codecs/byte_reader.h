// byte_reader.h - bytes and 7-bit varints read from a buffer that may be damaged, and varints
// written
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Reads past the end, an overlong varint or a take beyond the end set `bad` and give 0 or
// nullptr; the caller checks `bad` once after a group of reads.
struct ByteReader {
    const uint8_t* p;
    size_t len;
    size_t pos = 0;
    bool bad = false;

    uint8_t byte() {
        if (pos >= len) {
            bad = true;
            return 0;
        }
        return p[pos++];
    }
    // Seven bits a byte, low first; the top bit says another byte follows.
    uint64_t varint() {
        uint64_t v = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            const uint8_t b = byte();
            v |= uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) return v;
        }
        bad = true;
        return 0;
    }
    const uint8_t* take(uint64_t n) {
        if (bad || n > len - pos) {
            bad = true;
            return nullptr;
        }
        const uint8_t* at = p + pos;
        pos += static_cast<size_t>(n);
        return at;
    }
};

// Appends v as ByteReader::varint reads it.
inline void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}
