// archive_sections.cpp - the archival container's sections written out, each by the coder that makes it smaller
#include "container/archive_sections.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "container/byte_stream.h"
#include "container/cm_section.h"
#include "platform/platform.h"

namespace {

constexpr size_t COPY_BLOCK = 1 << 16;
// The CM coder's memory the split runs at once.
constexpr uint64_t CM_ENCODER_MEMORY_MAX = 768ull << 20;

// What the CM coder saves over LZMA2 on each kind, in 256ths of LZMA2's size (the medians on
// the corpus: content 0.30, object streams 0.19, literal bytes 0.18, images 0.13, fonts 0.03;
// records and bodies kept as found come out larger).
uint64_t cm_gain_per_256(unsigned kind) {
    switch (kind) {
        case SECTION_CONTENT: return 72;
        case SECTION_OTHER: return 48;
        case SECTION_LITERAL: return 46;
        case SECTION_IMAGES: return 30;
        case SECTION_FONTS: return 6;
        case SECTION_RECORDS:
        case SECTION_BINARY: return 0;
    }
    return 0;
}

// A section the CM coder may try, and what it is expected to save per byte of its data, in
// 2^-32ths.
struct CmCandidate {
    unsigned kind = 0;
    uint64_t gain_rate = 0;
};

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

// The kinds the CM coder tries for h's PDF, those that save most per byte first, within the budget.
std::vector<unsigned> cm_choose(const ArchiveHeader& h, uint64_t& total) {
    std::vector<CmCandidate> candidates;
    for (unsigned kind = 0; kind < ARCHIVE_SECTION_COUNT; ++kind) {
        const SectionEntry& e = h.sections[kind];
        if (e.data_size == 0) continue;
        // Beyond the budget whatever the PDF; below it, LZMA2's stored size is within a few
        // bytes of the data at most, so the products below stay far within 64 bits.
        if (e.data_size > CM_DATA_BUDGET || e.stored_size > 2 * CM_DATA_BUDGET) continue;
        const uint64_t gain = e.stored_size * cm_gain_per_256(kind) / 256;
        if (gain * 4096 < e.data_size * CM_GAIN_MIN_PER_4096) continue;
        candidates.push_back(CmCandidate{kind, (gain << 32) / e.data_size});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CmCandidate& a, const CmCandidate& b) { return a.gain_rate > b.gain_rate; });
    uint64_t budget = h.original_size >= CM_DATA_BUDGET / CM_DATA_PER_PDF_BYTE ? CM_DATA_BUDGET
                                                                                : h.original_size * CM_DATA_PER_PDF_BYTE;
    std::vector<unsigned> kinds;
    total = 0;
    for (const CmCandidate& c : candidates) {
        const uint64_t size = h.sections[c.kind].data_size;
        if (size > budget) continue;
        budget -= size;
        total += size;
        kinds.push_back(c.kind);
    }
    return kinds;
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
    std::vector<unsigned> kinds;  // jobs[j] codes section kinds[j]
    FilePtr outs[ARCHIVE_SECTION_COUNT];
    uint64_t each = 0;  // the most memory one coding thread takes
    if (h.version != 1) {
        uint64_t total = 0;
        kinds = cm_choose(h, total);
        const CmSectionParams params = cm_params_for(total);
        for (const unsigned kind : kinds) {
            const SectionEntry& e = h.sections[kind];
            outs[kind].reset(platform_create_temp_file());
            if (!outs[kind]) return RESULT_TEMP_FILES;
            CmSectionJob job;
            job.src = data[kind];
            job.size = e.data_size;
            job.params = params;
            each = std::max(each, cm_section_thread_memory(job.params));
            job.out = outs[kind].get();
            // Only a smaller section is taken, so one that reaches LZMA2's size is given up.
            job.stored_limit = e.stored_size;
            jobs.push_back(job);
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
