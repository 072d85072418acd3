// test_cm_section.cpp - CM sections: coded in parts on threads, checked before decoding, read back in parallel
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <string>
#include <vector>

#include "container/cm_section.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Small parts and tables, so that a section of a few parts codes in a fraction of a second.
CmSectionParams small_params() {
    // mem_log 0 stands for tables of at most 1 MiB, as the value counts in powers of two from
    // there.
    CmSectionParams p;
    p.part_log = CM_PART_LOG_MIN;
    p.mem_log = 0;
    return p;
}

Bytes file_bytes(FILE* f) {
    Bytes out;
    std::rewind(f);
    uint8_t buf[4096];
    // Reads until fread returns nothing, so the last, partly filled buffer is still added.
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + got);
    return out;
}

// Each data coded as one section of a batch, on `threads` threads; the sections' stored bytes
// (empty for one given up).
std::vector<Bytes> encode(const std::vector<Bytes>& data, const CmSectionParams& p, unsigned threads,
                          uint64_t stored_limit = UINT64_MAX) {
    // These hold the files open while the jobs point into them, one source and one output for each
    // job.
    std::vector<std::unique_ptr<MemFile>> src, out;
    std::vector<CmSectionJob> jobs;
    for (const Bytes& d : data) {
        src.emplace_back(new MemFile(d));
        out.emplace_back(new MemFile);
        CmSectionJob j;
        j.src = src.back()->get();
        j.size = d.size();
        j.params = p;
        j.out = out.back()->get();
        j.stored_limit = stored_limit;
        jobs.push_back(j);
    }
    // A section given up at the limit is no failure of the batch: the call still returns OK, and
    // the job's stored size of 0 tells the caller.
    EXPECT_EQ(cm_sections_encode(jobs, threads), LZMA_SECTION_OK);
    std::vector<Bytes> stored;
    for (size_t i = 0; i < jobs.size(); ++i) {
        stored.push_back(jobs[i].stored ? file_bytes(out[i]->get()) : Bytes());
        // The size reported must be what is in the file, because that number goes into the header.
        EXPECT_EQ(stored.back().size(), jobs[i].stored);
    }
    return stored;
}

uint32_t crc_of(const Bytes& b) { return lzma_crc32(b.data(), b.size(), 0); }

// Computes the CRC from the bytes it is given, so edited bytes always pass that test. Whatever the
// check refuses here, it refuses for the table, the part headers or the sizes. The buffer of 100
// bytes makes it read in many small pieces.
LzmaResult check(const Bytes& stored, uint64_t data_size, const CmSectionParams& p) {
    MemFile f(stored);
    Bytes buf(100);
    return cm_section_check(f.get(), 0, stored.size(), data_size, crc_of(stored), p, buf.data(), buf.size());
}

// Reads sections back through one pool, `piece` bytes from each in turn, as the rebuild
// interleaves them; the first failure of any.
LzmaResult read_all(const std::vector<Bytes>& stored, const std::vector<uint64_t>& sizes, const CmSectionParams& p,
                    unsigned threads, size_t piece, std::vector<Bytes>& back) {
    // Declared before the files and the readers, so it is destroyed after them; the readers use
    // both until they go.
    CmDecodePool pool(threads, 3 * (uint64_t(1) << p.part_log));
    std::vector<std::unique_ptr<MemFile>> files;
    std::vector<std::unique_ptr<CmSectionReader>> readers;
    for (size_t i = 0; i < stored.size(); ++i) {
        files.emplace_back(new MemFile(stored[i]));
        readers.emplace_back(new CmSectionReader);
        // LZMA_SECTION_OK converts to false, so this returns the first error.
        if (LzmaResult r = readers[i]->open(pool, files[i]->get(), 0, stored[i].size(), sizes[i], p)) return r;
    }
    back.assign(stored.size(), Bytes());
    Bytes buf(piece);
    // Goes round until no reader gives a byte in a full turn. A short section returns 0 from then
    // on while the longer ones continue.
    for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < stored.size(); ++i) {
            const size_t got = readers[i]->read(buf.data(), buf.size());
            // The bytes are kept before the result is looked at, so a caller can see how much came
            // out ahead of a failure.
            back[i].insert(back[i].end(), buf.begin(), buf.begin() + got);
            if (readers[i]->result() != LZMA_SECTION_OK) return readers[i]->result();
            more = more || got > 0;
        }
    }
    // Reading to the end is not enough: finish() has its own result, which counts as a failure
    // too.
    for (auto& r : readers)
        if (LzmaResult e = r->finish()) return e;
    return LZMA_SECTION_OK;
}

