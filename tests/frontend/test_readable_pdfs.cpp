// test_readable_pdfs.cpp - PDFs that readers open and kwx converts: brackets inside strings and
// comments of dictionaries, bytes before the header, streams that do not decode
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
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

// A zlib stream of data whose Adler-32 value is wrong: every byte of data inflates, the
// stream as a whole does not.
Bytes bad_adler(const Bytes& data) {
    Bytes z = zlib_compress(data, 1);
    z.back() ^= 0x55;
    return z;
}

Bytes cut_short(Bytes z) {
    z.resize(z.size() / 2);
    return z;
}

// Page contents that do not decode, before or after ones that do.
Bytes undecodable_content(bool first, const Bytes& body, const std::string& trailer = "") {
    PdfBuilder b;
    if (!first) add_page_content(b, 6);
    b.add_stream("<< /Length " + std::to_string(body.size()) + " /Filter /FlateDecode >>", body);
    add_page_content(b, 7);
    return b.finish(trailer);
}

// A form XObject that nothing uses, whose body does not decode.
Bytes undecodable_form(const std::string& trailer) {
    PdfBuilder b;
    add_page_content(b, 8);
    const Bytes body = bad_adler(word_text(3000, 9));
    b.add_stream("<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length " + std::to_string(body.size()) +
                     " /Filter /FlateDecode >>",
                 body);
    return b.finish(trailer);
}

// Deflate stored blocks of at most `block` bytes in a zlib stream.
Bytes stored_blocks(const Bytes& data, size_t block) {
    Bytes out = {0x78, 0x01};
    for (size_t at = 0; at < data.size() || at == 0; at += block) {
        const size_t n = std::min(block, data.size() - at);
        out.push_back(at + n >= data.size() ? 1 : 0);
        const uint16_t len = static_cast<uint16_t>(n);
        for (const uint16_t v : {len, static_cast<uint16_t>(~len)}) {
            out.push_back(static_cast<uint8_t>(v));
            out.push_back(static_cast<uint8_t>(v >> 8));
        }
        out.insert(out.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
        if (n == 0) break;
    }
    const uLong a = adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(a >> shift));
    return out;
}

// An attached PDF stored in small stored blocks: the first "endstream" of the inner PDF
// ends the outer body, and the scan then meets inner streams whose bodies block headers
// cut apart.
Bytes embedded_pdf() {
    PdfBuilder inner;
    for (uint32_t seed = 10; seed < 13; ++seed) add_page_content(inner, seed);
    const Bytes body = stored_blocks(inner.finish(), 700);
    PdfBuilder b;
    add_page_content(b, 13);
    b.add_stream("<< /Type /EmbeddedFile /Subtype /application#2Fpdf /Length " + std::to_string(body.size()) +
                     " /Filter /FlateDecode >>",
                 body);
    return b.finish();
}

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
        {"bad Adler-32 in the first stream", undecodable_content(true, bad_adler(word_text(3000, 1))), 1, 1},
        {"bad Adler-32 in a later stream", undecodable_content(false, bad_adler(word_text(3000, 1))), 2, 2},
        {"stream cut short", undecodable_content(false, cut_short(zlib_compress(word_text(3000, 2), 1))), 2, 2},
        {"undecodable form, encryption named", undecodable_form(" /Encrypt 9 0 R"), 1, 1},
        {"undecodable form", undecodable_form(""), 1, 1},
        {"PDF attached in stored blocks", embedded_pdf(), 1, 1},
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
