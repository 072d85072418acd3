// flate_exact.cpp - zlib parameter search by trial re-encoding, and the exact re-encoder
#include "codecs/flate_exact.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "codecs/deflate/peek.h"

namespace {

// Pieces in which the encoder hands data to deflate and takes its output. They are part of
// what decides the stored blocks of level 0, so they must never change.
constexpr size_t CHUNK = 64 * 1024;
constexpr size_t OUT_CHUNK = 2 * CHUNK + 1024;
constexpr size_t TRIAL_ROOM = 1024;
// How much of a stream's start is read to find its first block.
constexpr size_t HEAD_BYTES = 256 * 1024;

// The parameter sets measured to cover nearly all zlib-made streams in PDFs, most common first.
struct CommonSet {
    uint8_t level, window_bits, mem_level;
};
constexpr CommonSet COMMON_SETS[] = {{9, 15, 8}, {6, 15, 8}, {9, 15, 9}, {6, 15, 7},
                                     {1, 15, 8}, {6, 12, 5}, {6, 15, 9}, {6, 12, 8}};
// Order for the rest: the memLevels producers pick, then the others.
constexpr uint8_t MEM_LEVEL_ORDER[] = {8, 9, 7, 5, 6, 4, 3, 2, 1};

// Parameter sets to try for one stream, in order, each once.
struct Candidates {
    ZlibParams list[10 * 9 * 2];
    uint32_t count = 0;
    bool tried[10][10][2] = {};

    void add(const ZlibParams& p) {
        bool& t = tried[p.level][p.mem_level][p.strategy];
        if (!t) {
            t = true;
            list[count++] = p;
        }
    }
};

// What a stream's first bytes allow: windowBits from the header, levels from its level
// field, memLevels from the first block.
struct Allowed {
    uint8_t window_bits = 0;
    bool level[10] = {};
    bool mem_level[10] = {};
    bool ok(const ZlibParams& p) const {
        return p.window_bits == window_bits && level[p.level] && mem_level[p.mem_level] &&
               p.strategy <= ZSTRATEGY_FILTERED;
    }
};

// EXACT_OK with the allowed sets filled, EXACT_BAD for a header zlib cannot inflate,
// EXACT_NOT_REPRODUCED when no zlib setting can have written it.
ExactResult allowed_for(const uint8_t* head, size_t head_len, Allowed& a) {
    if (head_len < 2) return EXACT_BAD;
    const uint32_t cmf = head[0];
    const uint32_t flg = head[1];
    if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 ||
        (flg & 0x20) != 0) {
        return EXACT_BAD;
    }
    a.window_bits = static_cast<uint8_t>((cmf >> 4) + 8);
    if (a.window_bits < 9) return EXACT_NOT_REPRODUCED;
    // zlib's header level field: 0 for levels 0 and 1, 1 for 2 to 5, 2 for 6, 3 for 7 to 9.
    static const uint8_t first_level[4] = {0, 2, 6, 7};
    static const uint8_t last_level[4] = {1, 5, 6, 9};
    const uint32_t field = flg >> 6;
    for (uint32_t l = first_level[field]; l <= last_level[field]; ++l) a.level[l] = true;

    const DeflateFirstBlock fb = deflate_peek_first_block(head + 2, head_len - 2);
    for (uint32_t m = 1; m <= 9; ++m) {
        const uint32_t full_block = (1u << (m + 6)) - 1;
        bool possible = true;
        if (fb.kind == DEFLATE_BLOCK_CODED) {
            // A block that is not the last one ends when the symbol buffer is full; the last
            // may hold no more than that.
            possible = fb.final ? fb.symbols <= full_block : fb.symbols == full_block;
        } else if (fb.kind == DEFLATE_BLOCK_INVALID) {
            return EXACT_BAD;
        }
        a.mem_level[m] = possible;
    }
    return EXACT_OK;
}

void build_candidates(const Allowed& a, const FlateSearchState& state, Candidates& c) {
    if (state.has_last && zlib_params_valid(state.last) && a.ok(state.last)) c.add(state.last);
    for (const CommonSet& s : COMMON_SETS) {
        const ZlibParams p{s.level, s.window_bits, s.mem_level, ZSTRATEGY_DEFAULT};
        if (a.ok(p)) c.add(p);
    }
    for (uint8_t strategy = ZSTRATEGY_DEFAULT; strategy <= ZSTRATEGY_FILTERED; ++strategy) {
        for (int level = 9; level >= 0; --level) {
            for (const uint8_t m : MEM_LEVEL_ORDER) {
                const ZlibParams p{static_cast<uint8_t>(level), a.window_bits, m, strategy};
                if (a.ok(p)) c.add(p);
            }
        }
    }
}

