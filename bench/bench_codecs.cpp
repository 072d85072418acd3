// bench_codecs.cpp - LZW codec, single deflate and inflate calls, the setting search, bzip2 blocks
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_data.h"
#include "codecs/codec_dispatch.h"
#include "codecs/lzw.h"
#include "splitter/split_context.h"

namespace {

// Decoded bytes handled per benchmark iteration: many streams of their real sizes.
constexpr uint64_t SET_BYTES = 8u << 20;
// The largest body the splitter hands to transcoding.
constexpr size_t MAX_TRANSCODED_BODY = 59964;

// The values index the two-element arrays in lzw_encoded, so a third kind needs larger arrays
// there. data_set treats whatever is not DATA_TEXT as binary.
enum DataKind : int { DATA_TEXT = 0, DATA_BINARY = 1 };

// The first call builds both picks, whichever kind it asks for. The pointers lead into the static
// pools of bench_streams and stay valid until exit. Without a corpus the binary pick is empty.
const std::vector<const CorpusStream*>& data_set(int kind) {
    static const std::vector<const CorpusStream*> text = pick_streams(bench_streams().text, SET_BYTES);
    static const std::vector<const CorpusStream*> binary = pick_streams(bench_streams().binary, SET_BYTES);
    return kind == DATA_TEXT ? text : binary;
}

// One output buffer of a size derived from this serves the whole set, so no allocation falls
// inside the timed loop. An empty set gives 0, which is why callers test usable first.
size_t largest(const std::vector<const CorpusStream*>& set) {
    size_t n = 0;
    for (const CorpusStream* s : set) n = std::max(n, s->decoded.size());
    return n;
}

// Worst LZW growth is 12 bits per byte, plus the clear and EOD codes.
uint32_t lzw_capacity(size_t n) { return static_cast<uint32_t>(n * 2 + 64); }

// The label counts decimal megabytes while SET_BYTES is a binary size: a pick of exactly 8u << 20
// bytes, 8388608, reads as 8.4 MB.
void label_set(benchmark::State& state, const std::vector<const CorpusStream*>& set) {
    char label[96];
    std::snprintf(label, sizeof label, "%zu streams, %.1f MB", set.size(),
                  static_cast<double>(decoded_total(set)) / 1e6);
    state.SetLabel(label);
}

// On false the benchmark is already marked as skipped and the caller has to return at once, before
// it sizes buffers or divides by a total of 0.
bool usable(benchmark::State& state, const std::vector<const CorpusStream*>& set) {
    if (!set.empty()) return true;
    state.SkipWithError("no streams of this kind in the corpus");
    return false;
}

// One iteration encodes the whole set, stream by stream, into the same buffer. Throughput is
// counted in decoded bytes, and out/in is the encoded size as a fraction of them.
void BM_LzwEncode(benchmark::State& state, int kind, int margin) {
    const std::vector<const CorpusStream*>& set = data_set(kind);
    if (!usable(state, set)) return;
    const uint32_t cap = lzw_capacity(largest(set));
    Bytes out(cap);
    uint64_t encoded = 0;
    for (auto _ : state) {
        // Reset on each pass, so that the ratio after the loop covers one pass and does not grow
        // with the number of iterations.
        encoded = 0;
        for (const CorpusStream* s : set) {
            // The length goes in as the buffer's capacity and comes back as the encoded length.
            // Without a fresh value for each stream, the result of the previous stream would
            // become the limit for the next.
            uint32_t out_len = cap;
            const CodecResult r = lzw_encode(out.data(), out_len, s->decoded.data(),
                                             static_cast<uint32_t>(s->decoded.size()), static_cast<uint8_t>(margin));
            // Makes the output observable, so the compiler cannot drop the encoding as unused
            // work.
            benchmark::DoNotOptimize(out.data());
            if (r != CODEC_OK) {
                state.SkipWithError("encoding did not fit");
                return;
            }
            encoded += out_len;
        }
    }
    const uint64_t total = decoded_total(set);
    set_bytes_per_iteration(state, total);
    state.counters["out/in"] = static_cast<double>(encoded) / static_cast<double>(total);
    label_set(state, set);
}

// The encodings of a data set at margin 0, made once.
const std::vector<Bytes>& lzw_encoded(int kind) {
    // A cache indexed by DataKind. The returned reference stays valid because the vectors are
    // static and are not touched again once made is set.
    static std::vector<Bytes> sets[2];
    static bool made[2] = {false, false};
    if (!made[kind]) {
        for (const CorpusStream* s : data_set(kind)) {
            uint32_t out_len = lzw_capacity(s->decoded.size());
            Bytes out(out_len);
            lzw_encode(out.data(), out_len, s->decoded.data(), static_cast<uint32_t>(s->decoded.size()), 0);
            // The buffer was sized for the worst case. Cutting it to the real length matters,
            // since BM_LzwDecode takes the vector's size as its input length.
            out.resize(out_len);
            sets[kind].push_back(std::move(out));
        }
        // Set after the loop and for an empty set too, so a later call neither encodes again nor
        // appends a second copy of each stream.
        made[kind] = true;
    }
    return sets[kind];
}

// The first call for a kind encodes the set before the timed loop starts, so only decoding is
// measured.
void BM_LzwDecode(benchmark::State& state, int kind) {
    const std::vector<const CorpusStream*>& set = data_set(kind);
    if (!usable(state, set)) return;
    const std::vector<Bytes>& encoded = lzw_encoded(kind);
    Bytes out(DECODED_BUF_SIZE);
    for (auto _ : state) {
        // encoded[i] belongs to set[i]: lzw_encoded walks the same data_set in the same order and
        // adds one entry per stream. The length check below relies on that pairing.
        for (size_t i = 0; i < encoded.size(); ++i) {
            uint32_t out_len = DECODED_BUF_SIZE;
            uint32_t in_len = static_cast<uint32_t>(encoded[i].size());
            const CodecResult r = lzw_decode(out.data(), out_len, encoded[i].data(), in_len);
            benchmark::DoNotOptimize(out.data());
            // The length is compared as well as the result code, so a decode that ends early with
            // CODEC_OK still counts as a failure. The contents are not compared.
            if (r != CODEC_OK || out_len != set[i]->decoded.size()) {
                state.SkipWithError("decoding failed");
                return;
            }
        }
    }
    set_bytes_per_iteration(state, decoded_total(set));
    label_set(state, set);
}

// One complete trial of the search, without a capacity limit.
void BM_Deflate(benchmark::State& state, int kind, int setting) {
    const std::vector<const CorpusStream*>& set = data_set(kind);
    if (!usable(state, set)) return;
    // The LZW bound serves for deflate too. Deflate enlarges incompressible data by a small
    // fraction, far less than the doubling allowed here.
    const uint32_t cap = lzw_capacity(largest(set));
    Bytes out(cap);
    uint64_t encoded = 0;
    for (auto _ : state) {
        encoded = 0;
        for (const CorpusStream* s : set) {
            uint32_t out_len = cap;
            if (encode_with_setting(out.data(), out_len, s->decoded.data(), static_cast<uint32_t>(s->decoded.size()),
                                    static_cast<uint8_t>(setting)) != CODEC_OK) {
                state.SkipWithError("encoding did not fit");
                return;
            }
            benchmark::DoNotOptimize(out.data());
            encoded += out_len;
        }
    }
    const uint64_t total = decoded_total(set);
    set_bytes_per_iteration(state, total);
    state.counters["out/in"] = static_cast<double>(encoded) / static_cast<double>(total);
    label_set(state, set);
}

// The splitter's decode_stream on the bodies as the PDFs hold them; bytes are decoded bytes.
void BM_Inflate(benchmark::State& state, int kind) {
    const std::vector<const CorpusStream*>& set = data_set(kind);
    if (!usable(state, set)) return;
    Bytes out(DECODED_BUF_SIZE);
    for (auto _ : state) {
        for (const CorpusStream* s : set) {
            uint32_t out_len = DECODED_BUF_SIZE;
            uint32_t in_len = static_cast<uint32_t>(s->encoded.size());
            if (decode_stream(out.data(), out_len, s->encoded.data(), in_len, FILTER_FLATE) != CODEC_OK) {
                state.SkipWithError("inflate failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    set_bytes_per_iteration(state, decoded_total(set));
    label_set(state, set);
}

// Joined into one buffer because bzip2 works on large blocks: 8 MiB of streams fill about twelve
// blocks of 700 000 bytes, whereas single streams would mostly leave a block part empty. An empty
// set gives an empty buffer, which both bzip2 benchmarks test for.
Bytes concatenated(int kind) {
    Bytes all;
    for (const CorpusStream* s : data_set(kind)) all.insert(all.end(), s->decoded.begin(), s->decoded.end());
    return all;
}

// The section codec's parameters: 700 000-byte blocks, work factor 30.
void BM_Bzip2Compress(benchmark::State& state, int kind) {
    const Bytes all = concatenated(kind);
    if (all.empty()) {
        state.SkipWithError("no streams of this kind in the corpus");
        return;
    }
    // bzip2 can enlarge its input by about 1 % plus 600 bytes, and this leaves 2 % plus 1024. For
    // 8388608 input bytes the buffer holds 8388608 + 167772 + 1024 = 8557404.
    Bytes out(all.size() + all.size() / 50 + 1024);
    unsigned int out_len = 0;
    for (auto _ : state) {
        // The call replaces the capacity with the compressed length, so it has to be restored
        // before each iteration. The value left by the last one gives the ratio below.
        out_len = static_cast<unsigned int>(out.size());
        // The const_cast is there for the C interface, which takes a plain char pointer for the
        // source although it only reads from it.
        if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &out_len,
                                     reinterpret_cast<char*>(const_cast<uint8_t*>(all.data())),
                                     static_cast<unsigned int>(all.size()), 7, 0, 30) != BZ_OK) {
            state.SkipWithError("bzip2 failed");
            return;
        }
    }
    set_bytes_per_iteration(state, all.size());
    state.counters["out/in"] = static_cast<double>(out_len) / static_cast<double>(all.size());
}

// Compresses once outside the timed loop, then unpacks the same data repeatedly. The joined input
// doubles as the destination, since its contents are not needed after packing.
void BM_Bzip2Decompress(benchmark::State& state, int kind) {
    Bytes all = concatenated(kind);
    if (all.empty()) {
        state.SkipWithError("no streams of this kind in the corpus");
        return;
    }
    Bytes packed(all.size() + all.size() / 50 + 1024);
    unsigned int packed_len = static_cast<unsigned int>(packed.size());
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed.data()), &packed_len, reinterpret_cast<char*>(all.data()),
                             static_cast<unsigned int>(all.size()), 7, 0, 30);
    for (auto _ : state) {
        // The capacity is exactly the original size, enough because the packed data came from this
        // very buffer. A longer result would be reported as an error and end the benchmark.
        unsigned int out_len = static_cast<unsigned int>(all.size());
        if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(all.data()), &out_len,
                                       reinterpret_cast<char*>(packed.data()), packed_len, 0, 0) != BZ_OK) {
            state.SkipWithError("bunzip2 failed");
            return;
        }
    }
    set_bytes_per_iteration(state, all.size());
}

