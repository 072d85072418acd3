// archive_rebuild.h - the archival container to PDF direction
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "container/driver_result.h"

// True when the first `n` bytes of a file (n >= 7 for a yes) begin an archival container.
bool is_archive(const uint8_t* head, size_t n);

// Rebuilds the PDF from the archival container `input` (at offset 0) into the empty
// `output`. Every byte is checked against the original's length and CRC-64 before this
// returns RESULT_OK; a damaged container gives RESULT_CORRUPTED, one of a later format
// RESULT_NEW_VERSION with `version` set to its version.
DriverResult rebuild_archive(FILE* input, FILE* output, const DriverOptions& options, uint32_t& version);
