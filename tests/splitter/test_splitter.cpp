// test_splitter.cpp - split_pdf end to end on
// temporary files, the container it writes, its results and error offsets.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#endif

#include "rebuilder/rebuilder.h"
#include "split_fixture.h"
#include "support/pdf_builder.h"

namespace {

using namespace splitfx;

uint32_t u32(size_t n) { return static_cast<uint32_t>(n); }

// Rebuilds a container with rebuild_pdf in a scratch directory.
Bytes rebuild(const Bytes& container) {
    // The conversion runs inside an empty directory, so a file left behind shows up in the
    // listing. The guard is declared after the directory and therefore ends first.
    ScratchDir dir;
    CwdGuard cwd(dir.path());
    MemFile in(container), out;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(rebuild_pdf(in.get(), out.get()), RESULT_OK);
    EXPECT_TRUE(dir.list().empty());
    return out.contents();
}

// The line end after the encoded data is not part of it, so it ends up in the text when the stream
// is recoded and in the raw section otherwise.
Bytes flate_body(const Bytes& data) { return cat({encode_setting(data, FLATE_FIRST_SETTING), B("\n")}); }
// A valid zlib header followed by noise. The seed is fixed, so repeated calls give equal bytes;
// tests compare bodies with this result to find the undecodable ones.
Bytes bad_flate_body() { return cat({Bytes{0x78, 0x9C}, pseudo_random(500, 2), B("\n")}); }

void expect_failure_leaves_nothing(const SplitOutcome& o) {
    EXPECT_TRUE(o.leftover.empty()) << testing::PrintToString(o.leftover);
    EXPECT_TRUE(o.output.empty()) << "a container was written for a failed conversion";
}

// pdf converts, with and without threads alike, and the body at `at` is one raw record of
// its own, the keyword after it in the text; the plain rebuilder gives the PDF back.
void expect_kept_as_found(const Bytes& pdf, size_t at, const Bytes& body, const DriverOptions& options = {}) {
    // Copies the caller's options and changes the thread count alone, so the two containers must
    // be equal byte for byte.
    DriverOptions inline_options = options;
    inline_options.threads = 1;
    const SplitOutcome o = run_split(pdf, options), one = run_split(pdf, inline_options);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_TRUE(o.output == one.output);
    EXPECT_TRUE(o.leftover.empty());
    const Container c = parse_container(o.output);
    ASSERT_TRUE(c.ok);
    // Position in the PDF. The len of a record is the number of PDF bytes it covers, so the sum of
    // the lengths is where the next record starts.
    size_t pos = 0;
    bool found = false;
    // Stops one short of the end because the record after the candidate is looked at too.
    for (size_t i = 0; i + 1 < c.records.size(); ++i) {
        const Record& r = c.records[i];
        if (pos == at) {
            // A body merged with its neighbours or cut in pieces fails here, as does one whose
            // keyword did not go to the text.
            found = (r.kind & 7) == OP_RAW && r.len == body.size() && (c.records[i + 1].kind & 7) == OP_TEXT;
            break;
        }
        pos += r.len;
    }
    EXPECT_TRUE(found) << "no raw record of " << body.size() << " bytes at " << at;
    EXPECT_TRUE(rebuild(o.output) == pdf);
}

// A complete example, end to end: 75 bytes of literal text, a Flate stream
// of 20 encoded bytes decoding to 1000 that fit setting 11, one line-end byte, the keyword
// and 40 more bytes.
TEST(SplitPdf, GoldenContainer) {
    Bytes data;
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<uint8_t>('A' + i % 4));
    const Bytes enc = encode_setting(data, 11);
    // The expected command bytes below depend on this length, so a change in the encoder shows up
    // here first.
    ASSERT_EQ(enc.size(), 20u);
    const std::string head = "%PDF-1.4\n%abcdefghijklmno\n1 0 obj\n<</Length 20/Filter/FlateDecode>>\nstream\n";
    const std::string tail = "\nendstream\nendobj\n%0123456789ab\nstartxref\n0\n%%EOF\n";
    ASSERT_EQ(head.size(), 75u);
    ASSERT_EQ(tail.size(), 50u);
    const Bytes pdf = cat({B(head), enc, B(tail)});

    const SplitOutcome o = run_split(pdf);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_TRUE(o.leftover.empty()) << testing::PrintToString(o.leftover);
    const Container c = parse_container(o.output);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(Bytes(o.output.begin(), o.output.begin() + 7), (Bytes{0x7F, 'K', 'W', 'X', '0', '0', '1'}));
    // Pins the stored form itself. A change made to both the splitter and the rebuilder would
    // still pass the round trip at the end, but not this line.
    EXPECT_EQ(c.commands, (Bytes{0x01, 0x00, 0x4B, 0x5B, 0x00, 0x14, 0x03, 0xE8, 0x01, 0x00, 0x32, 0x00}));
    EXPECT_EQ(c.size[4], 12u);
    EXPECT_EQ(c.size[2], 0u);
    // The texts before and after the body stand next to each other; the line end after the encoded
    // data is the first byte of the second.
    EXPECT_EQ(S(c.text), head + tail);
    EXPECT_EQ(c.decoded, data);
    EXPECT_TRUE(c.raw.empty());
    EXPECT_EQ(rebuild(o.output), pdf);
}

