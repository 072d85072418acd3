// bench_zdeflate.cpp - our deflater beside the linked zlib's, at levels 1, 6 and 9 on corpus streams
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "bench_data.h"
#include "codecs/zdeflate.h"

namespace {

// Decoded bytes aimed for in the whole set: 8388608, of which each pool is asked for half,
// 4194304.
constexpr uint64_t SET_BYTES = 8u << 20;

enum Deflater : int { DEFLATER_ZLIB = 0, DEFLATER_OURS = 1 };

// Text and binary streams together, as a PDF holds them.
const std::vector<const CorpusStream*>& mixed_set() {
    // Built on the first call and then shared, so both deflaters and all levels are measured on
    // the same streams in the same order. The pointers refer to elements of bench_streams(), which
    // must therefore stay alive and unchanged.
    static const std::vector<const CorpusStream*> set = [] {
        std::vector<const CorpusStream*> s = pick_streams(bench_streams().text, SET_BYTES / 2);
        const std::vector<const CorpusStream*> b = pick_streams(bench_streams().binary, SET_BYTES / 2);
        s.insert(s.end(), b.begin(), b.end());
        return s;
    }();
    return set;
}

// One call with the finish per stream, memLevel 8, windowBits 15: deflate's usual call.
void BM_DeflateLevel(benchmark::State& state, int deflater, int level) {
    const std::vector<const CorpusStream*>& set = mixed_set();
    size_t largest = 0;
    for (const CorpusStream* s : set) largest = std::max(largest, s->decoded.size());
    // One buffer serves every stream, so it is sized from the largest, with an eighth and 1024
    // bytes more for data that grows. A largest stream of 400000 bytes gives 451024.
    Bytes out(largest + largest / 8 + 1024);
    // Made once outside the timed loop and reused for each stream, while the zlib branch sets up
    // and frees its state per stream inside the loop.
    ZDeflater ours;
    const ZdParams params{level, 15, 8, ZD_DEFAULT, false};
    uint64_t encoded = 0;
    for (auto _ : state) {
        // Restarted in each iteration, so that after the loop it holds the output of one pass over
        // the set, matching the single-pass total below.
        encoded = 0;
        for (const CorpusStream* s : set) {
            // Goes into zd_compress as the room available; after either branch it holds the bytes
            // produced.
            size_t out_len = out.size();
            bool ok;
            if (deflater == DEFLATER_OURS) {
                ok = zd_compress(ours, params, s->decoded.data(), s->decoded.size(), out.data(), out_len) == ZD_STREAM_END;
            } else {
                z_stream zs{};
                ok = deflateInit2(&zs, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
                zs.next_in = const_cast<Bytef*>(s->decoded.data());
                zs.avail_in = static_cast<uInt>(s->decoded.size());
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                // The && skips deflate when the set-up failed. With Z_FINISH in a single call,
                // Z_STREAM_END also proves that the output buffer was large enough.
                ok = ok && deflate(&zs, Z_FINISH) == Z_STREAM_END;
                out_len = zs.total_out;
                deflateEnd(&zs);
            }
            benchmark::DoNotOptimize(out.data());
            if (!ok) {
                state.SkipWithError("deflate failed");
                return;
            }
            encoded += out_len;
        }
    }
    // Speed is counted in decoded bytes, so it compares across levels whatever they shrink the
    // data to. An out/in of 0.25 means four decoded bytes per encoded one.
    const uint64_t total = decoded_total(set);
    set_bytes_per_iteration(state, total);
    state.counters["out/in"] = static_cast<double>(encoded) / static_cast<double>(total);
    char label[64];
    std::snprintf(label, sizeof label, "%zu streams, %.1f MB", set.size(), static_cast<double>(total) / 1e6);
    state.SetLabel(label);
}

}  // namespace

BENCHMARK_CAPTURE(BM_DeflateLevel, zlib_level1, DEFLATER_ZLIB, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeflateLevel, ours_level1, DEFLATER_OURS, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeflateLevel, zlib_level6, DEFLATER_ZLIB, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeflateLevel, ours_level6, DEFLATER_OURS, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeflateLevel, zlib_level9, DEFLATER_ZLIB, 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeflateLevel, ours_level9, DEFLATER_OURS, 9)->Unit(benchmark::kMillisecond);
