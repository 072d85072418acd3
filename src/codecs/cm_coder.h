// cm_coder.h - context-mixing byte coder for large sections of decoded PDF data
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Each byte is coded as eight binary decisions, high bit first. For every decision a set of
// models each give two probabilities (one that the context's own count keeps, one learnt for
// the last bits seen there): hashed contexts of the last 0 to 4, 6, 8 and 16 bytes, two sparse
// ones, two of the current word, two of the structure of PDF content (the operator before the
// current operands, how many operands came since, the token under way), two of the bytes one
// and two records back (the record length being the distance at which byte values keep
// recurring: an image's row, a table's entry), and a match model that follows the latest
// repeat of the last 5 bytes, however far back. Three logistic mixers, their weights chosen by
// the bits of the byte so far, by the match and by the token, and a fourth over them join
// these; three secondary estimations refine the result, which drives the binary range coder.
// Everything is integer arithmetic on fixed tables, so the bytes written are the same on every
// platform and compiler.
//
// That is format 1, which the decoder keeps reading. Format 2, which the encoder writes, keeps
// orders 0-4 and 6, the token and the record models and the match model (repeats of 6 bytes),
// with two mixers of 16-bit weights and two secondary estimations: on the corpus sections in
// the archival split's 1 MiB parts, about twice as fast as format 1 for about 2 % more bytes
// (bench/cm_sections.cpp -f 1 / -f 2 measures both).
//
// A coded stream is a 4-byte header (the format, the memory exponent, the priming mode, a spare
// 0) and then the range coder's bytes: the data, then its length (32 bits, as bare bits), which
// only serves as a check. The caller keeps the length and must give it back to the decoder.

enum CmResult : int {
    CM_OK = 0,
    CM_CORRUPT = 1,    // a stream that does not decode to exactly the declared size
    CM_NO_MEMORY = 2,  // the tables could not be allocated
    CM_TOO_LARGE = 3,  // priming data and data together reach 2^32 bytes
};

// What a chunk learns from the data before it. Chunks coded side by side cannot hand their
// models on, so a chunk can only learn the data before it again, from the bytes themselves: its
// priming, which the caller gives to both sides (typically the chunk before). The choice is
// recorded in the stream. Measured on the corpus sections in 2 MiB chunks primed with the chunk
// before, against each section whole: unprimed +0.51 % (content +0.52 %, images +1.0 %), match
// priming +0.39 % at no cost in time, full priming +0.04 % at 1.46 times the time.
enum CmPriming : uint8_t {
    // The match model indexes the priming bytes (a few ns a byte) and so finds repeats of them;
    // the context models start empty. Repeats over long distances are most of what PDF content
    // has to gain, so this keeps most of the priming's worth at almost none of its cost.
    CM_PRIME_MATCH = 0,
    // Every model also learns from the priming bytes as if it had coded them: as slow as coding
    // them (on both sides), and worth it only when the chunk is small beside its priming.
    CM_PRIME_FULL = 1,
};

// The context tables take 2^mem_log MiB, the match model's table a quarter of that, and the
// rest about 6 MiB (cm_memory); the decoder takes what the stream's header says (its byte 1),
// which a caller that must bound it checks before decoding. The encoder shrinks the exponent
// for small inputs (to the least that gives every byte 64 table bytes), so a small section
// costs little memory and no time to clear tables it would not fill. Tables of 32 MiB instead
// of 128 MiB cost about 1 % on a 1.5 MB chunk.
constexpr uint8_t CM_MEM_LOG_MIN = 0;
constexpr uint8_t CM_MEM_LOG_MAX = 10;
constexpr uint8_t CM_MEM_LOG_DEFAULT = 7;
constexpr size_t CM_HEADER_SIZE = 4;

// The stream formats, the header's byte 0; the decoder reads both.
constexpr uint8_t CM_FORMAT_1 = 1;  // the first release's model
constexpr uint8_t CM_FORMAT_2 = 2;  // fewer models, several times faster
constexpr uint8_t CM_FORMAT_LATEST = CM_FORMAT_2;

struct CmParams {
    uint8_t mem_log = CM_MEM_LOG_DEFAULT;  // the most the encoder may use
    CmPriming priming = CM_PRIME_MATCH;
    uint8_t format = CM_FORMAT_LATEST;  // what the encoder writes: CM_FORMAT_1 or else CM_FORMAT_2
};

// Memory in bytes that coding with tables of 2^mem_log MiB takes, beyond the caller's buffers.
uint64_t cm_memory(uint8_t mem_log);

// A coder keeps its tables from one call to the next, so that a worker coding many chunks
// allocates them once (they are cleared before every stream). One object serves one thread;
// objects on different threads share nothing.
class CmCoder {
public:
    CmCoder();
    ~CmCoder();
    CmCoder(const CmCoder&) = delete;
    CmCoder& operator=(const CmCoder&) = delete;

    // Codes in[0, n) into out (its old contents dropped, its buffer kept), after learning from
    // prime[0, prime_size) as params.priming says (prime may be null when prime_size is 0).
    // CM_OK, CM_NO_MEMORY or CM_TOO_LARGE.
    CmResult encode(const CmParams& params, const uint8_t* prime, size_t prime_size, const uint8_t* in,
                    size_t n, std::vector<uint8_t>& out);
    // Decodes in[0, n), a stream that encode wrote with the same priming bytes, into exactly
    // out[0, out_size), which overlaps neither. Never writes outside out and never reads outside
    // in; damaged input gives CM_CORRUPT (and whatever bytes it decoded to) as soon as the
    // decoder runs out of input, or at the end when input is left over or the length coded
    // after the data is another; CM_NO_MEMORY when the header asks for more memory than can be
    // had. The time it takes is bounded by prime_size + out_size.
    CmResult decode(const uint8_t* prime, size_t prime_size, const uint8_t* in, size_t n, uint8_t* out,
                    size_t out_size);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// One-shot forms over a coder of their own.
CmResult cm_encode(const CmParams& params, const uint8_t* prime, size_t prime_size, const uint8_t* in, size_t n,
                   std::vector<uint8_t>& out);
CmResult cm_decode(const uint8_t* prime, size_t prime_size, const uint8_t* in, size_t n, uint8_t* out,
                   size_t out_size);
