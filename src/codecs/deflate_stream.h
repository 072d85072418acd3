// deflate_stream.h - a deflate bit stream taken apart block by block and written back bit for bit
//
// The reconstruction's bit-exact layer, which predicts nothing: a block as parsed keeps every
// bit that the decoded data does not determine (its type, header bits, tokens, stored padding),
// and written back from the same fields it gives the same bits, so that a rebuilt block is the
// original's bit for bit once its fields are right.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

enum DeflateParseResult : int {
    DEFLATE_PARSE_OK = 0,         // one block parsed
    DEFLATE_PARSE_END = 1,        // the final block was parsed before; the tail is known
    DEFLATE_PARSE_BAD = 2,        // not a valid deflate stream (or it ends early)
    DEFLATE_PARSE_TOO_LARGE = 3,  // a block holds more tokens than DEFLATE_MAX_BLOCK_TOKENS
    DEFLATE_PARSE_NO_MEMORY = 4,
};

enum DeflateBlockType : uint8_t { DEFLATE_STORED = 0, DEFLATE_FIXED = 1, DEFLATE_DYNAMIC = 2 };

// The tokens one block may hold: real deflaters write at most a few hundred thousand, and the
// parser keeps one block's tokens in memory.
constexpr size_t DEFLATE_MAX_BLOCK_TOKENS = size_t(1) << 22;

// A literal (len 0, dist = the byte) or a match (len 3..258, dist 1..32768). Length 258 has two
// codes; DEFLATE_LEN_258_LONG is 258 written as code 284 with extra bits 31.
struct DeflateToken {
    uint16_t len;
    uint16_t dist;
};
constexpr uint16_t DEFLATE_LEN_258_LONG = 259;

inline uint32_t deflate_token_length(DeflateToken t) {
    return t.len == 0 ? 1u : t.len == DEFLATE_LEN_258_LONG ? 258u : t.len;
}

// LSB-first bit appender over a caller-owned byte vector.
class DeflateBitWriter {
public:
    explicit DeflateBitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void put(uint32_t bits, unsigned count);  // count <= 24
    void put_bit_string(const std::vector<uint8_t>& bits, size_t bit_count);
    // Pending bits written out, the last byte filled with zeros.
    void flush();
    size_t bit_position() const { return out_.size() * 8 + fill_; }

private:
    std::vector<uint8_t>& out_;
    uint32_t acc_ = 0;
    unsigned fill_ = 0;
};

// One block as written. Buffers are reused from block to block by the parser.
struct DeflateBlock {
    DeflateBlockType type = DEFLATE_STORED;
    bool final = false;
    // Stored block: the bits that pad the 3 header bits to a byte, and the payload's place in
    // the decoded data; NLEN is always ~LEN (anything else is not deflate).
    uint8_t pad_bits = 0;
    uint8_t pad_count = 0;
    size_t decoded_begin = 0;
    size_t decoded_end = 0;
    // Dynamic block: the header from HLIT to the last code length, as the raw bits written
    // (so every choice of run-length coding comes back as it was), and the lengths it gives.
    std::vector<uint8_t> header_bits;
    size_t header_bit_count = 0;
    uint8_t lit_lengths[288] = {};
    uint8_t dist_lengths[32] = {};
    // Fixed and dynamic blocks: every token but the end of block.
    std::vector<DeflateToken> tokens;
};

// The code lengths that a dynamic header's bits give. Returns DEFLATE_PARSE_OK or
// DEFLATE_PARSE_BAD (over-subscribed code, repeat without a previous length, too many lengths,
// bits that end early).
DeflateParseResult deflate_header_lengths(const std::vector<uint8_t>& bits, size_t bit_count,
                                          uint8_t lit_lengths[288], uint8_t dist_lengths[32]);

// Takes a deflate stream apart one block at a time. in[0..in_len) is the caller's and must
// outlive the reader; decoded data is appended to `out` (the caller's), which the matches
// copy from. Beyond `out`, memory is one block's tokens and header.
class DeflateReader {
public:
    DeflateReader(const uint8_t* in, size_t in_len, std::vector<uint8_t>& out);
    // Parsing again a stream that was decoded into `out` before: nothing is appended, the
    // blocks' decoded_begin/decoded_end index the data already there.
    void replay() { replay_ = true; }
    // Parses the next block into b. After the final block, DEFLATE_PARSE_END: the padding
    // bits after it and the offset of the bytes that follow are then known.
    DeflateParseResult next_block(DeflateBlock& b);
    uint8_t end_pad_bits() const { return end_pad_bits_; }
    uint8_t end_pad_count() const { return end_pad_count_; }
    size_t tail_offset() const { return tail_offset_; }
    size_t bit_position() const { return bitpos_; }

private:
    uint32_t peek(unsigned count) const;  // count <= 32, zeros past the end
    bool take(unsigned count, uint32_t& v);
    DeflateParseResult read_header(DeflateBlock& b);
    DeflateParseResult read_tokens(DeflateBlock& b);

    const uint8_t* in_;
    size_t in_len_;
    std::vector<uint8_t>& out_;
    size_t bitpos_ = 0;
    bool replay_ = false;
    size_t produced_ = 0;  // decoded bytes so far (out_.size() unless replaying)
    bool ended_ = false;
    uint8_t end_pad_bits_ = 0;
    uint8_t end_pad_count_ = 0;
    size_t tail_offset_ = 0;
    std::vector<uint16_t> lit_table_;
    std::vector<uint16_t> dist_table_;
};

// Appends block b's bits to w exactly as they were read. decoded: the data b's stored payload
// lies in (decoded_begin..decoded_end); unused for other blocks.
void deflate_write_block(DeflateBitWriter& w, const DeflateBlock& b, const uint8_t* decoded);

// Whether every token of b (and the end of block) has a code in b's lengths.
bool deflate_tokens_codable(const DeflateBlock& b);

// Canonical Huffman codes for lengths[0..n) (n <= 288), bit-reversed for LSB-first writing.
// False for an over-subscribed set.
bool deflate_canonical_codes(const uint8_t* lengths, unsigned n, uint16_t* codes);

// The fixed block's code lengths.
void deflate_fixed_lengths(uint8_t lit_lengths[288], uint8_t dist_lengths[32]);
