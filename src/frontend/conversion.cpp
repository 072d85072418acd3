// conversion.cpp - one input's conversion, test or listing, with everything it has to say
#include "frontend/conversion.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "container/byte_stream.h"
#include "kwx.h"
#include "lib/input_kind.h"
#include "frontend/output_name.h"
#include "frontend/progress_line.h"
#include "frontend/replace_guard.h"
#include "platform/platform.h"

namespace {

// The name -c writes to, in the messages about the output.
const char STDOUT_NAME[] = "(standard output)";
// And the name of standard input, in the messages about the input.
const char STDIN_NAME[] = "(standard input)";

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// A string as JSON writes it: quotes, backslashes and control characters escaped, other
// bytes as they are.
std::string json_string(const std::string& text) {
    std::string json = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            json += escape;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

// Copies standard input into an unnamed temporary file, rewound: both drivers read their
// input more than once. KWX_ERR_TEMP_FILES or KWX_ERR_READ when that cannot be done.
kwx_result spool_stdin(FilePtr& spool) {
    spool.reset(platform_create_temp_file());
    if (!spool) return KWX_ERR_TEMP_FILES;
    platform_binary_stdin();
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[FILE_BUFFER_SIZE]);
    if (!block) return KWX_ERR_NO_MEMORY;
    for (;;) {
        const size_t got = std::fread(block.get(), 1, FILE_BUFFER_SIZE, stdin);
        if (got != 0 && std::fwrite(block.get(), 1, got, spool.get()) != got) return KWX_ERR_WRITE_TEMP;
        if (got < FILE_BUFFER_SIZE) break;
    }
    if (std::ferror(stdin)) return KWX_ERR_READ;
    if (std::fflush(spool.get()) != 0 || platform_seek(spool.get(), 0) != 0) return KWX_ERR_WRITE_TEMP;
    return KWX_OK;
}

// A number as JSON writes it.
std::string json_number(uint64_t n) { return std::to_string(n); }

// One section of a container, as --json describes it.
std::string json_section(const char* kind, const char* coder, uint64_t stored, uint64_t decoded) {
    return std::string("{\"kind\":\"") + kind + "\",\"coder\":\"" + coder + "\",\"stored_bytes\":" +
           json_number(stored) + ",\"decoded_bytes\":" + json_number(decoded) + "}";
}

// The ratio of the container's size to the PDF's, in percent for -l, as a fraction for --json.
std::string ratio_text(uint64_t container, uint64_t pdf, bool percent) {
    if (pdf == 0) return percent ? "-" : "null";
    char text[32];
    const double r = static_cast<double>(container) / static_cast<double>(pdf);
    std::snprintf(text, sizeof text, percent ? "%.1f%%" : "%.4f", percent ? 100.0 * r : r);
    return text;
}

// The --json members that describe a container, without the braces.
std::string facts_json(const kwx_info& f) {
    const bool archive = f.format == KWX_FORMAT_ARCHIVE;
    // Only recoded streams come back other than they were: a PDF without any, and every PDF
    // of the archival format, is rebuilt byte for byte.
    const bool exact = archive || (f.recoded_known && f.recoded_streams == 0);
    std::string json = std::string("\"format\":\"") + (archive ? "archive" : "plain") +
                       "\",\"container_bytes\":" + json_number(f.container_bytes) +
                       ",\"pdf_bytes\":" + json_number(f.pdf_bytes) +
                       ",\"ratio\":" + ratio_text(f.container_bytes, f.pdf_bytes, false) +
                       ",\"byte_exact\":" + (exact ? "true" : "false") +
                       ",\"recoded_streams\":" + (f.recoded_known ? json_number(f.recoded_streams) : "null");
    if (!archive) json += std::string(",\"trailer\":") + (f.trailer ? "true" : "false");
    json += ",\"sections\":[";
    for (unsigned i = 0; i < f.section_count; ++i) {
        const kwx_section& e = f.sections[i];
        json += (i ? "," : "") + json_section(e.kind, e.coder, e.stored_bytes, e.decoded_bytes);
    }
    return json + "]";
}

// One -l row: four section sizes, the container's size, the PDF's, their ratio, the streams
// recoded ("-" where the container does not say without being unpacked), the format.
std::string listing_row(const uint64_t sections[4], uint64_t container, uint64_t pdf, const std::string& recoded,
                        const char* format, const std::string& name) {
    char row[256];
    std::snprintf(row, sizeof row, "%10llu %10llu %10llu %10llu %12llu %12llu %7s %8s %-7s  ",
                  static_cast<unsigned long long>(sections[0]), static_cast<unsigned long long>(sections[1]),
                  static_cast<unsigned long long>(sections[2]), static_cast<unsigned long long>(sections[3]),
                  static_cast<unsigned long long>(container), static_cast<unsigned long long>(pdf),
                  ratio_text(container, pdf, true).c_str(), recoded.c_str(), format);
    return row + name + "\n";
}

// The ratio is always the container's size to the PDF's, whichever way the conversion went.
std::string summary_line(const std::string& name, uint64_t in_bytes, uint64_t out_bytes, bool pdf_input,
                         double seconds) {
    // 1000 bytes of PDF becoming a container of 250, and that container becoming the PDF again,
    // both give 25.0%.
    const uint64_t container = pdf_input ? out_bytes : in_bytes, pdf = pdf_input ? in_bytes : out_bytes;
    char text[160];
    std::snprintf(text, sizeof text, ": %llu -> %llu bytes (%.1f%%), %.2f s\n", static_cast<unsigned long long>(in_bytes),
                  static_cast<unsigned long long>(out_bytes),
                  pdf == 0 ? 0.0 : 100.0 * static_cast<double>(container) / static_cast<double>(pdf), seconds);
    return "kwx: " + name + text;
}

// What --rm did: status 0 when the input is gone, else why it stays.
struct RemoveVerdict {
    int status = 0;
    std::string message;
};

// Removes the input of a conversion whose output is published and on the disk, once a test
// of that output passed: a container is rebuilt into nothing (as -t); a PDF was checked
// against the container's trailer before it got its name, so only one rebuilt from a
// container without a trailer keeps its input.
RemoveVerdict remove_input_after_check(const std::string& input_name, const std::string& output_name, bool pdf_input,
                                       bool unchecked, kwx_options options) {
    RemoveVerdict v;
    if (unchecked) {
        v.status = STATUS_WARNING;
        v.message = "kwx: " + input_name + " kept: nothing could check what it rebuilt to\n";
        return v;
    }
    if (pdf_input) {
        options.progress = nullptr;
        options.progress_user = nullptr;
        if (kwx_test(kwx_source_path(output_name.c_str()), &options, nullptr) != KWX_OK) {
            v.status = 1;
            v.message = "kwx: " + input_name + " kept: its output " + quoted(output_name) + " did not test OK\n";
            return v;
        }
    }
    if (std::remove(input_name.c_str()) != 0) {
        v.status = 1;
        v.message = "kwx: " + input_name + " kept: it cannot be removed\n";
    }
    return v;
}

}  // namespace

