// test_damaged_containers.cpp - the built kwx on cut, flipped and forged containers: a message, never a crash
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codecs/codec_dispatch.h"
#include "container/trailer.h"
#include "frontend/kwx_fixtures.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string CORRUPTED = "File \"c.kwx\" is corrupted.\n";
// Expected when the trailer shows the container to be intact, but no setting gives the stored
// encoding or the rebuilt PDF has another CRC than the trailer says.
const std::string OTHER_ZLIB = "File \"c.kwx\" was made with another zlib release.\n";
const std::string NEITHER = "File \"c.kwx\" is neither PDF nor KWX.\n";

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A container that kwx wrote, with text, decoded and raw sections and a recode record.
struct Made {
    Bytes container;
    // The PDF that kwx made from container, kept in place of the input because recoded streams may
    // differ from the original ones.
    Bytes rebuilt;
};

// Where a container's command section ends: its trailer, if any, follows.
size_t body_end(const Bytes& c) {
    const SectionLayout l = section_layout(c);
    return l.commands_at + l.commands_size;
}

// The same container without its trailer, as kwx wrote them before there was one.
Bytes bare(const Bytes& c) { return Bytes(c.begin(), c.begin() + static_cast<long>(body_end(c))); }

Made made_container() {
    ScratchDir dir;
    PdfBuilder b;
    b.add_object("<< /Type /Page >>");
    b.add_flate_stream(word_text(2000, 1));
    b.add_raw_stream(random_bytes(200, 2));
    write_file(dir.file("in.pdf"), b.finish());
    // EXPECT and not ASSERT, since a failed ASSERT returns without a value and this function has
    // one to return.
    EXPECT_EQ(run_kwx(dir.path(), {"in.pdf", "c.kwx"}).status, 0);
    EXPECT_EQ(run_kwx(dir.path(), {"c.kwx", "c.pdf"}).status, 0);
    return {read_file(dir.file("c.kwx")), read_file(dir.file("c.pdf"))};
}

struct Outcome {
    RunResult run;
    Bytes pdf;  // what a successful run made
};

// Runs kwx on each container as c.kwx, eight at a time, each in its own directory, and
// checks what every run must do: end without a signal, leave no temporary file behind,
// and leave an output exactly when it succeeded.
std::vector<Outcome> rebuild_all(const std::vector<Bytes>& containers, const std::vector<std::string>& labels) {
    // Members are destroyed in reverse order, so the process handle and the snapshot, which refers
    // to dir, go before the directory does. Jobs are held by pointer, so that dir keeps its
    // address while the vector grows.
    struct Job {
        ScratchDir dir;
        std::unique_ptr<DirSnapshot> before;
        std::unique_ptr<KwxProcess> run;
    };
    std::vector<Outcome> outcomes(containers.size());
    RunOptions options;
    options.time_limit_seconds = 20;
    // 20 containers run as 0 to 7, 8 to 15 and 16 to 19. A whole batch is started before its first
    // process is waited for, and the next batch starts after the last wait.
    for (size_t first = 0; first < containers.size(); first += 8) {
        const size_t last = std::min(containers.size(), first + 8);
        std::vector<std::unique_ptr<Job>> jobs;
        for (size_t i = first; i < last; ++i) {
            auto job = std::make_unique<Job>();
            write_file(job->dir.file("c.kwx"), containers[i]);
            // Has to come between writing c.kwx and starting kwx: earlier, the container would
            // count as new; later, the output might already count as old.
            job->before = std::make_unique<DirSnapshot>(job->dir);
            job->run = std::make_unique<KwxProcess>(job->dir.path(), std::vector<std::string>{"c.kwx", "c.pdf"}, options);
            jobs.push_back(std::move(job));
        }
        // Results go to outcomes[i], so they keep the order of containers whichever process ends
        // first. There must be a label for each container.
        for (size_t i = first; i < last; ++i) {
            SCOPED_TRACE(labels[i]);
            Job& job = *jobs[i - first];
            Outcome& o = outcomes[i];
            o.run = job.run->wait();
            // A status of 128 or more stands for death by a signal, which is checked here for all
            // damaged containers, whatever message their test expects.
            EXPECT_LT(o.run.status, 128) << "killed by a signal";
            if (o.run.status == 0) {
                EXPECT_EQ(o.run.out, "OK\n");
                job.before->expect_unchanged_plus({"c.pdf"});
                o.pdf = read_file(job.dir.file("c.pdf"));
            } else {
                EXPECT_EQ(o.run.status, 1);
                job.before->expect_unchanged_plus();
            }
        }
    }
    return outcomes;
}

