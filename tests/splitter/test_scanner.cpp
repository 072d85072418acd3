// test_scanner.cpp - literal text, dictionary capture, the keyword stream
// (captures longer than 60000 bytes spill to the text section).
#include <gtest/gtest.h>

#include "split_fixture.h"

namespace {

using namespace splitfx;

// Scans once and, when the capture is left in the buffer, reports it.
struct OneScan {
    ScanResult result;
    Bytes captured;
    int cur_ch, next_ch;
    bool overflow;
};
OneScan scan_once(SplitHarness& h) {
    OneScan o;
    o.result = scan_find_stream_dict(h.scan());
    o.captured = h.captured();
    o.cur_ch = h.scan().cur_ch;
    o.next_ch = h.scan().next_ch;
    o.overflow = h.scan().stream_buf_overflow;
    return o;
}

TEST(Scanner, FlateObjectWithCrLf) {
    const std::string before = "1 0 obj\n";
    const std::string dict = "<< /Length 5 0 R /Filter /FlateDecode >>\r\nstream\r\n";
    SplitHarness h(B(before + dict + "DATA"));
    const OneScan o = scan_once(h);
    EXPECT_EQ(o.result, SCAN_STREAM);
    EXPECT_EQ(S(o.captured), dict);
    EXPECT_EQ(o.cur_ch, 'D');
    EXPECT_EQ(o.next_ch, 'A');
    EXPECT_FALSE(o.overflow);
    // Nothing of the capture is written yet; the text before the opener is.
    h.scan().stream_len = 0;
    const Sections s = h.finish();
    EXPECT_EQ(S(s.text), before);
    EXPECT_EQ(s.records, (std::vector<Record>{T(8)}));
}

TEST(Scanner, KeywordDirectlyAfterCloser) {
    SplitHarness h(B("<</Length 12/Filter[/FlateDecode]>>stream\nX"));
    const OneScan o = scan_once(h);
    EXPECT_EQ(o.result, SCAN_STREAM);
    EXPECT_EQ(S(o.captured), "<</Length 12/Filter[/FlateDecode]>>stream\n");
    EXPECT_EQ(o.cur_ch, 'X');
    EXPECT_EQ(o.next_ch, SCAN_EOF);
}

// Exactly one end of line is taken after the keyword.
TEST(Scanner, EndOfLineAfterKeyword) {
    const struct {
        std::string after;     // bytes after "<<>>stream"
        std::string eol;       // what the capture takes as the end of line
        int cur_ch;            // first body byte
    } cases[] = {
        {"\r\nB", "\r\n", 'B'},
        {"\nB", "\n", 'B'},
        {"\rAB", "\rA", 'B'},      // CR and a data byte
        {"\r\r\nB", "\r\r", '\n'},  // CR and any byte
        {" \nB", " ", '\n'},       // a space ends the line, the LF is the body's first byte
        {"7B", "7", 'B'},          // a digit ends the word and is the end of line
        {"\xE9" "B", "\xE9", 'B'},  // a byte above 127 is no letter
        {std::string("\x00\x01", 2), std::string("\x00", 1), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.after));
        SplitHarness h(cat({B("<<>>stream"), B(c.after)}));
        const OneScan o = scan_once(h);
        EXPECT_EQ(o.result, SCAN_STREAM);
        EXPECT_EQ(S(o.captured), "<<>>stream" + c.eol);
        EXPECT_EQ(o.cur_ch, c.cur_ch);
    }
}

// End of input right after the keyword is still SCAN_STREAM; the end of input is never
// stored as a byte of the capture.
TEST(Scanner, EndOfInputAfterKeyword) {
    for (const std::string tail : {"", "\r"}) {
        SCOPED_TRACE(testing::PrintToString(tail));
        SplitHarness h(B("<<>>stream" + tail));
        const OneScan o = scan_once(h);
        EXPECT_EQ(o.result, SCAN_STREAM);
        EXPECT_EQ(S(o.captured), "<<>>stream" + tail);
        EXPECT_EQ(o.cur_ch, SCAN_EOF);
        EXPECT_EQ(o.next_ch, SCAN_EOF);
    }
}

