// test_rebuilder.cpp - the command interpreter: runs, re-encoding, padding and damage
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codecs/codec_dispatch.h"
#include "codecs/internal_error.h"
#include "container/commands.h"
#include "rebuilder/rebuilder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What one run_commands call left behind. The output is kept for failed runs too, so that partial
// output can be compared as well as the result.
struct Interpreted {
    DriverResult result;
    Bytes output;
};

// Runs run_commands over memory files, one for each section and one for the output. Sections a
// test leaves out are empty, and threads stays 0 unless a test asks for workers.
Interpreted interpret(const Bytes& commands, const Bytes& text, const Bytes& raw = {}, const Bytes& decoded = {},
                      unsigned threads = 0) {
    // Declared before ctx, so the files are destroyed after the context that reads and writes
    // through them.
    MemFile c(commands), t(text), r(raw), d(decoded), out;
    RebuildContext ctx;
    ctx.threads = threads;
    // The && chain stops at the first open that fails. A function that returns a value cannot use
    // ASSERT_TRUE, so the run still goes on after a failure here.
    EXPECT_TRUE(ctx.commands.open(c.get()) && ctx.text.open(t.get()) && ctx.raw.open(r.get()) &&
                ctx.decoded.open(d.get()) && ctx.output.open(out.get()));
    Interpreted run;
    run.result = run_commands(ctx);
    run.output = out.contents();
    return run;
}

// Encodes a length with the container's own writer, so the tests do not carry a second copy of the
// format. A value up to 0x7FFF takes two bytes, high byte first (3 gives 00 03); a larger one
// takes four, with the top bit set (60001 gives 80 00 EA 61).
Bytes packed(uint32_t v) {
    MemFile f;
    ByteWriter w;
    w.open(f.get());
    write_packed_length(w, v);
    // The writer buffers, so the bytes must be flushed before the file's contents are read.
    w.flush();
    return f.contents();
}

Bytes record(uint8_t kind, uint32_t len) {
    Bytes r{kind};
    const Bytes p = packed(len);
    r.insert(r.end(), p.begin(), p.end());
    return r;
}

// The setting sits above the three kind bits: setting 11 gives 11 * 8 + 3 = 0x5B. Five bits are
// left for it, so 31 is the largest that fits. The stored length comes first, then the decoded
// length.
Bytes recode_record(uint8_t setting, uint32_t stored, uint32_t decoded) {
    Bytes r = record(static_cast<uint8_t>(setting * 8 + OP_RECODE), stored);
    const Bytes p = packed(decoded);
    r.insert(r.end(), p.begin(), p.end());
    return r;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Repeatable text-like bytes. Each call starts from the same seed, so a shorter sample is a prefix
// of a longer one.
Bytes sample_content(size_t n) {
    Bytes v(n);
    uint32_t x = 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // Takes the generator's upper bits, since the low bits of such a generator repeat after
        // short periods. The 23 characters leave out the literal's closing zero.
        v[i] = static_cast<uint8_t>("0123456789 Tj TD BT ET\n"[(x >> 20) % 23]);
    }
    return v;
}

// len goes in as the room available and comes back as the encoded size. The room is 60000 bytes,
// the largest stored length a record may have.
uint32_t encoded_length(const Bytes& data, uint8_t setting) {
    Bytes out(60000);
    uint32_t len = 60000;
    EXPECT_EQ(encode_with_setting(out.data(), len, data.data(), static_cast<uint32_t>(data.size()), setting), CODEC_OK);
    return len;
}

// Does not check the codec's result, so call it only with data and a setting that encoded_length
// has already accepted.
Bytes encoding(const Bytes& data, uint8_t setting) {
    Bytes out(60000);
    uint32_t len = 60000;
    encode_with_setting(out.data(), len, data.data(), static_cast<uint32_t>(data.size()), setting);
    out.resize(len);
    return out;
}

// Text that no record uses is not an error.
TEST(RunCommands, EndMarkerAloneGivesEmptyOutput) {
    const Interpreted r = interpret({0x00}, to_bytes("unused"));
    EXPECT_EQ(r.result, RESULT_OK);
    EXPECT_TRUE(r.output.empty());
}

// Each section keeps its own read position: the text runs take "abc" and then "defg", the raw runs
// "XY" and then "Z", whatever lies between them.
TEST(RunCommands, CopiesTextAndRawRunsInRecordOrder) {
    // Kind bytes are read by their low three bits: 0x09 is text, 0x0A raw.
    const Bytes cmds = cat({record(OP_TEXT, 3), record(OP_RAW, 2), record(0x09, 4), record(0x0A, 1), {0x00}});
    const Interpreted r = interpret(cmds, to_bytes("abcdefg"), to_bytes("XYZ"));
    EXPECT_EQ(r.result, RESULT_OK);
    EXPECT_EQ(r.output, to_bytes("abcXYdefgZ"));
}

