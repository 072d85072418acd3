// archive_sections.cpp - the archival container's sections written out, each by the coder that makes it smaller
#include "container/archive_sections.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "container/byte_stream.h"
#include "container/archive_solid.h"
#include "container/cm_section.h"
#include "platform/platform.h"

namespace {

constexpr size_t COPY_BLOCK = 1 << 16;
// The CM coder's memory the split runs at once.
constexpr uint64_t CM_ENCODER_MEMORY_MAX = 768ull << 20;

// Which kinds are tried, in order: most gained per byte first, on the corpus and Debian's PDFs.
constexpr uint8_t CM_ORDER[] = {SECTION_CONTENT, SECTION_OTHER, SECTION_IMAGES, SECTION_LITERAL,
                                SECTION_FONTS,   SECTION_RECORDS, SECTION_BINARY};

// Copies n bytes of from (at offset) to the end of to, adding them to crc.
DriverResult copy(FILE* from, uint64_t offset, uint64_t n, FILE* to, uint8_t* buf, uint32_t& crc) {
    if (platform_seek(from, offset) != 0) return RESULT_WRITE_TEMP;
    while (n > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n, COPY_BLOCK));
        if (std::fread(buf, 1, want, from) != want) return RESULT_WRITE_TEMP;
        crc = lzma_crc32(buf, want, crc);
        if (std::fwrite(buf, 1, want, to) != want) return RESULT_WRITE_OUTPUT;
        n -= want;
    }
    return RESULT_OK;
}

// Parts small enough that a section has about eight to code side by side (a PDF's sections
// are mostly small), but no smaller than 512 KiB: independent parts of 256 KiB make the CM
// sections of the corpus 5.6 % larger than 1 MiB parts, 512 KiB parts about 2 %. And tables
// that give each byte of a part 64 bytes, at most 32 MiB (both part sizes reach that): more
// cost time and memory for little.
CmSectionParams cm_params_for(uint64_t size) {
    CmSectionParams p;
    p.part_log = CM_PART_LOG_SMALL;
    while (p.part_log < CM_PART_LOG_LARGE && (uint64_t(8) << p.part_log) < size) ++p.part_log;
    p.mem_log = 0;
    while (p.mem_log < CM_MEM_LOG_WRITTEN && (uint64_t(1) << (20 + p.mem_log)) < (uint64_t(64) << p.part_log)) ++p.mem_log;
    return p;
}

// A small PDF's container as one stream, when that is smaller than its sections (whose
// coding h now holds): written to output and `written` set.
DriverResult write_solid_if_smaller(const ArchiveHeader& h, FILE* const* data, FILE* output, bool& written) {
    written = false;
    uint64_t data_total = 0, sectioned = archive_header_size(h.version);
    for (const SectionEntry& e : h.sections) {
        data_total += e.data_size;
        sectioned += e.stored_size;
    }
    if (h.version != ARCHIVE_VERSION || data_total > ARCHIVE_SOLID_DATA_MAX) return RESULT_OK;
    std::vector<uint8_t> solid;
    if (DriverResult r = archive_solid_encode(h, data, solid)) return r;
    if (solid.size() >= sectioned) return RESULT_OK;
    if (platform_seek(output, 0) != 0 || std::fwrite(solid.data(), 1, solid.size(), output) != solid.size())
        return RESULT_WRITE_OUTPUT;
    written = true;
    return RESULT_OK;
}

}  // namespace

DriverResult archive_lzma_result(LzmaResult r) {
    switch (r) {
        case LZMA_SECTION_OK: return RESULT_OK;
        case LZMA_SECTION_NO_MEMORY: return RESULT_NO_MEMORY;
        case LZMA_SECTION_READ:
        case LZMA_SECTION_WRITE:
        case LZMA_SECTION_BAD: return RESULT_WRITE_TEMP;
    }
    return RESULT_WRITE_TEMP;
}

DriverResult archive_write_sections(ArchiveHeader& h, FILE* lzma, FILE* const* data, unsigned threads,
                                    const SectionsProgress& progress, FILE* output) {
    std::vector<CmSectionJob> jobs;
    std::vector<unsigned> kinds;
    FilePtr outs[ARCHIVE_SECTION_COUNT];
    uint64_t budget = CM_DATA_BUDGET;
    uint64_t each = 0;  // the most memory one coding thread takes
    if (h.version != 1) {
        for (const uint8_t kind : CM_ORDER) {
            const SectionEntry& e = h.sections[kind];
            if (e.data_size == 0 || e.data_size > budget || e.data_size / CM_TRY_RATIO > e.stored_size) continue;
            if (kind == SECTION_BINARY && e.data_size > CM_BINARY_MAX) continue;
            budget -= e.data_size;
            outs[kind].reset(platform_create_temp_file());
            if (!outs[kind]) return RESULT_TEMP_FILES;
            CmSectionJob job;
            job.src = data[kind];
            job.size = e.data_size;
            job.params = cm_params_for(e.data_size);
            each = std::max(each, cm_section_thread_memory(job.params));
            job.out = outs[kind].get();
            // Only a smaller section is taken, so one that reaches LZMA2's size is given up.
            job.stored_limit = e.stored_size;
            jobs.push_back(job);
            kinds.push_back(kind);
        }
    }
    if (!jobs.empty()) {
        const unsigned by_memory = static_cast<unsigned>(std::max<uint64_t>(1, CM_ENCODER_MEMORY_MAX / each));
        CmProgress cm_progress{progress.hook, progress.from, progress.to};
        if (LzmaResult r = cm_sections_encode(jobs, std::min(std::max(threads, 1u), by_memory), cm_progress))
            return archive_lzma_result(r);
    }
    uint64_t lzma_at[ARCHIVE_SECTION_COUNT];
    uint64_t at = 0;
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        lzma_at[i] = at;
        at += h.sections[i].stored_size;
    }
    for (size_t j = 0; j < jobs.size(); ++j) {
        if (jobs[j].stored == 0) continue;
        SectionEntry& e = h.sections[kinds[j]];
        e.coder = CODER_CM;
        e.cm = jobs[j].params;
        e.dict_size = 0;
        e.lc = 3;
        e.lp = e.pb = 0;
        e.stored_size = jobs[j].stored;
    }
    bool solid = false;
    if (DriverResult r = write_solid_if_smaller(h, data, output, solid)) return r;
    if (solid) return RESULT_OK;
    const std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[COPY_BLOCK]);
    if (!buf) return RESULT_NO_MEMORY;
    // The header's place first; it is written again once the CRCs are known.
    const size_t header_size = archive_header_size(h.version);
    uint8_t header[ARCHIVE_HEADER_SIZE_MAX];
    archive_header_encode(h, header);
    if (platform_seek(output, 0) != 0 || std::fwrite(header, 1, header_size, output) != header_size)
        return RESULT_WRITE_OUTPUT;
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        SectionEntry& e = h.sections[i];
        uint32_t crc = 0;
        const DriverResult r = e.coder == CODER_CM ? copy(outs[i].get(), 0, e.stored_size, output, buf.get(), crc)
                                                   : copy(lzma, lzma_at[i], e.stored_size, output, buf.get(), crc);
        if (r != RESULT_OK) return r;
        e.stored_crc32 = crc;
    }
    archive_header_encode(h, header);
    if (platform_seek(output, 0) != 0 || std::fwrite(header, 1, header_size, output) != header_size ||
        platform_seek_end(output) != 0)
        return RESULT_WRITE_OUTPUT;
    return RESULT_OK;
}
