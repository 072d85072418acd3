// test_archive_format.cpp - archival container header and stream records: layout and damage
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/archive_format.h"
#include "container/lzma_section.h"

namespace {

// A header of any version with sizes beyond 32 bits and, from version 2, LZMA2 parameters
// other than version 1's.
ArchiveHeader sample_header(uint8_t version) {
    // The defaults matter as much as the values set here: each test starts from a header that
    // decodes without complaint and then changes one thing. Every number must therefore stay
    // inside the limits that archive_header_decode enforces, in each version from 1 to 4.
    ArchiveHeader h;
    h.version = version;
    // Each byte differs, so a swapped or truncated byte shows in the comparison. The value is also
    // far above the literal section's few hundred bytes at most, which the decoder needs, as a PDF
    // may not be shorter than its literal bytes.
    h.original_size = 0x0102030405060708ull;  // beyond 32 bits on purpose
    h.original_crc64 = 0xA1B2C3D4E5F60718ull;
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        // The fields are kind, dictionary, stored size, data size and stored CRC-32. Section 3,
        // for example, gets a dictionary of 4096 << 3 = 32 KiB, 2^33 + 3000 stored bytes and 233
        // data bytes. The smallest data size is 2, at section 0, because a records section of 1
        // byte is refused. The coder is left at its default, which encodes as LZMA2.
        h.sections[i] = SectionEntry{static_cast<uint8_t>(i), 4096u << i, 1000ull * i + (1ull << 33), 77ull * i + 2, 0xC0FFEE00u + i};
        // Version 1 keeps the default lc, lp and pb, and the round trip expects the decoder to
        // give these same defaults back.
        if (version >= 2) {
            // lc + lp may not exceed 4, and these two remainders keep to that: the largest case is
            // i = 3, with lc 3 and lp 1. A different modulus here could make the sample header
            // itself invalid.
            h.sections[i].lc = static_cast<uint8_t>(i % 4);
            h.sections[i].lp = static_cast<uint8_t>(i % 2);
            h.sections[i].pb = static_cast<uint8_t>(i % 5);
        }
    }
    return h;
}

// The versions whose header has an entry per section, encoded by archive_header_encode. The
// one-stream version has its own encoder and its own test below.
const uint8_t VERSIONS[] = {1, 2, 3, 4};

// Encodes a header, decodes it and compares field by field for each version. The expected section
// values are worked out again from the index, so an entry read from the wrong slot would not
// match.
TEST(ArchiveHeader, RoundTripsAndStartsWithItsMagic) {
    for (const uint8_t version : VERSIONS) {
        SCOPED_TRACE(int{version});
        const ArchiveHeader h = sample_header(version);
        // Room for the largest of the versions; archive_header_size gives the part of it that this
        // version fills, and the decoder is handed just that much.
        uint8_t bytes[ARCHIVE_HEADER_SIZE_MAX];
        archive_header_encode(h, bytes);
        // The magic is 7 bytes and the version is the eighth. The explicit length 7 leaves out the
        // literal's terminating zero, so that the version byte can follow directly.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 8), std::string("\x7fKWXARC", 7) + char(version));
        ArchiveHeader back;
        // An assertion and not an expectation, since the comparisons below mean nothing for a
        // header that was not decoded.
        ASSERT_EQ(archive_header_decode(bytes, archive_header_size(version), back), HEADER_OK);
        EXPECT_EQ(back.version, version);
        EXPECT_EQ(back.original_size, h.original_size);
        EXPECT_EQ(back.original_crc64, h.original_crc64);
        for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
            EXPECT_EQ(back.sections[i].dict_size, 4096u << i);
            EXPECT_EQ(back.sections[i].stored_size, 1000ull * i + (1ull << 33));
            EXPECT_EQ(back.sections[i].data_size, 77ull * i + 2);
            EXPECT_EQ(back.sections[i].stored_crc32, 0xC0FFEE00u + i);
            EXPECT_EQ(back.sections[i].coder, CODER_LZMA2);
            EXPECT_EQ(back.sections[i].lc, h.sections[i].lc);
            EXPECT_EQ(back.sections[i].lp, h.sections[i].lp);
            EXPECT_EQ(back.sections[i].pb, h.sections[i].pb);
        }
    }
}

