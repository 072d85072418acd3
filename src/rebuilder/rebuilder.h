// rebuilder.h - the container to PDF direction
#pragma once
#include <cstdio>
#include <memory>

#include "container/byte_stream.h"
#include "container/driver_result.h"
#include "container/format.h"

constexpr uint32_t REBUILD_RECODE_BUF_SIZE = RECODE_STORED_MAX;
constexpr uint32_t REBUILD_DECODED_BUF_SIZE = RECODE_DECODED_MAX;

// The sections of one container on their way into the PDF.
struct RebuildContext {
    ByteReader commands;  // the container itself, at its command section
    ByteReader text;
    ByteReader raw;
    ByteReader decoded;
    ByteWriter output;
    // Worker threads that search streams' settings ahead of the output; 0: none.
    unsigned threads = 0;
    // The container's CRC matched: a Flate stream that no setting reproduces may mean
    // another zlib, so the rebuild goes on (spaces in its place) to gather the evidence.
    bool verified = false;
    bool flate_unfit = false;  // a Flate stream that no setting reproduced
    bool flate_moved = false;  // one whose search ended at a setting other than its recorded one
};

// Rebuilds the PDF from the container `input` into the empty `output`, after checking the
// container whole (its trailer's CRC, its records and their totals) and the free space.
// RESULT_OK, RESULT_TEMP_FILES, RESULT_CORRUPTED, RESULT_NO_SPACE, RESULT_OTHER_ZLIB (the
// container is intact and nothing but the Flate streams' encodings explains why the PDF
// written is not the one it was made from), or a read, write or memory failure. unchecked,
// when given, is set on RESULT_OK to whether the container had no trailer, so that only its
// structure could be checked (an earlier version's container).
DriverResult rebuild_pdf(FILE* input, FILE* output, const DriverOptions& options = {}, bool* unchecked = nullptr);

// Interprets command records up to OP_END. A damaged container (a record of no known kind
// and the end of the data included) gives RESULT_CORRUPTED and never a read or write
// outside a buffer; buffers that cannot be allocated RESULT_NO_MEMORY. A verified
// container's Flate stream that no setting reproduces sets flate_unfit and the rebuild
// goes on; any other stream that none reproduces is RESULT_CORRUPTED.
DriverResult run_commands(RebuildContext& ctx);
