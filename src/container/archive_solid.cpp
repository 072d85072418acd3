// archive_solid.cpp - a small PDF's archival container: every section in one CM stream
#include "container/archive_solid.h"

#include <lzma.h>

#include <new>

#include "codecs/cm_coder.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

// Sizes the joined buffer when encoding and the output when decoding, so both directions must get
// the same sum from the header's section sizes.
uint64_t data_total(const ArchiveHeader& h) {
    uint64_t total = 0;
    for (const SectionEntry& e : h.sections) total += e.data_size;
    return total;
}

}  // namespace

// Joins the sections into one buffer, codes it with a single cm_encode call and puts the header in
// front. The whole container is built in memory, so the caller can compare its size before writing
// anything.
DriverResult archive_solid_encode(const ArchiveHeader& h, FILE* const* data, std::vector<uint8_t>& out) {
    const uint64_t total = data_total(h);
    // Checked before the buffer is allocated; too much data is reported as lack of memory.
    if (total > ARCHIVE_SOLID_DATA_MAX) return RESULT_NO_MEMORY;
    try {
        std::vector<uint8_t> joined(static_cast<size_t>(total));
        size_t at = 0;
        for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
            const size_t n = static_cast<size_t>(h.sections[i].data_size);
            // An empty section's file is never touched and takes no room: sizes 100, 0 and 50 put
            // the third section at offset 100 and leave `at` at 150.
            if (n == 0) continue;
            if (platform_seek(data[i], 0) != 0 || std::fread(joined.data() + at, 1, n, data[i]) != n)
                return RESULT_WRITE_TEMP;
            at += n;
        }
        CmParams params;
        // archive_solid_decode rejects a stream that asks for more than this.
        params.mem_log = ARCHIVE_SOLID_MEM_LOG;
        std::vector<uint8_t> stream;
        if (cm_encode(params, nullptr, 0, joined.data(), joined.size(), stream) != CM_OK) return RESULT_NO_MEMORY;
        // A copy, because the caller still needs h unchanged to write the sectioned container if
        // this one is not smaller.
        ArchiveHeader solid = h;
        solid.version = ARCHIVE_VERSION_SOLID;
        solid.solid.coder = CODER_CM;
        solid.solid.stored_size = stream.size();
        solid.solid.stored_crc32 = lzma_crc32(stream.data(), stream.size(), 0);
        uint8_t header[ARCHIVE_SOLID_HEADER_SIZE_MAX];
        // Encoded only now, since the header carries the stream's size and CRC.
        const size_t header_size = archive_solid_header_encode(solid, header);
        out.assign(header, header + header_size);
        out.insert(out.end(), stream.begin(), stream.end());
    } catch (const std::bad_alloc&) {
        return RESULT_NO_MEMORY;
    }
    return RESULT_OK;
}

DriverResult archive_solid_decode(FILE* input, const ArchiveHeader& h, std::vector<uint8_t>& data) {
    const int64_t size = platform_file_size(input);
    if (size < 0) return RESULT_READ_ERROR;
    // The header bounds the stored size by the data's, itself at most ARCHIVE_SOLID_DATA_MAX.
    if (static_cast<uint64_t>(size) != h.solid.header_size + h.solid.stored_size) return RESULT_CORRUPTED;
    try {
        std::vector<uint8_t> stream(static_cast<size_t>(h.solid.stored_size));
        if (platform_seek(input, h.solid.header_size) != 0 ||
            std::fread(stream.data(), 1, stream.size(), input) != stream.size())
            return RESULT_READ_ERROR;
        // Checked before decoding, so a damaged stream costs no decoding time.
        if (lzma_crc32(stream.data(), stream.size(), 0) != h.solid.stored_crc32) return RESULT_CORRUPTED;
        // What the stream's header may ask for: small tables and no priming.
        if (stream.size() < CM_HEADER_SIZE || stream[1] > ARCHIVE_SOLID_MEM_LOG || stream[2] != CM_PRIME_MATCH)
            return RESULT_CORRUPTED;
        // Sized before decoding, so after a failure `data` may hold zeros or partial output and
        // must not be used.
        data.assign(static_cast<size_t>(data_total(h)), 0);
        switch (cm_decode(nullptr, 0, stream.data(), stream.size(), data.data(), data.size())) {
            case CM_OK: return RESULT_OK;
            case CM_NO_MEMORY: return RESULT_NO_MEMORY;
            case CM_CORRUPT:
            case CM_TOO_LARGE: return RESULT_CORRUPTED;
        }
    } catch (const std::bad_alloc&) {
        return RESULT_NO_MEMORY;
    }
    return RESULT_CORRUPTED;
}