TEST(Scanner, TrailerIsPlainDictionary) {
    const std::string in = "trailer\n<< /Size 8 /Root 1 0 R >>\nstartxref\n123\n";
    SplitHarness h(B(in));
    const OneScan o = scan_once(h);
    EXPECT_EQ(o.result, SCAN_PLAIN_DICT);
    EXPECT_EQ(h.scan().stream_len, 0u);
    EXPECT_EQ(o.cur_ch, '\n');  // the LF after the word is left for the next scan
    EXPECT_EQ(o.next_ch, '1');
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DONE);
    const Sections s = h.finish();
    EXPECT_EQ(S(s.text), in);
    EXPECT_EQ(s.records, (std::vector<Record>{T(static_cast<uint32_t>(in.size()))}));
}

// Words after the closer: only the six letters "stream" standing alone are the keyword.
TEST(Scanner, WordAfterDictionary) {
    const struct {
        std::string after;
        ScanResult result;
    } cases[] = {
        {"\nendobj\n", SCAN_PLAIN_DICT},
        {"\nstreams\n", SCAN_PLAIN_DICT},
        {"\nStream\n", SCAN_PLAIN_DICT},
        {"\nSTREAM\n", SCAN_PLAIN_DICT},
        {"\nstrea\n", SCAN_PLAIN_DICT},
        {"\nxstream\n", SCAN_PLAIN_DICT},
        {"\n\xE9stream\n", SCAN_PLAIN_DICT},
        {"\n1 stream\n", SCAN_PLAIN_DICT},
        {"\nstream\n", SCAN_STREAM},
        {" \t\r\n stream\n", SCAN_STREAM},
        {std::string("\x00\x00stream\n", 9), SCAN_STREAM},        // NUL counts as whitespace here
        {"\fstream\n", SCAN_PLAIN_DICT},                            // FF does not
        {"\vstream\n", SCAN_PLAIN_DICT},                            // nor VT
        {"\n%c\nstream\n", SCAN_PLAIN_DICT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.after));
        const Bytes in = cat({B("<< /A 1 >>"), B(c.after), B("BODY")});
        SplitHarness h(in);
        EXPECT_EQ(scan_find_stream_dict(h.scan()), c.result);
        if (c.result == SCAN_PLAIN_DICT) {
            // The keyword and the body are copied as literal text.
            EXPECT_EQ(h.scan().stream_len, 0u);
            EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DONE);
            const Sections s = h.finish();
            EXPECT_EQ(s.text, in);
            EXPECT_EQ(s.records, (std::vector<Record>{T(static_cast<uint32_t>(in.size()))}));
        } else {
            EXPECT_EQ(h.scan().cur_ch, 'B');
        }
    }
}

TEST(Scanner, WhitespaceAndWordJoinPlainDictionary) {
    // The whitespace and the word after the closer go with the dictionary; the scan
    // resumes at the first byte after the word.
    SplitHarness h(B("<<>> \r\n\tendobj7"));
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_PLAIN_DICT);
    EXPECT_EQ(h.scan().cur_ch, '7');
    const Sections s = h.finish();
    EXPECT_EQ(S(s.text), "<<>> \r\n\tendobj");
}

TEST(Scanner, NestedDictionaryRunsToOuterCloser) {
    const std::string dict = "<< /Length 9 /Filter /FlateDecode /DecodeParms << /Predictor 12 >> >>\nstream\n";
    SplitHarness h(B(dict + "Z"));
    const OneScan o = scan_once(h);
    EXPECT_EQ(o.result, SCAN_STREAM);
    EXPECT_EQ(S(o.captured), dict);
    EXPECT_EQ(o.cur_ch, 'Z');
}

TEST(Scanner, HexStringBeforeCloser) {
    SplitHarness h(B("<< /K <AB>>>\nrest"));
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_PLAIN_DICT);
    EXPECT_EQ(h.scan().cur_ch, '>');  // the stray bracket
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DONE);
    const Sections s = h.finish();
    EXPECT_EQ(S(s.text), "<< /K <AB>>>\nrest");
    EXPECT_EQ(s.records, (std::vector<Record>{T(17)}));
}

