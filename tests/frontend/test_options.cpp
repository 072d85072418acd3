// test_options.cpp - the built kwx with its options: exact standard output, standard error and status per command line
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <dirent.h>
#include <sys/stat.h>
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

// Copies through iterators rather than as a C string, so zero bytes survive and a whole binary
// container can be compared with captured output.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The outcome of one run. status is the exit status, or 128 plus the signal number if a signal
// ended the program; out and err hold the full streams.
struct CliRun {
    int status;
    std::string out, err;
};

// Runs the built kwx in dir with `in` as its standard input.
CliRun run_cli(const std::string& dir, const std::vector<std::string>& args, const Bytes& in = {}) {
    // The three files exist before fork, so the child inherits their descriptors. The parent reads
    // the two outputs back after waitpid, when kwx has finished writing.
    MemFile stdin_file(in), stdout_file, stderr_file;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(stdin_file.get()), 0);
        dup2(fileno(stdout_file.get()), 1);
        dup2(fileno(stderr_file.get()), 2);
        // The child leaves through _exit, which neither flushes stdio buffers copied from the test
        // process nor runs its exit handlers. 127 is the status a shell uses for a command it
        // cannot run, and no case expects it.
        if (chdir(dir.c_str()) != 0) _exit(127);
        // A pending alarm survives execv, so a kwx that hangs is ended by SIGALRM after 60
        // seconds. On Linux that is signal 14, which comes back as status 142 and fails the case
        // instead of blocking the suite.
        alarm(60);
        // execv wants pointers to non-const char but does not modify the strings. The pointers
        // lead into args, which stays alive until the program image is replaced.
        std::vector<char*> argv{const_cast<char*>(KWX_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(KWX_BINARY, argv.data());
        // Reached when execv fails, since a successful call does not return.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit with 2 gives 2, while an end by signal 9 gives 128 + 9 = 137, so a crash cannot be
    // taken for one of the small statuses the cases expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text_of(stdout_file.contents()),
            text_of(stderr_file.contents())};
}

// The seed picks both the text and the raw bytes. One seed has to give the same PDF on every call:
// the -m case builds small_pdf(7) as its input and again for the expected result.
Bytes small_pdf(uint32_t seed = 1) {
    PdfBuilder b;
    b.add_object("<< /Type /Page >>");
    // The body that counts as recoded: the -l case expects a recoded count of 1 for this PDF's
    // container.
    b.add_flate_stream(word_text(3000, seed));
    // Random bytes give the container a body that is kept as found, which flipped_raw needs to
    // have something to damage.
    b.add_raw_stream(random_bytes(500, seed + 1));
    return b.finish();
}

// What kwx writes for a PDF when nothing but its name is given.
Bytes plain_container(const Bytes& pdf) {
    // Runs in a directory of its own, so the result does not depend on the files of the calling
    // test. Expected containers thus come from kwx with no options, and the cases check that other
    // options lead to the same bytes.
    ScratchDir dir;
    write_file(dir.file("x.pdf"), pdf);
    EXPECT_EQ(run_kwx(dir.path(), {"x.pdf"}).status, 0);
    return read_file(dir.file("x.kwx"));
}

// A PDF with an encryption dictionary whose one Flate body does not decode: the plain
// format takes it for encrypted.
Bytes encrypted_pdf() {
    PdfBuilder b;
    Bytes body = random_bytes(40, 3);
    // A zlib stream starts with a byte whose low four bits are 8 for deflate. 0xFF has 15 there,
    // so inflating this body fails at its header, whatever the random bytes after it are.
    body[0] = body[1] = 0xFF;
    b.add_stream("<< /Length 40 /Filter /FlateDecode >>", body);
    return b.finish(" /Encrypt 9 0 R");
}

// The static is built on first use and shared by the tests of this process. It is handed out as
// const because a change by one test would alter what the others expect.
const Bytes& test_pdf() {
    static const Bytes pdf = small_pdf();
    return pdf;
}
// Runs kwx once and keeps the container. A failed run is reported in whichever test asks for it
// first.
const Bytes& test_kwx() {
    static const Bytes kwx = plain_container(test_pdf());
    return kwx;
}

// Takes the container by value, so the caller's bytes stay intact and the same good container can
// be used beside the damaged one. It needs at least eight bytes.
Bytes damaged(Bytes b) {
    b[7] = 2;  // the text section's flag: neither stored nor bzip2
    return b;
}

Bytes flipped_text(Bytes b) {
    const SectionLayout s = section_layout(b);
    // Flips one bit in the middle of the text section: with text_at 20 and text_size 100 it is in
    // byte 70. Lengths and flags stay right, so the damage lies in the section's contents alone.
    b[s.text_at + s.text_size / 2] ^= 0x10;
    return b;
}

// Stored as found, so only the container's own CRC shows the damage.
Bytes flipped_raw(Bytes b) {
    const SectionLayout s = section_layout(b);
    // The raw section must not be empty: with raw_size 0 this index would name the first byte
    // after it, and the case would test some other damage.
    b[s.raw_at + s.raw_size / 2] ^= 0x10;
    return b;
}

// Printed on standard output when the command line gives nothing to do, and compared there to the
// last byte. The --help case uses just its opening part, up to the first blank line.
const std::string USAGE = text_of(to_bytes(
    "KWX - experimental PDF compressor, v1.01\n"
    "Written by the kwx developers; free to use, no warranty.\n"
    "\n"
    "    Usage: kwx input_file [ output_file ]\n"
    " Examples: kwx manual.pdf manual.kwx\n"
    "           kwx rs485.kwx rs485.pdf\n"
    "           kwx ../file.kwx\n"
    "       -a: recode every Flate and LZW stream (smaller, same format)\n"
    "       -x: archival container: much smaller, rebuilds the PDF byte for byte\n"
    "\n"));

