// archive_split.h - the PDF to archival container direction (kwx -x)
#pragma once
#include <cstdio>

#include "container/driver_result.h"

// Converts `input` (at offset 0) into an archival container written to the empty `output`.
// Never refuses a PDF: whatever cannot be scanned or reproduced is kept as found, and the
// rebuild gives back every byte. Temporary files are gone when this returns.
// RESULT_OK, or a read, write, temporary file or memory failure.
DriverResult split_archive(FILE* input, FILE* output, const DriverOptions& options);