// ---- The setting search ----

enum Family : int { FAMILY_LZW = 0, FAMILY_FLATE = 1 };
// Where the search is made to end: at the first setting, near the middle of the family, or after
// every setting has failed. The values index the arrays of SearchCase.
enum Stop : int { STOP_FIRST = 0, STOP_MIDDLE = 1, STOP_NONE = 2 };

// One stream with, for each Stop, the limit that forces that stop, the setting expected and the
// number of trials it takes. A null stream means that no sampled stream qualified.
// stop_setting[STOP_NONE] stays 0 and is not compared.
struct SearchCase {
    const CorpusStream* stream = nullptr;
    uint32_t limit[3] = {0, 0, 0};
    uint8_t stop_setting[3] = {0, 0, 0};
    int trials[3] = {0, 0, 0};
};

// One stream of the transcodable kind (body within the capture buffer) whose trials all fit
// the trial buffer, so that the limit alone decides where the search stops. The middle stop
// needs a setting that beats every earlier one; the stream whose such setting lies nearest
// the middle of the family is taken.
SearchCase make_search_case(int family) {
    // Both ends are inclusive and the settings are consecutive, so position p in the family is
    // setting first + p.
    const uint8_t first = family == FAMILY_FLATE ? FLATE_FIRST_SETTING : LZW_FIRST_SETTING;
    const uint8_t last = family == FAMILY_FLATE ? FLATE_LAST_SETTING : LZW_LAST_SETTING;
    const int count = last - first + 1;
    // A position, not a setting. It is fractional when the count is even: 9 settings give 4.0, 10
    // give 4.5, and then positions 4 and 5 are equally near.
    const double middle = (count - 1) / 2.0;

    std::vector<const CorpusStream*> candidates;
    for (const std::vector<CorpusStream>* pool : {&bench_streams().text, &bench_streams().binary})
        for (const CorpusStream& s : *pool)
            if (s.encoded.size() <= MAX_TRANSCODED_BODY && s.decoded.size() >= 20000) candidates.push_back(&s);
    // Spread over the corpus, at most 48 of them, to keep the set-up short.
    std::vector<const CorpusStream*> sample;
    // The division rounds down: 480 candidates give a stride of 10, while with fewer than 96 the
    // stride is 1 and each of them is tried.
    const size_t stride = std::max<size_t>(1, candidates.size() / 48);
    for (size_t i = 0; i < candidates.size(); i += stride) sample.push_back(candidates[i]);

    SearchCase best;
    // Larger than any real distance, so the first stream that qualifies is taken. That also means
    // best.stream is set before the tie test below reads it.
    double best_distance = 1e9;
    Bytes out(RECODE_BUF_SIZE);
    for (const CorpusStream* s : sample) {
        std::vector<uint32_t> lengths;
        bool fits = true;
        // Ends at the first trial that does not fit. Only a stream that gets past the check after
        // it has all count lengths, which the indexing by position further down needs.
        for (int k = first; k <= last && fits; ++k) {
            uint32_t out_len = RECODE_BUF_SIZE;
            fits = encode_with_setting(out.data(), out_len, s->decoded.data(), static_cast<uint32_t>(s->decoded.size()),
                                       static_cast<uint8_t>(k)) == CODEC_OK;
            lengths.push_back(out_len);
        }
        if (!fits) continue;
        uint32_t prefix_min = lengths[0];
        uint32_t overall_min = lengths[0];
        int middle_pos = -1;
        // Looks for positions shorter than everything before them. With lengths 500, 510, 480,
        // 490, 470 the middle is 2.0; positions 2 and 4 set new minima, and 2 is kept as the
        // nearer. The comparison is strict because a limit equal to an earlier length would stop
        // the search at that earlier setting.
        for (int p = 1; p < count; ++p) {
            if (lengths[static_cast<size_t>(p)] < prefix_min) {
                prefix_min = lengths[static_cast<size_t>(p)];
                if (middle_pos < 0 || std::abs(p - middle) < std::abs(middle_pos - middle)) middle_pos = p;
            }
            overall_min = std::min(overall_min, lengths[static_cast<size_t>(p)]);
        }
        // No later setting beats the first one, so no limit could make the search stop between the
        // ends.
        if (middle_pos < 0) continue;
        const double distance = std::abs(middle_pos - middle);
        // Among streams equally near the middle the one with more decoded data wins.
        if (distance < best_distance ||
            (distance == best_distance && s->decoded.size() > best.stream->decoded.size())) {
            best_distance = distance;
            best.stream = s;
            // The first two limits are the exact encoded lengths, so a search that accepts a
            // length equal to its limit stops right there. In the example above they are 500 and
            // 480, with 1 and 3 trials.
            best.limit[STOP_FIRST] = lengths[0];
            best.limit[STOP_MIDDLE] = lengths[static_cast<size_t>(middle_pos)];
            // One byte below the shortest encoding, so no setting can meet it and all count trials
            // run: 469 in the example.
            best.limit[STOP_NONE] = overall_min - 1;
            best.stop_setting[STOP_FIRST] = first;
            best.stop_setting[STOP_MIDDLE] = static_cast<uint8_t>(first + middle_pos);
            best.trials[STOP_FIRST] = 1;
            best.trials[STOP_MIDDLE] = middle_pos + 1;
            best.trials[STOP_NONE] = count;
        }
    }
    return best;
}

