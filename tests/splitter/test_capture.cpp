// test_capture.cpp - stream bodies up to the keyword endstream, spills, and
// the hand-over of supported bodies to transcoding.
#include <gtest/gtest.h>

#include "split_fixture.h"

namespace {

using namespace splitfx;

const std::string UNSUPPORTED = "<</Length 4>>stream\n";  // 20 bytes
const std::string FLATE = "<</Length 5/Filter/FlateDecode>>stream\n";
const std::string LZW = "<</Length 5/Filter/LZWDecode>>stream\n";

struct Captured {
    CaptureResult result;
    Sections s;
    uint32_t supported;
    int cur_ch;
    uint32_t stream_len_after;
};

// Scans `in` to its first stream, captures that body, then scans the rest as text.
// encryption_named: as for a file that holds "/Encrypt".
Captured capture_first(const Bytes& in, bool recode_all = false, bool encryption_named = false) {
    SplitHarness h(in);
    h.ctx.recode_all = recode_all;
    h.ctx.encryption_named = encryption_named;
    Captured c;
    const ScanResult sr = scan_find_stream_dict(h.scan());
    EXPECT_EQ(sr, SCAN_STREAM);
    c.result = capture_supported_body(h.ctx);
    c.cur_ch = h.scan().cur_ch;
    c.stream_len_after = h.scan().stream_len;
    c.supported = h.ctx.supported_streams;
    if (c.result == CAPTURE_DONE) {
        EXPECT_EQ(h.scan().stream_len, 0u);
        EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DONE);
    }
    c.s = h.finish();
    return c;
}

// A body of n bytes that holds neither "endstream" nor "<<".
Bytes body_bytes(size_t n, uint32_t seed) {
    Bytes b = pseudo_random(n, seed);
    for (size_t i = 0; i < b.size(); ++i)
        if (b[i] == 'e' || b[i] == '<') b[i] = 'x';
    return b;
}

TEST(Capture, UnsupportedThreeBytesAndLineFeed) {
    const Captured c = capture_first(B(UNSUPPORTED + "abc\nendstream\nendobj\n"));
    EXPECT_EQ(c.result, CAPTURE_DONE);
    EXPECT_EQ(c.s.records, (std::vector<Record>{T(20), R(4), T(9 + 8)}));
    EXPECT_EQ(S(c.s.raw), "abc\n");
    EXPECT_EQ(S(c.s.text), UNSUPPORTED + "endstream\nendobj\n");
    EXPECT_TRUE(c.s.decoded.empty());
    EXPECT_EQ(c.supported, 0u);
    // Golden command stream.
    EXPECT_EQ(c.s.commands, (Bytes{0x01, 0x00, 0x14, 0x02, 0x00, 0x04, 0x01, 0x00, 0x11, 0x00}));
}

TEST(Capture, EmptyUnsupportedBodyIsZeroLengthRawRecord) {
    const Captured c = capture_first(B(UNSUPPORTED + "endstream"));
    EXPECT_EQ(c.result, CAPTURE_DONE);
    EXPECT_EQ(c.s.records, (std::vector<Record>{T(20), R(0), T(9)}));
    EXPECT_EQ(c.s.commands, (Bytes{0x01, 0x00, 0x14, 0x02, 0x00, 0x00, 0x01, 0x00, 0x09, 0x00}));
    EXPECT_TRUE(c.s.raw.empty());
}

// A body that does not decode stops the conversion in a file that names an encryption
// dictionary, and is kept as found in any other.
TEST(Capture, EmptySupportedBodyDoesNotDecode) {
    for (const std::string& dict : {FLATE, LZW}) {
        SCOPED_TRACE(dict);
        Captured c = capture_first(B(dict + "endstream\n"), false, true);
        EXPECT_EQ(c.result, CAPTURE_UNDECODABLE);
        EXPECT_EQ(c.supported, 1u);
        // Nothing was written for the body; the dictionary went to the text section.
        EXPECT_EQ(S(c.s.text), dict);
        EXPECT_TRUE(c.s.raw.empty());
        EXPECT_EQ(c.stream_len_after, 9u);  // body of 0 bytes and the keyword

        c = capture_first(B(dict + "endstream\n"));
        EXPECT_EQ(c.result, CAPTURE_DONE);
        EXPECT_EQ(c.supported, 0u);
        EXPECT_EQ(c.s.records, (std::vector<Record>{T(static_cast<uint32_t>(dict.size())), R(0), T(10)}));
    }
}

