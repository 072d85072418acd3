// conversion.cpp - one input's conversion, test or listing, with everything it has to say
#include "frontend/conversion.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "codecs/internal_error.h"
#include "container/archive_format.h"
#include "container/byte_stream.h"
#include "container/listing.h"
#include "frontend/input_kind.h"
#include "frontend/output_name.h"
#include "frontend/progress_line.h"
#include "frontend/replace_guard.h"
#include "platform/platform.h"
#include "rebuilder/archive_rebuild.h"
#include "rebuilder/rebuilder.h"
#include "splitter/archive_split.h"
#include "splitter/splitter.h"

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

// A driver's result as the word --json gives it.
const char* result_code(DriverResult result) {
    switch (result) {
        case RESULT_OK: return "ok";
        case RESULT_TEMP_FILES: return "temp_files";
        case RESULT_NO_MEMORY: return "no_memory";
        case RESULT_CORRUPTED: return "corrupted";
        case RESULT_ENCRYPTED: return "encrypted";
        case RESULT_READ_ERROR: return "read_error";
        case RESULT_WRITE_OUTPUT: return "write_error";
        case RESULT_WRITE_TEMP: return "write_temp";
        case RESULT_TOO_LARGE: return "too_large";
        case RESULT_NO_SPACE: return "no_space";
        case RESULT_OTHER_ZLIB: return "other_zlib";
        case RESULT_NEW_VERSION: return "new_version";
    }
    return "failed";
}

// Copies standard input into an unnamed temporary file, rewound: both drivers read their
// input more than once. RESULT_TEMP_FILES or RESULT_READ_ERROR when that cannot be done.
DriverResult spool_stdin(FilePtr& spool) {
    spool.reset(platform_create_temp_file());
    if (!spool) return RESULT_TEMP_FILES;
    platform_binary_stdin();
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[FILE_BUFFER_SIZE]);
    if (!block) return RESULT_NO_MEMORY;
    for (;;) {
        const size_t got = std::fread(block.get(), 1, FILE_BUFFER_SIZE, stdin);
        if (got != 0 && std::fwrite(block.get(), 1, got, spool.get()) != got) return RESULT_WRITE_TEMP;
        if (got < FILE_BUFFER_SIZE) break;
    }
    if (std::ferror(stdin)) return RESULT_READ_ERROR;
    if (std::fflush(spool.get()) != 0 || platform_seek(spool.get(), 0) != 0) return RESULT_WRITE_TEMP;
    return RESULT_OK;
}

// Copies the finished output from its temporary file to standard output.
bool copy_to_stdout(FILE* from) {
    if (std::fflush(from) != 0 || platform_seek(from, 0) != 0) return false;
    platform_binary_stdout();
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[FILE_BUFFER_SIZE]);
    if (!block) return false;
    for (;;) {
        const size_t got = std::fread(block.get(), 1, FILE_BUFFER_SIZE, from);
        if (got != 0 && std::fwrite(block.get(), 1, got, stdout) != got) return false;
        if (got < FILE_BUFFER_SIZE) break;
    }
    return !std::ferror(from) && std::fflush(stdout) == 0 && !std::ferror(stdout);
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

// What -l and --json tell of a container, read from its header (and, for the plain
// format, its command section) without unpacking anything.
struct ContainerFacts {
    bool archive = false;
    uint64_t columns[4] = {};  // the -l columns: text, raw, decoded and command sections
    uint64_t container = 0, pdf = 0;
    bool recoded_known = false;  // an archival container tells it only once unpacked
    uint64_t recoded = 0;
    bool trailer = false;        // plain: an integrity trailer follows the command section
    std::string sections_json;   // every section: kind, coder, stored and decoded bytes
};

const char* const ARCHIVE_SECTION_NAMES[ARCHIVE_SECTION_COUNT] = {"records", "literal", "content", "fonts",
                                                                 "images",  "other",   "binary"};