TEST(CmSection, SectionsCodeTheSameOnAnyThreadsAndReadBackInterleaved) {
    const CmSectionParams p = small_params();
    const size_t part = size_t(1) << p.part_log;
    // One byte, exactly one part, parts and a short last one, text and noise.
    const std::vector<Bytes> data = {Bytes{'q'}, word_text(part, 1), word_text(3 * part + 5, 2),
                                     random_bytes(part + 100, 3)};
    // One thread gives the reference that the four-thread run must match byte for byte.
    const std::vector<Bytes> one = encode(data, p, 1);
    EXPECT_EQ(encode(data, p, 4), one);
    std::vector<uint64_t> sizes;
    for (size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE(i);
        sizes.push_back(data[i].size());
        ASSERT_FALSE(one[i].empty());
        EXPECT_EQ(check(one[i], data[i].size(), p), LZMA_SECTION_OK);
    }
    EXPECT_LT(one[2].size(), data[2].size() / 2) << "text shrinks";
    const struct {
        unsigned threads;
        // 777 does not divide a part, whose size is a power of two, so some reads cross from one
        // part into the next. A piece of part + 1 bytes is longer than any part.
        size_t piece;
    } reads[] = {{1, 777}, {3, part + 1}};
    for (const auto& r : reads) {
        SCOPED_TRACE(std::to_string(r.threads) + " threads, pieces of " + std::to_string(r.piece));
        std::vector<Bytes> back;
        ASSERT_EQ(read_all(one, sizes, p, r.threads, r.piece, back), LZMA_SECTION_OK);
        EXPECT_TRUE(back == data);
    }
}

// The splitter takes CM only where it is smaller: a section that reaches the limit is given
// up, and another of the same batch is not disturbed by it.
TEST(CmSection, SectionsThatReachTheLimitAreGivenUp) {
    const CmSectionParams p = small_params();
    const std::vector<Bytes> data = {random_bytes(70000, 5), word_text(70000, 6)};
    // The limit of 60000 lies between what 70000 bytes of noise and of text need. Noise cannot be
    // coded that small, while the text can.
    const std::vector<Bytes> stored = encode(data, p, 2, 60000);
    EXPECT_TRUE(stored[0].empty());
    ASSERT_FALSE(stored[1].empty());
    // The surviving section equals one coded alone, on one thread and without a limit.
    EXPECT_EQ(stored[1], encode({data[1]}, p, 1)[0]);
}

TEST(CmSection, DamageIsRefusedBeforeDecoding) {
    const CmSectionParams p = small_params();
    // Two full parts and 10 bytes make three parts, so the stored section starts with a table of
    // three 4-byte sizes, 12 bytes, and the first part's header follows at byte 12.
    const Bytes data = word_text(2 * (size_t(1) << p.part_log) + 10, 7);
    const Bytes good = encode({data}, p, 2)[0];
    const size_t parts = 3, table = 4 * parts;
    ASSERT_EQ(cm_section_parts(data.size(), p), parts);
    // Returns a changed copy, so each row has a single fault and good stays intact.
    auto edited = [&](size_t at, int delta) {
        Bytes b = good;
        b[at] = static_cast<uint8_t>(b[at] + delta);
        return b;
    };
    const uint8_t first_size = good[0];
    CmSectionParams tighter = p;
    // Parts of twice the size mean two parts for the same data, so the table would be read as 8
    // bytes and not 12.
    tighter.part_log = static_cast<uint8_t>(p.part_log + 1);
    struct Case {
        const char* name;
        Bytes stored;
        uint64_t data_size;
        CmSectionParams params;
    };
    // Sizes are little-endian: a change at byte 0 moves the first part's size by one, and one more
    // at byte 3 adds 2^24 bytes. The part header's four bytes, from the table's end on, are each
    // tested alone.
    const Case cases[] = {
        {"first part one byte longer in the table", edited(0, 1), data.size(), p},
        {"first part one byte shorter in the table", edited(0, -1), data.size(), p},
        {"first part's size beyond any part's", edited(3, 1), data.size(), p},
        {"a byte after the last part", [&] { Bytes b = good; b.push_back(0); return b; }(), data.size(), p},
        {"a part more than the table has", good, data.size() + (size_t(1) << p.part_log), p},
        {"parts of another size", good, data.size(), tighter},
        {"stream format", edited(table, 1), data.size(), p},
        {"tables larger than the section allows", edited(table + 1, 1), data.size(), p},
        {"priming", edited(table + 2, 1), data.size(), p},
        {"spare header byte", edited(table + 3, 1), data.size(), p},
        {"no data", good, 0, p},
    };
    // Taking 1 from a low byte of 0 would give 255 and lengthen the part, so the row for a shorter
    // part relies on this.
    ASSERT_GT(first_size, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.stored, c.data_size, c.params), LZMA_SECTION_BAD);
    }
    MemFile f(good);
    Bytes buf(100);
    // Here the bytes are sound and the expected CRC is wrong, which the helper above cannot show.
    EXPECT_EQ(cm_section_check(f.get(), 0, good.size(), data.size(), crc_of(good) ^ 1, p, buf.data(), buf.size()),
              LZMA_SECTION_BAD);
    // The file ends 3 bytes before the declared size. That is a read failure, kept apart from
    // content that is present but damaged.
    MemFile cut(Bytes(good.begin(), good.end() - 3));
    EXPECT_EQ(cm_section_check(cut.get(), 0, good.size(), data.size(), crc_of(good), p, buf.data(), buf.size()),
              LZMA_SECTION_READ);
}

