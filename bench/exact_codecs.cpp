// exact_codecs.cpp - how much of the corpus the exact-reproduction codecs reproduce, and how fast
//
// Usage: kwx_exact_bench [PDF or folder ...]   (default: the shared corpus)
// Finds stream bodies by the keywords stream and endstream, takes those that start with a zlib
// header, and runs the zlib parameter search on each, the fast path when the decoded data fit
// 64 MB, else the streaming one. Prints one line per file and the totals: the share of Flate
// bytes reproduced exactly, trials per stream and search time per MB of Flate data. Decoded
// streams (or filterless bodies) that are Type 1 font programs go through the decryption; the
// fonts as found and their decrypted forms are put through xz -9e, each set as one file.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/flate_exact.h"
#include "codecs/lzw_exact.h"
#include "codecs/type1_font.h"
#include "bench_files.h"

namespace {

using Bytes = std::vector<uint8_t>;


// Offsets into the PDF buffer rather than pointers. The length runs right up to "endstream", so it
// includes an end of line written before that keyword.
struct Body {
    size_t start, len;
};

// Bodies between "stream" + end of line and the next "endstream".
std::vector<Body> stream_bodies(const Bytes& pdf) {
    // One forward pass: each round finds the next "stream", decides whether it opens a body, and
    // resumes beyond whatever it consumed.
    std::vector<Body> bodies;
    const std::string kw = "stream";
    const std::string end_kw = "endstream";
    auto at = pdf.begin();
    for (;;) {
        at = std::search(at, pdf.end(), kw.begin(), kw.end());
        if (at == pdf.end()) break;
        // The search also hits the tail of "endstream", recognised by the "end" just before it.
        // The distance test comes first so that at - 3 cannot point before the buffer.
        const bool is_end = at - pdf.begin() >= 3 && std::equal(end_kw.begin(), end_kw.begin() + 3, at - 3);
        auto p = at + static_cast<std::ptrdiff_t>(kw.size());
        // Moving past the keyword before any continue is what guarantees that the loop advances.
        at = p;
        if (is_end) continue;
        // CR LF and a lone LF are accepted. A lone CR or any other byte means the word is not
        // taken as the keyword.
        if (p != pdf.end() && *p == '\r') ++p;
        if (p == pdf.end() || *p != '\n') continue;
        ++p;
        const auto e = std::search(p, pdf.end(), end_kw.begin(), end_kw.end());
        // With no "endstream" left, no later body could be closed either, so the whole scan ends.
        if (e == pdf.end()) break;
        bodies.push_back({static_cast<size_t>(p - pdf.begin()), static_cast<size_t>(e - p)});
        // Resuming after the terminator keeps a chance "stream" inside binary data from opening a
        // second body.
        at = e + static_cast<std::ptrdiff_t>(end_kw.size());
    }
    return bodies;
}

// Tests the two header bytes: method 8, window code at most 7, and the pair as a big-endian number
// divisible by 31. For 78 9C that is 120 * 256 + 156 = 30876 = 31 * 996, so it passes.
bool zlib_header(const uint8_t* p, size_t len) {
    return len >= 2 && (p[0] & 0x0F) == 8 && (p[0] >> 4) <= 7 && (p[0] * 256u + p[1]) % 31 == 0;
}

// The length tests guard the memcmp calls, and being strict they also turn down data that is
// nothing but the signature.
bool type1_program(const uint8_t* p, size_t n) {
    return (n > 14 && std::memcmp(p, "%!PS-AdobeFont", 14) == 0) || (n > 11 && std::memcmp(p, "%!FontType1", 11) == 0);
}

// fonts, bytes and seconds cover every attempt, while found and decrypted grow only on success, so
// the two xz sizes compare the same set of fonts.
struct Type1Totals {
    uint64_t fonts = 0, reproduced = 0, bytes = 0;
    double seconds = 0;
    Bytes found, decrypted;

    void add(const uint8_t* p, size_t n) {
        ++fonts;
        bytes += n;
        // Allocated before the clock starts, so that only the decryption is timed. The buffer has
        // the bound's size, and just the first form_len bytes are kept below.
        Bytes form(type1_decrypted_bound(n));
        size_t form_len = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const ExactResult r = type1_decrypt(p, n, form.data(), form.size(), form_len);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r != EXACT_OK) return;
        ++reproduced;
        found.insert(found.end(), p, p + n);
        decrypted.insert(decrypted.end(), form.begin(), form.begin() + static_cast<std::ptrdiff_t>(form_len));
    }
};


// Serves both as one file's counts and as the grand total, which is built by adding the former up.
struct Totals {
    uint64_t streams = 0, bytes = 0, reproduced_streams = 0, reproduced_bytes = 0, trials = 0;
    double seconds = 0;
    void add(const Totals& t) {
        streams += t.streams;
        bytes += t.bytes;
        reproduced_streams += t.reproduced_streams;
        reproduced_bytes += t.reproduced_bytes;
        trials += t.trials;
        seconds += t.seconds;
    }
};

