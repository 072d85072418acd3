// archive_solid.h - a small PDF's archival container: every section in one CM stream
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "container/archive_format.h"
#include "container/driver_result.h"

// A sectioned container spends 238 header bytes and a stream's framing per section, more than
// a PDF of a few kilobytes costs in all; one stream over all sections also lets the small
// sections share what the coder learns. The stream is the sections' data in kind order, coded
// by the CM coder without priming and with tables of at most 2^ARCHIVE_SOLID_MEM_LOG MiB.
constexpr uint8_t ARCHIVE_SOLID_MEM_LOG = 4;

// The version 5 container of h (its sections' data sizes set, their data in data[i] from the
// start) into out: header and stream. RESULT_WRITE_TEMP when a data file cannot be read,
// RESULT_NO_MEMORY. The caller keeps it only when it is smaller than the sectioned one.
DriverResult archive_solid_encode(const ArchiveHeader& h, FILE* const* data, std::vector<uint8_t>& out);

// Reads the stream of a version 5 container whose header h is (input anywhere): it must take
// the rest of the file exactly, have its CRC-32 and decode to the sections' data, which `data`
// then holds in kind order. RESULT_CORRUPTED, RESULT_READ_ERROR or RESULT_NO_MEMORY otherwise.
DriverResult archive_solid_decode(FILE* input, const ArchiveHeader& h, std::vector<uint8_t>& data);