// Goes to standard error while USAGE goes to standard output, so the cases for a bare or
// miscounted command line check the two separately.
const std::string USAGE_HINT = "kwx: kwx -h lists the options: -m converts many files, -x keeps every byte of a PDF\n";

// The library versions are asked of the libraries at run time, so the -V cases hold when this test
// and kwx load the same zlib, libbzip2 and liblzma.
const std::string VERSION = std::string("kwx " KWX_VERSION "\nzlib ") + zlibVersion() + "\nlibbzip2 " +
                            BZ2_bzlibVersion() + "\nliblzma " + lzma_version_string() + "\n";

// Builds the row that -l should print from the section sizes in the container's own bytes. The
// length of the PDF and the number of recoded streams come from the caller, who knows how the
// container was made.
std::string listing_line(const Bytes& container, const std::string& name, unsigned pdf_len, unsigned recoded) {
    const SectionLayout s = section_layout(container);
    char ratio[16];
    // The container's size as a share of the PDF's: 1234 bytes for a PDF of 5000 give 24.7%. It
    // goes above 100% when the container is the larger, as for the five bytes of "hello".
    std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * container.size() / pdf_len);
    char row[256];
    // The widths match the columns of HEADING, and "plain" is padded to nine characters so that
    // the name starts under its title. archive_listing_line and totals_line use the same layout,
    // so a change of width must be made in all of them.
    std::snprintf(row, sizeof row, "%10u %10u %10u %10u %12zu %12u %7s %8u plain    %s\n", s.text_size, s.raw_size,
                  s.decoded_size, s.commands_size, container.size(), pdf_len, ratio, recoded, name.c_str());
    return row;
}

// What kwx writes for a PDF with these options.
Bytes container_with(const Bytes& pdf, std::vector<std::string> options) {
    ScratchDir dir;
    write_file(dir.file("x.pdf"), pdf);
    // The names go after the options because kwx stops reading options at the first name. options
    // is a by-value copy, so appending does not touch the caller's list.
    options.insert(options.end(), {"x.pdf", "x.out"});
    EXPECT_EQ(run_kwx(dir.path(), options).status, 0);
    return read_file(dir.file("x.out"));
}

// What kwx -x writes for a PDF.
Bytes archive_of(const Bytes& pdf) {
    ScratchDir dir;
    write_file(dir.file("x.pdf"), pdf);
    // The expected archive is made by kwx itself. Cases that compare a second run with it
    // therefore also require -x to give the same bytes for the same PDF each time.
    EXPECT_EQ(run_kwx(dir.path(), {"-x", "x.pdf", "x.arc"}).status, 0);
    return read_file(dir.file("x.arc"));
}

// An archive's row: its literal, binary, decoded (all groups) and record sections.
std::string archive_listing_line(const Bytes& archive, const std::string& name, unsigned pdf_len) {
    // The sizes come from the decoded header, so the row checks what -l prints against the fields
    // stored in the archive.
    ArchiveHeader h;
    EXPECT_EQ(archive_header_decode(archive.data(), archive.size(), h), HEADER_OK);
    const SectionEntry* e = h.sections;
    char ratio[16];
    std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * archive.size() / pdf_len);
    char row[256];
    // The casts make the arguments fit %llu whatever integer type the header uses for its sizes.
    // The four content groups are added up under "decoded", and the recoded column shows "-" in
    // place of a count.
    std::snprintf(row, sizeof row, "%10llu %10llu %10llu %10llu %12zu %12u %7s %8s archive  %s\n",
                  // A one-stream container's stream counts as its text.
                  (unsigned long long)(e[SECTION_LITERAL].stored_size + h.solid.stored_size),
                  (unsigned long long)e[SECTION_BINARY].stored_size,
                  (unsigned long long)(e[SECTION_CONTENT].stored_size + e[SECTION_FONTS].stored_size +
                                       e[SECTION_IMAGES].stored_size + e[SECTION_OTHER].stored_size),
                  (unsigned long long)e[SECTION_RECORDS].stored_size, archive.size(), pdf_len, ratio, "-", name.c_str());
    return row;
}

// The names under a directory, sorted: files as "d/a.pdf", directories as "d/".
std::vector<std::string> entries_under(const std::string& root, const std::string& prefix = "") {
    // prefix is either empty or ends in "/", so it can be put straight before a name, and the
    // results stay relative to root. The call for each subdirectory passes the longer prefix on.
    std::vector<std::string> names;
    DIR* d = opendir((root + "/" + prefix).c_str());
    // A directory that cannot be opened gives an empty list, which then differs from the expected
    // names unless none were expected.
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // These two entries lead back to the directory itself and its parent, so following them
        // would recurse without end. Other names with a leading dot are kept, so a leftover hidden
        // file shows up in the comparison.
        if (name == "." || name == "..") continue;
        struct stat st {};
        const std::string path = prefix + name;
        // lstat does not follow symbolic links, so a link to a directory is listed as a plain name
        // and the walk stays under root.
        if (lstat((root + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            names.push_back(path + "/");
            for (const std::string& inner : entries_under(root, path + "/")) names.push_back(inner);
        } else {
            names.push_back(path);
        }
    }
    closedir(d);
    // readdir promises no order, so the list is sorted in the same way as the expected names. A
    // directory comes before its contents, as in "d/", "d/a.pdf", "d/s/", "d/s/b.pdf".
    std::sort(names.begin(), names.end());
    return names;
}

// Printed once above the rows, and also when the one file listed turns out to be corrupted. The
// column widths are those of the row formats.
const std::string HEADING =
    "      text        raw    decoded   commands    container          pdf   ratio  recoded format   name\n";

// The totals row under the rows of two plain containers.
std::string totals_line(const Bytes& a, unsigned a_pdf, unsigned a_recoded, const Bytes& b, unsigned b_pdf,
                        unsigned b_recoded) {
    const SectionLayout x = section_layout(a), y = section_layout(b);
    char ratio[16];
    // Taken from the summed sizes, not as a mean of the two ratios: containers of 100 and 50 bytes
    // for PDFs of 1000 and 100 give 150 / 1100, or 13.6%, where the mean would be 30%.
    std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * (a.size() + b.size()) / (a_pdf + b_pdf));
    char row[256];
    std::snprintf(row, sizeof row, "%10u %10u %10u %10u %12zu %12u %7s %8u -        (total of 2)\n",
                  x.text_size + y.text_size, x.raw_size + y.raw_size, x.decoded_size + y.decoded_size,
                  x.commands_size + y.commands_size, a.size() + b.size(), a_pdf + b_pdf, ratio, a_recoded + b_recoded);
    return row;
}

