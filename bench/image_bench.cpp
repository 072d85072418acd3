// image_bench.cpp - the image coder against LZMA2 on the decoded Flate images of a PDF folder
//
// Usage: kwx_image_bench [-q] [-i] [PDF or folder ...]   (default: the shared corpus)
// Finds every stream whose dictionary says /Subtype /Image and /FlateDecode, inflates it, reads
// its layout from the dictionary, and groups the images by kind. Per kind: images, decoded
// bytes, xz -9e of the kind's decoded data joined, LZMA2 on the same in 2 MiB chunks at high
// effort (as archive format version 1 had it) and as the -x image section codes it now (one
// stream primed part by part), the image coder's bytes (each image alone, and with an image met
// before byte for byte counted once, as a reference to it would cost nearly nothing; the ratios
// are of the latter), and the speed both ways of the coder and of the -x section's LZMA2, in
// CPU time; every image coded is decoded and compared. Images whose layout does not read are
// counted apart. -q leaves out the line per file, -i adds one per image with its layout and
// its own LZMA2 size.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codecs/flate.h"
#include "codecs/image_coder.h"
#include "container/lzma_section.h"
#include "splitter/image_dict.h"
#include "support/pdf_images.h"
#include "bench_files.h"

namespace {

using Bytes = std::vector<uint8_t>;




// The archive's image section on b: raw LZMA2 per 2 MiB chunk, high effort.
uint64_t section_size(const Bytes& b) {
    uint64_t total = 0;
    Bytes out;
    for (size_t at = 0; at < b.size(); at += LZMA_CHUNK) {
        const size_t n = std::min<size_t>(LZMA_CHUNK, b.size() - at);
        if (lzma_chunk_compress(b.data() + at, n, lzma_dict_for(n, static_cast<uint32_t>(LZMA_CHUNK)), LZMA_EFFORT_HIGH,
                                out) != LZMA_SECTION_OK)
            return 0;
        total += out.size();
    }
    return total;
}

// CPU seconds of this process since t0: wall time is no measure on a shared machine.
double bench_cpu_seconds(std::clock_t t0) { return static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC; }

// The -x image section's coding on b: one LZMA2 stream with the split's image settings (a dictionary
// of up to 8 MiB, depth 16, nice_len 64), coded in parts of 6 MiB each primed with the 8 MiB before
// it; the CPU seconds of both directions are added to enc_s and dec_s.
uint64_t x_section_size(const Bytes& b, double& enc_s, double& dec_s) {
    constexpr size_t PART = 6u << 20, WINDOW = 8u << 20;
    LzmaCoding c;
    c.dict = lzma_dict_for(b.size(), static_cast<uint32_t>(WINDOW));
    LzmaTuning t;
    t.depth = 16;
    Bytes out, part;
    std::clock_t t0 = std::clock();
    for (size_t at = 0; at < b.size() || at == 0; at += PART) {
        const size_t n = std::min(PART, b.size() - at), prefix = std::min<size_t>(at, c.dict);
        if (lzma_primed_compress(b.data() + at - prefix, prefix, b.data() + at, n, c, t, at + n >= b.size(), part) !=
            LZMA_SECTION_OK)
            return 0;
        out.insert(out.end(), part.begin(), part.end());
        if (b.empty()) break;
    }
    enc_s += bench_cpu_seconds(t0);
    lzma_options_lzma opt{};
    opt.dict_size = c.dict;
    opt.lc = c.lc;
    opt.lp = c.lp;
    opt.pb = c.pb;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes back(b.size());
    size_t in_pos = 0, out_pos = 0;
    t0 = std::clock();
    const lzma_ret r = lzma_raw_buffer_decode(filters, nullptr, out.data(), &in_pos, out.size(), back.data(), &out_pos,
                                              back.size());
    dec_s += bench_cpu_seconds(t0);
    if ((r != LZMA_OK && r != LZMA_STREAM_END) || out_pos != b.size() || back != b) return 0;
    return out.size();
}

struct Kind {
    uint64_t images = 0, bytes = 0, timed_bytes = 0, coded = 0, coded_once = 0, repeats = 0, failed = 0;
    double enc_s = 0, dec_s = 0, lz_enc_s = 0, lz_dec_s = 0;
    uint64_t x_lzma = 0;
    Bytes joined;
};

std::string kind_of(const ImageGeometry& g) {
    if (g.indexed) return g.bits == 8 ? "indexed8" : "indexed<8";
    if (g.bits == 1) return g.components == 1 ? "1-bit" : "1-bit multi";
    if (g.bits < 8) return "2/4-bit";
    std::string name = g.components == 1 ? "gray" : g.components == 3 ? "rgb" : g.components == 4 ? "cmyk" : "other";
    name += g.bits == 16 ? "16" : "8";
    if (g.predictor == IMAGE_PREDICTOR_PNG) name += " png";
    if (g.predictor == IMAGE_PREDICTOR_TIFF) name += " tiff";
    return name;
}


}  // namespace

