// section_reader.h - an archival container's section read back, whichever coder wrote it
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "container/archive_format.h"
#include "container/cm_section.h"
#include "container/lzma_section.h"

// Checks a section's stored bytes without decoding them (lzma_section_check or
// cm_section_check, as its entry's coder says). buf (buf_size >= 16 bytes) holds what is read.
LzmaResult section_check(FILE* file, uint64_t offset, const ArchiveHeader& h, const SectionEntry& e, uint8_t* buf,
                         size_t buf_size);

// Reads one section back: an LZMA2 section through its decoder, a CM one through the pool's
// decoders. The interface is LzmaSectionReader's.
class SectionReader {
public:
    // The section lies at offset in file, as h's entry e describes it.
    LzmaResult open(CmDecodePool& pool, FILE* file, uint64_t offset, const ArchiveHeader& h, const SectionEntry& e);
    // The section's data already decoded, at data[0, n), which must outlive the reader (a
    // one-stream container's).
    void open_memory(const uint8_t* data, size_t n);
    size_t read(uint8_t* dst, size_t n);
    LzmaResult finish();
    LzmaResult result() const;

private:
    enum Source : uint8_t { FROM_LZMA2, FROM_CM, FROM_MEMORY };
    Source source_ = FROM_LZMA2;
    const uint8_t* memory_ = nullptr;
    size_t memory_left_ = 0;
    LzmaSectionReader lzma_reader_;
    CmSectionReader cm_reader_;
};

// Memory the rebuild sets aside for the CM sections' decoders and the parts they decode
// ahead; CmDecodePool's threads follow from it.
constexpr uint64_t CM_DECODE_MEMORY = 440ull << 20;
constexpr uint64_t CM_HELD_MAX = 48ull << 20;

// The decoders a rebuild of h may run at once, at most `wanted`: as many as CM_DECODE_MEMORY
// holds beside the parts held ahead, one at least.
unsigned cm_decoders_for(const ArchiveHeader& h, unsigned wanted);