// Runs a table of command lines. Each case fills a new directory, runs kwx there, and compares
// standard output, standard error, the exit status, the names left in the directory and the bytes
// of the files among them.
TEST(CliOptions, CommandLinesGiveTheirExactOutputs) {
    const Bytes& PDF = test_pdf();
    const Bytes& KWX = test_kwx();
    // A container of one text run, "hello", as an earlier version wrote it (without a
    // trailer) and as this one does.
    const Bytes OLD_KWX = make_container(to_bytes("hello"), {}, {}, {0x01, 0x00, 0x05, 0x00});
    // The length and CRC-32 of the rebuilt PDF, which here is just "hello". With them in its
    // trailer the container can be checked, so its cases end in "OK" where those of OLD_KWX report
    // that it is unchecked.
    const uint32_t hello_crc = crc32(0, reinterpret_cast<const Bytef*>("hello"), 5);
    const Bytes HELLO_KWX = with_trailer(OLD_KWX, 5, hello_crc);
    // The shared part of the message. Each case adds the prefix of its mode: "kwx: " for a single
    // file, "old.kwx: " under -t with several names, "old.kwx: OK " under -m. The newline is
    // included, so the next file's text can follow directly.
    const std::string unchecked = "old.kwx has no integrity trailer (an earlier version's container); it cannot be checked\n";
    const Bytes ARC = archive_of(PDF);
    // Kept apart from KWX because -a may choose other bytes for the same PDF. The --all-streams
    // case compares with this one to show that the long name means -a.
    const Bytes ALL_KWX = container_with(PDF, {"-a"});
    const std::string not_pdf_err = "kwx: \"a.pdf\" is a PDF, and -d takes containers only\n";
    // One command line with the directory before it and everything expected after it. The rows are
    // filled by position, so a new field must be added at the same place in all of them.
    const struct Case {
        // Shown by SCOPED_TRACE when a check fails, to tell which row it was.
        const char* what;
        std::vector<std::pair<std::string, Bytes>> files;
        std::vector<std::string> args;
        // Empty bytes give kwx an empty standard input, so a run that reads it by mistake meets
        // end of file at once.
        Bytes in;
        // The exact text of the two streams. Under -c the container or PDF takes standard output,
        // so the "OK" that otherwise goes there is expected in err.
        std::string out, err;
        // 0 means done, 1 means a refused command line or a failed file, and 2 covers input that
        // was skipped, encrypted or impossible to check. 1 wins over 2: -t on a good, a corrupted,
        // an unchecked and a missing file expects 1.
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
        {"bare kwx: the usage, and a hint to -h", {}, {}, {}, USAGE, USAGE_HINT, 1, {}},
        {"-m without names", {}, {"-m"}, {}, USAGE, USAGE_HINT, 1, {}},
        {"three names without -m", {{"a.pdf", PDF}}, {"-q", "a.pdf", "b", "c"}, {}, USAGE, USAGE_HINT, 1, {{"a.pdf", PDF}}},
        {"standard input without an output", {}, {"-"}, PDF, "", "kwx: standard input (-) needs an output name or -c\n", 1, {}},
        {"standard input among -m names", {}, {"-m", "-"}, PDF, "",
         "kwx: standard input (-) needs an output name or -c\n", 1, {}},
        {"an unknown option is a name, with a hint", {}, {"-y"}, {}, "Can't open input file \"-y\"\n",
         "kwx: -y is not an option; kwx -h lists them\n", 1, {}},
        {"-9 is no option either", {{"a.pdf", PDF}}, {"-9", "a.pdf"}, {}, "Can't open input file \"-9\"\n",
         "kwx: -9 is not an option; kwx -h lists them\n", 1, {{"a.pdf", PDF}}},
        {"a file named like an option gets no hint", {{"-y", PDF}}, {"--", "-y", "y.kwx"}, {}, "OK\n", "", 0,
         {{"-y", PDF}, {"y.kwx", KWX}}},
        {"a letter given twice in one word is a name", {}, {"-vv"}, {}, "Can't open input file \"-vv\"\n",
         "kwx: -vv is not an option; kwx -h lists them\n", 1, {}},
        {"a stray option after the name is the output, with a warning", {{"a.pdf", PDF}}, {"a.pdf", "-k"}, {}, "OK\n",
         "kwx: writing to \"-k\"; options go before the names\n", 0, {{"a.pdf", PDF}, {"-k", KWX}}},
        {"long aliases", {{"a.pdf", PDF}, {"a.kwx", to_bytes("old")}}, {"--force", "--keep", "--quiet", "--compress", "a.pdf"},
         {}, "OK\n", "", 0, {{"a.pdf", PDF}, {"a.kwx", KWX}}},
        {"--threads=N", {{"a.pdf", PDF}}, {"--threads=1", "a.pdf"}, {}, "OK\n", "", 0, {{"a.pdf", PDF}, {"a.kwx", KWX}}},
        {"--threads= with a word", {}, {"--threads=two", "a.pdf"}, {}, "",
         "kwx: -T needs a number of threads (0 to 4096), not \"two\"\n", 1, {}},
        {"combined short flags and -TN", {{"a.pdf", PDF}, {"a.kwx", to_bytes("old")}}, {"-qfT2", "a.pdf"}, {}, "OK\n", "",
         0, {{"a.pdf", PDF}, {"a.kwx", KWX}}},
        {"-T2 alone", {{"a.pdf", PDF}}, {"-T2", "a.pdf"}, {}, "OK\n", "", 0, {{"a.pdf", PDF}, {"a.kwx", KWX}}},
        {"combined flags that clash", {}, {"-vq", "a.pdf"}, {}, "", "kwx: -v and -q cannot be used together\n", 1, {}},
        {"--archive", {{"a.pdf", PDF}}, {"--archive", "a.pdf", "a.arc"}, {}, "OK\n", "", 0, {{"a.pdf", PDF}, {"a.arc", ARC}}},
        {"--all-streams is -a", {{"a.pdf", PDF}}, {"--all-streams", "a.pdf"}, {}, "OK\n", "", 0,
         {{"a.pdf", PDF}, {"a.kwx", ALL_KWX}}},
        {"--decompress refuses a PDF", {{"a.pdf", PDF}}, {"--decompress", "a.pdf"}, {}, "", not_pdf_err, 1, {{"a.pdf", PDF}}},
        {"--test", {{"a.kwx", KWX}}, {"--test", "a.kwx"}, {}, "OK\n", "", 0, {{"a.kwx", KWX}}},
        {"--stdout", {{"a.pdf", PDF}}, {"--stdout", "a.pdf"}, {}, text_of(KWX), "OK\n", 0, {{"a.pdf", PDF}}},
        {"- as the output is standard output", {{"a.pdf", PDF}}, {"a.pdf", "-"}, {}, text_of(KWX), "OK\n", 0,
         {{"a.pdf", PDF}}},
        {"standard input to - ", {}, {"-", "-"}, HELLO_KWX, "hello", "OK\n", 0, {}},
        {"a repeated option is a name", {}, {"-k", "-k"}, {}, "Can't open input file \"-k\"\n", "", 1, {}},
        {"-- ends the options", {{"-m", PDF}}, {"--", "-m"}, {}, "OK\n", "", 0, {{"-m", PDF}, {"-m.kwx", KWX}}},
        {"options end at the first name", {{"a.pdf", PDF}}, {"a.pdf", "-m"}, {}, "OK\n",
         "kwx: writing to \"-m\"; options go before the names\n", 0, {{"a.pdf", PDF}, {"-m", KWX}}},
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
         "File \"(standard input)\" is neither PDF nor KWX.\n", 1, {}},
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
         HEADING + listing_line(KWX, "a.kwx", static_cast<unsigned>(PDF.size()), 1) + listing_line(HELLO_KWX, "h.kwx", 5, 0) +
             totals_line(KWX, static_cast<unsigned>(PDF.size()), 1, HELLO_KWX, 5, 0),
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
         "kwx: kwx -x stores bad.pdf byte for byte, as it is\n", 1,
         {{"a.pdf", PDF}, {"a.kwx", KWX}, {"bad.pdf", to_bytes("%PDF-1.4\n<< /A")}, {"b.pdf", small_pdf(7)},
          {"b.kwx", plain_container(small_pdf(7))}}},
        {"-m with an existing output", {{"a.pdf", PDF}, {"a.kwx", to_bytes("old")}}, {"-m", "-T", "1", "a.pdf"}, {},
         "a.pdf: File \"a.kwx\" already exists.\n", "", 1, {{"a.pdf", PDF}, {"a.kwx", to_bytes("old")}}},