int main(int argc, char** argv) {
    bool quiet = false, per_image = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-q") == 0)
            quiet = true;
        else if (std::strcmp(argv[i], "-i") == 0)
            per_image = true;
        else
            args.push_back(argv[i]);
    }
    if (args.empty()) args.push_back(KWX_CORPUS_DIR);
    std::map<std::string, Kind> kinds;
    std::map<uint64_t, size_t> coded_before;  // by a hash of the layout and data
    Kind unread;
    Bytes pdf, decoded, coded, back;
    for (const std::string& arg : args) {
        for (const std::string& path : bench_pdfs_in(arg)) {
            if (!bench_read_file(path, pdf)) continue;
            uint64_t file_bytes = 0, file_coded = 0;
            for (const PdfImageStream& s : pdf_image_streams(pdf)) {
                if (!pdf_image_inflate(pdf, s, decoded)) continue;
                const uint32_t out_len = static_cast<uint32_t>(decoded.size());
                ImageGeometry g;
                if (!image_dict_geometry(&pdf[s.dict_at], s.dict_len, out_len, g)) {
                    ++unread.images;
                    if (getenv("KWX_IMAGE_BENCH_DEBUG"))
                        std::printf("unread %u: %.*s\n", out_len, int(std::min<size_t>(s.dict_len, 300)), reinterpret_cast<const char*>(&pdf[s.dict_at]));
                    unread.bytes += out_len;
                    continue;
                }
                Kind& k = kinds[kind_of(g)];
                ++k.images;
                k.bytes += out_len;
                k.joined.insert(k.joined.end(), decoded.begin(), decoded.end());
                // An image met before, byte for byte, is coded again only in the "each" column.
                uint64_t h = 14695981039346656037ull ^ (uint64_t{g.columns} << 32 | g.rows);
                for (uint8_t v : decoded) h = (h ^ v) * 1099511628211ull;
                const auto seen = coded_before.find(h);
                if (seen != coded_before.end()) {
                    ++k.repeats;
                    k.coded += seen->second;
                    continue;
                }
                coded.clear();
                k.timed_bytes += out_len;
                std::clock_t t0 = std::clock();
                const ImageResult r = image_encode(g, decoded.data(), decoded.size(), coded);
                k.enc_s += bench_cpu_seconds(t0);
                if (r != IMAGE_OK) {
                    ++k.failed;
                    continue;
                }
                back.assign(decoded.size(), 0);
                t0 = std::clock();
                const ImageResult d = image_decode(coded.data(), coded.size(), back.data(), back.size());
                k.dec_s += bench_cpu_seconds(t0);
                if (d != IMAGE_OK || back != decoded) {
                    ++k.failed;
                    std::printf("MISMATCH %s at %zu\n", path.c_str(), s.body_at);
                }
                k.coded += coded.size();
                k.coded_once += coded.size();
                coded_before[h] = coded.size();
                if (per_image)
                    std::printf("  %ux%u c%u b%u p%d i%d %10zu lzma %9llu coder %9zu\n", g.columns, g.rows, g.components, g.bits,
                                int(g.predictor), int(g.indexed), decoded.size(),
                                static_cast<unsigned long long>(section_size(decoded)), coded.size());
                file_bytes += out_len;
                file_coded += coded.size();
            }
            if (!quiet && file_bytes)
                std::printf("%-60s %10llu -> %9llu\n", path.substr(path.rfind('/') + 1).c_str(),
                            static_cast<unsigned long long>(file_bytes), static_cast<unsigned long long>(file_coded));
        }
    }
    std::printf("\n%-14s %6s %6s %11s %10s %10s %10s %10s %10s %7s %7s %7s %7s %7s %7s\n", "kind", "images", "again", "decoded",
                "xz -9e", "LZMA2", "-x LZMA2", "coder", "coder 1x", "/xz", "/LZMA2", "enc MB/s", "dec MB/s", "lz enc", "lz dec");
    auto rate = [](uint64_t bytes, double s) { return s > 0 ? double(bytes) / 1e6 / s : 0.0; };
    Kind all;
    uint64_t all_xz = 0, all_lzma = 0;
    for (auto& [name, k] : kinds) {
        const uint64_t xz = bench_xz9e_size(k.joined);
        const uint64_t lz = section_size(k.joined);
        k.x_lzma = x_section_size(k.joined, k.lz_enc_s, k.lz_dec_s);
        all.x_lzma += k.x_lzma;
        all.lz_enc_s += k.lz_enc_s;
        all.lz_dec_s += k.lz_dec_s;
        all_xz += xz;
        all_lzma += lz;
        all.images += k.images;
        all.bytes += k.bytes;
        all.coded += k.coded;
        all.coded_once += k.coded_once;
        all.timed_bytes += k.timed_bytes;
        all.repeats += k.repeats;
        all.failed += k.failed;
        all.enc_s += k.enc_s;
        all.dec_s += k.dec_s;
        std::printf("%-14s %6llu %6llu %11llu %10llu %10llu %10llu %10llu %10llu %7.3f %7.3f %7.2f %7.2f %7.2f %7.2f%s\n",
                    name.c_str(), static_cast<unsigned long long>(k.images), static_cast<unsigned long long>(k.repeats),
                    static_cast<unsigned long long>(k.bytes), static_cast<unsigned long long>(xz), static_cast<unsigned long long>(lz),
                    static_cast<unsigned long long>(k.x_lzma), static_cast<unsigned long long>(k.coded),
                    static_cast<unsigned long long>(k.coded_once), xz > 0 ? double(k.coded_once) / double(xz) : 0.0,
                    lz ? double(k.coded_once) / double(lz) : 0.0, rate(k.timed_bytes, k.enc_s), rate(k.timed_bytes, k.dec_s),
                    rate(k.bytes, k.lz_enc_s), rate(k.bytes, k.lz_dec_s), k.failed ? "  FAILED" : "");
        k.joined = Bytes();
    }
    std::printf("%-14s %6llu %6llu %11llu %10llu %10llu %10llu %10llu %10llu %7.3f %7.3f %7.2f %7.2f %7.2f %7.2f\n", "all",
                static_cast<unsigned long long>(all.images), static_cast<unsigned long long>(all.repeats),
                static_cast<unsigned long long>(all.bytes), static_cast<unsigned long long>(all_xz),
                static_cast<unsigned long long>(all_lzma), static_cast<unsigned long long>(all.x_lzma),
                static_cast<unsigned long long>(all.coded), static_cast<unsigned long long>(all.coded_once),
                all_xz ? double(all.coded_once) / double(all_xz) : 0.0, all_lzma ? double(all.coded_once) / double(all_lzma) : 0.0,
                rate(all.timed_bytes, all.enc_s), rate(all.timed_bytes, all.dec_s), rate(all.bytes, all.lz_enc_s),
                rate(all.bytes, all.lz_dec_s));
    std::printf("layout not read: %llu images, %llu decoded bytes; failed round trips: %llu\n",
                static_cast<unsigned long long>(unread.images), static_cast<unsigned long long>(unread.bytes),
                static_cast<unsigned long long>(all.failed));
    return all.failed ? 1 : 0;
}