std::string output_in_directory(const std::string& dir, const std::string& derived_name) {
    const size_t slash = derived_name.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? derived_name : derived_name.substr(slash + 1);
    const char last = dir.back();
    return last == '/' || last == '\\' ? dir + base : dir + "/" + base;
}

// The whole report on one line after the input's name: its lines joined by spaces.
std::string as_one_line(const std::string& name, const std::string& text) {
    // Empty lines are dropped and a leading "kwx: " is removed from each line, as the file's name
    // takes its place. For a.pdf, the text "kwx: x", an empty line and "y" becomes "a.pdf: x y".
    std::string line = name + ":";
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without a newline runs to the end of the text; at then passes the size and
        // ends the loop.
        if (nl == std::string::npos) nl = text.size();
        std::string part = text.substr(at, nl - at);
        if (part.compare(0, 5, "kwx: ") == 0) part.erase(0, 5);
        if (!part.empty()) line += " " + part;
        at = nl + 1;
    }
    return line + "\n";
}

namespace {

// What --json reports of an input beyond its name, status and messages.
struct Report {
    const char* code = "failed";  // the result, as a word
    std::string fields;           // the members that describe a container, or empty
};

// `summary` gets what goes to standard error after the report, even when the report is one line.
TaskOutcome run(const FileJob& job, std::string& summary, Report& report);

}  // namespace

