// test_platform.cpp - the platform layer: temporary files, exclusive creation, 64-bit seeks, interrupts
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool make_dir(const std::string& path) {
#ifdef _WIN32
    return _mkdir(path.c_str()) == 0;
#else
    return mkdir(path.c_str(), 0700) == 0;
#endif
}

uint64_t position(FILE* f) {
#ifdef _WIN32
    return static_cast<uint64_t>(_ftelli64(f));
#else
    return static_cast<uint64_t>(ftello(f));
#endif
}

// Every byte value, and the ones a text-mode stream would change: line ends and Ctrl+Z.
Bytes every_byte() {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
    for (const char* s : {"\n", "\r\n", "\r", "\x1a", "\n\x1a\r\r\n"}) b.insert(b.end(), s, s + std::char_traits<char>::length(s));
    return b;
}

Bytes read_all(FILE* f) {
    Bytes out;
    uint8_t block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.insert(out.end(), block, block + n);
    return out;
}

TEST(PlatformTempFile, KeepsEveryByteApartAndLeavesNoName) {
    ScratchDir dir;
    const Bytes bytes = every_byte();
    {
        CwdGuard cwd(dir.path());
        FILE* a = platform_create_temp_file();
        FILE* b = platform_create_temp_file();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), a), bytes.size());
        ASSERT_EQ(std::fputc('b', b), 'b');
        ASSERT_EQ(platform_seek(a, 0), 0);
        ASSERT_EQ(platform_seek(b, 0), 0);
        EXPECT_EQ(read_all(a), bytes);
        EXPECT_EQ(read_all(b), Bytes{'b'});
        EXPECT_EQ(platform_close_file(a), 0);
        EXPECT_EQ(platform_close_file(b), 0);
    }
    EXPECT_TRUE(dir.list().empty());
}

// Both ways an output is made: unnamed where the system can, under a temporary name elsewhere.
class PlatformOutput : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { platform_force_named_outputs(GetParam()); }
    void TearDown() override { platform_force_named_outputs(false); }
};
INSTANTIATE_TEST_SUITE_P(Names, PlatformOutput, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Named" : "Unnamed"; });

TEST_P(PlatformOutput, AppearsOnlyWhenPublishedAndNeverOverAnotherFile) {
    ScratchDir dir;
    write_file(dir.file("kept"), to_bytes("precious"));
    ASSERT_TRUE(make_dir(dir.file("adir")));
#if !defined(_WIN32) && !defined(KWX_PLATFORM_PORTABLE)
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
#endif
    const struct {
        const char* name;
        CreateResult result;
    } cases[] = {
        {"kept", CREATE_EXISTS},
        {"adir", CREATE_EXISTS},
#if !defined(_WIN32) && !defined(KWX_PLATFORM_PORTABLE)
        {"dangling", CREATE_EXISTS},
#endif
        {"nodir/out", CREATE_FAILED},
        {"new", CREATE_OK},
    };
    const std::vector<std::string> before = dir.list();
    const Bytes bytes = every_byte();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputFile out;
        ASSERT_EQ(out.create(dir.file(c.name).c_str()), c.result);
        EXPECT_EQ(out.file() != nullptr, c.result == CREATE_OK);
        if (!out.file()) continue;
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out.file()), bytes.size());
        EXPECT_FALSE(file_exists(dir.file(c.name)));
        EXPECT_EQ(out.publish(), PUBLISH_OK);
        EXPECT_EQ(read_file(dir.file(c.name)), bytes);
        std::remove(dir.file(c.name).c_str());
    }
    EXPECT_EQ(dir.list(), before);
    EXPECT_EQ(read_file(dir.file("kept")), to_bytes("precious"));

    // A file that appears under the name while the output is written wins; an output that
    // goes away unpublished leaves nothing.
    {
        OutputFile out;
        ASSERT_EQ(out.create(dir.file("late").c_str()), CREATE_OK);
        write_file(dir.file("late"), to_bytes("first"));
        EXPECT_EQ(out.publish(), PUBLISH_EXISTS);
        OutputFile dropped;
        ASSERT_EQ(dropped.create(dir.file("dropped").c_str()), CREATE_OK);
        EXPECT_GE(std::fputs("partial", dropped.file()), 0);
    }
    EXPECT_EQ(read_file(dir.file("late")), to_bytes("first"));
    std::remove(dir.file("late").c_str());
    EXPECT_EQ(dir.list(), before);

    // Replacing is asked for: the old bytes stay whole until the new ones take the name.
    OutputFile over;
    ASSERT_EQ(over.create(dir.file("kept").c_str(), true), CREATE_OK);
    EXPECT_GE(std::fputs("new", over.file()), 0);
    EXPECT_EQ(read_file(dir.file("kept")), to_bytes("precious"));
    EXPECT_EQ(over.publish(), PUBLISH_OK);
    EXPECT_EQ(read_file(dir.file("kept")), to_bytes("new"));
    EXPECT_EQ(dir.list(), before);
}