// Damage the check cannot see (a coded byte changed, its CRC made right) fails the decoding
// of its part, never past the declared size.
TEST(CmSection, DamagedPartFailsItsDecoding) {
    const CmSectionParams p = small_params();
    const Bytes data = word_text(2 * (size_t(1) << p.part_log), 8);
    Bytes stored = encode({data}, p, 1)[0];
    // Two parts have a table of 8 bytes. Behind it and the first part's header, this is byte 100
    // of that part's coded data.
    stored[4 * 2 + CM_HEADER_SIZE + 100] ^= 0x10;
    EXPECT_EQ(check(stored, data.size(), p), LZMA_SECTION_OK);
    std::vector<Bytes> back;
    // The decoder has to notice the damage itself, since the check has just accepted the section.
    EXPECT_EQ(read_all({stored}, {data.size()}, p, 2, 4096, back), LZMA_SECTION_BAD);
    EXPECT_LE(back[0].size(), data.size());
}

// Zeros are what the coder shrinks most; the ratio bound must let them through.
TEST(CmSection, ZerosStayWithinTheRatioBound) {
    CmSectionParams p;
    // 2^18 zeros are 262144 bytes in a single part, so the table is one entry of 4 bytes.
    p.part_log = 18;
    p.mem_log = 0;
    const Bytes zeros(size_t(1) << 18, 0);
    const Bytes stored = encode({zeros}, p, 1)[0];
    // The bound applies to the coded bytes alone, so the table entry and the part's header are
    // taken off first.
    EXPECT_LE(zeros.size(), (stored.size() - 4 - CM_HEADER_SIZE) * CM_RATIO_MAX);
    EXPECT_EQ(check(stored, zeros.size(), p), LZMA_SECTION_OK);
}

TEST(CmSection, ParametersOnlyAsWritten) {
    // Uses the default parameters, which must themselves be within the limits that decoding
    // enforces.
    CmSectionParams p;
    uint8_t bytes[CM_PARAMS_SIZE];
    cm_params_encode(p, bytes);
    CmSectionParams back;
    ASSERT_TRUE(cm_params_decode(bytes, back));
    EXPECT_EQ(back.part_log, p.part_log);
    EXPECT_EQ(back.mem_log, p.mem_log);
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
    };
    // Byte 0 is part_log and byte 1 is mem_log. The spare bytes must be zero, so a value set there
    // is refused and not ignored.
    const Case bad[] = {
        {"parts too small", 0, CM_PART_LOG_MIN - 1},
        {"parts too large", 0, CM_PART_LOG_MAX + 1},
        {"tables too large", 1, CM_SECTION_MEM_LOG_MAX + 1},
        {"a spare byte set", 7, 1},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        uint8_t b[CM_PARAMS_SIZE];
        // Starts from the valid bytes each time, so the one replaced byte is the reason for the
        // refusal.
        std::copy(bytes, bytes + CM_PARAMS_SIZE, b);
        b[c.at] = c.value;
        EXPECT_FALSE(cm_params_decode(b, back));
    }
}

}  // namespace
