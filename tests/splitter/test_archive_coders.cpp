// test_archive_coders.cpp - JPEG files and decoded images through kwx -x's data coders, both ways
#include <gtest/gtest.h>

#include <lzma.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codecs/codec_test_data.h"
#include "codecs/image_coder.h"
#include "codecs/jpeg_codec.h"
#include "container/archive_format.h"
#include "container/lzma_section.h"
#include "splitter/archive_split.h"
#include "support/archive_bytes.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes jpeg_fixture(const char* name) { return read_file(std::string(KWX_SOURCE_DIR) + "/tests/codecs/jpeg/" + name); }

// A smooth RGB picture with a little noise: the pixel model wins on it, LZMA2 finds few repeats.
Bytes smooth_pixels(uint32_t width, uint32_t height) {
    Bytes out;
    // The seed is fixed, so repeated calls give identical bytes, and pictures of equal width share
    // their leading rows: the 66-row picture starts with the whole 64-row one.
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                // Unsigned arithmetic wraps modulo 2^32 by definition. The noise is taken from the
                // top four bits because the low bits of such a generator repeat after short
                // periods.
                seed = seed * 1103515245u + 12345u;
                // For x = 10, y = 5, c = 2 the slope gives 30 + 10 = 40 and the noise adds 0 to
                // 15. Larger sums wrap: 285 becomes 29, so a wide picture has a few sharp edges.
                out.push_back(static_cast<uint8_t>((x * (c + 1) + y * 2 + (seed >> 28)) & 0xFF));
            }
    return out;
}

