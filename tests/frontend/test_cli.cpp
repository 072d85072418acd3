// test_cli.cpp - the built kwx end to end: arguments, direction, output naming, messages, exit status
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#endif

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "frontend/kwx_fixtures.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixed lengths and seeds make every call return the same bytes. The tests rely on this: they
// write one call's result to disk and compare what kwx rebuilds with the result of a fresh call.
Bytes small_pdf() {
    PdfBuilder b;
    b.add_object("<< /Type /Page >>");
    b.add_flate_stream(word_text(3000, 1));
    b.add_raw_stream(random_bytes(500, 2));
    return b.finish();
}

// A Flate body that no inflater accepts: its zlib header is wrong.
Bytes garbage_body() {
    // The 40 here and the Length in FLATE_DICT_40 must stay equal, since the dictionary text is
    // written by hand and not derived from the body.
    Bytes body = random_bytes(40, 3);
    // Two bytes of 0xFF break the zlib header twice over: the low four bits of the first name
    // method 15 where deflate is 8, and 0xFFFF = 65535 leaves 1 when divided by 31, where a valid
    // header leaves 0. The random bytes alone could start with a valid header by chance.
    body[0] = body[1] = 0xFF;
    return body;
}

const std::string FLATE_DICT_40 = "<< /Length 40 /Filter /FlateDecode >>";
// A trailer entry naming an encryption dictionary: without one, undecodable bodies are kept.
const std::string ENCRYPT = " /Encrypt 9 0 R";

// A container whose single text run is "hello".
Bytes hello_container() { return make_container(to_bytes("hello"), {}, {}, {0x01, 0x00, 0x05, 0x00}); }

