// test_options.cpp - the built kwx with its options: exact standard output, standard error and status per command line
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/archive_format.h"
#include "frontend/kwx_fixtures.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct CliRun {
    int status;
    std::string out, err;
};

// Runs the built kwx in dir with `in` as its standard input.
CliRun run_cli(const std::string& dir, const std::vector<std::string>& args, const Bytes& in = {}) {
    MemFile stdin_file(in), stdout_file, stderr_file;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(stdin_file.get()), 0);
        dup2(fileno(stdout_file.get()), 1);
        dup2(fileno(stderr_file.get()), 2);
        if (chdir(dir.c_str()) != 0) _exit(127);
        alarm(60);
        std::vector<char*> argv{const_cast<char*>(KWX_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KWX_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text_of(stdout_file.contents()),
            text_of(stderr_file.contents())};
}

Bytes small_pdf(uint32_t seed = 1) {
    PdfBuilder b;
    b.add_object("<< /Type /Page >>");
    b.add_flate_stream(word_text(3000, seed));
    b.add_raw_stream(random_bytes(500, seed + 1));
    return b.finish();
}

// What kwx writes for a PDF when nothing but its name is given.
Bytes plain_container(const Bytes& pdf) {
    ScratchDir dir;
    write_file(dir.file("x.pdf"), pdf);
    EXPECT_EQ(run_kwx(dir.path(), {"x.pdf"}).status, 0);
    return read_file(dir.file("x.kwx"));
}

const Bytes& test_pdf() {
    static const Bytes pdf = small_pdf();
    return pdf;
}
const Bytes& test_kwx() {
    static const Bytes kwx = plain_container(test_pdf());
    return kwx;
}

Bytes damaged(Bytes b) {
    b[7] = 2;  // the text section's flag: neither stored nor bzip2
    return b;
}

Bytes flipped_text(Bytes b) {
    const SectionLayout s = section_layout(b);
    b[s.text_at + s.text_size / 2] ^= 0x10;
    return b;
}

// Stored as found, so only the container's own CRC shows the damage.
Bytes flipped_raw(Bytes b) {
    const SectionLayout s = section_layout(b);
    b[s.raw_at + s.raw_size / 2] ^= 0x10;
    return b;
}

const std::string USAGE = text_of(to_bytes(
    "KWX - experimental PDF compressor, v" KWX_VERSION "\n"
    "Written by the kwx developers; free to use, no warranty.\n"
    "\n"
    "    Usage: kwx input_file [ output_file ]\n"
    " Examples: kwx manual.pdf manual.kwx\n"
    "           kwx rs485.kwx rs485.pdf\n"
    "           kwx ../file.kwx\n"
    "       -a: recode every Flate and LZW stream (smaller, same format)\n"
    "       -x: archival container: much smaller, rebuilds the PDF byte for byte\n"
    "\n"));

const std::string VERSION = std::string("kwx " KWX_VERSION "\nzlib ") + zlibVersion() + "\nlibbzip2 " +
                            BZ2_bzlibVersion() + "\nliblzma " + lzma_version_string() + "\n";

std::string listing_line(const Bytes& container, const std::string& name, unsigned pdf_len, unsigned recoded) {
    const SectionLayout s = section_layout(container);
    char ratio[16];
    std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * container.size() / pdf_len);
    char row[256];
    std::snprintf(row, sizeof row, "%10u %10u %10u %10u %12zu %12u %7s %8u  %s\n", s.text_size, s.raw_size,
                  s.decoded_size, s.commands_size, container.size(), pdf_len, ratio, recoded, name.c_str());
    return row;
}

// What kwx -x writes for a PDF.
Bytes archive_of(const Bytes& pdf) {
    ScratchDir dir;
    write_file(dir.file("x.pdf"), pdf);
    EXPECT_EQ(run_kwx(dir.path(), {"-x", "x.pdf", "x.arc"}).status, 0);
    return read_file(dir.file("x.arc"));
}

