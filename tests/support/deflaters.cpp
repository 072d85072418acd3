// deflaters.cpp - running the installed deflaters and zlib over sample data
#include "support/deflaters.h"

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include "codecs/zlib_deflate.h"

namespace {

// Makes named deflate streams from generated sample data, using command-line compressors and a
// table of zlib settings. External programs read and write two fixed file names in the scratch
// directory, so calls running at the same time need separate directories. Gzip output loses its
// header but keeps the 8-byte trailer, while the other streams are raw deflate as produced. The
// same run list and settings table serve bulk generation, name listing and lookup by name, so a
// listed name can be used to make that one stream again.
bool installed(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened reads as empty, which later steps treat as a failed run.
std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The deflate data of a gzip member: the header skipped, the trailer kept as the tail.
std::vector<uint8_t> gzip_body(const std::vector<uint8_t>& gz) {
    // 18 bytes is the fixed 10-byte header plus the 8-byte trailer, the least that a member needs.
    if (gz.size() < 18 || gz[0] != 0x1F || gz[1] != 0x8B) return {};
    const uint8_t flags = gz[3];
    size_t at = 10;
    // Optional fields must be skipped in the order the format stores them: extra field, name,
    // comment, header CRC. The extra field's length is little-endian and does not count its own
    // two bytes.
    if (flags & 4) at += 2 + size_t(gz[10] | gz[11] << 8);
    if (flags & 8)
        while (at < gz.size() && gz[at++] != 0) {}
    if (flags & 16)
        while (at < gz.size() && gz[at++] != 0) {}
    if (flags & 2) at += 2;
    // A damaged length or an unterminated name can carry the position to the end or past it, where
    // the copy below would have an invalid range.
    if (at >= gz.size()) return {};
    return std::vector<uint8_t>(gz.begin() + static_cast<long>(at), gz.end());
}

}  // namespace

const char* sample_kind_name(SampleKind kind) {
    switch (kind) {
    case SAMPLE_TEXT: return "text";
    case SAMPLE_CONTENT: return "content";
    case SAMPLE_IMAGE: return "image";
    case SAMPLE_NOISE: return "noise";
    }
    return "?";
}

// The generator is seeded afresh on each call. The kinds append whole words, lines or rows until
// at least n bytes exist, and the final resize cuts the excess, so a sample may end in the middle
// of one.
std::vector<uint8_t> sample_data(SampleKind kind, size_t n, uint32_t seed) {
    std::mt19937 gen32(seed);
    auto gen = [&gen32]() { return static_cast<unsigned>(gen32()); };
    std::vector<uint8_t> v;
    v.reserve(n + 64);
    switch (kind) {
    case SAMPLE_TEXT: {
        static const char* const words[] = {
            "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "with", "was",
            "archive", "document", "compression", "stream", "page", "font", "reader", "library",
            "preserved", "original", "identical", "bytes", "format", "which", "are", "be", "this"};
        unsigned col = 0;
        while (v.size() < n) {
            std::string w = words[gen() % 30];
            // Subtracting 32 turns a lower-case ASCII letter into its capital, so each word in the
            // list must start with a lower-case letter.
            if (gen() % 11 == 0) w[0] = static_cast<char>(w[0] - 32);
            v.insert(v.end(), w.begin(), w.end());
            col += static_cast<unsigned>(w.size()) + 1;
            // About one word in 17 ends a sentence. The draw happens before the branch, so both
            // line-end and mid-line words consume one random number here.
            const unsigned r = gen() % 17;
            if (col > 70) {
                v.push_back(r == 0 ? '.' : ',');
                v.push_back('\n');
                col = 0;
            } else {
                v.push_back(r == 0 ? '.' : ' ');
                if (r == 0) v.push_back(' ');
            }
        }
        break;
    }
    case SAMPLE_CONTENT: {
        char buf[160];
        double y = 760;
        while (v.size() < n) {
            const int len = std::snprintf(buf, sizeof buf, "BT\n/F%u %u Tf\n%.2f %.2f Td\n(%c%c%c text %u) Tj\nET\n%u %u %u RG %.1f w %u %u m %u %u l S\n",
                                          gen() % 4 + 1, 8 + gen() % 5, 72.0 + gen() % 30, y,
                                          'A' + static_cast<char>(gen() % 26), 'a' + static_cast<char>(gen() % 26),
                                          'a' + static_cast<char>(gen() % 26), gen() % 1000, gen() % 2,
                                          gen() % 2, gen() % 2, 0.5 + (gen() % 3) * 0.5, gen() % 600,
                                          gen() % 800, gen() % 600, gen() % 800);
            // snprintf returns the full length even when it truncates, so buf must stay larger
            // than the longest line, now about 90 characters, or this would read past it.
            v.insert(v.end(), buf, buf + len);
            y -= 11.5;
            if (y < 40) y = 760;
        }
        break;
    }
    case SAMPLE_IMAGE: {
        // RGB rows of smooth shading with sensor noise and a few flat regions.
        const unsigned width = 317;
        // The size is tested once per row, so whole rows of 951 bytes are added.
        for (unsigned row = 0; v.size() < n; ++row)
            for (unsigned x = 0; x < width; ++x)
                for (unsigned c = 0; c < 3; ++c) {
                    const double base = 128 + 100 * std::sin((x * (c + 1) + row * 2) / 40.0);
                    // Blocks 50 pixels wide and 40 rows high are flat when their column and row
                    // numbers add up to a multiple of 3, which makes diagonal bands.
                    const bool flat = (x / 50 + row / 40) % 3 == 0;
                    // The shading stays within 28 to 228 and noise adds at most 4, so the value
                    // fits a byte. Flat pixels are 200, 220 and 240 and draw no random number.
                    v.push_back(static_cast<uint8_t>(flat ? 200 + c * 20 : base + gen() % 5));
                }
        break;
    }
    case SAMPLE_NOISE:
        while (v.size() < n) v.push_back(static_cast<uint8_t>(gen()));
        break;
    }
    v.resize(n);
    return v;
}

namespace {

// name identifies the run to callers, while program is the command whose presence is checked
// before running.
struct Run {
    std::string name;
    std::string program;
    std::string command;  // writes a gzip member (or raw deflate when raw) to `out`
    bool raw;
};

// These must match the program strings used in the run list: one left out here would not be
// reported as missing, and its runs would still be tried.
const char* const PROGRAMS[] = {"gzip", "busybox", "libdeflate-gzip", "zopfli", "7z"};

// Every external deflater at each of its levels, reading in and writing out.
std::vector<Run> external_runs(const std::string& in, const std::string& out) {
    // The paths are placed inside single quotes in each command, so they must not contain one.
    std::vector<Run> runs;
    for (int l = 1; l <= 9; ++l)
        runs.push_back({"gzip -" + std::to_string(l), "gzip",
                        "gzip -n -c -" + std::to_string(l) + " '" + in + "' > '" + out + "'", false});
    runs.push_back({"busybox gzip", "busybox", "busybox gzip -c '" + in + "' > '" + out + "'", false});
    for (int l = 1; l <= 12; ++l)
        runs.push_back({"libdeflate -" + std::to_string(l), "libdeflate-gzip",
                        "libdeflate-gzip -c -" + std::to_string(l) + " '" + in + "' > '" + out + "'", false});
    runs.push_back({"zopfli", "zopfli", "zopfli --deflate -c '" + in + "' > '" + out + "'", true});
    for (int l : {1, 5, 9})
        runs.push_back({"7z -mx=" + std::to_string(l), "7z",
                        "rm -f '" + out + "' && 7z a -tgzip -mx=" + std::to_string(l) + " '" + out + "' '" + in +
                            "' >/dev/null 2>&1",
                        false});
    return runs;
}

// Runs r (on the data written to its input); empty when it fails.
std::vector<uint8_t> run_deflater(const Run& r, const std::string& out) {
    // A nonzero status gives an empty result, even if the command left partial output behind.
    if (std::system(r.command.c_str()) != 0) return {};
    std::vector<uint8_t> bytes = slurp(out);
    return r.raw ? bytes : gzip_body(bytes);
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct ZlibSetting {
    int level, window_bits, mem_level, strategy;
    const char* strategy_name;
};
// Names built from these rows must stay distinct, since lookup by name takes the first match. The
// rows vary level, window, memory level and strategy, and end with level 0, which only stores.
const ZlibSetting ZLIB_SETTINGS[] = {
    {1, 15, 8, Z_DEFAULT_STRATEGY, "default"}, {2, 15, 8, Z_DEFAULT_STRATEGY, "default"},
    {4, 15, 8, Z_DEFAULT_STRATEGY, "default"}, {6, 15, 8, Z_DEFAULT_STRATEGY, "default"},
    {9, 15, 8, Z_DEFAULT_STRATEGY, "default"}, {9, 15, 9, Z_DEFAULT_STRATEGY, "default"},
    {6, 12, 5, Z_DEFAULT_STRATEGY, "default"}, {6, 10, 1, Z_DEFAULT_STRATEGY, "default"},
    {6, 15, 8, Z_FILTERED, "filtered"},        {9, 13, 7, Z_FILTERED, "filtered"},
    {6, 15, 8, Z_HUFFMAN_ONLY, "huffman"},     {6, 15, 8, Z_RLE, "rle"},
    {6, 15, 8, Z_FIXED, "fixed"},              {0, 15, 8, Z_DEFAULT_STRATEGY, "default"},
};

// Level 6, window 15 and memory level 8 with the default strategy give "zlib 6/15/8 default".
std::string zlib_name(const ZlibSetting& s) {
    return "zlib " + std::to_string(s.level) + "/" + std::to_string(s.window_bits) + "/" + std::to_string(s.mem_level) +
           " " + s.strategy_name;
}

}  // namespace

std::vector<MadeStream> external_deflate_streams(const std::vector<uint8_t>& data,
                                                 const std::string& scratch_dir,
                                                 std::vector<std::string>& missing) {
    // The list is emptied first so that repeated calls with the same vector do not pile up
    // duplicates.
    missing.clear();
    const std::string in = scratch_dir + "/sample";
    const std::string out = scratch_dir + "/sample.out";
    write_file(in, data);
    for (const char* p : PROGRAMS)
        if (!installed(p)) missing.push_back(p);
    std::vector<MadeStream> made;
    for (const Run& r : external_runs(in, out)) {
        bool have = true;
        for (const std::string& m : missing) have = have && m != r.program;
        if (!have) continue;
        std::vector<uint8_t> bytes = run_deflater(r, out);
        // A program that is installed but fails is left out of the result without being listed in
        // missing.
        if (!bytes.empty()) made.push_back({r.name, std::move(bytes)});
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return made;
}

std::vector<std::string> deflater_names() {
    std::vector<std::string> names;
    // Only the names are used, so empty paths will do and no command runs. Programs that are not
    // installed are listed too.
    for (const Run& r : external_runs("", "")) names.push_back(r.name);
    for (const ZlibSetting& s : ZLIB_SETTINGS) names.push_back(zlib_name(s));
    return names;
}

bool deflate_by_name(const std::string& deflater, const std::vector<uint8_t>& data, const std::string& scratch_dir,
                     std::vector<uint8_t>& out) {
    // zlib names are tried first and need no scratch files. For the rest, false covers an unknown
    // name, a program that is not installed and a failed run alike.
    for (const ZlibSetting& s : ZLIB_SETTINGS)
        if (zlib_name(s) == deflater) {
            out = zlib_raw_deflate(data, s.level, s.window_bits, s.mem_level, s.strategy);
            return !out.empty();
        }
    const std::string in = scratch_dir + "/sample";
    const std::string made = scratch_dir + "/sample.out";
    for (const Run& r : external_runs(in, made)) {
        if (r.name != deflater) continue;
        if (!installed(r.program)) return false;
        write_file(in, data);
        out = run_deflater(r, made);
        std::remove(in.c_str());
        std::remove(made.c_str());
        return !out.empty();
    }
    return false;
}

std::vector<uint8_t> zlib_raw_deflate(const std::vector<uint8_t>& data, int level, int window_bits,
                                      int mem_level, int strategy) {
    ZlibCompatDeflater d;
    // Incompressible input grows when deflated, so the buffer has an eighth more plus 1024 bytes:
    // 8000 bytes get 10024. len goes in as the capacity and comes back as the length produced.
    size_t len = data.size() + data.size() / 8 + 1024;
    std::vector<uint8_t> out(len);
    if (deflate_whole(d, DeflateSettings{level, window_bits, mem_level, strategy, true}, data.data(), data.size(), out.data(),
                    len) != DEFLATE_ENDED)
        return {};
    out.resize(len);
    return out;
}

std::vector<MadeStream> zlib_deflate_streams(const std::vector<uint8_t>& data) {
    std::vector<MadeStream> made;
    // A setting that fails still adds an entry, with empty bytes, so the result keeps the order
    // and size of the table.
    for (const ZlibSetting& s : ZLIB_SETTINGS)
        made.push_back({zlib_name(s), zlib_raw_deflate(data, s.level, s.window_bits, s.mem_level, s.strategy)});
    return made;
}

std::vector<SampleStreams> every_deflate_stream(size_t size, uint32_t seed, const std::string& scratch_dir,
                                                std::vector<std::string>& missing) {
    std::vector<SampleStreams> all;
    for (SampleKind kind : {SAMPLE_TEXT, SAMPLE_CONTENT, SAMPLE_IMAGE, SAMPLE_NOISE}) {
        SampleStreams s{kind, sample_data(kind, size, seed), {}};
        // Each call refills missing, so after the loop it holds what the last sample's check
        // found.
        s.streams = external_deflate_streams(s.data, scratch_dir, missing);
        for (MadeStream& m : zlib_deflate_streams(s.data)) s.streams.push_back(std::move(m));
        all.push_back(std::move(s));
    }
    return all;
}