// As a string, the start of a file can be cut off with substr and compared with a literal, and a
// failed comparison prints readable text.
std::string join(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Returns 0 on success on either platform, which is what the callers assert. It makes one level
// only, so parents must exist first.
int make_dir(const std::string& path) {
#ifdef _WIN32
    return _mkdir(path.c_str());
#else
    return mkdir(path.c_str(), 0700);
#endif
}

TEST(Cli, UsageTextForAWrongNumberOfArguments) {
    // The option does not count as a file name: "-a" alone has no name and "-a" with three has one
    // too many, just as the plain lists have none and three.
    const std::vector<std::vector<std::string>> arg_lists = {
        {}, {"in.pdf", "out.kwx", "extra"}, {"-a"}, {"-a", "in.pdf", "out.kwx", "extra"}};
    for (const auto& args : arg_lists) {
        // The four lists have 0, 3, 1 and 4 arguments, so the size alone tells which one failed. A
        // new list of an equal size would need another label.
        SCOPED_TRACE(args.size());
        ScratchDir dir;
        // The input exists and is a good PDF, so a refusal can come only from the number of
        // arguments, and a run that wrongly went ahead would leave an output for the snapshot to
        // show.
        write_file(dir.file("in.pdf"), small_pdf());
        const DirSnapshot before(dir);
        const RunResult r = run_kwx(dir.path(), args);
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> lines;
        // Each piece that ends in a newline becomes a line. Text after the last newline is dropped
        // here, which is why the final character is checked separately below.
        for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(r.out.substr(at, nl - at));
        // This must stop the test on a mismatch, because the checks below index lines up to 9 and
        // call back() on the output, which needs at least one character.
        ASSERT_EQ(lines.size(), 10u) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_EQ(lines[0], "KWX - experimental PDF compressor, v1.01");
        // The wording of the second line is left open; it just has to be there.
        EXPECT_FALSE(lines[1].empty());
        EXPECT_EQ(lines[2], "");
        EXPECT_EQ(lines[3], "    Usage: kwx input_file [ output_file ]");
        EXPECT_EQ(lines[4], " Examples: kwx manual.pdf manual.kwx");
        EXPECT_EQ(lines[5], "           kwx rs485.kwx rs485.pdf");
        EXPECT_EQ(lines[6], "           kwx ../file.kwx");
        EXPECT_EQ(lines[7], "       -a: recode every Flate and LZW stream (smaller, same format)");
        EXPECT_EQ(lines[8], "       -x: archival container: much smaller, rebuilds the PDF byte for byte");
        EXPECT_EQ(lines[9], "");
        before.expect_unchanged_plus();
    }
}

TEST(Cli, MessagesStatusesAndFilesLeftBehind) {
    // At 1104 characters the name is longer than a single path component may be on common file
    // systems, so opening it fails, and the message must still repeat all of it.
    const std::string long_name = std::string(1100, 'm') + ".pdf";
    // These are 47 bytes, and the row that uses them expects the error at offset 45, two before
    // the end, inside the unfinished dictionary.
    const Bytes dict_cut = to_bytes("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R");
    // The dictionary promises 100 bytes, but the row adds only "abc". The error is expected where
    // the body starts, which is the length of this head, 42, and not where the file ends.
    const std::string body_cut_head = "%PDF-1.4\n1 0 obj\n<< /Length 100 >>\nstream\n";

    PdfBuilder encrypted;
    encrypted.add_raw_stream(random_bytes(300, 4));
    // Random data does not shrink, so this body stays above the 60000 stored bytes that a record
    // may claim and is passed through. Like the raw stream before it, it does not count as
    // transcoded, which makes the garbage body the first one that does.
    encrypted.add_stream("<< /Length 70000 /Filter /FlateDecode >>", zlib_compress(random_bytes(70000, 5), 6));
    encrypted.add_stream(FLATE_DICT_40, garbage_body());

    PdfBuilder second_bad;
    // This stream decodes, so the failure of the next one is taken as damage and reported with its
    // offset, where a failure of the first would be taken as encryption.
    second_bad.add_flate_stream(word_text(2000, 6));
    const BodySpan bad_span = second_bad.add_stream(FLATE_DICT_40, garbage_body());
    // The same two streams, to be finished without ENCRYPT: the garbage is then kept as it is and
    // the run succeeds.
    PdfBuilder damaged = second_bad;

    // Too big to decode, so passed through and not counted: the garbage one is the first.
    PdfBuilder big_then_bad;
    // It deflates to very little; what rules it out is its decoded size, 500000 against the 400000
    // that a record may claim.
    big_then_bad.add_flate_stream(Bytes(500000, 'x'));
    big_then_bad.add_stream(FLATE_DICT_40, garbage_body());

    // Nothing of a signed PDF is decoded, garbage included.
    PdfBuilder signed_bad;
    signed_bad.add_object("<< /Type /Sig /ByteRange [0 100 200 300] >>");
    signed_bad.add_stream(FLATE_DICT_40, garbage_body());

    Bytes bad_flags = hello_container();
    // The signature fills bytes 0 to 6, so byte 7 is the flag of the text section, and 2 is not a
    // value it may have.
    bad_flags[7] = 2;

    // One run of kwx in a fresh directory, so rows do not depend on each other or on their order.
    // The output is compared whole, so a row must give its messages to the last newline.
    const struct Case {
        const char* what;
        std::vector<std::pair<std::string, Bytes>> files;
        std::vector<std::string> args;
        std::string out;
        int status;
        // Names that must be new after the run. An empty list means that the run may leave nothing
        // behind, which the failing rows use to show that no partial output stays.
        std::vector<std::string> created;
        // Further checks on the directory, run last; may be empty.
        std::function<void(const ScratchDir&)> extra;
    } cases[] = {
        {"missing input", {}, {"nothere.pdf"}, "Can't open input file \"nothere.pdf\"\n", 1, {}, {}},
        {"long missing input, named whole", {}, {long_name}, "Can't open input file \"" + long_name + "\"\n", 1, {}, {}},
        {"empty input", {{"empty.pdf", {}}}, {"empty.pdf"}, "File \"empty.pdf\" is neither PDF nor KWX.\n", 1, {}, {}},
        {"three bytes", {{"short.pdf", to_bytes("%PD")}}, {"short.pdf"},
         "File \"short.pdf\" is neither PDF nor KWX.\n", 1, {}, {}},
        {"other magic", {{"x.pdf", to_bytes("%PDX-1.4\n")}}, {"x.pdf", "x.kwx"},
         "File \"x.pdf\" is neither PDF nor KWX.\n", 1, {}, {}},
        {"near container magic", {{"x.kwx", to_bytes("\x7fKWY001")}}, {"x.kwx"},
         "File \"x.kwx\" is neither PDF nor KWX.\n", 1, {}, {}},
        {"PDF named like its own output", {{"x.kwx", small_pdf()}}, {"x.kwx"}, "File \"x.kwx\" already exists.\n", 1, {}, {}},
        {"container named like its own output", {{"y.pdf", hello_container()}}, {"y.pdf"},
         "File \"y.pdf\" already exists.\n", 1, {}, {}},
        {"derived output name", {{"doc.pdf", small_pdf()}}, {"doc.pdf"}, "OK\n", 0, {"doc.kwx"}, {}},
        {"explicit output without extension", {{"a.pdf", small_pdf()}}, {"a.pdf", "b"}, "OK\n", 0, {"b"},
         [](const ScratchDir& d) { EXPECT_EQ(join(read_file(d.file("b"))).substr(0, 7), "\x7fKWX001"); }},
        {"direction by content, PDF", {{"data.kwx", small_pdf()}}, {"data.kwx", "data.out"}, "OK\n", 0, {"data.out"},
         [](const ScratchDir& d) { EXPECT_EQ(join(read_file(d.file("data.out"))).substr(0, 4), "\x7fKWX"); }},
        {"direction by content, container", {{"c.bin", hello_container()}}, {"c.bin", "c.out"}, "OK\n", 0, {"c.out"},
         [](const ScratchDir& d) { EXPECT_EQ(join(read_file(d.file("c.out"))), "hello"); }},
        {"existing explicit output", {{"a.pdf", small_pdf()}, {"kept.kwx", to_bytes("precious")}},
         {"a.pdf", "kept.kwx"}, "File \"kept.kwx\" already exists.\n", 1, {}, {}},
#if !defined(_WIN32) && !defined(KWX_PLATFORM_PORTABLE)
        // ISO C cannot see a link that leads nowhere.
        {"output through a dangling link", {{"a.pdf", small_pdf()}}, {"a.pdf", "link.kwx"},
         "File \"link.kwx\" already exists.\n", 1, {},
         [](const ScratchDir& d) { EXPECT_FALSE(file_exists(d.file("missing-target"))); }},
#endif
        {"output in a missing directory", {{"a.pdf", small_pdf()}}, {"a.pdf", "nodir/out.kwx"},
         "Can't create output file \"nodir/out.kwx\"\n", 1, {}, {}},
#ifdef KWX_PLATFORM_PORTABLE
        // ISO C has no directories: it opens one as a file and cannot read it.
        {"input is a directory", {}, {"adir", "out.kwx"}, "Can't read input file \"adir\"\n", 1, {}, {}},
#else
        // Skipped, as not a PDF: standard error says so.
        {"input is a directory", {}, {"adir", "out.kwx"}, "", 2, {}, {}},
#endif
        {"end inside a dictionary", {{"cut.pdf", dict_cut}}, {"cut.pdf"},
         "File \"cut.pdf\" is corrupted.\nError at offset " + std::to_string(dict_cut.size() - 2) + "\n", 1, {}, {}},
        {"end inside a stream body", {{"cut.pdf", to_bytes(body_cut_head + "abc")}}, {"cut.pdf"},
         "File \"cut.pdf\" is corrupted.\nError at offset " + std::to_string(body_cut_head.size()) + "\n", 1, {}, {}},
        {"first transcoded stream undecodable", {{"enc.pdf", encrypted.finish(ENCRYPT)}}, {"enc.pdf"},
         "File \"enc.pdf\" is encrypted.\nCan't handle encrypted PDFs\n", 2, {}, {}},
        {"second transcoded stream undecodable", {{"bad.pdf", second_bad.finish(ENCRYPT)}}, {"bad.pdf"},
         "File \"bad.pdf\" is corrupted.\nError at offset " + std::to_string(bad_span.offset) + "\n", 1, {}, {}},
        {"stream too big to decode is not counted", {{"enc.pdf", big_then_bad.finish(ENCRYPT)}}, {"enc.pdf"},
         "File \"enc.pdf\" is encrypted.\nCan't handle encrypted PDFs\n", 2, {}, {}},
        {"undecodable streams kept without an encryption dictionary", {{"bad.pdf", damaged.finish()}},
         {"bad.pdf"}, "OK\n", 0, {"bad.kwx"}, {}},
        {"signed PDF decodes nothing", {{"signed.pdf", signed_bad.finish()}}, {"signed.pdf"}, "OK\n", 0,
         {"signed.kwx"}, {}},
        {"damaged container", {{"c.kwx", bad_flags}}, {"c.kwx"}, "File \"c.kwx\" is corrupted.\n", 1, {}, {}},
        // Only an exact first "-a" is the option.
        {"a file named -a, reached as ./-a", {{"-a", small_pdf()}}, {"./-a"}, "OK\n", 0, {"-a.kwx"}, {}},
        {"-a, then a file named -a", {{"-a", small_pdf()}}, {"-a", "-a"}, "OK\n", 0, {"-a.kwx"}, {}},
        {"-a as the output name", {{"a.pdf", small_pdf()}}, {"a.pdf", "-a"}, "OK\n", 0, {"-a"}, {}},
        {"-A is a name", {{"a.pdf", small_pdf()}}, {"-A", "a.pdf"}, "Can't open input file \"-A\"\n", 1, {}, {}},
        {"-a with a container changes nothing", {{"c.kwx", hello_container()}}, {"-a", "c.kwx", "c.out"}, "OK\n", 0,
         {"c.out"}, [](const ScratchDir& d) { EXPECT_EQ(join(read_file(d.file("c.out"))), "hello"); }},
        {"-a, messages name the input", {{"cut.pdf", dict_cut}}, {"-a", "cut.pdf"},
         "File \"cut.pdf\" is corrupted.\nError at offset " + std::to_string(dict_cut.size() - 2) + "\n", 1, {}, {}},
        {"-a, first transcoded stream undecodable", {{"enc.pdf", encrypted.finish(ENCRYPT)}}, {"-a", "enc.pdf"},
         "File \"enc.pdf\" is encrypted.\nCan't handle encrypted PDFs\n", 2, {}, {}},
        {"-x writes an archive that rebuilds byte for byte", {{"a.pdf", small_pdf()}}, {"-x", "a.pdf"}, "OK\n", 0,
         {"a.kwx"},
         [](const ScratchDir& d) {
             // These 7 bytes mark an archive; the eighth is the format version, which the row with
             // \x09 below sets to 9.
             EXPECT_EQ(join(read_file(d.file("a.kwx"))).substr(0, 7), "\x7fKWXARC");
             // This second run adds back.pdf, which is no trouble for the list of created files,
             // as that has already been checked by the time extra is called.
             const RunResult back = run_kwx(d.path(), {"a.kwx", "back.pdf"});
             EXPECT_EQ(back.out, "OK\n");
             EXPECT_EQ(read_file(d.file("back.pdf")), small_pdf());
         }},
        {"-x keeps what it cannot read", {{"enc.pdf", encrypted.finish()}, {"cut.pdf", dict_cut}},
         {"-x", "-a", "enc.pdf"}, "OK\n", 0, {"enc.kwx"}, {}},
        {"archive of a later version", {{"v.kwx", to_bytes(std::string("\x7fKWXARC\x09", 8) + std::string(300, '\0'))}},
         {"v.kwx"}, "File \"v.kwx\" was made by another version of kwx (archive format 9), which this kwx cannot read.\n", 1, {}, {}},
        {"damaged archive", {{"d.kwx", to_bytes(std::string("\x7fKWXARC\x01", 8) + std::string(300, 'j'))}},
         {"d.kwx"}, "File \"d.kwx\" is corrupted.\n", 1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        for (const auto& f : c.files) write_file(dir.file(f.first), f.second);
        // Two rows need more than files: a dangling link, and a directory as the input.
#ifndef _WIN32
        if (c.args.size() > 1 && c.args[1] == "link.kwx") {
            // The link is made before the snapshot, so it belongs to the state that must not
            // change. Its target does not exist, and a kwx that wrote through the link would
            // create it, which the row's extra check would notice.
            ASSERT_EQ(symlink("missing-target", dir.file("link.kwx").c_str()), 0);
        }
#endif
        // Reads the first argument without a check, so every row must have at least one.
        if (c.args[0] == "adir") {
            ASSERT_EQ(make_dir(dir.file("adir")), 0);
        }
        // Taken after all the set-up and right before the run, so that whatever differs afterwards
        // was done by kwx.
        const DirSnapshot before(dir);
        const RunResult r = run_kwx(dir.path(), c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        before.expect_unchanged_plus(c.created);
        // Calling an empty std::function throws, and most rows have none.
        if (c.extra) c.extra(dir);
    }
}

TEST(Cli, DerivedOutputLiesNextToTheInput) {
    ScratchDir dir;
    ASSERT_EQ(make_dir(dir.file("docs.old")), 0);
    // The only dot in this path is in the directory's name. Replacing everything after the last
    // dot would give "docs.kwx"; the right result is "docs.old/report.kwx".
    write_file(dir.file("docs.old/report"), small_pdf());
    RunResult r = run_kwx(dir.path(), {"docs.old/report"});
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(file_exists(dir.file("docs.old/report.kwx")));
    ASSERT_EQ(rename(dir.file("docs.old/report").c_str(), dir.file("docs.old/original").c_str()), 0);

    // Back from a directory below, through "..".
    ASSERT_EQ(make_dir(dir.file("below")), 0);
    // The current directory differs from the input's, and the path starts with dots. The PDF must
    // land beside the container, and "below" must stay empty.
    r = run_kwx(dir.file("below"), {"../docs.old/report.kwx"});
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.status, 0);
    // Only the sizes are compared. A rebuilt stream is padded to its stored length, so the PDF
    // keeps its size even where a stream's bytes differ; byte for byte is what -x promises.
    EXPECT_EQ(read_file(dir.file("docs.old/report.pdf")).size(), small_pdf().size());
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"below", "docs.old"}));
    EXPECT_EQ(list_dir(dir.file("docs.old")), (std::vector<std::string>{"original", "report.kwx", "report.pdf"}));
    EXPECT_TRUE(list_dir(dir.file("below")).empty());
}