TEST(SplitPdf, PdfWithoutDictionariesIsOneTextRecord) {
    // Single angle brackets and stream keywords outside a dictionary must not start a capture.
    const Bytes pdf = B("%PDF-1.4\n% no dictionaries here < > stream endstream\n%%EOF\n");
    const SplitOutcome o = run_split(pdf);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_TRUE(o.leftover.empty());
    const Container c = parse_container(o.output);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.text, pdf);
    EXPECT_EQ(c.records, (std::vector<Record>{T(u32(pdf.size()))}));
    EXPECT_EQ(c.size[2], 0u);
    EXPECT_TRUE(c.raw.empty());
    EXPECT_TRUE(c.decoded.empty());
    EXPECT_EQ(c.size[3], 14u);  // an empty bzip2 stream
    EXPECT_EQ(rebuild(o.output), pdf);
}

TEST(SplitPdf, MixedStreamsRoundTrip) {
    const Bytes flate_data = text_like(30000, 1);
    const Bytes lzw_data = text_like(8000, 2);
    const Bytes raw_body = pseudo_random(1234, 3);
    // 150001 bytes, so it goes raw in several pieces that must join up again in the raw section.
    const Bytes long_body = cat({B("x"), Bytes(150000, 'y')});  // spilled, unsupported
    PdfBuilder b;
    b.add_stream_as_found(FLATE_DICT, flate_body(flate_data));
    b.add_text("2 0 obj\n<< /Type /Page /Parent 3 0 R >>\nendobj\n");
    b.add_stream_as_found(PLAIN_DICT, cat({raw_body, B("\r\n")}));
    b.add_stream_as_found(LZW_DICT, cat({encode_setting(lzw_data, 0), B("\r\n")}));
    b.add_stream_as_found("<< /Length 100 /Filter /FlateDecode /DecodeParms << /Predictor 12 >> >>", long_body);
    const Bytes pdf = b.finish();
    const SplitOutcome o = run_split(pdf);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_TRUE(o.leftover.empty());
    const Container c = parse_container(o.output);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(count_of(c.records, OP_RECODE), 2u);
    // Decoded data is stored in the order of the streams, whatever their filter.
    EXPECT_EQ(c.decoded, cat({flate_data, lzw_data}));
    // Without decoding, nothing tells where the data ends, so the line end stays with a raw body.
    // The one after the LZW data went to the text.
    EXPECT_EQ(c.raw, cat({raw_body, B("\r\n"), long_body}));
    // Every byte of the PDF is accounted for by exactly one record.
    uint64_t covered = total_of(c.records, OP_TEXT) + total_of(c.records, OP_RAW) + total_of(c.records, OP_RECODE);
    EXPECT_EQ(covered, pdf.size());
    EXPECT_EQ(total_of(c.records, OP_TEXT), c.text.size());
    EXPECT_EQ(rebuild(o.output), pdf);
}

TEST(SplitPdf, SameInputSameContainer) {
    PdfBuilder b;
    b.add_stream_as_found(FLATE_DICT, flate_body(text_like(20000, 4)));
    b.add_stream_as_found(PLAIN_DICT, pseudo_random(5000, 5));
    const Bytes pdf = b.finish();
    const SplitOutcome first = run_split(pdf);
    const SplitOutcome second = run_split(pdf);
    ASSERT_EQ(first.result, RESULT_OK);
    EXPECT_EQ(first.output, second.output);
}

// One thread is the inline run that the tests take as their reference.
DriverOptions with_threads(unsigned threads) {
    DriverOptions o;
    o.threads = threads;
    return o;
}

TEST(SplitPdf, SearchesBesideTheScanGiveTheSameContainer) {
    // Many streams whose searches end differently (first setting, a later one, none, decoded
    // data too large), raw bodies long enough to spill, a long dictionary, and literal runs
    // long enough that held-back output must be passed on while searches still run.
    PdfBuilder b;
    for (int i = 0; i < 40; ++i) {
        // The sizes repeat after 7 and the cases after 8, so a case meets a new size each time:
        // case 0 gets 3000, 5500, 8000, 10500 and 13000 bytes.
        const Bytes data = text_like(3000 + 2500 * static_cast<size_t>(i % 7), static_cast<uint32_t>(i));
        switch (i % 8) {
            case 0: b.add_stream_as_found(FLATE_DICT, flate_body(data)); break;
            case 1: b.add_stream_as_found(FLATE_DICT, cat({zlib_encode(data, 9, 13), B("\r\n")})); break;
            case 2: b.add_stream_as_found(FLATE_DICT, cat({zlib_single_stored_block(pseudo_random(3000, static_cast<uint32_t>(i))), B("\n")})); break;
            case 3: b.add_stream_as_found(LZW_DICT, cat({encode_setting(data, 3), B("\n")})); break;
            case 4: b.add_stream_as_found(PLAIN_DICT, pseudo_random(70000, static_cast<uint32_t>(i))); break;
            case 5: b.add_text("<< /Long (" + std::string(70000, 'x') + ") >>\n"); break;
            case 6: b.add_text(std::string(1200000, 'T')); break;
            case 7: b.add_stream_as_found(FLATE_DICT, cat({zlib_encode(Bytes(450000, 'z'), 9), B("\n")})); break;
        }
    }
    const Bytes pdf = b.finish();
    const SplitOutcome a = run_split(pdf, with_threads(1));
    ASSERT_EQ(a.result, RESULT_OK);
    const Container c = parse_container(a.output);
    ASSERT_TRUE(c.ok);
    // Guards against a comparison that holds merely because nothing was recoded.
    EXPECT_GT(count_of(c.records, OP_RECODE), 10u);
    EXPECT_EQ(rebuild(a.output).size(), pdf.size());
    // The single-threaded container is the reference; the number of threads may change the order
    // of the work but not one byte of the output.
    for (unsigned threads : {2u, 4u, 9u}) {
        SCOPED_TRACE(threads);
        const SplitOutcome t = run_split(pdf, with_threads(threads));
        ASSERT_EQ(t.result, RESULT_OK);
        EXPECT_TRUE(a.output == t.output);
    }
}