TEST(Capture, KeywordAtVeryEndOfInput) {
    const Captured c = capture_first(B(UNSUPPORTED + "xyzendstream"));
    EXPECT_EQ(c.result, CAPTURE_DONE);
    EXPECT_EQ(c.s.records, (std::vector<Record>{T(20), R(3), T(9)}));
    EXPECT_EQ(c.cur_ch, SCAN_EOF);
}

TEST(Capture, InputEndingInsideKeywordIsUnterminated) {
    for (const std::string tail : {"", "e", "end", "endstre", "endstrea", "endstreamendstre"}) {
        for (const std::string& dict : {UNSUPPORTED, FLATE}) {
            SCOPED_TRACE(dict + tail);
            SplitHarness h(B(dict + "body" + tail));
            ASSERT_EQ(scan_find_stream_dict(h.scan()), SCAN_STREAM);
            const CaptureResult r = capture_supported_body(h.ctx);
            if (tail == "endstreamendstre") {
                EXPECT_NE(r, CAPTURE_UNTERMINATED);  // the first keyword ended the body
            } else {
                EXPECT_EQ(r, CAPTURE_UNTERMINATED);
                // The last byte of the input is left as cur_ch, not taken.
                EXPECT_NE(h.scan().cur_ch, SCAN_EOF);
                EXPECT_EQ(h.scan().next_ch, SCAN_EOF);
            }
        }
    }
}

TEST(Capture, EndOfInputRightAfterKeywordStream) {
    for (const std::string& dict : {std::string("<<>>stream"), std::string("<<>>stream\r"), UNSUPPORTED}) {
        SCOPED_TRACE(dict);
        SplitHarness h(B(dict));
        ASSERT_EQ(scan_find_stream_dict(h.scan()), SCAN_STREAM);
        EXPECT_EQ(capture_supported_body(h.ctx), CAPTURE_UNTERMINATED);
    }
}

TEST(Capture, PartialKeywordDoesNotEndBody) {
    const std::string body = "endstrexendstreaXendstre endstreendstrEAM";
    const Captured c = capture_first(B(UNSUPPORTED + body + "endstream"));
    EXPECT_EQ(c.result, CAPTURE_DONE);
    EXPECT_EQ(S(c.s.raw), body);
    EXPECT_EQ(c.s.records,
              (std::vector<Record>{T(20), R(static_cast<uint32_t>(body.size())), T(9)}));
}

TEST(Capture, OverlappingKeyword) {
    // "endstre" + "endstream": the first "endstre" is not followed by "am".
    const Captured c = capture_first(B(UNSUPPORTED + "endstreendstream tail"));
    EXPECT_EQ(c.result, CAPTURE_DONE);
    EXPECT_EQ(S(c.s.raw), "endstre");
    EXPECT_EQ(S(c.s.text), UNSUPPORTED + "endstream tail");
}

TEST(Capture, FirstKeywordEndsBodyAnywhere) {
    // Inside binary data and not at the start of a line.
    const Bytes body = cat({Bytes{0x00, 0xFF, 0x10}, B("xxendstream")});
    const Captured c = capture_first(cat({B(UNSUPPORTED), body, B("more endstream\n")}));
    EXPECT_EQ(c.result, CAPTURE_DONE);
    EXPECT_EQ(c.s.raw, (Bytes{0x00, 0xFF, 0x10, 'x', 'x'}));
    EXPECT_EQ(S(c.s.text), UNSUPPORTED + "endstreammore endstream\n");
}

TEST(Capture, LongUnsupportedBodySpills) {
    const Bytes body = body_bytes(150000, 11);
    const Captured c = capture_first(cat({B(UNSUPPORTED), body, B("endstream\n")}));
    EXPECT_EQ(c.result, CAPTURE_DONE);
    EXPECT_EQ(c.s.records, (std::vector<Record>{T(20), R(59951), R(59951), R(30098), T(10)}));
    EXPECT_EQ(c.s.raw, body);
    EXPECT_EQ(S(c.s.text), UNSUPPORTED + "endstream\n");
}

