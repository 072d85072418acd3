// test_input_kind.cpp - the direction told from an input's first bytes
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lib/input_kind.h"

namespace {

// Feeds classify_input short heads from a table and checks the kind it reports. A container's
// magic wins over a PDF header that follows it, and at the very start "%PDF" is enough, while the
// later headers accepted here have the dash too.
TEST(ClassifyInput, ContainerFirstThenAPdfHeaderWithinTheFirst1024Bytes) {
    // The explicit length 12 keeps the leading zero byte, which would otherwise end the string.
    // With 116 filler bytes, the PDF header starts at offset 128.
    const std::string macbinary = std::string("\x00\x0bsample.pdf", 12) + std::string(116, '\x01');
    const struct {
        const char* what;
        std::string head;
        InputKind kind;
    } cases[] = {
        {"header first", "%PDF-1.4\n", INPUT_PDF},
        {"magic alone", "%PDF", INPUT_PDF},
        {"container", "\x7fKWX001", INPUT_CONTAINER},
        {"container holding a header", "\x7fKWX001%PDF-1.4", INPUT_CONTAINER},
        {"comment lines first", std::string(645, '%') + "\n%PDF-1.4\n", INPUT_PDF},
        {"a MacBinary header first", macbinary + "%PDF-1.3\n", INPUT_PDF},
        {"header ending at byte 1024", std::string(1019, ' ') + "%PDF-", INPUT_PDF},
        {"header across byte 1024", std::string(1020, ' ') + "%PDF-", INPUT_UNKNOWN},
        {"later magic without a dash", "xx%PDF1.4", INPUT_UNKNOWN},
        {"neither", "PK\x03\x04", INPUT_UNKNOWN},
        {"short", "%PD", INPUT_UNKNOWN},
        {"short container", "\x7fKW", INPUT_UNKNOWN},
        {"empty", "", INPUT_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The front end hands over at most the first 1024 bytes.
        const size_t n = std::min(c.head.size(), INPUT_HEAD_SIZE);
        // With 1019 spaces, the five bytes of "%PDF-" end exactly at 1024 and are found. With
        // 1020, the cut drops the dash and the kind is unknown.
        EXPECT_EQ(classify_input(reinterpret_cast<const uint8_t*>(c.head.data()), n), c.kind);
    }
}

}  // namespace
