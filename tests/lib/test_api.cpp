// test_api.cpp - the C API: every kind of source and sink, the result codes, growing structs, threads
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kwx.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the C API end to end on the sample PDF: the bytes of a buffer-to-buffer call are the
// reference, and other sources, sinks and thread counts must match them. compress and rebuild both
// go through to_buffer, which hands the result code back in `r`, so a test asserts `r` before it
// uses the bytes. Collected and Told carry the state of the callbacks through the user pointer.
// The remaining tests cover failure codes, result texts, structs of a smaller declared size, and
// progress.
Bytes sample_pdf() { return read_file(std::string(KWX_SOURCE_DIR) + "/samples/sample.pdf"); }

// The init call comes first, so that members not named here hold the library's defaults; the
// assignments have to follow it.
kwx_options options_for(kwx_mode mode, unsigned threads = 0) {
    kwx_options o;
    kwx_options_init(&o);
    o.mode = mode;
    o.threads = threads;
    return o;
}

// Runs a buffer-to-buffer call and returns its bytes; the result in `r`.
template <typename Call>
Bytes to_buffer(kwx_result& r, Call call) {
    void* data = nullptr;
    // A size that is not zero, so that the failure check below proves the call itself set it to 0.
    size_t size = 12345;
    r = call(kwx_sink_buffer(&data, &size));
    // Every failing call made through here is also held to this rule: no pointer and no size come
    // back, so there is nothing to free.
    if (r != KWX_OK) {
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
        return {};
    }
    // Copied out before kwx_free, because the buffer belongs to the library's allocator and is
    // gone after that call.
    Bytes out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    kwx_free(data);
    return out;
}

// The lambda captures by reference, which holds because to_buffer runs it before returning. The
// null last argument asks for no kwx_info.
Bytes compress(const Bytes& pdf, const kwx_options& o, kwx_result& r) {
    return to_buffer(r, [&](kwx_sink sink) { return kwx_compress(kwx_source_buffer(pdf.data(), pdf.size()), sink, &o, nullptr); });
}

Bytes rebuild(const Bytes& container, kwx_result& r) {
    return to_buffer(r, [&](kwx_sink sink) {
        return kwx_rebuild(kwx_source_buffer(container.data(), container.size()), sink, nullptr, nullptr);
    });
}

// State of one callback stream. As a source, `bytes` is the input and `offset` moves through it;
// as a sink, `bytes` grows and `offset` stays 0. Nothing rewinds `offset`, so each read needs a
// fresh object.
struct Collected {
    Bytes bytes;
    size_t offset = 0;  // reading: how far the callback has come
};

// Given a buffer of at least 333 bytes, a 1000-byte input comes out as 333, 333, 333, 1 and then
// 0. The 0 marks the end of the input, since the remaining size is then 0.
size_t read_from(void* user, void* buffer, size_t size) {
    Collected& c = *static_cast<Collected*>(user);
    // Small pieces, so that the spool sees many calls.
    const size_t n = std::min<size_t>({size, c.bytes.size() - c.offset, 333});
    std::memcpy(buffer, c.bytes.data() + c.offset, n);
    c.offset += n;
    return n;
}

