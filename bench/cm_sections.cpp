// cm_sections.cpp - the context-mixing coder against xz -9e and the LZMA2 sections, per section kind
//
// Usage: kwx_cm_bench [-j JOBS] [-f FORMAT] [-m MEM_LOG] [--no-xz] [--chunk MIB [--full | --no-prime]]
//                     [--dump DIR | --sections DIR] [PDF or folder ...]
// (default: the shared corpus). Each PDF is split into an archival container, whose sections are
// read back decoded. Per section kind and in total it prints the decoded bytes, the container's
// LZMA2 section bytes, xz -9e of each section whole (liblzma's preset 9 extreme with the .xz
// framing, as the xz program writes it) and its seconds, and the coder's bytes with its encode and
// decode seconds (CPU time of the thread that ran it). Every coded section is decoded and compared.
// With --chunk the coder codes each section in chunks of that many MiB, each primed with the
// chunk before it through the match model (--full: every model; --no-prime: none), as a parallel
// writer would (--chunk 1 --no-prime is what the archival split does). --dump writes every
// section to DIR as NAME.KIND; --sections reads them back from there instead of splitting the
// PDFs (which still name the files). -f picks the coder's stream format.
#include <dirent.h>
#include <lzma.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codecs/cm_coder.h"
#include "container/archive_format.h"
#include "container/cm_section.h"
#include "container/lzma_section.h"
#include "splitter/archive_split.h"
#include "bench_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* const KIND_NAMES[ARCHIVE_SECTION_COUNT] = {"records", "literal", "content", "fonts",
                                                       "images",  "other",   "binary"};

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The decoded sections of pdf's archival container, and its stored section sizes.
bool sections_of(const std::string& path, Bytes (&sections)[ARCHIVE_SECTION_COUNT],
                 uint64_t (&stored)[ARCHIVE_SECTION_COUNT]) {
    FilePtr in(std::fopen(path.c_str(), "rb"));
    FilePtr out(std::tmpfile());
    if (!in || !out) return false;
    DriverOptions options;
    options.threads = 1;
    options.archive = true;
    if (split_archive(in.get(), out.get(), options) != RESULT_OK) return false;
    uint8_t head[ARCHIVE_HEADER_SIZE_MAX];
    std::rewind(out.get());
    ArchiveHeader h;
    const size_t got = std::fread(head, 1, sizeof head, out.get());
    if (archive_header_decode(head, got, h) != HEADER_OK) return false;
    uint64_t offset = archive_header_size(h.version);
    for (unsigned k = 0; k < ARCHIVE_SECTION_COUNT; ++k) {
        const SectionEntry& e = h.sections[k];
        stored[k] = e.stored_size;
        sections[k].resize(e.data_size);
        if (e.coder == CODER_CM) {
            // A section the split already gave to the coder: its data back through the coder.
            CmDecodePool pool(1, uint64_t(1) << 22);
            CmSectionReader reader;
            if (reader.open(pool, out.get(), offset, e.stored_size, e.data_size, e.cm) != LZMA_SECTION_OK ||
                reader.read(sections[k].data(), sections[k].size()) != sections[k].size() ||
                reader.finish() != LZMA_SECTION_OK)
                return false;
        } else {
            LzmaSectionReader reader;
            if (reader.open(out.get(), offset, e.stored_size, e.data_size, e.stored_crc32, LZMA_V2_SHARE,
                            LzmaCoding{e.dict_size, e.lc, e.lp, e.pb}) != LZMA_SECTION_OK ||
                reader.read(sections[k].data(), sections[k].size()) != sections[k].size() ||
                reader.finish() != LZMA_SECTION_OK)
                return false;
        }
        offset += e.stored_size;
    }
    return true;
}

struct Totals {
    uint64_t files = 0, bytes = 0, lzma2 = 0, xz = 0, cm = 0;
    double xz_s = 0, enc_s = 0, dec_s = 0;
    void add(const Totals& o) {
        files += o.files;
        bytes += o.bytes;
        lzma2 += o.lzma2;
        xz += o.xz;
        cm += o.cm;
        xz_s += o.xz_s;
        enc_s += o.enc_s;
        dec_s += o.dec_s;
    }
};

struct Settings {
    CmParams params;
    bool xz = true;
    size_t chunk = 0;
    bool prime = true;  // chunks primed with the chunk before
    std::string dump;
    std::string sections;  // a folder of sections that --dump wrote, read instead of splitting PDFs
};

// The sections --dump wrote for one PDF (NAME.KIND in `folder`); false when none is there.
bool dumped_sections_of(const std::string& folder, const std::string& name, Bytes (&sections)[ARCHIVE_SECTION_COUNT],
                        uint64_t (&stored)[ARCHIVE_SECTION_COUNT]) {
    bool any = false;
    for (unsigned k = 0; k < ARCHIVE_SECTION_COUNT; ++k) {
        stored[k] = 0;
        sections[k].clear();
        if (bench_read_file(folder + "/" + name + "." + KIND_NAMES[k], sections[k])) any = true;
    }
    return any;
}


