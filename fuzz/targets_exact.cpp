// targets_exact.cpp - fuzz target bodies for the exact-reproduction codecs
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/flate_exact.h"
#include "codecs/jpeg_codec.h"
#include "codecs/lzw.h"
#include "codecs/lzw_exact.h"
#include "codecs/type1_font.h"
#include "targets.h"
#include "codecs/zdeflate.h"

namespace exact_fuzz {

// 2^20 bytes, the room for decoded data; it also bounds the input sizes that the targets below
// accept.
constexpr size_t DECODED_ROOM = 1 << 20;

// Large buffers allocated once and reused by every run. They are shared, so a call may overwrite
// what an earlier one left: check_flate decodes into 0, which is why the deflated stream it is
// given lives in 1. Buffer 2 is larger and serves as LZW scratch space and as the decrypted Type 1
// form.
std::vector<uint8_t>& buffer(int which) {
    static std::vector<uint8_t> buffers[3] = {std::vector<uint8_t>(DECODED_ROOM), std::vector<uint8_t>(DECODED_ROOM),
                                              std::vector<uint8_t>(2 * DECODED_ROOM + 64)};
    return buffers[which];
}

// A sink that accepts everything and appends it, so a failure seen by a caller never comes from
// the sink.
class Collect final : public ExactSink {
public:
    bool write(const uint8_t* data, size_t len) override {
        bytes.insert(bytes.end(), data, data + len);
        return true;
    }
    std::vector<uint8_t> bytes;
};

// The search on a stream, both ways; returns the in-memory result.
ExactResult check_flate(FlateExactSearcher& searcher, FlateExactEncoder& enc, const uint8_t* s, size_t n) {
    std::vector<uint8_t>& decoded = buffer(0);
    FlateSearchState state;
    FlateExactInfo info;
    const ExactResult r = searcher.find(s, n, decoded.data(), decoded.size(), state, info);
    if (r != EXACT_OK && r != EXACT_NOT_REPRODUCED && r != EXACT_BAD && r != EXACT_NO_ROOM)
        fuzz_fail("flate search result " + std::to_string(r));
    // The same bytes again through the streaming interface, with a separate state so that nothing
    // carries over from the first search.
    MemorySource src(s, n);
    FlateSearchState state2;
    FlateExactInfo streamed;
    const ExactResult r2 = searcher.find(src, state2, streamed);
    // A streamed trial stops at its first difference, so it may not reach damage that the
    // in-memory inflate found: both mean "keep as found".
    if (r != EXACT_NO_ROOM && (r2 == EXACT_OK) != (r == EXACT_OK))
        fuzz_fail("streamed search disagrees with the in-memory one");
    if (r2 != EXACT_OK && r2 != EXACT_NOT_REPRODUCED && r2 != EXACT_BAD) fuzz_fail("streamed search result " + std::to_string(r2));
    // When the in-memory search ran out of room there are no parameters to compare with, so the
    // streamed match is verified alone. Otherwise both searches must have settled on the same
    // parameters.
    if (r2 == EXACT_OK && (r == EXACT_NO_ROOM || streamed.params == info.params)) {
        Collect decoded_stream;
        uint64_t stream_len = 0, decoded_len = 0;
        if (searcher.inflate_to(src, decoded_stream, stream_len, decoded_len) != EXACT_OK ||
            stream_len != streamed.stream_len || decoded_len != decoded_stream.bytes.size())
            fuzz_fail("streamed inflate disagrees with the search");
        Collect again;
        if (enc.begin(streamed.params) != EXACT_OK ||
            enc.write(decoded_stream.bytes.data(), decoded_stream.bytes.size(), again) != EXACT_OK ||
            enc.finish(again) != EXACT_OK)
            fuzz_fail("re-encoding failed");
        // The length is compared first, so memcmp never runs on a wrong length. Only the first
        // stream_len bytes of s count; bytes after the end of the stream are not part of the
        // match.
        if (again.bytes.size() != streamed.stream_len || std::memcmp(again.bytes.data(), s, again.bytes.size()) != 0)
            fuzz_fail("a match does not re-encode to the stream");
    } else if (r2 == EXACT_OK) {
        fuzz_fail("the two searches found different parameters");
    }
    return r;
}

}  // namespace exact_fuzz