std::string listing_heading() {
    char row[160];
    std::snprintf(row, sizeof row, "%10s %10s %10s %10s %12s %12s %7s %8s %-7s  %s\n", "text", "raw", "decoded",
                  "commands", "container", "pdf", "ratio", "recoded", "format", "name");
    return row;
}

void ListTotals::add(const uint64_t row[4], uint64_t container_bytes, uint64_t pdf_bytes, bool recoded_told,
                     uint64_t streams) {
    ++files;
    for (int i = 0; i < 4; ++i) columns[i] += row[i];
    container += container_bytes;
    pdf += pdf_bytes;
    recoded += streams;
    recoded_known = recoded_known && recoded_told;
}

std::string listing_totals_row(const ListTotals& t) {
    return listing_row(t.columns, t.container, t.pdf, t.recoded_known ? std::to_string(t.recoded) : "-", "-",
                       "(total of " + std::to_string(t.files) + ")");
}

std::string result_message(kwx_result result, bool pdf_input, const std::string& input_name,
                           const std::string& output_name, unsigned error_offset) {
    switch (result) {
        case KWX_OK: return "OK\n";
        case KWX_ERR_TEMP_FILES: return "Can't create temporary files\n";
        case KWX_ERR_NO_MEMORY: return "Can't allocate memory for buffers\n";
        case KWX_ERR_CORRUPTED:
            return "File " + quoted(input_name) + " is corrupted.\n" +
                   (pdf_input ? "Error at offset " + std::to_string(error_offset) + "\n" : "");
        case KWX_ERR_ENCRYPTED:
            return pdf_input ? "File " + quoted(input_name) + " is encrypted.\nCan't handle encrypted PDFs\n" : "";
        case KWX_ERR_READ: return "Can't read input file " + quoted(input_name) + "\n";
        case KWX_ERR_WRITE: return "Can't write output file " + quoted(output_name) + "\n";
        case KWX_ERR_WRITE_TEMP: return "Can't write temporary files\n";
        case KWX_ERR_TOO_LARGE: return "File " + quoted(input_name) + " is too large.\n";
        case KWX_ERR_NO_SPACE: return "Not enough free space for output file " + quoted(output_name) + "\n";
        case KWX_ERR_OTHER_ZLIB: return "File " + quoted(input_name) + " was made with another zlib release.\n";
        case KWX_ERR_NEW_VERSION:
            return "File " + quoted(input_name) + " was made by another version of kwx (" +
                   ((error_offset & KWX_CORRECTIONS_VERSION) ? "stream corrections of format "
                                                             : "archive format ") +
                   std::to_string(error_offset & ~KWX_CORRECTIONS_VERSION) + "), which this kwx cannot read.\n";
        case KWX_ERR_NOT_PDF_OR_KWX: return "File " + quoted(input_name) + " is neither PDF nor KWX.\n";
        case KWX_ERR_OPEN_INPUT: return "Can't open input file " + quoted(input_name) + "\n";
        case KWX_ERR_CREATE_OUTPUT: return "Can't create output file " + quoted(output_name) + "\n";
        case KWX_ERR_INTERNAL: return "Internal error " + std::to_string(error_offset) + "\n";
        // The program refuses these itself before it asks, or never asks for them.
        case KWX_ERR_WRONG_KIND:
        case KWX_ERR_UNCHECKED:
        case KWX_ERR_INVALID_ARGUMENT:
        case KWX_ERR_CANCELLED: return std::string(kwx_strerror(result)) + "\n";
    }
    return "";
}

