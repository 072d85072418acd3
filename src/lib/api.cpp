// api.cpp - the C API of kwx.h over the split and rebuild drivers
#include "kwx.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "codecs/internal_error.h"
#include "lib/endpoint_kinds.h"
#include "lib/endpoints.h"
#include "lib/input_kind.h"
#include "lib/container_facts.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "rebuilder/archive_rebuild.h"
#include "rebuilder/rebuilder.h"
#include "splitter/archive_split.h"
#include "splitter/splitter.h"

// Turns a caller's source, sink and options into one run of a split or rebuild driver and reports
// the outcome as a result code and a kwx_info. The compress, rebuild, test and read-info calls run
// inside guarded, which stops exceptions and hands the figures back on failure too. The first
// three share convert: it opens the input, tells the format from the first bytes, opens the
// output, runs the driver and finishes the output. Sources and sinks are plain descriptions built
// by small functions and opened only during the call. Callers set up kwx_info with its init
// function first, since its size field limits what is written back.
static_assert(KWX_CORRECTIONS_VERSION == VERSION_OF_CORRECTIONS, "one flag for the versions of corrections");

// from_driver casts without a table, so both enums must give a shared result the same number. If
// this value moves in only one of them, the build stops.
static_assert(static_cast<int>(KWX_ERR_OTHER_ZLIB) == static_cast<int>(RESULT_OTHER_ZLIB),
              "a driver's result is its kwx_result");

