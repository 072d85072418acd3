// frontend.cpp - the command line: arguments, direction, output name, messages, exit status
#include "frontend/frontend.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "container/byte_stream.h"
#include "frontend/conversion.h"
#include "lib/input_kind.h"
#include "frontend/options.h"
#include "frontend/progress_line.h"
#include "kwx.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

// The usage text's first line is fixed, with the release it has always named; --version
// gives this build's version.
#define KWX_BANNER "KWX - experimental PDF compressor, v1.01\n" \
                   "Written by the kwx developers; free to use, no warranty.\n"

// Printed with status 1 when the names do not fit the options; the longer text below answers -h
// and goes with status 0.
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

// The usage text stays as it always was; what it leaves out goes to standard error.
const char USAGE_HINT[] = "kwx: kwx -h lists the options: -m converts many files, -x keeps every byte of a PDF\n";

const char HELP_TEXT[] =
    KWX_BANNER
    "\n"
    "    Usage: kwx [ options ] input_file [ output_file ]\n"
    "           kwx -m | -t | -l | -r [ options ] file...\n"
    " Examples: kwx -x -m *.pdf      archive every PDF, rebuilt byte for byte\n"
    "           kwx -t *.kwx         check containers\n"
    "           kwx -m *.kwx         rebuild the PDFs\n"
    "           kwx manual.pdf manual.kwx\n"
    "  Options: exact words before the names; -- ends them; short ones combine (-qf, -T2)\n"
    "       -a: recode every Flate and LZW stream (smaller, same format) (--all-streams)\n"
    "       -x: archival container: much smaller, rebuilds the PDF byte for byte (--archive)\n"
    "       -c: write the output to standard output; messages go to standard error (--stdout)\n"
    "       -d: rebuild only: refuse a PDF (--decompress)\n"
    "       -z: compress only: refuse a container (--compress)\n"
    "       -f: replace an existing output once the new one is complete (--force)\n"
    "       -k: keep the input, as kwx does without --rm (--keep)\n"
    "       -m: every name is an input, converted side by side, one line per file (--many)\n"
    "       -r: walk directories: every PDF and container in them, as -m (--recursive)\n"
    "   -O DIR: write the outputs in DIR, under their file names alone (--output-dir=DIR)\n"
    "     --rm: remove each input once its output is on the disk and has been tested\n"
    "       -t: test containers: rebuild into nothing and check, write nothing (--test)\n"
    "       -l: list containers: format, section sizes, PDF length, ratio, streams recoded (--list)\n"
    "   --json: with -t or -l, one JSON object per file on standard output\n"
    "     -T N: at most N threads (0: one per core, the default) (-TN, --threads=N)\n"
    "       -v: a summary of each file on standard error (--verbose)\n"
    "       -q: no progress line (shown on a terminal in long runs), no summary (--quiet)\n"
    "       -h: this text (also --help)\n"
    "       -V: the version and the libraries built in (also --version)\n"
    "        -: as the input name, standard input; as the output name, standard output\n"
    "\n";

// Conversions side by side at most, whatever the cores: each may take about 16 MB. One
// that writes or reads an archival container may take hundreds of megabytes on its own
// threads, so those run one at a time.
constexpr unsigned MAX_SIDE_BY_SIDE = 8;

void print_version() {
    std::printf("kwx %s\nzlib %s\nlibbzip2 %s\nliblzma %s\n", kwx_version(), kwx_dependency_version(KWX_DEP_ZLIB),
                kwx_dependency_version(KWX_DEP_BZIP2), kwx_dependency_version(KWX_DEP_LZMA));
}

// What the run needs to know of an input before it starts: its size, for the progress
// line, and whether it is an archival container.
struct InputPeek {
    uint64_t size = 0;
    bool archive = false;
    InputKind kind = INPUT_UNKNOWN;
    bool opened = false;
};

