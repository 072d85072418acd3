// test_dict_test.cpp - which stream dictionaries are supported
#include <gtest/gtest.h>

#include "split_fixture.h"

namespace {

using namespace splitfx;

// The classifier sees the capture as the scanner leaves it: the dictionary, the keyword
// and its end of line, NUL-terminated.
FilterClass classify(const std::string& dict) {
    const std::string text = dict + "\nstream\n";
    return dict_classify(text.c_str());
}

TEST(DictTest, OnlyLengthAndOneSupportedFilterQualify) {
    const struct {
        std::string dict;
        FilterClass expected;
    } cases[] = {
        {"<< /Length 5 0 R /Filter /FlateDecode >>", FILTER_FLATE},
        {"<</Length 12/Filter[/FlateDecode]>>", FILTER_FLATE},
        {"<</Filter/LZWDecode/Length 120>>", FILTER_LZW},
        {"<< /Filter [ /FlateDecode ] /Length 7 0 R >>", FILTER_FLATE},
        {"<< \n/Length 5 \n/Filter /FlateDecode \n>>", FILTER_FLATE},
        {"<</Length 5 0R/Filter/FlateDecode>>", FILTER_FLATE},
        {"<< /Length 5 /Filter /FlateDecode /DecodeParms << /Predictor 12 >> >>", FILTER_NONE},
        {"<< /Filter [/FlateDecode /LZWDecode] /Length 5 >>", FILTER_NONE},
        {"<< /Length 5 >>", FILTER_NONE},
        {"<< /Filter /DCTDecode /Length 5 >>", FILTER_NONE},
        {"<< /Type /XObject /Length 5 /Filter /FlateDecode >>", FILTER_NONE},
        {"<< /Length1 5 /Filter /FlateDecode >>", FILTER_NONE},
        {"<< /Length 5 0 /Filter /FlateDecode >>", FILTER_NONE},
        {"<< /Length -5 /Filter /FlateDecode >>", FILTER_NONE},
        {"<< /length 5 /filter /flatedecode >>", FILTER_NONE},
        {"<< /Filter /FlateDecode /Length 5 \n%comment\n >>", FILTER_NONE},
        // Further rows: the same rules at their edges.
        {"<</Length 5/Filter/LZWDecode>>", FILTER_LZW},
        {"<</Filter[/LZWDecode]/Length 5 0 R>>", FILTER_LZW},
        {"<</Filter /FlateDecode/Length 0>>", FILTER_FLATE},
        {"<</Length 5/Filter/FlateDecode/Length 5>>", FILTER_NONE},        // a third entry
        {"<</Filter/FlateDecode>>", FILTER_NONE},                          // no length
        {"<</Length 5/Length 6>>", FILTER_NONE},
        {"<</Filter/FlateDecodeX/Length 5>>", FILTER_NONE},                // longer name
        {"<</Length 5/Filter/FlateDecodeX>>", FILTER_NONE},
        {"<</Length 5/Filter/LZWDecoder>>", FILTER_NONE},
        {"<</Length 5/Filter/Fl>>", FILTER_NONE},
        {"<</Length 5/Filter[/FlateDecode>>", FILTER_NONE},                // unclosed bracket
        {"<</Length 5/Filter/FlateDecode]>>", FILTER_NONE},                // closing without opening
        {"<</Length 5/Filter[]>>", FILTER_NONE},
        {"<</Length 5/Filters/FlateDecode>>", FILTER_NONE},
        {"<</Length/Filter/FlateDecode>>", FILTER_NONE},                   // no number
        {"<</Length 5.5/Filter/FlateDecode>>", FILTER_NONE},               // decimal point
        {"<</Length +5/Filter/FlateDecode>>", FILTER_NONE},
        {"<</Length 5 0 R 1/Filter/FlateDecode>>", FILTER_NONE},
        {"<</Length 5 0 r/Filter/FlateDecode>>", FILTER_NONE},
        {"<</Length 5 0 0 R/Filter/FlateDecode>>", FILTER_NONE},           // three numbers
        {"<</Length 5R/Filter/FlateDecode>>", FILTER_NONE},                // one number and R
        {"<</Length 12345678901234567890/Filter/FlateDecode>>", FILTER_FLATE},  // not interpreted
        {"<<   /Length 5   /Filter   /FlateDecode   >>", FILTER_FLATE},
        {"<</Length\t5\r/Filter\n[\t/FlateDecode\r]\n>>", FILTER_FLATE},
        {"<</Filter/FlateDecode /Length 5 0 R>>", FILTER_FLATE},
        {"<</Filter/FlateDecode/Length 5 0 R >>", FILTER_FLATE},
        {"<</Filter/FlateDecode /Type/X /Length 5>>", FILTER_NONE},
        {"<< /Length 5 /Filter /FlateDecode >>", FILTER_FLATE},
        {"<<>>", FILTER_NONE},
        {"<< >>", FILTER_NONE},
        {"<</Length 5/Filter/FlateDecode >", FILTER_FLATE},  // only the first '>' is looked at
        {"<</Length 5/Filter/FlateDecode/>>", FILTER_NONE},
        {"<< /Length 5 0 R /Filter /FlateDecode /Length 5 0 R >>", FILTER_NONE},
        // A failed filter-then-length does not fall back to the other order, and vice versa.
        {"<</Length 5/Filter/DCTDecode/Filter/FlateDecode>>", FILTER_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dict);
        EXPECT_EQ(classify(c.dict), c.expected);
    }
}

TEST(DictTest, FormFeedAndVerticalTabAreWhitespace) {
    EXPECT_EQ(classify("<<\f/Length\v5\f0\vR\f/Filter\v/FlateDecode\f>>"), FILTER_FLATE);
    EXPECT_EQ(classify("<</Filter\f[\v/LZWDecode\f]\v/Length\f7>>"), FILTER_LZW);
}

TEST(DictTest, NulInsideDictionaryRejects) {
    const std::string good = "<< /Length 5 0 R /Filter /FlateDecode >>";
    ASSERT_EQ(classify(good), FILTER_FLATE);
    // A NUL anywhere from just after the opener to the first closing bracket.
    for (size_t at = 2; at < good.size() - 1; ++at) {
        SCOPED_TRACE(at);
        std::string d = good;
        d[at] = '\0';
        EXPECT_EQ(classify(d), FILTER_NONE);
        std::string inserted = good;
        inserted.insert(at, 1, '\0');
        EXPECT_EQ(classify(inserted), FILTER_NONE);
    }
}

TEST(DictTest, NeverReadsPastTerminator) {
    // Every prefix of a supported dictionary short of its closer, terminated there, is read safely and
    // (lacking the closer) rejected. Each is given its own exact-size allocation so that
    // a sanitizer build would catch a read beyond the NUL.
    const std::string good = "<< /Length 5 0 R /Filter [ /FlateDecode ] >>";
    for (size_t n = 2; n < good.find('>'); ++n) {
        SCOPED_TRACE(n);
        std::unique_ptr<char[]> buf(new char[n + 1]);
        std::memcpy(buf.get(), good.data(), n);
        buf[n] = '\0';
        EXPECT_EQ(dict_classify(buf.get()), FILTER_NONE);
    }
}

TEST(DictTest, MatchLengthMovesOnlyOnSuccess) {
    const struct {
        std::string text;
        bool ok;
        size_t end;  // pos after success
    } cases[] = {
        {"/Length 5 /Filter", true, 10},
        {"/Length 5 0 R /Filter", true, 14},
        {"/Length 5 0R/F", true, 12},
        {"/Length 5", true, 9},
        {"/Length 5 0 X", false, 0},
        {"/Length 5 0", false, 0},
        {"/Length5", false, 0},
        {"/Length x", false, 0},
        {"/Lengt 5", false, 0},
        {" /Length 5", false, 0},  // no leading whitespace skip
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        size_t pos = 0;
        EXPECT_EQ(dict_match_length(c.text.c_str(), pos), c.ok);
        EXPECT_EQ(pos, c.ok ? c.end : 0u);
    }
}

TEST(DictTest, MatchFilterMovesOnlyOnSuccess) {
    const struct {
        std::string text;
        bool ok;
        size_t end;
        FilterClass filter;
    } cases[] = {
        {"/Filter /FlateDecode /Length", true, 21, FILTER_FLATE},
        {"/Filter/LZWDecode>>", true, 17, FILTER_LZW},
        {"/Filter [ /LZWDecode ] >", true, 23, FILTER_LZW},
        {"/Filter[/FlateDecode]", true, 21, FILTER_FLATE},
        {"/Filter [/FlateDecode", false, 0, FILTER_FLATE},  // filter seen, bracket missing
        {"/Filter /ASCIIHexDecode", false, 0, FILTER_NONE},
        {"/Filter", false, 0, FILTER_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        size_t pos = 0;
        FilterClass matched = FILTER_NONE;
        EXPECT_EQ(dict_match_filter(c.text.c_str(), pos, matched), c.ok);
        EXPECT_EQ(pos, c.ok ? c.end : 0u);
        EXPECT_EQ(matched, c.filter);
    }
}

}  // namespace
