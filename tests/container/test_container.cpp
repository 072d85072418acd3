// test_container.cpp - container layout, writing and unpacking
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "container/container.h"
#include "container/section_codec.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds the contents before compression. Members stand in the order of the header's entries, which
// differs from the order in the file, where decoded comes before raw.
struct Sections {
    Bytes text, raw, decoded, commands;
};

// pdf_length: what the records add up to.
Bytes assemble(const Sections& s, uint64_t pdf_length) {
    MemFile text(s.text), raw(s.raw), decoded(s.decoded), commands(s.commands), text_bz, decoded_bz, out;
    // The sizes start at 0 and are filled in by section_compress below; the header needs these
    // compressed sizes, not those of the input.
    CompressedSection text_section{text_bz.get(), 0}, decoded_section{decoded_bz.get(), 0};
    EXPECT_EQ(section_compress(text.get(), text_bz.get(), s.text.size(), text_section.size, [](uint64_t) {}),
              SECTION_OK);
    EXPECT_EQ(section_compress(decoded.get(), decoded_bz.get(), s.decoded.size(), decoded_section.size,
                               [](uint64_t) {}),
              SECTION_OK);
    // Only the PDF's length and CRC are set here. The container CRC covers the assembled bytes, so
    // it cannot be known before container_assemble runs.
    Trailer pdf;
    pdf.pdf_length = pdf_length;
    pdf.pdf_crc = 0x12345678;
    EXPECT_EQ(container_assemble(text_section, decoded_section, raw.get(), s.raw.size(), commands.get(),
                              s.commands.size(), pdf, out.get()),
              RESULT_OK);
    return out.contents();
}

// The top byte is cast before its shift because it would otherwise be promoted to int, where a
// value of 0x80 or more shifted by 24 reaches the sign bit.
uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

struct Unpacked {
    UnpackResult result;
    // rest is whatever the input still holds after unpacking: the commands, then the trailer if
    // there is one.
    Bytes text, raw, decoded, rest;
};

// The survey has to succeed first, since unpacking relies on what it found. The first failure is
// returned as the result and leaves the byte vectors empty.
Unpacked unpack(const Bytes& container) {
    MemFile in(container), text, raw, decoded;
    ContainerSurvey survey;
    Unpacked u;
    u.result = container_survey(in.get(), survey);
    if (u.result == UNPACK_OK) u.result = container_unpack(in.get(), survey, text.get(), raw.get(), decoded.get());
    if (u.result == UNPACK_OK) {
        u.text = text.contents();
        u.raw = raw.contents();
        u.decoded = decoded.contents();
        uint8_t block[4096];
        // Reads on from where container_unpack left the input, without seeking, so rest also shows
        // that the position is at the first command byte.
        size_t n;
        while ((n = std::fread(block, 1, sizeof block, in.get())) > 0) u.rest.insert(u.rest.end(), block, block + n);
    }
    return u;
}

// Records that use every section exactly: 21 bytes of text, 16 raw, a stream of 10 stored
// bytes decoded to 23.
const Sections kSample{to_bytes("%PDF-1.4 literal text"), to_bytes("raw stream bytes"),
                       to_bytes("decoded stream contents"),
                       {0x01, 0x00, 0x15, 0x02, 0x00, 0x10, 0x5B, 0x00, 0x0A, 0x00, 0x17, 0x00}};
// A recode record counts with its 10 stored bytes, not the 23 they decode to, because the PDF
// holds the stream in its stored form.
constexpr uint64_t kSamplePdf = 21 + 16 + 10;

// Gives a container with no CRC over it, so a damaged byte has to be caught by the check on that
// particular field or section.
Bytes without_trailer(Bytes c) {
    c.resize(c.size() - TRAILER_SIZE);
    return c;
}

// The header is 7 signature bytes and four entries of 5 bytes, a flag and then a size, which makes
// 27. Flags are at 7, 12, 17 and 22, each size one byte further on. Entries run text, raw,
// decoded, commands, but the decoded section is stored ahead of the raw one.
TEST(Container, LayoutIsHeaderTextDecodedRawCommands) {
    const Bytes c = assemble(kSample, kSamplePdf);
    ASSERT_GE(c.size(), CONTAINER_HEADER_SIZE + TRAILER_SIZE);
    EXPECT_EQ(0, std::memcmp(c.data(), "\x7fKWX001", 7));
    const uint32_t size1 = le32(c, 8), size2 = le32(c, 13), size3 = le32(c, 18), size4 = le32(c, 23);
    EXPECT_EQ(c[7], SECTION_BZIP2);
    EXPECT_EQ(c[12], SECTION_STORED);
    EXPECT_EQ(c[17], SECTION_BZIP2);
    EXPECT_EQ(c[22], SECTION_STORED);
    EXPECT_EQ(size2, kSample.raw.size());
    EXPECT_EQ(size4, kSample.commands.size());
    EXPECT_EQ(c.size(), 27u + size1 + size2 + size3 + size4 + 20);
    // A bzip2 stream opens with "BZh" and its block size digit, here 7.
    EXPECT_EQ(0, std::memcmp(c.data() + 27, "BZh7", 4));
    EXPECT_EQ(0, std::memcmp(c.data() + 27 + size1, "BZh7", 4));
    // Raw bytes begin after both compressed sections, hence size1 + size3 in the offset although
    // raw is entry 2.
    EXPECT_EQ(Bytes(c.begin() + 27 + size1 + size3, c.begin() + 27 + size1 + size3 + size2), kSample.raw);
    EXPECT_EQ(Bytes(c.end() - 20 - size4, c.end() - 20), kSample.commands);
    // The trailer: "KWXT", the PDF's length and CRC, the CRC of all that precedes it.
    const Bytes tail(c.end() - 20, c.end());
    const uint32_t crc = crc_update(0, c.data(), c.size() - 20);
    EXPECT_EQ(tail, (Bytes{'K', 'W', 'X', 'T', 47, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12,
                           static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                           static_cast<uint8_t>(crc >> 24)}));
}

