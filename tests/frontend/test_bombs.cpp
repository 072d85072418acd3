// test_bombs.cpp - small containers that claim more than a disk holds, in a small file system
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <string>
#include <vector>

#include "container/commands.h"
#include "frontend/kwx_fixtures.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

#ifndef _WIN32
// An 8 MB file system mounted over a scratch directory for the life of the object.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const ScratchDir& dir) : path_(dir.path()) {
        mounted_ = mount("kwx_test", path_.c_str(), "tmpfs", 0, "size=8m") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes repeated(const Bytes& record, size_t times) {
    Bytes out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), record.begin(), record.end());
    return out;
}

TEST(Bombs, RefusedBeforeAByteIsWritten) {
    ScratchDir dir;      // the containers, on the machine's disk
    ScratchDir small;    // the output and the current directory
    SmallFileSystem fs(small);
    if (!fs.mounted()) GTEST_SKIP() << "no permission to mount a small file system";
#ifdef KWX_PLATFORM_PORTABLE
    GTEST_SKIP() << "ISO C cannot tell the free space of a disk";
#endif

    const Bytes end = {OP_END};
    const Bytes flate = {11 * 8 + 3};
    const Bytes raw5m = random_bytes(5u << 20, 5);
    const uint32_t raw_len = static_cast<uint32_t>(raw5m.size());
    const std::string no_space = "Not enough free space for output file \"" + small.file("out.pdf") + "\"\n";
    const struct {
        const char* what;
        Bytes container;
        std::string out;
    } cases[] = {
        // 200 streams of nothing, each padded to 60000 bytes: 12 MB of spaces.
        {"empty streams padded to their stored length",
         make_container({}, {}, {}, concat({repeated(concat({flate, packed_length(60000), packed_length(0)}), 200), end})),
         no_space},
        {"a text run of 2 GB", make_container({}, {}, {}, concat({{OP_TEXT}, packed_length(0x7FFFFFFF), end})), no_space},
        // 5 MB fit, but not beside the 5 MB of the raw section unpacked next to them.
        {"a raw run whose section is unpacked beside the output",
         make_container({}, raw5m, {}, concat({{OP_RAW}, packed_length(raw_len), end})), no_space},
        // 50 MB of zeros that the records say are 1000 bytes: decoding stops past 1000.
        // What a forged archival container declares is known from its header: nothing of it is
        // decoded or written.
        {"an archival container of 16 GiB of zeros with a forged CRC", forged_archive(16ull << 30, FORGED_PDF_CRC),
         no_space},
        {"a text section that decodes to far more than its records",
         make_container(Bytes(50u << 20, 0), {}, {}, concat({{OP_TEXT}, packed_length(1000), end})),
         "File \"" + dir.file("c.kwx") + "\" is corrupted.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("c.kwx"), c.container);
        const RunResult r = run_kwx(small.path(), {dir.file("c.kwx"), small.file("out.pdf")});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(small.list().empty());
    }
    // A test writes the PDF nowhere, but unpacks the sections beside it all the same: their
    // sizes are judged before a byte is decoded (this text section is no bzip2 stream).
    const Bytes junk = to_bytes("no bzip2 stream"), no_text = bzip2_compress({});
    const Bytes commands = concat({{OP_TEXT}, packed_length(0x7FFFFFFF), end});
    write_file(dir.file("c.kwx"), concat({container_header(static_cast<uint32_t>(junk.size()), 0,
                                                           static_cast<uint32_t>(no_text.size()),
                                                           static_cast<uint32_t>(commands.size())),
                                          junk, no_text, commands}));
    const RunResult tested = run_kwx(small.path(), {"-t", dir.file("c.kwx")});
    EXPECT_EQ(tested.out, "Can't write temporary files\n");
    EXPECT_EQ(tested.status, 1);
    EXPECT_TRUE(small.list().empty());
}
#endif

}  // namespace
