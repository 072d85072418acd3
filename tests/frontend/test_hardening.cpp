// test_hardening.cpp - the built kwx against the files around it: other files, other runs, signals, full disks
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "container/commands.h"
#include "frontend/kwx_fixtures.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string SAMPLE_PDF = std::string(KWX_SOURCE_DIR) + "/samples/sample.pdf";

TEST(Hardening, FilesNamedLikeTemporariesSurvive) {
    ScratchDir dir;
    for (const char* name : {"out_1", "out_2", "out_3", "in_1", "in_2", "in_3"})
        write_file(dir.file(name), to_bytes(std::string("keep ") + name));
#ifndef _WIN32
    // A link that a plain create would follow and so make its target.
    ASSERT_EQ(symlink("made_through_link", dir.file("out_cmd").c_str()), 0);
#endif
    write_file(dir.file("sample.pdf"), read_file(SAMPLE_PDF));

    const DirSnapshot before(dir);
    RunResult r = run_kwx(dir.path(), {"sample.pdf"});
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.status, 0);
    before.expect_unchanged_plus({"sample.kwx"});

    const DirSnapshot compressed(dir);
    r = run_kwx(dir.path(), {"sample.kwx", "back.pdf"});
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.status, 0);
    compressed.expect_unchanged_plus({"back.pdf"});
    EXPECT_EQ(read_file(dir.file("back.pdf")).size(), read_file(SAMPLE_PDF).size());
}