DriverResult read_container_facts(FILE* input, const uint8_t* head, size_t got, ContainerFacts& f) {
    if (is_archive(head, got)) {
        ArchiveHeader h;
        const int64_t size = platform_file_size(input);
        if (size < 0 || archive_header_decode(head, got, h) != HEADER_OK) return RESULT_CORRUPTED;
        const SectionEntry* e = h.sections;
        f.archive = true;
        f.columns[0] = e[SECTION_LITERAL].stored_size;
        f.columns[1] = e[SECTION_BINARY].stored_size;
        f.columns[2] = e[SECTION_CONTENT].stored_size + e[SECTION_FONTS].stored_size + e[SECTION_IMAGES].stored_size +
                       e[SECTION_OTHER].stored_size;
        f.columns[3] = e[SECTION_RECORDS].stored_size;
        f.container = static_cast<uint64_t>(size);
        f.pdf = h.original_size;
        for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i)
            f.sections_json += (i ? "," : "") + json_section(ARCHIVE_SECTION_NAMES[i], e[i].coder == CODER_CM ? "cm" : "lzma2",
                                                               e[i].stored_size, e[i].data_size);
        return RESULT_OK;
    }
    ContainerListing s;
    switch (list_container(input, s)) {
        case LIST_OK: break;
        case LIST_NOT_CONTAINER:
        case LIST_CORRUPTED: return RESULT_CORRUPTED;
        case LIST_READ_ERROR: return RESULT_READ_ERROR;
        case LIST_NO_MEMORY: return RESULT_NO_MEMORY;
    }
    f.columns[0] = s.size[ENTRY_TEXT];
    f.columns[1] = s.size[ENTRY_RAW];
    f.columns[2] = s.size[ENTRY_DECODED];
    f.columns[3] = s.size[ENTRY_COMMANDS];
    f.container = s.container_bytes;
    f.pdf = s.pdf_bytes();
    f.recoded_known = true;
    f.recoded = s.recoded_streams;
    f.trailer = s.trailer;
    f.sections_json = json_section("text", "bzip2", s.size[ENTRY_TEXT], s.text_bytes) + "," +
                      json_section("raw", "stored", s.size[ENTRY_RAW], s.raw_bytes) + "," +
                      json_section("decoded", "bzip2", s.size[ENTRY_DECODED], s.decoded_bytes) + "," +
                      json_section("commands", "stored", s.size[ENTRY_COMMANDS], s.command_bytes);
    return RESULT_OK;
}