TaskOutcome convert_file(const FileJob& job) {
    std::string summary;
    Report report;
    TaskOutcome o = run(job, summary, report);
    if (job.cli->json) {
        // One object per file; the fixed messages become its "message", one line.
        std::string message = as_one_line("", o.out + o.err).substr(1);
        message.pop_back();
        if (!message.empty() && message[0] == ' ') message.erase(0, 1);
        if (o.status == 0 && job.cli->list) message.clear();
        std::string json = "{\"name\":" + json_string(job.input_name == "-" ? STDIN_NAME : job.input_name);
        if (!report.fields.empty()) json += "," + report.fields;
        json += std::string(",\"result\":\"") + report.code + "\",\"status\":" + std::to_string(o.status) +
                ",\"message\":" + json_string(message) + "}\n";
        o.out = json;
        o.err = summary;
        return o;
    }
    // A listed container's row names it already; every other report becomes the file's
    // line, and the -v summary stays on standard error.
    if (job.one_line && (!job.cli->list || o.status != 0)) {
        o.out = as_one_line(job.input_name, o.out + o.err);
        o.err.clear();
    }
    o.err += summary;
    return o;
}

namespace {

// An input opened and told apart, ready for its mode.
struct OpenInput {
    FilePtr file;
    FileIdentity id;
    bool from_stdin = false;
    std::string shown;  // the name the messages give it
    uint8_t head[INPUT_HEAD_SIZE];
    size_t got = 0;
    kwx_format format = KWX_FORMAT_UNKNOWN;
    bool pdf() const { return format == KWX_FORMAT_PDF; }
};

// Opens the job's input, reads its first bytes and refuses what the options do not take
// from it; false with `o` and `report` saying why.
bool open_input(const FileJob& job, OpenInput& in, TaskOutcome& o, Report& report) {
    const CliOptions& cli = *job.cli;
    const std::string& input_name = job.input_name;
    in.from_stdin = input_name == "-";
    in.shown = in.from_stdin ? STDIN_NAME : input_name;
    if (in.from_stdin) {
        // Standard input may be a file that the output would replace.
        in.id = platform_identify_open(stdin, input_name);
        const kwx_result r = spool_stdin(in.file);
        if (r != KWX_OK) {
            report.code = kwx_result_name(r);
            o.out = result_message(r, false, in.shown, "", 0);
            return false;
        }
    } else {
        if (platform_path_kind(input_name) == PATH_DIRECTORY) {
            report.code = "directory";
            o.err = "kwx: " + input_name + " is a directory (use -r)\n";
            o.status = STATUS_WARNING;
            return false;
        }
        in.file.reset(std::fopen(input_name.c_str(), "rb"));
        if (!in.file) {
            report.code = kwx_result_name(KWX_ERR_OPEN_INPUT);
            o.out = result_message(KWX_ERR_OPEN_INPUT, false, in.shown, "", 0);
            return false;
        }
        in.id = platform_identify_open(in.file.get(), input_name);
    }
    std::setvbuf(in.file.get(), nullptr, _IOFBF, FILE_BUFFER_SIZE);

    in.got = std::fread(in.head, 1, sizeof in.head, in.file.get());
    if ((in.got < sizeof in.head && std::ferror(in.file.get())) || platform_seek(in.file.get(), 0) != 0) {
        report.code = kwx_result_name(KWX_ERR_READ);
        o.out = result_message(KWX_ERR_READ, false, in.shown, "", 0);
        return false;
    }
    in.format = kwx_identify(in.head, in.got);
    if (in.format == KWX_FORMAT_UNKNOWN) {
        report.code = kwx_result_name(KWX_ERR_NOT_PDF_OR_KWX);
        o.out = result_message(KWX_ERR_NOT_PDF_OR_KWX, false, in.shown, "", 0);
        return false;
    }
    const bool pdf_input = in.pdf();
    const char* refusing = !pdf_input && cli.compress_only ? "-z"
                           : pdf_input && cli.rebuild_only ? "-d"
                           : pdf_input && cli.test         ? "-t"
                           : pdf_input && cli.list         ? "-l"
                                                           : nullptr;
    if (refusing) {
        report.code = kwx_result_name(KWX_ERR_WRONG_KIND);
        o.err = "kwx: " + quoted(in.shown) + (pdf_input ? " is a PDF, and " : " is a container, and ") + refusing +
                (pdf_input ? " takes containers only\n" : " takes PDFs only\n");
        return false;
    }
    return true;
}

// Draws the job's progress line, made when the library first tells how far it has come.
struct ProgressRelay {
    std::string label;
    std::unique_ptr<ProgressLine> line;