#ifndef KWX_PLATFORM_PORTABLE
        // Folders. A name ending in "/" is a directory, made before the files in it.
        {"a directory without -r", {{"d/", {}}}, {"d"}, {}, "", "kwx: d is a directory (use -r)\n", 2, {{"d/", {}}}},
        {"-m with a directory among files", {{"d/", {}}, {"a.pdf", PDF}}, {"-m", "d", "a.pdf"}, {},
         "d: d is a directory (use -r)\na.pdf: OK\n", "", 2, {{"d/", {}}, {"a.pdf", PDF}, {"a.kwx", KWX}}},
        {"-r walks directories, skipping what is neither",
         {{"d/", {}}, {"d/a.pdf", PDF}, {"d/c.kwx", HELLO_KWX}, {"d/s/", {}}, {"d/s/b.pdf", PDF}, {"d/s/n.txt", to_bytes("hi")}},
         {"-r", "d"}, {}, "d/a.pdf: OK\nd/c.kwx: OK\nd/s/b.pdf: OK\n", "kwx: skipping d/s/n.txt: neither PDF nor KWX\n", 2,
         {{"d/", {}}, {"d/a.pdf", PDF}, {"d/a.kwx", KWX}, {"d/c.kwx", HELLO_KWX}, {"d/c.pdf", to_bytes("hello")}, {"d/s/", {}},
          {"d/s/b.pdf", PDF}, {"d/s/b.kwx", KWX}, {"d/s/n.txt", to_bytes("hi")}}},
        {"--recursive with -t takes the containers", {{"d/", {}}, {"d/a.kwx", KWX}, {"d/b.pdf", PDF}}, {"--recursive", "-t", "d"},
         {}, "d/a.kwx: OK\n", "kwx: skipping d/b.pdf: a PDF, and only containers are taken\n", 2,
         {{"d/", {}}, {"d/a.kwx", KWX}, {"d/b.pdf", PDF}}},
        {"-O writes in a directory", {{"a.pdf", PDF}, {"o/", {}}}, {"-O", "o", "a.pdf"}, {}, "OK\n", "", 0,
         {{"a.pdf", PDF}, {"o/", {}}, {"o/a.kwx", KWX}}},
        {"-O flattens: one name from two directories is refused the second time",
         {{"d/", {}}, {"d/a.pdf", PDF}, {"e/", {}}, {"e/a.pdf", PDF}, {"o/", {}}},
         {"--output-dir=o", "-m", "d/a.pdf", "e/a.pdf"}, {}, "d/a.pdf: OK\ne/a.pdf: File \"o/a.kwx\" is the output of \"d/a.pdf\".\n",
         "", 1, {{"d/", {}}, {"d/a.pdf", PDF}, {"e/", {}}, {"e/a.pdf", PDF}, {"o/", {}}, {"o/a.kwx", KWX}}},
        {"-O with an output name", {}, {"-O", "o", "a.pdf", "b.kwx"}, {}, "",
         "kwx: -O names the output's directory and takes no output name\n", 1, {}},
