// test_dict_reader.cpp - where the reader of whole stream dictionaries sends a body
#include <gtest/gtest.h>

#include "split_fixture.h"
#include "splitter/dict_reader.h"

namespace {

using namespace splitfx;

// Checks which of four routes dict_route picks for a stream body from the bytes of its dictionary.
// The table test goes through route_of, which lets the real scanner capture the dictionary and
// find its closer before the reader runs, so scanner and reader are tested together. The other
// tests call dict_route directly with a length of their own, which lets them pass cut, overlong or
// very deep input that the scanner would not hand over in that form. Expected and actual routes in
// the table are compared through route_name, so a failure prints words instead of enum numbers.
const char* route_name(BodyRoute r) {
    switch (r) {
        case ROUTE_RAW: return "raw";
        case ROUTE_TEXT: return "text";
        case ROUTE_FLATE: return "flate";
        case ROUTE_LZW: return "lzw";
    }
    // A new route needs its own case above: two routes that both end here would compare equal in
    // the table test.
    return "?";
}

// The dictionary as the scanner captures it in front of a body: the reader gets the
// capture and the end of the closer the scanner found.
DictRouting route_of(const std::string& dict) {
    // The keyword and its line end make the scanner report a stream; with another word after the
    // closer it would report a plain dictionary.
    SplitHarness h(B(dict + "\nstream\nbody\nendstream\n"));
    // The scan has to run before the next line, since it fills stream_buf and sets dict_end.
    // EXPECT is used because ASSERT can't return from a function that yields a value.
    EXPECT_EQ(scan_find_stream_dict(h.scan()), SCAN_STREAM) << dict;
    // The capture also holds "\nstream\n" after the closer. Passing dict_end keeps those bytes
    // out, as anything after the dictionary turns the route to raw.
    return dict_route(h.scan().stream_buf, h.scan().dict_end);
}

TEST(DictReader, RealDictionaryShapes) {
    const struct {
        // Must have balanced brackets outside strings and comments, or the scanner never reaches
        // SCAN_STREAM. Input that breaks this belongs in the tests that call dict_route directly.
        std::string dict;
        // The first filter decides: [/FlateDecode /DCTDecode] is flate, while [/ASCII85Decode
        // /FlateDecode] is text. A syntax error elsewhere in the dictionary still gives raw, even
        // after a good /Filter. LZW also needs /EarlyChange to be absent or a plain integer 1, so
        // parameters behind a reference such as 8 0 R give raw there but leave flate alone.
        BodyRoute route;
    } cases[] = {
        // Images, fonts, object and cross-reference streams.
        {"<< /Type /XObject /Subtype /Image /Width 100 /Height 50 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
         "/Length 1234 /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 3 /Columns 100 >> >>",
         ROUTE_FLATE},
        {"<</Type/XObject/Subtype/Image/Width 9/Height 9/ColorSpace[/ICCBased 5 0 R]/BitsPerComponent 8"
         "/Filter/DCTDecode/Length 99>>",
         ROUTE_RAW},
        {"<< /Subtype /Image /SMask 12 0 R /Decode [1 0] /ImageMask true /Filter [/FlateDecode /DCTDecode] >>",
         ROUTE_FLATE},
        {"<< /Length1 1234 /Length2 5678 /Length3 0 /Length 6000 0 R /Filter /FlateDecode >>", ROUTE_FLATE},
        {"<</Subtype/Type1C/Filter/FlateDecode/Length 42>>", ROUTE_FLATE},
        {"<< /Type /ObjStm /N 200 /First 1786 /Length 4000 /Filter /FlateDecode >>", ROUTE_FLATE},
        {"<< /Type /XRef /Size 512 /W [1 3 1] /Index [0 512] /Root 1 0 R /Info 2 0 R "
         "/ID [<0123ABCD> <0123abcd>] /Length 1200 /Filter /FlateDecode /DecodeParms << /Columns 5 /Predictor 12 >> >>",
         ROUTE_FLATE},
        {"<</Type/XRef/Filter[/FlateDecode]/DecodeParms[<</Columns 4/Predictor 12>>]/W[1 2 1]/Size 9/Length 60>>",
         ROUTE_FLATE},
        {"<</Type /Metadata /Subtype /XML /Length 3000>>", ROUTE_TEXT},
        {"<< /Filter /FlateDecode /DecodeParms 7 0 R >>", ROUTE_FLATE},
        // Names with escapes, nesting, strings holding the brackets, comments.
        {"<< /Fil#74er /Flate#44ecode /Type /XObject >>", ROUTE_FLATE},
        {"<< /Type /X#52ef /Filter /FlateDecode >>", ROUTE_FLATE},
        {"<< /Resources << /Font << /F1 << /Type /Font /W [1 [2 3] [[4]]] >> >> >> /Filter /FlateDecode >>",
         ROUTE_FLATE},
        {"<< /Length 5 /Sub << /Filter /FlateDecode >> >>", ROUTE_TEXT},     // not the top level
        {"<< /Filter /DCTDecode /Sub << /Filter /FlateDecode >> >>", ROUTE_RAW},
        {"<< /T (<<>>) /Filter /FlateDecode >>", ROUTE_FLATE},
        {"<< /T (a (b) c \\) <<>>) /Filter /FlateDecode >>", ROUTE_FLATE},
        {"<< /T (a\\) <<) /Filter /FlateDecode >>", ROUTE_FLATE},
        {"<< % <<\n /Filter /FlateDecode >>", ROUTE_FLATE},
        {"<< /Filter /FlateDecode % note\r /Length 5 %>\n>>", ROUTE_FLATE},
        {"<< /ID <00ff AA\n> /Filter/FlateDecode /Num -1.5 /B false /N null >>", ROUTE_FLATE},
        // LZW with each EarlyChange form.
        {"<< /Type /XObject /Filter /LZWDecode /Length 5 >>", ROUTE_LZW},
        {"<< /Filter /LZWDecode /DecodeParms << /EarlyChange 1 >> >>", ROUTE_LZW},
        {"<< /Filter /LZWDecode /DecodeParms << /EarlyChange +01 /Predictor 2 >> >>", ROUTE_LZW},
        {"<< /Filter /LZWDecode /DecodeParms << /Predictor 2 /Columns 8 >> >>", ROUTE_LZW},
        {"<< /Filter /LZWDecode /DecodeParms null >>", ROUTE_LZW},
        {"<< /Filter [/LZWDecode] /DecodeParms [null] >>", ROUTE_LZW},
        {"<< /Filter [/LZWDecode /DCTDecode] /DecodeParms [<< /EarlyChange 1 >> null] >>", ROUTE_LZW},
        {"<< /Filter /LZWDecode /DecodeParms << /EarlyChange 0 >> >>", ROUTE_RAW},
        {"<< /Filter [/LZWDecode] /DecodeParms [<< /EarlyChange 0 >>] >>", ROUTE_RAW},
        {"<< /Filter /LZWDecode /DecodeParms << /EarlyChange 1.0 >> >>", ROUTE_RAW},
        {"<< /Filter /LZWDecode /DecodeParms << /EarlyChange 3 0 R >> >>", ROUTE_RAW},
        {"<< /Filter /LZWDecode /DecodeParms << /EarlyChange 1 /EarlyChange 1 >> >>", ROUTE_RAW},
        {"<< /Filter /LZWDecode /DecodeParms 8 0 R >>", ROUTE_RAW},
        {"<< /Filter /LZWDecode /DecodeParms [8 0 R] >>", ROUTE_RAW},
        // Bodies that need no decoding join the text.
        {"<< /Length 5 >>", ROUTE_TEXT},
        {"<< /Filter [] /Length 5 >>", ROUTE_TEXT},
        {"<< /Filter /ASCIIHexDecode >>", ROUTE_TEXT},
        {"<< /Filter [/ASCII85Decode /FlateDecode] >>", ROUTE_TEXT},
        {"<< /Filter /RunLengthDecode /Length 9 >>", ROUTE_TEXT},
        {"<< /Filter /AHx >>", ROUTE_RAW},
        {"<< /Filter [/Crypt /FlateDecode] >>", ROUTE_RAW},
        {"<< /Filter /JBIG2Decode /DecodeParms << /JBIG2Globals 4 0 R >> >>", ROUTE_RAW},
        // Refusals.
        {"<< /Filter /FlateDecode /Filter /FlateDecode >>", ROUTE_RAW},
        {"<< /Filter /FlateDecode /DecodeParms << >> /DecodeParms << >> >>", ROUTE_RAW},
        {"<< /Length 5 /Length 6 >>", ROUTE_TEXT},  // only /Filter and /DecodeParms matter
        {"<< /Filter 7 0 R >>", ROUTE_RAW},
        {"<< /Filter [7 0 R] >>", ROUTE_RAW},
        {"<< /Filter null >>", ROUTE_RAW},
        {"<< /Filter /FlateDecode /X endobj >>", ROUTE_RAW},  // not an object
        {"<< /Filter /FlateDecode /X >>", ROUTE_RAW},         // a key without value
        {"<< 5 /Filter /FlateDecode >>", ROUTE_RAW},          // a key that is no name
        {"<< /Filter /FlateDecode /X -5 0 R >>", ROUTE_RAW},
        {"<< /Filter /Flate#4 /X >>", ROUTE_RAW},             // a broken escape
        {"<< /Filter /FlateDecode /X <12G4> >>", ROUTE_RAW},
        {"<< /Filter /FlateDecode /X [1 2 >>", ROUTE_RAW},
        {"<< /Filter /FlateDecode /X { } >>", ROUTE_RAW},
        {"<< /filter /flatedecode >>", ROUTE_TEXT},  // names are case-sensitive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dict);
        const DictRouting r = route_of(c.dict);
        EXPECT_STREQ(route_name(r.route), route_name(c.route));
    }
}

// The reader reads the capture in place and nothing past the closer the scanner found.
TEST(DictReader, ReadsExactlyUpToTheCloser) {
    // 26 bytes long, and 29 with the extra " >>" of text. Length 26 reads as flate, 29 and 25 as
    // raw. At 25 the second '>' still lies in memory right behind the end, so the raw result shows
    // that the length counts and not what follows.
    const std::string dict = "<< /Filter /FlateDecode >>";
    const Bytes text = B(dict + " >>");
    EXPECT_EQ(dict_route(text.data(), dict.size()).route, ROUTE_FLATE);
    EXPECT_EQ(dict_route(text.data(), text.size()).route, ROUTE_RAW);        // more after the dictionary
    EXPECT_EQ(dict_route(text.data(), dict.size() - 1).route, ROUTE_RAW);    // cut inside the closer
    EXPECT_EQ(dict_route(text.data(), 1).route, ROUTE_RAW);
    EXPECT_EQ(dict_route(text.data(), 0).route, ROUTE_RAW);
    // The first input ends after one hex digit of an escape; in the second the open string
    // swallows the closer. Each gets a buffer of its own size, so no closer follows it.
    for (const std::string cut : {"<< /Filter /F#4", "<< /Filter /FlateDecode /X (open >>"}) {
        const Bytes b = B(cut);
        EXPECT_EQ(dict_route(b.data(), b.size()).route, ROUTE_RAW) << cut;
    }
}

// Hostile nesting reads as nothing, without exhausting the stack; real nesting reads.
TEST(DictReader, NestingIsBounded) {
    // The casts give the list a single element type, which the loop needs to deduce it.
    for (size_t depth : {size_t{DICT_READ_DEPTH_MAX} - 2, size_t{DICT_READ_DEPTH_MAX}, size_t{100000}}) {
        SCOPED_TRACE(depth);
        // Arrays and dictionaries are both tried, so the limit has to hold for either kind of
        // nesting.
        for (const char* open : {"[", "<< /K "}) {
            const std::string close = open[0] == '[' ? "]" : " >>";
            std::string nested;
            for (size_t i = 0; i < depth; ++i) nested += open;
            // The innermost value. Without it the last /K would be a key without value, and the
            // shallow dictionary case would be refused for that instead of passing.
            nested += "1";
            for (size_t i = 0; i < depth; ++i) nested += close;
            // /Filter stands before the nested value, so a raw result means the reader drops a
            // filter it has already read. This outer dictionary adds one level to depth.
            const Bytes text = B("<< /Filter /FlateDecode /A " + nested + " >>");
            const BodyRoute want = depth < DICT_READ_DEPTH_MAX ? ROUTE_FLATE : ROUTE_RAW;
            // Called without the scanner: at depth 100000 the nested part alone is 200001 bytes
            // for arrays and 900001 for dictionaries, far over the 60000 a capture holds before
            // its front spills to the text.
            EXPECT_EQ(dict_route(text.data(), text.size()).route, want);
        }
    }
}

}  // namespace