// A one-stream header reads back, and one that declares what no such container can hold is
// refused although its check value is right: section data beyond the limit, data beyond what
// the stored bytes can give, stored bytes beyond what the data can take, an unknown coder.
TEST(ArchiveHeader, OneStreamHeadersRoundTripAndRefuseImpossibleSizes) {
    // literal is the data size of the literal section, stored the size of the one stream that
    // holds the data of all sections together.
    struct Case {
        const char* what;
        uint64_t literal, stored;
        uint8_t coder;
        HeaderResult result;
    };
    // The sound row has 40 + 700 + 200 = 940 data bytes in 300 stored ones. With 70000 literal
    // bytes the sum is 70240 from 50 stored bytes, over 1400 to one; with 5000 stored bytes the
    // stream is more than five times as long as its data. Both directions are bounded.
    const Case cases[] = {
        {"sound", 700, 300, CODER_CM, HEADER_OK},
        {"section beyond the limit", ARCHIVE_SOLID_DATA_MAX + 1, 60000, CODER_CM, HEADER_BAD},
        {"no stored bytes", 700, 0, CODER_CM, HEADER_BAD},
        {"more data than any stream gives", 70000, 50, CODER_CM, HEADER_BAD},
        {"more stored bytes than data can take", 700, 5000, CODER_CM, HEADER_BAD},
        {"LZMA2", 700, 300, CODER_LZMA2, HEADER_BAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveHeader h;
        h.version = ARCHIVE_VERSION_SOLID;
        h.original_size = 900;
        h.original_crc64 = 0xA1B2C3D4E5F60718ull;
        // In this version a section contributes its data size alone. Coder, stored size and stored
        // CRC-32 exist once, in h.solid, because the sections share one stream.
        h.sections[SECTION_RECORDS].data_size = 40;
        h.sections[SECTION_LITERAL].data_size = c.literal;
        h.sections[SECTION_CONTENT].data_size = 200;
        h.solid.coder = c.coder;
        h.solid.stored_size = c.stored;
        h.solid.stored_crc32 = 0x01020304u;
        uint8_t bytes[ARCHIVE_SOLID_HEADER_SIZE_MAX];
        // The encoder returns the length it wrote, as this header has no fixed size; the buffer is
        // merely large enough for the longest one. It encodes the impossible sizes as given, so
        // refusing them is the decoder's work.
        const size_t n = archive_solid_header_encode(h, bytes);
        ArchiveHeader back;
        ASSERT_EQ(archive_header_decode(bytes, n, back), c.result);
        // The refused rows end here, because a header that was not accepted has no fields worth
        // comparing.
        if (c.result != HEADER_OK) continue;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 8), std::string("\x7fKWXARC", 7) + char(ARCHIVE_VERSION_SOLID));
        // The decoder must report the header's length itself: that is where the stream starts, and
        // it depends on the sizes written.
        EXPECT_EQ(back.solid.header_size, n);
        EXPECT_EQ(back.original_size, 900u);
        EXPECT_EQ(back.original_crc64, h.original_crc64);
        EXPECT_EQ(back.solid.stored_size, c.stored);
        EXPECT_EQ(back.solid.stored_crc32, 0x01020304u);
        for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) EXPECT_EQ(back.sections[i].data_size, h.sections[i].data_size);
        // With one byte missing the header counts as damaged, even though everything before that
        // byte is right.
        EXPECT_EQ(archive_header_decode(bytes, n - 1, back), HEADER_BAD);
    }
}