#endif
        {"--rm removes a PDF once its container tested OK", {{"a.pdf", PDF}}, {"--rm", "a.pdf"}, {}, "OK\n", "", 0,
         {{"a.kwx", KWX}}},
        {"--rm after -x", {{"a.pdf", PDF}}, {"-x", "--rm", "a.pdf", "a.arc"}, {}, "OK\n", "", 0, {{"a.arc", ARC}}},
        {"--rm removes a container once its PDF checked out", {{"c.kwx", HELLO_KWX}}, {"--rm", "c.kwx"}, {}, "OK\n", "", 0,
         {{"c.pdf", to_bytes("hello")}}},
        {"--rm keeps a container without a trailer", {{"old.kwx", OLD_KWX}}, {"--rm", "old.kwx"}, {}, "OK\n",
         "kwx: " + unchecked + "kwx: old.kwx kept: nothing could check what it rebuilt to\n", 2,
         {{"old.kwx", OLD_KWX}, {"old.pdf", to_bytes("hello")}}},
        {"--rm keeps the input of a failed conversion", {{"c.kwx", damaged(HELLO_KWX)}}, {"--rm", "c.kwx"}, {},
         "File \"c.kwx\" is corrupted.\n", "", 1, {{"c.kwx", damaged(HELLO_KWX)}}},
        {"--rm keeps the input when the output exists", {{"a.pdf", PDF}, {"a.kwx", to_bytes("old")}}, {"-m", "--rm", "a.pdf"},
         {}, "a.pdf: File \"a.kwx\" already exists.\n", "", 1, {{"a.pdf", PDF}, {"a.kwx", to_bytes("old")}}},
        {"--json without -t or -l", {{"a.pdf", PDF}}, {"--json", "a.pdf"}, {}, "", "kwx: --json goes with -t or -l\n", 1,
         {{"a.pdf", PDF}}},
        {"--rm with -c", {}, {"--rm", "-c", "a.pdf"}, {}, "", "kwx: --rm and -c cannot be used together\n", 1, {}},
        {"--rm with -k", {}, {"-k", "--rm", "a.pdf"}, {}, "", "kwx: --rm and -k cannot be used together\n", 1, {}},
        {"an encrypted PDF: status 2 and a hint to -x", {{"e.pdf", encrypted_pdf()}}, {"e.pdf"}, {},
         "File \"e.pdf\" is encrypted.\nCan't handle encrypted PDFs\n", "kwx: kwx -x stores e.pdf byte for byte, as it is\n",
         2, {{"e.pdf", encrypted_pdf()}}},
        {"-x takes it", {{"e.pdf", encrypted_pdf()}}, {"-x", "e.pdf", "e.arc"}, {}, "OK\n", "", 0,
         {{"e.pdf", encrypted_pdf()}, {"e.arc", archive_of(encrypted_pdf())}}},
        {"-m -d refusing one", {{"a.pdf", PDF}, {"c.kwx", HELLO_KWX}}, {"-m", "-d", "a.pdf", "c.kwx"}, {},
         "a.pdf: \"a.pdf\" is a PDF, and -d takes containers only\nc.kwx: OK\n", "", 1,
         {{"a.pdf", PDF}, {"c.kwx", HELLO_KWX}, {"c.pdf", to_bytes("hello")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so no output of an earlier row can cause an "already
        // exists" message in a later one.
        ScratchDir dir;
        for (const auto& f : c.files) {
            // Entries are made in the order listed, so a file's directory has to stand before it
            // in the row.
            if (f.first.back() == '/')
                ASSERT_EQ(mkdir(dir.file(f.first).c_str(), 0777), 0);
            else
                write_file(dir.file(f.first), f.second);
        }
        const CliRun r = run_cli(dir.path(), c.args, c.in);
        // The --help text is not pinned word for word: it must open with the same title lines as
        // USAGE and mention the listed options. Its out field stays empty in the table and is not
        // compared.
        if (!c.args.empty() && c.args[0] == "--help") {
            // find gives the start of the first blank line, and the + 2 takes in both newlines, so
            // the compared part ends just after the blank line.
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
            // Contents are compared for files that exist. A missing one is left to the comparison
            // of names below, which then shows the whole difference.
            if (f.first.back() != '/' && file_exists(dir.file(f.first))) {
                EXPECT_EQ(read_file(dir.file(f.first)), f.second) << f.first;
            }
        }
        std::sort(names.begin(), names.end());
        // Compares in both directions: an output that was not written fails, and so does a
        // leftover temporary file. Inputs are listed in after as well, so a row also shows whether
        // kwx kept or removed them.
        EXPECT_EQ(entries_under(dir.path()), names);
    }
}

// Each line of `json_lines` parsed by Python's json module and summed up, one line per object:
// name, format, container and PDF bytes, byte_exact, result, status, and the sections' kinds
// and coders. Empty when python3 is missing.
std::string parsed_by_python(const ScratchDir& dir, const std::string& json_lines) {
    if (std::system("python3 -c 'import json' 2>/dev/null") != 0) return "";
    write_file(dir.file("lines.json"), to_bytes(json_lines));
    // Fields read with o[...] must be in every object: without one, Python stops with an error and
    // the summary comes out short. Those read with o.get may be absent and print as None, as
    // happens for refused files. An empty message or section list prints as "-", so the columns
    // stay in place.
    const std::string script =
        "import json, sys\n"
        "for line in open(sys.argv[1]):\n"
        "    o = json.loads(line)\n"
        "    secs = ','.join(s['kind'] + ':' + s['coder'] for s in o.get('sections', []))\n"
        "    print(o['name'], o.get('format'), o.get('container_bytes'), o.get('pdf_bytes'), o.get('byte_exact'),\n"
        "          o['result'], o['status'], secs or '-', o['message'] or '-')\n";
    write_file(dir.file("sum.py"), to_bytes(script));
    // The single quotes keep the shell from splitting the paths. The script gets the path of the
    // JSON lines as its first argument.
    FILE* p = popen(("python3 '" + dir.file("sum.py") + "' '" + dir.file("lines.json") + "'").c_str(), "r");
    if (!p) return "";
    std::string shown;
    char buf[4096];
    // fread returns 0 at the end of the output. Appending with the count keeps what was read even
    // though buf has no terminating zero.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) != 0;) shown.append(buf, n);
    pclose(p);
    return shown;
}

// Gives -l and then -t the same six files, good and bad, and checks that each yields one JSON
// object per name in the order of the command line. Parsing with Python tests that the output is
// valid JSON and leaves the spacing and key order open.
TEST(CliOptions, JsonListsAndTestsOneObjectPerFile) {
    ScratchDir dir;
    if (std::system("python3 -c 'import json' 2>/dev/null") != 0) GTEST_SKIP() << "python3 is missing";
    const Bytes& PDF = test_pdf();
    const Bytes& KWX = test_kwx();
    const Bytes ARC = archive_of(PDF);
    const Bytes OLD_KWX = make_container(to_bytes("hello"), {}, {}, {0x01, 0x00, 0x05, 0x00});
    write_file(dir.file("a.kwx"), KWX);
    write_file(dir.file("a.arc"), ARC);
    write_file(dir.file("old.kwx"), OLD_KWX);
    write_file(dir.file("bad.kwx"), damaged(KWX));
    write_file(dir.file("a.pdf"), PDF);
    // byte_exact is False for this container, which has a recoded stream, while old.kwx below,
    // which holds text alone, expects True. The spaces at both ends let the piece be joined to the
    // name and the result.
    const std::string plain = " plain " + std::to_string(KWX.size()) + " " + std::to_string(PDF.size()) + " False ";
    const std::string archive = " archive " + std::to_string(ARC.size()) + " " + std::to_string(PDF.size()) + " True ";
    const std::string plain_sections = " text:bzip2,raw:stored,decoded:bzip2,commands:stored ";
    // A PDF this small is one CM stream for all sections.
    const std::string archive_sections = " records:cm,literal:cm,content:cm,fonts:cm,images:cm,other:cm,binary:cm ";
    const std::vector<std::string> names{"a.kwx", "a.arc", "old.kwx", "bad.kwx", "none.kwx", "a.pdf"};
    // The format, both sizes and byte_exact are missing from the object of a file that could not
    // be read as a container.
    const std::string refused = "None None None None ";

    // The mode stands first so that it alone can be replaced for the second run, with --json and
    // the names kept.
    std::vector<std::string> args{"-l", "--json"};
    args.insert(args.end(), names.begin(), names.end());
    CliRun r = run_cli(dir.path(), args);
    // The exit status covers the whole run, so the three bad names make it 1 although the first
    // three objects carry status 0.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(parsed_by_python(dir, r.out),
              "a.kwx" + plain + "ok 0" + plain_sections + "-\n" +
              "a.arc" + archive + "ok 0" + archive_sections + "-\n" +
              "old.kwx plain " + std::to_string(OLD_KWX.size()) + " 5 True ok 0" + plain_sections + "-\n" +
              "bad.kwx " + refused + "corrupted 1 - File \"bad.kwx\" is corrupted.\n" +
              "none.kwx " + refused + "cannot_open 1 - Can't open input file \"none.kwx\"\n" +
              "a.pdf " + refused + "wrong_kind 1 - \"a.pdf\" is a PDF, and -l takes containers only\n");

    // The same files under -t. The good ones now carry the message "OK", and old.kwx changes from
    // ok with status 0 to unchecked with status 2, because listing does not need a trailer and
    // testing does.
    args[0] = "-t";
    r = run_cli(dir.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(parsed_by_python(dir, r.out),
              "a.kwx" + plain + "ok 0" + plain_sections + "OK\n" +
              "a.arc" + archive + "ok 0" + archive_sections + "OK\n" +
              "old.kwx plain " + std::to_string(OLD_KWX.size()) + " 5 True unchecked 2" + plain_sections +
              "old.kwx has no integrity trailer (an earlier version's container); it cannot be checked\n" +
              "bad.kwx " + refused + "corrupted 1 - File \"bad.kwx\" is corrupted.\n" +
              "none.kwx " + refused + "cannot_open 1 - Can't open input file \"none.kwx\"\n" +
              "a.pdf " + refused + "wrong_kind 1 - \"a.pdf\" is a PDF, and -t takes containers only\n");
    // With --json the failures are told in the objects, so nothing is repeated on standard error.
    EXPECT_EQ(r.err, "");
}

// What `file -m doc/kwx.magic` says of a file, with its MIME type.
std::string file_says(const std::string& path) {
    const std::string magic = KWX_SOURCE_DIR "/doc/kwx.magic";
    std::string shown;
    // Two runs joined into one string: first the description, then the MIME type. -b leaves out
    // the file name, which would differ with each scratch directory, and 2>&1 brings any complaint
    // about the magic file into the comparison.
    for (const char* option : {"-b", "-b --mime-type"}) {
        FILE* p = popen(("file -m '" + magic + "' " + option + " '" + path + "' 2>&1").c_str(), "r");
        if (!p) return "";
        char buf[512];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) != 0;) shown.append(buf, n);
        pclose(p);
    }
    return shown;
}