// Neither a current directory that cannot take files nor a file size limit can be set up for
// a child on Windows.
#ifndef _WIN32
// Runs both directions with the current directory given by `options` or `cwd`; inputs and
// outputs lie in `dir`, named absolutely. The temporary files go to the outputs' directory
// and leave nothing there.
void expect_temporary_files_beside_the_output(const ScratchDir& dir, const std::string& cwd,
                                              const RunOptions& options) {
    write_file(dir.file("in.pdf"), read_file(SAMPLE_PDF));
    ASSERT_EQ(run_kwx(dir.path(), {"in.pdf", "in.kwx"}).status, 0);
    const struct {
        std::vector<std::string> args;
        const char* output;
    } cases[] = {{{dir.file("in.pdf"), dir.file("out.kwx")}, "out.kwx"},
                 {{dir.file("in.kwx"), dir.file("out.pdf")}, "out.pdf"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const DirSnapshot before(dir);
        const RunResult r = run_kwx(cwd, c.args, options);
        EXPECT_EQ(r.out, "OK\n");
        EXPECT_EQ(r.status, 0);
        before.expect_unchanged_plus({c.output});
    }
    EXPECT_EQ(read_file(dir.file("out.pdf")).size(), read_file(SAMPLE_PDF).size());
}

TEST(Hardening, RemovedCurrentDirectoryPutsTheTemporaryFilesBesideTheOutput) {
    ScratchDir dir;
    RunOptions options;
    options.removed_cwd = true;
    expect_temporary_files_beside_the_output(dir, dir.path(), options);
}

TEST(Hardening, ReadOnlyCurrentDirectoryPutsTheTemporaryFilesBesideTheOutput) {
    ScratchDir dir;
    const std::string ro = dir.file("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0700), 0);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    const std::string probe = ro + "/probe";
    if (FILE* f = std::fopen(probe.c_str(), "wb")) {
        std::fclose(f);
        std::remove(probe.c_str());
        GTEST_SKIP() << "permission bits do not stop this user (root?); the removed-directory test covers it";
    }
    expect_temporary_files_beside_the_output(dir, ro, RunOptions{});
}

TEST(Hardening, OutputsKeepTheInputsPermissionBitsAndTime) {
#ifdef KWX_PLATFORM_PORTABLE
    GTEST_SKIP() << "ISO C can neither read nor set a file's mode and time";
#endif
    ScratchDir dir;
    write_file(dir.file("private.pdf"), read_file(SAMPLE_PDF));
    ASSERT_EQ(chmod(dir.file("private.pdf").c_str(), 0600), 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("private.pdf").c_str(), times, 0), 0);
    const mode_t old_mask = umask(0);  // the runs inherit it: the input's bits, not 0666
    for (const auto& step : {std::vector<std::string>{"private.pdf"}, std::vector<std::string>{"private.kwx", "back.pdf"}}) {
        SCOPED_TRACE(step[0]);
        const RunResult r = run_kwx(dir.path(), step);
        EXPECT_EQ(r.out, "OK\n");
        struct stat st;
        ASSERT_EQ(stat(dir.file(step.size() == 1 ? "private.kwx" : "back.pdf").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777u, 0600u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    }
    umask(old_mask);
}

// -f replaces an old output, but never an input of the run however it is reached, and never
// a PDF with a container (or the reverse) under a name other than the input's own output.
TEST(Hardening, ForceNeverReplacesAnInputOrAFileOfTheOtherKind) {
    PdfBuilder pb;
    pb.add_flate_stream(word_text(2000, 5));
    const Bytes pdf_a = read_file(SAMPLE_PDF), pdf_b = pb.finish();
    ScratchDir made;
    write_file(made.file("a.pdf"), pdf_a);
    write_file(made.file("b.pdf"), pdf_b);
    ASSERT_EQ(run_kwx(made.path(), {"a.pdf"}).status, 0);
    ASSERT_EQ(run_kwx(made.path(), {"b.pdf"}).status, 0);
    const Bytes kwx_a = read_file(made.file("a.kwx")), kwx_b = read_file(made.file("b.kwx"));

    const std::string PDF = "%PDF", KWX = "\x7fKWX";
    auto input = [](const std::string& name, const char* hint = " (to convert several files, use -m).\n") {
        return "File \"" + name + "\" is an input; -f does not replace it" + hint;
    };
    const std::string in_many = ".\n";
    const std::string pdf_b_refused = "File \"b.pdf\" is a PDF; -f does not replace it with a container (to convert several files, use -m).\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
        std::vector<std::pair<std::string, std::string>> changed;  // name, the kind it holds afterwards
        const char* stdin_file;
    } cases[] = {
        {{"-f", "a.pdf", "a.pdf"}, input("a.pdf"), 1, {}, nullptr},
        {{"-f", "./a.pdf", "a.pdf"}, input("a.pdf"), 1, {}, nullptr},
        {{"-f", "a.pdf", "./a.pdf"}, input("./a.pdf"), 1, {}, nullptr},
        {{"-f", "x.kwx", "x.kwx"}, input("x.kwx"), 1, {}, nullptr},
        // A PDF whose own output name is its name.
        {{"-f", "a.kwx"}, input("a.kwx"), 1, {}, nullptr},
        // What "kwx -f *.pdf" makes of two PDFs.
        {{"-f", "a.pdf", "b.pdf"}, pdf_b_refused, 1, {}, nullptr},
        {{"-x", "-f", "a.pdf", "b.pdf"}, pdf_b_refused, 1, {}, nullptr},
        {{"-f", "x.kwx", "b.kwx"},
         "File \"b.kwx\" is a container; -f does not replace it with a PDF (to convert several files, use -m).\n", 1, {},
         nullptr},
        // The input's own output name may hold anything, and another PDF may become a PDF.
        {{"-f", "a.pdf"}, "OK\n", 0, {{"a.kwx", KWX}}, nullptr},
        {{"-f", "a.pdf", "./a.kwx"}, "OK\n", 0, {{"a.kwx", KWX}}, nullptr},
        {{"-f", "x.kwx", "b.pdf"}, "OK\n", 0, {{"b.pdf", PDF}}, nullptr},
        {{"-m", "-f", "a.pdf", "b.pdf"}, "a.pdf: OK\nb.pdf: OK\n", 0, {{"a.kwx", KWX}}, nullptr},
        // Each output is the other's input.
        {{"-m", "-f", "b.pdf", "b.kwx"},
         "b.pdf: " + input("b.kwx", in_many.c_str()) + "b.kwx: " + input("b.pdf", in_many.c_str()), 1, {}, nullptr},
        {{"-m", "-f", "a.kwx"}, "a.kwx: " + input("a.kwx", in_many.c_str()), 1, {}, nullptr},
#ifndef _WIN32
        {{"-f", "-", "b.pdf"}, pdf_b_refused, 1, {}, "a.pdf"},
#ifndef KWX_PLATFORM_PORTABLE
        // Names only the system's file numbers tell apart.
        {{"-f", "a.pdf", "hard.pdf"}, input("hard.pdf"), 1, {}, nullptr},
        {{"-f", "link.pdf", "a.pdf"}, input("a.pdf"), 1, {}, nullptr},
        {{"-f", "a.pdf", "link.pdf"}, input("link.pdf"), 1, {}, nullptr},
        {{"-f", "-", "a.pdf"}, input("a.pdf"), 1, {}, "a.pdf"},
        {{"-f", "-", "x.kwx"}, input("x.kwx"), 1, {}, "x.kwx"},
#endif
#endif
    };
    for (const auto& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += " " + a;
        SCOPED_TRACE(what + (c.stdin_file ? std::string(" < ") + c.stdin_file : ""));
        ScratchDir dir;
        write_file(dir.file("a.pdf"), pdf_a);
        write_file(dir.file("b.pdf"), pdf_b);
        write_file(dir.file("a.kwx"), pdf_b);  // a PDF under a.pdf's output name
        write_file(dir.file("b.kwx"), kwx_b);
        write_file(dir.file("x.kwx"), kwx_a);
#if !defined(_WIN32) && !defined(KWX_PLATFORM_PORTABLE)
        ASSERT_EQ(link(dir.file("a.pdf").c_str(), dir.file("hard.pdf").c_str()), 0);
        ASSERT_EQ(symlink("a.pdf", dir.file("link.pdf").c_str()), 0);
#endif
        const auto before = DirSnapshot::take(dir.path());
        RunOptions options;
        if (c.stdin_file) options.stdin_file = c.stdin_file;
        const RunResult r = run_kwx(dir.path(), c.args, options);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        auto after = DirSnapshot::take(dir.path());
        for (const auto& ch : c.changed) {
            const Bytes now = read_file(dir.file(ch.first));
            EXPECT_EQ(std::string(now.begin(), now.begin() + 4), ch.second) << ch.first;
            after.erase(ch.first);
        }
        for (const auto& entry : before) {
            if (after.count(entry.first)) {
                EXPECT_TRUE(after[entry.first] == entry.second) << entry.first << " was changed";
            }
        }
        for (const auto& entry : after) EXPECT_TRUE(before.count(entry.first) != 0) << entry.first << " is new";
    }
}

// Under `ulimit -v` the threads' stacks and heaps do not fit: the run goes on one thread
// and writes the same container.
TEST(Hardening, AnAddressSpaceLimitStillConvertsOnOneThread) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#endif
    ScratchDir dir;
    std::vector<std::string> inputs = {SAMPLE_PDF};
    for (const std::string& n : corpus_pdfs()) {
        if (inputs.size() < 3) inputs.push_back(std::string(KWX_CORPUS_DIR) + "/" + n);
    }
    RunOptions limited;
    limited.address_space_limit = 64u << 20;
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i]);
        const std::string n = std::to_string(i);
        write_file(dir.file(n + ".pdf"), read_file(inputs[i]));
        const RunResult free_run = run_kwx(dir.path(), {n + ".pdf", n + "free.kwx"});
        if (free_run.status != 0) continue;  // an encrypted corpus file
        EXPECT_EQ(run_kwx(dir.path(), {n + ".pdf", n + ".kwx"}, limited).out, "OK\n");
        EXPECT_TRUE(read_file(dir.file(n + ".kwx")) == read_file(dir.file(n + "free.kwx")));
        EXPECT_EQ(run_kwx(dir.path(), {n + ".kwx", n + "back.pdf"}, limited).out, "OK\n");
    }
}

