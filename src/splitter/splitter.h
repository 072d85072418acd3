// splitter.h - the PDF to container direction
#pragma once
#include <cstdint>
#include <cstdio>

#include "container/driver_result.h"

// Converts the PDF `input` (at offset 0; bytes before its header are literal text) into a container written to
// the empty `output`. With RESULT_CORRUPTED, error_offset is the input offset reported.
// Temporary files live in the current directory and are gone when this returns.
DriverResult split_pdf(FILE* input, FILE* output, uint32_t& error_offset, const DriverOptions& options = {});

// Reads `input` from its position on, up to its end or until every needle was seen, and
// sets found[k] when needles[k] (none empty) occurs in it: one pass for all of them.
// read_error is set when reading failed before the end.
void input_find_each(FILE* input, const char* const* needles, size_t count, bool* found, bool& read_error);
// True when `needle` occurs in the bytes that `input` delivers from its position on.
bool input_contains(FILE* input, const char* needle, bool& read_error);