// Checks that the rules in doc/kwx.magic tell a plain container from an archive, by running the
// system's file command on real output of kwx. It is skipped where that command is missing.
TEST(CliOptions, FileMagicTellsBothFormats) {
    if (std::system("file --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "file is missing";
    ScratchDir dir;
    write_file(dir.file("a.kwx"), test_kwx());
    write_file(dir.file("a.arc"), archive_of(test_pdf()));
    EXPECT_EQ(file_says(dir.file("a.kwx")), "kwx PDF container\napplication/x-kwx\n");
    // The length of the PDF is part of the description, so the magic rule must read it from the
    // right place in the archive's header. A change to that header needs a matching change in the
    // rule.
    EXPECT_EQ(file_says(dir.file("a.arc")), "kwx archival PDF container (rebuilds byte for byte), version 5, PDF of " +
                                                std::to_string(test_pdf().size()) + " bytes\napplication/x-kwx\n");
}

// Compares standard output of the short and long spellings. The table checks the content of --help
// and -V, so together they cover -h and --version too.
TEST(CliOptions, HelpAndShortOptionsAgree) {
    ScratchDir dir;
    EXPECT_EQ(run_cli(dir.path(), {"-h"}).out, run_cli(dir.path(), {"--help"}).out);
    EXPECT_EQ(run_cli(dir.path(), {"-V"}).out, run_cli(dir.path(), {"--version"}).out);
}

// With standard input there is no input file whose permissions could be passed on, so the output
// should get what any new file gets under the current umask.
TEST(CliOptions, OutputOfStandardInputGetsTheBitsOfANewFile) {
#ifdef KWX_PLATFORM_PORTABLE
    GTEST_SKIP() << "ISO C sets no permission bits";
#endif
    ScratchDir dir;
    // The umask is inherited through fork and exec, so it is set here for kwx. It belongs to the
    // whole test process, hence it is put back right after the run, before any check can leave the
    // test.
    const mode_t old_mask = umask(022);
    const CliRun r = run_cli(dir.path(), {"-", "out.kwx"}, test_pdf());
    umask(old_mask);
    EXPECT_EQ(r.status, 0);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("out.kwx").c_str(), &st), 0);
    // A new file asks for 0666, and the mask 022 takes the write bit from group and others: 0666 &
    // ~022 = 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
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
    // One string serves both files because they hold the same PDF. It stops at the opening
    // bracket, so what -v prints after that is left open.
    const std::string sizes = ": " + std::to_string(PDF.size()) + " -> " + std::to_string(KWX.size()) + " bytes (";
    const size_t a = r.err.find("kwx: a.pdf" + sizes), b = r.err.find("kwx: b.pdf" + sizes);
    EXPECT_NE(a, std::string::npos) << r.err;
    EXPECT_NE(b, std::string::npos) << r.err;
    // The summaries must come in the order of the names on the command line, also when the two
    // conversions do not finish in that order.
    EXPECT_LT(a, b);
}