Outcome rebuild(const Bytes& container) { return rebuild_all({container}, {"one container"})[0]; }

// A hand-made container and what its rebuild must print.
struct Forged {
    const char* what;
    Bytes container;
    std::string out;
};

// Rebuilds every case and checks its message; returns the outcomes, in order.
std::vector<Outcome> rebuild_cases(const std::vector<Forged>& cases) {
    std::vector<Bytes> containers;
    std::vector<std::string> labels;
    for (const Forged& c : cases) {
        containers.push_back(c.container);
        labels.push_back(c.what);
    }
    const std::vector<Outcome> outcomes = rebuild_all(containers, labels);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(labels[i]);
        EXPECT_EQ(outcomes[i].run.out, cases[i].out);
    }
    return outcomes;
}

TEST(DamagedContainer, EveryTruncationIsReported) {
    const Made made = made_container();
    const Bytes& c = made.container;
    const SectionLayout l = section_layout(c);
    ASSERT_GT(l.decoded_size, 14u) << "the sample must hold a recoded stream";
    ASSERT_GT(l.raw_size, 0u);
    ASSERT_EQ(body_end(c) + 20, c.size());

    std::vector<Bytes> prefixes;
    std::vector<std::string> labels;
    for (size_t len = 0; len < c.size(); ++len) {
        prefixes.emplace_back(c.begin(), c.begin() + static_cast<long>(len));
        labels.push_back("prefix of " + std::to_string(len) + " of " + std::to_string(c.size()) + " bytes");
    }
    const std::vector<Outcome> outcomes = rebuild_all(prefixes, labels);
    for (size_t len = 0; len < c.size(); ++len) {
        SCOPED_TRACE(labels[len]);
        if (len == body_end(c)) {
            // Cut just before its trailer: a container as written before trailers, whole.
            EXPECT_EQ(outcomes[len].run.out, "OK\n");
            EXPECT_TRUE(outcomes[len].pdf == made.rebuilt);
            continue;
        }
        EXPECT_EQ(outcomes[len].run.out, len < 4 ? NEITHER : CORRUPTED);
        EXPECT_EQ(outcomes[len].run.status, 1);
    }
}

// A bit of every byte (every bit of the header) of a container with a trailer and of one
// without: with the trailer every flip is caught, its own fields' included; without it, a
// flip gives a message or a PDF.
TEST(DamagedContainer, FlippedBitsGiveAMessageOrAPdf) {
    const Made made = made_container();
    const Bytes& c = made.container;
    const SectionLayout l = section_layout(c);
    auto region = [&](size_t at) {
        return at < 27             ? "header"
               : at < l.decoded_at ? "text"
               : at < l.raw_at     ? "decoded"
               : at < l.commands_at ? "raw"
               : at < body_end(c)   ? "commands"
                                    : "trailer";
    };
    std::vector<Bytes> damaged;
    std::vector<std::string> labels;
    std::vector<std::pair<size_t, bool>> flips;  // byte, with a trailer
    for (const bool trailer : {true, false}) {
        const Bytes base = trailer ? c : bare(c);
        for (size_t at = 0; at < base.size(); ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                // Every bit of the header's, one bit of each other byte.
                if ((at >= 27 || !trailer) && bit != static_cast<int>(at % 8)) continue;
                damaged.push_back(base);
                damaged.back()[at] ^= static_cast<uint8_t>(1 << bit);
                labels.push_back(std::string(trailer ? "" : "no trailer, ") + region(at) + " byte " + std::to_string(at) +
                                 " bit " + std::to_string(bit));
                flips.emplace_back(at, trailer);
            }
        }
    }
    const std::vector<Outcome> outcomes = rebuild_all(damaged, labels);
    for (size_t i = 0; i < flips.size(); ++i) {
        SCOPED_TRACE(labels[i]);
        const Outcome& o = outcomes[i];
        const size_t at = flips[i].first;
        if (at < 4) {
            EXPECT_EQ(o.run.out, NEITHER);
        } else if (flips[i].second) {
            EXPECT_EQ(o.run.out, CORRUPTED);
        } else if (at < 7) {
            // Without a trailer the rest of the signature is not examined.
            EXPECT_EQ(o.run.status, 0);
            EXPECT_TRUE(o.pdf == made.rebuilt);
        } else if (o.run.status != 0) {
            EXPECT_EQ(o.run.out, CORRUPTED);
        }
    }
}