// Every section is given a good amount of data here: 300000 bytes of text, raw bodies of 150000
// and more, and 90000 decoded bytes.
TEST(SplitPdf, ThreadedAndInlineCompressionGiveSameContainer) {
    PdfBuilder b;
    b.add_stream_as_found(FLATE_DICT, flate_body(text_like(200000, 4)));
    b.add_stream_as_found(PLAIN_DICT, pseudo_random(150000, 5));
    b.add_text(std::string(300000, 'T'));
    b.add_stream_as_found(LZW_DICT, cat({encode_setting(text_like(90000, 6), 0), B("\n")}));
    const Bytes pdf = b.finish();
    const SplitOutcome a = run_split(pdf, with_threads(1));
    const SplitOutcome t = run_split(pdf, with_threads(4));
    ASSERT_EQ(a.result, RESULT_OK);
    ASSERT_EQ(t.result, RESULT_OK);
    EXPECT_TRUE(a.leftover.empty());
    EXPECT_TRUE(t.leftover.empty());
    EXPECT_EQ(a.output, t.output);
    const Container c = parse_container(a.output);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(count_of(c.records, OP_RECODE), 1u);  // the Flate body is above 59964 bytes: raw
    EXPECT_EQ(rebuild(a.output), pdf);
}

// In a file that names an encryption dictionary, the first stream handed to transcoding
// that does not decode means encrypted, whatever went raw before it. In any other file
// such a body is kept as found and the conversion goes on.
TEST(SplitPdf, FirstUndecodableTranscodedStreamIsEncrypted) {
    // Compresses to a short body but decodes to more than decoded_buf holds, so it is counted
    // first and then taken back.
    const Bytes huge(500000, 'h');
    const struct {
        const char* name;
        // Streams placed ahead of the undecodable one. None of them may stay counted, or the
        // verdict would change from encrypted to corrupted.
        std::vector<std::pair<std::string, Bytes>> before;
    } cases[] = {
        {"first stream", {}},
        {"after unsupported", {{PLAIN_DICT, pseudo_random(3000, 1)}}},
        {"after unsupported filter", {{"<< /Length 10 /Filter /DCTDecode >>", pseudo_random(3000, 1)}}},
        {"after too long for stream_buf", {{FLATE_DICT, pseudo_random(59965, 6)}}},
        {"after a long spilled body", {{LZW_DICT, pseudo_random(200000, 6)}}},
        {"after decoding past decoded_buf", {{FLATE_DICT, cat({zlib_encode(huge, 9), B("\n")})}}},
        {"after a long dictionary", {{"<</Length 5/Filter/FlateDecode" + std::string(70000, ' ') + ">>",
                                      flate_body(text_like(1000))}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PdfBuilder b;
        for (const auto& [dict, body] : c.before) b.add_stream_as_found(dict, body);
        b.add_stream_as_found(FLATE_DICT, bad_flate_body());
        // A good stream after the bad one: the conversion must stop before it when encryption is
        // named and must reach it otherwise.
        b.add_stream_as_found(FLATE_DICT, flate_body(text_like(1000)));
        const SplitOutcome o = run_split(b.finish(" /Encrypt 2 0 R"));
        EXPECT_EQ(o.result, RESULT_ENCRYPTED);
        expect_failure_leaves_nothing(o);
        // The same PDF without the encryption entry converts. The bad stream follows
        // c.before.size() others, which makes that number its index.
        expect_kept_as_found(b.finish(), b.bodies()[c.before.size()].offset, bad_flate_body());
    }
}

TEST(SplitPdf, LaterUndecodableStreamIsCorruptedAtItsBody) {
    // With one or two good streams before it, the failing stream is the second or third one
    // counted. Either way the count is no longer 1, so the file is corrupted and not encrypted.
    for (int good_before : {1, 2}) {
        SCOPED_TRACE(good_before);
        PdfBuilder b;
        for (int i = 0; i < good_before; ++i) b.add_stream_as_found(FLATE_DICT, flate_body(text_like(3000, u32(i))));
        // Goes raw without being counted and must not disturb the verdict.
        b.add_stream_as_found(PLAIN_DICT, pseudo_random(100, 9));
        b.add_stream_as_found(LZW_DICT, B("not an LZW stream\n"));
        const SplitOutcome o = run_split(b.finish(" /Encrypt 2 0 R"));
        EXPECT_EQ(o.result, RESULT_CORRUPTED);
        // The offset points at the first byte of the failing body, not at its dictionary or at the
        // end of the data.
        EXPECT_EQ(o.error_offset, b.bodies().back().offset);
        expect_failure_leaves_nothing(o);
        expect_kept_as_found(b.finish(), b.bodies().back().offset, B("not an LZW stream\n"));
    }
}

DriverOptions recode_all(unsigned threads = 0) {
    DriverOptions o;
    o.threads = threads;
    o.recode_all = true;
    return o;
}

// Every Flate and LZW stream that fits is recoded whatever its dictionary holds, bodies
// that need no decoding join the text, the rest goes raw; the plain rebuilder gives the
// PDF back, the same outside the recoded bodies, which decode alike.
TEST(SplitPdf, RecodeAllRoutesEveryStreamAndRebuildsPlainly) {
    const Bytes lzw_early0 = pseudo_random(700, 3), dct = pseudo_random(800, 4);
    // The hex body has 100001 bytes, more than the 59964 at which plain bodies are cut, and must
    // still reach the text whole.
    const Bytes metadata = text_like(700, 5), hex = B(std::string(100000, 'A') + ">");
    PdfBuilder b;
    b.add_stream_as_found("<< /Type /XObject /Subtype /Image /Width 10 /Height 10 /Length 9 /Filter /FlateDecode "
                          "/DecodeParms << /Predictor 15 /Columns 10 >> >>",
                          cat({zlib_encode(text_like(5000, 1), 1), B("\n")}));  // recoded shorter, so it changes
    b.add_stream_as_found("<< /Type /XRef /W [1 2 1] /Size 9 /Filter [/FlateDecode] >>", flate_body(text_like(900, 2)));
    // An early change of 1 is the default in PDF, so this entry changes nothing and the stream can
    // be recoded. The next stream asks for 0 and stays raw.
    b.add_stream_as_found("<< /Filter /LZWDecode /DecodeParms << /EarlyChange 1 >> /Length 3 >>", cat({encode_setting(text_like(3000, 6), 3), B("\n")}));
    b.add_stream_as_found("<< /Filter /LZWDecode /DecodeParms << /EarlyChange 0 >> >>", lzw_early0);
    b.add_stream_as_found("<< /Length 700 /Type /Metadata >>", metadata);
    b.add_stream_as_found("<< /Filter /ASCIIHexDecode >>", hex);
    b.add_stream_as_found("<< /Filter /DCTDecode /Width 3 >>", dct);
    b.add_stream_as_found(FLATE_DICT, flate_body(text_like(2000, 7)));
    const Bytes pdf = b.finish();

    const SplitOutcome plain = run_split(pdf), all = run_split(pdf, recode_all(4)),
                       all_inline = run_split(pdf, recode_all(1));
    ASSERT_EQ(plain.result, RESULT_OK);
    ASSERT_EQ(all.result, RESULT_OK);
    EXPECT_TRUE(all.output == all_inline.output);
    const Container p = parse_container(plain.output), c = parse_container(all.output);
    ASSERT_TRUE(p.ok && c.ok);
    // The last stream alone passes the plain test; the other dictionaries hold entries or filters
    // that it refuses.
    EXPECT_EQ(count_of(p.records, OP_RECODE), 1u);
    // The image, the cross-reference stream, the LZW stream with early change 1 and the plain
    // Flate stream.
    EXPECT_EQ(count_of(c.records, OP_RECODE), 4u);
    // Whatever is neither recoded nor text must be here, in input order, so this also shows that
    // nothing else went raw.
    EXPECT_EQ(c.raw, cat({lzw_early0, dct}));
    EXPECT_TRUE(contains(c.text, S(metadata)) && contains(c.text, S(hex)));
    EXPECT_LT(c.file.size(), p.file.size());

    const Bytes back = rebuild(all.output);
    // At least the image body comes back with other bytes, so a byte comparison of the whole file
    // would be wrong in this mode.
    EXPECT_TRUE(back != pdf);
    expect_same_outside_recoded(pdf, back, c.records);
}

// With -a, only streams that the plain test accepts count for the encryption test, and a
// body that only the dictionary reader sent to transcoding is kept as found when it does not
// decode: the verdict is the plain conversion's.
TEST(SplitPdf, RecodeAllVerdictIsThePlainOne) {
    // These two dictionaries are refused by the plain test and accepted with recode_all, so their
    // streams must leave the verdict alone.
    const std::string xref = "<< /Type /XRef /W [1 2 1] /Filter /FlateDecode >>";
    const std::string objstm = "<< /Type /ObjStm /N 3 /First 9 /Filter /FlateDecode >>";
    const Bytes good = flate_body(text_like(900, 2));
    const struct {
        const char* what;
        std::vector<std::pair<std::string, Bytes>> streams;
        DriverResult encrypted;  // the verdict when the file names an encryption dictionary
    } cases[] = {
        {"undecodable routed stream", {{xref, bad_flate_body()}, {objstm, bad_flate_body()}}, RESULT_OK},
        {"routed stream decodes, then a plain one does not",
         {{objstm, good}, {FLATE_DICT, bad_flate_body()}}, RESULT_ENCRYPTED},
        {"undecodable routed stream, then a plain one",
         {{objstm, bad_flate_body()}, {FLATE_DICT, bad_flate_body()}}, RESULT_ENCRYPTED},
        {"plain stream decodes, then one does not", {{FLATE_DICT, good}, {objstm, good}, {FLATE_DICT, bad_flate_body()}},
         RESULT_CORRUPTED},
        {"signed", {{"<< /ByteRange [0 1 2 3] >>", B("x")}, {FLATE_DICT, bad_flate_body()}}, RESULT_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PdfBuilder b;
        for (const auto& [dict, body] : c.streams) b.add_stream_as_found(dict, body);
        // Without the encryption entry the same streams must convert, whichever of them fail to
        // decode.
        for (const bool named : {true, false}) {
            const Bytes pdf = named ? b.finish(" /Encrypt 2 0 R") : b.finish();
            const SplitOutcome all = run_split(pdf, recode_all()), plain = run_split(pdf);
            EXPECT_EQ(all.result, named ? c.encrypted : RESULT_OK) << "encryption named: " << named;
            EXPECT_EQ(plain.result, all.result);
            // In the case that ends as corrupted the undecodable stream comes last, so its body is
            // the last in the list.
            if (all.result == RESULT_CORRUPTED) {
                EXPECT_EQ(all.error_offset, b.bodies().back().offset);
                EXPECT_EQ(plain.error_offset, b.bodies().back().offset);
            }
        }
        // Every undecodable body, routed or plain, is one raw record of its own.
        for (size_t i = 0; i < c.streams.size(); ++i) {
            // Found by content, which works because bad_flate_body() gives the same bytes at each
            // call.
            if (c.streams[i].second == bad_flate_body()) {
                // Uses the PDF without the encryption entry, since the other form may stop at this
                // very body.
                expect_kept_as_found(b.finish(), b.bodies()[i].offset, c.streams[i].second, recode_all());
            }
        }
    }
}

TEST(SplitPdf, InputEndingInsideDictionary) {
    // The tails end in the middle of an entry, right after "<<", after an inner dictionary that
    // leaves the outer one open, and in a dictionary too long for the capture buffer.
    for (const Bytes& tail : {B("1 0 obj\n<< /Length 5"), B("<<"), B("<< /A << /B 1 >>"),
                              cat({B("<< /Long "), Bytes(100000, 'x')})}) {
        const Bytes pdf = cat({PDF_HEAD, tail});
        SCOPED_TRACE(pdf.size());
        const SplitOutcome o = run_split(pdf);
        EXPECT_EQ(o.result, RESULT_CORRUPTED);
        // The whole input has been consumed by then, and the offset is that count less the two
        // bytes of look-ahead.
        EXPECT_EQ(o.error_offset, pdf.size() - 2);
        expect_failure_leaves_nothing(o);
    }
}

TEST(SplitPdf, InputEndingInsideBody) {
    // None of the bodies has the keyword: one stops in the middle of it, one is a complete Flate
    // stream, and the two of 130000 bytes end after part of the body has already been spilled.
    for (const auto& [dict, body] : std::vector<std::pair<std::string, Bytes>>{
             {PLAIN_DICT, B("abc")},
             {PLAIN_DICT, B("")},
             {FLATE_DICT, B("abcendstre")},
             {FLATE_DICT, encode_setting(text_like(1000), 11)},
             {PLAIN_DICT, pseudo_random(130000, 3)},
             {FLATE_DICT, pseudo_random(130000, 3)}}) {
        SCOPED_TRACE(dict + " " + std::to_string(body.size()));
        const std::string head = "1 0 obj\n" + dict + "\nstream\n";
        const Bytes pdf = cat({PDF_HEAD, B(head), body});
        const SplitOutcome o = run_split(pdf);
        EXPECT_EQ(o.result, RESULT_CORRUPTED);
        // With an empty body the input ends where the body would begin. The look-ahead then has
        // nothing to read, and the offset falls two bytes short of that place.
        if (!body.empty()) {
            EXPECT_EQ(o.error_offset, PDF_HEAD.size() + head.size());
        }
        expect_failure_leaves_nothing(o);
    }
}

// A stream that decodes to more than decoded_buf holds goes raw and is not
// counted; the PDF converts.
TEST(SplitPdf, StreamDecodingPastDecodedBufConverts) {
    const Bytes huge = repeated_text(600000);
    const Bytes huge_body = cat({encode_setting(huge, 11), B("\n")});
    // Makes sure that the length limit is not what sends the body raw; the test is about the
    // decoded size.
    ASSERT_LE(huge_body.size(), 59964u);
    const Bytes small = text_like(4000, 13);
    PdfBuilder b;
    b.add_stream_as_found(FLATE_DICT, huge_body);
    b.add_stream_as_found(FLATE_DICT, flate_body(small));
    const Bytes pdf = b.finish();
    const SplitOutcome o = run_split(pdf);
    ASSERT_EQ(o.result, RESULT_OK);
    const Container c = parse_container(o.output);
    ASSERT_TRUE(c.ok);
    // The body is kept with its line end, and the small stream after it is still recoded.
    EXPECT_EQ(c.raw, huge_body);
    EXPECT_EQ(c.decoded, small);
    EXPECT_EQ(count_of(c.records, OP_RECODE), 1u);
    EXPECT_EQ(rebuild(o.output), pdf);
}

// A 70000-byte dictionary converts, and the PDF rebuilds byte for byte.
TEST(SplitPdf, LongDictionaryConverts) {
    std::string big = "<< /Type /Annot /Contents (";
    while (big.size() < 70000) big += "long text inside a dictionary ";
    big += ") >>";
    PdfBuilder b;
    b.add_text("1 0 obj\n" + big + "\nendobj\n");
    // The body is decodable and the spaces carry no meaning, so the length of the dictionary is
    // the one thing that keeps this stream from being recoded.
    b.add_stream_as_found("<</Length 5/Filter/FlateDecode" + std::string(65000, ' ') + ">>", flate_body(text_like(2000)));
    b.add_stream_as_found(FLATE_DICT, flate_body(text_like(3000)));
    const Bytes pdf = b.finish();
    const SplitOutcome o = run_split(pdf);
    ASSERT_EQ(o.result, RESULT_OK);
    EXPECT_TRUE(o.leftover.empty());
    const Container c = parse_container(o.output);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(count_of(c.records, OP_RECODE), 1u);  // the long dictionary's stream went raw
    EXPECT_EQ(rebuild(o.output), pdf);
}

// "/ByteRange" anywhere in the input turns transcoding off.
TEST(SplitPdf, SignedPdfKeepsEveryStreamAsFound) {
    // One stream of each fate: good Flate and LZW that would be recoded, and a Flate body that
    // does not decode. All three must go raw in the same way.
    const Bytes good = flate_body(text_like(20000, 14));
    const Bytes bad = bad_flate_body();
    const Bytes lzw = cat({encode_setting(text_like(5000), 0), B("\n")});
    // The marker counts wherever it stands: in a comment before the streams, in a dictionary, in a
    // body, or as the last bytes of the input.
    for (const std::string where : {"dict", "body", "end", "start"}) {
        SCOPED_TRACE(where);
        PdfBuilder b;
        if (where == "start") b.add_text("%/ByteRange\n");
        b.add_stream_as_found(FLATE_DICT, good);
        b.add_stream_as_found(FLATE_DICT, bad);
        b.add_stream_as_found(LZW_DICT, lzw);
        if (where == "dict") b.add_text("9 0 obj\n<< /Type /Sig /ByteRange [0 100 200 300] /Contents <00> >>\nendobj\n");
        if (where == "body") b.add_stream_as_found(PLAIN_DICT, B("xx/ByteRange\n"));
        Bytes pdf = b.finish();
        if (where == "end") pdf = cat({pdf, B("/ByteRange")});
        const SplitOutcome o = run_split(pdf);
        ASSERT_EQ(o.result, RESULT_OK);
        EXPECT_TRUE(o.leftover.empty());
        const Container c = parse_container(o.output);
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(count_of(c.records, OP_RECODE), 0u);
        EXPECT_TRUE(c.decoded.empty());
        // Raw bodies keep their line ends, so the section is the plain sequence of the bodies as
        // they were added.
        Bytes want_raw = cat({good, bad, lzw});
        if (where == "body") want_raw = cat({want_raw, B("xx/ByteRange\n")});
        EXPECT_EQ(c.raw, want_raw);
        EXPECT_EQ(rebuild(o.output), pdf);
    }
}

TEST(SplitPdf, PartialByteRangeDoesNotDisableTranscoding) {
    PdfBuilder b;
    // Near misses: the word broken by a space, and spelled with other capitals, since the look is
    // case-sensitive.
    b.add_text("% /ByteRang e /Byterange /BYTERANGE\n");
    b.add_stream_as_found(FLATE_DICT, flate_body(text_like(3000)));
    // The input ends one letter short of the marker, so a match must not reach past the end.
    Bytes pdf = cat({b.finish(), B("/ByteRang")});
    const SplitOutcome o = run_split(pdf);
    ASSERT_EQ(o.result, RESULT_OK);
    const Container c = parse_container(o.output);
    EXPECT_EQ(count_of(c.records, OP_RECODE), 1u);
}

TEST(SplitPdf, LeavesNoFileBehindAndSparesExistingOnes) {
    ScratchDir dir;
    const Bytes marker = B("user data, not a temporary file\n");
    // Files of the user with these names must be neither overwritten nor removed, whether the
    // conversion succeeds or fails.
    for (const char* name : {"out_1", "out_2", "out_3", "out_cmd"}) write_file(dir.file(name), marker);
    PdfBuilder b;
    b.add_stream_as_found(FLATE_DICT, flate_body(text_like(3000)));
    b.add_stream_as_found(PLAIN_DICT, B("abc"));
    const Bytes pdf = b.finish();
    for (bool fail : {false, true}) {
        // An added "<<" opens a dictionary that does not end, which makes the conversion fail
        // after its sections have been partly written.
        Bytes in_bytes = fail ? cat({pdf, B("<<")}) : pdf;
        DriverResult r;
        uint32_t off = 0;
        {
            CwdGuard cwd(dir.path());
            MemFile in(in_bytes), out;
            r = split_pdf(in.get(), out.get(), off);
        }
        EXPECT_EQ(r, fail ? RESULT_CORRUPTED : RESULT_OK);
        // The listing must hold exactly these names, so it would show a file too many as well as
        // one missing.
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"out_1", "out_2", "out_3", "out_cmd"}));
        for (const char* name : {"out_1", "out_2", "out_3", "out_cmd"}) EXPECT_EQ(read_file(dir.file(name)), marker);
    }
}

