// deflate_writer.h - deflate and zlib streams written field by field, for hand-made edge cases
#pragma once
#include <cstdint>
#include <vector>

// Packs deflate fields LSB first, as the format stores them; independent of the codec's own
// writer, so that a stream made here tests it rather than repeats it. Every call returns the
// writer, so that a stream reads as one chain of fields.
class DeflateWriter {
public:
    // The count (at most 32) low bits of value, least significant first: header fields, extra
    // bits, stored bytes.
    DeflateWriter& bits(uint32_t value, unsigned count);
    // A Huffman code of len bits, most significant bit first, as deflate packs codes.
    DeflateWriter& code(uint32_t code, unsigned len);
    // A symbol (0 to 287) of the fixed literal/length code.
    DeflateWriter& fixed(unsigned symbol);
    // Each byte as a fixed-code literal.
    DeflateWriter& fixed_literals(const std::vector<uint8_t>& data);
    // A match (length 3 to 258, distance 1 to 32768) in the fixed codes, with the shortest
    // coding of its length: 258 is code 285.
    DeflateWriter& fixed_match(unsigned length, unsigned distance);
    // A distance (1 to 32768) alone: its fixed 5-bit code and extra bits.
    DeflateWriter& fixed_distance(unsigned distance);
    // Zero bits up to the next byte boundary.
    DeflateWriter& align();
    // Bytes as they are, after align().
    DeflateWriter& bytes(const std::vector<uint8_t>& data);
    // A dynamic block's header after BFINAL and BTYPE: HLIT, HDIST, HCLEN, the code length
    // code (every one of its 19 lengths written) and the literal/length and distance lengths
    // coded with it, zero runs of 11 or more as symbol 18, every other length as itself.
    // cl_lengths must give a code to each symbol that coding uses.
    DeflateWriter& dynamic_header(const std::vector<uint8_t>& lit_lengths, const std::vector<uint8_t>& dist_lengths,
                                  const std::vector<uint8_t>& cl_lengths);
    // The stream so far, the last byte filled with zero bits.
    std::vector<uint8_t> finish() const;

private:
    std::vector<uint8_t> out_;
    uint32_t acc_ = 0;
    unsigned fill_ = 0;
};

// Canonical Huffman codes (RFC 1951 3.2.2) for lengths: codes[i] is symbol i's code, to be
// written with DeflateWriter::code and lengths[i] bits; 0 where the length is 0.
std::vector<uint32_t> canonical_codes(const std::vector<uint8_t>& lengths);

// A zlib header: CMF with method 8 and cinfo (window 2^(cinfo+8)), FLG with flevel, FDICT and
// the check bits that make the pair a multiple of 31.
std::vector<uint8_t> zlib_header(unsigned cinfo = 7, unsigned flevel = 2, bool fdict = false);
// The Adler-32 of data, big-endian as a zlib stream ends.
std::vector<uint8_t> adler32_of(const std::vector<uint8_t>& data);
// A zlib stream: header (default fields), the deflate data, the Adler-32 of decoded.
std::vector<uint8_t> zlib_wrap(const std::vector<uint8_t>& deflate, const std::vector<uint8_t>& decoded);