// A bzip2 stream of no data is 14 bytes: 4 of header, 6 of end marker and 4 of CRC. The empty raw
// section takes no bytes at all, and the commands still need their end record.
TEST(Container, EmptySectionsAreStillCompleteStreams) {
    const Bytes c = assemble({{}, {}, {}, {0x00}}, 0);
    EXPECT_EQ(le32(c, 8), 14u);
    EXPECT_EQ(le32(c, 13), 0u);
    EXPECT_EQ(le32(c, 18), 14u);
    EXPECT_EQ(c.size(), 27u + 14 + 14 + 1 + 20);
    const Unpacked u = unpack(c);
    ASSERT_EQ(u.result, UNPACK_OK);
    EXPECT_TRUE(u.text.empty() && u.raw.empty() && u.decoded.empty());
    // The trailer follows the end record in rest, so only the first byte is compared.
    EXPECT_EQ(Bytes(u.rest.begin(), u.rest.begin() + 1), Bytes{0x00});
}

TEST(Container, UnpackRestoresSectionsAndStopsAtCommands) {
    // Without a trailer (as written before there was one), signature digits and entry 4's
    // flag are not examined.
    Bytes c = without_trailer(assemble(kSample, kSamplePdf));
    // The same two edits in a container that keeps its trailer are refused, as UnpackRejectsDamage
    // shows, because there the CRC covers the header.
    c[4] = '9';
    c[22] = 7;
    for (const Bytes& container : {assemble(kSample, kSamplePdf), c}) {
        const Unpacked u = unpack(container);
        ASSERT_EQ(u.result, UNPACK_OK);
        EXPECT_EQ(u.text, kSample.text);
        EXPECT_EQ(u.raw, kSample.raw);
        EXPECT_EQ(u.decoded, kSample.decoded);
        // Compares just the length of the commands, as one of the two containers has 20 trailer
        // bytes after them.
        EXPECT_EQ(Bytes(u.rest.begin(), u.rest.begin() + kSample.commands.size()), kSample.commands);
    }
}

// Records that promise other totals than the sections hold, for containers without a trailer.
Sections with_commands(const Bytes& commands) {
    // Text, raw and decoded stay at 21, 16 and 23 bytes. Callers pass a PDF length that fits the
    // altered records: a text record of 0x14 gives 20 + 16 + 10 = 46. The trailer then agrees with
    // the records, leaving the mismatch with the sections to be detected.
    Sections s = kSample;
    s.commands = commands;
    return s;
}