TEST(CliOptions, ManyFilesSideBySideGiveTheBytesOfOneByOne) {
    ScratchDir dir;
    // Four threads for six files, so some files have to wait for others to finish.
    std::vector<std::string> args{"-m", "-T", "4"};
    std::vector<Bytes> pdfs;
    for (uint32_t i = 0; i < 6; ++i) {
        // Seeds 10 to 15 give different PDFs, so an output written under another file's name would
        // be noticed.
        pdfs.push_back(small_pdf(10 + i));
        write_file(dir.file("f" + std::to_string(i) + ".pdf"), pdfs.back());
        args.push_back("f" + std::to_string(i) + ".pdf");
    }
    const CliRun r = run_cli(dir.path(), args);
    EXPECT_EQ(r.status, 0);
    for (uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // The expected bytes come from a separate run on this PDF alone, in another directory, so
        // they do not depend on how the files were scheduled.
        EXPECT_EQ(read_file(dir.file("f" + std::to_string(i) + ".kwx")), plain_container(pdfs[i]));
    }
}

// A PDF that takes a few seconds with one thread: many streams of a few words, each decoded
// into most of the largest decoded stream.
Bytes slow_pdf() {
    static const char* const words[] = {"stream ", "page ", "font ", "glyph "};
    PdfBuilder b;
    // A fixed start makes the PDF the same in every run. The state is carried on from stream to
    // stream, so the 60 bodies are not copies of one another, and the unsigned arithmetic wraps
    // around as intended.
    uint32_t state = 12345;
    for (int i = 0; i < 60; ++i) {
        std::string text;
        while (text.size() < 390000) {
            state = state * 1103515245u + 12345u;
            // Takes bits 16 and 17 of the state. In a generator of this kind with a power-of-two
            // modulus the lowest two bits repeat every four steps, which would give the same four
            // words over and over.
            text += words[(state >> 16) % 4];
        }
        // The loop can overshoot by up to six bytes, as the longest word has seven, so the text is
        // cut to exactly 390000. The 60 streams decode to 23.4 million bytes in total.
        text.resize(390000);
        b.add_flate_stream(to_bytes(text));
    }
    return b.finish();
}

