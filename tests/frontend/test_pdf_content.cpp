// test_pdf_content.cpp - PDFs that must come back whole: signed ones, huge streams, huge dictionaries
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/kwx_fixtures.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Compresses and rebuilds pdf with the built kwx; the rebuilt bytes.
Bytes round_trip(const Bytes& pdf) {
    ScratchDir dir;
    write_file(dir.file("in.pdf"), pdf);
    // Taken after in.pdf is written, so the input counts among the files that must stay unchanged.
    const DirSnapshot before(dir);
    // No output name is given, so this step also relies on the derived name in.kwx, which the next
    // command reads.
    RunResult r = run_kwx(dir.path(), {"in.pdf"});
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.status, 0);
    r = run_kwx(dir.path(), {"in.kwx", "out.pdf"});
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.status, 0);
    // Beyond the two outputs nothing may appear in the directory, so a leftover temporary file
    // fails here.
    before.expect_unchanged_plus({"in.kwx", "out.pdf"});
    // EXPECT failures do not stop the helper, so a missing out.pdf yields an empty vector and the
    // caller's comparison fails instead.
    return file_exists(dir.file("out.pdf")) ? read_file(dir.file("out.pdf")) : Bytes{};
}

// Checks that rebuilt equals original except inside the spans that may be re-encoded,
// which must decode to the same data; returns how many of them came back different.
int expect_same_but_recoded(const Bytes& original, const Bytes& rebuilt, const std::vector<BodySpan>& recodable) {
    EXPECT_EQ(rebuilt.size(), original.size());
    // Past this point the sizes must match: std::equal is given no end for rebuilt and would read
    // beyond a shorter one.
    if (rebuilt.size() != original.size()) return 0;
    int recoded = 0;
    // End of the last span handled. Spans must be in ascending order without overlap, since each
    // pass compares the gap from here to the next offset.
    size_t at = 0;
    for (const BodySpan& s : recodable) {
        EXPECT_TRUE(std::equal(original.begin() + static_cast<long>(at), original.begin() + static_cast<long>(s.offset),
                               rebuilt.begin() + static_cast<long>(at)))
            << "bytes before offset " << s.offset << " changed";
        const Bytes was(original.begin() + static_cast<long>(s.offset), original.begin() + static_cast<long>(s.offset + s.length));
        const Bytes is(rebuilt.begin() + static_cast<long>(s.offset), rebuilt.begin() + static_cast<long>(s.offset + s.length));
        if (was != is) {
            ++recoded;
            // Different bytes are accepted only if both bodies inflate to the same data; a recoded
            // body still fills the same offset and length as the original.
            EXPECT_TRUE(zlib_inflate(is.data(), is.size()) == zlib_inflate(was.data(), was.size()))
                << "stream at " << s.offset << " decodes differently";
        }
        at = s.offset + s.length;
    }
    // With no spans this compares the whole file, so an empty list demands identity.
    EXPECT_TRUE(std::equal(original.begin() + static_cast<long>(at), original.end(), rebuilt.begin() + static_cast<long>(at)))
        << "bytes after offset " << at << " changed";
    return recoded;
}

// Streams that setting 11 re-encodes shorter, so they come back as different bytes.
void add_fast_streams(PdfBuilder& b, std::vector<BodySpan>& spans, uint32_t seed) {
    // Consecutive seeds give three different texts, for example 10, 11 and 12. Callers expect a
    // recoded count of 3 from this.
    for (uint32_t i = 0; i < 3; ++i) spans.push_back(b.add_flate_stream(word_text(5000, seed + i), 1));
}

