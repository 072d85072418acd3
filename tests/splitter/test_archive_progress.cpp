// test_archive_progress.cpp - the archival drivers tell the progress hook how far they are
#include <gtest/gtest.h>

#include <vector>

#include "rebuilder/archive_rebuild.h"
#include "splitter/archive_split.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Recorder final : ProgressHook {
    std::vector<uint64_t> calls;
    void advance(uint64_t done) override { calls.push_back(done); }
};

// Calls that only move forward, end at `total`, and come per buffer rather than per stream.
void expect_progress(const Recorder& r, uint64_t total, size_t most_calls) {
    ASSERT_GT(r.calls.size(), 1u);
    EXPECT_LE(r.calls.size(), most_calls);
    for (size_t i = 1; i < r.calls.size(); ++i) EXPECT_LE(r.calls[i - 1], r.calls[i]) << "call " << i;
    EXPECT_EQ(r.calls.back(), total);
}

TEST(ArchiveProgress, SplitAndRebuildReportTheirBytesAsTheyGo) {
    PdfBuilder b;
    for (uint32_t i = 0; i < 400; ++i) {
        b.add_flate_stream(word_text(6000, i), 6);
        b.add_raw_stream(random_bytes(6000, i));
    }
    const Bytes pdf = b.finish();
    ScratchDir dir;
    CwdGuard cwd(dir.path());
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        MemFile in(pdf), container, back;
        Recorder split, rebuild;
        DriverOptions options;
        options.threads = threads;
        options.progress = &split;
        ASSERT_EQ(split_archive(in.get(), container.get(), options), RESULT_OK);
        // A window of the finder and a chunk of a section per call, not a call per stream.
        expect_progress(split, pdf.size(), 64);
        container.rewind();
        options.progress = &rebuild;
        uint32_t version = 0;
        ASSERT_EQ(rebuild_archive(container.get(), back.get(), options, version), RESULT_OK);
        expect_progress(rebuild, pdf.size(), 400);
        EXPECT_EQ(back.contents(), pdf);
    }
}

}  // namespace
