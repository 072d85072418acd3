// test_output_name.cpp - derived output names and the wording of every result message
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "frontend/frontend.h"
#include "support/scratch.h"

namespace {

// The table pins the edges of the rule: a dot before the last separator is not an extension, so
// "docs.old/report" gains one, while a leading dot is, so "dir/.hidden" becomes "dir/.kwx".
TEST(DeriveOutputName, ReplacesOnlyTheLastExtensionAfterTheLastSeparator) {
    // With 1023 filler characters the dot of ".pdfx" sits at index 1023. In the directory variant
    // the dot to cut is at 1028, behind a separator and an earlier dot.
    const std::string a1023(1023, 'a');
    const struct {
        std::string input;
        const char* ext;
        std::string expected;
    } cases[] = {
        {"manual.pdf", ".kwx", "manual.kwx"},
        {"../file.kwx", ".pdf", "../file.pdf"},
        {"archive.tar.pdf", ".kwx", "archive.tar.kwx"},
        {"docs.old/report", ".kwx", "docs.old/report.kwx"},
        {"noext", ".kwx", "noext.kwx"},
        {"file.", ".kwx", "file.kwx"},
        {".pdf", ".kwx", ".kwx"},
        {"dir/.hidden", ".kwx", "dir/.kwx"},
        // A backslash separates like a slash; a drive colon does not.
        {"docs.old\\report", ".kwx", "docs.old\\report.kwx"},
        {"c:\\books\\guide.pdf", ".kwx", "c:\\books\\guide.kwx"},
        {"c:guide", ".kwx", "c:guide.kwx"},
        {"a.b/", ".kwx", "a.b/.kwx"},
        // No name is cut: the last dot counts however far it lies.
        {a1023 + ".pdfx", ".kwx", a1023 + ".kwx"},
        {a1023 + "b.c/d.pdf", ".kwx", a1023 + "b.c/d.kwx"},
    };
    for (const auto& c : cases) {
        // Long inputs are traced by length alone, which still tells the two apart: 1028 and 1032.
        SCOPED_TRACE(c.input.size() > 40 ? "long name of " + std::to_string(c.input.size()) : c.input);
        EXPECT_EQ(derive_output_name(c.input, c.ext), c.expected);
    }
}

// Everything `print` writes to standard output.
std::string captured_stdout(const std::function<void()>& print) {
    // Redirection happens at descriptor level, so the sink must be backed by a real descriptor
    // that fileno can return.
    MemFile sink;
    // Text buffered earlier has to leave before the switch, or it would land in the sink and be
    // taken for output of `print`.
    std::fflush(stdout);
    // The duplicate keeps the real standard output open while descriptor 1 points at the sink.
    const int saved = dup(1);
    dup2(fileno(sink.get()), 1);
    print();
    // Flushing must come before descriptor 1 is restored; otherwise the captured text would go to
    // the real output and the sink would miss it.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    const std::vector<uint8_t> bytes = sink.contents();
    return std::string(bytes.begin(), bytes.end());
}

// Direction matters for two results here: a corrupted PDF also reports the offset, and an
// encrypted one has a message only when the input is a PDF.
TEST(PrintResult, EachResultHasItsMessageInEachDirection) {
    const struct {
        DriverResult result;
        bool pdf_input;
        std::string expected;
    } cases[] = {
        {RESULT_OK, true, "OK\n"},
        {RESULT_OK, false, "OK\n"},
        {RESULT_TEMP_FILES, true, "Can't create temporary files\n"},
        {RESULT_TEMP_FILES, false, "Can't create temporary files\n"},
        {RESULT_NO_MEMORY, true, "Can't allocate memory for buffers\n"},
        {RESULT_NO_MEMORY, false, "Can't allocate memory for buffers\n"},
        {RESULT_CORRUPTED, true, "File \"in put\" is corrupted.\nError at offset 4294967295\n"},
        {RESULT_CORRUPTED, false, "File \"in put\" is corrupted.\n"},
        {RESULT_ENCRYPTED, true, "File \"in put\" is encrypted.\nCan't handle encrypted PDFs\n"},
        {RESULT_ENCRYPTED, false, ""},
        {RESULT_READ_ERROR, true, "Can't read input file \"in put\"\n"},
        {RESULT_READ_ERROR, false, "Can't read input file \"in put\"\n"},
        {RESULT_WRITE_OUTPUT, true, "Can't write output file \"out put\"\n"},
        {RESULT_WRITE_OUTPUT, false, "Can't write output file \"out put\"\n"},
        {RESULT_WRITE_TEMP, true, "Can't write temporary files\n"},
        {RESULT_WRITE_TEMP, false, "Can't write temporary files\n"},
        {RESULT_TOO_LARGE, true, "File \"in put\" is too large.\n"},
        {RESULT_TOO_LARGE, false, "File \"in put\" is too large.\n"},
        {RESULT_NO_SPACE, false, "Not enough free space for output file \"out put\"\n"},
        {RESULT_OTHER_ZLIB, false, "File \"in put\" was made with another zlib release.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.result) + (c.pdf_input ? " from PDF" : " from container"));
        // The offset is the largest 32-bit unsigned value, so printing it as signed would show a
        // negative number and fail the corrupted case.
        EXPECT_EQ(captured_stdout([&] { print_result(c.result, c.pdf_input, "in put", "out put", 4294967295u); }),
                  c.expected);
    }
}

}  // namespace