// With -a, streams under dictionaries of every shape are recoded and the filterless body
// joins the text, so nothing is stored raw; the plain kwx rebuilds the container.
TEST(PdfContent, RecodeAllContainerRebuildsWithThePlainPath) {
    PdfBuilder b;
    std::vector<BodySpan> spans;
    spans.push_back(b.add_stream("<< /Type /XObject /Subtype /Image /Width 50 /Height 100 /BitsPerComponent 8 "
                                 "/ColorSpace /DeviceGray /Filter /FlateDecode >>",
                                 zlib_compress(word_text(5000, 1), 1)));
    // Here the filter name sits in an array and a nested dictionary closes just before the outer
    // one.
    spans.push_back(b.add_stream("<< /Type /XRef /Size 5 /W [1 2 1] /Filter [/FlateDecode] "
                                 "/DecodeParms << /Columns 4 /Predictor 12 >> >>",
                                 zlib_compress(word_text(800, 2), 1)));
    // Its span is not recorded, so this body must come back byte for byte.
    b.add_stream("<< /Type /Metadata /Subtype /XML /Length 600 >>", word_text(600, 3));
    const Bytes pdf = b.finish();

    ScratchDir dir;
    write_file(dir.file("in.pdf"), pdf);
    // Order matters: the third command rebuilds from all.kwx, which the first one writes, and it
    // gets no -a. The second only supplies a container to compare sizes with.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-a", "in.pdf", "all.kwx"},
                                                 {"in.pdf", "plain.kwx"}, {"all.kwx", "out.pdf"}}) {
        const RunResult r = run_kwx(dir.path(), args);
        EXPECT_EQ(r.out, "OK\n");
        EXPECT_EQ(r.status, 0);
    }
    const Bytes all = read_file(dir.file("all.kwx")), plain = read_file(dir.file("plain.kwx"));
    EXPECT_EQ(section_layout(all).raw_size, 0u);
    EXPECT_GT(section_layout(plain).raw_size, 0u);
    EXPECT_LT(all.size(), plain.size());
    // Both Flate bodies must differ from the original, which proves they were recoded and not
    // merely copied.
    EXPECT_EQ(expect_same_but_recoded(pdf, read_file(dir.file("out.pdf")), spans), 2);
}

