// test_zdeflate.cpp - our deflater against the linked zlib's deflate, setting by setting
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "codecs/codec_test_data.h"
#include "codecs/zdeflate.h"
#include "support/deflaters.h"
#include "support/scratch.h"

// The comparisons need zlib's own deflate, which a build with it disabled does not have.
#ifdef KWX_ZLIB_NO_DEFLATE
#define NEEDS_ZLIB_DEFLATE() GTEST_SKIP() << "zlib's deflate is disabled in this build"
#else
#define NEEDS_ZLIB_DEFLATE() static_cast<void>(0)
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// How a stream is fed: input in pieces of `piece` bytes (0: all at once), the last with the
// finish, and output taken in rooms of `room` bytes (0: room for all of it).
struct Feed {
    size_t piece;
    uint32_t room;
};

std::string describe(const ZdParams& p) {
    return "level " + std::to_string(p.level) + " window " + std::to_string(p.window_bits) + " mem " +
           std::to_string(p.mem_level) + " strategy " + std::to_string(p.strategy) + (p.raw ? " raw" : " zlib");
}

// Both deflaters driven through the same calls; every call's status and output is logged so
// that the two runs are compared call by call, not only by their final bytes.
struct Run {
    Bytes out;
    std::vector<int> calls;  // status * 2^20 + bytes produced, per call
    bool ok = true;
};

template <class Call>
Run drive(const Bytes& data, const Feed& f, size_t bound, Call call) {
    Run r;
    const size_t piece = f.piece == 0 ? data.size() : f.piece;
    const uint32_t room = f.room == 0 ? static_cast<uint32_t>(bound) : f.room;
    Bytes buf(room);
    size_t at = 0;
    for (;;) {
        const size_t n = std::min(piece, data.size() - at);
        const bool last = at + n == data.size();
        const uint8_t* in = data.data() + at;
        at += n;
        uint32_t avail_in = static_cast<uint32_t>(n);
        for (int guard = 0;; ++guard) {
            if (guard > 1000000) {
                r.ok = false;
                return r;
            }
            uint32_t avail_out = room;
            const int st = call(in, avail_in, buf.data(), avail_out, last);
            const uint32_t made = room - avail_out;
            r.out.insert(r.out.end(), buf.begin(), buf.begin() + made);
            r.calls.push_back(st * (1 << 20) + static_cast<int>(made));
            if (last ? st == 1 : avail_in == 0 && avail_out != 0) break;
            if (st < 0) {
                r.ok = false;
                return r;
            }
        }
        if (last) return r;
    }
}

Run run_zlib(const ZdParams& p, const Bytes& data, const Feed& f) {
    z_stream zs{};
    const int wb = p.raw ? -p.window_bits : p.window_bits;
    if (deflateInit2(&zs, p.level, Z_DEFLATED, wb, p.mem_level, p.strategy) != Z_OK) {
        Run r;
        r.ok = false;
        return r;
    }
    const size_t bound = deflateBound(&zs, static_cast<uLong>(data.size())) + 64;
    Run r = drive(data, f, bound, [&](const uint8_t*& in, uint32_t& avail_in, uint8_t* out, uint32_t& avail_out, bool last) {
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = avail_in;
        zs.next_out = out;
        zs.avail_out = avail_out;
        int st = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        in = zs.next_in;
        avail_in = zs.avail_in;
        avail_out = zs.avail_out;
        return st == Z_STREAM_END ? 1 : st == Z_OK ? 0 : st == Z_BUF_ERROR ? 2 : -1;
    });
    deflateEnd(&zs);
    return r;
}

Run run_ours(ZDeflater& d, const ZdParams& p, const Bytes& data, const Feed& f) {
    if (d.begin(p) != ZD_OK) {
        Run r;
        r.ok = false;
        return r;
    }
    const size_t bound = data.size() + data.size() / 8 + 1024;
    return drive(data, f, bound, [&](const uint8_t*& in, uint32_t& avail_in, uint8_t* out, uint32_t& avail_out, bool last) {
        d.next_in = in;
        d.avail_in = avail_in;
        d.next_out = out;
        d.avail_out = avail_out;
        const ZdStatus st = d.deflate(last ? ZD_FINISH : ZD_NO_FLUSH);
        in = d.next_in;
        avail_in = d.avail_in;
        avail_out = d.avail_out;
        return st == ZD_STREAM_END ? 1 : st == ZD_OK ? 0 : st == ZD_BUF_ERROR ? 2 : -1;
    });
}

// The ways our callers feed a deflater: one call, and 64 KB pieces with small output rooms
// (level 0 with rooms larger than its blocks).
const Feed CALLER_FEEDS[] = {{0, 0}, {64 * 1024, 1024}, {64 * 1024, 2 * 64 * 1024 + 1024}};

