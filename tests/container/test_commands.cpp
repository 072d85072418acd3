// test_commands.cpp - command records, merging and packed lengths
#include <gtest/gtest.h>

#include <vector>

#include "container/commands.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Values up to 32767 take two bytes, high byte first. Larger ones take four, with the top bit of
// the first byte set as the mark of the long form, which leaves 31 bits for the value. So 100000,
// or 0x000186A0, becomes 80 01 86 A0, and 32768 is the first value to need four bytes.
TEST(PackedLength, WritesGoldenBytes) {
    const struct {
        uint32_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00, 0x00}},
        {5, {0x00, 0x05}},
        {32767, {0x7F, 0xFF}},
        {32768, {0x80, 0x00, 0x80, 0x00}},
        {100000, {0x80, 0x01, 0x86, 0xA0}},
        {400000, {0x80, 0x06, 0x1A, 0x80}},
        {2147483647, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        MemFile f;
        ByteWriter w;
        ASSERT_TRUE(w.open(f.get()));
        write_packed_length(w, c.value);
        ASSERT_TRUE(w.flush());
        EXPECT_EQ(f.contents(), c.bytes);

        ByteReader r;
        // The reader works on the same file the writer has just filled, so the position has to
        // return to the first byte.
        f.rewind();
        ASSERT_TRUE(r.open(f.get()));
        uint32_t v = 0;
        ASSERT_TRUE(read_packed_length(r, v));
        EXPECT_EQ(v, c.value);
    }
}

// The top bit of the first byte alone tells the reader how many bytes to expect. A 5 in four bytes
// is therefore accepted although the writer would use two. The failing rows end after none, one of
// two, or three of four bytes.
TEST(PackedLength, ReaderAcceptsLongFormAndRejectsCutShort) {
    const struct {
        Bytes bytes;
        bool ok;
        uint32_t value;
    } cases[] = {
        {{0x80, 0x00, 0x00, 0x05}, true, 5},
        {{0x00, 0x05}, true, 5},
        {{}, false, 0},
        {{0x00}, false, 0},
        {{0x80, 0x00, 0x00}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        MemFile f(c.bytes);
        ByteReader r;
        ASSERT_TRUE(r.open(f.get()));
        uint32_t v = 0;
        EXPECT_EQ(read_packed_length(r, v), c.ok);
        // After a failed read the output value is not examined.
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// One call of the writer: cmd_set_recode when recode is set, else cmd_add.
struct Step {
    bool recode;
    uint8_t kind;
    uint32_t len;
    // Used by recode steps only; rows that go to cmd_add put 0 here.
    uint32_t decoded;
};

// Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions need a function that
// returns void.
Bytes run_steps(const std::vector<Step>& steps) {
    MemFile f;
    ByteWriter w;
    EXPECT_TRUE(w.open(f.get()));
    CmdWriter cmd;
    cmd_reset(cmd, w);
    for (const Step& s : steps) {
        if (s.recode)
            cmd_set_recode(cmd, s.kind, s.len, s.decoded, 0);
        else
            cmd_add(cmd, s.kind, s.len, 0);
    }
    // Must come before the flush: it completes a text run still open to merging and adds the
    // closing 0x00, which is the whole output when there were no steps.
    cmd_finish(cmd);
    EXPECT_TRUE(w.flush());
    return f.contents();
}

// Adjacent text adds up, so 5 and 7 give one record of 0x0C, while a raw or recode record ends the
// run. In the worked example the kind byte is 11 * 8 + 3 = 0x5B and the text after it is 1 + 9 +
// 40 = 50 = 0x32. Kinds 0 and 3 leave no bytes and do not split the text around them.
TEST(CommandWriter, MergesTextAndKeepsOtherRecordsApart) {
    const struct {
        const char* name;
        std::vector<Step> steps;
        Bytes bytes;
    } cases[] = {
        {"nothing", {}, {0x00}},
        {"text merges", {{false, OP_TEXT, 5, 0}, {false, OP_TEXT, 7, 0}}, {0x01, 0x00, 0x0C, 0x00}},
        {"raw never merges", {{false, OP_RAW, 5, 0}, {false, OP_RAW, 7, 0}}, {0x02, 0x00, 0x05, 0x02, 0x00, 0x07, 0x00}},
        {"recode", {{true, 211, 100, 1000}}, {0xD3, 0x00, 0x64, 0x03, 0xE8, 0x00}},
        {"zero length", {{false, OP_TEXT, 0, 0}}, {0x01, 0x00, 0x00, 0x00}},
        {"unknown kinds ignored", {{false, OP_TEXT, 1, 0}, {false, 3, 9, 0}, {false, 0, 9, 0}, {false, OP_TEXT, 1, 0}},
         {0x01, 0x00, 0x02, 0x00}},
        {"text after recode", {{true, 0x5B, 20, 1000}, {false, OP_TEXT, 1, 0}},
         {0x5B, 0x00, 0x14, 0x03, 0xE8, 0x01, 0x00, 0x01, 0x00}},
        // 75 bytes of text, a stream of 20 encoded bytes decoding to 1000 with setting 11,
        // then a line end, "endstream" and 40 bytes of text.
        {"worked example",
         {{false, OP_TEXT, 75, 0}, {true, 11 * 8 + 3, 20, 1000}, {false, OP_TEXT, 1, 0}, {false, OP_TEXT, 9, 0},
          {false, OP_TEXT, 40, 0}},
         {0x01, 0x00, 0x4B, 0x5B, 0x00, 0x14, 0x03, 0xE8, 0x01, 0x00, 0x32, 0x00}},
        // A run past 31 bits continues in a second record instead of wrapping.
        {"run beyond packed limit", {{false, OP_TEXT, 0x7FFFFFFF, 0}, {false, OP_TEXT, 2, 0}},
         {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x02, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_steps(c.steps), c.bytes);
    }
}

}  // namespace