// Cases built on bare test the structural checks, since no CRC is there to catch the change first.
// Cases built on good test the trailer and its CRC.
TEST(Container, UnpackRejectsDamage) {
    const Bytes good = assemble(kSample, kSamplePdf);
    const Bytes bare = without_trailer(good);
    const uint32_t size1 = le32(good, 8);
    // The helpers take the container by value, so each case starts from an undamaged copy.
    auto with = [](Bytes c, size_t at, uint8_t value) {
        c[at] = value;
        return c;
    };
    // Flipping a bit changes the byte whatever it held, which writing a fixed value would not
    // guarantee.
    auto flip = [](Bytes c, size_t at) {
        c[at] ^= 0x10;
        return c;
    };
    // Writes in the header's byte order, lowest byte first, so at 8 it replaces the size of entry
    // 1.
    auto set32 = [](Bytes c, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) c[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return c;
    };
    auto plus = [](Bytes c, const Bytes& more) {
        c.insert(c.end(), more.begin(), more.end());
        return c;
    };
    // Start of the raw section, past the header and both compressed sections.
    const size_t raw_at = 27 + size1 + le32(good, 18);
    const struct {
        const char* name;
        Bytes container;
    } cases[] = {
        {"shorter than a header", Bytes(good.begin(), good.begin() + 20)},
        {"header only", Bytes(good.begin(), good.begin() + 27)},
        {"entry 1 flag 2", with(bare, 7, 2)},
        {"entry 2 flag 1", with(bare, 12, 1)},
        {"entry 3 flag 0", with(bare, 17, 0)},
        {"size1 too small misplaces the decoded section", set32(bare, 8, size1 - 1)},
        {"size1 huge", set32(bare, 8, 0xFFFFFFFF)},
        {"raw section longer than the file", set32(bare, 13, 0x7FFFFFFF)},
        {"text stream damaged", flip(bare, 27 + 10)},
        {"cut inside the command section", Bytes(bare.begin(), bare.end() - 3)},
        // Nothing but a trailer may follow the command section.
        {"a byte after the end record", plus(bare, {0x00})},
        {"a trailer cut short", Bytes(good.begin(), good.end() - 1)},
        {"a trailer and a byte more", plus(good, {0x00})},
        {"a trailer of another name", with(good, good.size() - 20, 'k')},
        // The container CRC: a flip anywhere before the trailer, or in the CRC itself.
        {"signature digit changed", with(good, 4, '9')},
        {"entry 4 flag changed", with(good, 22, 7)},
        {"raw byte flipped", flip(good, raw_at + 3)},
        {"command length flipped", flip(good, good.size() - 20 - 5)},
        {"container CRC flipped", flip(good, good.size() - 1)},
        {"PDF length flipped", flip(good, good.size() - 16)},
        // Records and sections that disagree.
        {"text section longer than its records", assemble(with_commands({0x01, 0x00, 0x14, 0x02, 0x00, 0x10, 0x5B, 0x00, 0x0A, 0x00, 0x17, 0x00}), 46)},
        {"text section shorter than its records", assemble(with_commands({0x01, 0x00, 0x16, 0x02, 0x00, 0x10, 0x5B, 0x00, 0x0A, 0x00, 0x17, 0x00}), 48)},
        {"raw section longer than its records", assemble(with_commands({0x01, 0x00, 0x15, 0x02, 0x00, 0x0F, 0x5B, 0x00, 0x0A, 0x00, 0x17, 0x00}), 46)},
        {"decoded section longer than its records", assemble(with_commands({0x01, 0x00, 0x15, 0x02, 0x00, 0x10, 0x5B, 0x00, 0x0A, 0x00, 0x16, 0x00}), 47)},
        {"a recode record past the rebuild's buffers", assemble(with_commands({0x01, 0x00, 0x15, 0x02, 0x00, 0x10, 0x5B, 0x80, 0x00, 0xEA, 0x61, 0x00, 0x17, 0x00}), 21 + 16 + 60001)},
        {"a kind byte of no record", assemble(with_commands({0x01, 0x00, 0x15, 0x04, 0x02, 0x00, 0x10, 0x5B, 0x00, 0x0A, 0x00, 0x17, 0x00}), 47)},
        {"records after the end record", assemble(with_commands({0x01, 0x00, 0x15, 0x02, 0x00, 0x10, 0x00, 0x5B, 0x00, 0x0A, 0x00, 0x17, 0x00}), 37)},
        {"no end record", assemble(with_commands({0x01, 0x00, 0x15, 0x02, 0x00, 0x10, 0x5B, 0x00, 0x0A, 0x00, 0x17}), 47)},
        {"trailer length other than the records'", assemble(kSample, kSamplePdf + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Survey and unpack report damage with the same code, so a case does not tell which of
        // them refused it.
        EXPECT_EQ(unpack(c.container).result, UNPACK_CORRUPTED);
    }
}

// The limit applies to the whole file, with 27 bytes of header and 20 of trailer. The second line
// adds up to exactly 0x7FFFFFFF and fits; one byte more does not.
TEST(Container, SizeLimitIsBelowTwoGigabytes) {
    EXPECT_TRUE(container_fits(0, 0, 0, 1));
    EXPECT_TRUE(container_fits(0x7FFFFFFFu - 27 - 20 - 1, 0, 0, 1));
    EXPECT_FALSE(container_fits(0x7FFFFFFFu - 27 - 20, 0, 0, 1));
    EXPECT_FALSE(container_fits(0, 0x80000000u, 0, 1));
    EXPECT_FALSE(container_fits(0x40000000u, 0x40000000u, 0, 0));
    // In 64 bits this sum wraps round to 0xF0, so a plain addition of the sizes would let it pass.
    EXPECT_FALSE(container_fits(0, 0, 0xFFFFFFFFFFFFFFF0ull, 0x100));
}

// Entry n has its flag at 5n + 2 and its size in the four bytes after that. For entry 3 the flag
// is at 17 and the size runs from 18, the lowest byte, to 21, the highest.
TEST(Container, HeaderEntriesAreLittleEndianAtFiveNPlusTwo) {
    ContainerHeader h;
    header_set_entry(h, 3, 0x01020304u, SECTION_BZIP2);
    EXPECT_EQ(h.bytes[17], 1);
    EXPECT_EQ(h.bytes[18], 0x04);
    EXPECT_EQ(h.bytes[21], 0x01);
    uint32_t size = 0;
    // Starts at a value other than the expected flag, so the check fails unless header_get_entry
    // stores one.
    uint8_t flag = 9;
    header_get_entry(h, 3, size, flag);
    EXPECT_EQ(size, 0x01020304u);
    EXPECT_EQ(flag, SECTION_BZIP2);
}

}  // namespace
