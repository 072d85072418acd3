// test_earlier_containers.cpp - archival containers written by an earlier version still rebuild
// byte for byte, and a stream of long runs of equal rows goes both ways
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "support/archive_bytes.h"
#include "rebuilder/archive_rebuild.h"
#include "splitter/archive_split.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string REGRESSION = std::string(KWX_SOURCE_DIR) + "/tests/regression/";

uint32_t crc_of(const Bytes& b) {
    return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// Containers that the version before the bounded least-cost search wrote; equal-rows-image.kwx
// holds a stream predicted by the least-cost parse, gfssolomos-lzw.kwx LZW streams;
// bankstatement-example.kwx is of the first release with CM sections and a JPEG (version 3). The
// two of two-images.pdf hold its images in the image coder's first form and in the pixel-row form.
TEST(EarlierContainers, RebuildToTheSamePdf) {
    const struct {
        const char* name;
        size_t length;
        uint32_t crc;
    } CASES[] = {
        {"bankstatement-example.kwx", 22738, 0xE3D557BBu},
        {"courbe-du-diable.kwx", 59486, 0x947263B4u},
        // Its literal and content sections in CM parts of stream format 1, then of format 2.
        {"courbe-du-diable-cm1.kwx", 59486, 0x947263B4u},
        {"courbe-du-diable-cm2.kwx", 59486, 0x947263B4u},
        {"equal-rows-image.kwx", 16428, 0x1461825Bu},
        {"gfssolomos-lzw.kwx", 50389, 0x55CC9AE4u},
        {"sample.kwx", 2243, 0x1DF191A5u},
        {"two-images-first-image-form.kwx", 13744, 0x9C1CCE95u},
        {"two-images-pixel-rows.kwx", 13744, 0x9C1CCE95u},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        Bytes pdf;
        ASSERT_EQ(rebuild_archive_bytes(read_file(REGRESSION + "containers/" + c.name), pdf), RESULT_OK);
        EXPECT_EQ(pdf.size(), c.length);
        EXPECT_EQ(crc_of(pdf), c.crc);
    }
}

// An RGB image whose rows are mostly one colour: long runs of zero bytes after the row
// filter, which once cost the least-cost search minutes.
TEST(EarlierContainers, EqualRowsImageRoundTrips) {
    const Bytes pdf = read_file(REGRESSION + "pdfs/equal-rows-image.pdf");
    ScratchDir dir;
    CwdGuard cwd(dir.path());
    MemFile in(pdf), out;
    ASSERT_EQ(split_archive(in.get(), out.get(), DriverOptions{}), RESULT_OK);
    const Bytes container = out.contents();
    EXPECT_LT(container.size(), pdf.size());
    Bytes back;
    ASSERT_EQ(rebuild_archive_bytes(container, back), RESULT_OK);
    EXPECT_EQ(back, pdf);
}

}  // namespace
