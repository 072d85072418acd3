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

// The kinds the CM coder codes, most gained per byte first.
constexpr uint8_t CM_ORDER[] = {SECTION_CONTENT, SECTION_OTHER, SECTION_LITERAL, SECTION_IMAGES};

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

// Parts that cut `total`, the data the CM coder codes for one PDF, into about CM_PARTS_SPREAD
// (the same for a section of it whatever the thread count), and tables that give each byte of
// a part 64 bytes, at most 32 MiB (both part sizes reach that): more cost time and memory for
// little.
CmSectionParams cm_params_for(uint64_t total) {
    CmSectionParams p;
    p.part_log = CM_PART_LOG_SMALL;
    while (p.part_log < CM_PART_LOG_LARGE && (CM_PARTS_SPREAD << p.part_log) < total) ++p.part_log;
    p.mem_log = 0;
    while (p.mem_log < CM_MEM_LOG_WRITTEN && (uint64_t(1) << (20 + p.mem_log)) < (uint64_t(64) << p.part_log)) ++p.mem_log;
    return p;
}

// The kinds the CM coder codes for h's PDF, within its budget; total gets their data.
std::vector<unsigned> cm_choose(const ArchiveHeader& h, uint64_t& total) {
    uint64_t budget = h.original_size >= CM_DATA_BUDGET / CM_DATA_PER_PDF_BYTE ? CM_DATA_BUDGET
                                                                                : h.original_size * CM_DATA_PER_PDF_BYTE;
    std::vector<unsigned> kinds;
    total = 0;
    for (const unsigned kind : CM_ORDER) {
        const uint64_t size = h.sections[kind].data_size;
        if (size == 0 || size > budget) continue;
        budget -= size;
        total += size;
        kinds.push_back(kind);
    }
    return kinds;
}

// A small PDF's container as one stream, when that is no larger than its sections (whose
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
    if (solid.size() > sectioned) return RESULT_OK;  // at equal size, the one stream rebuilds faster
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

void archive_cm_choose(const ArchiveHeader& h, CmCodedSections& coded) {
    if (h.version == 1) return;
    uint64_t total = 0;
    for (const unsigned kind : cm_choose(h, total)) coded.chosen[kind] = true;
    coded.params = cm_params_for(total);
}

DriverResult archive_cm_sections(const ArchiveHeader& h, FILE* const* data, unsigned threads, uint64_t memory,
                                 const SectionsProgress& progress, CmCodedSections& coded) {
    std::vector<unsigned> kinds;  // jobs[j] codes section kinds[j]
    std::vector<CmSectionJob> jobs;
    for (unsigned kind = 0; kind < ARCHIVE_SECTION_COUNT; ++kind) {
        if (!coded.chosen[kind]) continue;
        coded.files[kind].reset(platform_create_temp_file());
        if (!coded.files[kind]) return RESULT_TEMP_FILES;
        CmSectionJob job;
        job.src = data[kind];
        job.size = h.sections[kind].data_size;
        job.params = coded.params;
        job.out = coded.files[kind].get();
        // Only what is smaller than the data is taken; LZMA2 codes the rest.
        job.stored_limit = job.size;
        jobs.push_back(job);
        kinds.push_back(kind);
    }
    if (jobs.empty()) return RESULT_OK;
    const uint64_t each = cm_section_thread_memory(coded.params);
    const unsigned by_memory = static_cast<unsigned>(std::max<uint64_t>(1, memory / each));
    const CmProgress cm_progress{progress.hook, progress.from, progress.to};
    if (LzmaResult r = cm_sections_encode(jobs, std::min(std::max(threads, 1u), by_memory), cm_progress))
        return archive_lzma_result(r);
    for (size_t j = 0; j < jobs.size(); ++j) coded.stored[kinds[j]] = jobs[j].stored;
    return RESULT_OK;
}

DriverResult archive_write_sections(ArchiveHeader& h, FILE* lzma, const uint64_t* lzma_at, FILE* const* data,
                                    const CmCodedSections& coded, FILE* output) {
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        if (coded.stored[i] == 0) continue;
        SectionEntry& e = h.sections[i];
        e.coder = CODER_CM;
        e.cm = coded.params;
        e.dict_size = 0;
        e.lc = 3;
        e.lp = e.pb = 0;
        e.stored_size = coded.stored[i];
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
        const DriverResult r = e.coder == CODER_CM ? copy(coded.files[i].get(), 0, e.stored_size, output, buf.get(), crc)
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
