// targets_zdeflate.cpp - fuzz body comparing our deflater with the linked zlib's call by call
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/zdeflate.h"
#include "targets.h"

namespace {

// A small generator seeded from the input, so that one input always gives the same calls.
struct Steps {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

constexpr size_t HEAD = 8;

}  // namespace

void fuzz_zdeflate(const uint8_t* data, size_t size) {
    if (size < HEAD) return;
    ZdParams p;
    p.level = data[0] % 10;
    p.window_bits = 8 + data[1] % 8;
    p.mem_level = 1 + data[2] % 9;
    p.strategy = data[3] % 5;
    p.raw = (data[4] & 1) != 0 && p.window_bits != 8;
    // Pieces and rooms: fixed sizes, or drawn afresh for every call.
    const uint32_t piece_kind = data[5];
    const uint32_t room_kind = data[6];
    const bool flushes = (data[7] & 1) != 0;
    const uint8_t* in = data + HEAD;
    const size_t n = size - HEAD;

    z_stream zs{};
    if (deflateInit2(&zs, p.level, Z_DEFLATED, p.raw ? -p.window_bits : p.window_bits, p.mem_level, p.strategy) != Z_OK)
        fuzz_fail("zlib refused the parameters");
    ZDeflater ours;
    if (ours.begin(p) != ZD_OK) fuzz_fail("our deflater refused the parameters");

    Steps steps{0x9e3779b9u ^ (piece_kind << 8) ^ room_kind};
    std::vector<uint8_t> zbuf(70000), obuf(70000);
    size_t at = 0;
    int calls = 0;
    for (;;) {
        size_t piece = piece_kind == 0 ? n : piece_kind < 128 ? piece_kind : 1 + steps.next() % (4 * piece_kind);
        if (piece > n - at) piece = n - at;
        const bool last = at + piece == n;
        int flush = last ? Z_FINISH : Z_NO_FLUSH;
        if (!last && flushes && steps.next() % 8 == 0) {
            static const int modes[] = {Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK};
            flush = modes[steps.next() % 4];
        }
        zs.next_in = const_cast<Bytef*>(in + at);
        zs.avail_in = static_cast<uInt>(piece);
        ours.next_in = in + at;
        ours.avail_in = static_cast<uint32_t>(piece);
        at += piece;
        for (;;) {
            uint32_t room = room_kind == 0 ? 70000 : room_kind < 128 ? room_kind : 1 + steps.next() % (64 * room_kind);
            // A sync or full flush that fills the room is repeated by the next call, marker
            // after marker, unless the room holds more than a marker.
            if (flush != Z_NO_FLUSH && flush != Z_FINISH && room < 7) room = 7;
            zs.next_out = zbuf.data();
            zs.avail_out = room;
            ours.next_out = obuf.data();
            ours.avail_out = room;
            const int zr = deflate(&zs, flush);
            const ZdStatus r = ours.deflate(static_cast<ZdFlush>(flush));
            ++calls;
            const int expect = zr == Z_OK ? ZD_OK : zr == Z_STREAM_END ? ZD_STREAM_END : zr == Z_BUF_ERROR ? ZD_BUF_ERROR : -1;
            if (expect != r) fuzz_fail("status " + std::to_string(r) + " where zlib said " + std::to_string(zr) +
                                       " at call " + std::to_string(calls));
            if (zs.avail_in != ours.avail_in || zs.avail_out != ours.avail_out ||
                std::memcmp(zbuf.data(), obuf.data(), room - zs.avail_out) != 0) {
                fuzz_fail("output differs at call " + std::to_string(calls));
            }
            if (zr == Z_STREAM_END) break;
            if (zs.avail_in == 0 && zs.avail_out != 0 && flush != Z_FINISH) break;
        }
        if (last) break;
    }
    deflateEnd(&zs);
}