// Codes data with the coder, whole or in primed chunks; false when a decode differs.
bool cm_run(CmCoder& coder, const Settings& st, const Bytes& data, Totals& t) {
    const size_t chunk = st.chunk == 0 ? std::max<size_t>(data.size(), 1) : st.chunk;
    Bytes coded, back;
    for (size_t at = 0; at < data.size() || at == 0; at += chunk) {
        const size_t n = std::min(chunk, data.size() - at);
        const size_t prime_at = at >= chunk && st.prime ? at - chunk : at;
        double s0 = thread_seconds();
        if (coder.encode(st.params, data.data() + prime_at, at - prime_at, data.data() + at, n, coded) != CM_OK)
            return false;
        const double s1 = thread_seconds();
        back.assign(n, 0);
        const CmResult r = coder.decode(data.data() + prime_at, at - prime_at, coded.data(), coded.size(), back.data(), n);
        const double s2 = thread_seconds();
        if (r != CM_OK || !std::equal(back.begin(), back.end(), data.begin() + static_cast<std::ptrdiff_t>(at)))
            return false;
        t.cm += coded.size();
        t.enc_s += s1 - s0;
        t.dec_s += s2 - s1;
        if (data.empty()) break;
    }
    return true;
}

void print_row(const char* name, const Totals& t, bool xz) {
    const double mb = static_cast<double>(t.bytes) / 1e6;
    std::printf("%-8s %11llu %10llu ", name, static_cast<unsigned long long>(t.bytes),
                static_cast<unsigned long long>(t.lzma2));
    if (xz)
        std::printf("%10llu %7.2f ", static_cast<unsigned long long>(t.xz), t.xz_s);
    else
        std::printf("%10s %7s ", "-", "-");
    std::printf("%10llu %7.2f %7.2f %6.2f %6.2f", static_cast<unsigned long long>(t.cm), t.enc_s, t.dec_s,
                t.enc_s > 0 ? mb / t.enc_s : 0.0, t.dec_s > 0 ? mb / t.dec_s : 0.0);
    if (xz && t.xz > 0)
        std::printf(" %+6.1f%%", 100.0 * (static_cast<double>(t.cm) / static_cast<double>(t.xz) - 1));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    Settings st;
    unsigned jobs = 4;
    std::vector<std::string> pdfs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-j" && i + 1 < argc) {
            jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (a == "-m" && i + 1 < argc) {
            st.params.mem_log = static_cast<uint8_t>(std::atoi(argv[++i]));
        } else if (a == "--no-xz") {
            st.xz = false;
        } else if (a == "--no-prime") {
            st.prime = false;
        } else if (a == "--full") {
            st.params.priming = CM_PRIME_FULL;
        } else if (a == "--chunk" && i + 1 < argc) {
            st.chunk = static_cast<size_t>(std::atof(argv[++i]) * 1048576.0);
        } else if (a == "--dump" && i + 1 < argc) {
            st.dump = argv[++i];
        } else if (a == "--sections" && i + 1 < argc) {
            st.sections = argv[++i];
        } else if (a == "-f" && i + 1 < argc) {
            st.params.format = static_cast<uint8_t>(std::atoi(argv[++i]));
        } else {
            for (const std::string& f : bench_pdfs_in(a)) pdfs.push_back(f);
        }
    }
    if (pdfs.empty()) pdfs = bench_pdfs_in(KWX_CORPUS_DIR);

    Totals kinds[ARCHIVE_SECTION_COUNT];
    std::mutex lock;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        CmCoder coder;
        for (size_t i; (i = next++) < pdfs.size();) {
            Bytes sections[ARCHIVE_SECTION_COUNT];
            uint64_t stored[ARCHIVE_SECTION_COUNT];
            const std::string base = pdfs[i].substr(pdfs[i].find_last_of('/') + 1);
            if (st.sections.empty() ? !sections_of(pdfs[i], sections, stored)
                                    : !dumped_sections_of(st.sections, base, sections, stored)) {
                std::fprintf(stderr, "%s: no archival container\n", pdfs[i].c_str());
                failed = true;
                continue;
            }
            Totals mine[ARCHIVE_SECTION_COUNT];
            for (unsigned k = 0; k < ARCHIVE_SECTION_COUNT; ++k) {
                Totals& t = mine[k];
                t.files = 1;
                t.bytes = sections[k].size();
                t.lzma2 = stored[k];
                if (!st.dump.empty()) {
                    FilePtr f(std::fopen((st.dump + "/" + base + "." + KIND_NAMES[k]).c_str(), "wb"));
                    if (f) std::fwrite(sections[k].data(), 1, sections[k].size(), f.get());
                }
                if (st.xz) {
                    const double s0 = thread_seconds();
                    t.xz = bench_xz9e_size(sections[k]);
                    t.xz_s = thread_seconds() - s0;
                }
                if (!cm_run(coder, st, sections[k], t)) {
                    std::fprintf(stderr, "%s: %s does not code back\n", pdfs[i].c_str(), KIND_NAMES[k]);
                    failed = true;
                }
            }
            std::lock_guard<std::mutex> g(lock);
            for (unsigned k = 0; k < ARCHIVE_SECTION_COUNT; ++k) kinds[k].add(mine[k]);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < jobs; ++j) threads.emplace_back(worker);
    for (std::thread& th : threads) th.join();

    std::printf("%zu PDFs, format %u, mem_log %u, %s%s\n", pdfs.size(), st.params.format, st.params.mem_log,
                !st.prime ? "no priming" : st.params.priming == CM_PRIME_FULL ? "full priming" : "match priming",
                st.chunk ? (", chunks of " + std::to_string(st.chunk) + " bytes").c_str() : ", sections whole");
    std::printf("%-8s %11s %10s %10s %7s %10s %7s %7s %6s %6s %7s\n", "kind", "bytes", "lzma2", "xz-9e", "xz s", "cm",
                "enc s", "dec s", "MB/s", "dMB/s", "cm/xz");
    Totals all;
    for (unsigned k = 0; k < ARCHIVE_SECTION_COUNT; ++k) {
        print_row(KIND_NAMES[k], kinds[k], st.xz);
        all.add(kinds[k]);
    }
    print_row("total", all, st.xz);
    return failed ? 1 : 0;
}
