// bench_data.cpp - collects decoded corpus streams, or generates page content without a corpus
#include "bench_data.h"

#include <dirent.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Also the size of the output buffer in inflate_body: a stream that decodes to more cannot reach
// its end there and is left out of the pools.
constexpr uint32_t MAX_DECODED = 400000;
// Enough for every benchmark; the rest of a large corpus adds set-up time and nothing else.
constexpr uint64_t MAX_POOL_BYTES = 96u << 20;

// A file that cannot be opened gives an empty result, in which collect_streams finds no keyword,
// so it is passed over.
Bytes read_file(const std::string& path) {
    Bytes data;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return data;
    uint8_t block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0) data.insert(data.end(), block, block + got);
    std::fclose(f);
    return data;
}

// Inflates the zlib stream at in; false unless it ends within MAX_DECODED bytes.
bool inflate_body(const uint8_t* in, size_t avail, Bytes& encoded, Bytes& decoded) {
    decoded.resize(MAX_DECODED);
    z_stream zs{};
    zs.next_in = const_cast<Bytef*>(in);
    // avail is the whole rest of the PDF, as the body's length is not known yet. The cap keeps it
    // within zlib's 32-bit count.
    zs.avail_in = static_cast<uInt>(std::min<size_t>(avail, 1u << 30));
    zs.next_out = decoded.data();
    zs.avail_out = MAX_DECODED;
    if (inflateInit(&zs) != Z_OK) return false;
    const int r = inflate(&zs, Z_FINISH);
    // Streams that decode to nothing are refused too, so an entry in the pools has at least one
    // decoded byte. literal_text needs that to make progress.
    const bool ok = r == Z_STREAM_END && zs.total_out > 0;
    if (ok) {
        // total_in stops right behind the zlib trailer, which cuts off the PDF bytes that follow.
        // The caller uses this length to find where to search on.
        encoded.assign(in, in + zs.total_in);
        decoded.resize(zs.total_out);
    }
    inflateEnd(&zs);
    return ok;
}

// At least nine bytes in ten must be printable ASCII, tab or line end, computed in integers: 1000
// bytes need 900.
bool looks_like_text(const Bytes& d) {
    size_t printable = 0;
    for (const uint8_t c : d)
        if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t') ++printable;
    return printable * 10 >= d.size() * 9;
}

// Bodies are found by their keyword alone: a dictionary parse would add nothing here, and
// inflate rejects whatever is no zlib stream.
void collect_streams(const Bytes& pdf, BenchStreams& out, uint64_t& pool_bytes) {
    static const char KEYWORD[] = "stream";
    const uint8_t* p = pdf.data();
    const uint8_t* end = p + pdf.size();
    // pool_bytes runs on across files. It is tested before a stream is added, so the pools can
    // exceed the limit by at most one stream.
    while (pool_bytes < MAX_POOL_BYTES) {
        const uint8_t* hit = std::search(p, end, KEYWORD, KEYWORD + sizeof KEYWORD - 1);
        if (hit == end) break;
        const uint8_t* body = hit + sizeof KEYWORD - 1;
        // Moves past the keyword before any of the continues below, otherwise a rejected hit would
        // be found again forever.
        p = body;
        if (hit > pdf.data() && hit[-1] == 'd') continue;  // "endstream"
        // Accepts CR LF, a lone LF or a lone CR after the keyword, each with its own bounds check.
        if (body < end && *body == '\r') ++body;
        if (body < end && *body == '\n') ++body;
        CorpusStream s;
        if (!inflate_body(body, static_cast<size_t>(end - body), s.encoded, s.decoded)) continue;
        // Skips the compressed body, so that a chance "stream" among its bytes is not taken for a
        // keyword.
        p = body + s.encoded.size();
        pool_bytes += s.decoded.size();
        (looks_like_text(s.decoded) ? out.text : out.binary).push_back(std::move(s));
    }
}

