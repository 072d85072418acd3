// archive_bytes.h - an archival container rebuilt from memory, in a scratch directory of its own
#pragma once
#include <cstdint>
#include <vector>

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
