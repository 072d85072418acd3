// targets_archive.cpp - fuzz target bodies for the archival container, both directions
#include <lzma.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "container/archive_format.h"
#include "container/byte_stream.h"
#include "rebuilder/archive_rebuild.h"
#include "splitter/archive_split.h"
#include "targets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The drivers work on FILE pointers, so a test input goes into an anonymous temporary file,
// rewound so that reading starts at its first byte. Every failure goes to fuzz_fail, which does
// not return, so callers need no null check. An empty vector skips the write.
FilePtr file_of(const Bytes& data) {
    FilePtr f(std::tmpfile());
    if (!f) fuzz_fail("tmpfile failed");
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f.get()) != data.size()) fuzz_fail("cannot write input");
    if (std::fflush(f.get()) != 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) fuzz_fail("cannot rewind input");
    return f;
}

// Flushes and rewinds first, so the result covers the whole file wherever the driver left its
// position.
Bytes contents(FILE* f) {
    if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0) fuzz_fail("cannot rewind output");
    Bytes out;
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.insert(out.end(), block, block + n);
    return out;
}

// Runs one rebuild in its own scratch directory. pdf receives whatever was written even when the
// result is a failure, so callers must look at the result before they trust it.
DriverResult rebuild(const Bytes& container, Bytes& pdf, unsigned threads) {
    FilePtr in = file_of(container);
    FilePtr out(std::tmpfile());
    if (!out) fuzz_fail("tmpfile failed");
    DriverOptions options;
    options.threads = threads;
    uint32_t version = 0;
    InScratchDir scratch;
    const DriverResult r = rebuild_archive(in.get(), out.get(), options, version);
    // Called explicitly so that a file left behind by the driver is reported as a fault here.
    scratch.leave();
    pdf = contents(out.get());
    return r;
}

// The length of a one-stream container's header as its varints give it; 0 when it is cut short.
size_t solid_header_size(const Bytes& c) {
    size_t at = ARCHIVE_MAGIC_SIZE + 1 + 16 + 1;
    // Steps over the varints without decoding them. A byte with the high bit set continues the
    // field, so 0x80 0x01 is passed as one. Running off the end leaves at beyond c.size() after
    // the increment, which gives 0.
    for (unsigned field = 0; field < ARCHIVE_SECTION_COUNT + 1; ++field) {
        while (at < c.size() && (c[at] & 0x80)) ++at;
        if (++at > c.size()) return 0;
    }
    return at + 8;
}

}  // namespace

void fuzz_archive_split(const uint8_t* data, size_t size) {
    Bytes pdf{'%', 'P', 'D', 'F'};
    pdf.insert(pdf.end(), data, data + size);
    Bytes made[2];
    for (unsigned threads : {1u, 3u}) {
        FilePtr in = file_of(pdf);
        FilePtr out(std::tmpfile());
        if (!out) fuzz_fail("tmpfile failed");
        DriverOptions options;
        options.threads = threads;
        InScratchDir scratch;
        const DriverResult r = split_archive(in.get(), out.get(), options);
        scratch.leave();
        if (r != RESULT_OK) fuzz_fail("-x refused a PDF: " + std::to_string(r));
        // One thread fills made[0] and three threads fill made[1].
        made[threads > 1] = contents(out.get());
    }
    // Once both archives are known to be equal, rebuilding the first one covers both.
    if (made[0] != made[1]) fuzz_fail("the archive depends on the thread count");
    Bytes back;
    const DriverResult r = rebuild(made[0], back, 1);
    if (r != RESULT_OK) fuzz_fail("an archive just made does not rebuild: " + std::to_string(r));
    if (back != pdf) fuzz_fail("the rebuilt PDF differs from the original");
}

void fuzz_archive_rebuild(const uint8_t* data, size_t size) {
    // The header's check value set right, so that mutations reach the sections and records.
    Bytes container(data, data + size);
    // The size test comes first because the version byte right after the magic is read below.
    if (container.size() > ARCHIVE_MAGIC_SIZE && is_archive(container.data(), container.size())) {
        const size_t head = container[ARCHIVE_MAGIC_SIZE] == ARCHIVE_VERSION_SOLID
                                ? solid_header_size(container)
                                : archive_header_size(container[ARCHIVE_MAGIC_SIZE]);
        // A zero or overlong head leaves the container as it is, which also keeps head - 4 from
        // wrapping.
        if (head != 0 && container.size() >= head) {
            const uint32_t crc = lzma_crc32(container.data(), head - 4, 0);
            // The CRC-32 of all header bytes before it fills the last four, lowest byte first:
            // 0x11223344 is stored as 44 33 22 11.
            for (unsigned i = 0; i < 4; ++i) container[head - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
        }
    }
    Bytes back;
    const DriverResult r = rebuild(container, back, 1);
    // Arbitrary input may be refused for these reasons; any other result is a fault.
    switch (r) {
        case RESULT_OK:
        case RESULT_CORRUPTED:
        case RESULT_NEW_VERSION:
        case RESULT_NO_MEMORY: break;
        default: fuzz_fail("unexpected result of a rebuild: " + std::to_string(r));
    }
    if (r != RESULT_OK) return;
    ArchiveHeader h;
    // The expected length and CRC-64 are read from the container as patched above, the same bytes
    // the rebuild was given.
    if (archive_header_decode(container.data(), container.size(), h) != HEADER_OK || back.size() != h.original_size ||
        archive_crc64(back.data(), back.size(), 0) != h.original_crc64)
        fuzz_fail("a rebuild reported OK for a PDF that fails its checks");
}