// ISO C can neither read nor set a file's mode and time.
#if !defined(_WIN32) && !defined(KWX_PLATFORM_PORTABLE)
TEST_P(PlatformOutput, TakesThePermissionBitsAndTimeOfItsSource) {
    ScratchDir dir;
    for (const unsigned mode : {0600u, 0640u, 0444u, 0755u}) {
        SCOPED_TRACE(mode);
        write_file(dir.file("source"), to_bytes("in"));
        ASSERT_EQ(chmod(dir.file("source").c_str(), mode | S_ISUID), 0);
        struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.file("source").c_str(), times, 0), 0);
        FILE* source = std::fopen(dir.file("source").c_str(), "rb");
        ASSERT_NE(source, nullptr);
        OutputFile out;
        ASSERT_EQ(out.create(dir.file("out").c_str()), CREATE_OK);
        out.keep_attributes_of(source);
        std::fclose(source);
        ASSERT_EQ(out.publish(), PUBLISH_OK);
        struct stat st;
        ASSERT_EQ(stat(dir.file("out").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777u, mode);
        EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
        EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
        chmod(dir.file("source").c_str(), 0600);
        std::remove(dir.file("source").c_str());
        std::remove(dir.file("out").c_str());
    }
}
#endif

TEST(PlatformSeek, ReachesPositionsBeyondA32BitLong) {
    MemFile f(to_bytes("abc"));
    for (uint64_t at : {uint64_t{1} << 31, (uint64_t{1} << 32) + 5, uint64_t{1}}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(platform_seek(f.get(), at), 0);
        EXPECT_EQ(position(f.get()), at);
    }
    EXPECT_EQ(std::fgetc(f.get()), 'b');
    ASSERT_EQ(platform_seek_end(f.get()), 0);
    EXPECT_EQ(position(f.get()), 3u);
}

// A seek flushes buffered output; when that fails, so does the seek.
TEST(PlatformSeek, FailsWhenBufferedOutputCannotBeWritten) {
    for (const bool to_end : {false, true}) {
        SCOPED_TRACE(to_end ? "to the end" : "to the start");
        FILE* f = std::fopen("/dev/full", "w+b");
        if (!f) GTEST_SKIP() << "no /dev/full";
        ASSERT_EQ(std::fwrite("buffered", 1, 8, f), 8u);
        EXPECT_NE(to_end ? platform_seek_end(f) : platform_seek(f, 0), 0);
        std::fclose(f);
    }
}

#ifdef _WIN32
// A console interrupt (what Ctrl+C sends) while the output is being written: the console
// handler removes the output, and the temporary files go with the process.
TEST(PlatformInterrupt, ConsoleInterruptLeavesNothingBehind) {
    ScratchDir dir;
    {
        // One raw stream, big enough that the run is still busy well after it made its output.
        FILE* f = std::fopen(dir.file("big.pdf").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        Bytes block(1 << 20);
        uint32_t x = 12345;
        for (uint8_t& b : block) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
        const int blocks = 150;
        std::fprintf(f, "%%PDF-1.4\n1 0 obj\n<< /Length %d >>\nstream\n", blocks << 20);
        for (int i = 0; i < blocks; ++i) ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
        std::fputs("\nendstream\nendobj\ntrailer\n<< /Size 2 >>\n%%EOF\n", f);
        ASSERT_EQ(std::fclose(f), 0);
    }
    KwxProcess run(dir.path(), {"big.pdf", "out.kwx"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The output's temporary name shows that the run is under way.
    while (dir.list().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(dir.list().size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.kill(SIGINT);
    const RunResult r = run.wait();
    EXPECT_EQ(r.status, 128 + SIGINT) << "the run was not interrupted halfway: " << r.out;
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"big.pdf"}));
}
#endif

}  // namespace
