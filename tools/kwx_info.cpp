// kwx_info - prints a container's header and command stream summary, and compares two PDFs outside its recoded streams
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "container/byte_stream.h"
#include "container/container.h"
#include "container/format.h"
#include "container/listing.h"

namespace {

// Lists a container's command section, then prints its totals as text lines or uses the recoded
// ranges to compare two PDFs. Both modes go through summarize(), which fills the Summary that
// print_summary() or compare() reads afterwards. The comparison walks both PDFs in step, checking
// the bytes between ranges and skipping the ranges themselves. Errors go to stderr and results to
// stdout.
const char* const USAGE =
    "usage: kwx_info [--ranges] CONTAINER\n"
    "       kwx_info --compare A.pdf B.pdf CONTAINER\n"
    "  --ranges   also list [start, end) of every recoded stream in the rebuilt PDF\n"
    "  --compare  exit 0 when A and B have the rebuilt length and agree outside the recoded streams\n";

// Half-open, as offsets in the rebuilt PDF: start 100 and end 150 cover 50 bytes.
struct Range {
    uint64_t start, end;
    unsigned setting;
};

struct Summary {
    ContainerListing listing;
    // Counts recoded streams per setting; being a map, it prints them in ascending order of
    // setting.
    std::map<unsigned, uint64_t> settings;
    std::vector<Range> recodes;
    uint64_t output_bytes() const { return listing.pdf_bytes(); }
};

// Returns false so that summarize() can report and leave in one statement.
bool fail(const char* path, const char* what) {
    std::fprintf(stderr, "kwx_info: %s: %s\n", path, what);
    return false;
}

// Reads the header and walks the command section; false (with a message) when the
// container is unreadable or its parts do not add up.
bool summarize(const char* path, Summary& s) {
    FilePtr file(std::fopen(path, "rb"));
    if (!file) return fail(path, "cannot open");
    // The callback runs during the listing, so after a failure s may already hold some of the
    // ranges and counts.
    const ListResult r = list_container(file.get(), s.listing, [&s](uint64_t start, uint64_t end, unsigned setting) {
        s.recodes.push_back({start, end, setting});
        ++s.settings[setting];
    });
    switch (r) {
        case LIST_OK: return true;
        case LIST_NOT_CONTAINER: return fail(path, "not a container");
        case LIST_CORRUPTED: return fail(path, "the header and the command section do not add up");
        case LIST_READ_ERROR: return fail(path, "read error");
        case LIST_NO_MEMORY: return fail(path, "out of memory");
    }
    return false;
}

void print_summary(const char* path, const Summary& s, bool ranges) {
    // Indexed by entry number, so the order must follow the ENTRY_ constants. If ENTRY_LAST grew
    // without a new name here, the last slot would be a null pointer passed to %s.
    static const char* const names[ENTRY_LAST + 1] = {"", "text", "raw", "decoded", "commands"};
    std::printf("file %s\n", path);
    std::printf("container_bytes %llu\n", static_cast<unsigned long long>(s.listing.container_bytes));
    for (int i = ENTRY_FIRST; i <= ENTRY_LAST; ++i)
        std::printf("entry %d flag %u size %u %s\n", i, s.listing.flag[i], s.listing.size[i], names[i]);
    std::printf("text_records %llu text_bytes %llu\n", static_cast<unsigned long long>(s.listing.text_records),
                static_cast<unsigned long long>(s.listing.text_bytes));
    std::printf("raw_records %llu raw_streams %llu raw_bytes %llu\n",
                static_cast<unsigned long long>(s.listing.raw_records), static_cast<unsigned long long>(s.listing.raw_streams),
                static_cast<unsigned long long>(s.listing.raw_bytes));
    std::printf("recode_records %llu stored_bytes %llu decoded_bytes %llu\n",
                static_cast<unsigned long long>(s.recodes.size()), static_cast<unsigned long long>(s.listing.stored_bytes),
                static_cast<unsigned long long>(s.listing.decoded_bytes));
    for (const auto& [setting, count] : s.settings)
        std::printf("setting %u %llu\n", setting, static_cast<unsigned long long>(count));
    std::printf("output_bytes %llu\n", static_cast<unsigned long long>(s.output_bytes()));
    if (ranges)
        for (const Range& r : s.recodes)
            std::printf("recode %llu %llu %u\n", static_cast<unsigned long long>(r.start),
                        static_cast<unsigned long long>(r.end), r.setting);
}

struct Source {
    const char* path;
    FilePtr file;
    ByteReader in;
};

// Compares a and b over the next n bytes; at a difference sets where and returns false.
bool same_span(Source& a, Source& b, uint64_t n, uint64_t at, uint64_t& where) {
    // Static, so these large buffers stay off the stack, but two threads must not run this at
    // once.
    static uint8_t ba[65536], bb[65536];
    while (n != 0) {
        const size_t want = n < sizeof ba ? static_cast<size_t>(n) : sizeof ba;
        const size_t ga = a.in.read(ba, want), gb = b.in.read(bb, want);
        const size_t common = ga < gb ? ga : gb;
        // The bytes both reads delivered are compared before the lengths, so a differing byte is
        // reported ahead of a later early end.
        if (std::memcmp(ba, bb, common) != 0) {
            // The search needs no bound, as memcmp has just found a difference within common. With
            // at 1000 and the first mismatch at index 5, where becomes 1005.
            size_t i = 0;
            while (ba[i] == bb[i]) ++i;
            where = at + i;
            return false;
        }
        // An early end of either file counts as a difference, even if both stop at the same place.
        // If want is 100 and b delivers only 40 matching bytes, where is at + 40.
        if (ga != want || gb != want) {
            where = at + common;
            return false;
        }
        at += want;
        n -= want;
    }
    return true;
}

void skip_span(Source& src, uint64_t n) {
    static uint8_t sink[65536];
    while (n != 0) {
        const size_t want = n < sizeof sink ? static_cast<size_t>(n) : sizeof sink;
        if (src.in.read(sink, want) != want) return;  // a short file shows in the length check
        n -= want;
    }
}

// Puts the position back at the start, since compare() measures both files before it reads them. A
// failed ftell gives 0.
uint64_t file_size(FILE* f) {
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::rewind(f);
    return n < 0 ? 0 : static_cast<uint64_t>(n);
}

int compare(const char* path_a, const char* path_b, const Summary& s) {
    Source a{path_a, FilePtr(std::fopen(path_a, "rb")), {}}, b{path_b, FilePtr(std::fopen(path_b, "rb")), {}};
    for (Source* src : {&a, &b}) {
        if (!src->file || !src->in.open(src->file.get())) {
            std::fprintf(stderr, "kwx_info: %s: cannot open\n", src->path);
            return 2;
        }
    }
    int status = 0;
    // A wrong length sets the status but does not stop here, so the offset of a differing byte is
    // still reported.
    for (Source* src : {&a, &b}) {
        const uint64_t n = file_size(src->file.get());
        if (n != s.output_bytes()) {
            std::printf("%s: %llu bytes, the container rebuilds %llu\n", src->path,
                        static_cast<unsigned long long>(n), static_cast<unsigned long long>(s.output_bytes()));
            status = 1;
        }
    }
    uint64_t pos = 0, where = 0;
    bool same = true;
    // The ranges must be ascending and must not overlap, because r.start - pos is unsigned. With
    // ranges [100, 150) and [200, 260) and 300 output bytes, the loop compares 0 to 100 and 150 to
    // 200, and the call after it compares 260 to 300. Adjacent ranges give a span of zero, which
    // counts as equal.
    for (const Range& r : s.recodes) {
        if (!same_span(a, b, r.start - pos, pos, where)) {
            same = false;
            break;
        }
        skip_span(a, r.end - r.start);
        skip_span(b, r.end - r.start);
        pos = r.end;
    }
    if (same) same = same_span(a, b, s.output_bytes() - pos, pos, where);
    if (!same) {
        std::printf("differ at offset %llu, outside the recoded streams\n", static_cast<unsigned long long>(where));
        status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "--compare") {
        Summary s;
        // Status 2 means the comparison could not be made, as opposed to 1 for PDFs that do not
        // match.
        if (!summarize(argv[4], s)) return 2;
        return compare(argv[2], argv[3], s);
    }
    const bool ranges = !args.empty() && args[0] == "--ranges";
    // The size test must come first: it rejects an empty list before args.back() is touched. The
    // rfind matches only at position 0, so a last argument starting with "--" gets the usage text
    // instead of being opened as a file.
    if (args.size() != (ranges ? 2u : 1u) || args.back().rfind("--", 0) == 0) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const char* path = argv[argc - 1];
    Summary s;
    const bool ok = summarize(path, s);
    // Figures gathered before a failure are still printed if container_bytes was set; the exit
    // status is 1 all the same.
    if (s.listing.container_bytes != 0) print_summary(path, s, ranges);
    return ok ? 0 : 1;
}
