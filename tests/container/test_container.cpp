// test_container.cpp - container layout, writing and unpacking
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "container/container.h"
#include "container/section_codec.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Sections {
    Bytes text, raw, decoded, commands;
};

Bytes assemble(const Sections& s) {
    MemFile text(s.text), raw(s.raw), decoded(s.decoded), commands(s.commands), text_bz, decoded_bz, out;
    CompressedSection text_section{text_bz.get(), 0}, decoded_section{decoded_bz.get(), 0};
    EXPECT_EQ(section_compress(text.get(), text_bz.get(), s.text.size(), text_section.size, [](uint64_t) {}),
              SECTION_OK);
    EXPECT_EQ(section_compress(decoded.get(), decoded_bz.get(), s.decoded.size(), decoded_section.size,
                               [](uint64_t) {}),
              SECTION_OK);
    EXPECT_EQ(container_assemble(text_section, decoded_section, raw.get(), s.raw.size(), commands.get(),
                              s.commands.size(), out.get()),
              RESULT_OK);
    return out.contents();
}

uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

struct Unpacked {
    UnpackResult result;
    Bytes text, raw, decoded, rest;
};

Unpacked unpack(const Bytes& container) {
    MemFile in(container), text, raw, decoded;
    ContainerHeader header;
    Unpacked u;
    u.result = container_unpack(in.get(), text.get(), raw.get(), decoded.get(), header);
    if (u.result == UNPACK_OK) {
        u.text = text.contents();
        u.raw = raw.contents();
        u.decoded = decoded.contents();
        uint8_t block[4096];
        size_t n;
        while ((n = std::fread(block, 1, sizeof block, in.get())) > 0) u.rest.insert(u.rest.end(), block, block + n);
    }
    return u;
}

const Sections kSample{to_bytes("%PDF-1.4 literal text"), to_bytes("raw stream bytes"),
                       to_bytes("decoded stream contents"), {0x01, 0x00, 0x05, 0x00}};

TEST(Container, LayoutIsHeaderTextDecodedRawCommands) {
    const Bytes c = assemble(kSample);
    ASSERT_GE(c.size(), CONTAINER_HEADER_SIZE);
    EXPECT_EQ(0, std::memcmp(c.data(), "\x7fKWX001", 7));
    const uint32_t size1 = le32(c, 8), size2 = le32(c, 13), size3 = le32(c, 18), size4 = le32(c, 23);
    EXPECT_EQ(c[7], SECTION_BZIP2);
    EXPECT_EQ(c[12], SECTION_STORED);
    EXPECT_EQ(c[17], SECTION_BZIP2);
    EXPECT_EQ(c[22], SECTION_STORED);
    EXPECT_EQ(size2, kSample.raw.size());
    EXPECT_EQ(size4, kSample.commands.size());
    EXPECT_EQ(c.size(), 27u + size1 + size2 + size3 + size4);
    EXPECT_EQ(0, std::memcmp(c.data() + 27, "BZh7", 4));
    EXPECT_EQ(0, std::memcmp(c.data() + 27 + size1, "BZh7", 4));
    EXPECT_EQ(Bytes(c.begin() + 27 + size1 + size3, c.begin() + 27 + size1 + size3 + size2), kSample.raw);
    EXPECT_EQ(Bytes(c.end() - size4, c.end()), kSample.commands);
}

TEST(Container, EmptySectionsAreStillCompleteStreams) {
    const Bytes c = assemble({{}, {}, {}, {0x00}});
    EXPECT_EQ(le32(c, 8), 14u);
    EXPECT_EQ(le32(c, 13), 0u);
    EXPECT_EQ(le32(c, 18), 14u);
    EXPECT_EQ(c.size(), 27u + 14 + 14 + 1);
    const Unpacked u = unpack(c);
    ASSERT_EQ(u.result, UNPACK_OK);
    EXPECT_TRUE(u.text.empty() && u.raw.empty() && u.decoded.empty());
    EXPECT_EQ(u.rest, Bytes{0x00});
}

TEST(Container, UnpackRestoresSectionsAndStopsAtCommands) {
    Bytes c = assemble(kSample);
    // Signature digits and entry 4 are not examined, and nothing after the commands is.
    c[4] = '9';
    c[22] = 7;
    c.push_back(0xEE);
    const Unpacked u = unpack(c);
    ASSERT_EQ(u.result, UNPACK_OK);
    EXPECT_EQ(u.text, kSample.text);
    EXPECT_EQ(u.raw, kSample.raw);
    EXPECT_EQ(u.decoded, kSample.decoded);
    Bytes expected_rest = kSample.commands;
    expected_rest.push_back(0xEE);
    EXPECT_EQ(u.rest, expected_rest);
}

TEST(Container, UnpackRejectsDamage) {
    const Bytes good = assemble(kSample);
    const uint32_t size1 = le32(good, 8);
    auto with = [&](size_t at, uint8_t value) {
        Bytes c = good;
        c[at] = value;
        return c;
    };
    auto set32 = [&](size_t at, uint32_t v) {
        Bytes c = good;
        for (int i = 0; i < 4; ++i) c[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return c;
    };
    const struct {
        const char* name;
        Bytes container;
    } cases[] = {
        {"shorter than a header", Bytes(good.begin(), good.begin() + 20)},
        {"header only", Bytes(good.begin(), good.begin() + 27)},
        {"entry 1 flag 2", with(7, 2)},
        {"entry 2 flag 1", with(12, 1)},
        {"entry 3 flag 0", with(17, 0)},
        {"size1 too small misplaces the decoded section", set32(8, size1 - 1)},
        {"size1 huge", set32(8, 0xFFFFFFFF)},
        {"raw section longer than the file", set32(13, 0x7FFFFFFF)},
        {"text stream damaged", with(27 + 10, static_cast<uint8_t>(good[27 + 10] ^ 0x40))},
        {"cut inside the raw section", Bytes(good.begin(), good.end() - 4 - 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unpack(c.container).result, UNPACK_CORRUPTED);
    }
}

TEST(Container, SizeLimitIsBelowTwoGigabytes) {
    EXPECT_TRUE(container_fits(0, 0, 0, 1));
    EXPECT_TRUE(container_fits(0x7FFFFFFFu - 27 - 1, 0, 0, 1));
    EXPECT_FALSE(container_fits(0x7FFFFFFFu - 27, 0, 0, 1));
    EXPECT_FALSE(container_fits(0, 0x80000000u, 0, 1));
    EXPECT_FALSE(container_fits(0x40000000u, 0x40000000u, 0, 0));
    EXPECT_FALSE(container_fits(0, 0, 0xFFFFFFFFFFFFFFF0ull, 0x100));
}

TEST(Container, HeaderEntriesAreLittleEndianAtFiveNPlusTwo) {
    ContainerHeader h;
    header_set_entry(h, 3, 0x01020304u, SECTION_BZIP2);
    EXPECT_EQ(h.bytes[17], 1);
    EXPECT_EQ(h.bytes[18], 0x04);
    EXPECT_EQ(h.bytes[21], 0x01);
    uint32_t size = 0;
    uint8_t flag = 9;
    header_get_entry(h, 3, size, flag);
    EXPECT_EQ(size, 0x01020304u);
    EXPECT_EQ(flag, SECTION_BZIP2);
}

}  // namespace
