// archive_sections.h - the archival container's sections written out, each by the coder that makes it smaller
#pragma once
#include <cstdint>
#include <cstdio>

#include "container/archive_format.h"
#include "container/byte_stream.h"
#include "container/cm_section.h"
#include "container/driver_result.h"
#include "container/lzma_section.h"

// Which sections the CM coder codes. Its time is proportional to the data it codes (about 2 s
// of a core per MiB each way) while LZMA2's is rather to the PDF's bytes, so what it may code
// grows with the PDF: CM_DATA_PER_PDF_BYTE bytes of data per PDF byte, at most CM_DATA_BUDGET
// (about half a minute of one core; 64 MiB made no container of the corpus smaller). Within
// that, the kinds that save most per byte coded go first: content (CM is 30 % smaller than
// LZMA2 on the corpus, and never less than 10 %), object streams (19 %), literal bytes (18 %),
// images (13 %); fonts (3 %), records and bodies kept as found save too little for the time.
// Those kinds nearly always come out smaller through CM, so LZMA2 codes a section only where CM
// does not take it. CM_DATA_PER_PDF_BYTE trades time for size: with a coder n times faster it
// may grow about n times for the same time.
constexpr uint64_t CM_DATA_BUDGET = 16ull << 20;
constexpr uint64_t CM_DATA_PER_PDF_BYTE = 4;
// The parts (2^part_log bytes) and tables (2^mem_log MiB at most) the splitter writes: parts as
// large as give the coded data of a PDF about CM_PARTS_SPREAD parts to decode side by side
// (independent parts cost size: 256 KiB ones make the CM sections of the corpus 5.6 % larger
// than 1 MiB ones, 512 KiB ones about 2 %), within [2^CM_PART_LOG_SMALL, 2^CM_PART_LOG_LARGE].
constexpr uint64_t CM_PARTS_SPREAD = 12;
constexpr uint8_t CM_PART_LOG_SMALL = 18;
constexpr uint8_t CM_PART_LOG_LARGE = 20;
constexpr uint8_t CM_MEM_LOG_WRITTEN = 5;

// Where the CM coding of the sections moves a progress hook: from `from` to `to` as the parts
// are written (nullptr: nobody).
struct SectionsProgress {
    ProgressHook* hook = nullptr;
    uint64_t from = 0, to = 0;
};

// What an LZMA2 section coder's result means for the split: its reads and writes are of
// temporary files.
DriverResult archive_lzma_result(LzmaResult r);

// The sections the CM coder codes (chosen) and took: section i's stored bytes in files[i] from
// its start, stored[i] of them (0: LZMA2 codes it).
struct CmCodedSections {
    bool chosen[ARCHIVE_SECTION_COUNT] = {};
    FilePtr files[ARCHIVE_SECTION_COUNT];
    uint64_t stored[ARCHIVE_SECTION_COUNT] = {};
    CmSectionParams params;
};

// The CM coder's memory in the split, all threads together.
constexpr uint64_t CM_ENCODER_MEMORY_MAX = 768ull << 20;

// Chooses the sections of h (their data_size known) that the budget for h's PDF admits, into
// coded.chosen and coded.params; none for a version 1 header.
void archive_cm_choose(const ArchiveHeader& h, CmCodedSections& coded);

// Codes the chosen sections with the CM coder on up to `threads` threads within `memory` bytes
// of the coder's (one thread at least); data[i] holds section i's data from its start. coded
// gets those that came out smaller than their data.
DriverResult archive_cm_sections(const ArchiveHeader& h, FILE* const* data, unsigned threads, uint64_t memory,
                                 const SectionsProgress& progress, CmCodedSections& coded);

// Writes the container into output at its start: h's header, then every section, CM's where
// coded has it, else LZMA2's, whose entry h holds and whose stored bytes lie in `lzma` from
// lzma_at[i]; data[i] holds section i's data. A small PDF's container is one stream instead
// where that is smaller. h gets the entries written.
DriverResult archive_write_sections(ArchiveHeader& h, FILE* lzma, const uint64_t* lzma_at, FILE* const* data,
                                    const CmCodedSections& coded, FILE* output);