TEST(SplitPdf, OutputIsContainerOfSectionsOnly) {
    // A PDF with all three kinds of section content: the header's sizes sum to the file.
    PdfBuilder b;
    b.add_stream_as_found(FLATE_DICT, flate_body(text_like(9000)));
    b.add_stream_as_found(PLAIN_DICT, pseudo_random(777, 1));
    const SplitOutcome o = run_split(b.finish());
    ASSERT_EQ(o.result, RESULT_OK);
    ASSERT_GE(o.output.size(), 27u);
    const Bytes& f = o.output;
    // The header is 7 bytes of signature and four entries of 5 bytes, a leading byte and a 4-byte
    // length, so 7 + 4 * 5 = 27. The leading bytes are at 7, 12, 17 and 22.
    EXPECT_EQ(f[7], 1);
    EXPECT_EQ(f[12], 0);
    EXPECT_EQ(f[17], 1);
    EXPECT_EQ(f[22], 0);
    // Lengths are little-endian. The bytes are widened before the shift, so a high byte of 128 or
    // more does not overflow a signed int.
    auto le = [&](size_t at) { return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24; };
    // Header, four sections and the 20-byte trailer leave no byte of the file unexplained.
    EXPECT_EQ(27u + le(8) + le(13) + le(18) + le(23) + 20, f.size());
    // The raw body has 777 bytes and no line end, so the raw section is stored at its plain
    // length.
    EXPECT_EQ(le(13), 777u);
    // The command section ends with OP_END, and the trailer follows it.
    EXPECT_EQ(f[f.size() - 21], 0);
    EXPECT_EQ(std::string(f.end() - 20, f.end() - 16), "KWXT");
}

