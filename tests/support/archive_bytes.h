// archive_bytes.h - an archival container rebuilt from memory, in a scratch directory of its own
#pragma once
#include <cstdint>
#include <vector>

#include "container/archive_format.h"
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

// The stream records of a container of version 2 or 3, END included; empty when they do not read.
inline std::vector<StreamRecord> archive_records(const std::vector<uint8_t>& container) {
    ArchiveHeader h;
    std::vector<StreamRecord> out;
    if (archive_header_decode(container.data(), container.size(), h) != HEADER_OK || h.version < 2) return out;
    MemFile f(container);
    LzmaSectionReader r;
    const SectionEntry& e = h.sections[SECTION_RECORDS];
    if (r.open(f.get(), ARCHIVE_V2_HEADER_SIZE, e.stored_size, e.data_size, e.stored_crc32, LZMA_V2_SHARE,
               LzmaCoding{e.dict_size, e.lc, e.lp, e.pb}) != LZMA_SECTION_OK)
        return out;
    std::vector<uint8_t> bytes(static_cast<size_t>(e.data_size));
    if (r.read(bytes.data(), bytes.size()) != bytes.size()) return out;
    for (size_t at = 0, used = 0; at < bytes.size(); at += used) {
        StreamRecord rec;
        if (record_decode(bytes.data() + at, bytes.size() - at, rec, used, h.version) != RECORD_OK) return {};
        out.push_back(rec);
    }
    return out;
}