// The spill points and the keyword around them: every body length near the threshold
// and its multiples comes out whole, in 59951-byte pieces.
TEST(Capture, SpillBoundaries) {
    for (size_t n : {59951u, 59955u, 59961u, 59962u, 59963u, 59964u, 59965u, 59966u, 59967u, 59968u, 59969u,
                     59970u, 59971u, 59972u, 59980u, 119902u, 119915u, 119916u, 119917u, 119918u, 119922u}) {
        for (const std::string& dict : {UNSUPPORTED, FLATE}) {
            // A supported body up to 59964 bytes would be transcoded instead.
            if (dict == FLATE && n <= 59964) continue;
            SCOPED_TRACE(testing::Message() << n << " " << dict);
            const Bytes body = body_bytes(n, static_cast<uint32_t>(n));
            const Captured c = capture_first(cat({B(dict), body, B("endstream")}));
            ASSERT_EQ(c.result, CAPTURE_DONE);
            EXPECT_EQ(c.s.raw, body);
            EXPECT_EQ(c.supported, 0u);
            std::vector<Record> want{T(static_cast<uint32_t>(dict.size()))};
            // A piece of 59951 bytes goes out while more than 59964 body bytes are left.
            size_t left = n;
            while (left > 59964) {
                want.push_back(R(59951));
                left -= 59951;
            }
            want.push_back(R(static_cast<uint32_t>(left)));
            want.push_back(T(9));
            EXPECT_EQ(c.s.records, want);
        }
    }
}

TEST(Capture, KeywordStraddlingSpillIsRecognised) {
    // 59967 body bytes: the spill comes with "ends" at the end of the buffer, and the
    // keyword is completed in the 20 bytes carried over.
    const Bytes body = body_bytes(59967, 5);
    const Captured c = capture_first(cat({B(UNSUPPORTED), body, B("endstream rest")}));
    EXPECT_EQ(c.result, CAPTURE_DONE);
    EXPECT_EQ(c.s.records, (std::vector<Record>{T(20), R(59951), R(16), T(14)}));
    EXPECT_EQ(c.s.raw, body);
    // And with every cut of the keyword by the spill.
    for (size_t n = 59964; n <= 59971; ++n) {
        SCOPED_TRACE(n);
        const Bytes b = body_bytes(n, 6);
        const Captured d = capture_first(cat({B(UNSUPPORTED), b, B("endstream")}));
        EXPECT_EQ(d.result, CAPTURE_DONE);
        EXPECT_EQ(d.s.raw, b);
        EXPECT_EQ(S(d.s.text), UNSUPPORTED + "endstream");
    }
}

// A zlib stream of `n` bytes in all: the encoding of small data, then spaces.
Bytes flate_body_of_size(size_t n, Bytes* data_out, uint32_t* stored) {
    const Bytes data = text_like(5000);
    const Bytes enc = encode_setting(data, FLATE_FIRST_SETTING);
    Bytes body = enc;
    body.resize(n, ' ');
    if (data_out) *data_out = data;
    if (stored) *stored = static_cast<uint32_t>(enc.size());
    return body;
}

TEST(Capture, SupportedBodyOf59964BytesIsTranscoded) {
    Bytes data;
    uint32_t stored = 0;
    const Bytes body = flate_body_of_size(59964, &data, &stored);
    const Captured c = capture_first(cat({B(FLATE), body, B("endstream\n")}));
    EXPECT_EQ(c.result, CAPTURE_DONE);
    EXPECT_EQ(c.supported, 1u);
    EXPECT_EQ(c.s.records, (std::vector<Record>{T(static_cast<uint32_t>(FLATE.size())),
                                                C(FLATE_FIRST_SETTING, stored, static_cast<uint32_t>(data.size())),
                                                T(59964 - stored + 10)}));
    EXPECT_EQ(c.s.decoded, data);
    EXPECT_TRUE(c.s.raw.empty());
}

TEST(Capture, SupportedBodyOf59965BytesGoesRaw) {
    const Bytes body = flate_body_of_size(59965, nullptr, nullptr);
    const Captured c = capture_first(cat({B(FLATE), body, B("endstream\n")}));
    EXPECT_EQ(c.result, CAPTURE_DONE);
    EXPECT_EQ(c.supported, 0u);
    EXPECT_EQ(c.s.records,
              (std::vector<Record>{T(static_cast<uint32_t>(FLATE.size())), R(59951), R(14), T(10)}));
    EXPECT_EQ(c.s.raw, body);
    EXPECT_TRUE(c.s.decoded.empty());
}