TEST(Scanner, StreamAfterHexStringCloserIsLiteralText) {
    const Bytes in = B("<< /K <AB>>> stream\nBODY<<x>>endstream\n");
    SplitHarness h(in);
    ScanResult r = scan_find_stream_dict(h.scan());
    EXPECT_EQ(r, SCAN_PLAIN_DICT);
    EXPECT_EQ(h.run_all(), SCAN_DONE);
    const Sections s = h.finish();
    EXPECT_EQ(s.text, in);
    EXPECT_TRUE(s.raw.empty());
    EXPECT_EQ(s.records, (std::vector<Record>{T(static_cast<uint32_t>(in.size()))}));
}

// Brackets inside literal strings and comments leave the depth alone; the capture is
// the same bytes either way.
TEST(Scanner, StringsAndCommentsInsideDictionaries) {
    const struct {
        std::string dict;  // up to and including its closer
        std::string after;
    } closing[] = {
        {"<< /Title (a<<b) >>", "\nendobj\n"},
        {"<< /Title (operator<<=) /Next 3 0 R >>", " endobj"},
        {"<< /CS [/Indexed /DeviceRGB 1 (\x7f>>>\xff\x01)] >>", "\nendobj"},
        {"<< /T (a(b>>)c<<) >>", "\n"},              // nested parentheses
        {"<< /T (a\\)>>) >>", "\n"},                 // an escaped parenthesis
        {"<< /T (a\\\\) /U (\\(>>) >>", "\n"},        // an escaped backslash, then one escaping "("
        {"<< /T (a\\\n>>) >>", "\n"},                 // a backslash before a line end
        {"<< /T (100%) /U 1 >>", "\n"},              // "%" inside a string
        {"<< /A 1 % see (note\n /B 2 >>", "\n"},     // "(" inside a comment
        {"<< /A 1 % >> or <<\r /B 2 >>", "\n"},      // a comment ends at CR
        {"<< /A << /B (>>) >> % )\n>>", "\n"},
        {"<< /K <AB>>", ">\n"},                       // hex strings are not special
    };
    for (const auto& c : closing) {
        SCOPED_TRACE(c.dict);
        SplitHarness h(B(c.dict + c.after));
        EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_PLAIN_DICT);
        EXPECT_EQ(h.scan().dict_end, c.dict.size());
        EXPECT_EQ(h.run_all(), SCAN_DONE);
        EXPECT_EQ(S(h.finish().text), c.dict + c.after);
    }
    // The end of the input inside a string or a comment is the end inside the dictionary.
    for (const std::string in : {"<< /T (a>> b) ", "<< /T (a\\", "<< /T ((a) >>", "<< /A 1 % >>", "<< /T (a) % >>\r"}) {
        SCOPED_TRACE(in);
        SplitHarness h(B(in));
        EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DICT_UNTERMINATED);
    }
    // A stream dictionary holding a closer in a string is still one.
    SplitHarness h(B("<< /Length 5 /T (>>) >>\nstream\nBODY"));
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_STREAM);
    EXPECT_EQ(h.scan().cur_ch, 'B');
}

TEST(Scanner, OpenerAsLastTwoBytes) {
    SplitHarness h(B("%PDF-1.4\n<<"));
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DICT_UNTERMINATED);
    EXPECT_EQ(h.scan().cur_ch, SCAN_EOF);
}

TEST(Scanner, CloserEndsInput) {
    SplitHarness h(B("%PDF<</A 1>>"));
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_PLAIN_DICT);
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DONE);
    const Sections s = h.finish();
    EXPECT_EQ(S(s.text), "%PDF<</A 1>>");
    EXPECT_EQ(s.records, (std::vector<Record>{T(12)}));
}