// Any size in the header other than the true one misplaces the end of the command section.
TEST(DamagedContainer, WrongSectionSizesAreReported) {
    const Made made = made_container();
    const SectionLayout l = section_layout(made.container);
    // In the order of the header's entries, so that entry 1 to 4 finds its true size at entry - 1.
    const uint32_t sizes[] = {l.text_size, l.raw_size, l.decoded_size, l.commands_size};
    std::vector<Bytes> damaged;
    std::vector<std::string> labels;
    for (const bool trailer : {true, false}) {
        for (int entry = 1; entry <= 4; ++entry) {
            // The large values try sums and signed conversions that could overflow, the neighbours
            // of the true size are the smallest errors, and 0 makes the section vanish.
            for (uint32_t value : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, sizes[entry - 1] + 1, sizes[entry - 1] - 1, 0u}) {
                damaged.push_back(trailer ? made.container : bare(made.container));
                // An entry is a flag byte and four size bytes, low byte first, and the entries
                // follow the 7-byte signature. Entry 1 has its size at 8 to 11, entry 4 at 23 to
                // 26, the end of the 27-byte header.
                for (int i = 0; i < 4; ++i)
                    damaged.back()[static_cast<size_t>(5 * entry + 3 + i)] = static_cast<uint8_t>(value >> (8 * i));
                labels.push_back(std::string(trailer ? "" : "no trailer, ") + "entry " + std::to_string(entry) +
                                 " size " + std::to_string(value));
            }
        }
    }
    const std::vector<Outcome> outcomes = rebuild_all(damaged, labels);
    for (size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(labels[i]);
        EXPECT_EQ(outcomes[i].run.out, CORRUPTED);
    }
}

// Setting 11's encoding of data, as the rebuilder will produce it.
Bytes setting_11(const Bytes& data) {
    Bytes out(60000);
    // Goes in as the room in out and comes back as the length of the encoding. 60000 is also the
    // longest stored length that a record may have.
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(encode_with_setting(out.data(), len, data.data(), static_cast<uint32_t>(data.size()), 11), CODEC_OK);
    out.resize(len);
    return out;
}

// What the forgeries are made of: text, raw bytes, a Flate stream's data and setting 11's
// encoding of it, noise that no setting reproduces in 10 bytes, and the runs' lengths.
struct Parts {
    Bytes text = to_bytes("%PDF-1.4 text ");
    Bytes raw = to_bytes("RAW BYTES");
    Bytes words = word_text(1000, 3);
    Bytes enc = setting_11(words);
    uint32_t S = static_cast<uint32_t>(enc.size());
    Bytes noise = random_bytes(1000, 4);
    Bytes T = packed_length(static_cast<uint32_t>(text.size()));
    Bytes R = packed_length(static_cast<uint32_t>(raw.size()));
};

