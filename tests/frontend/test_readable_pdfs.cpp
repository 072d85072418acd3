// test_readable_pdfs.cpp - PDFs that readers open and kwx converts: brackets inside strings and
// comments of dictionaries, bytes before the header
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "splitter/split_fixture.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using splitfx::Bytes;

// What qpdf --check prints of the file name in dir, and its exit status. The file is
// checked as "x.pdf", so that the messages of two files compare.
std::string qpdf_check(const std::string& dir, const std::string& name) {
    const std::string q = "'" + dir + "/q-" + name + "'";
    const std::string cmd = "mkdir " + q + " && cp '" + dir + "/" + name + "' " + q + "/x.pdf && cd " + q +
                            " && { qpdf --check x.pdf > check.txt 2>&1; echo \"exit $?\" >> check.txt; }";
    if (std::system(cmd.c_str()) != 0) return "cannot run qpdf";
    const Bytes out = read_file(dir + "/q-" + name + "/check.txt");
    return std::string(out.begin(), out.end());
}

bool have_qpdf() {
#ifdef _WIN32
    return false;
#else
    static const bool found = std::system("command -v qpdf >/dev/null 2>&1") == 0;
    return found;
#endif
}

// A page whose content is a Flate stream that setting 11 recodes, so that a scan that went
// astray earlier shows as a stream not recoded.
void add_page_content(PdfBuilder& b, uint32_t seed) { b.add_flate_stream(word_text(5000, seed), 1); }

Bytes title_string() {
    PdfBuilder b;
    b.add_object("<< /Title (a<<b) /Parent 4 0 R /Next (operator<<=) >>");
    add_page_content(b, 1);
    return b.finish();
}

// An indexed palette: a binary string whose brackets come before the dictionary's closer.
Bytes palette(const std::string& colours) {
    PdfBuilder b;
    const Bytes image = zlib_compress(word_text(4000, 2), 1);
    b.add_stream("<< /Type /XObject /Subtype /Image /Width 80 /Height 50 /BitsPerComponent 8 /ColorSpace "
                 "[/Indexed /DeviceRGB 2 (" + colours + ")] /Length " + std::to_string(image.size()) +
                     " /Filter /FlateDecode >>",
                 image);
    add_page_content(b, 3);
    return b.finish();
}

Bytes comment_with_parenthesis() {
    PdfBuilder b;
    b.add_object("<< /Type /Page % (see the note\n /Parent 2 0 R >>");
    add_page_content(b, 4);
    return b.finish();
}

Bytes after(const std::string& prefix, const Bytes& pdf) {
    Bytes out(prefix.begin(), prefix.end());
    out.insert(out.end(), pdf.begin(), pdf.end());
    return out;
}

std::string comment_lines(size_t n) {
    std::string s;
    while (s.size() < n) s += "% Received from the archive gateway, part " + std::to_string(s.size()) + "\n";
    s.resize(n - 1);
    return s + "\n";
}

// A MacBinary header: version 0, the file name, type and creator, the rest zero.
std::string macbinary_header() {
    std::string h(128, '\0');
    h[1] = 10;
    h.replace(2, 10, "report.pdf");
    h.replace(65, 8, "PDF CARO");
    h[83] = '\x01';  // data fork length, big-endian
    return h;
}

Bytes simple_pdf() {
    PdfBuilder b;
    b.add_object("<< /Type /Page >>");
    add_page_content(b, 5);
    return b.finish();
}

struct Run {
    std::string out;
    int status;
};

// Each PDF is converted plainly and with -a, and rebuilt by the plain kwx: the rebuild is the
// original outside the recoded bodies, qpdf says the same of both, and as many bodies as
// expected were recoded (fewer would mean that the scan lost its way).
TEST(ReadablePdfs, ConvertAndComeBackAlike) {
    const struct {
        const char* what;
        Bytes pdf;
        size_t recoded_plain, recoded_all;
    } cases[] = {
        {"title strings holding <<", title_string(), 1, 1},
        {"palette holding >>> before the closer", palette(std::string("\x10>>>\xff\x01\x7f\x00\x80", 9)), 1, 2},
        {"palette holding <<<", palette(std::string("<<<\xff\x01\x7f\x00\x80\x20", 9)), 1, 2},
        {"comment holding ( in a dictionary", comment_with_parenthesis(), 1, 1},
        {"645 bytes of comment lines before the header", after(comment_lines(645), simple_pdf()), 1, 1},
        {"MacBinary header before the header", after(macbinary_header(), simple_pdf()), 1, 1},
    };
    for (const auto& c : cases) {
        for (const bool all : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (all ? ", -a" : ""));
            ScratchDir dir;
            write_file(dir.file("in.pdf"), c.pdf);
            std::vector<std::string> args{"in.pdf", "in.kwx"};
            if (all) args.insert(args.begin(), "-a");
            RunResult r = run_kwx(dir.path(), args);
            EXPECT_EQ(r.out, "OK\n");
            if (r.out != "OK\n") continue;
            r = run_kwx(dir.path(), {"in.kwx", "out.pdf"});
            EXPECT_EQ(r.out, "OK\n");
            const splitfx::Container k = splitfx::parse_container(read_file(dir.file("in.kwx")));
            if (!k.ok) continue;
            EXPECT_EQ(splitfx::count_of(k.records, OP_RECODE), all ? c.recoded_all : c.recoded_plain);
            const Bytes back = read_file(dir.file("out.pdf"));
            splitfx::expect_same_outside_recoded(c.pdf, back, k.records);
            if (have_qpdf()) {
                EXPECT_EQ(qpdf_check(dir.path(), "in.pdf"), qpdf_check(dir.path(), "out.pdf"));
            }
        }
    }
}

}  // namespace