// An archive's row: its literal, binary, decoded (all groups) and record sections.
std::string archive_listing_line(const Bytes& archive, const std::string& name, unsigned pdf_len) {
    ArchiveHeader h;
    EXPECT_EQ(archive_header_decode(archive.data(), archive.size(), h), HEADER_OK);
    const SectionEntry* e = h.sections;
    char ratio[16];
    std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * archive.size() / pdf_len);
    char row[256];
    std::snprintf(row, sizeof row, "%10llu %10llu %10llu %10llu %12zu %12u %7s %8s  %s\n",
                  (unsigned long long)e[SECTION_LITERAL].stored_size, (unsigned long long)e[SECTION_BINARY].stored_size,
                  (unsigned long long)(e[SECTION_CONTENT].stored_size + e[SECTION_FONTS].stored_size +
                                       e[SECTION_IMAGES].stored_size + e[SECTION_OTHER].stored_size),
                  (unsigned long long)e[SECTION_RECORDS].stored_size, archive.size(), pdf_len, ratio, "-", name.c_str());
    return row;
}

const std::string HEADING =
    "      text        raw    decoded   commands    container          pdf   ratio  recoded  name\n";

TEST(CliOptions, CommandLinesGiveTheirExactOutputs) {
    const Bytes& PDF = test_pdf();
    const Bytes& KWX = test_kwx();
    // A container of one text run, "hello", as an earlier version wrote it (without a
    // trailer) and as this one does.
    const Bytes OLD_KWX = make_container(to_bytes("hello"), {}, {}, {0x01, 0x00, 0x05, 0x00});
    const uint32_t hello_crc = crc32(0, reinterpret_cast<const Bytef*>("hello"), 5);
    const Bytes HELLO_KWX = with_trailer(OLD_KWX, 5, hello_crc);
    const std::string unchecked = "old.kwx has no integrity trailer (an earlier version's container); it cannot be checked\n";
    const Bytes ARC = archive_of(PDF);
    const std::string not_pdf_err = "kwx: \"a.pdf\" is a PDF, and -d takes containers only\n";
    const struct Case {
        const char* what;
        std::vector<std::pair<std::string, Bytes>> files;
        std::vector<std::string> args;
        Bytes in;
        std::string out, err;
        int status;
        // Names in the directory afterwards, with their bytes where they matter.
        std::vector<std::pair<std::string, Bytes>> after;
    } cases[] = {
        {"--help", {}, {"--help"}, {}, "", "", 0, {}},
        {"-V", {}, {"-V"}, {}, VERSION, "", 0, {}},
        {"--version after other options", {}, {"-m", "-q", "--version", "x"}, {}, VERSION, "", 0, {}},
        {"-T without a number", {{"a.pdf", PDF}}, {"-T"}, {}, "", "kwx: -T needs a number of threads\n", 1, {{"a.pdf", PDF}}},
        {"-T with a word", {{"a.pdf", PDF}}, {"-T", "two", "a.pdf"}, {}, "",
         "kwx: -T needs a number of threads (0 to 4096), not \"two\"\n", 1, {{"a.pdf", PDF}}},
        {"-T beyond its range", {}, {"-T", "4097", "a.pdf"}, {}, "",
         "kwx: -T needs a number of threads (0 to 4096), not \"4097\"\n", 1, {}},
        {"-d with -z", {{"a.pdf", PDF}}, {"-d", "-z", "a.pdf"}, {}, "", "kwx: -d and -z cannot be used together\n", 1,
         {{"a.pdf", PDF}}},
        {"-v with -q", {}, {"-q", "-v", "a.pdf"}, {}, "", "kwx: -v and -q cannot be used together\n", 1, {}},
        {"-c with -m", {}, {"-m", "-c", "a.pdf"}, {}, "", "kwx: -c and -m cannot be used together\n", 1, {}},
        {"-c with an output name", {{"a.pdf", PDF}}, {"-c", "a.pdf", "b"}, {}, "",
         "kwx: -c writes to standard output and takes no output name\n", 1, {{"a.pdf", PDF}}},
        {"-m without names", {}, {"-m"}, {}, USAGE, "", 1, {}},
        {"three names without -m", {{"a.pdf", PDF}}, {"-q", "a.pdf", "b", "c"}, {}, USAGE, "", 1, {{"a.pdf", PDF}}},
        {"standard input without an output", {}, {"-"}, PDF, "", "kwx: standard input (-) needs an output name or -c\n", 1, {}},
        {"standard input among -m names", {}, {"-m", "-"}, PDF, "",
         "kwx: standard input (-) needs an output name or -c\n", 1, {}},
        {"an unknown option is a name", {}, {"-y"}, {}, "Can't open input file \"-y\"\n", "", 1, {}},
        {"a repeated option is a name", {}, {"-k", "-k"}, {}, "Can't open input file \"-k\"\n", "", 1, {}},
        {"-- ends the options", {{"-m", PDF}}, {"--", "-m"}, {}, "OK\n", "", 0, {{"-m", PDF}, {"-m.kwx", KWX}}},
        {"options end at the first name", {{"a.pdf", PDF}}, {"a.pdf", "-m"}, {}, "OK\n", "", 0, {{"a.pdf", PDF}, {"-m", KWX}}},
        {"-k is accepted", {{"a.pdf", PDF}}, {"-k", "a.pdf"}, {}, "OK\n", "", 0, {{"a.pdf", PDF}, {"a.kwx", KWX}}},
        {"-T 1 writes the same bytes", {{"a.pdf", PDF}}, {"-T", "1", "a.pdf"}, {}, "OK\n", "", 0,
         {{"a.pdf", PDF}, {"a.kwx", KWX}}},
        {"-q keeps the fixed messages", {{"a.pdf", PDF}}, {"-q", "a.pdf"}, {}, "OK\n", "", 0, {{"a.pdf", PDF}, {"a.kwx", KWX}}},
        {"-d refuses a PDF", {{"a.pdf", PDF}}, {"-d", "a.pdf"}, {}, "", not_pdf_err, 1, {{"a.pdf", PDF}}},
        {"-d rebuilds a container", {{"c.kwx", HELLO_KWX}}, {"-d", "c.kwx"}, {}, "OK\n", "", 0,
         {{"c.kwx", HELLO_KWX}, {"c.pdf", to_bytes("hello")}}},
        {"-z refuses a container", {{"c.kwx", HELLO_KWX}}, {"-z", "c.kwx"}, {}, "",
         "kwx: \"c.kwx\" is a container, and -z takes PDFs only\n", 1, {{"c.kwx", HELLO_KWX}}},
        {"-z compresses a PDF", {{"a.pdf", PDF}}, {"-z", "a.pdf"}, {}, "OK\n", "", 0, {{"a.pdf", PDF}, {"a.kwx", KWX}}},
        {"-c writes the container to standard output", {{"a.pdf", PDF}}, {"-c", "a.pdf"}, {}, text_of(KWX), "OK\n", 0,
         {{"a.pdf", PDF}}},
        {"-c with a failure", {{"c.kwx", damaged(HELLO_KWX)}}, {"-c", "c.kwx"}, {}, "",
         "File \"c.kwx\" is corrupted.\n", 1, {{"c.kwx", damaged(HELLO_KWX)}}},
        {"standard input to a named output", {}, {"-", "out"}, PDF, "OK\n", "", 0, {{"out", KWX}}},
        {"standard input to standard output", {}, {"-c", "-"}, HELLO_KWX, "hello", "OK\n", 0, {}},
        {"standard input that is neither", {}, {"-c", "-"}, to_bytes("%PS"), "",
         "File \"-\" is neither PDF nor KWX.\n", 1, {}},
        {"-f replaces an existing output", {{"a.pdf", PDF}, {"a.kwx", to_bytes("old")}}, {"-f", "a.pdf"}, {}, "OK\n", "",
         0, {{"a.pdf", PDF}, {"a.kwx", KWX}}},
        {"-f keeps the old output when the conversion fails", {{"c.kwx", damaged(HELLO_KWX)}, {"c.pdf", to_bytes("old")}},
         {"-f", "c.kwx"}, {}, "File \"c.kwx\" is corrupted.\n", "", 1,
         {{"c.kwx", damaged(HELLO_KWX)}, {"c.pdf", to_bytes("old")}}},
        {"-t on a good container", {{"a.kwx", KWX}}, {"-t", "a.kwx"}, {}, "OK\n", "", 0, {{"a.kwx", KWX}}},
        {"-t on a damaged container", {{"c.kwx", damaged(HELLO_KWX)}}, {"-t", "c.kwx"}, {},
         "File \"c.kwx\" is corrupted.\n", "", 1, {{"c.kwx", damaged(HELLO_KWX)}}},
        {"-t on a container with a bit flipped in its text", {{"f.kwx", flipped_text(KWX)}}, {"-t", "f.kwx"}, {},
         "File \"f.kwx\" is corrupted.\n", "", 1, {{"f.kwx", flipped_text(KWX)}}},
        {"-t on a container with a bit flipped in a stored body", {{"f.kwx", flipped_raw(KWX)}}, {"-t", "f.kwx"}, {},
         "File \"f.kwx\" is corrupted.\n", "", 1, {{"f.kwx", flipped_raw(KWX)}}},
        {"-t on a PDF", {{"a.pdf", PDF}}, {"-t", "a.pdf"}, {}, "",
         "kwx: \"a.pdf\" is a PDF, and -t takes containers only\n", 1, {{"a.pdf", PDF}}},
        {"-t on several", {{"a.kwx", KWX}, {"c.kwx", damaged(HELLO_KWX)}, {"old.kwx", OLD_KWX}},
         {"-t", "a.kwx", "c.kwx", "old.kwx", "no.kwx"}, {},
         "a.kwx: OK\nc.kwx: File \"c.kwx\" is corrupted.\nold.kwx: " + unchecked + "no.kwx: Can't open input file \"no.kwx\"\n",
         "", 1, {{"a.kwx", KWX}, {"c.kwx", damaged(HELLO_KWX)}, {"old.kwx", OLD_KWX}}},
        // An earlier version's container rebuilds, but says that nothing could check it.
        {"a container without a trailer", {{"old.kwx", OLD_KWX}}, {"old.kwx"}, {}, "OK\n", "kwx: " + unchecked, 0,
         {{"old.kwx", OLD_KWX}, {"old.pdf", to_bytes("hello")}}},
        {"-c with a container without a trailer", {{"old.kwx", OLD_KWX}}, {"-c", "old.kwx"}, {}, "hello",
         "OK\nkwx: " + unchecked, 0, {{"old.kwx", OLD_KWX}}},
        {"-m with a container without a trailer", {{"old.kwx", OLD_KWX}, {"h.kwx", HELLO_KWX}}, {"-m", "old.kwx", "h.kwx"},
         {}, "old.kwx: OK " + unchecked + "h.kwx: OK\n", "", 0,
         {{"old.kwx", OLD_KWX}, {"old.pdf", to_bytes("hello")}, {"h.kwx", HELLO_KWX}, {"h.pdf", to_bytes("hello")}}},
        {"-t on a container without a trailer", {{"old.kwx", OLD_KWX}}, {"-t", "old.kwx"}, {}, "", "kwx: " + unchecked,
         2, {{"old.kwx", OLD_KWX}}},
        {"-t on several, one without a trailer", {{"a.kwx", KWX}, {"old.kwx", OLD_KWX}}, {"-t", "a.kwx", "old.kwx"}, {},
         "a.kwx: OK\nold.kwx: " + unchecked, "", 2, {{"a.kwx", KWX}, {"old.kwx", OLD_KWX}}},
        {"-l", {{"a.kwx", KWX}, {"h.kwx", HELLO_KWX}}, {"-l", "a.kwx", "h.kwx"}, {},
         HEADING + listing_line(KWX, "a.kwx", static_cast<unsigned>(PDF.size()), 1) + listing_line(HELLO_KWX, "h.kwx", 5, 0),
         "", 0, {{"a.kwx", KWX}, {"h.kwx", HELLO_KWX}}},
        {"-l on an archive", {{"a.arc", ARC}}, {"-l", "a.arc"}, {},
         HEADING + archive_listing_line(ARC, "a.arc", static_cast<unsigned>(PDF.size())), "", 0, {{"a.arc", ARC}}},
        {"-t on an archive", {{"a.arc", ARC}}, {"-t", "a.arc"}, {}, "OK\n", "", 0, {{"a.arc", ARC}}},
        {"-l on a damaged container", {{"c.kwx", damaged(HELLO_KWX)}}, {"-l", "c.kwx"}, {},
         HEADING + "File \"c.kwx\" is corrupted.\n", "", 1, {{"c.kwx", damaged(HELLO_KWX)}}},
        {"-m with a bad file among good ones",
         {{"a.pdf", PDF}, {"bad.pdf", to_bytes("%PDF-1.4\n<< /A")}, {"b.pdf", small_pdf(7)}},
         {"-m", "a.pdf", "bad.pdf", "none.pdf", "b.pdf"}, {},
         "a.pdf: OK\nbad.pdf: File \"bad.pdf\" is corrupted. Error at offset 12\n"
         "none.pdf: Can't open input file \"none.pdf\"\nb.pdf: OK\n",
         "", 1,
         {{"a.pdf", PDF}, {"a.kwx", KWX}, {"bad.pdf", to_bytes("%PDF-1.4\n<< /A")}, {"b.pdf", small_pdf(7)},
          {"b.kwx", plain_container(small_pdf(7))}}},
        {"-m with an existing output", {{"a.pdf", PDF}, {"a.kwx", to_bytes("old")}}, {"-m", "-T", "1", "a.pdf"}, {},
         "a.pdf: File \"a.kwx\" already exists.\n", "", 1, {{"a.pdf", PDF}, {"a.kwx", to_bytes("old")}}},
        {"-m -d refusing one", {{"a.pdf", PDF}, {"c.kwx", HELLO_KWX}}, {"-m", "-d", "a.pdf", "c.kwx"}, {},
         "a.pdf: \"a.pdf\" is a PDF, and -d takes containers only\nc.kwx: OK\n", "", 1,
         {{"a.pdf", PDF}, {"c.kwx", HELLO_KWX}, {"c.pdf", to_bytes("hello")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        for (const auto& f : c.files) write_file(dir.file(f.first), f.second);
        const CliRun r = run_cli(dir.path(), c.args, c.in);
        if (c.args[0] == "--help") {
            EXPECT_EQ(r.out.compare(0, USAGE.find("\n\n") + 2, USAGE, 0, USAGE.find("\n\n") + 2), 0) << r.out;
            for (const char* option : {"-a", "-c", "-d", "-z", "-f", "-k", "-m", "-t", "-l", "-T N", "-v", "-q", "-h",
                                       "-V", "--help", "--version", "--"})
                EXPECT_NE(r.out.find(option), std::string::npos) << option;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        std::vector<std::string> names;
        for (const auto& f : c.after) {
            names.push_back(f.first);
            if (file_exists(dir.file(f.first))) {
                EXPECT_EQ(read_file(dir.file(f.first)), f.second) << f.first;
            }
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(dir.list(), names);
    }
}

TEST(CliOptions, HelpAndShortOptionsAgree) {
    ScratchDir dir;
    EXPECT_EQ(run_cli(dir.path(), {"-h"}).out, run_cli(dir.path(), {"--help"}).out);
    EXPECT_EQ(run_cli(dir.path(), {"-V"}).out, run_cli(dir.path(), {"--version"}).out);
}

TEST(CliOptions, VerboseSummaryNamesTheFileOnStandardError) {
    const Bytes& PDF = test_pdf();
    const Bytes& KWX = test_kwx();
    ScratchDir dir;
    write_file(dir.file("a.pdf"), PDF);
    write_file(dir.file("b.pdf"), PDF);
    const CliRun r = run_cli(dir.path(), {"-v", "-m", "a.pdf", "b.pdf"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a.pdf: OK\nb.pdf: OK\n");
    const std::string sizes = ": " + std::to_string(PDF.size()) + " -> " + std::to_string(KWX.size()) + " bytes (";
    const size_t a = r.err.find("kwx: a.pdf" + sizes), b = r.err.find("kwx: b.pdf" + sizes);
    EXPECT_NE(a, std::string::npos) << r.err;
    EXPECT_NE(b, std::string::npos) << r.err;
    EXPECT_LT(a, b);
}

TEST(CliOptions, ManyFilesSideBySideGiveTheBytesOfOneByOne) {
    ScratchDir dir;
    std::vector<std::string> args{"-m", "-T", "4"};
    std::vector<Bytes> pdfs;
    for (uint32_t i = 0; i < 6; ++i) {
        pdfs.push_back(small_pdf(10 + i));
        write_file(dir.file("f" + std::to_string(i) + ".pdf"), pdfs.back());
        args.push_back("f" + std::to_string(i) + ".pdf");
    }
    const CliRun r = run_cli(dir.path(), args);
    EXPECT_EQ(r.status, 0);
    for (uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read_file(dir.file("f" + std::to_string(i) + ".kwx")), plain_container(pdfs[i]));
    }
}

// A PDF that takes a few seconds with one thread: many streams of a few words, each decoded
// into most of the largest decoded stream.
Bytes slow_pdf() {
    static const char* const words[] = {"stream ", "page ", "font ", "glyph "};
    PdfBuilder b;
    uint32_t state = 12345;
    for (int i = 0; i < 60; ++i) {
        std::string text;
        while (text.size() < 390000) {
            state = state * 1103515245u + 12345u;
            text += words[(state >> 16) % 4];
        }
        text.resize(390000);
        b.add_flate_stream(to_bytes(text));
    }
    return b.finish();
}

TEST(CliOptions, ManyFilesGoOnWhenOneConversionDies) {
#ifdef KWX_PLATFORM_PORTABLE
    GTEST_SKIP() << "ISO C runs the conversions in one process: there is no child to kill";
#endif
    ScratchDir dir;
    write_file(dir.file("big.pdf"), slow_pdf());
    write_file(dir.file("a.pdf"), test_pdf());
    MemFile out;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out.get()), 1);
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        alarm(60);
        execl(KWX_BINARY, KWX_BINARY, "-m", "-T", "2", "big.pdf", "a.pdf", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The first child started converts big.pdf; it dies while the other goes on.
    pid_t first = 0;
    const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    for (int tries = 0; tries < 500 && first == 0; ++tries) {
        FILE* f = std::fopen(children.c_str(), "r");
        long child = 0;
        if (f && std::fscanf(f, "%ld", &child) == 1) first = static_cast<pid_t>(child);
        if (f) std::fclose(f);
        if (first == 0) usleep(10000);
    }
    ASSERT_NE(first, 0);
    kill(first, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(text_of(out.contents()), "big.pdf: the conversion was ended by signal 9\na.pdf: OK\n");
    EXPECT_FALSE(file_exists(dir.file("big.kwx")));
    EXPECT_EQ(read_file(dir.file("a.kwx")), test_kwx());
}

// What the terminal shows while kwx runs with `args` in dir under a pseudo-terminal that
// script(1) gives it for its standard streams; status is kwx's exit status.
std::string shown_on_terminal(const std::string& dir, const std::string& args, int& status) {
    const std::string command = "cd '" + dir + "' && script -qec '" KWX_BINARY " " + args + "' /dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    std::string shown;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) != 0;) shown.append(buf, n);
    const int wstatus = pclose(p);
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return shown;
}

TEST(CliOptions, ProgressLineOnATerminalIsClearedAtTheEnd) {
#ifdef KWX_PLATFORM_PORTABLE
    GTEST_SKIP() << "ISO C cannot tell a terminal from a file";
#endif
    ScratchDir dir;
    write_file(dir.file("big.pdf"), slow_pdf());
    int status = -1;
    const std::string shown = shown_on_terminal(dir.path(), "-T 1 big.pdf", status);
    EXPECT_EQ(status, 0);
    const size_t first = shown.find("\rkwx: big.pdf ");
    ASSERT_NE(first, std::string::npos) << shown;
    EXPECT_NE(shown.find('%', first), std::string::npos);
    // Cleared: the last thing before "OK" is a carriage return after blanks.
    const size_t ok = shown.rfind("OK");
    ASSERT_NE(ok, std::string::npos);
    EXPECT_EQ(shown.substr(ok - 2), " \rOK\r\n");
    EXPECT_TRUE(file_exists(dir.file("big.kwx")));

    EXPECT_EQ(shown_on_terminal(dir.path(), "-q -T 1 big.pdf q.kwx", status), "OK\r\n");
    EXPECT_EQ(status, 0);
}

TEST(CliOptions, StandardOutputOnATerminalIsRefused) {
#ifdef KWX_PLATFORM_PORTABLE
    GTEST_SKIP() << "ISO C cannot tell a terminal from a file";
#endif
    ScratchDir dir;
    write_file(dir.file("a.pdf"), test_pdf());
    int status = -1;
    EXPECT_EQ(shown_on_terminal(dir.path(), "-c a.pdf", status),
              "kwx: -c does not write to a terminal; redirect standard output\r\n");
    EXPECT_EQ(status, 1);
}

}  // namespace
