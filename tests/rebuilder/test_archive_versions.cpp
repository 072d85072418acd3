// test_archive_versions.cpp - version 1 containers keep their checks; version 2 sections primed part by part
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/archive_format.h"
#include "support/archive_bytes.h"
#include "rebuilder/archive_rebuild.h"
#include "splitter/archive_split.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first release's containers (tests/regression/containers, which the rebuild test of earlier
// containers rebuilds) are of version 1, and version 1's checks still refuse a changed byte.
TEST(ArchiveVersions, FirstReleaseContainersKeepTheirChecks) {
    for (const char* name : {"courbe-du-diable.kwx", "gfssolomos-lzw.kwx", "sample.kwx"}) {
        SCOPED_TRACE(name);
        const Bytes container = read_file(std::string(KWX_SOURCE_DIR) + "/tests/regression/containers/" + name);
        ArchiveHeader h;
        ASSERT_EQ(archive_header_decode(container.data(), container.size(), h), HEADER_OK);
        EXPECT_EQ(h.version, 1);
        for (size_t at : {ARCHIVE_HEADER_SIZE + 3, container.size() / 2, container.size() - 1}) {
            SCOPED_TRACE(at);
            Bytes bad = container, pdf;
            bad[at] ^= 0x10;
            EXPECT_EQ(rebuild_archive_bytes(bad, pdf), RESULT_CORRUPTED);
        }
    }
}

// Sections past the part size, so that later parts are primed with the ones before: the
// container is the same whatever the thread count, rebuilds, and repeats far apart cost
// little, which independent parts would pay for in full.
TEST(ArchiveVersions, PrimedPartsSeeTheDataBeforeThem) {
    const Bytes page = random_bytes(3u << 19, 11);
    PdfBuilder b;
    // Incompressible data six times over, 1.5 MiB apart, across the parts.
    Bytes data;
    for (int i = 0; i < 6; ++i) data.insert(data.end(), page.begin(), page.end());
    b.add_flate_stream(data, 6);
    const Bytes pdf = b.finish();
    Bytes containers[2];
    const unsigned threads[2] = {1, 4};
    for (int i = 0; i < 2; ++i) {
        ScratchDir dir;
        CwdGuard cwd(dir.path());
        MemFile in(pdf), out;
        DriverOptions options;
        options.threads = threads[i];
        ASSERT_EQ(split_archive(in.get(), out.get(), options), RESULT_OK);
        containers[i] = out.contents();
    }
    EXPECT_EQ(containers[0], containers[1]);
    EXPECT_LT(containers[0].size(), page.size() + page.size() / 4);
    ArchiveHeader h;
    ASSERT_EQ(archive_header_decode(containers[0].data(), containers[0].size(), h), HEADER_OK);
    EXPECT_EQ(h.version, ARCHIVE_VERSION);
    EXPECT_EQ(h.sections[SECTION_CONTENT].data_size, 6 * page.size());
    Bytes back;
    ASSERT_EQ(rebuild_archive_bytes(containers[0], back), RESULT_OK);
    EXPECT_EQ(back, pdf);
}

}  // namespace