namespace {

// OP_TEST takes the same path as OP_REBUILD, with a null output in place of the sink.
enum Operation : int { OP_COMPRESS, OP_REBUILD, OP_TEST };

kwx_result from_driver(DriverResult r) { return static_cast<kwx_result>(r); }

// The caller's options over the defaults, as far as the caller's struct reaches.
bool read_options(const kwx_options* given, kwx_options& o) {
    // Defaults go in first, so a field beyond the end of a shorter caller's struct keeps its
    // default.
    kwx_options_init(&o);
    if (!given) return true;
    // The struct has to reach to the end of `mode` at least; a size left at 0 is refused here as
    // an invalid argument.
    if (given->size < offsetof(kwx_options, mode) + sizeof given->mode) return false;
    // Copies the smaller of the two sizes, so a longer struct is cut to the fields known here. The
    // copy also brings in the caller's size, which is why it is set again afterwards.
    std::memcpy(&o, given, std::min(given->size, sizeof o));
    o.size = sizeof o;
    // A C caller may have put any int there, which a C++ enum need not hold: read it as one.
    static_assert(sizeof o.mode == sizeof(int), "kwx_mode is an int");
    int mode;
    std::memcpy(&mode, &o.mode, sizeof mode);
    return mode == KWX_MODE_PLAIN || mode == KWX_MODE_ALL_STREAMS || mode == KWX_MODE_ARCHIVE;
}

// What a call found, handed to the caller's struct as far as it reaches.
void give_info(const kwx_info& found, kwx_info* info) {
    // Without a size that covers at least the size field itself, nothing is written.
    if (!info || info->size < sizeof info->size) return;
    // Kept aside because the copy overwrites info->size with this library's own; the caller gets
    // its own size back.
    const size_t size = info->size;
    std::memcpy(info, &found, std::min(size, sizeof found));
    info->size = size;
}

// The pointer is optional and the flag is the caller's, read anew at each call. convert looks at
// it between its steps; the driver options carry no cancel flag, so one raised while a driver runs
// takes effect after it returns.
bool cancelled(const kwx_options& o) { return o.cancel && *o.cancel != 0; }

// The caller's progress function as the drivers' hook, with the work's total.
class CallbackProgress final : public ProgressHook {
public:
    CallbackProgress(const kwx_options& o, uint64_t total) : fn_(o.progress), user_(o.progress_user), total_(total) {}
    // Calls fn_ without a null test: convert creates this object only when a progress function was
    // given.
    void advance(uint64_t done) override { fn_(user_, done, total_); }

private:
    kwx_progress_fn fn_;
    void* user_;
    uint64_t total_;
};

// Where temporary files go for the call: its own scope unless the program's rule was asked for.
struct TempPlace {
    explicit TempPlace(const char* dir) {
        // Three cases: a null dir opens a scope with an empty name, a directory opens a scope for
        // it, and an empty string opens none.
        if (!dir || *dir) scope.reset(new TempDirScope(dir ? dir : ""));
    }
    std::unique_ptr<TempDirScope> scope;
};

// The input opened, its first bytes read and its format told.
struct OpenedInput {
    InputEnd end;
    uint8_t head[INPUT_HEAD_SIZE];
    size_t got = 0;
};

// Fills `found` as it goes, so format and size reach the caller even when the answer is that the
// input is neither PDF nor container.
kwx_result open_input(const kwx_source& source, OpenedInput& in, kwx_info& found) {
    const kwx_result opened = in.end.open(source);
    if (opened != KWX_OK) return opened;
    FILE* const f = in.end.file();
    in.got = std::fread(in.head, 1, sizeof in.head, f);
    // A short read alone is just a short input; only ferror makes it a failure. The file goes back
    // to its start because the drivers are handed the same stream.
    if ((in.got < sizeof in.head && std::ferror(f)) || platform_seek(f, 0) != 0) return KWX_ERR_READ;
    found.format = kwx_identify(in.head, in.got);
    const int64_t size = platform_file_size(f);
    // input_bytes stays 0 when the size cannot be told.
    if (size > 0) found.input_bytes = static_cast<uint64_t>(size);
    return found.format == KWX_FORMAT_UNKNOWN ? KWX_ERR_NOT_PDF_OR_KWX : KWX_OK;
}

// `sink` is null for OP_TEST only. An error after the driver has started returns without calling
// out.finish, the step that completes the output.
kwx_result convert(Operation op, const kwx_source& source, const kwx_sink* sink, const kwx_options* given,
                   kwx_info& found) {
    // A buffer sink holds nothing unless the call succeeds, however early it fails.
    if (sink && sink->kind == SINK_BUFFER && sink->data && sink->size) {
        *sink->data = nullptr;
        *sink->size = 0;
    }
    kwx_options o;
    if (!read_options(given, o)) return KWX_ERR_INVALID_ARGUMENT;
    // Declared before the input and output ends, so it is destroyed after them and the choice of
    // directory holds for as long as they exist.
    TempPlace temp(o.temp_dir);
    if (cancelled(o)) return KWX_ERR_CANCELLED;
    OpenedInput in;
    const kwx_result opened = open_input(source, in, found);
    if (opened != KWX_OK) return opened;
    FILE* const input = in.end.file();
    const bool pdf_input = found.format == KWX_FORMAT_PDF;
    // Compressing needs a PDF; rebuilding and testing need a container. A PDF given to OP_TEST
    // makes the two sides true and false, hence the wrong kind.
    if (pdf_input != (op == OP_COMPRESS)) return KWX_ERR_WRONG_KIND;

    // How much there is to do: the input's length when splitting, the PDF's when rebuilding.
    uint64_t work_total = found.input_bytes;
    if (!pdf_input) {
        // A damaged header is the rebuild's to report, with the rebuild's words.
        kwx_info facts = found;
        // Stays 0 if the header cannot be read; the progress function then gets a total of 0.
        work_total = 0;
        if (read_container_facts_of(input, in.head, in.got, facts) == RESULT_OK) {
            found = facts;
            work_total = found.pdf_bytes;
        }
        // Reading the facts may have moved the stream, and the rebuild starts from the beginning.
        if (platform_seek(input, 0) != 0) return KWX_ERR_READ;
    }
    if (cancelled(o)) return KWX_ERR_CANCELLED;

    // Opened only after the options, the input's kind and the cancel flag have passed, so a call
    // refused for one of these does not open the sink.
    OutputEnd out;
    const kwx_result made = op == OP_TEST ? out.open_null() : out.open(*sink);
    if (made != KWX_OK) return made;
    FILE* const output = out.file();

    std::unique_ptr<CallbackProgress> progress;
    if (o.progress) progress.reset(new CallbackProgress(o, work_total));
    DriverOptions options;
    options.recode_all = o.mode == KWX_MODE_ALL_STREAMS;
    options.archive = o.mode == KWX_MODE_ARCHIVE;
    options.threads = o.threads;
    // Borrowed: `progress` owns the object and lives until convert returns, past the driver's run.
    // Null means no reports.
    options.progress = progress.get();

    DriverResult result = RESULT_OK;
    // Carries two things: the place of the damage when split_pdf finds a corrupted PDF, and the
    // container's version when the result is RESULT_NEW_VERSION. The result decides below which
    // field of `found` gets it.
    uint32_t error_offset = 0;
    bool unchecked = false;
    try {
        if (pdf_input)
            result = options.archive ? split_archive(input, output, options)
                                     : split_pdf(input, output, error_offset, options);
        else if (found.format == KWX_FORMAT_ARCHIVE)
            result = rebuild_archive(input, output, options, error_offset);
        else
            result = rebuild_pdf(input, output, options, &unchecked);
    } catch (const InternalError& e) {
        // Caught here and not left to guarded, whose catch-all has no access to the code.
        found.internal_code = e.code;
        return KWX_ERR_INTERNAL;
    } catch (const std::bad_alloc&) {
        return KWX_ERR_NO_MEMORY;
    }
    if (result != RESULT_OK) {
        if (result == RESULT_CORRUPTED && pdf_input) found.error_offset = error_offset;
        if (result == RESULT_NEW_VERSION) found.archive_version = error_offset;
        return from_driver(result);
    }
    // Last look at the flag before finish: a cancel seen here still keeps the output from being
    // completed.
    if (cancelled(o)) return KWX_ERR_CANCELLED;
    const kwx_result finished = out.finish(found.output_bytes);
    if (finished != KWX_OK) return finished;
    // The null output is not the caller's, so the figure is the PDF size from the header, or 0 if
    // the header's figures could not be read.
    if (op == OP_TEST) found.output_bytes = work_total;
    found.unchecked = unchecked ? 1 : 0;
    // A container that cannot be checked still rebuilds with KWX_OK and the `unchecked` mark; for
    // a test, whose purpose is the check, it is a failure.
    return op == OP_TEST && unchecked ? KWX_ERR_UNCHECKED : KWX_OK;
}

// Runs one call with no exception leaving it.
template <typename Call>
kwx_result guarded(kwx_info* info, Call call) {
    // The call fills a full-size local struct, so the code inside need not care how long the
    // caller's is.
    kwx_info found;
    kwx_info_init(&found);
    kwx_result r;
    try {
        r = call(found);
    } catch (const std::bad_alloc&) {
        r = KWX_ERR_NO_MEMORY;
    } catch (...) {
        r = KWX_ERR_INTERNAL;
    }
    // Reached after a failure or an exception as well, so the caller gets whatever was found up to
    // then.
    give_info(found, info);
    return r;
}

}  // namespace

