// deflate_share.cpp - reconstruction data of deflate streams as a share of their deflated size,
// per deflater and level on sample data, and for the Flate streams of a folder of PDFs that no
// zlib setting reproduces
//
//   kwx_deflate_share [--size BYTES] [--file FILE]... [PDF_FOLDER]
//
// Files named with --file are deflated like the generated samples, in a table of their own.
#include <dirent.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codecs/deflate/reconstruct.h"
#include "support/deflaters.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sums over the streams of one deflater or one PDF. A failed stream counts in streams, failed and
// seconds but adds nothing to the three byte sums, so the share rests on streams that came back
// exactly.
struct Tally {
    size_t streams = 0, failed = 0;
    size_t deflated = 0, decoded = 0, corrections = 0;
    double seconds = 0;
};

// Only analyse is timed; the rebuild that checks its result runs after the second clock reading.
void add(Tally& t, DeflateReconstructor& r, const uint8_t* p, size_t n, DeflateWrapping wrapping) {
    std::vector<uint8_t> decoded, corrections, back;
    const auto t0 = Clock::now();
    const DeflateReconstructResult a = r.analyse(p, n, wrapping, SIZE_MAX, decoded, corrections);
    const auto t1 = Clock::now();
    ++t.streams;
    t.seconds += std::chrono::duration<double>(t1 - t0).count();
    // The order matters: rebuild gets its input from analyse, so it runs only after that
    // succeeded, and back is compared only after rebuild succeeded. Success means every original
    // byte returned, not just the same decoded data.
    if (a != RECONSTRUCT_OK || r.rebuild(decoded.data(), decoded.size(), corrections.data(), corrections.size(), back) !=
                                   RECONSTRUCT_OK || back != std::vector<uint8_t>(p, p + n)) {
        ++t.failed;
        return;
    }
    t.deflated += n;
    t.decoded += decoded.size();
    t.corrections += corrections.size();
}

// The share is taken of the deflated size, the time per million decoded bytes. With 1000
// correction bytes for 200000 deflated ones, the share prints as 0.500 %; 0.5 s for 2000000
// decoded bytes prints as 0.25. Empty sums print as zero instead of dividing by it.
void print(const std::string& name, const Tally& t) {
    std::printf("%-22s %6zu %4zu %11zu %11zu %8.3f %% %8.2f\n", name.c_str(), t.streams, t.failed, t.deflated,
                t.corrections, t.deflated ? 100.0 * double(t.corrections) / double(t.deflated) : 0.0,
                t.decoded ? t.seconds / (double(t.decoded) / 1e6) : 0.0);
}

// A file that can't be opened gives an empty vector, in which scan_pdf simply finds no streams.
std::vector<uint8_t> slurp(const std::string& path) {
    std::vector<uint8_t> v;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + got);
        std::fclose(f);
    }
    return v;
}

// Whether some zlib level (default or filtered strategy) with memLevel 8 or 9 and the header's
// window reproduces the stream; those are kept by the exact-setting path, not reconstructed.
bool zlib_reproduces(const uint8_t* p, size_t n, const std::vector<uint8_t>& decoded) {
    // The high four bits of the first zlib header byte hold the window's log2 less 8: 0x78 gives 7
    // + 8 = 15. A header saying 8 is raised to 9.
    const int window_bits = std::max(9, (p[0] >> 4) + 8);
    std::vector<uint8_t> out(n + 64);
    // At most 2 * 9 * 9 = 162 settings are tried per stream, memLevels 8 and 9 first, and the
    // search stops at the first match.
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED})
        for (int mem : {8, 9, 7, 6, 5, 4, 3, 2, 1})
            for (int level = 1; level <= 9; ++level) {
                // A prefix first: most settings differ within the first few kilobytes.
                bool same = true;
                // For n = 10000 the rooms are 4096 and 10064. The 64 spare bytes let an output
                // longer than the original show itself as longer instead of being cut off at n.
                for (size_t room : {std::min<size_t>(n, 4096), n + 64}) {
                    z_stream z{};
                    if (deflateInit2(&z, level, Z_DEFLATED, window_bits, mem, strategy) != Z_OK) return false;
                    z.next_in = const_cast<Bytef*>(decoded.data());
                    z.avail_in = static_cast<uInt>(decoded.size());
                    z.next_out = out.data();
                    z.avail_out = static_cast<uInt>(room);
                    const int r = deflate(&z, Z_FINISH);
                    const size_t len = z.total_out;
                    deflateEnd(&z);
                    // The min keeps the comparison inside the original when the output is longer.
                    // The short pass needs only equal bytes; the full pass also needs a finished
                    // stream of exactly n bytes, since a shorter output could match as a mere
                    // prefix.
                    same = std::memcmp(out.data(), p, std::min(len, n)) == 0 &&
                           (room < n + 64 || (r == Z_STREAM_END && len == n));
                    if (!same) break;
                }
                if (same) return true;
            }
    return false;
}