// Version 2's section entry, field by field.
TEST(ArchiveHeader, VersionTwoEntryGoldenBytes) {
    // Fixes the byte layout, which a round trip alone cannot do: an encoder and a decoder changed
    // in the same wrong way would still agree with each other, but would no longer read existing
    // containers.
    ArchiveHeader h = sample_header(2);
    // The two sizes and the CRC have easily recognised bytes, so the expected entry below shows
    // the little-endian order: 0x33445566 is written as 66 55 44 33.
    h.sections[0] = SectionEntry{0, 0x00800000u, 0x11, 0x22, 0x33445566u};
    h.sections[0].lc = 1;
    h.sections[0].pb = 2;
    uint8_t bytes[ARCHIVE_V2_HEADER_SIZE];
    archive_header_encode(h, bytes);
    // Entries start at byte 24: 8 bytes of magic and version, then 16 more, the room of the 64-bit
    // PDF size and CRC-64.
    const std::vector<uint8_t> entry(bytes + 24, bytes + 24 + ARCHIVE_V2_SECTION_ENTRY_SIZE);
    // An entry adds up to 30 bytes: kind and coder 2, parameters 8, the two sizes 16 and the CRC
    // 4. The property byte packs three values as (pb * 5 + lp) * 9 + lc, here 91.
    const std::vector<uint8_t> want = {
        0,                       // kind
        1,                       // coder: LZMA2
        (2 * 5 + 0) * 9 + 1,     // properties: lc=1 lp=0 pb=2
        0, 0, 0x80, 0,           // dictionary 8 MiB
        0, 0, 0,                 // unused parameter bytes
        0x11, 0, 0, 0, 0, 0, 0, 0,  // stored size
        0x22, 0, 0, 0, 0, 0, 0, 0,  // data size
        0x66, 0x55, 0x44, 0x33,     // stored CRC-32
    };
    EXPECT_EQ(entry, want);

    // The dictionary size is 0, below the 4 KiB that LZMA2 needs, yet the header decodes: a CM
    // entry does not write it, and its own parameters take the same 8 bytes.
    h.sections[1] = SectionEntry{1, 0, 0x11, 0x22, 0x33445566u};
    h.sections[1].coder = CODER_CM;
    h.sections[1].cm.part_log = 20;
    h.sections[1].cm.mem_log = 5;
    archive_header_encode(h, bytes);
    // The second entry follows the first without a gap, at 24 + 30 = 54.
    const size_t at = 24 + ARCHIVE_V2_SECTION_ENTRY_SIZE;
    // Ten bytes cover kind, coder and the 8 parameter bytes. The sizes and the CRC after them are
    // laid out as in the entry above.
    const std::vector<uint8_t> cm_entry(bytes + at, bytes + at + 10);
    const std::vector<uint8_t> cm_want = {
        1,                 // kind
        2,                 // coder: CM
        20,                // parts of 1 MiB
        5,                 // tables of at most 32 MiB
        0, 0, 0, 0, 0, 0,  // unused parameter bytes
    };
    EXPECT_EQ(cm_entry, cm_want);
    ArchiveHeader back;
    // Decodes the bytes just compared, to show that the coder byte decides how the parameter bytes
    // are read.
    ASSERT_EQ(archive_header_decode(bytes, sizeof bytes, back), HEADER_OK);
    EXPECT_EQ(back.sections[1].coder, CODER_CM);
    EXPECT_EQ(back.sections[1].cm.part_log, 20);
    EXPECT_EQ(back.sections[1].cm.mem_log, 5);
}

// Each position of the header is tested twice: with one bit changed there, and with the header cut
// off just before it. A byte that neither the check value nor a field check covered would show up
// here by its position.
TEST(ArchiveHeader, EveryChangedByteAndEveryShortHeaderIsRefused) {
    for (const uint8_t version : VERSIONS) {
        SCOPED_TRACE(int{version});
        const size_t size = archive_header_size(version);
        uint8_t good[ARCHIVE_HEADER_SIZE_MAX];
        archive_header_encode(sample_header(version), good);
        for (size_t at = 0; at < size; ++at) {
            SCOPED_TRACE(at);
            std::vector<uint8_t> bad(good, good + size);
            // One bit is flipped in a fresh copy, so changes never add up. At position 7 the
            // versions 1 to 4 become 9 to 12, which must be recognised before the check value is
            // tested, or a later format would be reported as damage.
            bad[at] ^= 0x08;
            ArchiveHeader h;
            // A changed version byte (9 to 12) is a later format; any other change is damage.
            EXPECT_EQ(archive_header_decode(bad.data(), bad.size(), h), at == 7 ? HEADER_NEW_VERSION : HEADER_BAD);
            // The lengths run from 0 to size - 1. Even the empty header gives HEADER_BAD, and so
            // does one cut after the version byte, although its start is valid.
            EXPECT_EQ(archive_header_decode(good, at, h), HEADER_BAD);
        }
    }
}