// Read errors of the input are reported.
TEST(SplitPdf, InputReadErrorIsReported) {
    ScratchDir dir;
    const std::string path = dir.file("in.pdf");
    // The content is a well-formed small PDF, so a failure can come only from reading it.
    write_file(path, cat({PDF_HEAD, PDF_TAIL}));
#ifdef _WIN32
    // Wine's run-time reads a stream opened for appending as empty, without an error; a
    // descriptor swapped for a write-only one fails every read everywhere.
    FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    const int write_only = _open(path.c_str(), _O_WRONLY | _O_BINARY);
    ASSERT_GE(write_only, 0);
    // Replaces the descriptor below the stream; the stream itself still believes that it is open
    // for reading.
    ASSERT_EQ(_dup2(write_only, _fileno(in)), 0);
    _close(write_only);
#else
    FILE* in = std::fopen(path.c_str(), "ab");  // write-only: every read fails
    ASSERT_NE(in, nullptr);
#endif
    std::fseek(in, 0, SEEK_SET);
    DriverResult r;
    uint32_t off = 0;
    std::vector<std::string> left;
    {
        CwdGuard cwd(dir.path());
        MemFile out;
        r = split_pdf(in, out.get(), off);
        EXPECT_TRUE(out.contents().empty());
    }
    // The input stays the caller's: split_pdf() leaves it open on failure too.
    std::fclose(in);
    EXPECT_EQ(r, RESULT_READ_ERROR);
    // The input file must be the sole entry, so nothing temporary survives a failed read.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.pdf"}));
}