// The archival split under `ulimit -v` starts the threads that memory can be had for, and
// goes on with fewer where it runs short: the container is the one a single thread writes.
TEST(Hardening, AnAddressSpaceLimitKeepsTheArchivalContainerOfOneThread) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#endif
#ifdef KWX_PLATFORM_PORTABLE
    // Its pages come from malloc, and the C library's arena for each thread reserves address
    // space of its own: a limit there measures the C library, not what kwx asks for.
    GTEST_SKIP() << "the portable layer cannot keep its threads' memory within an address-space limit";
#endif
    ScratchDir dir;
    // Streams that decode to a hundred times their size: the streams in flight, not the
    // threads, take most of the memory.
    PdfBuilder b;
    const Bytes block = random_bytes(4096, 7);
    for (int i = 0; i < 40; ++i) {
        Bytes data;
        for (size_t at = 0; at < (2u << 20); at += block.size()) data.insert(data.end(), block.begin(), block.end());
        data[static_cast<size_t>(i)] ^= 1;
        b.add_flate_stream(data);
    }
    write_file(dir.file("ratio.pdf"), b.finish());
    std::vector<std::string> names = {"ratio"};
    // And the largest PDF of the corpus, whose many streams keep every thread busy.
    std::string largest;
    off_t largest_size = 0;
    for (const std::string& n : corpus_pdfs()) {
        struct stat st;
        const std::string path = std::string(KWX_CORPUS_DIR) + "/" + n;
        if (stat(path.c_str(), &st) == 0 && st.st_size > largest_size) {
            largest = path;
            largest_size = st.st_size;
        }
    }
    if (!largest.empty()) {
        write_file(dir.file("largest.pdf"), read_file(largest));
        names.push_back("largest");
    }
    const struct {
        uint64_t megabytes;
        std::vector<std::string> threads;
    } limits[] = {{200, {}}, {500, {}}, {1000, {}}, {200, {"-T", "8"}}};
    // The CM coder takes about 2 s of a core per MiB of the largest PDF's sections, and fewer
    // threads fit a limit: more than the usual minute of a run on a loaded machine.
    RunOptions patient;
    patient.time_limit_seconds = 600;
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        ASSERT_EQ(run_kwx(dir.path(), {"-T", "1", "-x", n + ".pdf", n + "_one.kwx"}, patient).out, "OK\n");
        const Bytes one = read_file(dir.file(n + "_one.kwx"));
        for (const auto& limit : limits) {
            SCOPED_TRACE(limit.megabytes);
            RunOptions limited = patient;
            limited.address_space_limit = limit.megabytes << 20;
            const std::string out = n + "_" + std::to_string(limit.megabytes) + std::to_string(limit.threads.size()) + ".kwx";
            std::vector<std::string> args = limit.threads;
            args.insert(args.end(), {"-x", n + ".pdf", out});
            EXPECT_EQ(run_kwx(dir.path(), args, limited).out, "OK\n");
            EXPECT_TRUE(read_file(dir.file(out)) == one);
        }
        RunOptions limited = patient;
        limited.address_space_limit = 200u << 20;
        EXPECT_EQ(run_kwx(dir.path(), {n + "_one.kwx", n + "_back.pdf"}, limited).out, "OK\n");
        EXPECT_TRUE(read_file(dir.file(n + "_back.pdf")) == read_file(dir.file(n + ".pdf")));
    }
}
#endif

