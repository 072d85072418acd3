// flate_exact_standin.cpp - exact zlib reproduction over a few common settings
#include "codecs/flate_exact_standin.h"

#include <zlib.h>

#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// Finds a zlib setting that reproduces a known stream by deflating the decoded data again and
// comparing the output as it comes. zlib_find_exact narrows the candidates from two header bytes
// and runs them through one ZlibExactEncoder, whose output goes to a CompareSink. Each stream
// needs start, then feed, then finish; after a failure start must come again.
constexpr size_t PIECE = 1 << 16;

class CompareSink final : public FlateSink {
public:
    CompareSink(const uint8_t* want, size_t n) : want_(want), left_(n) {}
    bool take(const uint8_t* data, size_t n) override {
        // The length test comes first, so memcmp never reads past the wanted bytes.
        if (n > left_ || std::memcmp(data, want_, n) != 0) return false;
        want_ += n;
        left_ -= n;
        return true;
    }
    // Output that ends too early passes each take, so a match also needs this.
    bool done() const { return left_ == 0; }

private:
    const uint8_t* want_;
    size_t left_;
};

}  // namespace

struct ZlibExactEncoder::State {
    z_stream z{};
    bool live = false;
    // Bytes of in not yet passed to deflate; below PIECE whenever feed returns true.
    size_t held = 0;
    uint8_t in[PIECE];
    uint8_t out[PIECE];
};

ZlibExactEncoder::ZlibExactEncoder() : st_(new (std::nothrow) State) {}

ZlibExactEncoder::~ZlibExactEncoder() {
    if (st_ && st_->live) deflateEnd(&st_->z);
    delete st_;
}

bool ZlibExactEncoder::start(const ZlibSetting& s) {
    if (!st_) return false;
    // Ends an unfinished stream first; clearing z would otherwise leak its zlib state.
    if (st_->live) deflateEnd(&st_->z);
    st_->z = z_stream{};
    st_->held = 0;
    st_->live = deflateInit2(&st_->z, s.level, Z_DEFLATED, s.window_bits, s.mem_level, s.strategy) == Z_OK;
    return st_->live;
}

bool ZlibExactEncoder::run(int flush, FlateSink& sink) {
    z_stream& z = st_->z;
    z.next_in = st_->in;
    z.avail_in = static_cast<uInt>(st_->held);
    for (;;) {
        z.next_out = st_->out;
        z.avail_out = static_cast<uInt>(PIECE);
        const int ret = deflate(&z, flush);
        const size_t produced = PIECE - z.avail_out;
        if (produced && !sink.take(st_->out, produced)) return false;
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK && ret != Z_BUF_ERROR) return false;
        // Without Z_FINISH, a full output buffer may mean that more is pending, so the loop goes
        // on until deflate leaves room unused. Z_BUF_ERROR just means that a further call found
        // nothing to do.
        if (flush != Z_FINISH && z.avail_in == 0 && z.avail_out != 0) break;
    }
    st_->held = 0;
    return true;
}

bool ZlibExactEncoder::feed(const uint8_t* data, size_t n, FlateSink& sink) {
    if (!st_ || !st_->live) return false;
    while (n > 0) {
        // With 65000 bytes held and 1000 arriving, 536 complete the piece and 464 start the next.
        const size_t take = n < PIECE - st_->held ? n : PIECE - st_->held;
        std::memcpy(st_->in + st_->held, data, take);
        st_->held += take;
        data += take;
        n -= take;
        if (st_->held == PIECE && !run(Z_NO_FLUSH, sink)) {
            deflateEnd(&st_->z);
            st_->live = false;
            return false;
        }
    }
    return true;
}

bool ZlibExactEncoder::finish(FlateSink& sink) {
    if (!st_ || !st_->live) return false;
    // held may be 0 here; Z_FINISH still has to write the end of the stream.
    const bool ok = run(Z_FINISH, sink);
    deflateEnd(&st_->z);
    st_->live = false;
    return ok;
}

bool zlib_find_exact(const uint8_t* comp, size_t clen, const uint8_t* dec, size_t dlen, const ZlibSetting& first,
                     ZlibSetting& found) {
    if (clen < 2) return false;
    // Header bytes 0x78 0x9C give window_bits 7 + 8 = 15 and flevel 2, which selects level 6.
    const int window_bits = (comp[0] >> 4) + 8;
    const int flevel = comp[1] >> 6;
    // The header's level field narrows the levels worth trying.
    static const int LEVELS[4][4] = {{1, 0, -1, -1}, {5, 4, 3, 2}, {6, -1, -1, -1}, {9, 8, 7, -1}};
    ZlibSetting trials[1 + 4 * 2];
    size_t count = 0;
    trials[count++] = first;
    for (int mem_level : {8, 9}) {
        for (int level : LEVELS[flevel]) {
            if (level < 0) continue;
            trials[count++] = ZlibSetting{level, window_bits, mem_level, 0};
        }
    }
    ZlibExactEncoder enc;
    for (size_t i = 0; i < count; ++i) {
        const ZlibSetting& s = trials[i];
        if (s.window_bits != window_bits) continue;
        if (i > 0 && s.level == first.level && s.mem_level == first.mem_level && s.strategy == first.strategy) continue;
        if (!enc.start(s)) continue;
        CompareSink cmp(comp, clen);
        if (enc.feed(dec, dlen, cmp) && enc.finish(cmp) && cmp.done()) {
            found = s;
            return true;
        }
    }
    return false;
}
