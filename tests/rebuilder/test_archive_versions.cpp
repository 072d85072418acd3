// test_archive_versions.cpp - version 1 containers keep their checks; version 2 sections primed part by part
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "codecs/deflate/reconstruct.h"
#include "container/archive_format.h"
#include "container/lzma_section.h"
#include "support/deflaters.h"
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

// A container of version 1 whose PDF is one reconstructed deflate stream: its data in the
// content section, its corrections in the binary one.
Bytes reconstructed_stream_archive(const Bytes& stream, const Bytes& decoded, const Bytes& corrections) {
    Bytes sections[ARCHIVE_SECTION_COUNT];
    StreamRecord rec;
    rec.transform = TRANSFORM_DEFLATE_RECONSTRUCTED;
    rec.group = SECTION_CONTENT;
    rec.stored_size = stream.size();
    rec.data_size = decoded.size();
    rec.corrections_size = corrections.size();
    record_encode(rec, sections[SECTION_RECORDS]);
    record_encode(StreamRecord{}, sections[SECTION_RECORDS]);
    sections[SECTION_CONTENT] = decoded;
    sections[SECTION_BINARY] = corrections;
    ArchiveHeader h;
    h.version = 1;
    h.original_size = stream.size();
    h.original_crc64 = archive_crc64(stream.data(), stream.size(), 0);
    Bytes out(ARCHIVE_HEADER_SIZE);
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        const uint32_t dict = lzma_dict_for(sections[i].size(), static_cast<uint32_t>(LZMA_CHUNK));
        Bytes stored;
        EXPECT_EQ(lzma_chunk_compress(sections[i].data(), sections[i].size(), dict, LZMA_EFFORT_HIGH, stored),
                  LZMA_SECTION_OK);
        h.sections[i] = SectionEntry{static_cast<uint8_t>(i), dict, stored.size(), sections[i].size(),
                                     lzma_crc32(stored.data(), stored.size(), 0)};
        out.insert(out.end(), stored.begin(), stored.end());
    }
    archive_header_encode(h, out.data());
    return out;
}

// Corrections whose version byte is not this build's are another version's, as an archive's
// header version is: the rebuild says which, and writes nothing of use.
TEST(ArchiveVersions, CorrectionsOfAnotherVersionAreReportedAsSuch) {
    const Bytes stream = zlib_raw_deflate(sample_data(SAMPLE_TEXT, 20000, 9), 6, 15, 8, Z_DEFAULT_STRATEGY);
    DeflateReconstructor r;
    Bytes decoded, corrections;
    ASSERT_EQ(r.analyse(stream.data(), stream.size(), DEFLATE_RAW, SIZE_MAX, decoded, corrections), RECONSTRUCT_OK);
    ASSERT_EQ(corrections[0], DEFLATE_CORRECTIONS_VERSION);
    Bytes pdf;
    ASSERT_EQ(rebuild_archive_bytes(reconstructed_stream_archive(stream, decoded, corrections), pdf), RESULT_OK);
    EXPECT_EQ(pdf, stream);

    corrections[0] = DEFLATE_CORRECTIONS_VERSION + 1;
    const Bytes other = reconstructed_stream_archive(stream, decoded, corrections);
    ScratchDir dir;
    CwdGuard cwd(dir.path());
    MemFile in(other), out;
    uint32_t version = 0;
    EXPECT_EQ(rebuild_archive(in.get(), out.get(), DriverOptions{}, version), RESULT_NEW_VERSION);
    EXPECT_EQ(version, VERSION_OF_CORRECTIONS | (DEFLATE_CORRECTIONS_VERSION + 1u));
}

}  // namespace