// Sizes that no section or PDF can have are damage, whatever the header's CRC says.
TEST(ArchiveHeader, SizesNoContainerCanHaveAreRefused) {
    // Each row changes a sample header through edit, a plain function pointer, which is why the
    // lambdas in the table capture nothing.
    struct Case {
        const char* name;
        void (*edit)(ArchiveHeader&);
        HeaderResult result;
        uint8_t version;  // 0: every version; 1: version 1; 2: versions 2 to 4
    };
    // Most limits come in pairs, the largest accepted value and the one just beyond it, so a bound
    // that is off by one fails a row. In the row past 64 bits, one stored size leaves room for 300
    // more bytes while every other section has at least 2^33, so a plain sum would wrap to a
    // small, plausible number. The empty section is refused for having no stored bytes, as LZMA2
    // ends even an empty stream with a control byte.
    const Case cases[] = {
        {"the most data LZMA2 gives", [](ArchiveHeader& h) { h.sections[4].data_size = h.sections[4].stored_size * LZMA2_RATIO_MAX; }, HEADER_OK, 0},
        {"a byte more", [](ArchiveHeader& h) { h.sections[4].data_size = h.sections[4].stored_size * LZMA2_RATIO_MAX + 1; }, HEADER_BAD, 0},
        {"data from no stored bytes", [](ArchiveHeader& h) { h.sections[6].stored_size = 0; }, HEADER_BAD, 0},
        {"an empty section of no bytes", [](ArchiveHeader& h) { h.sections[6] = SectionEntry{6, 4096, 0, 0, 0}; }, HEADER_BAD, 0},
        {"stored sizes past 64 bits", [](ArchiveHeader& h) { h.sections[5].stored_size = UINT64_MAX - 300; }, HEADER_BAD, 0},
        {"dictionary of a chunk", [](ArchiveHeader& h) { h.sections[2].dict_size = LZMA_DICT_MAX; }, HEADER_OK, 1},
        {"dictionary beyond a chunk", [](ArchiveHeader& h) { h.sections[2].dict_size = LZMA_DICT_MAX * 2; }, HEADER_BAD, 1},
        {"the largest dictionary", [](ArchiveHeader& h) { h.sections[2].dict_size = LZMA_V2_DICT_MAX; }, HEADER_OK, 2},
        {"a dictionary beyond it", [](ArchiveHeader& h) { h.sections[2].dict_size = LZMA_V2_DICT_MAX + 1; }, HEADER_BAD, 2},
        {"lc + lp of 4", [](ArchiveHeader& h) { h.sections[3].lc = 3; h.sections[3].lp = 1; }, HEADER_OK, 2},
        {"lc + lp beyond 4", [](ArchiveHeader& h) { h.sections[3].lc = 4; h.sections[3].lp = 1; }, HEADER_BAD, 2},
        {"the context-mixing coder", [](ArchiveHeader& h) { h.sections[1].coder = CODER_CM; }, HEADER_OK, 2},
        {"the most data CM gives", [](ArchiveHeader& h) { h.sections[4].coder = CODER_CM; h.sections[4].data_size = h.sections[4].stored_size * CM_RATIO_MAX; }, HEADER_OK, 2},
        {"a byte more from CM", [](ArchiveHeader& h) { h.sections[4].coder = CODER_CM; h.sections[4].data_size = h.sections[4].stored_size * CM_RATIO_MAX + 1; }, HEADER_BAD, 2},
        {"CM without data", [](ArchiveHeader& h) { h.sections[6].coder = CODER_CM; h.sections[6].data_size = 0; }, HEADER_BAD, 2},
        {"CM parts too large", [](ArchiveHeader& h) { h.sections[2].coder = CODER_CM; h.sections[2].cm.part_log = CM_PART_LOG_MAX + 1; }, HEADER_BAD, 2},
        {"CM tables too large", [](ArchiveHeader& h) { h.sections[2].coder = CODER_CM; h.sections[2].cm.mem_log = CM_SECTION_MEM_LOG_MAX + 1; }, HEADER_BAD, 2},
        {"no coder", [](ArchiveHeader& h) { h.sections[1].coder = 0; }, HEADER_BAD, 2},
        {"dictionary below 4 KiB", [](ArchiveHeader& h) { h.sections[2].dict_size = 2048; }, HEADER_BAD, 0},
        {"records without room for END", [](ArchiveHeader& h) { h.sections[SECTION_RECORDS].data_size = 1; }, HEADER_BAD, 0},
        {"a PDF as long as its literal bytes", [](ArchiveHeader& h) { h.original_size = h.sections[SECTION_LITERAL].data_size; }, HEADER_OK, 0},
        {"a PDF shorter than its literal bytes", [](ArchiveHeader& h) { h.original_size = h.sections[SECTION_LITERAL].data_size - 1; }, HEADER_BAD, 0},
    };
    for (const uint8_t version : VERSIONS) {
        for (const Case& c : cases) {
            // Skips a row when exactly one of the row and the header is of version 1. A row marked
            // 2 runs for header version 3, since both comparisons are false, and is skipped for
            // version 1. A row marked 0 is never skipped.
            if (c.version && (c.version == 1) != (version == 1)) continue;
            SCOPED_TRACE(std::string(c.name) + " in version " + std::to_string(version));
            ArchiveHeader h = sample_header(version);
            // The edit comes before encoding, so the header's check value is computed over the
            // impossible sizes and is right. A refusal can then come only from the checks on the
            // sizes themselves.
            c.edit(h);
            uint8_t bytes[ARCHIVE_HEADER_SIZE_MAX];
            archive_header_encode(h, bytes);
            ArchiveHeader back;
            EXPECT_EQ(archive_header_decode(bytes, archive_header_size(version), back), c.result);
        }
    }
}

