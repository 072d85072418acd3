// targets_cm.cpp - fuzz target body for the context-mixing coder
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/cm_coder.h"
#include "container/cm_section.h"
#include "targets.h"

namespace cm_fuzz {

// Room beyond the declared size that the decoder must leave as it was.
constexpr size_t GUARD = 16;
constexpr uint8_t GUARD_BYTE = 0xA5;

// data[0..1] pick a declared size below 4096 and data[2] the priming (a prefix of the rest);
// the rest is a coded stream of either format, its memory exponent kept small so that each
// run stays quick.
void decode_arbitrary(CmCoder& coder, const uint8_t* data, size_t size) {
    if (size < 3) return;
    const size_t out_size = (data[0] | size_t(data[1]) << 8) & 4095;
    std::vector<uint8_t> stream(data + 3, data + size);
    const size_t prime_size = std::min<size_t>(data[2], stream.size());
    // Either format's decoder, as the low bit of the first byte says.
    if (!stream.empty()) stream[0] = static_cast<uint8_t>(CM_FORMAT_1 + (stream[0] & 1));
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
    params.format = size / 2 % 2 ? CM_FORMAT_1 : CM_FORMAT_2;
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

namespace cm_fuzz {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// A temporary file holding bytes, read back from its start.
std::unique_ptr<FILE, FileCloser> file_of(const uint8_t* data, size_t size) {
    std::unique_ptr<FILE, FileCloser> f(std::tmpfile());
    if (!f) fuzz_fail("no temporary file");
    if (size && std::fwrite(data, 1, size, f.get()) != size) fuzz_fail("temporary file not written");
    std::rewind(f.get());
    return f;
}

}  // namespace cm_fuzz

void fuzz_cm_section(const uint8_t* data, size_t size) {
    if (size < 3) return;
    // data[0..1]: the declared data size (below 2^16 but for the high bit, which adds a part
    // of 2^16); data[2]: the threads; the rest: the section's stored bytes, with parts of 2^16
    // bytes and the smallest tables so that each run stays quick.
    const uint64_t data_size = (data[0] | uint64_t(data[1] & 0x7F) << 8) + (data[1] & 0x80 ? 65536 : 0);
    const unsigned threads = 1 + data[2] % 3;
    CmSectionParams p;
    p.part_log = CM_PART_LOG_MIN;
    p.mem_log = 0;
    const uint8_t* stored = data + 3;
    const size_t stored_size = size - 3;
    auto f = cm_fuzz::file_of(stored, stored_size);
    uint8_t buf[64];
    const uint32_t crc = lzma_crc32(stored, stored_size, 0);
    const LzmaResult checked = cm_section_check(f.get(), 0, stored_size, data_size, crc, p, buf, sizeof buf);
    if (checked != LZMA_SECTION_OK && checked != LZMA_SECTION_BAD) fuzz_fail("cm section check: " + std::to_string(checked));
    if (checked != LZMA_SECTION_OK) return;
    CmDecodePool pool(threads, 1 << 16);
    CmSectionReader reader;
    if (reader.open(pool, f.get(), 0, stored_size, data_size, p) != LZMA_SECTION_OK) fuzz_fail("cm section open");
    std::vector<uint8_t> out(4096 + cm_fuzz::GUARD, cm_fuzz::GUARD_BYTE);
    uint64_t total = 0;
    for (size_t got; (got = reader.read(out.data(), 4096)) > 0;) {
        total += got;
        for (size_t i = 4096; i < out.size(); ++i)
            if (out[i] != cm_fuzz::GUARD_BYTE) fuzz_fail("cm section read wrote past the room given");
    }
    const LzmaResult r = reader.finish();
    if (r == LZMA_SECTION_OK && total != data_size) fuzz_fail("cm section finished short of its size");
    if (r != LZMA_SECTION_OK && r != LZMA_SECTION_BAD) fuzz_fail("cm section read: " + std::to_string(r));
}