TEST(Scanner, SingleLessThanIsText) {
    for (const std::string in : {"<a", "a<", "<", "a<b<c", "< <"}) {
        SCOPED_TRACE(in);
        SplitHarness h(B(in));
        EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DONE);
        const Sections s = h.finish();
        EXPECT_EQ(S(s.text), in);
        EXPECT_EQ(s.records, (std::vector<Record>{T(static_cast<uint32_t>(in.size()))}));
    }
}

// Pairs are consumed two characters at a time, closer first.
TEST(Scanner, PairsConsumedLeftToRight) {
    const struct {
        std::string in;
        ScanResult result;
        std::string text;  // text after the first scan
    } cases[] = {
        {"<<<>>x", SCAN_PLAIN_DICT, "<<<>>x"},          // "<<", "<", ">>"
        {"<<>>>x", SCAN_PLAIN_DICT, "<<>>"},            // stray ">" left
        {"<<<<>>>>x", SCAN_PLAIN_DICT, "<<<<>>>>x"},    // depth 2
        {"<<<<>>x", SCAN_DICT_UNTERMINATED, ""},
        {"<< >>>>stream\n", SCAN_PLAIN_DICT, "<< >>"},  // the second closer is not taken
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        SplitHarness h(B(c.in));
        EXPECT_EQ(scan_find_stream_dict(h.scan()), c.result);
        if (c.result == SCAN_PLAIN_DICT) {
            const Sections s = h.finish();
            EXPECT_EQ(S(s.text), c.text);
        }
    }
}

TEST(Scanner, InputWithoutOpenerIsOneTextRecord) {
    const Bytes in = cat({B("%PDF-1.4\n"), pseudo_random(250000, 3)});
    Bytes clean = in;
    for (size_t i = 1; i < clean.size(); ++i)
        if (clean[i] == '<' && clean[i - 1] == '<') clean[i] = 'x';
    SplitHarness h(clean);
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DONE);
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DONE);  // stays done
    const Sections s = h.finish();
    EXPECT_EQ(s.text, clean);
    EXPECT_EQ(s.commands, (Bytes{0x01, 0x80, 0x03, 0xD0, 0x99, 0x00}));  // 250009
}

TEST(Scanner, TextRunsAroundPlainDictionariesMerge) {
    const std::string in = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n2 0 obj\n<< /A << /B 1 >> >>\nendobj\n";
    SplitHarness h(B(in));
    EXPECT_EQ(h.run_all(), SCAN_DONE);
    const Sections s = h.finish();
    EXPECT_EQ(S(s.text), in);
    EXPECT_EQ(s.records, (std::vector<Record>{T(static_cast<uint32_t>(in.size()))}));
}

// A dictionary of `total` capture bytes: "<<", filler, ">>", then `after`.
Bytes long_dict(size_t total, const std::string& after) {
    const size_t filler = total - 4 - after.size();
    Bytes d = B("<<");
    for (size_t i = 0; i < filler; ++i) d.push_back(i % 61 == 60 ? '\n' : static_cast<uint8_t>('a' + i % 26));
    return cat({d, B(">>"), B(after)});
}

TEST(Scanner, CaptureOfExactly60000BytesIsNormal) {
    // A stream dictionary whose capture (through the end of line) is exactly 60000 bytes.
    const Bytes cap = long_dict(60000, "\nstream\n");
    ASSERT_EQ(cap.size(), 60000u);
    SplitHarness h(cat({cap, B("body")}));
    const OneScan o = scan_once(h);
    EXPECT_EQ(o.result, SCAN_STREAM);
    EXPECT_FALSE(o.overflow);
    EXPECT_EQ(o.captured, cap);
    EXPECT_EQ(o.cur_ch, 'b');
}

TEST(Scanner, PlainCaptureOfExactly60000Bytes) {
    const Bytes cap = long_dict(60000, "\nendobj");
    SplitHarness h(cat({cap, B("\n")}));
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_PLAIN_DICT);
    EXPECT_FALSE(h.scan().stream_buf_overflow);
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DONE);
    const Sections s = h.finish();
    EXPECT_EQ(s.text, cat({cap, B("\n")}));
}