// Eight bytes are all the decoder gets, so it must judge the version before it asks for the rest
// of the header: how long a later header is, this code cannot know.
TEST(ArchiveHeader, ALaterVersionIsToldApartWhateverFollows) {
    const uint8_t later[] = {0x7f, 'K', 'W', 'X', 'A', 'R', 'C', 7};
    ArchiveHeader h;
    EXPECT_EQ(archive_header_decode(later, sizeof later, h), HEADER_NEW_VERSION);
    // The version is filled in although decoding stopped, so a caller can say which format it met.
    EXPECT_EQ(h.version, 7);
    // Version 0 is below the first version and so no later format; it counts as damage.
    const uint8_t zero[] = {0x7f, 'K', 'W', 'X', 'A', 'R', 'C', 0};
    EXPECT_EQ(archive_header_decode(zero, sizeof zero, h), HEADER_BAD);
}

// The starting point for many of the record tests. Its encoding has 15 bytes: 2 for the literal
// count, 1 each for transform and group, 6 for the stored size, 1 for the data size and 4 for the
// zlib parameters. The bad-field test below patches bytes by these positions, so changing a size
// here can move them.
StreamRecord zlib_record() {
    StreamRecord r;
    r.literal_before = 300;
    r.transform = TRANSFORM_ZLIB_EXACT;
    r.group = SECTION_FONTS;
    // Numbers are written 7 bits to a byte, lowest first, with the top bit set on all but the
    // last. 2^40 takes five bytes 0x80 for 35 zero bits and then 0x20, which is bit 5 of the sixth
    // group.
    r.stored_size = 1ull << 40;
    r.data_size = 5;
    // In order: level, window bits, memLevel and strategy. Each is written as one byte at the end
    // of the record.
    r.zlib = ZlibParams{9, 12, 7, 1};
    return r;
}

