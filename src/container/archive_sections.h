// archive_sections.h - the archival container's sections written out, each by the coder that makes it smaller
#pragma once
#include <cstdint>
#include <cstdio>

#include "container/archive_format.h"
#include "container/driver_result.h"
#include "container/lzma_section.h"

// Which sections the CM coder tries. Its time is proportional to the data it codes (about 2 s
// of a core per MiB each way) while LZMA2's is rather to the PDF's bytes, so what it may code
// grows with the PDF: CM_DATA_PER_PDF_BYTE bytes of data per PDF byte, at most CM_DATA_BUDGET
// (about half a minute of one core; 64 MiB made no container of the corpus smaller). Within
// that, the sections that save most per byte coded go first, as the LZMA2 size of each and what
// CM saves on its kind tell (CM_GAIN_PER_256, 256ths of the LZMA2 size, measured on the corpus
// and Debian's PDFs); a section expected to save less than CM_GAIN_MIN_PER_4096 of its data is
// not tried: the CM coder takes as long on it as on any data (repeats, one colour, fonts,
// bodies kept as found). These two constants trade time for size: with a coder n times faster
// CM_DATA_PER_PDF_BYTE may grow about n times for the same time.
constexpr uint64_t CM_DATA_BUDGET = 16ull << 20;
constexpr uint64_t CM_DATA_PER_PDF_BYTE = 2;
constexpr uint64_t CM_GAIN_MIN_PER_4096 = 20;
// The parts (2^part_log bytes) and tables (2^mem_log MiB at most) the splitter writes: parts as
// large as give the coded data of a PDF about CM_PARTS_SPREAD parts to decode side by side
// (independent parts cost size: 256 KiB ones make the CM sections of the corpus 5.6 % larger
// than 1 MiB ones, 512 KiB ones about 2 %), within [2^CM_PART_LOG_SMALL, 2^CM_PART_LOG_LARGE].
constexpr uint64_t CM_PARTS_SPREAD = 12;
constexpr uint8_t CM_PART_LOG_SMALL = 17;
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

// Writes the container into output at its start: h's header, then every section. h comes
// with every section's LZMA2 coding: its entry as for LZMA2, its stored bytes at their place
// in `lzma` (section by section from its start). data[i] holds section i's data (from its
// start, h's data_size bytes). The sections the budget for h's PDF admits are also coded by
// the CM coder on up to `threads` threads; where that is smaller, the section and its entry are
// CM's.
// h gets the entries written.
DriverResult archive_write_sections(ArchiveHeader& h, FILE* lzma, FILE* const* data, unsigned threads,
                                    const SectionsProgress& progress, FILE* output);