// The filter text goes in verbatim, so the caller supplies the slash or a whole array. The length
// is that of the encoded stream, not of the pixels.
std::string image_dict(uint32_t width, uint32_t height, const char* filter, size_t length) {
    return "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
           std::to_string(height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter " + filter + " /Length " +
           std::to_string(length) + " >>";
}

// Locals are destroyed in reverse order, so the working-directory guard goes before the directory
// it points into. The check is an EXPECT because ASSERT cannot be used in a function that returns
// a value; after a failure the caller still gets whatever was written.
Bytes split(const Bytes& pdf, unsigned threads, ArchiveCoderCounts& counts) {
    ScratchDir dir;
    CwdGuard cwd(dir.path());
    MemFile in(pdf), out;
    DriverOptions options;
    options.threads = threads;
    EXPECT_EQ(split_archive(in.get(), out.get(), options, counts), RESULT_OK);
    return out.contents();
}

// Every kind of stream the coders take, one they refuse, and an image whose dictionary does not
// describe its data: coded where they win, the same with any thread count, rebuilt exactly. More
// streams follow than are in flight at once, so that an LZW stream's job is one that coded a
// JPEG before: it must keep nothing of that.
TEST(ArchiveCoders, JpegFilesAndImagesAreCodedAndRebuildByteForByte) {
    const Bytes base = jpeg_fixture("base420.jpg"), progressive = jpeg_fixture("progressive420.jpg");
    const Bytes arithmetic = jpeg_fixture("arithmetic.jpg");
    const Bytes pixels = smooth_pixels(96, 64);
    PdfBuilder b;
    b.add_stream(image_dict(16, 16, "/DCTDecode", base.size()), base);
    b.add_stream(image_dict(16, 16, "/DCTDecode", progressive.size()), progressive);
    b.add_stream(image_dict(16, 16, "/DCTDecode", arithmetic.size()), arithmetic);
    const Bytes image = zlib_compress(pixels, 6);
    b.add_stream(image_dict(96, 64, "/FlateDecode", image.size()), image);
    // This JPEG sits under a zlib layer, so the coder can reach it only after inflating. That is
    // what yields the one record pairing TRANSFORM_CODED_ZLIB with the JPEG coder.
    const Bytes wrapped = zlib_compress(base, 9);
    b.add_stream(image_dict(16, 16, "[/FlateDecode /DCTDecode]", wrapped.size()), wrapped);
    // Two rows more than the dictionary says: left to the image section.
    const Bytes misfit = zlib_compress(smooth_pixels(96, 66), 6);
    // The dictionary implies 96 * 64 * 3 = 18432 bytes, but the stream inflates to 19008. The zlib
    // layer can still be reproduced, hence a TRANSFORM_ZLIB_EXACT record without a data coder.
    b.add_stream(image_dict(96, 64, "/FlateDecode", misfit.size()), misfit);
    const Bytes gray = jpeg_fixture("gray.jpg");
    const int more = 40;
    for (int i = 0; i < more; ++i) b.add_stream(image_dict(8, 8, "/DCTDecode", gray.size()), gray);
    b.add_stream("<< /Filter /LZWDecode >>", codec_inputs::lzw_encoded(word_text(3000, 5), 0, 1));
    const Bytes pdf = b.finish();

    ArchiveCoderCounts counts;
    const Bytes container = split(pdf, 1, counts);
    ArchiveCoderCounts counts4;
    // Comparing whole containers also fixes the order of records and section bytes, so output must
    // not depend on which job finishes first.
    EXPECT_EQ(split(pdf, 4, counts4), container);

    std::map<std::pair<int, int>, int> kinds;  // (transform, coder) -> records
    for (const StreamRecord& r : archive_records(container)) ++kinds[{r.transform, r.coder}];
    // The 47 streams give 46 records plus the end record. The arithmetic-coded JPEG is the one
    // without a record. Comparing the whole map also fails on a kind that is not listed here.
    const std::map<std::pair<int, int>, int> want = {
        {{TRANSFORM_END, DATA_CODER_NONE}, 1},
        {{TRANSFORM_CODED, DATA_CODER_JPEG}, 2 + more},
        {{TRANSFORM_CODED_ZLIB, DATA_CODER_JPEG}, 1},
        {{TRANSFORM_CODED_ZLIB, DATA_CODER_IMAGE}, 1},
        {{TRANSFORM_ZLIB_EXACT, DATA_CODER_NONE}, 1},
        {{TRANSFORM_LZW_EXACT, DATA_CODER_NONE}, 1},
    };
    EXPECT_EQ(kinds, want);
    // The three are the baseline file, the progressive file and the baseline file inside zlib; the
    // gray copies add 40, making 43.
    EXPECT_EQ(counts.jpeg_coded, 3u + more);
    // The baseline file counts twice at its full size, once as found and once as inflated from the
    // wrapped stream, whose compressed size plays no part.
    EXPECT_EQ(counts.jpeg_in, 2 * base.size() + progressive.size() + more * gray.size());
    EXPECT_EQ(counts.jpeg_kept[JPEG_REASON_ARITHMETIC], 1u);
    EXPECT_EQ(counts.jpeg_kept_bytes, arithmetic.size());
    EXPECT_EQ(counts.images_coded, 1u);
    // Image input is measured in decoded pixels, 18432 bytes, not in the deflated bytes found in
    // the PDF.
    EXPECT_EQ(counts.image_in, pixels.size());

    Bytes back;
    ASSERT_EQ(rebuild_archive_bytes(container, back), RESULT_OK);
    EXPECT_EQ(back, pdf);
}

// A container of one stream between two literal parts, put together here so that its coded
// bytes can be damaged with every CRC-32 still right; the header is of `version`.
Bytes one_stream_container(const StreamRecord& rec, const Bytes& coded, const Bytes& pdf_stream, uint8_t version = 3) {
    const Bytes head = {'%', 'P', 'D', 'F', '\n'}, tail = {'\n', '%', '%', 'E', 'O', 'F', '\n'};
    Bytes records;
    StreamRecord first = rec;
    // Each record says how many literal bytes precede it: 5 for the head here and 7 for the tail
    // in the end record, together the 12 bytes of the literal section.
    first.literal_before = head.size();
    record_encode(first, records);
    StreamRecord end;
    end.literal_before = tail.size();
    record_encode(end, records);
    Bytes literal = head;
    literal.insert(literal.end(), tail.begin(), tail.end());
    Bytes pdf = head;
    pdf.insert(pdf.end(), pdf_stream.begin(), pdf_stream.end());
    pdf.insert(pdf.end(), tail.begin(), tail.end());

    ArchiveHeader h;
    h.version = version;
    // Size and CRC-64 describe the expected PDF, not what the coded bytes decode to.
    h.original_size = pdf.size();
    h.original_crc64 = archive_crc64(pdf.data(), pdf.size(), 0);
    // Space for the header is set aside first, since its section entries are known only after the
    // sections have been compressed and appended.
    Bytes out(ARCHIVE_V2_HEADER_SIZE);
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        const Bytes empty;
        // The record and literal sections take precedence over `rec.group`, so a record must name
        // some other group or its coded bytes are left out. Sections with no data still get an
        // entry.
        const Bytes& data = i == SECTION_RECORDS ? records : i == SECTION_LITERAL ? literal : i == rec.group ? coded : empty;
        const LzmaCoding coding{lzma_dict_for(data.size(), 1u << 20), 3, 0, 0};
        Bytes stored;
        EXPECT_EQ(lzma_primed_compress(nullptr, 0, data.data(), data.size(), coding, LzmaTuning{}, true, stored),
                  LZMA_SECTION_OK);
        SectionEntry& e = h.sections[i];
        // The checksum is taken over the compressed bytes after any damage to `coded`, so a
        // mismatch here cannot be what exposes that damage.
        e = SectionEntry{static_cast<uint8_t>(i), coding.dict, stored.size(), data.size(),
                         lzma_crc32(stored.data(), stored.size(), 0)};
        out.insert(out.end(), stored.begin(), stored.end());
    }
    archive_header_encode(h, out.data());
    return out;
}