// The first call prepares both families, so even a run of the LZW searches alone pays for the
// Flate set-up. It happens before the timed loop.
const SearchCase& search_case(int family) {
    static const SearchCase lzw = make_search_case(FAMILY_LZW);
    static const SearchCase flate = make_search_case(FAMILY_FLATE);
    return family == FAMILY_FLATE ? flate : lzw;
}

// Runs find_setting with the limit prepared for the requested stop and checks that it ends there.
// Without that check the trial count reported below could be wrong unnoticed.
void BM_FindSetting(benchmark::State& state, int family, int stop) {
    const SearchCase& c = search_case(family);
    if (c.stream == nullptr) {
        state.SkipWithError("no stream in the corpus gives this search a middle stop");
        return;
    }
    const uint8_t first = family == FAMILY_FLATE ? FLATE_FIRST_SETTING : LZW_FIRST_SETTING;
    const uint8_t last = family == FAMILY_FLATE ? FLATE_LAST_SETTING : LZW_LAST_SETTING;
    const CodecResult expected = stop == STOP_NONE ? CODEC_NO_ROOM : CODEC_OK;
    const uint32_t n = static_cast<uint32_t>(c.stream->decoded.size());
    Bytes out(RECODE_BUF_SIZE);
    for (auto _ : state) {
        // The length and the setting are both results of the search, so each iteration starts them
        // afresh.
        uint32_t out_len = RECODE_BUF_SIZE;
        uint8_t setting = first;
        const CodecResult r = find_setting(out.data(), out_len, c.stream->decoded.data(), n, c.limit[stop], first,
                                           last, setting);
        benchmark::DoNotOptimize(out.data());
        // The setting is compared only on success, as a search that ends with CODEC_NO_ROOM has no
        // chosen setting.
        if (r != expected || (r == CODEC_OK && setting != c.stop_setting[stop])) {
            state.SkipWithError("the search did not stop where expected");
            return;
        }
    }
    // Counts the stream once per search, however many trials ran, so this rate drops as trials
    // increase. The time/trial counter is the figure to compare between stops.
    set_bytes_per_iteration(state, n);
    state.counters["trials"] = c.trials[stop];
    // The library multiplies the value by the iterations and divides by the time, and kInvert
    // turns that over: 10 iterations of 5 trials in 2 s give 25 per second, shown as 0.04 s per
    // trial.
    state.counters["time/trial"] = benchmark::Counter(
        c.trials[stop], benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    char where[48];
    if (stop == STOP_NONE)
        std::snprintf(where, sizeof where, "no setting fits");
    else
        std::snprintf(where, sizeof where, "stops at setting %u", c.stop_setting[stop]);
    char label[128];
    std::snprintf(label, sizeof label, "%u bytes, body %zu; %s", n, c.stream->encoded.size(), where);
    state.SetLabel(label);
}

}  // namespace