InputPeek peek_input(const std::string& name) {
    InputPeek peek;
    if (name == "-") return peek;
    FilePtr f(std::fopen(name.c_str(), "rb"));
    if (!f) return peek;
    peek.opened = true;
    const int64_t n = platform_file_size(f.get());
    if (n > 0) peek.size = static_cast<uint64_t>(n);
    uint8_t head[INPUT_HEAD_SIZE];
    const size_t got = std::fread(head, 1, sizeof head, f.get());
    const kwx_format format = kwx_identify(head, got);
    peek.archive = format == KWX_FORMAT_ARCHIVE;
    peek.kind = format == KWX_FORMAT_PDF ? INPUT_PDF : format == KWX_FORMAT_UNKNOWN ? INPUT_UNKNOWN : INPUT_CONTAINER;
    return peek;
}

// The inputs found under `dir` (-r), depth first in the order of the names: every file whose
// first bytes are a PDF's or a container's, of a kind the options take. Every other file and
// every directory that cannot be read gets a line on standard error; `status` becomes
// STATUS_WARNING for a file skipped, 1 for a directory not read.
void walk_directory(const std::string& dir, const CliOptions& cli, std::vector<std::string>& inputs, int& status) {
    std::vector<std::string> entries;
    std::vector<bool> linked_dirs;
    if (!platform_list_directory(dir, entries, linked_dirs)) {
        std::fprintf(stderr, "kwx: %s: the directory cannot be read\n", dir.c_str());
        status = 1;
        return;
    }
    const char last = dir.back();
    const std::string prefix = last == '/' || last == '\\' ? dir : dir + "/";
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string path = prefix + entries[i];
        if (linked_dirs[i]) {
            std::fprintf(stderr, "kwx: skipping %s: a link to a directory\n", path.c_str());
            if (status == 0) status = STATUS_WARNING;
            continue;
        }
        if (platform_path_kind(path) == PATH_DIRECTORY) {
            walk_directory(path, cli, inputs, status);
            continue;
        }
        const InputPeek peek = peek_input(path);
        const InputKind kind = peek.kind;
        const bool taken = kind == INPUT_PDF         ? !cli.rebuild_only && !cli.test && !cli.list
                           : kind == INPUT_CONTAINER ? !cli.compress_only
                                                     : false;
        // A file that cannot be opened is an input all the same: its line says why it failed.
        if (taken || !peek.opened) {
            inputs.push_back(path);
            continue;
        }
        std::fprintf(stderr, "kwx: skipping %s: %s\n", path.c_str(),
                     kind == INPUT_PDF         ? "a PDF, and only containers are taken"
                     : kind == INPUT_CONTAINER ? "a container, and only PDFs are taken"
                                               : "neither PDF nor KWX");
        if (status == 0) status = STATUS_WARNING;
    }
}

// Words that look like options but were taken for names: the fixed messages stay, and a line
// on standard error says what happened.
void warn_of_misplaced_words(const CliOptions& cli) {
    const bool one_input = !cli.many && !cli.test && !cli.list;
    const size_t inputs = one_input ? 1 : cli.names.size();
    for (size_t i = 0; i < inputs; ++i) {
        const std::string& name = cli.names[i];
        if (name.size() < 2 || name[0] != '-' || is_option_word(name)) continue;
        if (!platform_identify_name(name).known)
            std::fprintf(stderr, "kwx: %s is not an option; kwx -h lists them\n", name.c_str());
    }
    if (one_input && cli.names.size() == 2 && cli.names[1].size() > 1 && cli.names[1][0] == '-')
        std::fprintf(stderr, "kwx: writing to \"%s\"; options go before the names\n", cli.names[1].c_str());
}

}  // namespace

void print_result(DriverResult result, bool pdf_input, const char* input_name, const char* output_name,
                  unsigned error_offset) {
    std::fputs(result_message(static_cast<kwx_result>(result), pdf_input, input_name, output_name, error_offset).c_str(), stdout);
}