    static void advance(void* user, uint64_t done, uint64_t total) {
        ProgressRelay& relay = *static_cast<ProgressRelay*>(user);
        if (!relay.line) relay.line.reset(new ProgressLine(relay.label, total));
        relay.line->advance(done);
    }
    void finish() {
        if (line) line->finish();
    }
};

// The library's options for a job: its mode and threads, temporary files by the program's
// rule, and its progress line when it shows one.
kwx_options job_options(const FileJob& job, ProgressRelay& relay) {
    kwx_options options;
    kwx_options_init(&options);
    options.mode = job.cli->archive ? KWX_MODE_ARCHIVE : job.cli->recode_all ? KWX_MODE_ALL_STREAMS : KWX_MODE_PLAIN;
    options.threads = job.threads;
    options.temp_dir = "";
    if (job.show_progress) {
        options.progress = &ProgressRelay::advance;
        options.progress_user = &relay;
    }
    return options;
}

// The -l row of a container (summed into the job's totals), or why there is none. With
// --json, `report` gets the container's members.
TaskOutcome list_one(const FileJob& job, OpenInput& in, Report& report) {
    TaskOutcome o;
    kwx_info info;
    kwx_info_init(&info);
    const kwx_result r = kwx_read_info(kwx_source_file(in.file.get()), &info);
    report.code = kwx_result_name(r);
    if (r != KWX_OK) {
        o.out = result_message(r, false, in.shown, "", 0);
        o.status = 1;
        return o;
    }
    report.fields = facts_json(info);
    const bool archive = info.format == KWX_FORMAT_ARCHIVE;
    if (job.cli->list) {
        if (job.totals) job.totals->add(info.columns, info.container_bytes, info.pdf_bytes, info.recoded_known != 0,
                                        info.recoded_streams);
        o.out = listing_row(info.columns, info.container_bytes, info.pdf_bytes,
                            info.recoded_known ? std::to_string(info.recoded_streams) : "-",
                            archive ? "archive" : "plain", in.shown);
    }
    return o;
}

// The report of a library call that converted or tested `in`: its message, its status and
// the hints that go with it. On success the -v summary goes to `summary`.
TaskOutcome conclude(const FileJob& job, const OpenInput& in, kwx_result r, const kwx_info& info,
                     const std::string& output_name, std::string& summary, Report& report) {
    const CliOptions& cli = *job.cli;
    TaskOutcome o;
    o.status = 1;
    // A test that found no trailer passed as far as it could look.
    const bool unchecked = r == KWX_ERR_UNCHECKED || info.unchecked;
    if (r == KWX_ERR_UNCHECKED) r = KWX_OK;
    report.code = kwx_result_name(r);
    const unsigned detail = r == KWX_ERR_INTERNAL      ? static_cast<unsigned>(info.internal_code)
                            : r == KWX_ERR_NEW_VERSION ? info.archive_version
                                                       : info.error_offset;
    o.out = result_message(r, in.pdf(), in.shown, output_name, detail);
    if (in.pdf() && !cli.archive && (r == KWX_ERR_ENCRYPTED || r == KWX_ERR_CORRUPTED)) {
        // The archival format reads no object and keeps what it cannot read as found.
        // A hint, not part of the report: it stays on standard error off the file's line.
        summary = "kwx: kwx -x stores " + in.shown + " byte for byte, as it is\n";
        // An encrypted PDF is not damaged: the plain format does not take it.
        if (r == KWX_ERR_ENCRYPTED) o.status = STATUS_WARNING;
    }
    if (r != KWX_OK) return o;
    o.status = 0;
    if (unchecked) {
        // It rebuilt, but nothing could tell whether to the PDF it was made from.
        o.err = "kwx: " + in.shown + " has no integrity trailer (an earlier version's container); it cannot be checked\n";
        if (cli.test) {
            report.code = "unchecked";
            o.out.clear();
            o.status = STATUS_WARNING;
        }
    }
    return o;
}

// The -v summary of a conversion that began at `started`.
std::string verbose_summary(const OpenInput& in, const kwx_info& info, std::chrono::steady_clock::time_point started) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return summary_line(in.shown, info.input_bytes, info.output_bytes, in.pdf(), seconds);
}