// Appends, so the pieces must arrive in output order. Returning 0 reports success; write_fails
// below returns 1 to report the opposite.
int write_to(void* user, const void* data, size_t size) {
    Collected& c = *static_cast<Collected*>(user);
    c.bytes.insert(c.bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return 0;
}

// The largest size_t stands for a read error, which keeps it apart from 0, the end of the input.
size_t read_fails(void*, void*, size_t) { return static_cast<size_t>(-1); }
int write_fails(void*, const void*, size_t) { return 1; }

TEST(KwxApi, EverySourceAndSinkGivesTheBufferCallsBytes) {
    const Bytes pdf = sample_pdf();
    ScratchDir dir;
    for (const kwx_mode mode : {KWX_MODE_PLAIN, KWX_MODE_ALL_STREAMS, KWX_MODE_ARCHIVE}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const kwx_options o = options_for(mode);
        kwx_result r;
        const Bytes expected = compress(pdf, o, r);
        ASSERT_EQ(r, KWX_OK);
        const Bytes rebuilt = rebuild(expected, r);
        ASSERT_EQ(r, KWX_OK);
        ASSERT_EQ(rebuilt.size(), pdf.size());
        // Only the archive mode is held to the original bytes; for the other two modes the size
        // alone is compared with the PDF.
        if (mode == KWX_MODE_ARCHIVE) {
            EXPECT_EQ(rebuilt, pdf);
        }

        // Files: the caller's, in place, and by name.
        MemFile in(pdf), out;
        ASSERT_EQ(kwx_compress(kwx_source_file(in.get()), kwx_sink_file(out.get()), &o, nullptr), KWX_OK);
        EXPECT_EQ(out.contents(), expected);
        const std::string pdf_path = dir.file("in.pdf"), kwx_path = dir.file("out.kwx");
        write_file(pdf_path, pdf);
        ASSERT_EQ(kwx_compress(kwx_source_path(pdf_path.c_str()), kwx_sink_path(kwx_path.c_str()), &o, nullptr), KWX_OK);
        EXPECT_EQ(read_file(kwx_path), expected);

        // Callbacks, both ways.
        Collected source{pdf, 0}, sink;
        ASSERT_EQ(kwx_compress(kwx_source_callback(read_from, &source), kwx_sink_callback(write_to, &sink), &o, nullptr),
                  KWX_OK);
        EXPECT_EQ(sink.bytes, expected);
        Collected container{expected, 0}, back;
        ASSERT_EQ(kwx_rebuild(kwx_source_callback(read_from, &container), kwx_sink_callback(write_to, &back), nullptr,
                              nullptr),
                  KWX_OK);
        // Compared with the buffer call's rebuild and not with the PDF, because outside the
        // archive mode the two are not required to be equal.
        EXPECT_EQ(back.bytes, rebuilt);

#ifndef _WIN32
        // Descriptors: a pipe, which cannot seek, in, and a file out.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The PDF is written from a second thread because a pipe holds a limited amount: a write
        // larger than that would block this thread before kwx_compress began to read.
        std::thread feeder([&] {
            EXPECT_EQ(write(fds[1], pdf.data(), pdf.size()), static_cast<ssize_t>(pdf.size()));
            // Closing the write end is what lets the reader see the end of the input; without it
            // the compression would wait for more.
            close(fds[1]);
        });
        const std::string fd_path = dir.file("fd.kwx");
        const int out_fd = open(fd_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out_fd, 0);
        EXPECT_EQ(kwx_compress(kwx_source_fd(fds[0]), kwx_sink_fd(out_fd), &o, nullptr), KWX_OK);
        // Joined before the read end is closed, since writing to a pipe that has no reader raises
        // SIGPIPE.
        feeder.join();
        close(fds[0]);
        close(out_fd);
        EXPECT_EQ(read_file(fd_path), expected);
#endif
    }
}

TEST(KwxApi, FailuresComeBackAsCodesAndSinksGetNothing) {
    const Bytes pdf = sample_pdf();
    kwx_result r;
    const kwx_options plain = options_for(KWX_MODE_PLAIN);
    const Bytes container = compress(pdf, plain, r);
    ASSERT_EQ(r, KWX_OK);
    Bytes damaged = container;
    // XOR with a value other than zero always changes the byte, so the container is sure to differ
    // from the good one.
    damaged[damaged.size() / 2] ^= 0x55;
    const Bytes text = to_bytes("neither of the two\n");
    ScratchDir dir;
    // The parent directories do not exist, so this one path serves as a bad input, a bad output
    // and a bad temporary directory.
    const std::string missing = dir.file("no/such/dir/x");
    kwx_options bad_mode = plain;
    const int seven = 7;  // as a C caller could set it
    // Copied as raw bytes because converting an out-of-range integer to an enum can be undefined
    // in C++. The copy relies on kwx_mode being at least as wide as int.
    std::memcpy(&bad_mode.mode, &seven, sizeof seven);
    int stop = 1;
    kwx_options cancelled = plain;
    // The flag is already set when the call starts, so the result does not depend on timing. The
    // options keep a pointer, so `stop` must outlive the call.
    cancelled.cancel = &stop;
    kwx_options no_temp = plain;
    no_temp.temp_dir = missing.c_str();
    Collected unused;

    // Each call takes its sink as a parameter so that to_buffer can supply it. The lambdas refer
    // to the locals above, which must live as long as the table.
    struct Case {
        const char* what;
        kwx_result expected;
        std::function<kwx_result(kwx_sink)> call;
    };
    const auto buffer = [](const Bytes& b) { return kwx_source_buffer(b.data(), b.size()); };
    const Case cases[] = {
        {"text to compress", KWX_ERR_NOT_PDF_OR_KWX, [&](kwx_sink s) { return kwx_compress(buffer(text), s, &plain, nullptr); }},
        {"container to compress", KWX_ERR_WRONG_KIND, [&](kwx_sink s) { return kwx_compress(buffer(container), s, &plain, nullptr); }},
        {"PDF to rebuild", KWX_ERR_WRONG_KIND, [&](kwx_sink s) { return kwx_rebuild(buffer(pdf), s, nullptr, nullptr); }},
        {"damaged container", KWX_ERR_CORRUPTED, [&](kwx_sink s) { return kwx_rebuild(buffer(damaged), s, nullptr, nullptr); }},
        {"unknown mode", KWX_ERR_INVALID_ARGUMENT, [&](kwx_sink s) { return kwx_compress(buffer(pdf), s, &bad_mode, nullptr); }},
        {"source of no kind", KWX_ERR_INVALID_ARGUMENT, [&](kwx_sink s) { return kwx_compress(kwx_source{}, s, &plain, nullptr); }},
        {"cancelled", KWX_ERR_CANCELLED, [&](kwx_sink s) { return kwx_compress(buffer(pdf), s, &cancelled, nullptr); }},
        {"no temporary directory", KWX_ERR_TEMP_FILES, [&](kwx_sink s) { return kwx_compress(buffer(pdf), s, &no_temp, nullptr); }},
        {"missing input path", KWX_ERR_OPEN_INPUT,
         [&](kwx_sink s) { return kwx_compress(kwx_source_path(missing.c_str()), s, &plain, nullptr); }},
        {"read callback fails", KWX_ERR_READ,
         [&](kwx_sink s) { return kwx_compress(kwx_source_callback(read_fails, &unused), s, &plain, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The returned bytes are dropped: `r` is what counts here, and to_buffer has already
        // checked that the sink got nothing.
        to_buffer(r, c.call);
        EXPECT_EQ(r, c.expected) << kwx_strerror(r);
    }

    // Sinks that cannot take the output; a path is not left half written.
    EXPECT_EQ(kwx_compress(buffer(pdf), kwx_sink_callback(write_fails, &unused), &plain, nullptr), KWX_ERR_WRITE);
    EXPECT_EQ(kwx_compress(buffer(pdf), kwx_sink_path(missing.c_str()), &plain, nullptr), KWX_ERR_CREATE_OUTPUT);
    const std::string left = dir.file("left.pdf");
    EXPECT_EQ(kwx_rebuild(buffer(damaged), kwx_sink_path(left.c_str()), nullptr, nullptr), KWX_ERR_CORRUPTED);
    EXPECT_FALSE(file_exists(left));

    // The checks without output.
    kwx_info info;
    kwx_info_init(&info);
    EXPECT_EQ(kwx_test(buffer(container), nullptr, &info), KWX_OK);
    // Nothing is written by kwx_test, yet output_bytes still gives the size of the PDF that a
    // rebuild would produce.
    EXPECT_EQ(info.output_bytes, pdf.size());
    EXPECT_EQ(kwx_test(buffer(damaged), nullptr, nullptr), KWX_ERR_CORRUPTED);
    EXPECT_EQ(kwx_read_info(buffer(pdf), nullptr), KWX_ERR_WRONG_KIND);
}

TEST(KwxApi, EveryResultHasItsOwnTextAndName) {
    std::vector<std::string> texts, names;
    // Relies on the codes being consecutive from KWX_OK to KWX_ERR_CREATE_OUTPUT. A code added
    // after the last one is not visited until this bound moves.
    for (int code = KWX_OK; code <= KWX_ERR_CREATE_OUTPUT; ++code) {
        const kwx_result r = static_cast<kwx_result>(code);
        SCOPED_TRACE(code);
        EXPECT_STRNE(kwx_strerror(r), "unknown result");
        EXPECT_STRNE(kwx_result_name(r), "failed");
        // Each text is compared with those of the codes before it and stored only afterwards, so
        // it never meets itself and every pair is checked once.
        for (const std::string& t : texts) EXPECT_NE(t, kwx_strerror(r));
        for (const std::string& n : names) EXPECT_NE(n, kwx_result_name(r));
        texts.push_back(kwx_strerror(r));
        names.push_back(kwx_result_name(r));
    }
    EXPECT_STREQ(kwx_version(), KWX_VERSION);
    for (const kwx_dependency d : {KWX_DEP_ZLIB, KWX_DEP_BZIP2, KWX_DEP_LZMA}) EXPECT_NE(kwx_dependency_version(d), nullptr);
}

TEST(KwxApi, InfoOfAnOlderCallerIsWrittenOnlyAsFarAsItsSize) {
    const Bytes pdf = sample_pdf();
    // An older caller's struct ends before container_bytes; what follows it is not its own.
    const size_t old_size = offsetof(kwx_info, container_bytes);
    // The 16 extra bytes lie past even the full struct. The 0xAB fill makes a write there, or in
    // the members after old_size, show up in the loop at the end.
    std::vector<uint8_t> memory(sizeof(kwx_info) + 16, 0xAB);
    kwx_info* old = reinterpret_cast<kwx_info*>(memory.data());
    // Only the size is set. The other members still hold the fill, so the checks on format and
    // input_bytes show that the library wrote them.
    old->size = old_size;
    kwx_options small;
    kwx_options_init(&small);
    small.size = offsetof(kwx_options, threads);  // mode only: every later member keeps its default
    small.mode = KWX_MODE_ARCHIVE;
    void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(kwx_compress(kwx_source_buffer(pdf.data(), pdf.size()), kwx_sink_buffer(&data, &size), &small, old), KWX_OK);
    // An archive comes out only if mode was read, so a short options struct is still honoured up
    // to its size.
    EXPECT_EQ(kwx_identify(data, size), KWX_FORMAT_ARCHIVE);
    kwx_free(data);
    EXPECT_EQ(old->size, old_size);
    EXPECT_EQ(old->format, KWX_FORMAT_PDF);
    EXPECT_EQ(old->input_bytes, pdf.size());
    for (size_t i = old_size; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xAB) << "byte " << i;
}

TEST(KwxApi, CallsOnThreadsSideBySideGiveTheSameBytes) {
    const Bytes pdf = sample_pdf();
    kwx_result r;
    const Bytes expected = compress(pdf, options_for(KWX_MODE_ARCHIVE, 1), r);
    ASSERT_EQ(r, KWX_OK);
    std::vector<Bytes> got(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            kwx_result mine;
            // Calls 0 to 3 use 1, 2, 1 and 2 threads. Each writes its own element of a vector that
            // is not resized meanwhile, so no lock is needed. `mine` goes unchecked because a
            // failed call leaves empty bytes, which the comparison below rejects.
            got[i] = compress(pdf, options_for(KWX_MODE_ARCHIVE, static_cast<unsigned>(i % 2 + 1)), mine);
        });
    for (std::thread& t : threads) t.join();
    for (const Bytes& g : got) EXPECT_EQ(g, expected);
}

// What the progress function was told, in order.
struct Told {
    std::vector<uint64_t> done;
    uint64_t total = 0;
};

// Appends without a lock, so calls for the same Told must not overlap. Only the latest total is
// kept.
void tell(void* user, uint64_t done, uint64_t total) {
    Told& t = *static_cast<Told*>(user);
    t.done.push_back(done);
    t.total = total;
}

TEST(KwxApi, ProgressCountsUpToTheWholeWorkInEitherDirection) {
    const Bytes pdf = sample_pdf();
    for (const kwx_mode mode : {KWX_MODE_PLAIN, KWX_MODE_ARCHIVE}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        kwx_options o = options_for(mode, 1);
        Told split, rebuilt;
        o.progress = tell;
        o.progress_user = &split;
        kwx_result r;
        const Bytes container = compress(pdf, o, r);
        ASSERT_EQ(r, KWX_OK);
        // The reports of the second call go to their own Told; appended to the first, they would
        // start low again and break the sorted check.
        o.progress_user = &rebuilt;
        ASSERT_EQ(kwx_test(kwx_source_buffer(container.data(), container.size()), &o, nullptr), KWX_OK);
        // Splitting counts the PDF's bytes read, rebuilding the PDF's bytes written.
        for (const Told* t : {&split, &rebuilt}) {
            ASSERT_FALSE(t->done.empty());
            EXPECT_EQ(t->total, pdf.size());
            // Equal neighbours pass as sorted, so a repeated count is allowed but a step back is
            // not. The last report may also stay below the total.
            EXPECT_TRUE(std::is_sorted(t->done.begin(), t->done.end()));
            EXPECT_LE(t->done.back(), t->total);
        }
    }
}

#if !defined(_WIN32) && !defined(KWX_PLATFORM_PORTABLE)
TEST(KwxApi, TemporaryFilesNeedNoCurrentDirectory) {
    // A directory removed while it is the current one takes no file, even from root.
    ScratchDir dir;
    const std::string gone = dir.file("gone");
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    // Entered before it is removed, since a directory that is already gone cannot be made the
    // current one.
    CwdGuard cwd(gone);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    const Bytes pdf = sample_pdf();
    kwx_result r;
    compress(pdf, options_for(KWX_MODE_ARCHIVE), r);
    EXPECT_EQ(r, KWX_OK);
}
#endif

}  // namespace