#ifndef _WIN32
// A temporary file that cannot be written is reported, not "OK". The disk
// is made full with a file-size limit in a child process.
TEST(SplitPdf, TemporaryFileWriteErrorIsReported) {
    // 400000 bytes of noise go raw, well above the 150000-byte limit set in the child.
    PdfBuilder b;
    b.add_stream_as_found(PLAIN_DICT, pseudo_random(400000, 31));
    const Bytes pdf = b.finish();
    ScratchDir dir;
    MemFile in(pdf);
    // The limit cannot be raised again once the hard limit is lowered, so it is set in a child
    // process and the other tests keep running without it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Passing the limit raises a signal that ends the process by default. Ignored, it turns
        // into an ordinary write error that the splitter can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {};
        rl.rlim_cur = rl.rlim_max = 150000;
        // Exit codes from 100 on mark a failed setup, so they are not mistaken for a DriverResult.
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(100);
        if (chdir(dir.path().c_str()) != 0) _exit(101);
        FILE* out = std::tmpfile();
        if (!out) _exit(102);
        uint32_t off = 0;
        const DriverResult r = split_pdf(in.get(), out, off);
        // _exit skips destructors and exit handlers. With a normal exit the child would run the
        // parent's cleanup, the removal of the scratch directory among it.
        _exit(static_cast<int>(r));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), RESULT_WRITE_TEMP);
    EXPECT_TRUE(dir.list().empty());
}
#endif