int kwx_main(int argc, char** argv) {
    CliOptions cli;
    std::string error;
    switch (parse_command_line(argc, argv, cli, error)) {
        case PARSE_OK: break;
        case PARSE_USAGE:
            std::fputs(USAGE_TEXT, stdout);
            std::fputs(USAGE_HINT, stderr);
            return 1;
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
    warn_of_misplaced_words(cli);
    const bool progress = !cli.quiet && platform_is_terminal(stderr);
    const bool table = cli.list && !cli.json;
    if (table) std::fputs(listing_heading().c_str(), stdout);
    ListTotals totals;

    std::vector<std::string> names;
    int walk_status = 0;
    for (const std::string& name : cli.names) {
        if (cli.recursive && platform_path_kind(name) == PATH_DIRECTORY)
            walk_directory(name, cli, names, walk_status);
        else
            names.push_back(name);
    }
    if (names.empty()) return walk_status;

    const bool batch = cli.many || ((cli.test || cli.list) && (names.size() > 1 || cli.recursive));
    if (!batch) {
        FileJob job;
        job.input_name = names[0];
        if (cli.names.size() == 2) job.output_name = cli.names[1];
        job.cli = &cli;
        job.show_progress = progress;
        job.threads = cli.threads;
        job.totals = &totals;
        const TaskOutcome o = convert_file(job);
        std::fputs(o.out.c_str(), cli.to_stdout ? stderr : stdout);
        std::fputs(o.err.c_str(), stderr);
        return o.status;
    }

    const size_t count = names.size();
    const unsigned threads = cli.threads != 0 ? cli.threads : platform_core_count();
    std::vector<uint64_t> sizes(count);
    std::vector<InputKind> kinds(count);
    uint64_t total = 0;
    bool heavy = cli.archive;
    for (size_t i = 0; i < count; ++i) {
        const InputPeek peek = peek_input(names[i]);
        total += sizes[i] = peek.size;
        heavy = heavy || (peek.archive && !cli.list);
        kinds[i] = peek.kind;
    }
    // With -O, inputs of one file name in different directories would meet in one output.
    std::vector<std::string> taken_by(count);
    if (!cli.output_dir.empty() && !cli.test && !cli.list) {
        std::map<std::string, std::string> first_of;
        for (size_t i = 0; i < count; ++i) {
            if (kinds[i] == INPUT_UNKNOWN) continue;
            const char* ext = kinds[i] == INPUT_PDF ? CONTAINER_EXTENSION : PDF_EXTENSION;
            const std::string output = output_in_directory(cli.output_dir, derive_output_name(names[i], ext));
            const auto known = first_of.emplace(output, names[i]);
            if (!known.second) taken_by[i] = known.first->second;
        }
    }
    unsigned width = cli.list || heavy ? 1 : threads < MAX_SIDE_BY_SIDE ? threads : MAX_SIDE_BY_SIDE;
    if (width > count) width = static_cast<unsigned>(count);
    std::unique_ptr<ProgressLine> line;
    if (progress) line.reset(new ProgressLine(std::to_string(count) + " files", total));

    // No conversion of the run may replace another's input.
    std::vector<FileIdentity> run_inputs;
    if (cli.force)
        for (const std::string& name : names) run_inputs.push_back(platform_identify_name(name));

    uint64_t done_bytes = 0;
    bool any_failed = false, any_warning = false;
    platform_run_tasks(
        count, width,
        [&](size_t i) {
            FileJob job;
            job.input_name = names[i];
            job.cli = &cli;
            job.one_line = true;
            job.output_taken_by = taken_by[i];
            // -l lists one file at a time in this process (width 1), so the totals add up here.
            job.totals = &totals;
            job.run_inputs = &run_inputs;
            job.threads = threads / width > 1 ? threads / width : 1;
            return convert_file(job);
        },
        [&](size_t i, const TaskOutcome& o) {
            if (line) line->finish();
            // A conversion that died said nothing of its own: its line says how it ended.
            const bool died = o.out.empty() && o.status != 0;
            std::fputs(died ? as_one_line(names[i], o.err).c_str() : o.out.c_str(), stdout);
            std::fflush(stdout);
            if (!died) std::fputs(o.err.c_str(), stderr);
            if (o.status == STATUS_WARNING) any_warning = true;
            else if (o.status != 0) any_failed = true;
            done_bytes += sizes[i];
            if (line) line->advance(done_bytes);
        });
    if (table && count > 1) std::fputs(listing_totals_row(totals).c_str(), stdout);
    return any_failed || walk_status == 1 ? 1 : any_warning || walk_status != 0 ? STATUS_WARNING : 0;
}
