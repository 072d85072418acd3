// test_lzw_peer.cpp - our LZW encodings read back by an independent LZWDecode reader (qpdf)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/lzw.h"
#include "codecs/codec_test_data.h"
#include "support/scratch.h"

namespace {

using namespace codec_inputs;
using Bytes = std::vector<uint8_t>;

// Encodes a range of inputs with every margin from 0 to 10 and both EarlyChange values, puts all
// the encodings into a single PDF and has qpdf decode them to files, which are compared with the
// inputs. Each encoding goes in twice, once as written and once with a trailing space. The vectors
// bodies, early_change and about run in parallel, so one index ties a stream to its parameter and
// its expected bytes. One qpdf run serves the whole set, and its exit status is checked before the
// files are read.
void append(Bytes& v, const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }

// A PDF with a catalog, an empty page tree and one /LZWDecode stream object per body
// (objects 3, 4, ...), with a correct cross-reference table; early_change[i] is body i's
// EarlyChange.
Bytes pdf_with_streams(const std::vector<Bytes>& bodies, const std::vector<uint8_t>& early_change) {
    Bytes pdf;
    append(pdf, "%PDF-1.4\n");
    std::vector<size_t> offsets;
    // The offset is recorded before anything is written, and the object's number is the count of
    // offsets so far. Objects are therefore numbered from 1 in call order, which the references 1
    // 0 R and 2 0 R rely on.
    auto object = [&](const std::string& head, const Bytes* body) {
        offsets.push_back(pdf.size());
        append(pdf, std::to_string(offsets.size()) + " 0 obj\n" + head);
        if (body != nullptr) {
            append(pdf, "\nstream\n");
            pdf.insert(pdf.end(), body->begin(), body->end());
            append(pdf, "\nendstream");
        }
        append(pdf, "\nendobj\n");
    };
    object("<< /Type /Catalog /Pages 2 0 R >>", nullptr);
    object("<< /Type /Pages /Kids [] /Count 0 >>", nullptr);
    for (size_t i = 0; i < bodies.size(); ++i) {
        // 1 is the PDF default for EarlyChange, so only 0 has to be stated.
        const std::string parms = early_change[i] ? "" : " /DecodeParms << /EarlyChange 0 >>";
        // /Length counts the body alone; the newline that object() puts before endstream lies
        // outside it.
        object("<< /Length " + std::to_string(bodies[i].size()) + " /Filter /LZWDecode" + parms + " >>",
               &bodies[i]);
    }

    const size_t xref = pdf.size();
    // The count is one above the number of objects because entry 0, the head of the free list, is
    // included.
    append(pdf, "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n");
    for (const size_t off : offsets) {
        std::string entry = std::to_string(off);
        // A cross-reference entry is exactly 20 bytes, with the offset padded to ten digits:
        // object 1 follows the 9-byte header line, so its entry reads 0000000009.
        append(pdf, std::string(10 - entry.size(), '0') + entry + " 00000 n \n");
    }
    append(pdf, "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
                    std::to_string(xref) + "\n%%EOF\n");
    return pdf;
}

TEST(LzwPeer, QpdfDecodesEveryMarginAndEarlyChange) {
#ifdef _WIN32
    GTEST_SKIP() << "qpdf is not available to the Windows build";
#endif
    if (std::system("command -v qpdf >/dev/null 2>&1") != 0) GTEST_SKIP() << "qpdf is not on PATH";

    struct Input {
        std::string name;
        Bytes data;
    };
    // The "ends at" inputs stop where the code width is about to change, which is where margin and
    // EarlyChange matter. The first free code is 258 and n codes add n - 1 entries, so 254
    // distinct bytes end at 258 + 253 = 511; the same sum gives 1023 for 766 and 2047 for 1790.
    const Input inputs[] = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"ten bytes", {45, 45, 45, 45, 45, 65, 45, 45, 45, 66}},
        {"bytes 0..252", byte_sequence(253)},
        {"bytes 0..253 (ends at next_code 511)", byte_sequence(254)},
        {"ends at next_code 1023", distinct_pairs(766)},
        {"ends at next_code 2047", distinct_pairs(1790)},
        {"200 KB from a 4-byte alphabet", random_bytes(200000, 4, 51, 'a')},
        {"40 KB of arbitrary bytes", random_bytes(40000, 256, 52)},
    };
    struct Body {
        std::string what;
        const Bytes* expected;
    };
    std::vector<Bytes> bodies;
    std::vector<uint8_t> early_change;
    std::vector<Body> about;
    for (const Input& in : inputs) {
        for (uint8_t early = 0; early <= 1; ++early) {
            for (unsigned margin = 0; margin <= 10; ++margin) {
                // A code has at most 12 bits and covers at least one byte, so codes take no more
                // than 1.5 bytes per input byte. The extra 16 leave room for the control codes of
                // an empty or tiny input.
                Bytes enc(in.data.size() * 2 + 16);
                uint32_t len = static_cast<uint32_t>(enc.size());
                ASSERT_EQ(lzw_encode(enc.data(), len, in.data.data(), static_cast<uint32_t>(in.data.size()),
                                     static_cast<uint8_t>(margin), early),
                          CODEC_OK);
                enc.resize(len);
                const std::string what =
                    in.name + ", margin " + std::to_string(margin) + ", EarlyChange " + std::to_string(early);
                bodies.push_back(enc);
                early_change.push_back(early);
                // about keeps pointers into inputs, which must outlive the comparison loop at the
                // end.
                about.push_back({what, &in.data});
                // The rebuilt PDF pads a short encoding with spaces up to the stored length.
                enc.push_back(' ');
                bodies.push_back(enc);
                early_change.push_back(early);
                about.push_back({what + ", trailing space", &in.data});
            }
        }
    }

    ScratchDir dir;
    write_file(dir.file("lzw.pdf"), pdf_with_streams(bodies, early_change));
    const std::string cmd = "qpdf --json --json-key=qpdf --decode-level=generalized --json-stream-data=file"
                            " --json-stream-prefix='" + dir.file("s") + "' '" + dir.file("lzw.pdf") + "' '" +
                            dir.file("out.json") + "' 2>'" + dir.file("err") + "'";
    const int status = std::system(cmd.c_str());
    // Read before the assertion so that a failure can show the start of qpdf's messages.
    const Bytes err = read_file(dir.file("err"));
    // Exit status 3 would mean warnings, for example a stream it could not decode.
    ASSERT_EQ(status, 0) << std::string(err.begin(), err.begin() + std::min<size_t>(err.size(), 2000));

    for (size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(about[i].what);
        // Catalog and page tree are objects 1 and 2, so body 0 is object 3 and its data is in the
        // file s-3.
        const std::string file = dir.file("s-" + std::to_string(i + 3));
        ASSERT_TRUE(file_exists(file));
        const Bytes got = read_file(file);
        EXPECT_TRUE(got == *about[i].expected) << "decoded " << got.size() << " bytes, expected "
                                               << about[i].expected->size();
    }
}

}  // namespace
