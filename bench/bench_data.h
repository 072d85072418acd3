// bench_data.h - realistic inputs for the micro-benchmarks: decoded streams of corpus PDFs
#pragma once
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// One zlib stream body found in a PDF, with what it inflates to.
struct CorpusStream {
    Bytes encoded;  // the zlib stream alone, up to its Adler-32 value
    Bytes decoded;
};

struct BenchStreams {
    // Mostly printable decoded data (page content, object streams): what most streams of
    // a PDF hold, and the kind of data the literal text is made of.
    std::vector<CorpusStream> text;
    // Everything else (fonts, images).
    std::vector<CorpusStream> binary;
    // The folder the streams came from, or a note that they were generated.
    std::string origin;
};

// Inflates every zlib stream of at most 400000 decoded bytes in the PDFs of the folder named
// by KWX_BENCH_CORPUS, else of the corpus beside the repository. Without any PDF there,
// `text` holds generated page-content streams and `binary` stays empty. Built once.
const BenchStreams& bench_streams();

// Streams picked evenly from `pool` until about `target_bytes` decoded bytes are reached, so
// that every file of the corpus has its say, not only the first ones by name.
std::vector<const CorpusStream*> pick_streams(const std::vector<CorpusStream>& pool, uint64_t target_bytes);

uint64_t decoded_total(const std::vector<const CorpusStream*>& streams);

// Literal PDF-like text of `size` bytes with no "<<" in it, built from the text streams.
Bytes literal_text(uint64_t size);

// Reports `per_iteration` bytes handled by each iteration of the benchmark loop.
inline void set_bytes_per_iteration(benchmark::State& state, uint64_t per_iteration) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(per_iteration));
}