TEST(PdfContent, SignedPdfRebuildsByteForByte) {
    const std::string sig = "<< /Type /Sig /ByteRange [0 1000 2000 3000] >>";
    const struct {
        const char* what;
        size_t sig_at;  // where the signature dictionary begins; 0: after the streams
        bool signed_pdf;
    } cases[] = {
        {"unsigned, the control", 0, false},
        {"signature first", 1, true},
        {"signature last", 0, true},
        {"keyword across the first 100000 bytes", 100000 - 18, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PdfBuilder b;
        std::vector<BodySpan> spans;
        // The control keeps /Type /Sig but has no /ByteRange, so the two dictionaries differ in
        // the entry that marks a real signature.
        const std::string dict = c.signed_pdf ? sig : "<< /Type /Sig /Contents <00> >>";
        if (c.sig_at == 1) b.add_object(dict);
        add_fast_streams(b, spans, 10);
        if (c.sig_at > 1) {
            // The comment line fills the gap: 2 bytes for "%" and the newline, 8 for the object
            // header. With 1000 bytes written, 98972 x's bring the file to 99974, and the header
            // ends at 99982. The subtraction is unsigned, so the streams before it must leave at
            // least 10 bytes of room.
            b.add_text("%" + std::string(c.sig_at - b.size() - 2 - 8, 'x') + "\n");
            b.add_object(dict);  // "1 0 obj\n" is 8 bytes: the dictionary starts at sig_at
        }
        b.add_raw_stream(random_bytes(1000, 5));
        if (c.sig_at == 0) b.add_object(dict);
        const Bytes pdf = b.finish();
        if (c.sig_at > 1) {
            // Guards the padding arithmetic. With the dictionary at 99982, "/ByteRange" starts at
            // 99996, so four of its characters fall before offset 100000 and six after; a shifted
            // dictionary would no longer test the split.
            ASSERT_EQ(std::string(pdf.begin() + static_cast<long>(c.sig_at), pdf.begin() + static_cast<long>(c.sig_at) + 2), "<<");
        }
        const Bytes rebuilt = round_trip(pdf);
        if (c.signed_pdf) {
            EXPECT_TRUE(rebuilt == pdf);
        } else {
            // Without this control, the identical rebuilds of the signed cases could just mean
            // that these streams are never recoded.
            EXPECT_EQ(expect_same_but_recoded(pdf, rebuilt, spans), 3) << "the streams must be ones that get recoded";
        }
    }
}

// Data that a Flate body of a few kilobytes holds, decoding to `n` bytes.
Bytes repetitive(size_t n, uint32_t seed) {
    const Bytes unit = word_text(1000, seed);
    Bytes out;
    while (out.size() < n) out.insert(out.end(), unit.begin(), unit.end());
    // Whole units overshoot, so the tail is cut: 400001 bytes take 401 copies of a 1000-byte unit,
    // the last reduced to one byte.
    out.resize(n);
    return out;
}

std::string long_dict_entries(size_t n) {
    std::string s = " /Pad [";
    // Numbers wrap at 1000 to keep each entry within four characters, so the text passes n by at
    // most three before the closing bracket.
    for (size_t i = 0; s.size() < n; ++i) s += " " + std::to_string(i % 1000);
    return s + "] ";
}

TEST(PdfContent, HugeStreamsAndDictionariesPassThrough) {
    const struct {
        const char* what;
        bool with_fast_streams;
        int build;  // what comes first, see below
    } cases[] = {
        {"stream decoding to 300000 bytes, the control", false, 0},
        {"stream decoding to 400001 bytes", false, 1},
        {"stream decoding to 500000 bytes", false, 2},
        {"stream decoding to 500000 bytes, then others", true, 2},
        {"dictionary of 70000 bytes", false, 3},
        {"dictionary of 70000 bytes, then streams", true, 3},
        {"stream dictionary of 70000 bytes", false, 4},
        {"stream dictionary of 70000 bytes, then others", true, 4},
        {"supported dictionary padded to 70000 bytes", false, 5},
        {"nested dictionary of 70000 bytes", false, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PdfBuilder b;
        std::vector<BodySpan> spans;
        // A body of ordinary size, shared by builds 4 to 6, so that the dictionary is the only
        // unusual part of those streams.
        const Bytes fast = zlib_compress(word_text(20000, 7), 1);
        const std::string fast_len = std::to_string(fast.size());
        switch (c.build) {
            case 0: spans.push_back(b.add_flate_stream(repetitive(300000, 1), 1)); break;
            case 1: b.add_flate_stream(repetitive(400001, 1), 1); break;
            case 2: b.add_flate_stream(repetitive(500000, 1), 1); break;
            case 3: b.add_object("<<" + long_dict_entries(70000) + ">>"); break;
            case 4:
                b.add_stream("<< /Length " + fast_len + " /Filter /FlateDecode" + long_dict_entries(70000) + ">>", fast);
                break;
            // Only spaces are added, so the entries stay ordinary and the length alone is tested.
            case 5: b.add_stream("<< /Length " + fast_len + " /Filter /FlateDecode" + std::string(70000, ' ') + ">>", fast); break;
            case 6: {
                std::string nested;
                // Each inner dictionary closes itself, so thousands of ">>" come before the one
                // that ends the outer dictionary.
                for (int i = 0; nested.size() < 70000; ++i) nested += "<< /N " + std::to_string(i) + " >> ";
                b.add_stream("<< /Length " + fast_len + " /Filter /FlateDecode /Kids [" + nested + "] >>", fast);
                break;
            }
        }
        // These follow the huge item, so recoding them shows that the scan found its way again
        // after it.
        if (c.with_fast_streams) add_fast_streams(b, spans, 20);
        b.add_raw_stream(random_bytes(2000, 6));
        const Bytes pdf = b.finish();
        const Bytes rebuilt = round_trip(pdf);
        if (c.build == 0) {
            EXPECT_EQ(expect_same_but_recoded(pdf, rebuilt, spans), 1) << "the data must be of a kind that gets recoded";
        } else if (!c.with_fast_streams) {
            // No span is recorded for the huge item, hence nothing may differ.
            EXPECT_TRUE(rebuilt == pdf);
        } else {
            // Exactly the three later streams change; the huge item lies outside the spans and is
            // compared byte for byte.
            EXPECT_EQ(expect_same_but_recoded(pdf, rebuilt, spans), 3);
        }
    }
}

}  // namespace