extern "C" {

const char* kwx_strerror(kwx_result result) {
    switch (result) {
        case KWX_OK: return "OK";
        case KWX_ERR_TEMP_FILES: return "Can't create temporary files";
        case KWX_ERR_NO_MEMORY: return "Can't allocate memory for buffers";
        case KWX_ERR_CORRUPTED: return "The file is corrupted";
        case KWX_ERR_ENCRYPTED: return "The PDF is encrypted; only the archival format takes it";
        case KWX_ERR_READ: return "Can't read input file";
        case KWX_ERR_WRITE: return "Can't write output file";
        case KWX_ERR_WRITE_TEMP: return "Can't write temporary files";
        case KWX_ERR_TOO_LARGE: return "The file is too large";
        case KWX_ERR_NEW_VERSION: return "The file was made by another version of kwx, which this kwx cannot read";
        case KWX_ERR_NO_SPACE: return "Not enough free space for output file";
        case KWX_ERR_OTHER_ZLIB: return "The file was made with another zlib release";
        case KWX_ERR_NOT_PDF_OR_KWX: return "The file is neither PDF nor KWX";
        case KWX_ERR_WRONG_KIND: return "The file is of the other kind: a container to compress, or a PDF to rebuild";
        case KWX_ERR_UNCHECKED: return "The container has no integrity trailer; it cannot be checked";
        case KWX_ERR_INTERNAL: return "Internal error";
        case KWX_ERR_INVALID_ARGUMENT: return "Invalid argument";
        case KWX_ERR_CANCELLED: return "Cancelled";
        case KWX_ERR_OPEN_INPUT: return "Can't open input file";
        case KWX_ERR_CREATE_OUTPUT: return "Can't create output file";
    }
    // Reached by a number outside the enum, which a C caller can pass; the answer is a string even
    // then, not null.
    return "unknown result";
}

const char* kwx_result_name(kwx_result result) {
    switch (result) {
        case KWX_OK: return "ok";
        case KWX_ERR_TEMP_FILES: return "temp_files";
        case KWX_ERR_NO_MEMORY: return "no_memory";
        case KWX_ERR_CORRUPTED: return "corrupted";
        case KWX_ERR_ENCRYPTED: return "encrypted";
        case KWX_ERR_READ: return "read_error";
        case KWX_ERR_WRITE: return "write_error";
        case KWX_ERR_WRITE_TEMP: return "write_temp";
        case KWX_ERR_TOO_LARGE: return "too_large";
        case KWX_ERR_NEW_VERSION: return "new_version";
        case KWX_ERR_NO_SPACE: return "no_space";
        case KWX_ERR_OTHER_ZLIB: return "other_zlib";
        case KWX_ERR_NOT_PDF_OR_KWX: return "not_pdf_or_kwx";
        case KWX_ERR_WRONG_KIND: return "wrong_kind";
        case KWX_ERR_UNCHECKED: return "unchecked";
        case KWX_ERR_INTERNAL: return "internal_error";
        case KWX_ERR_INVALID_ARGUMENT: return "invalid_argument";
        case KWX_ERR_CANCELLED: return "cancelled";
        case KWX_ERR_OPEN_INPUT: return "cannot_open";
        case KWX_ERR_CREATE_OUTPUT: return "cannot_create";
    }
    return "failed";
}

const char* kwx_version(void) { return KWX_VERSION; }

// Asks the libraries themselves, so the answer is the release in use at run time, not that of the
// headers compiled against. An unknown value gives null.
const char* kwx_dependency_version(kwx_dependency which) {
    switch (which) {
        case KWX_DEP_ZLIB: return zlibVersion();
        case KWX_DEP_BZIP2: return BZ2_bzlibVersion();
        case KWX_DEP_LZMA: return lzma_version_string();
    }
    return nullptr;
}

kwx_format kwx_identify(const void* head, size_t size) {
    if (!head) return KWX_FORMAT_UNKNOWN;
    const uint8_t* bytes = static_cast<const uint8_t*>(head);
    switch (classify_input(bytes, size)) {
        case INPUT_PDF: return KWX_FORMAT_PDF;
        // Both container formats classify as INPUT_CONTAINER; is_archive then tells them apart
        // from the same bytes.
        case INPUT_CONTAINER: return is_archive(bytes, size) ? KWX_FORMAT_ARCHIVE : KWX_FORMAT_PLAIN;
        case INPUT_UNKNOWN: break;
    }
    return KWX_FORMAT_UNKNOWN;
}

void kwx_options_init(kwx_options* options) {
    if (!options) return;
    // Clears the optional pointers too: no cancel flag, no progress function, and a null temp_dir,
    // which TempPlace turns into a scope of its own. The size has to be set after this.
    std::memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->mode = KWX_MODE_PLAIN;
}

// Needed before a call that returns figures: give_info trusts the size set here to know how far it
// may write.
void kwx_info_init(kwx_info* info) {
    if (!info) return;
    std::memset(info, 0, sizeof *info);
    info->size = sizeof *info;
}

// Keeps the pointer and copies nothing, so the data must stay in place until the call that uses
// the source returns. The braces zero the fields of the other kinds.
kwx_source kwx_source_buffer(const void* data, size_t size) {
    kwx_source s{};
    s.kind = SOURCE_BUFFER;
    s.data = data;
    s.size = size;
    return s;
}

kwx_source kwx_source_file(FILE* file) {
    kwx_source s{};
    s.kind = SOURCE_FILE;
    s.file = file;
    return s;
}

kwx_source kwx_source_fd(int fd) {
    kwx_source s{};
    s.kind = SOURCE_FD;
    s.fd = fd;
    return s;
}

kwx_source kwx_source_callback(kwx_read_fn read, void* user) {
    kwx_source s{};
    s.kind = SOURCE_CALLBACK;
    s.read = read;
    s.user = user;
    return s;
}

kwx_source kwx_source_path(const char* path) {
    kwx_source s{};
    s.kind = SOURCE_PATH;
    s.path = path;
    return s;
}

// `data` and `size` are where the result goes; convert sets them to null and 0 before anything can
// fail.
kwx_sink kwx_sink_buffer(void** data, size_t* size) {
    kwx_sink s{};
    s.kind = SINK_BUFFER;
    s.data = data;
    s.size = size;
    return s;
}

kwx_sink kwx_sink_file(FILE* file) {
    kwx_sink s{};
    s.kind = SINK_FILE;
    s.file = file;
    return s;
}

kwx_sink kwx_sink_fd(int fd) {
    kwx_sink s{};
    s.kind = SINK_FD;
    s.fd = fd;
    return s;
}

kwx_sink kwx_sink_callback(kwx_write_fn write, void* user) {
    kwx_sink s{};
    s.kind = SINK_CALLBACK;
    s.write = write;
    s.user = user;
    return s;
}

kwx_sink kwx_sink_path(const char* path) {
    kwx_sink s{};
    s.kind = SINK_PATH;
    s.path = path;
    return s;
}

// Plain std::free: null does nothing, and memory from new must not be passed.
void kwx_free(void* data) { std::free(data); }

kwx_result kwx_compress(kwx_source input, kwx_sink output, const kwx_options* options, kwx_info* info) {
    // Capturing by reference is enough, since guarded runs the call before it returns.
    return guarded(info, [&](kwx_info& found) { return convert(OP_COMPRESS, input, &output, options, found); });
}

kwx_result kwx_rebuild(kwx_source input, kwx_sink output, const kwx_options* options, kwx_info* info) {
    return guarded(info, [&](kwx_info& found) { return convert(OP_REBUILD, input, &output, options, found); });
}

kwx_result kwx_test(kwx_source input, const kwx_options* options, kwx_info* info) {
    return guarded(info, [&](kwx_info& found) { return convert(OP_TEST, input, nullptr, options, found); });
}

kwx_result kwx_read_info(kwx_source input, kwx_info* info) {
    return guarded(info, [&](kwx_info& found) {
        // Only the header is read; a streamed input is still copied whole first.
        TempDirScope temp("");
        OpenedInput in;
        const kwx_result opened = open_input(input, in, found);
        if (opened != KWX_OK) return opened;
        // A PDF has no container header to take figures from.
        if (found.format == KWX_FORMAT_PDF) return KWX_ERR_WRONG_KIND;
        return from_driver(read_container_facts_of(in.end.file(), in.head, in.got, found));
    });
}

}  // extern "C"