// Compares what an encoder writes with the stream in memory.
class MemoryCompare final : public ExactSink {
public:
    MemoryCompare(const uint8_t* stream, size_t len) : stream_(stream), len_(len) {}
    bool write(const uint8_t* data, size_t len) override {
        if (len > len_ - pos_ || std::memcmp(stream_ + pos_, data, len) != 0) return false;
        pos_ += len;
        return true;
    }
    size_t pos() const { return pos_; }

private:
    const uint8_t* stream_;
    size_t len_;
    size_t pos_ = 0;
};

// Compares what an encoder writes with the stream read again from its source, through a
// window buffer. The stream's end is known only once inflate has reached it.
class SourceCompare final : public ExactSink {
public:
    SourceCompare(ExactSource& src, uint8_t* buf) : src_(src), buf_(buf) {}
    bool write(const uint8_t* data, size_t len) override {
        if (len > limit_ - pos_) return false;
        while (len > 0) {
            if (pos_ >= buf_off_ + buf_fill_) {
                buf_off_ = pos_;
                if (!src_.read(buf_off_, buf_, CHUNK, buf_fill_)) {
                    source_failed_ = true;
                    return false;
                }
                if (buf_fill_ == 0) return false;
            }
            const size_t at = static_cast<size_t>(pos_ - buf_off_);
            const size_t n = std::min(len, buf_fill_ - at);
            if (std::memcmp(buf_ + at, data, n) != 0) return false;
            pos_ += n;
            data += n;
            len -= n;
        }
        return true;
    }
    void set_limit(uint64_t limit) { limit_ = limit; }
    uint64_t pos() const { return pos_; }
    bool source_failed() const { return source_failed_; }

private:
    ExactSource& src_;
    uint8_t* buf_;
    uint64_t buf_off_ = 0;
    size_t buf_fill_ = 0;
    uint64_t pos_ = 0;
    uint64_t limit_ = UINT64_MAX;
    bool source_failed_ = false;
};

// Hands inflated pieces to an encoder whose output is compared.
class EncodeFeed final : public ExactSink {
public:
    EncodeFeed(FlateExactEncoder& enc, ExactSink& cmp) : enc_(enc), cmp_(cmp) {}
    bool write(const uint8_t* data, size_t len) override {
        return enc_.write(data, len, cmp_) == EXACT_OK;
    }

private:
    FlateExactEncoder& enc_;
    ExactSink& cmp_;
};

}  // namespace

bool zlib_params_valid(const ZlibParams& p) {
    return p.level <= 9 && p.window_bits >= 9 && p.window_bits <= 15 && p.mem_level >= 1 &&
           p.mem_level <= 9 && p.strategy <= ZSTRATEGY_FILTERED;
}

bool MemorySource::read(uint64_t offset, uint8_t* buf, size_t len, size_t& got) {
    got = 0;
    if (offset < len_) {
        got = std::min(len, static_cast<size_t>(len_ - offset));
        std::memcpy(buf, data_ + offset, got);
    }
    return true;
}

// ---- encoder ----

FlateExactEncoder::FlateExactEncoder()
    : in_buf_(new (std::nothrow) uint8_t[CHUNK]),
      out_buf_(new (std::nothrow) uint8_t[OUT_CHUNK]) {}

FlateExactEncoder::~FlateExactEncoder() {
    delete[] in_buf_;
    delete[] out_buf_;
}

void FlateExactEncoder::end_stream() { active_ = false; }

ExactResult FlateExactEncoder::begin(const ZlibParams& params) {
    end_stream();
    if (!zlib_params_valid(params)) return EXACT_BAD;
    if (in_buf_ == nullptr || out_buf_ == nullptr) return EXACT_NO_MEMORY;
    const DeflateSettings zp{params.level, params.window_bits, params.mem_level,
                      params.strategy == ZSTRATEGY_FILTERED ? STRATEGY_FILTERED : STRATEGY_DEFAULT, false};
    const DeflateProgress r = deflater_.start(zp);
    if (r != DEFLATE_MORE) return r == DEFLATE_NO_MEMORY ? EXACT_NO_MEMORY : EXACT_BAD;
    active_ = true;
    level_ = params.level;
    in_fill_ = 0;
    produced_ = 0;
    return EXACT_OK;
}

