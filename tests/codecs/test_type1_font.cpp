// test_type1_font.cpp - Type 1 font decryption and exact re-encryption
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/flate_exact.h"
#include "codecs/type1_font.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds small Type 1 fonts in several layouts, decrypts each to the intermediate form and
// requires type1_encrypt to turn that form back into the identical font. make_font uses its own
// encrypt(), so the decryption is checked against separate code and not only against its inverse.
// Fonts whose layout cannot be restored must be refused when decrypting, and damaged forms when
// encrypting. The last test repeats the round trip on fonts inflated from the corpus PDFs, and is
// skipped if there are none.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
void append(Bytes& v, const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }

// The Type 1 cipher: each byte is XORed with the high byte of the key, and the cipher byte then
// feeds the next key. With r = 55665 (0xD971), plain 0x11 gives 0xC8, and the key becomes (200 +
// 55665) * 52845 + 22719 mod 65536 = 8452 (0x2104), so a following 0x22 gives 0x03.
Bytes encrypt(const Bytes& plain, uint16_t r) {
    Bytes out;
    for (const uint8_t p : plain) {
        const uint8_t c = static_cast<uint8_t>(p ^ (r >> 8));
        r = static_cast<uint16_t>((c + r) * 52845u + 22719u);
        out.push_back(c);
    }
    return out;
}

const Bytes CHARSTRING_A = bytes_of("\x01\x02\x03\x04" "charstring a");  // lenIV 4 leading bytes
// The body itself contains "RD 5 ", which looks like the start of another binary section, so a
// parser has to step over it by its length and not search through it.
const Bytes SUBR_0 = bytes_of("\x09\x08\x07\x06" "subr zero RD 5 ");

struct FontShape {
    const char* name;
    bool hex;
    bool upper;
    // Also the step of the line loop in make_font, so it must be above 0 when hex is set; binary
    // shapes leave it 0.
    size_t line;  // hex digits per line
    const char* line_end;
    bool trailer;
    bool len_iv_off;
};

// A small font program: the charstrings encrypted with their key and, when lenIV is -1, left
// plain; the eexec part in binary or hex lines; the zeros and cleartomark at the end.
Bytes make_font(const FontShape& s) {
    Bytes font = bytes_of("%!PS-AdobeFont-1.0: Test 001\n/FontName /Test def\ncurrentfile eexec\r\n");
    // Each charstring starts afresh from key 4330, independently of those before it.
    auto charstring = [&](const Bytes& cs) { return s.len_iv_off ? cs : encrypt(cs, 4330); };
    // Four leading bytes that a reader discards after decryption. The first encrypts to 0xC8,
    // which is not a hex digit, as the Type 1 format needs to tell a binary section from a hex
    // one.
    Bytes plain = bytes_of("\x11\x22\x33\x44" "dup /Private 8 dict dup begin\n");
    append(plain, s.len_iv_off ? "/lenIV -1 def\n" : "/lenIV 4 def\n");
    append(plain, "/Subrs 1 array\ndup 0 " + std::to_string(SUBR_0.size()) + " RD ");
    const Bytes subr = charstring(SUBR_0);
    plain.insert(plain.end(), subr.begin(), subr.end());
    append(plain, " NP\n/CharStrings 1 dict dup begin\n/a " + std::to_string(CHARSTRING_A.size()) + " -| ");
    const Bytes a = charstring(CHARSTRING_A);
    plain.insert(plain.end(), a.begin(), a.end());
    append(plain, " |-\nend\nmark currentfile closefile\n");
    // This second layer covers the whole private part, so charstrings are encrypted twice unless
    // lenIV is -1.
    const Bytes cipher = encrypt(plain, 55665);
    if (s.hex) {
        const char* digits = s.upper ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string text;
        for (const uint8_t c : cipher) {
            text += digits[c >> 4];
            text += digits[c & 15];
        }
        // The last line may be shorter and still gets a line end. With an odd width such as 33,
        // the two digits of a byte can fall on different lines.
        for (size_t i = 0; i < text.size(); i += s.line) append(font, text.substr(i, s.line) + s.line_end);
    } else {
        font.insert(font.end(), cipher.begin(), cipher.end());
    }
    if (s.trailer) {
        append(font, "\n");
        // Eight lines of 64 make the 512 zeros that customarily close a Type 1 font.
        for (int i = 0; i < 8; ++i) append(font, std::string(64, '0') + "\n");
        append(font, "cleartomark\n");
    }
    return font;
}

class Collect final : public ExactSink {
public:
    bool write(const uint8_t* data, size_t len) override {
        bytes.insert(bytes.end(), data, data + len);
        return true;
    }
    Bytes bytes;
};

ExactResult decrypt(const Bytes& font, Bytes& form) {
    // The buffer starts at the upper bound for this font size, so room is not a reason to fail
    // here; afterwards it shrinks to the real length, or to nothing after a refusal.
    form.resize(type1_decrypted_bound(font.size()));
    size_t len = 0;
    const ExactResult r = type1_decrypt(font.data(), font.size(), form.data(), form.size(), len);
    form.resize(r == EXACT_OK ? len : 0);
    return r;
}

bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(Type1Font, EveryLayoutDecryptsAndEncryptsBackExactly) {
    const FontShape shapes[] = {
        {"binary", false, false, 0, "", true, false},
        {"binary without trailer", false, false, 0, "", false, false},
        {"hex, 64 per line", true, false, 64, "\n", true, false},
        {"hex upper, 72 per line, CR LF", true, true, 72, "\r\n", true, false},
        {"hex, odd line width", true, false, 33, "\r", true, false},
        {"binary, lenIV -1", false, false, 0, "", true, true},
    };
    for (const FontShape& s : shapes) {
        SCOPED_TRACE(s.name);
        const Bytes font = make_font(s);
        Bytes form;
        ASSERT_EQ(decrypt(font, form), EXACT_OK);
        // The charstrings stand deciphered in the form, random leading bytes and all.
        EXPECT_TRUE(contains(form, CHARSTRING_A));
        EXPECT_TRUE(contains(form, SUBR_0));
        EXPECT_TRUE(contains(form, bytes_of("/CharStrings 1 dict")));
        Collect back;
        ASSERT_EQ(type1_encrypt(form.data(), form.size(), back), EXACT_OK);
        EXPECT_EQ(back.bytes, font);
    }
}

TEST(Type1Font, ProgramsThatCannotBeWrittenAgainAreRefused) {
    Bytes mixed = make_font({"hex", true, false, 64, "\n", true, false});
    // The clear text takes 68 bytes, so position 70 is already past the first cipher byte, written
    // "c8". That lower-case c stays, and raising a later letter guarantees mixed case, which a
    // single upper or lower setting cannot reproduce.
    const auto first_letter = std::find_if(mixed.begin() + 70, mixed.end(), [](uint8_t c) { return c >= 'a' && c <= 'f'; });
    ASSERT_NE(first_letter, mixed.end());
    *first_letter = static_cast<uint8_t>(*first_letter - 'a' + 'A');
    const Bytes no_eexec = bytes_of("%!PS-AdobeFont-1.0: Test\n/FontName /Test def\n");
    // The cast gives both list elements the same pointer type, without which the list's type could
    // not be deduced.
    for (const Bytes* font : {static_cast<const Bytes*>(&mixed), &no_eexec}) {
        Bytes form;
        EXPECT_EQ(decrypt(*font, form), EXACT_NOT_REPRODUCED);
    }
    const Bytes font = make_font({"binary", false, false, 0, "", true, false});
    // Smaller than even the 68 bytes of clear text before the encrypted part.
    Bytes small(40);
    size_t len = 0;
    EXPECT_EQ(type1_decrypt(font.data(), font.size(), small.data(), small.size(), len), EXACT_NO_ROOM);
}

TEST(Type1Font, DamagedFormsAreRefused) {
    const Bytes font = make_font({"hex", true, false, 64, "\n", true, false});
    Bytes form;
    ASSERT_EQ(decrypt(font, form), EXACT_OK);
    Bytes bad_version = form;
    bad_version[0] = 9;
    // The form has to end exactly where its content does: one byte less and one byte more are both
    // refused.
    Bytes cut(form.begin(), form.end() - 1);
    Bytes longer = form;
    longer.push_back(0);
    Bytes wrong_digits = form;
    wrong_digits[6] ^= 1;  // a run's digit count, in the layout after the header
    for (const Bytes* f : {&bad_version, &cut, &longer, &wrong_digits}) {
        Collect out;
        EXPECT_EQ(type1_encrypt(f->data(), f->size(), out), EXACT_BAD);
    }
}

// The fonts of the corpus PDFs, found as Flate streams that decode to a font program.
TEST(Type1Font, CorpusFontsRoundTrip) {
    const std::vector<std::string> pdfs = corpus_pdfs();
    if (pdfs.empty()) GTEST_SKIP() << "no corpus";
    FlateExactSearcher searcher;
    size_t fonts = 0;
    for (const std::string& path : pdfs) {
        const Bytes pdf = read_file(std::string(KWX_CORPUS_DIR) + "/" + path);
        const std::string kw = "stream\n";
        for (auto at = std::search(pdf.begin(), pdf.end(), kw.begin(), kw.end()); at != pdf.end();
             at = std::search(at + 1, pdf.end(), kw.begin(), kw.end())) {
            const size_t start = static_cast<size_t>(at - pdf.begin()) + kw.size();
            // The stream's /Length is not consulted: the source runs to the end of the PDF, and
            // inflating finds where the stream ends.
            MemorySource src(pdf.data() + start, pdf.size() - start);
            Collect data;
            uint64_t stream_len = 0, decoded_len = 0;
            // The size test comes first because a match at the very end leaves no byte to read. A
            // low nibble of 8 is the deflate method in a zlib header, which cheaply drops most
            // other matches, including the tail of "endstream".
            if (pdf.size() - start < 2 || (pdf[start] & 0x0F) != 8 ||
                searcher.inflate_to(src, data, stream_len, decoded_len) != EXACT_OK)
                continue;
            if (data.bytes.size() < 14 || std::memcmp(data.bytes.data(), "%!PS-AdobeFont", 14) != 0) continue;
            SCOPED_TRACE(path + " at " + std::to_string(start));
            ++fonts;
            Bytes form;
            ASSERT_EQ(decrypt(data.bytes, form), EXACT_OK);
            Collect back;
            ASSERT_EQ(type1_encrypt(form.data(), form.size(), back), EXACT_OK);
            EXPECT_EQ(back.bytes, data.bytes);
        }
    }
    // With a corpus present, finding no font at all would otherwise pass without checking
    // anything.
    EXPECT_GT(fonts, 0u);
}

}  // namespace