// The arguments after the case name are passed on to the function behind state, so their order has
// to match its parameters.
BENCHMARK_CAPTURE(BM_LzwEncode, text_margin0, DATA_TEXT, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LzwEncode, text_margin10, DATA_TEXT, 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LzwEncode, binary_margin0, DATA_BINARY, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LzwDecode, text, DATA_TEXT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LzwDecode, binary, DATA_BINARY)->Unit(benchmark::kMillisecond);

// Wall-clock time sets the iteration count and the rates here. The default, the CPU time of the
// benchmark's own thread, would leave out work done on other threads.
BENCHMARK_CAPTURE(BM_FindSetting, flate_first, FAMILY_FLATE, STOP_FIRST)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindSetting, flate_middle, FAMILY_FLATE, STOP_MIDDLE)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindSetting, flate_none, FAMILY_FLATE, STOP_NONE)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindSetting, lzw_first, FAMILY_LZW, STOP_FIRST)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindSetting, lzw_middle, FAMILY_LZW, STOP_MIDDLE)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindSetting, lzw_none, FAMILY_LZW, STOP_NONE)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// References for the profile: what one trial, one decode and the sections' codec cost per byte.
BENCHMARK_CAPTURE(BM_Deflate, text_setting11, DATA_TEXT, 11)->Unit(benchmark::kMillisecond);
// Same data as the case above, so the two differ in the setting alone, both in speed and in
// out/in.
BENCHMARK_CAPTURE(BM_Deflate, text_setting15, DATA_TEXT, 15)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Deflate, binary_setting11, DATA_BINARY, 11)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Inflate, text, DATA_TEXT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Inflate, binary, DATA_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bzip2Compress, text, DATA_TEXT)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bzip2Compress, binary, DATA_BINARY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bzip2Decompress, text, DATA_TEXT)->Unit(benchmark::kMillisecond);