// The inputs for runs side by side: corpus PDFs when there are any, else generated ones.
std::vector<std::pair<std::string, Bytes>> side_by_side_inputs() {
    std::vector<std::pair<std::string, Bytes>> inputs;
    const std::vector<std::string> names = corpus_pdfs();
    for (const std::string& n : names) {
        Bytes pdf = read_file(std::string(KWX_CORPUS_DIR) + "/" + n);
        if (pdf.size() <= 700000) inputs.emplace_back(n, std::move(pdf));
    }
    for (uint32_t seed = 1; inputs.size() < 8; ++seed) {
        PdfBuilder b;
        for (int i = 0; i < 6; ++i) {
            b.add_flate_stream(word_text(20000 + 1000 * seed, seed * 10 + i), 1 + (i + static_cast<int>(seed)) % 9);
            b.add_raw_stream(random_bytes(30000, seed * 10 + i));
        }
        inputs.emplace_back("generated " + std::to_string(seed), b.finish());
    }
    return inputs;
}

TEST(Hardening, RunsSideBySideInOneDirectory) {
    std::vector<std::pair<std::string, Bytes>> candidates = side_by_side_inputs();

    // One at a time first: what each run must give. Inputs that do not convert (an
    // encrypted corpus file) prove nothing here.
    ScratchDir ref;
    std::vector<size_t> chosen;
    for (size_t i = 0; i < candidates.size() && chosen.size() < 8; ++i) {
        const std::string n = std::to_string(chosen.size());
        write_file(ref.file(n + ".in"), candidates[i].second);
        if (run_kwx(ref.path(), {n + ".in", n + ".kwx"}).status != 0) {
            std::remove(ref.file(n + ".in").c_str());
            continue;
        }
        ASSERT_EQ(run_kwx(ref.path(), {n + ".kwx", n + ".pdf"}).status, 0) << candidates[i].first;
        chosen.push_back(i);
    }
    ASSERT_EQ(chosen.size(), 8u);

    ScratchDir dir;
    for (size_t k = 0; k < chosen.size(); ++k) write_file(dir.file(std::to_string(k) + ".in"), candidates[chosen[k]].second);
    for (const char* ext : {".kwx", ".pdf"}) {
        const DirSnapshot before(dir);
        std::vector<std::unique_ptr<KwxProcess>> runs;
        std::vector<std::string> outputs;
        for (size_t k = 0; k < chosen.size(); ++k) {
            const std::string n = std::to_string(k);
            const std::string input = n + (ext == std::string(".kwx") ? ".in" : ".kwx");
            runs.push_back(std::make_unique<KwxProcess>(dir.path(), std::vector<std::string>{input, n + ext}));
            outputs.push_back(n + ext);
        }
        for (size_t k = 0; k < runs.size(); ++k) {
            SCOPED_TRACE(candidates[chosen[k]].first + " to " + ext);
            const RunResult r = runs[k]->wait();
            EXPECT_EQ(r.out, "OK\n");
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(read_file(dir.file(outputs[k])) == read_file(ref.file(outputs[k])));
        }
        before.expect_unchanged_plus(outputs);
    }
    for (size_t k = 0; k < chosen.size(); ++k)
        EXPECT_EQ(read_file(dir.file(std::to_string(k) + ".pdf")).size(), candidates[chosen[k]].second.size());
}

