// frontend.cpp - the command line: arguments, direction, output name, messages, exit status
#include "frontend/frontend.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "container/byte_stream.h"
#include "frontend/conversion.h"
#include "frontend/options.h"
#include "frontend/progress_line.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "rebuilder/archive_rebuild.h"

namespace {

#define KWX_BANNER "KWX - experimental PDF compressor, v" KWX_VERSION "\n" \
                   "Written by the kwx developers; free to use, no warranty.\n"

const char USAGE_TEXT[] =
    KWX_BANNER
    "\n"
    "    Usage: kwx input_file [ output_file ]\n"
    " Examples: kwx manual.pdf manual.kwx\n"
    "           kwx rs485.kwx rs485.pdf\n"
    "           kwx ../file.kwx\n"
    "       -a: recode every Flate and LZW stream (smaller, same format)\n"
    "       -x: archival container: much smaller, rebuilds the PDF byte for byte\n"
    "\n";

const char HELP_TEXT[] =
    KWX_BANNER
    "\n"
    "    Usage: kwx [ options ] input_file [ output_file ]\n"
    "           kwx -m | -t | -l [ options ] file...\n"
    " Examples: kwx manual.pdf manual.kwx\n"
    "           kwx rs485.kwx rs485.pdf\n"
    "           kwx ../file.kwx\n"
    "           kwx -m *.pdf\n"
    "  Options: exact words before the names; -- ends them\n"
    "       -a: recode every Flate and LZW stream (smaller, same format)\n"
    "       -x: archival container: much smaller, rebuilds the PDF byte for byte\n"
    "       -c: write the output to standard output; messages go to standard error\n"
    "       -d: rebuild only: refuse a PDF\n"
    "       -z: compress only: refuse a container\n"
    "       -f: replace an existing output once the new one is complete\n"
    "       -k: keep the input (kwx always does)\n"
    "       -m: every name is an input, converted side by side, one line per file\n"
    "       -t: test containers: rebuild into nothing and check, write nothing\n"
    "       -l: list containers: section sizes, PDF length, ratio, streams recoded\n"
    "     -T N: at most N threads (0: one per core, the default)\n"
    "       -v: a summary of each file on standard error\n"
    "       -q: no progress line (shown on a terminal in long runs), no summary\n"
    "       -h: this text (also --help)\n"
    "       -V: the version and the libraries built in (also --version)\n"
    "        -: as the input name, standard input (with an output name or -c)\n"
    "\n";

// Conversions side by side at most, whatever the cores: each may take about 16 MB. One
// that writes or reads an archival container may take hundreds of megabytes on its own
// threads, so those run one at a time.
constexpr unsigned MAX_SIDE_BY_SIDE = 8;

void print_version() {
    std::printf("kwx %s\nzlib %s\nlibbzip2 %s\nliblzma %s\n", KWX_VERSION, zlibVersion(), BZ2_bzlibVersion(),
                lzma_version_string());
}

// What the run needs to know of an input before it starts: its size, for the progress
// line, and whether it is an archival container.
struct InputPeek {
    uint64_t size = 0;
    bool archive = false;
};

InputPeek peek_input(const std::string& name) {
    InputPeek peek;
    if (name == "-") return peek;
    FilePtr f(std::fopen(name.c_str(), "rb"));
    if (!f) return peek;
    const int64_t n = platform_file_size(f.get());
    if (n > 0) peek.size = static_cast<uint64_t>(n);
    uint8_t head[16];
    peek.archive = is_archive(head, std::fread(head, 1, sizeof head, f.get()));
    return peek;
}

}  // namespace

void print_result(DriverResult result, bool pdf_input, const char* input_name, const char* output_name,
                  unsigned error_offset) {
    std::fputs(result_message(result, pdf_input, input_name, output_name, error_offset).c_str(), stdout);
}

int kwx_main(int argc, char** argv) {
    CliOptions cli;
    std::string error;
    switch (parse_command_line(argc, argv, cli, error)) {
        case PARSE_OK: break;
        case PARSE_USAGE: std::fputs(USAGE_TEXT, stdout); return 1;
        case PARSE_ERROR: std::fputs(error.c_str(), stderr); return 1;
    }
    if (cli.help) {
        std::fputs(HELP_TEXT, stdout);
        return 0;
    }
    if (cli.version) {
        print_version();
        return 0;
    }
    if (cli.to_stdout && platform_is_terminal(stdout)) {
        std::fputs("kwx: -c does not write to a terminal; redirect standard output\n", stderr);
        return 1;
    }
    const bool progress = !cli.quiet && platform_is_terminal(stderr);
    if (cli.list) std::fputs(listing_heading().c_str(), stdout);

    const bool batch = cli.many || ((cli.test || cli.list) && cli.names.size() > 1);
    if (!batch) {
        FileJob job;
        job.input_name = cli.names[0];
        if (cli.names.size() == 2) job.output_name = cli.names[1];
        job.cli = &cli;
        job.show_progress = progress;
        job.threads = cli.threads;
        const TaskOutcome o = convert_file(job);
        std::fputs(o.out.c_str(), cli.to_stdout ? stderr : stdout);
        std::fputs(o.err.c_str(), stderr);
        return o.status;
    }

    const size_t count = cli.names.size();
    const unsigned threads = cli.threads != 0 ? cli.threads : platform_core_count();
    std::vector<uint64_t> sizes(count);
    uint64_t total = 0;
    bool heavy = cli.archive;
    for (size_t i = 0; i < count; ++i) {
        const InputPeek peek = peek_input(cli.names[i]);
        total += sizes[i] = peek.size;
        heavy = heavy || (peek.archive && !cli.list);
    }
    unsigned width = cli.list || heavy ? 1 : threads < MAX_SIDE_BY_SIDE ? threads : MAX_SIDE_BY_SIDE;
    if (width > count) width = static_cast<unsigned>(count);
    std::unique_ptr<ProgressLine> line;
    if (progress) line.reset(new ProgressLine(std::to_string(count) + " files", total));

    // No conversion of the run may replace another's input.
    std::vector<FileIdentity> run_inputs;
    if (cli.force)
        for (const std::string& name : cli.names) run_inputs.push_back(platform_identify_name(name));

    uint64_t done_bytes = 0;
    bool any_failed = false, any_unchecked = false;
    platform_run_tasks(
        count, width,
        [&](size_t i) {
            FileJob job;
            job.input_name = cli.names[i];
            job.cli = &cli;
            job.one_line = true;
            job.run_inputs = &run_inputs;
            job.threads = threads / width > 1 ? threads / width : 1;
            return convert_file(job);
        },
        [&](size_t i, const TaskOutcome& o) {
            if (line) line->finish();
            // A conversion that died said nothing of its own: its line says how it ended.
            const bool died = o.out.empty() && o.status != 0;
            std::fputs(died ? as_one_line(cli.names[i], o.err).c_str() : o.out.c_str(), stdout);
            std::fflush(stdout);
            if (!died) std::fputs(o.err.c_str(), stderr);
            if (o.status == STATUS_UNCHECKED) any_unchecked = true;
            else if (o.status != 0) any_failed = true;
            done_bytes += sizes[i];
            if (line) line->advance(done_bytes);
        });
    return any_failed ? 1 : any_unchecked ? STATUS_UNCHECKED : 0;
}