TEST(RunCommands, RecodesWithTheFirstFittingSettingAndPadsWithSpaces) {
    const Bytes data = sample_content(20000);
    std::vector<uint32_t> lengths(27, 0);
    for (uint8_t s = 0; s <= 26; ++s) lengths[s] = encoded_length(data, s);

    // For each family and a few limits: the output is the first setting's encoding that
    // fits, followed by spaces up to the stored length; the stored setting only names the family.
    const struct {
        const char* name;
        uint8_t stored_setting;
        uint8_t first, last;
    } families[] = {
        {"flate, recorded as 11", 11, 11, 26},
        {"flate, recorded as 31", 31, 11, 26},
        {"lzw, recorded as 10", 10, 0, 10},
    };
    for (const auto& f : families) {
        const uint32_t shortest = *std::min_element(lengths.begin() + f.first, lengths.begin() + f.last + 1);
        // The three limits cover 17 spaces of padding after the first setting, an exact fit with
        // none, and the tightest length that any setting of the family can meet. No limit is below
        // shortest, so the search for the expected setting ends within the family.
        for (uint32_t limit : {lengths[f.first] + 17, lengths[f.first], shortest}) {
            SCOPED_TRACE(std::string(f.name) + " limit " + std::to_string(limit));
            uint8_t expected = f.first;
            while (lengths[expected] > limit) ++expected;
            Bytes want = encoding(data, expected);
            want.resize(limit, ' ');
            // The text around the stream shows that the padding stops exactly at the stored length
            // and that the next record follows directly.
            const Interpreted r = interpret(cat({record(OP_TEXT, 2), recode_record(f.stored_setting, limit,
                                                                          static_cast<uint32_t>(data.size())),
                                         record(OP_TEXT, 1), {0x00}}),
                                    to_bytes("<>!"), {}, data);
            EXPECT_EQ(r.result, RESULT_OK);
            EXPECT_EQ(r.output, cat({to_bytes("<>"), want, to_bytes("!")}));
        }
    }
}

// Each case breaks one rule and keeps the rest valid where it can. The 400001-byte case, for
// example, supplies all its decoded bytes, so the section does not run out before the limit
// counts.
TEST(RunCommands, DamagedRecordsAreReportedAsCorrupted) {
    const Bytes data = sample_content(1000);
    // A stored length that works for these 1000 bytes, so the case asking for 1001 can fail only
    // for lack of decoded data.
    const uint32_t fits = encoded_length(data, 11);
    const struct {
        const char* name;
        Bytes commands;
        Bytes text, raw, decoded;
    } cases[] = {
        {"text run beyond the text section", cat({record(OP_TEXT, 10), {0x00}}), to_bytes("short"), {}, {}},
        {"raw run beyond the raw section", cat({record(OP_RAW, 4), {0x00}}), {}, to_bytes("abc"), {}},
        {"decoded data beyond the decoded section", cat({recode_record(11, fits, 1001), {0x00}}), {}, {}, data},
        {"stored length above 60000", cat({recode_record(11, 60001, 1000), {0x00}}), {}, {}, data},
        {"decoded length above 400000", cat({recode_record(11, 50000, 400001), {0x00}}), {}, {}, Bytes(400001, 'a')},
        {"no setting fits", cat({recode_record(11, 5, 1000), {0x00}}), {}, {}, data},
        {"length cut off", {0x01, 0x00}, to_bytes("abc"), {}, {}},
        {"long length cut off", {0x02, 0x80, 0x00}, {}, to_bytes("abc"), {}},
        {"decoded length cut off", {0x5B, 0x00, 0x10}, {}, {}, data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(interpret(c.commands, c.text, c.raw, c.decoded).result, RESULT_CORRUPTED);
    }
}

TEST(RunCommands, WorkerThreadsChangeNothing) {
    // Many streams of both families between text runs, once whole and once with one record
    // that no setting fits: with workers searching ahead, output and result are those of
    // one thread.
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "whole");
        Bytes commands, decoded;
        std::string text;
        // The sizes grow from 500 to 23431 bytes, so searches take unequal time and may finish out
        // of record order.
        for (int i = 0; i < 24; ++i) {
            const Bytes data = sample_content(500 + 997 * static_cast<size_t>(i));
            const uint8_t setting = i % 3 == 0 ? 4 : 11;
            // Adds 0 to 4 spare bytes, so some streams need padding.
            uint32_t stored = encoded_length(data, setting) + static_cast<uint32_t>(i % 5);
            // Stream 17 is a flate one with six more after it, so workers may already have
            // searched past the failure.
            if (damaged && i == 17) stored = 3;
            const std::string run = "run " + std::to_string(i) + "\n";
            text += run;
            commands = cat({commands, record(OP_TEXT, static_cast<uint32_t>(run.size())),
                            recode_record(setting, stored, static_cast<uint32_t>(data.size()))});
            decoded = cat({decoded, data});
        }
        commands.push_back(0x00);
        const Interpreted one = interpret(commands, to_bytes(text), {}, decoded, 0);
        // Pins down the baseline first; otherwise two runs that fail alike would pass the
        // comparison below.
        EXPECT_EQ(one.result, damaged ? RESULT_CORRUPTED : RESULT_OK);
        for (unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(threads);
            const Interpreted many = interpret(commands, to_bytes(text), {}, decoded, threads);
            EXPECT_EQ(many.result, one.result);
            // In the damaged round this also compares what was written before the failure.
            EXPECT_EQ(many.output, one.output);
        }
    }
}

// Only the exact byte 0x00 ends the commands: 0x08 has the same low three bits and is still
// refused. The kinds 7 and 4 are unknown, and the last two cases simply run out, one after a valid
// text run and one at once.
TEST(RunCommands, UnknownKindsAndAMissingEndAreCorruption) {
    const std::vector<Bytes> cases = {{0x08}, {0x0F}, {0x04, 0x00, 0x00}, cat({record(OP_TEXT, 1)}), {}};
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(interpret(cases[i], to_bytes("a")).result, RESULT_CORRUPTED);
    }
}

}  // namespace
