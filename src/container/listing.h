// listing.h - what a container holds, read from its header and command section alone
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>

#include "container/format.h"

struct ContainerListing {
    uint64_t container_bytes = 0;
    uint32_t size[ENTRY_LAST + 1] = {};  // by HeaderEntry
    uint8_t flag[ENTRY_LAST + 1] = {};
    uint64_t text_records = 0, text_bytes = 0;
    uint64_t raw_records = 0, raw_streams = 0, raw_bytes = 0;
    uint64_t recoded_streams = 0, stored_bytes = 0, decoded_bytes = 0;
    uint64_t command_bytes = 0;
    bool trailer = false;  // the command section is followed by an integrity trailer
    // The length of the PDF that the container rebuilds.
    uint64_t pdf_bytes() const { return text_bytes + raw_bytes + stored_bytes; }
};

enum ListResult : int {
    LIST_OK = 0,
    LIST_NOT_CONTAINER = 1,  // shorter than a header, or another signature
    LIST_CORRUPTED = 2,      // the header and the command section do not agree
    LIST_READ_ERROR = 3,
    LIST_NO_MEMORY = 4,
};

// One OP_RECODE record: where its stream starts and ends in the rebuilt PDF, and its setting.
using RecodeVisitor = std::function<void(uint64_t start, uint64_t end, unsigned setting)>;

// Reads the header of the container `file` (from offset 0) and walks its command section,
// without decompressing anything. `listing` holds what was read so far whatever the result;
// on_recode, when given, sees every recoded stream in order.
ListResult list_container(FILE* file, ContainerListing& listing, const RecodeVisitor& on_recode = nullptr);