void fuzz_flate_exact(const uint8_t* data, size_t size) {
    using namespace exact_fuzz;
    // Kept between runs, so state wrongly carried from one input to the next would also show as a
    // fault.
    static FlateExactSearcher searcher;
    static FlateExactEncoder enc;
    check_flate(searcher, enc, data, size);

    // The data deflated by zlib with parameters from its first bytes must be found again.
    if (size < 2 || size > DECODED_ROOM) return;
    // Maps any two bytes into zlib's valid ranges: level 0 to 9, window bits 9 to 15, memory level
    // 1 to 9, and a strategy flag. For example 37 and 200 give level 7, memory level 4, window
    // bits 13 and the filtered strategy.
    const ZlibParams p{static_cast<uint8_t>(data[0] % 10), static_cast<uint8_t>(9 + data[1] % 7),
                       static_cast<uint8_t>(1 + (data[0] / 10) % 9), static_cast<uint8_t>(data[1] / 128)};
    static ZDeflater zs;
    std::vector<uint8_t>& stream = buffer(1);
    // Goes in as the room available and comes back as the stream's length.
    size_t len = stream.size();
    // Not finishing is no fault: data close to the full room that does not compress can need more
    // than the buffer holds.
    if (zd_compress(zs, ZdParams{p.level, p.window_bits, p.mem_level, p.strategy ? ZD_FILTERED : ZD_DEFAULT, false},
                    data, size, stream.data(), len) != ZD_STREAM_END)
        return;
    // Running out of room is a fault here too, because the decoded data has at most DECODED_ROOM
    // bytes and so fits.
    if (check_flate(searcher, enc, stream.data(), len) != EXACT_OK) fuzz_fail("a zlib stream was not reproduced");
}

void fuzz_lzw_exact(const uint8_t* data, size_t size) {
    using namespace exact_fuzz;
    // Half the room, so the doubled encoding buffer below stays near 2^20 bytes.
    if (size > DECODED_ROOM / 2) return;
    std::vector<uint8_t>& decoded = buffer(0);
    std::vector<uint8_t>& scratch = buffer(2);
    const uint32_t n = static_cast<uint32_t>(size);
    // The search is told EarlyChange and does not look for it, so arbitrary input is tried with
    // both values.
    for (uint8_t early = 0; early <= 1; ++early) {
        LzwSearchState state;
        LzwExactInfo info;
        const ExactResult r = lzw_exact_find(data, n, early, decoded.data(), static_cast<uint32_t>(decoded.size()),
                                             scratch.data(), static_cast<uint32_t>(scratch.size()), state, info);
        if (r == EXACT_OK) {
            // Sized to exactly the matched length, so an encoder that needs more fails instead of
            // passing with a longer stream.
            std::vector<uint8_t> again(info.stream_len);
            uint32_t again_len = info.stream_len;
            if (lzw_encode(again.data(), again_len, decoded.data(), info.decoded_len, info.params.margin,
                           info.params.early_change) != CODEC_OK ||
                again_len != info.stream_len || std::memcmp(again.data(), data, again_len) != 0)
                fuzz_fail("an LZW match does not re-encode to the stream");
        } else if (r != EXACT_NOT_REPRODUCED && r != EXACT_BAD && r != EXACT_NO_ROOM) {
            fuzz_fail("LZW search result " + std::to_string(r));
        }
    }
    // Our own encoding of the data must be found again.
    const uint8_t margin = static_cast<uint8_t>(size % 11);
    const uint8_t early = static_cast<uint8_t>(size / 11 % 2);
    // LZW codes have at most 12 bits, or 1.5 bytes per input byte in the worst case. Doubling
    // leaves space for clear codes, and the 16 extra bytes cover very short or empty data.
    std::vector<uint8_t> stream(size * 2 + 16);
    uint32_t len = static_cast<uint32_t>(stream.size());
    if (lzw_encode(stream.data(), len, data, n, margin, early) != CODEC_OK) fuzz_fail("LZW encoding overflowed");
    LzwSearchState state;
    LzwExactInfo info;
    // The search gets EarlyChange but not the margin. The margin it reports is not compared; what
    // counts is that it finds a match and decodes all n bytes.
    if (lzw_exact_find(stream.data(), len, early, decoded.data(), static_cast<uint32_t>(decoded.size()),
                       scratch.data(), static_cast<uint32_t>(scratch.size()), state, info) != EXACT_OK ||
        info.decoded_len != n || std::memcmp(decoded.data(), data, n) != 0)
        fuzz_fail("our own LZW stream was not reproduced");
}

