// jpeg_corpus.cpp - the JPEG recompressor over every /DCTDecode stream of a folder of PDFs
//
// Usage: kwx_jpeg_bench [--no-xz] [--stages] [PDF or folder ...]   (default: the shared corpus)
// Per stream: compress, rebuild and compare, timed on this one thread; and xz -9e of the same
// stream (liblzma, preset 9 extreme, the .xz format). Prints the streams found, how many rebuilt
// byte for byte and how many were refused, by reason; the bytes after recompression (refused
// streams counted as found) and after xz -9e, both as a share of the JPEG bytes; and MB of JPEG
// per second of this process's CPU time (wall time is no measure on a shared machine) for
// compression (which includes its check) and for the rebuild. --stages adds the CPU milliseconds
// per MB of each stage, run apart on the streams that rebuild: taking the file apart, writing it
// again against the original (the check), the model's coding and decoding of the coefficients,
// and writing the file from them. A digest of every compressed stream shows whether a change
// to the coder kept its output.
#include <dirent.h>
#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/jpeg_codec.h"
#include "codecs/jpeg_model.h"
#include "support/dct_streams.h"
#include "bench_files.h"

namespace {

using Bytes = std::vector<uint8_t>;




double seconds(std::clock_t a, std::clock_t b) { return static_cast<double>(b - a) / CLOCKS_PER_SEC; }

const char* reason_name(JpegReason r) {
    switch (r) {
    case JPEG_REASON_NONE: return "none";
    case JPEG_REASON_NOT_JPEG: return "not a JPEG";
    case JPEG_REASON_ARITHMETIC: return "arithmetic coding";
    case JPEG_REASON_OTHER_PROCESS: return "lossless or hierarchical";
    case JPEG_REASON_DAMAGED: return "damaged";
    case JPEG_REASON_LAYOUT: return "layout";
    case JPEG_REASON_TOO_LARGE: return "too large";
    case JPEG_REASON_PADDING: return "mixed padding";
    case JPEG_REASON_NOT_REPRODUCED: return "not reproduced";
    case JPEG_REASON_NO_MEMORY: return "no memory";
    case JPEG_REASON_COUNT: break;
    }
    return "?";
}

// CPU seconds of each stage of the codec on one file, added up.
struct Stages {
    double split_s = 0, check_s = 0, encode_s = 0, decode_s = 0, join_s = 0;
    JpegImage img;
    JpegModelPtr model = jpeg_model_new();
    Bytes skeleton, coded, back;