// Coded bytes that their coder did not write, or that disagree with their record, are damage
// that the rebuild finds; the same bytes intact rebuild.
TEST(ArchiveCoders, CodedBytesThatDisagreeAreRefused) {
    const Bytes jpeg = jpeg_fixture("base420.jpg");
    Bytes jpeg_coded;
    JpegReason reason;
    ASSERT_EQ(jpeg_compress(jpeg.data(), jpeg.size(), jpeg_coded, reason), JPEG_OK);
    const Bytes pixels = smooth_pixels(32, 8);
    ImageGeometry g;
    // The geometry must match the buffer exactly: 32 * 8 * 3 = 768 bytes.
    g.columns = 32;
    g.rows = 8;
    g.components = 3;
    Bytes image_coded;
    ASSERT_EQ(image_encode(g, pixels.data(), pixels.size(), image_coded), IMAGE_OK);

    auto coded_record = [](DataCoder coder, const Bytes& stream, const Bytes& coded) {
        StreamRecord r;
        r.transform = TRANSFORM_CODED;
        r.group = SECTION_BINARY;
        r.coder = coder;
        // There is no zlib layer under TRANSFORM_CODED here, so the stored and decoded sizes are
        // both the stream's own length.
        r.stored_size = r.data_size = stream.size();
        r.coded_size = coded.size();
        return r;
    };
    // The vector is taken by value, so the intact bytes stay usable for other cases. One bit
    // changes and the length does not; `at` must be within the vector.
    auto flipped = [](Bytes b, size_t at) {
        b[at] ^= 0x10;
        return b;
    };
    const StreamRecord jpeg_rec = coded_record(DATA_CODER_JPEG, jpeg, jpeg_coded);
    const StreamRecord image_rec = coded_record(DATA_CODER_IMAGE, pixels, image_coded);
    StreamRecord jpeg_as_image = jpeg_rec;
    jpeg_as_image.coder = DATA_CODER_IMAGE;
    const Bytes jpeg_short(jpeg.begin(), jpeg.end() - 1), pixels_short(pixels.begin(), pixels.end() - 1);
    // The short records agree with their shortened streams and with the header. Just the coded
    // bytes disagree, as they still describe one byte more: 768 against 767 for the image.
    StreamRecord jpeg_rec_short = jpeg_rec, image_rec_short = image_rec;
    jpeg_rec_short.stored_size = jpeg_rec_short.data_size = jpeg_short.size();
    image_rec_short.stored_size = image_rec_short.data_size = pixels_short.size();

    struct Case {
        const char* name;
        StreamRecord rec;
        Bytes coded, stream;
        uint8_t version;
        DriverResult result;
    };
    // The intact rows show that the hand-built container is valid, so a refusal in a later row
    // comes from what that row changes. The last row differs from the first only in its version.
    const Case cases[] = {
        {"JPEG intact", jpeg_rec, jpeg_coded, jpeg, 3, RESULT_OK},
        {"image intact", image_rec, image_coded, pixels, 3, RESULT_OK},
        {"JPEG coded bytes changed", jpeg_rec, flipped(jpeg_coded, jpeg_coded.size() / 2), jpeg, 3, RESULT_CORRUPTED},
        {"image coded bytes changed", image_rec, flipped(image_coded, image_coded.size() / 2), pixels, 3,
         RESULT_CORRUPTED},
        {"JPEG shorter than its coded length", jpeg_rec_short, jpeg_coded, jpeg_short, 3, RESULT_CORRUPTED},
        {"image shorter than its geometry", image_rec_short, image_coded, pixels_short, 3, RESULT_CORRUPTED},
        {"JPEG coded bytes read as an image", jpeg_as_image, jpeg_coded, jpeg, 3, RESULT_CORRUPTED},
        {"a coded record in version 2", jpeg_rec, jpeg_coded, jpeg, 2, RESULT_CORRUPTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes back;
        EXPECT_EQ(rebuild_archive_bytes(one_stream_container(c.rec, c.coded, c.stream, c.version), back), c.result);
    }
}

}  // namespace