#ifndef _WIN32
// Literal bytes that never open a dictionary.
std::string plain_text(size_t n, uint32_t seed) {
    Bytes b = random_bytes(n, seed);
    for (uint8_t& c : b)
        if (c == '<') c = '(';
    return std::string(b.begin(), b.end());
}

TEST(Hardening, FullDiskGivesTheWriteErrorAndNoOutput) {
    // About 60 kB in the text section, 60 kB in the raw one: a limit of 40 kB stops the
    // first temporary file, one of 90 kB only the output, which holds both.
    // Half of that fits the stdio buffers whole, so only the last flush can fail.
    ScratchDir dir;
    for (const auto& f : {std::make_pair("full", size_t{60000}), std::make_pair("half", size_t{30000})}) {
        PdfBuilder b;
        b.add_text("%" + plain_text(f.second, 7) + "\n");
        b.add_raw_stream(random_bytes(f.second, 8));
        write_file(dir.file(f.first + std::string(".pdf")), b.finish());
        ASSERT_EQ(run_kwx(dir.path(), {f.first + std::string(".pdf"), f.first + std::string("_whole.kwx")}).status, 0);
        ASSERT_GT(read_file(dir.file(f.first + std::string("_whole.kwx"))).size(), 2 * f.second - f.second / 10);
    }

    const struct {
        std::vector<std::string> args;
        uint64_t limit;
        std::string out;
    } cases[] = {
        {{"full.pdf"}, 40000, "Can't write temporary files\n"},
        {{"full.pdf"}, 90000, "Can't write output file \"full.kwx\"\n"},
        {{"full_whole.kwx", "full2.pdf"}, 40000, "Can't write temporary files\n"},
        {{"full_whole.kwx", "full2.pdf"}, 90000, "Can't write output file \"full2.pdf\"\n"},
        {{"half.pdf"}, 45000, "Can't write output file \"half.kwx\"\n"},
        {{"half_whole.kwx", "half2.pdf"}, 45000, "Can't write output file \"half2.pdf\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " with a limit of " + std::to_string(c.limit));
        const DirSnapshot before(dir);
        RunOptions options;
        options.file_size_limit = c.limit;
        const RunResult r = run_kwx(dir.path(), c.args, options);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 1);
        before.expect_unchanged_plus();
    }
}
#endif