// Kills the process that converts the first of two files and checks that kwx reports it, finishes
// the other file and exits with status 1.
TEST(CliOptions, ManyFilesGoOnWhenOneConversionDies) {
#ifdef KWX_PLATFORM_PORTABLE
    GTEST_SKIP() << "ISO C runs the conversions in one process: there is no child to kill";
#endif
    ScratchDir dir;
    write_file(dir.file("big.pdf"), slow_pdf());
    write_file(dir.file("a.pdf"), test_pdf());
    MemFile out;
    // Forks here rather than through run_cli, which returns after kwx has ended: this test needs
    // the process id while kwx is still running.
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out.get()), 1);
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        alarm(60);
        // Two threads let a.pdf be converted beside big.pdf. The cast gives the end marker pointer
        // type, which a variadic call does not do for a plain null constant.
        execl(KWX_BINARY, KWX_BINARY, "-m", "-T", "2", "big.pdf", "a.pdf", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The first child started converts big.pdf; it dies while the other goes on.
    pid_t first = 0;
    // On Linux this file lists the process ids of the children of one thread. The main thread's id
    // equals the process id, so pid appears twice in the path.
    const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    // Polls up to 500 times, 10 ms apart, for about five seconds. Until kwx has started a child
    // there is no number to read, first stays 0 and the loop tries again. big.pdf has to be slow
    // enough that its conversion is still running when the child is found.
    for (int tries = 0; tries < 500 && first == 0; ++tries) {
        FILE* f = std::fopen(children.c_str(), "r");
        long child = 0;
        if (f && std::fscanf(f, "%ld", &child) == 1) first = static_cast<pid_t>(child);
        if (f) std::fclose(f);
        if (first == 0) usleep(10000);
    }
    // This has to stop the test before kill: a process id of 0 means the caller's whole process
    // group, so the signal would end the test program itself.
    ASSERT_NE(first, 0);
    kill(first, SIGKILL);
    int status = 0;
    // Waits for kwx, not for the killed child, which is kwx's to collect. The check after it wants
    // a normal exit with 1, so kwx must outlive its child.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    // SIGKILL is signal 9. The lines follow the command line, with the failed file first.
    EXPECT_EQ(text_of(out.contents()), "big.pdf: the conversion was ended by signal 9\na.pdf: OK\n");
    // The interrupted conversion must not leave a partial container under the final name.
    EXPECT_FALSE(file_exists(dir.file("big.kwx")));
    EXPECT_EQ(read_file(dir.file("a.kwx")), test_kwx());
}

// What the terminal shows while kwx runs with `args` in dir under a pseudo-terminal that
// script(1) gives it for its standard streams; status is kwx's exit status.
std::string shown_on_terminal(const std::string& dir, const std::string& args, int& status) {
    // script runs the command on a new pseudo-terminal and copies what appears there to its own
    // output, which is the pipe read below. -q drops its start and end messages, -e passes on the
    // exit status, and /dev/null takes the recording. args is pasted between single quotes, so it
    // must not contain one.
    const std::string command = "cd '" + dir + "' && script -qec '" KWX_BINARY " " + args + "' /dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    std::string shown;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) != 0;) shown.append(buf, n);
    const int wstatus = pclose(p);
    // pclose gives the status of the shell, which is that of script and so of kwx. It becomes -1
    // if the shell did not exit normally, which no test expects.
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return shown;
}

TEST(CliOptions, ProgressLineOnATerminalIsClearedAtTheEnd) {
#ifdef KWX_PLATFORM_PORTABLE
    GTEST_SKIP() << "ISO C cannot tell a terminal from a file";
#endif
    ScratchDir dir;
    // The slow PDF gives the progress line time to appear. A small one could be done before
    // anything was shown.
    write_file(dir.file("big.pdf"), slow_pdf());
    int status = -1;
    const std::string shown = shown_on_terminal(dir.path(), "-T 1 big.pdf", status);
    EXPECT_EQ(status, 0);
    // The progress line starts with a carriage return so that each update overwrites the last one.
    // Finding it together with a later percent sign shows that it was really drawn.
    const size_t first = shown.find("\rkwx: big.pdf ");
    ASSERT_NE(first, std::string::npos) << shown;
    EXPECT_NE(shown.find('%', first), std::string::npos);
    // Cleared: the last thing before "OK" is a carriage return after blanks.
    const size_t ok = shown.rfind("OK");
    ASSERT_NE(ok, std::string::npos);
    // Takes the two characters before "OK" and everything after it. The terminal turns the final
    // newline into "\r\n", which is why the expected text differs from that of the cases run with
    // files.
    EXPECT_EQ(shown.substr(ok - 2), " \rOK\r\n");
    EXPECT_TRUE(file_exists(dir.file("big.kwx")));

    // With -q the whole output must be the final message, so no progress may have been drawn. The
    // run names its own output because big.kwx is there from the first one and would be refused.
    EXPECT_EQ(shown_on_terminal(dir.path(), "-q -T 1 big.pdf q.kwx", status), "OK\r\n");
    EXPECT_EQ(status, 0);
}

// Binary data would garble a terminal, so -c has to refuse one. run_cli cannot show this, since it
// connects standard output to a file; the pseudo-terminal can.
TEST(CliOptions, StandardOutputOnATerminalIsRefused) {
#ifdef KWX_PLATFORM_PORTABLE
    GTEST_SKIP() << "ISO C cannot tell a terminal from a file";
#endif
    ScratchDir dir;
    write_file(dir.file("a.pdf"), test_pdf());
    int status = -1;
    // An exact match, so no byte of the container may come before or after the message. Standard
    // error shares the terminal, which is why the message appears here and ends in "\r\n".
    EXPECT_EQ(shown_on_terminal(dir.path(), "-c a.pdf", status),
              "kwx: -c does not write to a terminal; redirect standard output\r\n");
    EXPECT_EQ(status, 1);
}

}  // namespace