// Compares each kind of record with its exact bytes, then decodes them again. Which fields are
// written depends on the transform, and the decoder must restore the omitted ones from those it
// has.
TEST(StreamRecords, GoldenBytesAndRoundTrips) {
    struct Case {
        const char* name;
        StreamRecord rec;
        std::vector<uint8_t> bytes;
    };
    // The transform is left at its default, which is the end mark. Such a record has a literal
    // count and a transform and nothing else. 127 is the largest number that fits in one byte.
    StreamRecord end;
    end.literal_before = 127;
    StreamRecord found;
    // 128 is the first number to need two bytes, 0x80 0x01.
    found.literal_before = 128;
    found.transform = TRANSFORM_AS_FOUND;
    found.group = SECTION_BINARY;
    found.stored_size = 3;
    // Bytes kept as found have equal stored and data sizes, so the record writes 3 once and the
    // decoder has to fill in both.
    found.data_size = 3;
    StreamRecord recon;
    recon.transform = TRANSFORM_DEFLATE_RECONSTRUCTED;
    recon.group = SECTION_IMAGES;
    recon.stored_size = 2;
    recon.data_size = 300;
    // Corrections are counted apart from the data and come last in the record, as the single byte
    // 0x07.
    recon.corrections_size = 7;
    StreamRecord type1 = zlib_record();
    type1.transform = TRANSFORM_ZLIB_TYPE1;
    type1.stored_size = 1;
    StreamRecord lzw;
    lzw.transform = TRANSFORM_LZW_EXACT;
    lzw.group = SECTION_OTHER;
    lzw.stored_size = 4;
    lzw.data_size = 9;
    lzw.lzw_margin = 10;
    lzw.lzw_early_change = 0;
    StreamRecord jpeg;
    jpeg.transform = TRANSFORM_CODED;
    jpeg.group = SECTION_BINARY;
    jpeg.stored_size = 5;
    // As with bytes kept as found, the data size of a coded JPEG is not written. The decoder must
    // set it to the stored size, 5.
    jpeg.data_size = 5;
    jpeg.coder = DATA_CODER_JPEG;
    jpeg.coded_size = 3;
    // Copied from the zlib record for its four zlib parameters, which this transform writes after
    // the coded size.
    StreamRecord image = zlib_record();
    image.literal_before = 1;
    image.transform = TRANSFORM_CODED_ZLIB;
    image.group = SECTION_BINARY;
    image.stored_size = 4;
    image.data_size = 300;
    image.coder = DATA_CODER_IMAGE;
    image.coded_size = 9;
    // Takes stored size 2, data size 300 and 7 correction bytes from recon. Coding the data adds
    // the coder and the coded size to the record.
    StreamRecord image_recon = recon;
    image_recon.transform = TRANSFORM_CODED_RECONSTRUCTED;
    image_recon.group = SECTION_BINARY;
    image_recon.coder = DATA_CODER_IMAGE;
    image_recon.coded_size = 4;
    const std::vector<Case> cases = {
        {"end", end, {0x7F, 0x00}},
        // literal, transform, group, stored, coder, [data], coded, [corrections | zlib]
        {"coded JPEG", jpeg, {0x00, 0x06, 0x06, 0x05, 0x02, 0x03}},
        {"coded image, zlib", image, {0x01, 0x07, 0x06, 0x04, 0x01, 0xAC, 0x02, 0x09, 9, 12, 7, 1}},
        {"coded image, reconstructed", image_recon, {0x00, 0x08, 0x06, 0x02, 0x01, 0xAC, 0x02, 0x04, 0x07}},
        {"lzw", lzw, {0x00, 0x05, 0x05, 0x04, 0x09, 10, 0}},
        {"reconstructed", recon, {0x00, 0x03, 0x04, 0x02, 0xAC, 0x02, 0x07}},
        {"type 1", type1, {0xAC, 0x02, 0x04, 0x03, 0x01, 0x05, 9, 12, 7, 1}},
        {"as found", found, {0x80, 0x01, 0x01, 0x06, 0x03}},
        {"zlib", zlib_record(), {0xAC, 0x02, 0x02, 0x03, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x05, 9, 12, 7, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out;
        record_encode(c.rec, out);
        EXPECT_EQ(out, c.bytes);
        StreamRecord back;
        size_t used = 0;
        ASSERT_EQ(record_decode(out.data(), out.size(), back, used), RECORD_OK);
        // used tells a reader where the next record starts, so it must be the full length here.
        EXPECT_EQ(used, out.size());
        EXPECT_EQ(back.literal_before, c.rec.literal_before);
        EXPECT_EQ(back.transform, c.rec.transform);
        EXPECT_EQ(back.stored_size, c.rec.stored_size);
        EXPECT_EQ(back.data_size, c.rec.data_size);
        EXPECT_EQ(back.corrections_size, c.rec.corrections_size);
        EXPECT_EQ(back.coder, c.rec.coder);
        EXPECT_EQ(back.coded_size, c.rec.coded_size);
        // What a record takes from its section: the coded bytes where a coder was applied,
        // otherwise the data itself. For the coded image this is 9 and not 300.
        EXPECT_EQ(record_group_bytes(back), transform_is_coded(c.rec.transform) ? c.rec.coded_size : c.rec.data_size);
        // A record cut anywhere, down to nothing, is RECORD_SHORT and not RECORD_BAD. A caller can
        // thus tell a record that needs more bytes from one that is damaged.
        for (size_t n = 0; n < out.size(); ++n) EXPECT_EQ(record_decode(out.data(), n, back, used), RECORD_SHORT) << n;
    }
}

TEST(StreamRecords, BadFieldsAreRefused) {
    std::vector<uint8_t> good;
    record_encode(zlib_record(), good);
    // at is a byte position in the encoded zlib record, and value is what replaces the byte there.
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
    };
    // The positions follow from the 15-byte encoding: transform at 2, group at 3, stored size at 4
    // to 9, data size at 10, then level, window bits, memLevel and strategy at 11 to 14. Stream
    // data may not claim to come from the sections of records or literal text.
    const Case cases[] = {
        {"unknown transform", 2, 9},
        {"group of the records", 3, SECTION_RECORDS},
        {"group of the literal text", 3, SECTION_LITERAL},
        {"group past the table", 3, ARCHIVE_SECTION_COUNT},
        {"level 10", 11, 10},
        {"window bits 8", 12, 8},
        {"window bits 16", 12, 16},
        {"memLevel 0", 13, 0},
        {"strategy 2", 14, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        bad[c.at] = c.value;
        StreamRecord r;
        size_t used;
        EXPECT_EQ(record_decode(bad.data(), bad.size(), r, used), RECORD_BAD);
    }
    // A number spelt with a redundant zero byte, and one beyond 64 bits.
    const std::vector<std::vector<uint8_t>> numbers = {{0x80, 0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00}};
    // Both start with the literal count and end in a 0, the end mark's transform, so the number is
    // what makes them bad. 0x80 0x00 spells 0 in two bytes. In the longer one, nine bytes fill 63
    // bits and the tenth may add only bit 63, while 0x02 would be bit 64.
    for (const auto& n : numbers) {
        StreamRecord r;
        size_t used;
        EXPECT_EQ(record_decode(n.data(), n.size(), r, used), RECORD_BAD);
    }
    // Streams the rebuild would have to hold beyond its memory.
    StreamRecord big;
    big.transform = TRANSFORM_DEFLATE_RECONSTRUCTED;
    big.group = SECTION_CONTENT;
    // One byte over what may be held, with a stored size almost as large, so the ratio bound of a
    // deflate stream is not what refuses the record.
    big.data_size = HELD_DATA_MAX + 1;
    big.stored_size = HELD_DATA_MAX;
    std::vector<uint8_t> out;
    record_encode(big, out);
    StreamRecord r;
    size_t used;
    EXPECT_EQ(record_decode(out.data(), out.size(), r, used), RECORD_BAD);
}

// A deflate stream gives at most 258 bytes per two bits.
TEST(StreamRecords, DataNoDeflateStreamGivesIsRefused) {
    // The sizes are tried on both sides of the ratio bound, and a transform without that bound is
    // tried too.
    struct Case {
        StreamTransform transform;
        uint64_t stored, data;
        RecordResult result;
    };
    // Four times two bits fit in a byte, so the bound is 4 * 258 = 1032 data bytes per stored
    // byte. The row with 2^62 stored bytes guards the arithmetic: 1032 * 2^62 is a multiple of
    // 2^64, so a product in 64 bits would wrap to 0 and wrongly refuse the record. With no stored
    // bytes, even one data byte is too much.
    const Case cases[] = {
        {TRANSFORM_ZLIB_EXACT, 1000, 1000 * DEFLATE_RATIO_MAX, RECORD_OK},
        {TRANSFORM_ZLIB_EXACT, 1000, 1000 * DEFLATE_RATIO_MAX + 1, RECORD_BAD},
        {TRANSFORM_ZLIB_EXACT, 0, 1, RECORD_BAD},
        {TRANSFORM_ZLIB_EXACT, 1ull << 62, UINT64_MAX, RECORD_OK},
        {TRANSFORM_DEFLATE_RECONSTRUCTED, 2, 2 * DEFLATE_RATIO_MAX, RECORD_OK},
        {TRANSFORM_DEFLATE_RECONSTRUCTED, 2, 2 * DEFLATE_RATIO_MAX + 1, RECORD_BAD},
        // LZW and Type 1 data are held whole, so bounded anyway.
        {TRANSFORM_LZW_EXACT, 1, 5000, RECORD_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        // Transform and sizes are replaced and the rest is kept, so the zlib rows still have valid
        // parameters.
        StreamRecord rec = zlib_record();
        rec.transform = c.transform;
        rec.stored_size = c.stored;
        rec.data_size = c.data;
        std::vector<uint8_t> out;
        record_encode(rec, out);
        StreamRecord back;
        size_t used = 0;
        EXPECT_EQ(record_decode(out.data(), out.size(), back, used), c.result);
    }
}

// The coded transforms: only from version 3, only with a known coder, and never more than the
// rebuild holds whole.
TEST(StreamRecords, CodedRecordsBeyondTheirVersionOrLimitsAreRefused) {
    // coder is a plain byte, so a row can name a coder that does not exist, such as 3. version is
    // the container version that the record is said to come from.
    struct Case {
        const char* name;
        StreamTransform transform;
        uint8_t coder;
        uint64_t stored, data, coded;
        uint8_t version;
        RecordResult result;
    };
    // The first row sits exactly on the limits for image data and coded bytes and must pass. The
    // rows after it each step over a limit, name a wrong coder or use an older version. The JPEG
    // row puts the excess in the stored size, as that is the size a JPEG record writes.
    const Case cases[] = {
        {"image", TRANSFORM_CODED_ZLIB, DATA_CODER_IMAGE, 1u << 20, HELD_IMAGE_MAX, HELD_DATA_MAX, 3, RECORD_OK},
        {"in version 2", TRANSFORM_CODED_ZLIB, DATA_CODER_IMAGE, 100, 1000, 10, 2, RECORD_BAD},
        {"in version 1", TRANSFORM_CODED, DATA_CODER_JPEG, 100, 100, 10, 1, RECORD_BAD},
        {"no coder", TRANSFORM_CODED, DATA_CODER_NONE, 100, 100, 10, 3, RECORD_BAD},
        {"unknown coder", TRANSFORM_CODED, 3, 100, 100, 10, 3, RECORD_BAD},
        {"coded bytes beyond what is held", TRANSFORM_CODED, DATA_CODER_JPEG, 100, 100, HELD_DATA_MAX + 1, 3, RECORD_BAD},
        {"image beyond what is held", TRANSFORM_CODED_ZLIB, DATA_CODER_IMAGE, 1u << 20, HELD_IMAGE_MAX + 1, 10, 3,
         RECORD_BAD},
        {"JPEG file beyond what is held", TRANSFORM_CODED, DATA_CODER_JPEG, HELD_DATA_MAX + 1, 0, 10, 3, RECORD_BAD},
        {"image data no deflate stream gives", TRANSFORM_CODED_ZLIB, DATA_CODER_IMAGE, 1, DEFLATE_RATIO_MAX + 1, 10, 3,
         RECORD_BAD},
        {"reconstruction beyond what is held", TRANSFORM_CODED_RECONSTRUCTED, DATA_CODER_IMAGE, HELD_DATA_MAX + 1,
         HELD_DATA_MAX, 10, 3, RECORD_BAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRecord rec = zlib_record();
        rec.transform = c.transform;
        rec.group = SECTION_BINARY;
        rec.coder = static_cast<DataCoder>(c.coder);
        rec.stored_size = c.stored;
        rec.data_size = c.data;
        rec.coded_size = c.coded;
        std::vector<uint8_t> out;
        record_encode(rec, out);
        StreamRecord back;
        size_t used = 0;
        // The version is passed explicitly here. The golden-byte test leaves it out and still gets
        // coded records accepted, so the default does not stand for an old version.
        EXPECT_EQ(record_decode(out.data(), out.size(), back, used, c.version), c.result);
    }
}

TEST(RecordTally, RecordsTakeEverySectionByteAndGiveThePdfItsLength) {
    // Only the sizes that the tally works with are set. The records below use them up exactly:
    // literal 4 + 0 + 5 + 1 = 10, content 60 + 40 = 100, binary 15 + 5 = 20. The last 5 are the
    // corrections, which are taken from the binary section whatever the record's own group is.
    ArchiveHeader h;
    h.sections[SECTION_LITERAL].data_size = 10;
    h.sections[SECTION_CONTENT].data_size = 100;
    h.sections[SECTION_BINARY].data_size = 20;
    // The PDF consists of the literal bytes and the stored, not the decoded, size of each stream:
    // 10 + 40 + 15 + 30 = 95.
    h.original_size = 10 + 40 + 15 + 30;
    auto rec = [](uint64_t before, StreamTransform t, uint8_t group, uint64_t stored, uint64_t data, uint64_t corrections) {
        StreamRecord r;
        r.literal_before = before;
        r.transform = t;
        r.group = group;
        r.stored_size = stored;
        r.data_size = data;
        r.corrections_size = corrections;
        return r;
    };
    const StreamRecord zlib = rec(4, TRANSFORM_ZLIB_EXACT, SECTION_CONTENT, 40, 60, 0);
    const StreamRecord found = rec(0, TRANSFORM_AS_FOUND, SECTION_BINARY, 15, 15, 0);
    const StreamRecord recon = rec(5, TRANSFORM_DEFLATE_RECONSTRUCTED, SECTION_CONTENT, 30, 40, 5);
    const StreamRecord end = rec(1, TRANSFORM_END, SECTION_BINARY, 0, 0, 0);
    // Takes the record by value and returns the changed copy, so the four base records stay as
    // they are for the next row.
    auto with = [](StreamRecord r, uint64_t StreamRecord::*field, uint64_t v) {
        r.*field = v;
        return r;
    };
    struct Case {
        const char* name;
        std::vector<StreamRecord> records;
        bool added, complete;
    };
    // Too many bytes make add() fail at once, while too few can be seen only at the end, through
    // complete(). In the last row the sum would wrap to 54 in 64 bits, so the tally must refuse
    // the record and not rely on the total.
    const Case cases[] = {
        {"all taken", {zlib, found, recon, end}, true, true},
        {"a literal byte left", {zlib, found, recon, with(end, &StreamRecord::literal_before, 0)}, true, false},
        {"a literal byte too many", {zlib, found, recon, with(end, &StreamRecord::literal_before, 2)}, false, false},
        {"a group byte left", {zlib, found, with(recon, &StreamRecord::data_size, 39), end}, true, false},
        {"a group byte too many", {zlib, found, with(recon, &StreamRecord::data_size, 41), end}, false, false},
        {"a correction byte too many", {zlib, found, with(recon, &StreamRecord::corrections_size, 6), end}, false, false},
        {"a PDF byte short", {zlib, found, with(recon, &StreamRecord::stored_size, 29), end}, true, false},
        {"a PDF byte too many", {zlib, found, with(recon, &StreamRecord::stored_size, 31), end}, false, false},
        {"sizes that wrap around", {with(zlib, &StreamRecord::stored_size, UINT64_MAX), found, recon, end}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordTally tally(h);
        bool added = true;
        // Once a record is refused, add() is not called again, because && stops at the first
        // false.
        for (const StreamRecord& r : c.records) added = added && tally.add(r);
        EXPECT_EQ(added, c.added);
        // complete() is asked only after every record was accepted; a refused record has already
        // settled the result.
        if (added) {
            EXPECT_EQ(tally.complete(), c.complete);
        }
    }
}

}  // namespace