TEST(Capture, LongUndecodableSupportedBodyIsNotAFailure) {
    // Too long for transcoding, so never decoded: it passes raw whatever it holds.
    const Bytes body = body_bytes(100000, 9);
    const Captured c = capture_first(cat({B(FLATE), body, B("endstream")}));
    EXPECT_EQ(c.result, CAPTURE_DONE);
    EXPECT_EQ(c.supported, 0u);
    EXPECT_EQ(c.s.raw, body);
}

TEST(Capture, SupportedBodyCutByKeywordInsideData) {
    const Bytes data = text_like(3000);
    Bytes enc = encode_setting(data, FLATE_FIRST_SETTING);
    const size_t cut = enc.size() / 2;
    Bytes body(enc.begin(), enc.begin() + static_cast<long>(cut));
    const Bytes in = cat({B(FLATE), body, B("endstream"), Bytes(enc.begin() + static_cast<long>(cut), enc.end()),
                          B("endstream\n")});
    Captured c = capture_first(in, false, true);
    EXPECT_EQ(c.result, CAPTURE_UNDECODABLE);
    EXPECT_EQ(c.supported, 1u);
    EXPECT_EQ(c.stream_len_after, cut + 9);  // handed over as cut

    c = capture_first(in);
    EXPECT_EQ(c.result, CAPTURE_DONE);
    EXPECT_EQ(c.supported, 0u);
    EXPECT_EQ(c.s.raw, body);  // kept as cut, the rest is text
    EXPECT_EQ(c.s.records, (std::vector<Record>{T(static_cast<uint32_t>(FLATE.size())),
                                                R(static_cast<uint32_t>(cut)),
                                                T(static_cast<uint32_t>(in.size() - FLATE.size() - cut))}));
}

TEST(Capture, LzwBodyTranscoded) {
    const Bytes data = text_like(2000);
    const Bytes enc = encode_setting(data, 0);
    const Captured c = capture_first(cat({B(LZW), enc, B("\nendstream\n")}));
    EXPECT_EQ(c.result, CAPTURE_DONE);
    EXPECT_EQ(c.supported, 1u);
    EXPECT_EQ(c.s.records, (std::vector<Record>{T(static_cast<uint32_t>(LZW.size())),
                                                C(0, static_cast<uint32_t>(enc.size()), 2000), T(11)}));
    EXPECT_EQ(c.s.decoded, data);
}

// A stream dictionary whose capture went past 60000 bytes is never a
// supported dictionary; its body goes raw.
TEST(Capture, LongSupportedDictionaryIsUnsupported) {
    const Bytes data = text_like(4000);
    const Bytes enc = encode_setting(data, FLATE_FIRST_SETTING);
    for (size_t total : {60000u, 60001u, 60002u, 70000u, 130000u}) {
        SCOPED_TRACE(total);
        // "<</Length 5/Filter/FlateDecode" + spaces + ">>stream\n", total bytes.
        const std::string head = "<</Length 5/Filter/FlateDecode";
        const std::string tail = ">>stream\n";
        const Bytes dict = cat({B(head), Bytes(total - head.size() - tail.size(), ' '), B(tail)});
        ASSERT_EQ(dict.size(), total);
        const Captured c = capture_first(cat({dict, enc, B("endstream\n")}));
        EXPECT_EQ(c.result, CAPTURE_DONE);
        ASSERT_GE(c.s.text.size(), dict.size());
        EXPECT_TRUE(std::equal(dict.begin(), dict.end(), c.s.text.begin()));
        if (total == 60000) {
            EXPECT_EQ(c.supported, 1u);
            EXPECT_EQ(c.s.records, (std::vector<Record>{T(60000), C(FLATE_FIRST_SETTING, static_cast<uint32_t>(enc.size()),
                                                                    static_cast<uint32_t>(data.size())),
                                                        T(10)}));
        } else {
            EXPECT_EQ(c.supported, 0u);
            EXPECT_EQ(c.s.records, (std::vector<Record>{T(static_cast<uint32_t>(total)),
                                                        R(static_cast<uint32_t>(enc.size())), T(10)}));
            EXPECT_EQ(c.s.raw, enc);
            EXPECT_TRUE(c.s.decoded.empty());
        }
    }
}

