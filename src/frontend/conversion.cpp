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

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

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

// One -l row: four section sizes, the container's size, the PDF's, their ratio, the streams
// recoded ("-" where the container does not say without being unpacked).
std::string listing_row(const uint64_t sections[4], uint64_t container, uint64_t pdf, const std::string& recoded,
                        const std::string& name) {
    char ratio[16] = "-";
    if (pdf != 0) std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * static_cast<double>(container) / static_cast<double>(pdf));
    char row[256];
    std::snprintf(row, sizeof row, "%10llu %10llu %10llu %10llu %12llu %12llu %7s %8s  ",
                  static_cast<unsigned long long>(sections[0]), static_cast<unsigned long long>(sections[1]),
                  static_cast<unsigned long long>(sections[2]), static_cast<unsigned long long>(sections[3]),
                  static_cast<unsigned long long>(container), static_cast<unsigned long long>(pdf), ratio,
                  recoded.c_str());
    return row + name + "\n";
}

// The -l row of an input that is some kind of container, or the message that it is damaged.
TaskOutcome list_input(FILE* input, const uint8_t* head, size_t got, const std::string& name) {
    TaskOutcome o;
    o.status = 1;
    if (is_archive(head, got)) {
        // An archive's header says it all: its literal, binary, decoded and record sections.
        ArchiveHeader h;
        const int64_t size = platform_file_size(input);
        if (size < 0 || archive_header_decode(head, got, h) != HEADER_OK) {
            o.out = result_message(RESULT_CORRUPTED, false, name, "", 0);
            return o;
        }
        const SectionEntry* e = h.sections;
        const uint64_t sections[4] = {e[SECTION_LITERAL].stored_size, e[SECTION_BINARY].stored_size,
                                      e[SECTION_CONTENT].stored_size + e[SECTION_FONTS].stored_size +
                                          e[SECTION_IMAGES].stored_size + e[SECTION_OTHER].stored_size,
                                      e[SECTION_RECORDS].stored_size};
        o.out = listing_row(sections, static_cast<uint64_t>(size), h.original_size, "-", name);
        o.status = 0;
        return o;
    }
    ContainerListing s;
    switch (list_container(input, s)) {
        case LIST_OK: {
            const uint64_t sections[4] = {s.size[1], s.size[2], s.size[3], s.size[4]};
            o.out = listing_row(sections, s.container_bytes, s.pdf_bytes(), std::to_string(s.recoded_streams), name);
            o.status = 0;
            break;
        }
        case LIST_NOT_CONTAINER:
        case LIST_CORRUPTED: o.out = result_message(RESULT_CORRUPTED, false, name, "", 0); break;
        case LIST_READ_ERROR: o.out = result_message(RESULT_READ_ERROR, false, name, "", 0); break;
        case LIST_NO_MEMORY: o.out = result_message(RESULT_NO_MEMORY, false, name, "", 0); break;
    }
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

}  // namespace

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

TaskOutcome run(const FileJob& job, std::string& summary);

}  // namespace

std::string listing_heading() {
    char row[160];
    std::snprintf(row, sizeof row, "%10s %10s %10s %10s %12s %12s %7s %8s  %s\n", "text", "raw", "decoded", "commands",
                  "container", "pdf", "ratio", "recoded", "name");
    return row;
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
    TaskOutcome o = run(job, summary);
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

TaskOutcome run(const FileJob& job, std::string& summary) {
    const CliOptions& cli = *job.cli;
    const std::string& input_name = job.input_name;
    const auto started = std::chrono::steady_clock::now();
    TaskOutcome o;
    o.status = 1;

    FilePtr input;
    FileIdentity input_id;
    const bool from_stdin = input_name == "-";
    if (from_stdin) {
        // Standard input may be a file that the output would replace.
        input_id = platform_identify_open(stdin, input_name);
        const DriverResult spooled = spool_stdin(input);
        if (spooled != RESULT_OK) {
            o.out = result_message(spooled, false, input_name, "", 0);
            return o;
        }
    } else {
        input.reset(std::fopen(input_name.c_str(), "rb"));
        if (!input) {
            o.out = "Can't open input file " + quoted(input_name) + "\n";
            return o;
        }
        input_id = platform_identify_open(input.get(), input_name);
    }
    std::setvbuf(input.get(), nullptr, _IOFBF, FILE_BUFFER_SIZE);

    uint8_t head[INPUT_HEAD_SIZE];
    const size_t got = std::fread(head, 1, sizeof head, input.get());
    if ((got < sizeof head && std::ferror(input.get())) || platform_seek(input.get(), 0) != 0) {
        o.out = "Can't read input file " + quoted(input_name) + "\n";
        return o;
    }
    const InputKind kind = classify_input(head, got);
    if (kind == INPUT_UNKNOWN) {
        o.out = "File " + quoted(input_name) + " is neither PDF nor KWX.\n";
        return o;
    }
    const bool pdf_input = kind == INPUT_PDF;
    const char* refusing = !pdf_input && cli.compress_only ? "-z"
                           : pdf_input && cli.rebuild_only ? "-d"
                           : pdf_input && cli.test         ? "-t"
                           : pdf_input && cli.list         ? "-l"
                                                           : nullptr;
    if (refusing) {
        o.err = "kwx: " + quoted(input_name) + (pdf_input ? " is a PDF, and " : " is a container, and ") + refusing +
                (pdf_input ? " takes containers only\n" : " takes PDFs only\n");
        return o;
    }

    if (cli.list) return list_input(input.get(), head, got, input_name);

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
            o.out = "Can't read input file " + quoted(input_name) + "\n";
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
            o.out = result_message(RESULT_TEMP_FILES, pdf_input, input_name, output_name, 0);
            return o;
        }
    } else {
        output_name = !job.output_name.empty()
                          ? job.output_name
                          : derive_output_name(input_name, pdf_input ? CONTAINER_EXTENSION : PDF_EXTENSION);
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
    if (job.show_progress) progress.reset(new ProgressLine(input_name, work_total));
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
    if (named_output) named.keep_attributes_of(input.get());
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
    o.out = internal != 0 ? "Internal error " + std::to_string(internal) + "\n"
                          : result_message(result, pdf_input, input_name, output_name, error_offset);
    if (internal != 0 || result != RESULT_OK) return o;
    o.status = 0;
    if (unchecked) {
        // It rebuilt, but nothing could tell whether to the PDF it was made from.
        o.err = "kwx: " + input_name + " has no integrity trailer (an earlier version's container); it cannot be checked\n";
        if (cli.test) {
            o.out.clear();
            o.status = STATUS_UNCHECKED;
        }
    }
    if (cli.verbose) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        summary = summary_line(input_name, input_bytes, output_bytes, pdf_input, seconds);
    }
    return o;
}

}  // namespace
