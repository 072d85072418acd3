// flate.cpp - zlib adapters: single-call inflate and deflate with fixed parameters
#include "codecs/flate.h"

#include <zlib.h>

#include <memory>
#include <new>

#include "codecs/codec_types.h"

namespace {

// Both adapters turn one library-style call into a zlib status and touch out_len only on success.
// Decoding runs zlib's inflate once over the whole buffer under a guard that ends the stream on
// each return; encoding picks a settings row and runs zd_compress on the caller's arena or on a
// temporary one.
constexpr int DEFLATE_MEM_LEVEL = 9;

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
        // Cleared before the call so that the destructor does not end the stream a second time.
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
    // Set before the status is examined, so failing calls report the consumed input too.
    in_len = static_cast<uint32_t>(zs.total_in);
    if (r == Z_STREAM_END) {
        out_len = static_cast<uint32_t>(zs.total_out);
        return guard.end();
    }
    if (r == Z_OK || r == Z_BUF_ERROR) {
        // Z_BUF_ERROR alone does not tell a full output from input that ended early; the remaining
        // room does.
        if (output_full != nullptr) {
            *output_full = zs.avail_out == 0;
        }
        return Z_BUF_ERROR;
    }
    return r;
}

int flate_encode(uint8_t* out, uint32_t& out_len, const uint8_t* in, uint32_t in_len, uint32_t row,
                 FlateArena* arena) {
    if (row >= sizeof FLATE_SETTINGS / sizeof FLATE_SETTINGS[0]) {
        return Z_STREAM_ERROR;
    }
    std::unique_ptr<FlateArena> own;
    if (arena == nullptr) {
        // A failed allocation becomes a status instead of an exception, and own frees the arena on
        // return.
        own.reset(new (std::nothrow) FlateArena);
        if (!own) return Z_MEM_ERROR;
        arena = own.get();
    }
    const ZdParams params{FLATE_SETTINGS[row].level, FLATE_SETTINGS[row].window_bits, DEFLATE_MEM_LEVEL,
                          ZD_DEFAULT, false};
    size_t len = out_len;
    switch (zd_compress(arena->deflater, params, in, in_len, out, len)) {
    case ZD_STREAM_END:
        out_len = static_cast<uint32_t>(len);
        return Z_OK;
    case ZD_NO_MEMORY:
        return Z_MEM_ERROR;
    case ZD_BAD_PARAMS:
        return Z_STREAM_ERROR;
    // Stopping without an error but before the stream's end also means that it did not fit.
    case ZD_OK:
    case ZD_BUF_ERROR:
        break;
    }
    return Z_BUF_ERROR;
}