    // False when the file does not rebuild through the stages as the codec would.
    bool run(const Bytes& jpeg) {
        if (!model) return false;
        const std::clock_t t0 = std::clock();
        if (jpeg_split(jpeg.data(), jpeg.size(), img, skeleton) != JPEG_REASON_NONE) return false;
        const std::clock_t t1 = std::clock();
        JpegOut check;
        check.expect = jpeg.data();
        check.cap = jpeg.size();
        if (!jpeg_join(skeleton.data(), skeleton.size(), img, check) || check.bad) return false;
        const std::clock_t t2 = std::clock();
        coded.clear();
        RangeEncoder enc(coded);
        if (!jpeg_model_encode(img, enc, *model)) return false;
        enc.finish();
        const std::clock_t t3 = std::clock();
        std::fill(img.coef.get(), img.coef.get() + img.blocks * 64, int16_t{0});
        RangeDecoder dec(coded.data(), coded.size());
        if (!jpeg_model_decode(img, dec, *model) || !dec.used_up()) return false;
        const std::clock_t t4 = std::clock();
        back.resize(jpeg.size());
        JpegOut out;
        out.out = back.data();
        out.cap = back.size();
        if (!jpeg_join(skeleton.data(), skeleton.size(), img, out) || out.bad) return false;
        const std::clock_t t5 = std::clock();
        split_s += seconds(t0, t1);
        check_s += seconds(t1, t2);
        encode_s += seconds(t2, t3);
        decode_s += seconds(t3, t4);
        join_s += seconds(t4, t5);
        return back == jpeg;
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool with_xz = true, stages = false;
    std::vector<std::string> pdfs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-xz") == 0) with_xz = false;
        else if (std::strcmp(argv[i], "--stages") == 0) stages = true;
        else for (const std::string& f : bench_pdfs_in(argv[i])) pdfs.push_back(f);
    }
    if (pdfs.empty()) pdfs = bench_pdfs_in(KWX_CORPUS_DIR);
    Stages stage;
    size_t files = 0, streams = 0, reproduced = 0, wrong = 0, failed = 0;
    size_t refused[JPEG_REASON_COUNT] = {};
    uint64_t jpeg_bytes = 0, reproduced_bytes = 0, packed_bytes = 0, xz_bytes = 0;
    uint64_t digest = 0xCBF29CE484222325u;  // FNV-1a over the compressed streams in turn
    double enc_s = 0, dec_s = 0;
    Bytes pdf, packed, back;
    JpegCodec codec;
    for (const std::string& path : pdfs) {
        if (!bench_read_file(path, pdf)) continue;
        const std::vector<DctStream> found = dct_streams(pdf);
        if (!found.empty()) ++files;
        for (const DctStream& s : found) {
            const Bytes jpeg(pdf.begin() + static_cast<std::ptrdiff_t>(s.offset),
                             pdf.begin() + static_cast<std::ptrdiff_t>(s.offset + s.length));
            ++streams;
            jpeg_bytes += jpeg.size();
            if (with_xz) xz_bytes += bench_xz9e_size(jpeg);
            JpegReason why = JPEG_REASON_NONE;
            const std::clock_t t0 = std::clock();
            const JpegResult r = codec.compress(jpeg.data(), jpeg.size(), packed, why);
            const std::clock_t t1 = std::clock();
            if (r != JPEG_OK) {
                if (r == JPEG_UNSUPPORTED) ++refused[why];
                else ++failed;
                packed_bytes += jpeg.size();
                continue;
            }
            for (const uint8_t b : packed) digest = (digest ^ b) * 0x100000001B3u;
            back.resize(jpeg.size());
            size_t back_len = back.size();
            const std::clock_t t2 = std::clock();
            const JpegResult d = codec.decompress(packed.data(), packed.size(), back.data(), back_len);
            const std::clock_t t3 = std::clock();
            if (d != JPEG_OK || back != jpeg) {
                ++wrong;
                std::printf("NOT REBUILT: %s at %zu\n", path.c_str(), s.offset);
            }
            if (stages && !stage.run(jpeg)) {
                ++wrong;
                std::printf("STAGES NOT REBUILT: %s at %zu\n", path.c_str(), s.offset);
            }
            ++reproduced;
            reproduced_bytes += jpeg.size();
            packed_bytes += packed.size();
            enc_s += seconds(t0, t1);
            dec_s += seconds(t2, t3);
        }
    }
    const double mb = static_cast<double>(reproduced_bytes) / 1e6;
    const double all = jpeg_bytes ? static_cast<double>(jpeg_bytes) : 1.0;
    std::printf("PDFs with JPEG streams   %zu\n", files);
    std::printf("JPEG streams             %zu (%llu bytes)\n", streams, static_cast<unsigned long long>(jpeg_bytes));
    std::printf("rebuilt byte for byte    %zu (%llu bytes)\n", reproduced, static_cast<unsigned long long>(reproduced_bytes));
    for (int r = 1; r < JPEG_REASON_COUNT; ++r)
        if (refused[r]) std::printf("refused: %-16s %zu\n", reason_name(static_cast<JpegReason>(r)), refused[r]);
    if (failed) std::printf("failed (no memory)       %zu\n", failed);
    if (wrong) std::printf("REBUILT WRONG            %zu\n", wrong);
    std::printf("recompressed             %llu bytes, %.4f of the JPEG bytes\n",
                static_cast<unsigned long long>(packed_bytes), static_cast<double>(packed_bytes) / all);
    std::printf("digest                   %016llx\n", static_cast<unsigned long long>(digest));
    if (with_xz)
        std::printf("xz -9e                   %llu bytes, %.4f of the JPEG bytes\n",
                    static_cast<unsigned long long>(xz_bytes), static_cast<double>(xz_bytes) / all);
    std::printf("compress                 %.2f MB/s of CPU time (one thread, the check included)\n", enc_s > 0 ? mb / enc_s : 0.0);
    std::printf("rebuild                  %.2f MB/s of CPU time (one thread)\n", dec_s > 0 ? mb / dec_s : 0.0);
    if (stages && mb > 0)
        std::printf("ms per MB                split %.1f, check %.1f, model %.1f and %.1f back, join %.1f\n",
                    stage.split_s / mb * 1e3, stage.check_s / mb * 1e3, stage.encode_s / mb * 1e3,
                    stage.decode_s / mb * 1e3, stage.join_s / mb * 1e3);
    return wrong ? 1 : 0;
}