// Every deflate call gets CHUNK bytes of input (the last one, with Z_FINISH, between 1 and
// CHUNK) and a fixed output room, so the calls are the same whatever pieces the caller
// wrote. Level 0 gets room for more than its largest stored block, and then cuts its blocks
// where a single deflate call over the whole data would; the other levels write the same
// bytes whatever the room, and get little, because deflate returns only when the room is
// used up: so new output, handed on after every call, lets a comparing sink stop a trial
// soon after the first block that differs.
ExactResult FlateExactEncoder::run(const uint8_t* data, size_t len, bool last, ExactSink& out) {
    DeflateIo io;
    io.in = data;
    io.in_left = static_cast<uint32_t>(len);
    const size_t room = level_ == 0 ? OUT_CHUNK : TRIAL_ROOM;
    for (;;) {
        io.out = out_buf_;
        io.out_left = static_cast<uint32_t>(room);
        const DeflateProgress r = deflater_.step(io, last ? FLUSH_FINISH : FLUSH_NONE);
        if (r != DEFLATE_MORE && r != DEFLATE_ENDED && r != DEFLATE_STUCK) {
            end_stream();
            return EXACT_BAD;
        }
        const size_t have = room - io.out_left;
        if (have > 0) {
            if (!out.write(out_buf_, have)) {
                end_stream();
                return EXACT_IO;
            }
            produced_ += have;
        }
        if (last ? r == DEFLATE_ENDED : io.in_left == 0 && io.out_left != 0) return EXACT_OK;
    }
}

// The last CHUNK bytes stay buffered until more data arrive, so that the final call never
// goes without input.
ExactResult FlateExactEncoder::write(const uint8_t* data, size_t len, ExactSink& out) {
    if (!active_) return EXACT_BAD;
    while (len > 0) {
        if (in_fill_ == CHUNK) {
            in_fill_ = 0;
            const ExactResult r = run(in_buf_, CHUNK, false, out);
            if (r != EXACT_OK) return r;
        }
        if (in_fill_ == 0 && len > CHUNK) {
            const ExactResult r = run(data, CHUNK, false, out);
            if (r != EXACT_OK) return r;
            data += CHUNK;
            len -= CHUNK;
            continue;
        }
        const size_t take = std::min(CHUNK - in_fill_, len);
        std::memcpy(in_buf_ + in_fill_, data, take);
        in_fill_ += take;
        data += take;
        len -= take;
    }
    return EXACT_OK;
}

ExactResult FlateExactEncoder::finish(ExactSink& out) {
    if (!active_) return EXACT_BAD;
    const ExactResult r = run(in_buf_, in_fill_, true, out);
    in_fill_ = 0;
    end_stream();
    return r;
}

namespace {
class BufferSink final : public ExactSink {
public:
    BufferSink(uint8_t* out, size_t cap) : out_(out), cap_(cap) {}
    bool write(const uint8_t* data, size_t len) override {
        if (len > cap_ - len_) {
            full_ = true;
            return false;
        }
        std::memcpy(out_ + len_, data, len);
        len_ += len;
        return true;
    }
    size_t len() const { return len_; }
    bool full() const { return full_; }

private:
    uint8_t* out_;
    size_t cap_;
    size_t len_ = 0;
    bool full_ = false;
};
}  // namespace

ExactResult flate_exact_encode(FlateExactEncoder& enc, const ZlibParams& params, const uint8_t* in,
                               size_t in_len, uint8_t* out, size_t& out_len) {
    BufferSink sink(out, out_len);
    ExactResult r = enc.begin(params);
    if (r == EXACT_OK) r = enc.write(in, in_len, sink);
    if (r == EXACT_OK) r = enc.finish(sink);
    if (r == EXACT_IO && sink.full()) r = EXACT_NO_ROOM;
    if (r == EXACT_OK) out_len = sink.len();
    return r;
}

// ---- search ----

struct FlateExactSearcher::Impl {
    FlateExactEncoder enc;
    z_stream inf{};
    bool inf_ready = false;
    uint8_t* in_buf = new (std::nothrow) uint8_t[CHUNK];
    uint8_t* dec_buf = new (std::nothrow) uint8_t[CHUNK];
    uint8_t* cmp_buf = new (std::nothrow) uint8_t[CHUNK];
    uint8_t* head_buf = new (std::nothrow) uint8_t[HEAD_BYTES];