// Returns the number of settings that differed (reported once each).
int compare(ZDeflater& d, const ZdParams& p, const Bytes& data, const Feed& f, const std::string& what) {
    const Run z = run_zlib(p, data, f);
    const Run o = run_ours(d, p, data, f);
    if (z.ok == o.ok && z.out == o.out && z.calls == o.calls) return 0;
    size_t at = 0;
    while (at < z.out.size() && at < o.out.size() && z.out[at] == o.out[at]) ++at;
    ADD_FAILURE() << what << ": " << describe(p) << ", pieces " << f.piece << " room " << f.room << ": zlib "
                  << z.out.size() << " bytes in " << z.calls.size() << " calls, ours " << o.out.size()
                  << " in " << o.calls.size() << ", first difference at " << at;
    return 1;
}

std::vector<ZdParams> every_setting() {
    std::vector<ZdParams> all;
    for (int raw = 0; raw <= 1; ++raw)
        for (int strategy = ZD_DEFAULT; strategy <= ZD_FIXED; ++strategy)
            for (int level = 0; level <= 9; ++level)
                for (int wb = 8; wb <= 15; ++wb)
                    for (int mem = 1; mem <= 9; ++mem) {
                        if (wb == 8 && raw) continue;
                        all.push_back(ZdParams{level, wb, mem, strategy, raw != 0});
                    }
    return all;
}

Bytes mixed(size_t n, uint32_t seed) {
    Bytes v;
    std::mt19937 gen(seed);
    while (v.size() < n) {
        const SampleKind kind = static_cast<SampleKind>(gen() % 4);
        const Bytes part = sample_data(kind, 1000 + gen() % 30000, gen());
        v.insert(v.end(), part.begin(), part.end());
        if (gen() % 3 == 0) v.insert(v.end(), gen() % 3000, static_cast<uint8_t>(gen()));
    }
    v.resize(n);
    return v;
}

}  // namespace

TEST(ZDeflate, RefusesWhatZlibRefuses) {
    NEEDS_ZLIB_DEFLATE();
    ZDeflater d;
    const ZdParams bad[] = {{10, 15, 8, 0, false}, {6, 7, 8, 0, false},
                            {6, 16, 8, 0, false},  {6, 15, 0, 0, false},  {6, 15, 10, 0, false},
                            {6, 15, 8, 5, false},  {6, 8, 8, 0, true}};
    for (const ZdParams& p : bad) {
        SCOPED_TRACE(describe(p));
        EXPECT_EQ(d.begin(p), ZD_BAD_PARAMS);
        z_stream zs{};
        EXPECT_NE(deflateInit2(&zs, p.level, Z_DEFLATED, p.raw ? -p.window_bits : p.window_bits, p.mem_level,
                               p.strategy),
                  Z_OK);
    }
    uint8_t out[16];
    d.next_out = out;
    d.avail_out = sizeof out;
    EXPECT_EQ(d.deflate(ZD_FINISH), ZD_BAD_PARAMS);
}

// Every setting on small inputs whose edges matter: nothing, one byte, a run, noise, text.
TEST(ZDeflate, EverySettingOnSmallInputs) {
    NEEDS_ZLIB_DEFLATE();
    const std::vector<std::pair<std::string, Bytes>> inputs = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"run", Bytes(3000, 0x20)},
        {"noise", codec_inputs::random_bytes(2500, 256, 3)},
        {"text", codec_inputs::text_like(6000, 4)},
    };
    ZDeflater d;
    int failures = 0;
    for (const ZdParams& p : every_setting()) {
        for (const auto& in : inputs) {
            for (const Feed& f : {Feed{0, 0}, Feed{700, 100}}) {
                failures += compare(d, p, in.second, f, in.first);
                if (failures > 20) FAIL() << "too many differences";
            }
        }
    }
}

