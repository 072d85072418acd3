// targets_cm.cpp - fuzz target body for the context-mixing coder
#include <cstring>
#include <string>
#include <vector>

#include "codecs/cm_coder.h"
#include "targets.h"

namespace cm_fuzz {

// Room beyond the declared size that the decoder must leave as it was.
constexpr size_t GUARD = 16;
constexpr uint8_t GUARD_BYTE = 0xA5;

// data[0..1] pick a declared size below 4096 and data[2] the priming (a prefix of the rest);
// the rest is a coded stream, its memory exponent kept small so that each run stays quick.
void decode_arbitrary(CmCoder& coder, const uint8_t* data, size_t size) {
    if (size < 3) return;
    const size_t out_size = (data[0] | size_t(data[1]) << 8) & 4095;
    std::vector<uint8_t> stream(data + 3, data + size);
    const size_t prime_size = std::min<size_t>(data[2], stream.size());
    if (stream.size() > 1) stream[1] = static_cast<uint8_t>(stream[1] % 3);
    std::vector<uint8_t> out(out_size + GUARD, GUARD_BYTE);
    const CmResult r = coder.decode(stream.data(), prime_size, stream.data(), stream.size(), out.data(), out_size);
    if (r != CM_OK && r != CM_CORRUPT) fuzz_fail("cm decode: result " + std::to_string(r));
    for (size_t i = out_size; i < out.size(); ++i)
        if (out[i] != GUARD_BYTE) fuzz_fail("cm decode wrote past the declared size");
}

// The data's first half primes its second half; the stream must decode back, the same from a
// coder that has coded before as from a fresh one.
void round_trip(CmCoder& coder, const uint8_t* data, size_t size) {
    CmParams params;
    params.mem_log = 0;
    params.priming = size % 2 ? CM_PRIME_FULL : CM_PRIME_MATCH;
    const size_t prime = size / 2;
    std::vector<uint8_t> coded, again;
    if (coder.encode(params, data, prime, data + prime, size - prime, coded) != CM_OK) fuzz_fail("cm encode failed");
    if (cm_encode(params, data, prime, data + prime, size - prime, again) != CM_OK || again != coded)
        fuzz_fail("cm encode depends on what the coder coded before");
    std::vector<uint8_t> back(size - prime + GUARD, GUARD_BYTE);
    if (coder.decode(data, prime, coded.data(), coded.size(), back.data(), size - prime) != CM_OK ||
        std::memcmp(back.data(), data + prime, size - prime) != 0)
        fuzz_fail("cm stream does not decode to its data");
}

}  // namespace cm_fuzz

void fuzz_cm_decode(const uint8_t* data, size_t size) {
    static CmCoder coder;
    cm_fuzz::decode_arbitrary(coder, data, size);
    cm_fuzz::round_trip(coder, data, size);
}