// The --json members that describe a container, without the braces.
std::string facts_json(const ContainerFacts& f) {
    // Only recoded streams come back other than they were: a PDF without any, and every PDF
    // of the archival format, is rebuilt byte for byte.
    const bool exact = f.archive || (f.recoded_known && f.recoded == 0);
    std::string json = std::string("\"format\":\"") + (f.archive ? "archive" : "plain") +
                       "\",\"container_bytes\":" + json_number(f.container) + ",\"pdf_bytes\":" + json_number(f.pdf) +
                       ",\"ratio\":" + ratio_text(f.container, f.pdf, false) +
                       ",\"byte_exact\":" + (exact ? "true" : "false") +
                       ",\"recoded_streams\":" + (f.recoded_known ? json_number(f.recoded) : "null");
    if (!f.archive) json += std::string(",\"trailer\":") + (f.trailer ? "true" : "false");
    return json + ",\"sections\":[" + f.sections_json + "]";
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

// The -l row of an input that is some kind of container, or the message that it is damaged;
// `facts` gets what the row shows.
TaskOutcome list_input(FILE* input, const uint8_t* head, size_t got, const std::string& name, ContainerFacts& facts,
                       DriverResult& result) {
    TaskOutcome o;
    result = read_container_facts(input, head, got, facts);
    if (result != RESULT_OK) {
        o.out = result_message(result, false, name, "", 0);
        o.status = 1;
        return o;
    }
    o.out = listing_row(facts.columns, facts.container, facts.pdf,
                        facts.recoded_known ? std::to_string(facts.recoded) : "-", facts.archive ? "archive" : "plain",
                        name);
    return o;
}

// The ratio is always the container's size to the PDF's, whichever way the conversion went.
std::string summary_line(const std::string& name, uint64_t in_bytes, uint64_t out_bytes, bool pdf_input,
                         double seconds) {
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
                                       bool unchecked, DriverOptions options) {
    RemoveVerdict v;
    if (unchecked) {
        v.status = STATUS_WARNING;
        v.message = "kwx: " + input_name + " kept: nothing could check what it rebuilt to\n";
        return v;
    }
    if (pdf_input) {
        options.progress = nullptr;
        FilePtr container(std::fopen(output_name.c_str(), "rb"));
        FilePtr sink(platform_open_null_output());
        DriverResult result = RESULT_READ_ERROR;
        bool no_trailer = false;
        uint32_t version = 0;
        if (container && sink) {
            std::setvbuf(container.get(), nullptr, _IOFBF, FILE_BUFFER_SIZE);
            uint8_t head[16];
            const size_t got = std::fread(head, 1, sizeof head, container.get());
            try {
                if (platform_seek(container.get(), 0) == 0)
                    result = is_archive(head, got) ? rebuild_archive(container.get(), sink.get(), options, version)
                                                   : rebuild_pdf(container.get(), sink.get(), options, &no_trailer);
            } catch (const InternalError&) {
                result = RESULT_CORRUPTED;
            } catch (const std::bad_alloc&) {
                result = RESULT_NO_MEMORY;
            }
        }
        if (result != RESULT_OK || no_trailer) {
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
    std::string line = name + ":";
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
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

std::string result_message(DriverResult result, bool pdf_input, const std::string& input_name,
                           const std::string& output_name, unsigned error_offset) {
    switch (result) {
        case RESULT_OK: return "OK\n";
        case RESULT_TEMP_FILES: return "Can't create temporary files\n";
        case RESULT_NO_MEMORY: return "Can't allocate memory for buffers\n";
        case RESULT_CORRUPTED:
            return "File " + quoted(input_name) + " is corrupted.\n" +
                   (pdf_input ? "Error at offset " + std::to_string(error_offset) + "\n" : "");
        case RESULT_ENCRYPTED:
            return pdf_input ? "File " + quoted(input_name) + " is encrypted.\nCan't handle encrypted PDFs\n" : "";
        case RESULT_READ_ERROR: return "Can't read input file " + quoted(input_name) + "\n";
        case RESULT_WRITE_OUTPUT: return "Can't write output file " + quoted(output_name) + "\n";
        case RESULT_WRITE_TEMP: return "Can't write temporary files\n";
        case RESULT_TOO_LARGE: return "File " + quoted(input_name) + " is too large.\n";
        case RESULT_NO_SPACE: return "Not enough free space for output file " + quoted(output_name) + "\n";
        case RESULT_OTHER_ZLIB: return "File " + quoted(input_name) + " was made with another zlib release.\n";
        case RESULT_NEW_VERSION:
            return "File " + quoted(input_name) + " is a KWX archive of version " + std::to_string(error_offset) +
                   ", which this kwx cannot read.\n";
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

TaskOutcome run(const FileJob& job, std::string& summary, Report& report) {
    const CliOptions& cli = *job.cli;
    const std::string& input_name = job.input_name;
    const auto started = std::chrono::steady_clock::now();
    TaskOutcome o;
    o.status = 1;

    FilePtr input;
    FileIdentity input_id;
    const bool from_stdin = input_name == "-";
    // The name the messages give the input.
    const std::string shown = from_stdin ? STDIN_NAME : input_name;
    if (from_stdin) {
        // Standard input may be a file that the output would replace.
        input_id = platform_identify_open(stdin, input_name);
        const DriverResult spooled = spool_stdin(input);
        if (spooled != RESULT_OK) {
            report.code = result_code(spooled);
            o.out = result_message(spooled, false, shown, "", 0);
            return o;
        }
    } else {
        if (platform_path_kind(input_name) == PATH_DIRECTORY) {
            report.code = "directory";
            o.err = "kwx: " + input_name + " is a directory (use -r)\n";
            o.status = STATUS_WARNING;
            return o;
        }
        input.reset(std::fopen(input_name.c_str(), "rb"));
        if (!input) {
            report.code = "cannot_open";
            o.out = "Can't open input file " + quoted(shown) + "\n";
            return o;
        }
        input_id = platform_identify_open(input.get(), input_name);
    }
    std::setvbuf(input.get(), nullptr, _IOFBF, FILE_BUFFER_SIZE);

    uint8_t head[INPUT_HEAD_SIZE];
    const size_t got = std::fread(head, 1, sizeof head, input.get());
    if ((got < sizeof head && std::ferror(input.get())) || platform_seek(input.get(), 0) != 0) {
        report.code = result_code(RESULT_READ_ERROR);
        o.out = "Can't read input file " + quoted(shown) + "\n";
        return o;
    }
    const InputKind kind = classify_input(head, got);
    if (kind == INPUT_UNKNOWN) {
        report.code = "not_pdf_or_kwx";
        o.out = "File " + quoted(shown) + " is neither PDF nor KWX.\n";
        return o;
    }
    const bool pdf_input = kind == INPUT_PDF;
    const char* refusing = !pdf_input && cli.compress_only ? "-z"
                           : pdf_input && cli.rebuild_only ? "-d"
                           : pdf_input && cli.test         ? "-t"
                           : pdf_input && cli.list         ? "-l"
                                                           : nullptr;
    if (refusing) {
        report.code = "wrong_kind";
        o.err = "kwx: " + quoted(shown) + (pdf_input ? " is a PDF, and " : " is a container, and ") + refusing +
                (pdf_input ? " takes containers only\n" : " takes PDFs only\n");
        return o;
    }

    if (cli.list || (cli.test && cli.json)) {
        ContainerFacts facts;
        DriverResult listed = RESULT_OK;
        TaskOutcome row = list_input(input.get(), head, got, shown, facts, listed);
        report.code = result_code(listed);
        if (listed == RESULT_OK) report.fields = facts_json(facts);
        if (cli.list) {
            if (listed == RESULT_OK && job.totals) job.totals->add(facts.columns, facts.container, facts.pdf,
                                                                   facts.recoded_known, facts.recoded);
            return row;
        }
        if (listed != RESULT_OK) return row;
        if (platform_seek(input.get(), 0) != 0) {
            report.code = result_code(RESULT_READ_ERROR);
            o.out = "Can't read input file " + quoted(shown) + "\n";
            return o;
        }
    }

    // How much there is to do: the input's length when splitting, the PDF's when rebuilding.
    uint64_t input_bytes = 0, work_total = 0;
    const int64_t size = platform_file_size(input.get());
    if (size > 0) input_bytes = static_cast<uint64_t>(size);
    if (pdf_input) {
        work_total = input_bytes;
    } else {
        ContainerListing listing;
        ArchiveHeader archive;
        if (is_archive(head, got)) {
            if (archive_header_decode(head, got, archive) == HEADER_OK) work_total = archive.original_size;
        } else if (list_container(input.get(), listing) == LIST_OK) {
            work_total = listing.pdf_bytes();
        }
        if (platform_seek(input.get(), 0) != 0) {
            o.out = "Can't read input file " + quoted(shown) + "\n";
            return o;
        }
    }

    // Where the bytes go: nowhere (-t), a temporary file copied to standard output at the
    // end (-c, since the container's header is written last), or a file that gets its
    // name only once it is complete (replacing an existing one with -f).
    std::string output_name;
    FilePtr scratch_output;
    OutputFile named;
    const bool named_output = !cli.test && !cli.to_stdout;
    if (cli.test) {
        scratch_output.reset(platform_open_null_output());
        if (!scratch_output) {
            o.out = "Can't create output file " + quoted("(null device)") + "\n";
            return o;
        }
    } else if (cli.to_stdout) {
        output_name = STDOUT_NAME;
        scratch_output.reset(platform_create_temp_file());
        if (!scratch_output) {
            o.out = result_message(RESULT_TEMP_FILES, pdf_input, shown, output_name, 0);
            return o;
        }
    } else {
        output_name = !job.output_name.empty()
                          ? job.output_name
                          : derive_output_name(input_name, pdf_input ? CONTAINER_EXTENSION : PDF_EXTENSION);
        if (!cli.output_dir.empty()) output_name = output_in_directory(cli.output_dir, output_name);
        if (!job.output_taken_by.empty()) {
            o.out = "File " + quoted(output_name) + " is the output of " + quoted(job.output_taken_by) + ".\n";
            return o;
        }
        if (cli.force) {
            std::vector<FileIdentity> inputs;
            if (job.run_inputs) inputs = *job.run_inputs;
            inputs.push_back(input_id);
            // The usual cause is a second name taken for an output ("kwx -f *.pdf").
            const std::string hint = cli.many ? ".\n" : " (to convert several files, use -m).\n";
            switch (check_replace(output_name, input_name, kind, inputs)) {
                case REPLACE_ALLOWED: break;
                case REPLACE_AN_INPUT:
                    o.out = "File " + quoted(output_name) + " is an input; -f does not replace it" + hint;
                    return o;
                case REPLACE_OTHER_KIND:
                    o.out = "File " + quoted(output_name) +
                            (pdf_input ? " is a PDF; -f does not replace it with a container"
                                       : " is a container; -f does not replace it with a PDF") +
                            hint;
                    return o;
            }
        }
        switch (named.create(output_name.c_str(), cli.force)) {
            case CREATE_OK: break;
            case CREATE_EXISTS: o.out = "File " + quoted(output_name) + " already exists.\n"; return o;
            case CREATE_FAILED: o.out = "Can't create output file " + quoted(output_name) + "\n"; return o;
        }
    }
    FILE* const output = named_output ? named.file() : scratch_output.get();
    std::setvbuf(output, nullptr, _IOFBF, FILE_BUFFER_SIZE);

    std::unique_ptr<ProgressLine> progress;
    if (job.show_progress) progress.reset(new ProgressLine(shown, work_total));
    DriverOptions options;
    options.recode_all = cli.recode_all;
    options.archive = cli.archive;
    options.threads = job.threads;
    options.progress = progress.get();

    DriverResult result;
    uint32_t error_offset = 0;
    int internal = 0;
    bool unchecked = false;
    try {
        if (pdf_input)
            result = options.archive ? split_archive(input.get(), output, options)
                                     : split_pdf(input.get(), output, error_offset, options);
        else if (is_archive(head, got))
            result = rebuild_archive(input.get(), output, options, error_offset);
        else
            result = rebuild_pdf(input.get(), output, options, &unchecked);
    } catch (const InternalError& e) {
        internal = e.code;
        result = RESULT_CORRUPTED;
    } catch (const std::bad_alloc&) {
        result = RESULT_NO_MEMORY;
    }
    if (progress) progress->finish();
    // Standard input went through a private temporary file: its output gets the bits a new
    // file gets, as a shell redirection would make it.
    if (named_output && !from_stdin) named.keep_attributes_of(input.get());
    input.reset();

    uint64_t output_bytes = 0;
    PublishResult published = PUBLISH_FAILED;
    if (internal == 0 && result == RESULT_OK) {
        const bool flushed = std::fflush(output) == 0 && !std::ferror(output);
        const int64_t written = platform_file_size(output);
        if (written > 0) output_bytes = static_cast<uint64_t>(written);
        if (cli.test) {
            output_bytes = work_total;
            if (!flushed) result = RESULT_WRITE_OUTPUT;
        } else if (cli.to_stdout) {
            if (!flushed || !copy_to_stdout(output)) result = RESULT_WRITE_OUTPUT;
        } else {
            // The output gets its name only complete and on the disk; "OK" comes after that.
            published = named.publish();
            if (published == PUBLISH_FAILED) result = RESULT_WRITE_OUTPUT;
        }
    } else if (named_output) {
        named.discard();
    }

    if (published == PUBLISH_EXISTS) {
        o.out = "File " + quoted(output_name) + " already exists.\n";
        return o;
    }
    report.code = internal != 0 ? "internal_error" : result_code(result);
    o.out = internal != 0 ? "Internal error " + std::to_string(internal) + "\n"
                          : result_message(result, pdf_input, shown, output_name, error_offset);
    if (internal == 0 && pdf_input && !cli.archive && (result == RESULT_ENCRYPTED || result == RESULT_CORRUPTED)) {
        // The archival format reads no object and keeps what it cannot read as found.
        // A hint, not part of the report: it stays on standard error off the file's line.
        summary = "kwx: kwx -x stores " + shown + " byte for byte, as it is\n";
        // An encrypted PDF is not damaged: the plain format does not take it.
        if (result == RESULT_ENCRYPTED) o.status = STATUS_WARNING;
    }
    if (internal != 0 || result != RESULT_OK) return o;
    o.status = 0;
    if (unchecked) {
        // It rebuilt, but nothing could tell whether to the PDF it was made from.
        o.err = "kwx: " + shown + " has no integrity trailer (an earlier version's container); it cannot be checked\n";
        if (cli.test) {
            report.code = "unchecked";
            o.out.clear();
            o.status = STATUS_WARNING;
        }
    }
    if (cli.remove_input && !from_stdin && !cli.test) {
        const RemoveVerdict verdict = remove_input_after_check(input_name, output_name, pdf_input, unchecked, options);
        if (verdict.status != 0) {
            o.err += verdict.message;
            o.status = verdict.status;
        }
    }
    if (cli.verbose) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        summary = summary_line(shown, input_bytes, output_bytes, pdf_input, seconds);
    }
    return o;
}

}  // namespace