    Impl() { inf_ready = inflateInit_(&inf, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) == Z_OK; }
    ~Impl() {
        if (inf_ready) inflateEnd(&inf);
        delete[] in_buf;
        delete[] dec_buf;
        delete[] cmp_buf;
        delete[] head_buf;
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    bool ready() const { return inf_ready && in_buf && dec_buf && cmp_buf && head_buf; }

    ExactResult inflate_stream(ExactSource& src, ExactSink& sink, uint64_t& stream_len,
                               uint64_t& decoded_len, bool& sink_refused);
    ExactResult inflate_memory(const uint8_t* in, size_t in_len, uint8_t* out, size_t cap,
                               uint64_t& stream_len, uint64_t& decoded_len);
};

// Inflates from src in CHUNK pieces into dec_buf and hands each piece to sink.
ExactResult FlateExactSearcher::Impl::inflate_stream(ExactSource& src, ExactSink& sink,
                                                     uint64_t& stream_len, uint64_t& decoded_len,
                                                     bool& sink_refused) {
    sink_refused = false;
    inflateReset(&inf);
    uint64_t read_off = 0;
    uint64_t consumed = 0;
    uint64_t out_total = 0;
    inf.avail_in = 0;
    for (;;) {
        if (inf.avail_in == 0) {
            size_t got = 0;
            if (!src.read(read_off, in_buf, CHUNK, got)) return EXACT_IO;
            if (got == 0) return EXACT_BAD;
            read_off += got;
            inf.next_in = in_buf;
            inf.avail_in = static_cast<uInt>(got);
        }
        const uInt before_in = inf.avail_in;
        inf.next_out = dec_buf;
        inf.avail_out = static_cast<uInt>(CHUNK);
        const int r = inflate(&inf, Z_NO_FLUSH);
        consumed += before_in - inf.avail_in;
        const size_t have = CHUNK - inf.avail_out;
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
            return r == Z_MEM_ERROR ? EXACT_NO_MEMORY : EXACT_BAD;
        }
        if (have > 0) {
            out_total += have;
            if (!sink.write(dec_buf, have)) {
                sink_refused = true;
                return EXACT_IO;
            }
        }
        if (r == Z_STREAM_END) {
            stream_len = consumed;
            decoded_len = out_total;
            return EXACT_OK;
        }
    }
}

ExactResult FlateExactSearcher::Impl::inflate_memory(const uint8_t* in, size_t in_len, uint8_t* out,
                                                     size_t cap, uint64_t& stream_len,
                                                     uint64_t& decoded_len) {
    inflateReset(&inf);
    constexpr size_t STEP = size_t{1} << 30;  // avail_in and avail_out are 32-bit
    size_t in_pos = 0;
    size_t out_pos = 0;
    for (;;) {
        const size_t in_step = std::min(STEP, in_len - in_pos);
        const size_t out_step = std::min(STEP, cap - out_pos);
        inf.next_in = const_cast<Bytef*>(in + in_pos);
        inf.avail_in = static_cast<uInt>(in_step);
        inf.next_out = out + out_pos;
        inf.avail_out = static_cast<uInt>(out_step);
        const int r = inflate(&inf, Z_NO_FLUSH);
        in_pos += in_step - inf.avail_in;
        out_pos += out_step - inf.avail_out;
        if (r == Z_STREAM_END) {
            stream_len = in_pos;
            decoded_len = out_pos;
            return EXACT_OK;
        }
        if (r == Z_MEM_ERROR) return EXACT_NO_MEMORY;
        if (r != Z_OK && r != Z_BUF_ERROR) return EXACT_BAD;
        if (out_pos == cap && inf.avail_out == 0) {
            // Full output: only a stream that ends right here fits.
            uint8_t probe;
            inf.next_out = &probe;
            inf.avail_out = 1;
            inf.next_in = const_cast<Bytef*>(in + in_pos);
            inf.avail_in = static_cast<uInt>(std::min(STEP, in_len - in_pos));
            const uInt before = inf.avail_in;
            const int e = inflate(&inf, Z_NO_FLUSH);
            in_pos += before - inf.avail_in;
            if (e == Z_STREAM_END && inf.avail_out == 1) {
                stream_len = in_pos;
                decoded_len = out_pos;
                return EXACT_OK;
            }
            return e == Z_OK || e == Z_BUF_ERROR || e == Z_STREAM_END ? EXACT_NO_ROOM : EXACT_BAD;
        }
        if (in_pos == in_len) return EXACT_BAD;
    }
}

FlateExactSearcher::FlateExactSearcher() : impl_(new (std::nothrow) Impl) {}
FlateExactSearcher::~FlateExactSearcher() { delete impl_; }