// And the stream after a long dictionary: the next stream is judged on its own.
TEST(Capture, StreamAfterLongDictionaryIsJudgedAfresh) {
    const Bytes data = text_like(4000);
    const Bytes enc = encode_setting(data, FLATE_FIRST_SETTING);
    const Bytes long_plain = cat({B("<</A"), Bytes(70000, ' '), B(">>\nendobj\n")});
    const Bytes in = cat({long_plain, B(FLATE), enc, B("endstream\n")});
    SplitHarness h(in);
    int cap = -1;
    EXPECT_EQ(h.run_all(&cap), SCAN_DONE);
    EXPECT_EQ(cap, CAPTURE_DONE);
    EXPECT_EQ(h.ctx.supported_streams, 1u);
    const Sections s = h.finish();
    EXPECT_EQ(count_of(s.records, OP_RECODE), 1u);
}

// With transcoding off (a signed PDF), a supported body goes raw and is not counted,
// whatever it holds.
TEST(Capture, TranscodingDisabled) {
    const Bytes data = text_like(4000);
    const Bytes enc = encode_setting(data, FLATE_FIRST_SETTING);
    for (const Bytes& body : {enc, B("garbage that does not decode"), Bytes{}}) {
        SplitHarness h(cat({B(FLATE), body, B("endstream\n")}));
        h.ctx.transcoding_allowed = false;
        ASSERT_EQ(scan_find_stream_dict(h.scan()), SCAN_STREAM);
        EXPECT_EQ(capture_supported_body(h.ctx), CAPTURE_DONE);
        EXPECT_EQ(h.ctx.supported_streams, 0u);
        EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DONE);
        const Sections s = h.finish();
        EXPECT_EQ(s.records, (std::vector<Record>{T(static_cast<uint32_t>(FLATE.size())),
                                                  R(static_cast<uint32_t>(body.size())), T(10)}));
        EXPECT_EQ(s.raw, body);
    }
}

// With every stream recoded, a body without filter joins the literal text whole, however
// long; only a dictionary too long for the buffer leaves it raw.
TEST(Capture, RecodeAllSendsFilterlessBodiesToText) {
    const std::string dict = "<</Type/Metadata/Length 4>>stream\n";
    for (size_t n : {0u, 3u, 59964u, 59971u, 150000u}) {
        SCOPED_TRACE(n);
        const Bytes in = cat({B(dict), body_bytes(n, static_cast<uint32_t>(n)), B("endstream\nendobj\n")});
        const Captured c = capture_first(in, true);
        EXPECT_EQ(c.result, CAPTURE_DONE);
        EXPECT_EQ(c.s.records, (std::vector<Record>{T(static_cast<uint32_t>(in.size()))}));
        EXPECT_EQ(c.s.text, in);
        EXPECT_TRUE(c.s.raw.empty());
        EXPECT_EQ(c.supported, 0u);
    }
    const Bytes long_dict = cat({B("<</Type/Metadata/Length 4"), Bytes(60000, ' '), B(">>stream\n")});
    const Bytes body = body_bytes(100, 1);
    const Captured c = capture_first(cat({long_dict, body, B("endstream")}), true);
    EXPECT_EQ(c.s.records, (std::vector<Record>{T(static_cast<uint32_t>(long_dict.size())), R(100), T(9)}));
    EXPECT_EQ(c.s.raw, body);
}

TEST(Capture, ScanFlushRaw) {
    SplitHarness h(B("x"));
    std::memcpy(h.scan().stream_buf, "abcendstream", 12);
    h.scan().stream_len = 12;
    scan_flush_raw(h.ctx, true);
    EXPECT_EQ(h.scan().stream_len, 0u);
    std::memcpy(h.scan().stream_buf, "de", 2);
    h.scan().stream_len = 2;
    scan_flush_raw(h.ctx, false);
    scan_flush_raw(h.ctx, false);  // an empty record of its own
    const Sections s = h.finish();
    EXPECT_EQ(s.records, (std::vector<Record>{R(3), T(9), R(2), R(0)}));
    EXPECT_EQ(S(s.raw), "abcde");
    EXPECT_EQ(S(s.text), "endstream");
}

}  // namespace