// Paths this long pass what the Windows file functions take.
#ifndef _WIN32
TEST(Cli, LongNamesAreUsedWholeAndOnesTheSystemRefusesAreReported) {
    // A directory path of 1016 characters, so that names pass 1023.
    ScratchDir dir;
    std::string deep;
    while (deep.size() < 1016) {
        // Five rounds add 200 letters and a slash, 1005 characters in all; the sixth adds the 10
        // letters and the slash that are left, giving exactly 1016. Each component stays below the
        // usual limit of 255.
        deep += std::string(std::min<size_t>(200, 1016 - deep.size() - 1), 'd') + "/";
        // Called once per level, since a directory can be made only inside one that exists.
        ASSERT_EQ(make_dir(dir.file(deep)), 0);
    }
    ASSERT_EQ(deep.size(), 1016u);
    // After 1016 characters, a name cut at 1023 would keep 7: "abc.pdfzz" would become "abc.pdf",
    // and "out.kwx.and-more" would become "out.kwx". The names are chosen so that such a cut gives
    // another plausible name and shows up in the results.
    write_file(dir.file(deep + "abc.pdfzz"), small_pdf());
    // 120 two-byte characters: a cut would have split one.
    std::string utf8;
    // This makes 240 bytes, 244 with the extension, so the system still accepts the component. The
    // 7 bytes left by a cut at 1023 would end in the middle of the fourth character.
    for (int i = 0; i < 120; ++i) utf8 += "\xc3\xa9";
    const std::string too_long_component(300, 'n');
    // Unlike the table above, these rows share one directory and must keep their order: the fourth
    // finds the output of the second, and the last asks for "abc.kwx.zz" when the first has
    // already made "abc.kwx", the file a shortened name would open.
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{deep + "abc.pdfzz"}, "OK\n", 0},  // abc.kwx
        {{deep + "abc.pdfzz", deep + "out.kwx.and-more"}, "OK\n", 0},
        {{deep + "abc.pdfzz", deep + utf8 + ".kwx"}, "OK\n", 0},
        {{deep + "abc.pdfzz", deep + "out.kwx.and-more"}, "File \"" + deep + "out.kwx.and-more\" already exists.\n", 1},
#ifndef KWX_PLATFORM_PORTABLE
        // ISO C learns that the system refuses the name only when the output is renamed to
        // it, and says that it cannot write the output.
        {{deep + "abc.pdfzz", deep + too_long_component},
         "Can't create output file \"" + deep + too_long_component + "\"\n", 1},
#endif
        {{deep + "abc.pdfzz", deep + std::string(4000, 'x').replace(200, 1, "/")},
         "Can't create output file \"" + deep + std::string(4000, 'x').replace(200, 1, "/") + "\"\n", 1},
        {{deep + "abc.kwx.zz"}, "Can't open input file \"" + deep + "abc.kwx.zz\"\n", 1},
    };
    for (const auto& c : cases) {
        // Leaves out the long common directory. The last argument of each row must begin with it,
        // or substr could throw.
        SCOPED_TRACE(c.args.back().substr(deep.size(), 40));
        const RunResult r = run_kwx(dir.path(), c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
    }
    // The whole listing is compared, so it also shows that the refused rows left no output or
    // temporary file here.
    EXPECT_EQ(list_dir(dir.file(deep)), (std::vector<std::string>{"abc.kwx", "abc.pdfzz", "out.kwx.and-more", utf8 + ".kwx"}));
}
#endif

}  // namespace