// Writes a PDF of one raw stream of about `size` bytes without holding it in memory.
void write_big_pdf(const std::string& path, size_t size) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    ASSERT_TRUE(f);
    const Bytes block = random_bytes(1 << 20, 9);
    const size_t blocks = size / block.size();
    const std::string head = "%PDF-1.4\n1 0 obj\n<< /Length " + std::to_string(blocks * block.size()) + " >>\nstream\n";
    const std::string tail = "\nendstream\nendobj\ntrailer\n<< /Size 2 >>\n%%EOF\n";
    std::fputs(head.c_str(), f.get());
    for (size_t i = 0; i < blocks; ++i) ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f.get()), block.size());
    std::fputs(tail.c_str(), f.get());
}

// A container of one raw run of about `size` bytes.
void write_big_container(const std::string& path, size_t size) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    ASSERT_TRUE(f);
    const Bytes block = random_bytes(1 << 20, 10);
    const uint32_t raw = static_cast<uint32_t>(size / block.size() * block.size());
    const Bytes empty = bzip2_compress({});
    Bytes commands = {OP_RAW};
    const Bytes len = packed_length(raw);
    commands.insert(commands.end(), len.begin(), len.end());
    commands.push_back(0);
    Bytes head = container_header(static_cast<uint32_t>(empty.size()), raw, static_cast<uint32_t>(empty.size()),
                                  static_cast<uint32_t>(commands.size()));
    head.insert(head.end(), empty.begin(), empty.end());
    head.insert(head.end(), empty.begin(), empty.end());
    std::fwrite(head.data(), 1, head.size(), f.get());
    for (uint32_t done = 0; done < raw; done += static_cast<uint32_t>(block.size()))
        ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f.get()), block.size());
    std::fwrite(commands.data(), 1, commands.size(), f.get());
}

