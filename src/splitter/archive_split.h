// archive_split.h - the PDF to archival container direction (kwx -x)
#pragma once
#include <cstdint>
#include <cstdio>

#include "codecs/jpeg_format.h"

#include "container/driver_result.h"

// Converts `input` (at offset 0) into an archival container written to the empty `output`.
// Never refuses a PDF: whatever cannot be scanned or reproduced is kept as found, and the
// rebuild gives back every byte. Temporary files are gone when this returns.
// RESULT_OK, or a read, write, temporary file or memory failure.
DriverResult split_archive(FILE* input, FILE* output, const DriverOptions& options);

// What the data coders made of a split's streams, for measurement. Bytes are the stream data
// before coding (a JPEG file, an image's decoded rows) and the coded bytes that replaced them.
struct ArchiveCoderCounts {
    uint64_t jpeg_coded = 0, jpeg_in = 0, jpeg_out = 0;
    uint64_t jpeg_kept[JPEG_REASON_COUNT] = {};  // by reason; JPEG_REASON_NONE: coded no smaller
    uint64_t jpeg_kept_bytes = 0;
    uint64_t images_coded = 0, image_in = 0, image_out = 0;
    uint64_t images_kept = 0, images_kept_bytes = 0;  // read as images, left to the section coder
};

// split_archive, counting what the data coders did into counts.
DriverResult split_archive(FILE* input, FILE* output, const DriverOptions& options, ArchiveCoderCounts& counts);
