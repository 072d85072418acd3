// test_archive_finder.cpp - which section a stream's dictionary sends its data to
#include <gtest/gtest.h>

#include <string>

#include "splitter/archive_finder.h"

namespace {

// The argument stands for the bytes in front of the keyword `stream`, which is why the table's
// rows end after the dictionary.
DictWords words_of(const std::string& before_stream) {
    return dict_words(reinterpret_cast<const uint8_t*>(before_stream.data()), before_stream.size());
}

TEST(ArchiveFinder, TheStreamsOwnObjectDecidesItsGroupAndLzwSetting) {
    // Rows with several clues fix the precedence: /Subtype /Image beats /Length1. A dictionary
    // without a telling word falls to the content section, while /XRef and /Metadata go to the
    // other section. One row joins the 0 directly to /EarlyChange, so the value must be read
    // without a separating space.
    const struct {
        std::string dict;
        uint8_t group;
        bool lzw;
        uint8_t early_change;
    } cases[] = {
        {"4 0 obj << /Length 9 /Filter /FlateDecode >>\n", SECTION_CONTENT, false, 1},
        {"4 0 obj << /Subtype /Image /Length1 3 >>\n", SECTION_IMAGES, false, 1},  // an image first
        {"4 0 obj << /Length1 3 /Length2 9 >>\n", SECTION_FONTS, false, 1},
        {"4 0 obj << /Subtype /CIDFontType0C >>\n", SECTION_FONTS, false, 1},
        {"4 0 obj << /Type /XRef /W [1 2 1] >>\n", SECTION_OTHER, false, 1},
        {"4 0 obj << /Type /Metadata >>\n", SECTION_OTHER, false, 1},
        // An earlier object's words do not count.
        {"3 0 obj << /Subtype /Image >> endobj 4 0 obj << /Length 9 >>\n", SECTION_CONTENT, false, 1},
        {"<< /Subtype /Image >>\n", SECTION_IMAGES, false, 1},  // no `obj` in sight: all of it
        {"4 0 obj << /Filter /LZWDecode >>\n", SECTION_CONTENT, true, 1},
        {"4 0 obj << /Filter /LZWDecode /DecodeParms << /EarlyChange 0 >> >>\n", SECTION_CONTENT, true, 0},
        {"4 0 obj << /Filter /LZWDecode /DecodeParms << /EarlyChange0>> >>\n", SECTION_CONTENT, true, 0},
        {"4 0 obj << /Filter /LZWDecode /DecodeParms << /EarlyChange 1 >> >>\n", SECTION_CONTENT, true, 1},
    };
    for (const auto& c : cases) {
        // The dictionary text labels a failure, since the rows have no names.
        SCOPED_TRACE(c.dict);
        const DictWords w = words_of(c.dict);
        EXPECT_EQ(w.group, c.group);
        EXPECT_EQ(w.lzw, c.lzw);
        // This is checked for streams without LZW too, where the value must stay at 1, the default
        // that PDF gives /EarlyChange.
        EXPECT_EQ(w.lzw_early_change, c.early_change);
    }
}

}  // namespace