// Page-content-like operators with varying numbers and words, for a machine without corpus.
void generate_streams(BenchStreams& out) {
    static const char* const WORDS[] = {"the", "stream", "of", "a", "container", "page", "font",
                                        "encoding", "table", "with", "and", "offset", "length"};
    // A fixed seed, so a given build generates the same pages on each run and its timings can be
    // compared.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFFu;
    };
    for (int n = 0; n < 64; ++n) {
        std::string page = "BT\n/F1 9.9626 Tf\n";
        // At least 20000 bytes, which is also the smallest decoded size make_search_case accepts.
        const size_t size = 20000 + next() % 150000;
        while (page.size() < size) {
            char line[160];
            std::snprintf(line, sizeof line, "%u.%u %u.%u Td [(", next() % 600, next() % 1000, next() % 800,
                          next() % 100);
            page += line;
            for (unsigned w = 0, words = 3 + next() % 6; w < words; ++w) {
                // The 13 is the number of entries in WORDS and has to change with it.
                page += WORDS[next() % 13];
                std::snprintf(line, sizeof line, ")-%u(", next() % 400);
                page += line;
            }
            page += ")]TJ\n";
            if (next() % 7 == 0) {
                std::snprintf(line, sizeof line, "ET\nq 1 0 0 1 %u %u cm 0 0 %u %u re f Q\nBT\n", next() % 600,
                              next() % 800, next() % 300, next() % 20);
                page += line;
            }
        }
        page += "ET\n";
        CorpusStream s;
        s.decoded.assign(page.begin(), page.end());
        // len goes in as the worst-case size and comes back as the real one, to which the second
        // resize cuts the buffer.
        uLongf len = compressBound(static_cast<uLong>(s.decoded.size()));
        s.encoded.resize(len);
        compress(s.encoded.data(), &len, s.decoded.data(), static_cast<uLong>(s.decoded.size()));
        s.encoded.resize(len);
        out.text.push_back(std::move(s));
    }
}

BenchStreams load() {
    BenchStreams out;
    const char* env = std::getenv("KWX_BENCH_CORPUS");
    const std::string dir = env != nullptr && *env != '\0' ? env : KWX_CORPUS_DIR;
    std::vector<std::string> names;
    // A folder that cannot be opened leaves names empty, which ends in generated pages rather than
    // an error.
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pdf") == 0) names.push_back(name);
        }
        closedir(d);
    }
    // readdir returns names in no particular order. Sorting keeps the pools the same from run to
    // run, above all when MAX_POOL_BYTES cuts the corpus short.
    std::sort(names.begin(), names.end());
    uint64_t pool_bytes = 0;
    for (const std::string& name : names) collect_streams(read_file(dir + "/" + name), out, pool_bytes);
    // Decided by the text pool and not by the files found: a corpus with binary streams alone
    // keeps them and gets generated text beside them.
    if (out.text.empty()) {
        generate_streams(out);
        out.origin = "generated page content (no PDF in " + dir + ")";
    } else {
        out.origin = dir;
    }
    return out;
}

}  // namespace

const BenchStreams& bench_streams() {
    static const BenchStreams streams = load();
    return streams;
}

// Ten streams of 1 MiB and a target of 4 MiB give a stride of 2 and the picks 0, 2, 4 and 6. The
// result points into pool, which has to outlive it unchanged.
std::vector<const CorpusStream*> pick_streams(const std::vector<CorpusStream>& pool, uint64_t target_bytes) {
    uint64_t total = 0;
    for (const CorpusStream& s : pool) total += s.decoded.size();
    std::vector<const CorpusStream*> picked;
    if (pool.empty()) return picked;
    // Every stride-th stream, the stride chosen so that one pass roughly meets the target.
    const size_t stride = std::max<size_t>(1, static_cast<size_t>(total / std::max<uint64_t>(target_bytes, 1)));
    uint64_t got = 0;
    // Further passes start one stream later and fill up what the first left short, without picking
    // a stream twice. A pool smaller than the target is taken whole.
    for (size_t start = 0; start < stride && got < target_bytes; ++start)
        for (size_t i = start; i < pool.size() && got < target_bytes; i += stride) {
            picked.push_back(&pool[i]);
            got += pool[i].decoded.size();
        }
    return picked;
}

uint64_t decoded_total(const std::vector<const CorpusStream*>& streams) {
    uint64_t total = 0;
    for (const CorpusStream* s : streams) total += s->decoded.size();
    return total;
}

Bytes literal_text(uint64_t size) {
    Bytes out;
    out.reserve(size);
    const std::vector<CorpusStream>& pool = bench_streams().text;
    while (out.size() < size)
        for (const CorpusStream& s : pool) {
            for (const uint8_t c : s.decoded) {
                if (out.size() == size) break;
                // Replacing every single '<' also rules out a "<<" formed where two streams meet.
                out.push_back(c == '<' ? '[' : c);
            }
            if (out.size() == size) break;
        }
    return out;
}
