// flate.cpp - zlib adapters: single-call inflate and deflate with fixed parameters
#include "codecs/flate.h"

#include <zlib.h>

#include <cstdlib>

#include "codecs/codec_types.h"
#include "platform/platform.h"

namespace {

// Runs zlib over whole buffers, one call per stream: flate_decode inflates and flate_encode
// deflates, each with Z_FINISH. out_len carries the output's capacity in and, on success only, the
// size written out. ZStreamGuard ends the zlib state on every return after a successful init. An
// encode can take its state's memory from a FlateArena, which is reset at the start of each such
// call and so serves one encode at a time.
constexpr int DEFLATE_MEM_LEVEL = 9;
// A deflate state with a 32 KB window and memLevel 9 takes about 390 KB.
constexpr size_t ARENA_BYTES = 448 * 1024;
constexpr size_t ARENA_ALIGN = 16;

voidpf arena_alloc(voidpf opaque, uInt items, uInt size) {
    // Widened before multiplying, so that a 64-bit size_t holds the full product.
    return static_cast<FlateArena*>(opaque)->take(size_t{items} * size);
}
void arena_free(voidpf opaque, voidpf p) { static_cast<FlateArena*>(opaque)->give_back(p); }

// Ends an initialised z_stream on every path; end() does it early and hands back the
// status that a successful call reports.
class ZStreamGuard {
public:
    using EndFn = decltype(&inflateEnd);  // deflateEnd has the same type
    ZStreamGuard(z_stream& zs, EndFn end_fn) : zs_(&zs), end_fn_(end_fn) {}
    ZStreamGuard(const ZStreamGuard&) = delete;
    ZStreamGuard& operator=(const ZStreamGuard&) = delete;
    ~ZStreamGuard() {
        if (zs_ != nullptr) {
            end_fn_(zs_);
        }
    }
    int end() {
        z_stream* zs = zs_;
        // Cleared first so that the destructor does not end the stream a second time.
        zs_ = nullptr;
        return end_fn_(zs);
    }

private:
    z_stream* zs_;
    EndFn end_fn_;
};

}  // namespace

int flate_decode(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t& in_len,
                 bool* output_full) {
    if (output_full != nullptr) {
        *output_full = false;
    }
    z_stream zs{};
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = in_len;
    zs.next_out = out;
    zs.avail_out = out_len;
    const int init = inflateInit_(&zs, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    if (init != Z_OK) {
        return init;
    }
    ZStreamGuard guard(zs, inflateEnd);

    const int r = inflate(&zs, Z_FINISH);
    // Set on failure too, so the caller learns how much input was consumed.
    in_len = static_cast<uint32_t>(zs.total_in);
    if (r == Z_STREAM_END) {
        out_len = static_cast<uint32_t>(zs.total_out);
        return guard.end();
    }
    if (r == Z_OK || r == Z_BUF_ERROR) {
        if (output_full != nullptr) {
            *output_full = zs.avail_out == 0;
        }
        return Z_BUF_ERROR;
    }
    return r;
}

FlateArena::FlateArena() : base_(static_cast<unsigned char*>(platform_alloc_pages(ARENA_BYTES))) {}

FlateArena::~FlateArena() { platform_free_pages(base_); }

void* FlateArena::take(size_t bytes) {
    // Rounds up to the alignment: with 20 bytes used, the next piece starts at 32. The size is
    // tested before the subtraction, which could wrap otherwise. A request that does not fit, or
    // an arena without pages, falls back to malloc.
    const size_t start = (used_ + ARENA_ALIGN - 1) / ARENA_ALIGN * ARENA_ALIGN;
    if (base_ && bytes <= ARENA_BYTES && start <= ARENA_BYTES - bytes) {
        used_ = start + bytes;
        return base_ + start;
    }
    return std::malloc(bytes);
}

void FlateArena::give_back(void* p) {
    const auto* c = static_cast<unsigned char*>(p);
    // The address alone tells arena pieces from malloc ones.
    if (base_ && c >= base_ && c < base_ + ARENA_BYTES) return;  // freed all at once by reset()
    std::free(p);
}

int flate_encode(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len, uint32_t row,
                 FlateArena* arena) {
    if (row >= sizeof FLATE_SETTINGS / sizeof FLATE_SETTINGS[0]) {
        return Z_STREAM_ERROR;
    }
    z_stream zs{};
    if (arena) {
        // Drops the pieces of the previous encode, whose state was ended before that call
        // returned.
        arena->reset();
        zs.zalloc = arena_alloc;
        zs.zfree = arena_free;
        zs.opaque = arena;
    }
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = in_len;
    zs.next_out = out;
    zs.avail_out = out_len;
    const int init = deflateInit2_(&zs, FLATE_SETTINGS[row].level, Z_DEFLATED,
                                   FLATE_SETTINGS[row].window_bits, DEFLATE_MEM_LEVEL,
                                   Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                   static_cast<int>(sizeof(z_stream)));
    if (init != Z_OK) {
        return init;
    }
    ZStreamGuard guard(zs, deflateEnd);

    const int r = deflate(&zs, Z_FINISH);
    if (r == Z_STREAM_END) {
        out_len = static_cast<uint32_t>(zs.total_out);
        return guard.end();
    }
    // With Z_FINISH, Z_OK means that the output ran out before the stream was complete, so it is
    // reported as Z_BUF_ERROR.
    return r == Z_OK || r == Z_BUF_ERROR ? Z_BUF_ERROR : r;
}