// Longer captures are no error; every byte reaches the text section in order.
TEST(Scanner, LongPlainCaptureReachesTextInOrder) {
    for (size_t total : {60001u, 60002u, 60016u, 60017u, 119999u, 120000u, 120001u, 250000u}) {
        SCOPED_TRACE(total);
        const Bytes cap = long_dict(total, "\nendobj");
        const Bytes in = cat({B("%PDF-1.4\n"), cap, B("\ntail")});
        SplitHarness h(in);
        EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_PLAIN_DICT);
        EXPECT_TRUE(h.scan().stream_buf_overflow);
        EXPECT_EQ(h.scan().stream_len, 0u);
        EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DONE);
        const Sections s = h.finish();
        EXPECT_EQ(s.text, in);
        EXPECT_EQ(s.records, (std::vector<Record>{T(static_cast<uint32_t>(in.size()))}));
    }
}

TEST(Scanner, LongStreamCaptureKeepsKeywordAndEndOfLine) {
    // 60001 through the word; and through the word exactly 60000 with the end of line one more.
    for (const auto& [total, after] : std::vector<std::pair<size_t, std::string>>{
             {60001, "\nstream\n"}, {60002, "\nstream\rX"}, {60002, "\nstream\r\n"}, {70000, "\nstream\r\n"}}) {
        SCOPED_TRACE(total);
        const Bytes cap = long_dict(total, after);
        SplitHarness h(cat({cap, B("Q")}));
        EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_STREAM);
        EXPECT_TRUE(h.scan().stream_buf_overflow);
        EXPECT_EQ(h.scan().cur_ch, 'Q');
        // What is left in the buffer is the end of the capture; the front went to the text.
        const Bytes left = h.captured();
        ASSERT_LE(left.size(), STREAM_BUF_SIZE);
        ASSERT_GE(left.size(), after.size());
        EXPECT_TRUE(std::equal(left.begin(), left.end(), cap.end() - static_cast<long>(left.size())));
        scan_flush_text(h.scan());
        const Sections s = h.finish();
        EXPECT_EQ(s.text, cap);
        EXPECT_EQ(s.records, (std::vector<Record>{T(static_cast<uint32_t>(cap.size()))}));
    }
}

TEST(Scanner, LongCaptureEndingInsideDictionaryIsUnterminated) {
    Bytes in = B("<<");
    const Bytes filler = Bytes(100000, 'x');
    in = cat({in, filler});
    SplitHarness h(in);
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_DICT_UNTERMINATED);
}

TEST(Scanner, OverflowFlagClearedByNextScan) {
    const Bytes in = cat({long_dict(70000, " endobj"), B("\n<<>>\n")});
    SplitHarness h(in);
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_PLAIN_DICT);
    EXPECT_TRUE(h.scan().stream_buf_overflow);
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_PLAIN_DICT);
    EXPECT_FALSE(h.scan().stream_buf_overflow);
}

TEST(Scanner, PassAndTakeChar) {
    SplitHarness h(B("ab"));
    ScanState& s = h.scan();
    EXPECT_EQ(s.cur_ch, 'a');
    EXPECT_EQ(s.next_ch, 'b');
    scan_take_char(s);
    EXPECT_EQ(s.cur_ch, 'b');
    EXPECT_EQ(s.next_ch, SCAN_EOF);
    EXPECT_EQ(h.captured(), B("a"));
    scan_pass_char(s);
    EXPECT_EQ(s.cur_ch, SCAN_EOF);
    EXPECT_EQ(s.next_ch, SCAN_EOF);
    scan_advance(s);  // reading after the end yields the end again
    EXPECT_EQ(s.cur_ch, SCAN_EOF);
    EXPECT_EQ(s.next_ch, SCAN_EOF);
    scan_flush_text(s);
    EXPECT_EQ(s.stream_len, 0u);
    const Sections out = h.finish();
    EXPECT_EQ(S(out.text), "ba");
    EXPECT_EQ(out.records, (std::vector<Record>{T(2)}));
}

}  // namespace