// An output that cannot be written is reported, for a container that fits
// the stdio buffer as well as for a large one.
TEST(SplitPdf, OutputWriteErrorIsReported) {
    // Writes to this device fail for lack of space. Systems without it skip the test.
    FILE* probe = std::fopen("/dev/full", "w+b");
    if (!probe) GTEST_SKIP() << "no /dev/full";
    std::fclose(probe);
    PdfBuilder small_pdf;
    // The small container can sit in the stdio buffer until it is flushed, so its write error
    // appears later than that of the large one.
    small_pdf.add_stream_as_found(FLATE_DICT, flate_body(text_like(500)));
    PdfBuilder large_pdf;
    large_pdf.add_stream_as_found(PLAIN_DICT, pseudo_random(300000, 4));
    large_pdf.add_stream_as_found(FLATE_DICT, flate_body(text_like(90000)));
    for (const Bytes& pdf : {small_pdf.finish(), large_pdf.finish()}) {
        SCOPED_TRACE(pdf.size());
        ScratchDir dir;
        DriverResult r;
        {
            CwdGuard cwd(dir.path());
            MemFile in(pdf);
            FILE* out = std::fopen("/dev/full", "w+b");
            ASSERT_NE(out, nullptr);
            uint32_t off = 0;
            r = split_pdf(in.get(), out, off);
            // The result was taken before this call, so the error must be noticed inside
            // split_pdf() and not by the caller's close.
            std::fclose(out);
        }
        EXPECT_EQ(r, RESULT_WRITE_OUTPUT);
        EXPECT_TRUE(dir.list().empty());
    }
}