// zlib streams found after "stream" keywords of a PDF, decoded sizes capped for the search.
void scan_pdf(const std::vector<uint8_t>& pdf, DeflateReconstructor& r, Tally& t) {
    size_t at = 0;
    while (true) {
        const void* hit = memmem(pdf.data() + at, pdf.size() - at, "stream", 6);
        if (!hit) break;
        size_t s = static_cast<size_t>(static_cast<const uint8_t*>(hit) - pdf.data()) + 6;
        // Moved past the keyword before any test, so that each continue below resumes the search
        // further on and the loop must end.
        at = s;
        // "endstream" contains "stream" too: the three bytes before the match tell them apart, and
        // s >= 9 keeps the look back inside the buffer.
        if (s >= 9 && std::memcmp(pdf.data() + s - 9, "end", 3) == 0) continue;
        // Skips the line end after the keyword, be it CR LF, LF or CR alone, so that p lands on
        // the first data byte.
        if (s < pdf.size() && pdf[s] == '\r') ++s;
        if (s < pdf.size() && pdf[s] == '\n') ++s;
        if (pdf.size() - s < 8) continue;
        const uint8_t* p = pdf.data() + s;
        // A zlib header has method 8 in its low four bits, and its two bytes read as a big-endian
        // number divide by 31: 0x78 0x9C is 30876 = 31 * 996. Streams with other filters mostly
        // drop out here, before any inflating.
        if ((p[0] & 15) != 8 || ((p[0] << 8) | p[1]) % 31 != 0) continue;
        const void* end = memmem(p, pdf.size() - s, "endstream", 9);
        if (!end) continue;
        size_t n = static_cast<size_t>(static_cast<const uint8_t*>(end) - p);
        // The stream's own end: inflate tells where the zlib data stops.
        z_stream z{};
        if (inflateInit(&z) != Z_OK) continue;
        std::vector<uint8_t> decoded;
        uint8_t buf[65536];
        z.next_in = const_cast<Bytef*>(p);
        z.avail_in = static_cast<uInt>(n);
        int zr;
        do {
            z.next_out = buf;
            z.avail_out = sizeof buf;
            // Input that runs out before the stream ends makes inflate return something other than
            // Z_OK, which ends the loop; the test after it then drops the stream.
            zr = inflate(&z, Z_NO_FLUSH);
            decoded.insert(decoded.end(), buf, buf + (sizeof buf - z.avail_out));
        } while (zr == Z_OK);
        const size_t used = z.total_in;
        inflateEnd(&z);
        if (zr != Z_STREAM_END) continue;
        n = used;
        // The search goes on behind the compressed data, where a chance "stream" among its bytes
        // can't be taken for a keyword.
        at = s + n;
        if (zlib_reproduces(p, n, decoded)) continue;
        add(t, r, p, n, DEFLATE_ZLIB);
    }
}

}  // namespace

int main(int argc, char** argv) {
    size_t size = 1u << 20;
    std::string folder;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) size = std::strtoul(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc) files.push_back(argv[++i]);
        else folder = argv[i];
    }
    // An array rather than a string literal, because mkdtemp writes the final name into it.
    char dir_template[] = "/tmp/kwx_deflate_share.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return 1;
    DeflateReconstructor r;
    std::map<std::string, Tally> per;
    // The map sorts by name, so this keeps the deflaters in the order they were first met, for
    // both tables. The count test must come before per[...], which inserts the entry.
    std::vector<std::string> order;
    std::vector<std::string> missing;
    for (const SampleStreams& s : every_deflate_stream(size, 11, dir, missing))
        for (const MadeStream& m : s.streams) {
            if (!per.count(m.deflater)) order.push_back(m.deflater);
            add(per[m.deflater], r, m.deflate.data(), m.deflate.size(), DEFLATE_RAW);
        }
    for (const std::string& p : missing) std::printf("not installed, left out: %s\n", p.c_str());
    std::printf("%-22s %6s %4s %11s %11s %10s %8s\n", "deflater", "streams", "fail", "deflated", "corrections",
                "share", "s/MB");
    for (const std::string& name : order) print(name, per[name]);
    if (!files.empty()) {
        std::map<std::string, Tally> on_files;
        for (const std::string& f : files) {
            const std::vector<uint8_t> data = slurp(f);
            std::vector<MadeStream> streams = external_deflate_streams(data, dir, missing);
            for (MadeStream& m : zlib_deflate_streams(data)) streams.push_back(std::move(m));
            for (const MadeStream& m : streams) add(on_files[m.deflater], r, m.deflate.data(), m.deflate.size(), DEFLATE_RAW);
        }
        std::printf("\non the files given:\n");
        // A deflater without streams for these files gets a new, empty Tally here and prints as a
        // row of zeros.
        for (const std::string& name : order) print(name, on_files[name]);
    }
    // rmdir removes only an empty directory, so this relies on nothing being left in it.
    rmdir(dir);
    if (!folder.empty()) {
        Tally total;
        if (DIR* d = opendir(folder.c_str())) {
            std::vector<std::string> names;
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() > 4 && name.substr(name.size() - 4) == ".pdf") names.push_back(name);
            }
            closedir(d);
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) {
                Tally t;
                scan_pdf(slurp(folder + "/" + name), r, t);
                // PDFs whose zlib streams were all reproduced by some zlib setting, or that have
                // none, get no row. Longer names are cut to the column's 22 characters.
                if (t.streams) print(name.substr(0, 22), t);
                total.streams += t.streams;
                total.failed += t.failed;
                total.deflated += t.deflated;
                total.decoded += t.decoded;
                total.corrections += t.corrections;
                total.seconds += t.seconds;
            }
        }
        print("corpus, not zlib's", total);
    }
    return 0;
}