void fuzz_type1(const uint8_t* data, size_t size) {
    using namespace exact_fuzz;
    if (size > DECODED_ROOM) return;
    std::vector<uint8_t>& form = buffer(2);
    size_t form_len = 0;
    // The room passed is the codec's own bound, not the buffer's size, so a bound that is too
    // small shows up as EXACT_NO_ROOM.
    const ExactResult r = type1_decrypt(data, size, form.data(), type1_decrypted_bound(size), form_len);
    if (r == EXACT_NO_ROOM) fuzz_fail("the decrypted form exceeds its bound");
    if (r != EXACT_OK) {
        // Input that is not a suitable font is refused with EXACT_NOT_REPRODUCED; no other refusal
        // is accepted.
        if (r != EXACT_NOT_REPRODUCED) fuzz_fail("Type 1 result " + std::to_string(r));
        return;
    }
    Collect back;
    if (type1_encrypt(form.data(), form_len, back) != EXACT_OK || back.bytes.size() != size ||
        std::memcmp(back.bytes.data(), data, size) != 0)
        fuzz_fail("a decrypted font does not encrypt back to itself");
    // A damaged form may be refused, never crash.
    form[form_len / 2] ^= 0x5A;
    Collect damaged;
    // Results are ignored, since only a crash matters here. The second call stops just before the
    // changed byte, so it tests a form that is cut short but otherwise intact.
    type1_encrypt(form.data(), form_len, damaged);
    type1_encrypt(form.data(), form_len / 2, damaged);
}

void fuzz_jpeg(const uint8_t* data, size_t size) {
    using namespace exact_fuzz;
    if (size > DECODED_ROOM) return;
    std::vector<uint8_t>& back = buffer(0);
    std::vector<uint8_t> packed;
    JpegReason why = JPEG_REASON_NONE;
    const JpegResult r = jpeg_compress(data, size, packed, why);
    // A refusal must name a reason strictly between the two end markers of the enum.
    if (r == JPEG_UNSUPPORTED && (why <= JPEG_REASON_NONE || why >= JPEG_REASON_COUNT))
        fuzz_fail("JPEG refused without a reason");
    if (r != JPEG_OK && r != JPEG_UNSUPPORTED && r != JPEG_NO_MEMORY) fuzz_fail("JPEG result " + std::to_string(r));
    if (r == JPEG_OK) {
        size_t back_len = back.size();
        if (jpeg_decompress(packed.data(), packed.size(), back.data(), back_len) != JPEG_OK || back_len != size ||
            std::memcmp(back.data(), data, size) != 0)
            fuzz_fail("a compressed JPEG does not rebuild to itself");
        // Damage is refused, unless it fell where the range coder's last bytes do not matter.
        packed[packed.size() / 2] ^= 0x20;
        // back_len is the room on input and the length on output, so it is set again before each
        // rebuild.
        back_len = back.size();
        const JpegResult d = jpeg_decompress(packed.data(), packed.size(), back.data(), back_len);
        // An OK is accepted only when the output still equals the input byte for byte; a changed
        // picture must never pass as good.
        if (d != JPEG_CORRUPT && (d != JPEG_OK || back_len != size || std::memcmp(back.data(), data, size) != 0))
            fuzz_fail("a damaged JPEG stream was not refused");
    }
    // data as a compressed stream: refused or rebuilt, never a fault.
    size_t back_len = back.size();
    // Runs whatever the compressor said about data. Unlike above, lack of room is accepted, since
    // arbitrary bytes carry no promise that their output fits.
    const JpegResult d = jpeg_decompress(data, size, back.data(), back_len);
    if (d != JPEG_OK && d != JPEG_CORRUPT && d != JPEG_NO_ROOM && d != JPEG_NO_MEMORY)
        fuzz_fail("JPEG stream result " + std::to_string(d));
}