namespace {

// Runs the candidates in order until one reproduces the stream. trial(p) returns EXACT_OK for
// a match, EXACT_NOT_REPRODUCED for a mismatch, anything else to end the search.
template <class Trial>
ExactResult run_candidates(const Candidates& c, FlateSearchState& state, FlateExactInfo& info,
                           Trial trial) {
    info.trials = 0;
    for (uint32_t i = 0; i < c.count; ++i) {
        ++info.trials;
        ++state.trials;
        const ExactResult r = trial(c.list[i]);
        if (r == EXACT_OK) {
            info.params = c.list[i];
            state.last = c.list[i];
            state.has_last = true;
            return EXACT_OK;
        }
        if (r != EXACT_NOT_REPRODUCED) return r;
    }
    return EXACT_NOT_REPRODUCED;
}

}  // namespace

ExactResult FlateExactSearcher::find(const uint8_t* in, size_t in_len, uint8_t* decoded,
                                     size_t decoded_len, FlateSearchState& state,
                                     FlateExactInfo& info) {
    info = FlateExactInfo{};
    if (impl_ == nullptr || !impl_->ready()) return EXACT_NO_MEMORY;
    Allowed allowed;
    ExactResult r = allowed_for(in, std::min(in_len, HEAD_BYTES), allowed);
    if (r != EXACT_OK) return r;
    Candidates cands;
    build_candidates(allowed, state, cands);
    if (cands.count == 0) return EXACT_NOT_REPRODUCED;

    r = impl_->inflate_memory(in, in_len, decoded, decoded_len, info.stream_len, info.decoded_len);
    if (r != EXACT_OK) return r;
    const size_t stream_len = static_cast<size_t>(info.stream_len);
    const size_t data_len = static_cast<size_t>(info.decoded_len);
    FlateExactEncoder& enc = impl_->enc;
    return run_candidates(cands, state, info, [&](const ZlibParams& p) {
        ExactResult t = enc.begin(p);
        if (t != EXACT_OK) return t;
        MemoryCompare cmp(in, stream_len);
        t = enc.write(decoded, data_len, cmp);
        if (t == EXACT_OK) t = enc.finish(cmp);
        if (t == EXACT_IO) return EXACT_NOT_REPRODUCED;
        if (t != EXACT_OK) return t;
        return cmp.pos() == stream_len ? EXACT_OK : EXACT_NOT_REPRODUCED;
    });
}

ExactResult FlateExactSearcher::find(ExactSource& src, FlateSearchState& state,
                                     FlateExactInfo& info) {
    info = FlateExactInfo{};
    if (impl_ == nullptr || !impl_->ready()) return EXACT_NO_MEMORY;
    size_t head_len = 0;
    if (!src.read(0, impl_->head_buf, HEAD_BYTES, head_len)) return EXACT_IO;
    Allowed allowed;
    ExactResult r = allowed_for(impl_->head_buf, head_len, allowed);
    if (r != EXACT_OK) return r;
    Candidates cands;
    build_candidates(allowed, state, cands);
    if (cands.count == 0) return EXACT_NOT_REPRODUCED;

    FlateExactEncoder& enc = impl_->enc;
    return run_candidates(cands, state, info, [&](const ZlibParams& p) {
        ExactResult t = enc.begin(p);
        if (t != EXACT_OK) return t;
        SourceCompare cmp(src, impl_->cmp_buf);
        EncodeFeed feed(enc, cmp);
        bool refused = false;
        t = impl_->inflate_stream(src, feed, info.stream_len, info.decoded_len, refused);
        if (t == EXACT_OK) {
            cmp.set_limit(info.stream_len);
            t = enc.finish(cmp);
            if (t == EXACT_OK && cmp.pos() != info.stream_len) return EXACT_NOT_REPRODUCED;
            refused = t == EXACT_IO;
        }
        // A refusal by the comparison is a mismatch unless its own reading failed.
        if (refused) return cmp.source_failed() ? EXACT_IO : EXACT_NOT_REPRODUCED;
        return t;
    });
}

ExactResult FlateExactSearcher::inflate_to(ExactSource& src, ExactSink& sink, uint64_t& stream_len,
                                           uint64_t& decoded_len) {
    if (impl_ == nullptr || !impl_->ready()) return EXACT_NO_MEMORY;
    bool refused = false;
    return impl_->inflate_stream(src, sink, stream_len, decoded_len, refused);
}
