// test_archive_sections.cpp - which sections of an archival container the CM coder takes, within the PDF's budget
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "container/archive_sections.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One section's kind, which is its index in the header, and its uncoded bytes.
struct Section {
    unsigned kind;
    Bytes data;
};

// The sections' CM coding for a PDF of pdf_size bytes on `threads` threads: each section's
// stored bytes, empty where CM did not take it.
std::vector<Bytes> cm_code(uint64_t pdf_size, const std::vector<Section>& sections, unsigned threads) {
    ArchiveHeader h;
    h.original_size = pdf_size;
    // Owns the files behind the plain FILE pointers in data, so it must outlive the coding call.
    std::vector<std::unique_ptr<MemFile>> files;
    FILE* data[ARCHIVE_SECTION_COUNT];
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        Bytes bytes;
        // A kind that the caller does not list keeps an empty file and a data size of 0, so every
        // index has a valid handle.
        for (const Section& s : sections)
            if (s.kind == i) bytes = s.data;
        h.sections[i].data_size = bytes.size();
        files.emplace_back(new MemFile(bytes));
        data[i] = files.back()->get();
    }
    CmCodedSections coded;
    // Choosing comes first and gets no data, just the sizes in the header. The coding step then
    // reads the data and can still leave out a section that does not shrink.
    archive_cm_choose(h, coded);
    EXPECT_EQ(archive_cm_sections(h, data, threads, CM_ENCODER_MEMORY_MAX, SectionsProgress{}, coded), RESULT_OK);
    std::vector<Bytes> stored(ARCHIVE_SECTION_COUNT);
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        // A stored size of 0 means that CM did not take the section.
        if (coded.stored[i] == 0) continue;
        Bytes out(static_cast<size_t>(coded.stored[i]));
        std::rewind(coded.files[i].get());
        EXPECT_EQ(std::fread(out.data(), 1, out.size(), coded.files[i].get()), out.size());
        stored[i] = out;
    }
    return stored;
}

TEST(ArchiveSections, CmTakesTheKindsThatGainMostWithinThePdfsBudget) {
    const Bytes text = word_text(40000, 1), more = word_text(40000, 2), noise = random_bytes(40000, 3);
    // The budget is pdf_size * CM_DATA_PER_PDF_BYTE data bytes. 40000 divided by the factor, less
    // 1, falls just short of one text; the same with 80000 has room for one but not two, so the
    // order of preference shows. The row for both rounds its division up, to reach the full 80000.
    const struct {
        const char* what;
        uint64_t pdf_size;
        std::vector<Section> sections;
        std::vector<unsigned> taken;
    } cases[] = {
        {"content within the budget", 20000, {{SECTION_CONTENT, text}}, {SECTION_CONTENT}},
        {"content beyond it", 40000 / CM_DATA_PER_PDF_BYTE - 1, {{SECTION_CONTENT, text}}, {}},
        {"fonts save too little", 1 << 20, {{SECTION_FONTS, text}, {SECTION_RECORDS, more}}, {}},
        {"content before the literal bytes", 80000 / CM_DATA_PER_PDF_BYTE - 1,
         {{SECTION_LITERAL, more}, {SECTION_CONTENT, text}}, {SECTION_CONTENT}},
        {"both within the budget", (80000 + CM_DATA_PER_PDF_BYTE - 1) / CM_DATA_PER_PDF_BYTE, {{SECTION_LITERAL, more}, {SECTION_CONTENT, text}},
         {SECTION_CONTENT, SECTION_LITERAL}},
        {"data that CM cannot shrink", 1 << 20, {{SECTION_CONTENT, noise}, {SECTION_OTHER, text}}, {SECTION_OTHER}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Bytes> one = cm_code(c.pdf_size, c.sections, 1);
        for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
            SCOPED_TRACE(i);
            const bool taken = std::find(c.taken.begin(), c.taken.end(), i) != c.taken.end();
            EXPECT_EQ(!one[i].empty(), taken);
        }
        // Four threads must give the same bytes as one, or the container would depend on the
        // machine that wrote it.
        EXPECT_TRUE(cm_code(c.pdf_size, c.sections, 4) == one);
    }
}

}  // namespace