// The zero tests let a file without Flate streams print zeros instead of dividing by zero. A MB is
// 1e6 bytes: 2,000,000 bytes in 0.5 s give 0.250 in the last column.
void print_line(const char* name, const Totals& t) {
    std::printf("%-40s %6llu %10llu %10llu %6.3f %6.2f %8.3f %7.3f\n", name,
                static_cast<unsigned long long>(t.streams), static_cast<unsigned long long>(t.bytes),
                static_cast<unsigned long long>(t.reproduced_bytes),
                t.bytes ? double(t.reproduced_bytes) / double(t.bytes) : 0.0,
                t.streams ? double(t.trials) / double(t.streams) : 0.0, t.seconds,
                t.bytes ? t.seconds / (double(t.bytes) / 1e6) : 0.0);
}


}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const auto more = bench_pdfs_in(argv[i]);
        files.insert(files.end(), more.begin(), more.end());
    }
    // Tests the arguments, not the list: a named folder that yields no PDFs does not fall back to
    // the corpus.
    if (argc < 2) files = bench_pdfs_in(KWX_CORPUS_DIR);

    FlateExactSearcher searcher;
    // One 64 MiB output buffer reused by the LZW and Flate searches, so its contents last only
    // until the next search.
    Bytes decoded(size_t{64} << 20);
    Totals all;
    Type1Totals fonts;
    uint64_t lzw_streams = 0, lzw_reproduced = 0, lzw_bytes = 0, lzw_exact_bytes = 0;
    Bytes lzw_scratch(decoded.size());
    std::printf("%-40s %6s %10s %10s %6s %6s %8s %7s\n", "file", "flate", "bytes", "exact", "share",
                "trials", "seconds", "s/MB");
    for (const std::string& path : files) {
        Bytes pdf;
        if (!bench_read_file(path, pdf)) continue;
        Totals t;
        // Declared per file, so what a search leaves here can reach later streams of the same PDF
        // but not the next one.
        FlateSearchState state;
        for (const Body& b : stream_bodies(pdf)) {
            const uint8_t* body = pdf.data() + b.start;
            if (type1_program(body, b.len)) fonts.add(body, b.len);
            // An LZW code stream starts with the clear code (256 in 9 bits).
            if (b.len >= 2 && body[0] == 0x80 && (body[1] & 0x80) == 0 && b.len < decoded.size()) {
                // Unlike the Flate state, this one is new for each body. The size limit in the
                // condition above also keeps the length within 32 bits for the casts.
                LzwSearchState lzw_state;
                LzwExactInfo lzw;
                const ExactResult r = lzw_exact_find(body, static_cast<uint32_t>(b.len), 1, decoded.data(),
                                                     static_cast<uint32_t>(decoded.size()), lzw_scratch.data(),
                                                     static_cast<uint32_t>(lzw_scratch.size()), lzw_state, lzw);
                // With other results the body is left out of the LZW counts altogether.
                if (r == EXACT_OK || r == EXACT_NOT_REPRODUCED) {
                    ++lzw_streams;
                    lzw_bytes += b.len;
                    if (r == EXACT_OK) {
                        ++lzw_reproduced;
                        lzw_exact_bytes += lzw.stream_len;
                    }
                }
                // Nothing is lost by skipping the Flate test: a first byte of 80 has low nibble 0,
                // which zlib_header turns down.
                continue;
            }
            if (!zlib_header(body, b.len)) continue;
            FlateExactInfo info;
            const auto t0 = std::chrono::steady_clock::now();
            ExactResult r = searcher.find(body, b.len, decoded.data(), decoded.size(), state, info);
            // The second attempt reads from a source and takes no output buffer. Both attempts
            // fall within the measured time.
            if (r == EXACT_NO_ROOM) {
                MemorySource src(body, b.len);
                r = searcher.find(src, state, info);
            }
            t.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (r == EXACT_BAD) continue;
            ++t.streams;
            t.bytes += b.len;
            t.trials += info.trials;
            // Data larger than the buffer went through the streaming search, so decoded does not
            // hold it whole; the length test keeps such streams out of the font check.
            if (r == EXACT_OK && info.decoded_len <= decoded.size() && type1_program(decoded.data(), info.decoded_len))
                fonts.add(decoded.data(), info.decoded_len);
            if (r == EXACT_OK) {
                ++t.reproduced_streams;
                t.reproduced_bytes += info.stream_len;
            }
        }
        // Without a slash the offset is 0 and the whole path is printed; for "a/b.pdf" it is 2,
        // leaving "b.pdf".
        const size_t slash = path.find_last_of('/');
        print_line(path.c_str() + (slash == std::string::npos ? 0 : slash + 1), t);
        all.add(t);
    }
    print_line("total", all);
    std::printf("lzw: %llu streams (%llu bytes), %llu reproduced (%llu bytes)\n",
                static_cast<unsigned long long>(lzw_streams), static_cast<unsigned long long>(lzw_bytes),
                static_cast<unsigned long long>(lzw_reproduced), static_cast<unsigned long long>(lzw_exact_bytes));
    std::printf("type1: %llu fonts, %llu reproduced, %llu bytes, %.3f s; reproduced fonts after xz -9e: "
                "%llu as found, %llu decrypted (of %zu and %zu bytes)\n",
                static_cast<unsigned long long>(fonts.fonts), static_cast<unsigned long long>(fonts.reproduced),
                static_cast<unsigned long long>(fonts.bytes), fonts.seconds, static_cast<unsigned long long>(bench_xz9e_size(fonts.found)),
                static_cast<unsigned long long>(bench_xz9e_size(fonts.decrypted)), fonts.found.size(), fonts.decrypted.size());
    return 0;
}
