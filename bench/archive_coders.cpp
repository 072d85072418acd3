// archive_coders.cpp - what the archival split's data coders make of a PDF folder's JPEG files and images
//
// Usage: kwx_archive_coders [-q] [-T N] [PDF or folder ...]   (default: the shared corpus)
// Splits each PDF into an archival container in memory's place (a temporary file) and prints
// per file and in total: the PDF's bytes, the container's, the JPEG files recompressed (their
// bytes before and after) and kept as found by reason, and the decoded images coded by the
// image coder (before and after) or left to the section coder. -q prints the totals only; -T
// sets the threads of each split (0, the default: one per core).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "splitter/archive_split.h"
#include "bench_files.h"

namespace {

const char* const REASONS[JPEG_REASON_COUNT] = {"not smaller", "not JPEG", "arithmetic", "other process", "damaged",
                                                "layout",      "too large", "padding",   "not reproduced", "no memory"};

struct Total {
    uint64_t files = 0, pdf = 0, container = 0;
    double seconds = 0;
    ArchiveCoderCounts c;
    void add(const ArchiveCoderCounts& a) {
        c.jpeg_coded += a.jpeg_coded;
        c.jpeg_in += a.jpeg_in;
        c.jpeg_out += a.jpeg_out;
        for (int i = 0; i < JPEG_REASON_COUNT; ++i) c.jpeg_kept[i] += a.jpeg_kept[i];
        c.jpeg_kept_bytes += a.jpeg_kept_bytes;
        c.images_coded += a.images_coded;
        c.image_in += a.image_in;
        c.image_out += a.image_out;
        c.images_kept += a.images_kept;
        c.images_kept_bytes += a.images_kept_bytes;
    }
};

double ratio(uint64_t a, uint64_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; }

void print(const char* name, uint64_t pdf, uint64_t container, double seconds, const ArchiveCoderCounts& c) {
    std::printf("%s: pdf %llu container %llu (%.4f) %.2f s; jpeg %llu coded %llu -> %llu (%.4f), kept %llu bytes",
                name, static_cast<unsigned long long>(pdf), static_cast<unsigned long long>(container),
                ratio(container, pdf), seconds, static_cast<unsigned long long>(c.jpeg_coded),
                static_cast<unsigned long long>(c.jpeg_in), static_cast<unsigned long long>(c.jpeg_out),
                ratio(c.jpeg_out, c.jpeg_in), static_cast<unsigned long long>(c.jpeg_kept_bytes));
    for (int i = 0; i < JPEG_REASON_COUNT; ++i)
        if (c.jpeg_kept[i]) std::printf(" [%s %llu]", REASONS[i], static_cast<unsigned long long>(c.jpeg_kept[i]));
    std::printf("; images %llu coded %llu -> %llu (%.4f), %llu kept (%llu bytes)\n",
                static_cast<unsigned long long>(c.images_coded), static_cast<unsigned long long>(c.image_in),
                static_cast<unsigned long long>(c.image_out), ratio(c.image_out, c.image_in),
                static_cast<unsigned long long>(c.images_kept), static_cast<unsigned long long>(c.images_kept_bytes));
}

}  // namespace

int main(int argc, char** argv) {
    bool quiet = false;
    unsigned threads = 0;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-q") == 0)
            quiet = true;
        else if (std::strcmp(argv[i], "-T") == 0 && i + 1 < argc)
            threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else
            paths.push_back(argv[i]);
    }
    if (paths.empty()) paths.push_back(KWX_CORPUS_DIR);
    Total total;
    for (const std::string& path : paths)
        for (const std::string& pdf : bench_pdfs_in(path)) {
            FILE* in = std::fopen(pdf.c_str(), "rb");
            FILE* out = platform_create_temp_file();
            if (!in || !out) {
                std::fprintf(stderr, "%s: cannot open\n", pdf.c_str());
                if (in) std::fclose(in);
                if (out) std::fclose(out);
                continue;
            }
            ArchiveCoderCounts counts;
            DriverOptions options;
            options.threads = threads;
            const auto start = std::chrono::steady_clock::now();
            const DriverResult r = split_archive(in, out, options, counts);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const int64_t pdf_size = platform_file_size(in), container = platform_file_size(out);
            std::fclose(in);
            std::fclose(out);
            if (r != RESULT_OK || pdf_size < 0 || container < 0) {
                std::fprintf(stderr, "%s: split failed (%d)\n", pdf.c_str(), static_cast<int>(r));
                continue;
            }
            ++total.files;
            total.pdf += static_cast<uint64_t>(pdf_size);
            total.container += static_cast<uint64_t>(container);
            total.seconds += seconds;
            total.add(counts);
            if (!quiet) print(pdf.c_str(), static_cast<uint64_t>(pdf_size), static_cast<uint64_t>(container), seconds, counts);
        }
    const std::string name = "total of " + std::to_string(total.files);
    print(name.c_str(), total.pdf, total.container, total.seconds, total.c);
    return 0;
}