// -t: the container rebuilt into nothing and checked (with --json, its figures first).
TaskOutcome test_one(const FileJob& job, OpenInput& in, std::string& summary, Report& report) {
    const auto started = std::chrono::steady_clock::now();
    if (job.cli->json) {
        TaskOutcome listed = list_one(job, in, report);
        if (listed.status != 0) return listed;
    }
    ProgressRelay relay{in.shown, nullptr};
    const kwx_options options = job_options(job, relay);
    kwx_info info;
    kwx_info_init(&info);
    const kwx_result r = kwx_test(kwx_source_file(in.file.get()), &options, &info);
    relay.finish();
    if (r == KWX_ERR_CREATE_OUTPUT) {
        TaskOutcome o;
        o.status = 1;
        o.out = "Can't create output file " + quoted("(null device)") + "\n";
        return o;
    }
    TaskOutcome o = conclude(job, in, r, info, "", summary, report);
    if (o.status == 0 && job.cli->verbose) summary = verbose_summary(in, info, started);
    return o;
}

// -c: the output goes to standard output once it is complete (a container's header is
// written last), so a failure writes nothing there.
TaskOutcome convert_to_stdout(const FileJob& job, OpenInput& in, std::string& summary, Report& report) {
    const auto started = std::chrono::steady_clock::now();
    ProgressRelay relay{in.shown, nullptr};
    const kwx_options options = job_options(job, relay);
    kwx_info info;
    kwx_info_init(&info);
    platform_binary_stdout();
    std::fflush(stdout);
    const kwx_source source = kwx_source_file(in.file.get());
    const kwx_sink sink = kwx_sink_fd(fileno(stdout));
    const kwx_result r = in.pdf() ? kwx_compress(source, sink, &options, &info) : kwx_rebuild(source, sink, &options, &info);
    relay.finish();
    TaskOutcome o = conclude(job, in, r, info, STDOUT_NAME, summary, report);
    if (o.status == 0 && job.cli->verbose) summary = verbose_summary(in, info, started);
    return o;
}