TEST(DamagedContainer, ForgedRecordsAreReported) {
    const Parts p;
    const Bytes &text = p.text, &raw = p.raw, &words = p.words, &enc = p.enc, &noise = p.noise, &T = p.T, &R = p.R;
    const uint32_t S = p.S;
    const Bytes zeros(400001, 0);
    const Bytes flate = {11 * 8 + 3}, lzw = {0 * 8 + 3};
    auto len = packed_length;
    const Bytes end = {0};

    // The forgeries below differ from this one, which rebuilds, in one place each.
    const Bytes good = make_container(text, raw, words, concat({{1}, T, {2}, R, flate, len(S + 3), len(1000), end}));
    const Bytes pdf = concat({text, raw, enc, to_bytes("   ")});
    const uint32_t pdf_crc = crc_update(0, pdf.data(), pdf.size());
    for (const Bytes& control : {good, with_trailer(good, pdf.size(), pdf_crc)}) {
        const Outcome o = rebuild(control);
        ASSERT_EQ(o.run.status, 0);
        ASSERT_TRUE(o.pdf == pdf);
    }
    // Records that take less than the sections hold.
    const Bytes short_text = make_container(text, {}, {}, concat({{1}, len(static_cast<uint32_t>(text.size() - 1)), end}));

    Bytes raw_size_too_big = good;
    raw_size_too_big[13] = static_cast<uint8_t>(raw_size_too_big[13] + 100);
    Bytes flag1 = good, flag2 = good, flag3 = good;
    flag1[7] = 0;
    flag2[12] = 1;
    flag3[17] = 2;

    const std::vector<Forged> cases = {
        {"text run past the text section", make_container(text, raw, words, concat({{1}, len(static_cast<uint32_t>(text.size() + 1)), end})), CORRUPTED},
        {"huge text run", make_container(text, raw, words, concat({{1}, len(0x7FFFFFFF), end})), CORRUPTED},
        {"raw run past the raw section", make_container(text, raw, words, concat({{2}, len(static_cast<uint32_t>(raw.size() + 1)), end})), CORRUPTED},
        {"huge raw run", make_container(text, raw, words, concat({{2}, len(0x7FFFFFFF), end})), CORRUPTED},
        {"decoded run past the decoded section", make_container(text, raw, words, concat({flate, len(S), len(1001), end})), CORRUPTED},
        {"stored length over 60000", make_container(text, raw, words, concat({flate, len(60001), len(1000), end})), CORRUPTED},
        {"huge stored length", make_container(text, raw, words, concat({flate, len(0x7FFFFFFF), len(1000), end})), CORRUPTED},
        {"decoded length over 400000", make_container(text, raw, zeros, concat({flate, len(60000), len(400001), end})), CORRUPTED},
        {"huge decoded length", make_container(text, raw, zeros, concat({flate, len(60000), len(0x7FFFFFFF), end})), CORRUPTED},
        {"no Flate setting fits", make_container(text, raw, noise, concat({flate, len(10), len(1000), end})), CORRUPTED},
        {"no LZW setting fits", make_container(text, raw, noise, concat({lzw, len(10), len(1000), end})), CORRUPTED},
        {"one short of the encoding", make_container(text, raw, words, concat({flate, len(S - 1), len(1000), end})), CORRUPTED},
        {"length cut off", make_container(text, raw, words, {1, 0}), CORRUPTED},
        {"long length cut off", make_container(text, raw, words, {1, 0x80, 0, 0}), CORRUPTED},
        {"decoded length missing", make_container(text, raw, words, concat({flate, len(S)})), CORRUPTED},
        {"no end marker", make_container(text, raw, words, concat({{1}, T})), CORRUPTED},
        {"empty command section", make_container(text, raw, words, {}), CORRUPTED},
        {"kind 0x08", make_container(text, raw, words, concat({{8}, T, end})), CORRUPTED},
        {"kind 0x0F", make_container(text, raw, words, concat({{1}, T, {0x0F}, T, end})), CORRUPTED},
        {"kind 0x04", make_container(text, raw, words, concat({{4}, T, end})), CORRUPTED},
        {"a record after the end marker", make_container(text, {}, {}, concat({{1}, T, end, {1}, T})), CORRUPTED},
        {"text section longer than its records", short_text, CORRUPTED},
        {"raw section longer than its records", make_container({}, raw, {}, concat({{2}, len(static_cast<uint32_t>(raw.size() - 1)), end})), CORRUPTED},
        {"decoded section longer than its records", make_container(text, raw, words, concat({{1}, T, {2}, R, flate, len(S + 3), len(999), end})), CORRUPTED},
        {"sealed, another PDF length", with_trailer(good, pdf.size() + 1, pdf_crc), CORRUPTED},
        {"raw section shorter than recorded", raw_size_too_big, CORRUPTED},
        {"text flag 0", flag1, CORRUPTED},
        {"raw flag 1", flag2, CORRUPTED},
        {"decoded flag 2", flag3, CORRUPTED},
        {"text section not bzip2", concat({container_header(4, 0, 14, 1), to_bytes("junk"), bzip2_compress({}), end}), CORRUPTED},
        {"header alone", container_header(14, 0, 14, 1), CORRUPTED},
        {"signature alone", to_bytes("\x7fKWX001"), CORRUPTED},
    };
    const std::vector<Outcome> outcomes = rebuild_cases(cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(outcomes[i].run.status, 1);
    }
}

