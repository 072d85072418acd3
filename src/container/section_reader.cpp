// section_reader.cpp - an archival container's section read back, whichever coder wrote it
#include "container/section_reader.h"

#include <algorithm>

namespace {

// Version 1 cuts a section into a stream per 2 MiB; version 2 writes it as one.
uint64_t share_of(const ArchiveHeader& h) { return h.version == 1 ? LZMA_V1_SHARE : LZMA_V2_SHARE; }
LzmaCoding coding_of(const SectionEntry& e) { return LzmaCoding{e.dict_size, e.lc, e.lp, e.pb}; }

}  // namespace

LzmaResult section_check(FILE* file, uint64_t offset, const ArchiveHeader& h, const SectionEntry& e, uint8_t* buf,
                         size_t buf_size) {
    if (e.coder == CODER_CM)
        return cm_section_check(file, offset, e.stored_size, e.data_size, e.stored_crc32, e.cm, buf, buf_size);
    return lzma_section_check(file, offset, e.stored_size, e.data_size, e.stored_crc32, share_of(h), coding_of(e), buf,
                              buf_size);
}

// The pool serves CM sections only. The LZMA2 reader also takes stored_crc32, while for a CM
// section that checksum goes to section_check alone.
LzmaResult SectionReader::open(CmDecodePool& pool, FILE* file, uint64_t offset, const ArchiveHeader& h,
                               const SectionEntry& e) {
    // Set before either reader opens, so that after a failed open result() and finish() still ask
    // the reader that was tried.
    source_ = e.coder == CODER_CM ? FROM_CM : FROM_LZMA2;
    if (source_ == FROM_CM) return cm_reader_.open(pool, file, offset, e.stored_size, e.data_size, e.cm);
    return lzma_reader_.open(file, offset, e.stored_size, e.data_size, e.stored_crc32, share_of(h), coding_of(e));
}

void SectionReader::open_memory(const uint8_t* data, size_t n) {
    source_ = FROM_MEMORY;
    memory_ = data;
    memory_left_ = n;
}

size_t SectionReader::read(uint8_t* dst, size_t n) {
    switch (source_) {
        case FROM_LZMA2: return lzma_reader_.read(dst, n);
        case FROM_CM: return cm_reader_.read(dst, n);
        case FROM_MEMORY: break;
    }
    // A request past the end is cut short: with 10 bytes left, asking for 16 gives 10 and the next
    // call gives 0.
    n = std::min(n, memory_left_);
    std::copy(memory_, memory_ + n, dst);
    memory_ += n;
    memory_left_ -= n;
    return n;
}

LzmaResult SectionReader::finish() {
    switch (source_) {
        case FROM_LZMA2: return lzma_reader_.finish();
        case FROM_CM: return cm_reader_.finish();
        case FROM_MEMORY: break;
    }
    // Data left unread counts as a bad section, so a caller must read exactly to the end before
    // finishing.
    return memory_left_ == 0 ? LZMA_SECTION_OK : LZMA_SECTION_BAD;
}

LzmaResult SectionReader::result() const {
    switch (source_) {
        case FROM_LZMA2: return lzma_reader_.result();
        case FROM_CM: return cm_reader_.result();
        case FROM_MEMORY: break;
    }
    return LZMA_SECTION_OK;
}

unsigned cm_decoders_for(const ArchiveHeader& h, unsigned wanted) {
    uint64_t each = 0;
    // The largest need among the CM sections sets the share of every decoder, so the count fits
    // whichever section is being decoded.
    for (const SectionEntry& e : h.sections)
        if (e.coder == CODER_CM) each = std::max(each, cm_section_thread_memory(e.cm));
    // Without a CM section there is nothing to divide by.
    if (each == 0) return 1;
    const uint64_t fit = (CM_DECODE_MEMORY - CM_HELD_MAX) / each;
    // 440 MiB less 48 leaves 392: at 100 MiB each, 3 decoders fit, so wanting 8 gives 3 and
    // wanting 2 gives 2. At 400 MiB each the quotient is 0, raised to 1.
    return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(wanted, fit)));
}
