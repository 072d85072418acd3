// archive_bytes.h - an archival container rebuilt from memory, in a scratch directory of its own
#pragma once
#include <cstdint>
#include <vector>

#include "container/archive_format.h"
#include "container/archive_solid.h"
#include "container/lzma_section.h"
#include "rebuilder/archive_rebuild.h"
#include "support/scratch.h"

// Rebuilds `container` into pdf; the result as the archival rebuild gives it.
inline DriverResult rebuild_archive_bytes(const std::vector<uint8_t>& container, std::vector<uint8_t>& pdf) {
    ScratchDir dir;
    CwdGuard cwd(dir.path());
    MemFile in(container), out;
    uint32_t version = 0;
    const DriverResult r = rebuild_archive(in.get(), out.get(), DriverOptions{}, version);
    pdf = out.contents();
    return r;
}

// The data of section `kind` of a container: an LZMA2 section of version 2 or 3, or any
// section of a one-stream container (version 5). false when it does not read.
inline bool archive_section_data(const std::vector<uint8_t>& container, unsigned kind, std::vector<uint8_t>& out) {
    ArchiveHeader h;
    if (archive_header_decode(container.data(), container.size(), h) != HEADER_OK || h.version < 2) return false;
    MemFile f(container);
    if (h.version == ARCHIVE_VERSION_SOLID) {
        std::vector<uint8_t> all;
        if (archive_solid_decode(f.get(), h, all) != RESULT_OK) return false;
        size_t at = 0;
        for (unsigned i = 0; i < kind; ++i) at += static_cast<size_t>(h.sections[i].data_size);
        out.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                   all.begin() + static_cast<std::ptrdiff_t>(at + h.sections[kind].data_size));
        return true;
    }
    uint64_t offset = ARCHIVE_V2_HEADER_SIZE;
    for (unsigned i = 0; i < kind; ++i) offset += h.sections[i].stored_size;
    const SectionEntry& e = h.sections[kind];
    if (e.coder != CODER_LZMA2) return false;
    LzmaSectionReader r;
    if (r.open(f.get(), offset, e.stored_size, e.data_size, e.stored_crc32, LZMA_V2_SHARE,
               LzmaCoding{e.dict_size, e.lc, e.lp, e.pb}) != LZMA_SECTION_OK)
        return false;
    out.resize(static_cast<size_t>(e.data_size));
    return r.read(out.data(), out.size()) == out.size();
}

// The stream records of a container of version 2 to 5, END included; empty when they do not read.
inline std::vector<StreamRecord> archive_records(const std::vector<uint8_t>& container) {
    ArchiveHeader h;
    std::vector<uint8_t> bytes;
    std::vector<StreamRecord> out;
    if (archive_header_decode(container.data(), container.size(), h) != HEADER_OK ||
        !archive_section_data(container, SECTION_RECORDS, bytes))
        return out;
    for (size_t at = 0, used = 0; at < bytes.size(); at += used) {
        StreamRecord rec;
        if (record_decode(bytes.data() + at, bytes.size() - at, rec, used, h.version) != RECORD_OK) return {};
        out.push_back(rec);
    }
    return out;
}