// Containers whose container CRC is right (intact, or forged along with the damage) but
// whose PDF comes out other than their trailer says: "another zlib release" only where
// nothing but the Flate streams' encodings can explain it (a stream that no setting
// reproduces, or one whose search ends at another setting than the one recorded), "is
// corrupted" wherever the records show damage.
TEST(DamagedContainer, ForgedCrcsSayCorruptedUnlessOnlyZlibExplainsIt) {
    const Parts p;
    const Bytes &text = p.text, &raw = p.raw, &words = p.words, &enc = p.enc, &noise = p.noise, &T = p.T, &R = p.R;
    const uint32_t S = p.S;
    auto len = packed_length;
    auto crc = [](const Bytes& b) { return crc_update(0, b.data(), b.size()); };
    const Bytes end = {0};
    auto flate_at = [](uint8_t setting) { return Bytes{static_cast<uint8_t>(setting * 8 + 3)}; };

    // Text, raw, and a Flate stream that setting 11 reproduces, recorded at 11 or at 12.
    auto container = [&](uint8_t setting) {
        return make_container(text, raw, words, concat({{1}, T, {2}, R, flate_at(setting), len(S + 3), len(1000), end}));
    };
    const Bytes fixed = concat({text, raw});
    const Bytes pdf = concat({fixed, enc, to_bytes("   ")});
    const uint64_t n = pdf.size();
    const uint32_t pdf_crc = crc(pdf), fixed_crc = crc(fixed);
    // Text and raw runs only, and a Flate stream that nothing reproduces after them.
    const Bytes no_flate = make_container(text, raw, {}, concat({{1}, T, {2}, R, end}));
    const Bytes unfit = make_container(text, raw, noise, concat({{1}, T, {2}, R, flate_at(11), len(10), len(1000), end}));
    const Bytes lzw_unfit = make_container(text, raw, noise, concat({{1}, T, {2}, R, {0 * 8 + 3}, len(10), len(1000), end}));
    const uint64_t unfit_n = fixed.size() + 10;

    const std::vector<Forged> cases = {
        {"as made", with_trailer(container(11), n, pdf_crc), "OK\n"},
        {"another PDF CRC, every stream at its own setting", with_trailer(container(11), n, pdf_crc ^ 1), CORRUPTED},
        {"another PDF CRC, a stream found at another setting", with_trailer(container(12), n, pdf_crc ^ 1), OTHER_ZLIB},
        {"another PDF CRC, no Flate stream", with_trailer(no_flate, fixed.size(), fixed_crc ^ 1), CORRUPTED},
        {"no Flate setting fits", with_trailer(unfit, unfit_n, 0), OTHER_ZLIB},
        {"no LZW setting fits", with_trailer(lzw_unfit, unfit_n, 0), CORRUPTED},
    };
    for (const Outcome& o : rebuild_cases(cases)) {
        if (o.run.status == 0) {
            EXPECT_TRUE(o.pdf == pdf);
        }
    }
}

// Forged archival containers of 16 GiB of zeros, each with one size or check wrong, are
// refused from the header and the stored bytes alone, before a byte is decoded, written or
// tested: decoding them would outlast the time limit. A true container and one whose PDF
// CRC alone is forged must be rebuilt to be told apart, so they are small.
TEST(DamagedContainer, ForgedArchivesAreRefusedBeforeAnythingIsDecoded) {
    constexpr uint64_t HUGE_PDF = 16ull << 30, SMALL_PDF = (3u << 20) + 5;
    const std::vector<Forged> cases = {
        {"true", forged_archive(SMALL_PDF, FORGED_NOTHING), "OK\n"},
        {"the PDF's CRC", forged_archive(SMALL_PDF, FORGED_PDF_CRC), CORRUPTED},
        {"the section's CRC", forged_archive(HUGE_PDF, FORGED_SECTION_CRC), CORRUPTED},
        {"more data than LZMA2 gives", forged_archive(HUGE_PDF, FORGED_RATIO), CORRUPTED},
        {"records that leave a byte", forged_archive(HUGE_PDF, FORGED_SUM), CORRUPTED},
        {"sizes a chunk longer than the streams", forged_archive(HUGE_PDF, FORGED_LONGER), CORRUPTED},
        {"sizes a byte shorter than the streams", forged_archive(HUGE_PDF, FORGED_SHORTER), CORRUPTED},
    };
    const std::vector<Outcome> outcomes = rebuild_cases(cases);
    RunOptions options;
    options.time_limit_seconds = 20;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (outcomes[i].run.status == 0) {
            EXPECT_EQ(outcomes[i].pdf, Bytes(SMALL_PDF, 0));
        }
        ScratchDir dir;
        write_file(dir.file("c.kwx"), cases[i].container);
        const RunResult tested = run_kwx(dir.path(), {"-t", "c.kwx"}, options);
        EXPECT_EQ(tested.out, cases[i].out);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"c.kwx"});
    }
}

}  // namespace