// The output file of a conversion under its name, published only when it is complete
// (replacing an existing one with -f), and the input removed after with --rm.
TaskOutcome convert_to_file(const FileJob& job, OpenInput& in, std::string& summary, Report& report) {
    const CliOptions& cli = *job.cli;
    const auto started = std::chrono::steady_clock::now();
    TaskOutcome o;
    o.status = 1;
    std::string output_name = !job.output_name.empty()
                                  ? job.output_name
                                  : derive_output_name(job.input_name, in.pdf() ? CONTAINER_EXTENSION : PDF_EXTENSION);
    if (!cli.output_dir.empty()) output_name = output_in_directory(cli.output_dir, output_name);
    if (!job.output_taken_by.empty()) {
        o.out = "File " + quoted(output_name) + " is the output of " + quoted(job.output_taken_by) + ".\n";
        return o;
    }
    if (cli.force) {
        std::vector<FileIdentity> inputs;
        if (job.run_inputs) inputs = *job.run_inputs;
        inputs.push_back(in.id);
        // The usual cause is a second name taken for an output ("kwx -f *.pdf").
        const std::string hint = cli.many ? ".\n" : " (to convert several files, use -m).\n";
        switch (check_replace(output_name, job.input_name, in.pdf() ? INPUT_PDF : INPUT_CONTAINER, inputs)) {
            case REPLACE_ALLOWED: break;
            case REPLACE_AN_INPUT:
                o.out = "File " + quoted(output_name) + " is an input; -f does not replace it" + hint;
                return o;
            case REPLACE_OTHER_KIND:
                o.out = "File " + quoted(output_name) +
                        (in.pdf() ? " is a PDF; -f does not replace it with a container"
                                  : " is a container; -f does not replace it with a PDF") +
                        hint;
                return o;
        }
    }
    OutputFile named;
    switch (named.create(output_name.c_str(), cli.force)) {
        case CREATE_OK: break;
        case CREATE_EXISTS: o.out = "File " + quoted(output_name) + " already exists.\n"; return o;
        case CREATE_FAILED: o.out = "Can't create output file " + quoted(output_name) + "\n"; return o;
    }
    std::setvbuf(named.file(), nullptr, _IOFBF, FILE_BUFFER_SIZE);

    ProgressRelay relay{in.shown, nullptr};
    const kwx_options options = job_options(job, relay);
    kwx_info info;
    kwx_info_init(&info);
    const kwx_source source = kwx_source_file(in.file.get());
    const kwx_sink sink = kwx_sink_file(named.file());
    kwx_result r = in.pdf() ? kwx_compress(source, sink, &options, &info) : kwx_rebuild(source, sink, &options, &info);
    relay.finish();
    // Standard input went through a private temporary file: its output gets the bits a new
    // file gets, as a shell redirection would make it.
    if (!in.from_stdin) named.keep_attributes_of(in.file.get());
    in.file.reset();
    if (r == KWX_OK) {
        // The output gets its name only complete and on the disk; "OK" comes after that.
        switch (named.publish()) {
            case PUBLISH_OK: break;
            case PUBLISH_EXISTS: o.out = "File " + quoted(output_name) + " already exists.\n"; return o;
            case PUBLISH_FAILED: r = KWX_ERR_WRITE; break;
        }
    } else {
        named.discard();
    }
    o = conclude(job, in, r, info, output_name, summary, report);
    if (o.status != 0) return o;
    if (cli.remove_input && !in.from_stdin) {
        const RemoveVerdict verdict =
            remove_input_after_check(job.input_name, output_name, in.pdf(), info.unchecked != 0, options);
        if (verdict.status != 0) {
            o.err += verdict.message;
            o.status = verdict.status;
        }
    }
    if (cli.verbose) summary = verbose_summary(in, info, started);
    return o;
}

TaskOutcome run(const FileJob& job, std::string& summary, Report& report) {
    TaskOutcome o;
    o.status = 1;
    OpenInput in;
    if (!open_input(job, in, o, report)) return o;
    if (job.cli->list) return list_one(job, in, report);
    if (job.cli->test) return test_one(job, in, summary, report);
    if (job.cli->to_stdout) return convert_to_stdout(job, in, summary, report);
    return convert_to_file(job, in, summary, report);
}

}  // namespace