// Inputs around the sizes at which zlib's buffers fill or its window slides, over the
// parameters whose sizes they are.
TEST(ZDeflate, BufferAndWindowEdges) {
    NEEDS_ZLIB_DEFLATE();
    ZDeflater d;
    int failures = 0;
    const Bytes text = mixed(300000, 7);
    for (int wb = 9; wb <= 15; wb += 3) {
        const size_t w = size_t{1} << wb;
        for (size_t n : {w - 262, w, 2 * w - 263, 2 * w - 262, 2 * w - 261, 2 * w, 2 * w + 1, 3 * w + 300}) {
            const Bytes data(text.begin(), text.begin() + static_cast<long>(n));
            for (int level : {0, 1, 4, 6, 9}) {
                for (int strategy : {ZD_DEFAULT, ZD_RLE}) {
                    const ZdParams p{level, wb, 8, strategy, false};
                    for (const Feed& f : CALLER_FEEDS) failures += compare(d, p, data, f, "size " + std::to_string(n));
                }
            }
        }
    }
    // Exactly full symbol buffers: Huffman-only codes one symbol per byte, so blocks end at
    // multiples of 2^(memLevel+6) - 1 bytes.
    for (int mem = 1; mem <= 9; ++mem) {
        const size_t block = (size_t{1} << (mem + 6)) - 1;
        for (size_t n : {block - 1, block, block + 1, 2 * block}) {
            const Bytes data = codec_inputs::random_bytes(n, 200, static_cast<uint32_t>(mem));
            for (int strategy : {ZD_HUFFMAN_ONLY, ZD_DEFAULT, ZD_FIXED}) {
                const ZdParams p{6, 15, mem, strategy, false};
                for (const Feed& f : CALLER_FEEDS) failures += compare(d, p, data, f, "block " + std::to_string(n));
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Larger inputs: 64 KB + 1 (one more than the callers' pieces) and 1 MB, every level and
// strategy, every window and memLevel at the levels the containers hold most.
TEST(ZDeflate, LargeInputs) {
    NEEDS_ZLIB_DEFLATE();
    ZDeflater d;
    int failures = 0;
    const Bytes big = mixed(1 << 20, 11);
    const Bytes piece_and_one(big.begin(), big.begin() + 65537);
    const Bytes quarter(big.begin(), big.begin() + (1 << 18));
    for (int strategy = ZD_DEFAULT; strategy <= ZD_FIXED; ++strategy) {
        for (int level = 0; level <= 9; ++level) {
            const ZdParams p{level, 15, 8, strategy, false};
            for (const Feed& f : CALLER_FEEDS) failures += compare(d, p, piece_and_one, f, "64 KB + 1");
            failures += compare(d, p, big, CALLER_FEEDS[level == 0 ? 2 : 1], "1 MB");
        }
    }
    for (int wb = 8; wb <= 15; ++wb)
        for (int mem = 1; mem <= 9; ++mem)
            for (int level : {6, 9})
                failures += compare(d, {level, wb, mem, ZD_DEFAULT, wb != 8 && mem % 2 == 0}, quarter, CALLER_FEEDS[1], "256 KB");
    EXPECT_EQ(failures, 0);
}

// The decoded streams of a few corpus PDFs, at the settings the plain format searches (one
// call each) and at those the archival search tries first (in the archival re-encoder's pieces).
TEST(ZDeflate, CorpusStreams) {
    NEEDS_ZLIB_DEFLATE();
    const char* const names[] = {"debian-faq.pdf", "carlito-regular-glyphs.pdf", "libtasn1-qpdf-flate9.pdf"};
    std::vector<Bytes> streams;
    for (const char* name : names) {
        Bytes pdf;
        try {
            pdf = read_file(std::string(KWX_CORPUS_DIR) + "/" + name);
        } catch (const std::exception&) {
            continue;
        }
        const std::string kw = "stream";
        for (auto at = std::search(pdf.begin(), pdf.end(), kw.begin(), kw.end()); at != pdf.end();
             at = std::search(at + 1, pdf.end(), kw.begin(), kw.end())) {
            size_t start = static_cast<size_t>(at - pdf.begin()) + kw.size();
            if (start < pdf.size() && pdf[start] == '\r') ++start;
            if (start >= pdf.size() || pdf[start] != '\n') continue;
            ++start;
            z_stream zs{};
            if (inflateInit(&zs) != Z_OK) continue;
            Bytes out(1 << 16);
            Bytes data;
            zs.next_in = pdf.data() + start;
            zs.avail_in = static_cast<uInt>(pdf.size() - start);
            int r = Z_OK;
            while (r == Z_OK) {
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                r = inflate(&zs, Z_NO_FLUSH);
                data.insert(data.end(), out.begin(), out.end() - zs.avail_out);
            }
            inflateEnd(&zs);
            if (r == Z_STREAM_END && !data.empty()) streams.push_back(std::move(data));
        }
    }
    if (streams.empty()) GTEST_SKIP() << "no corpus at " << KWX_CORPUS_DIR;
    ZDeflater d;
    int failures = 0;
    size_t bytes = 0;
    for (size_t i = 0; i < streams.size() && failures < 10; i += 3) {
        const Bytes& data = streams[i];
        bytes += data.size();
        const std::string what = "stream " + std::to_string(i);
        for (int level = 6; level <= 9; ++level)
            for (int wb = 12; wb <= 15; ++wb) failures += compare(d, {level, wb, 9, ZD_DEFAULT, false}, data, CALLER_FEEDS[0], what);
        for (int level = 0; level <= 9; ++level)
            for (int mem : {8, 9, 5})
                for (int strategy : {ZD_DEFAULT, ZD_FILTERED})
                    failures += compare(d, {level, 15, mem, strategy, false}, data, CALLER_FEEDS[level == 0 ? 2 : 1], what);
    }
    EXPECT_EQ(failures, 0);
    EXPECT_GT(bytes, 100000u);
}

#ifdef KWX_ZLIB_NO_DEFLATE
// The build that forbids zlib's deflate really has none: a call ends the process.
TEST(ZDeflate, ZlibDeflateIsDisabled) {
    const Bytes data(100, 'a');
    Bytes out(200);
    uLongf len = static_cast<uLongf>(out.size());
    EXPECT_DEATH(compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), 6), "forbids zlib's deflate");
    z_stream zs{};
    EXPECT_DEATH(deflateInit2(&zs, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), "forbids zlib's deflate");
}
#endif