#ifndef _WIN32
// Sends the last place for temporary files somewhere that cannot take them.
class NoTmpdir {
public:
    // The old value is copied into a string before setenv(), as the pointer from getenv() may not
    // survive the change. The environment belongs to the whole process, so no other thread may be
    // using it meanwhile.
    explicit NoTmpdir(const std::string& gone) {
        if (const char* v = std::getenv("TMPDIR")) old_ = v, had_ = true;
        setenv("TMPDIR", gone.c_str(), 1);
    }
    ~NoTmpdir() { had_ ? setenv("TMPDIR", old_.c_str(), 1) : unsetenv("TMPDIR"); }

private:
    std::string old_;
    // Tells a variable that was set to an empty string from one that was not set, so that the
    // destructor restores the right state.
    bool had_ = false;
};

// A current directory that no longer exists: no file can be created in it, even by root.
TEST(SplitPdf, RemovedWorkingDirectoryGivesTempFilesResult) {
    ScratchDir dir;
    const std::string gone = dir.file("gone");
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    DriverResult r;
    uint32_t off = 0;
    {
        // Both places for temporary files, the current directory and TMPDIR, point to the same
        // path, which is about to disappear.
        NoTmpdir no_tmpdir(gone);
        CwdGuard cwd(gone);
        // Removed after it was entered; a directory that is already gone could not become the
        // current one.
        ASSERT_EQ(rmdir(gone.c_str()), 0);
        MemFile in(cat({PDF_HEAD, PDF_TAIL})), out;
        r = split_pdf(in.get(), out.get(), off);
        EXPECT_TRUE(out.contents().empty());
    }
    EXPECT_EQ(r, RESULT_TEMP_FILES);
    EXPECT_TRUE(dir.list().empty());
}

TEST(SplitPdf, UnwritableDirectoryGivesTempFilesResult) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    ScratchDir dir;
    // Read and enter without write, so the directory can be used as the current one but takes no
    // new file.
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    DriverResult r;
    uint32_t off = 0;
    {
        NoTmpdir no_tmpdir(dir.file("gone"));
        CwdGuard cwd(dir.path());
        MemFile in(cat({PDF_HEAD, PDF_TAIL})), out;
        r = split_pdf(in.get(), out.get(), off);
    }
    // Write permission is given back before the scratch directory is cleaned up.
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(r, RESULT_TEMP_FILES);
    EXPECT_TRUE(dir.list().empty());
}
#endif

// The look for "/ByteRange" over the input, in blocks.
TEST(InputContains, FindsNeedleAcrossBlockBoundaries) {
    const std::string needle = "/ByteRange";
    for (size_t size : {10u, 100000u, 100009u, 100010u, 250000u}) {
        // The 10-byte needle ends exactly at 100000 when it starts at 99990, crosses by one byte
        // from 99991, and leaves one byte before the boundary from 99999.
        for (size_t at : {size_t(0), size_t(1), size_t(99990), size_t(99991), size_t(99995), size_t(99999),
                          size_t(100000), size_t(100001), size_t(199995), size - needle.size()}) {
            // Leaves out places where the needle would not fit; for a size of 10 that leaves
            // position 0.
            if (at + needle.size() > size) continue;
            SCOPED_TRACE(testing::Message() << size << " at " << at);
            // The filler is the first character of the needle, so every filler byte begins a
            // possible match.
            Bytes data(size, '/');  // many false starts
            std::copy(needle.begin(), needle.end(), data.begin() + static_cast<long>(at));
            MemFile f(data);
            // Starts as true, so the call has to clear it itself.
            bool err = true;
            EXPECT_TRUE(input_contains(f.get(), needle.c_str(), err));
            EXPECT_FALSE(err);
        }
    }
}

// "/ByteRange" and "/Encrypt" are looked for in the same pass.
TEST(InputContains, SeveralNeedlesInOnePass) {
    const char* const needles[] = {"/ByteRange", "/Encrypt"};
    const struct {
        // As 0 stands for absent, these cases cannot place a needle at the very start of the data.
        size_t range_at, encrypt_at;  // 0: absent
    } cases[] = {{0, 0}, {0, 99995}, {99991, 0}, {5, 199996}, {249990, 99996}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.range_at << " " << c.encrypt_at);
        Bytes data(250000, '/');
        if (c.range_at) std::copy_n("/ByteRange", 10, data.begin() + static_cast<long>(c.range_at));
        if (c.encrypt_at) std::copy_n("/Encrypt", 8, data.begin() + static_cast<long>(c.encrypt_at));
        MemFile f(data);
        // Both answers start as true, so an absent needle must be written as false and not merely
        // left alone. Their order is that of the needles.
        bool found[2] = {true, true}, err = true;
        input_find_each(f.get(), needles, 2, found, err);
        EXPECT_FALSE(err);
        EXPECT_EQ(found[0], c.range_at != 0);
        EXPECT_EQ(found[1], c.encrypt_at != 0);
    }
}

TEST(InputContains, AbsentOrPartialNeedle) {
    // An empty input is neither a match nor an error. The last two put a partial needle across or
    // just behind 100000, where a faulty join of two blocks could complete it.
    for (const Bytes& data : {Bytes{}, B("/ByteRang"), B("/ByteRangE"), B("/Byte Range"), B("/byterange"),
                              cat({Bytes(99995, 'x'), B("/ByteRang")}), cat({Bytes(100001, '/'), B("ByteRangX")})}) {
        MemFile f(data);
        bool err = true;
        EXPECT_FALSE(input_contains(f.get(), "/ByteRange", err));
        EXPECT_FALSE(err);
    }
}

}  // namespace