TEST(Hardening, KilledRunLeavesNothingBehindAndAnIgnoredHangupKillsNothing) {
    // Big enough that each run is still busy well after it created its output.
    ScratchDir dir;
    write_big_pdf(dir.file("big.pdf"), 200u << 20);
    write_big_container(dir.file("big.kwx"), 200u << 20);

    const struct {
        const char* input;
        const char* output;
        int sig;
    } cases[] = {
        {"big.pdf", "out.kwx", SIGTERM}, {"big.pdf", "out.kwx", SIGINT},
        {"big.kwx", "out.pdf", SIGTERM}, {"big.kwx", "out.pdf", SIGINT},
#if !defined(_WIN32) && !defined(KWX_PLATFORM_PORTABLE)
        // Windows has none of these, and ISO C knows none of them.
        {"big.pdf", "out.kwx", SIGHUP}, {"big.kwx", "out.pdf", SIGHUP},
        {"big.pdf", "out.kwx", SIGPIPE}, {"big.kwx", "out.pdf", SIGPIPE},
        {"big.pdf", "out.kwx", SIGXCPU}, {"big.kwx", "out.pdf", SIGXFSZ},
        {"big.pdf", "out.kwx", SIGKILL}, {"big.kwx", "out.pdf", SIGKILL},
#endif
    };
    // The output has no name until it is complete, but it is made before the driver reads
    // the input beyond its head: a run that has read a few megabytes is under way, with most
    // of the input still ahead, however fast or loaded the machine is.
    auto wait_for_work = [](const KwxProcess& run) {
#ifdef _WIN32
        (void)run;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
#else
        const std::string proc = "/proc/" + std::to_string(run.pid());
        for (;;) {
            unsigned long long read_bytes = 0;
            char state = 'Z';
            if (FILE* f = std::fopen((proc + "/io").c_str(), "r")) {
                if (std::fscanf(f, "rchar: %llu", &read_bytes) != 1) read_bytes = 0;
                std::fclose(f);
            }
            if (FILE* f = std::fopen((proc + "/stat").c_str(), "r")) {
                if (std::fscanf(f, "%*d (%*[^)]) %c", &state) != 1) state = 'Z';
                std::fclose(f);
            }
            if (read_bytes >= (4u << 20) || state == 'Z') return;  // under way, or over
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
#endif
    };
    for (const auto& c : cases) {
#ifdef _WIN32
        SCOPED_TRACE(std::string(c.input) + " killed by signal " + std::to_string(c.sig));
#else
        SCOPED_TRACE(std::string(c.input) + " killed by " + strsignal(c.sig));
#endif
        const DirSnapshot before(dir);
        KwxProcess run(dir.path(), {c.input, c.output});
        wait_for_work(run);
        run.kill(c.sig);
        const RunResult r = run.wait();
        EXPECT_EQ(r.status, 128 + c.sig) << "the run was not killed halfway: " << r.out;
        before.expect_unchanged_plus();
    }

#if !defined(_WIN32) && !defined(KWX_PLATFORM_PORTABLE)
    // A hang-up ignored from the start, as under nohup, lets the run finish.
    const DirSnapshot before(dir);
    RunOptions nohup;
    nohup.ignored_signals = {SIGHUP};
    KwxProcess run(dir.path(), {"big.kwx", "out.pdf"}, nohup);
    wait_for_work(run);
    run.kill(SIGHUP);
    const RunResult r = run.wait();
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(r.status, 0);
    before.expect_unchanged_plus({"out.pdf"});
    const uint64_t rebuilt_size = read_file(dir.file("out.pdf")).size();
    std::remove(dir.file("out.pdf").c_str());

    // SIGKILL at any moment, up to the end of the run and beyond: either the whole output
    // under its name or nothing at all. A kill that lands after the output got its name,
    // while the run is still ending (slow under the sanitizers' checks at exit), leaves it
    // whole although the run died.
    for (const char* direction : {"big.pdf", "big.kwx"}) {
        const bool to_pdf = direction == std::string("big.kwx");
        const std::string output = to_pdf ? "killed.pdf" : "killed.kwx";
        uint64_t whole_size = to_pdf ? rebuilt_size : 0;  // of the container: the first one seen
        for (const int ms : {0, 5, 20, 50, 90, 140, 200, 280, 380, 500, 700}) {
            SCOPED_TRACE(std::string(direction) + " killed after " + std::to_string(ms) + " ms");
            const DirSnapshot untouched(dir);
            KwxProcess killed(dir.path(), {direction, output});
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            killed.kill(SIGKILL);
            const RunResult k = killed.wait();
            if (k.status != 128 + SIGKILL) {
                EXPECT_EQ(k.out, "OK\n");
                EXPECT_EQ(k.status, 0);
            }
            if (k.status == 128 + SIGKILL && !file_exists(dir.file(output))) {
                untouched.expect_unchanged_plus();
                continue;
            }
            untouched.expect_unchanged_plus({output});
            const uint64_t size = read_file(dir.file(output)).size();
            if (whole_size == 0) whole_size = size;
            EXPECT_EQ(size, whole_size);
            std::remove(dir.file(output).c_str());
        }
    }
#endif
}

}  // namespace
