// archive_sections.h - the archival container's sections written out, each by the coder that makes it smaller
#pragma once
#include <cstdint>
#include <cstdio>

#include "container/archive_format.h"
#include "container/driver_result.h"
#include "container/lzma_section.h"

// Sections whose data the CM coder tries, most gain first, as long as their data add up to
// no more than CM_DATA_BUDGET bytes: the coder takes about 2 s of a core per MiB each way, so
// that bounds the split's and the rebuild's time whatever the PDF's size (about half a minute
// of one core; 64 MiB made no container of the corpus smaller). A section that LZMA2 shrinks more than
// CM_TRY_RATIO times (repeats, one colour) is not tried: the CM coder takes as long on it as
// on any data, to save a fifth of very little. Bodies kept as found (mostly deflate and JPEG
// data) are tried only when small.
constexpr uint64_t CM_DATA_BUDGET = 16ull << 20;
constexpr uint64_t CM_TRY_RATIO = 32;
constexpr uint64_t CM_BINARY_MAX = 1ull << 20;
// The parts (2^part_log bytes) and tables (2^mem_log MiB at most) the splitter writes.
constexpr uint8_t CM_PART_LOG_SMALL = 19;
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
// start, h's data_size bytes). The sections the budget admits are also coded by the CM coder
// on up to `threads` threads; where that is smaller, the section and its entry are CM's.
// h gets the entries written.
DriverResult archive_write_sections(ArchiveHeader& h, FILE* lzma, FILE* const* data, unsigned threads,
                                    const SectionsProgress& progress, FILE* output);
