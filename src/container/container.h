// container.h - container header, writing and unpacking
#pragma once
#include <cstdint>
#include <cstdio>

#include "container/driver_result.h"
#include "container/trailer.h"

constexpr uint32_t CONTAINER_HEADER_SIZE = 27;
constexpr char CONTAINER_SIGNATURE[] = "\x7fKWX001";  // 7 bytes
constexpr uint8_t SECTION_STORED = 0;
constexpr uint8_t SECTION_BZIP2 = 1;
// Sizes and offsets in the header are 32-bit and readers seek with signed 32-bit
// offsets, so a container must stay below 2^31 bytes.
constexpr uint64_t CONTAINER_SIZE_LIMIT = 0x80000000u;

struct ContainerHeader {
    uint8_t bytes[CONTAINER_HEADER_SIZE] = {};
};

// Entry index 1..4 lies at offset 5 * index + 2: flag byte, then size least significant first.
void header_set_entry(ContainerHeader& header, int index, uint32_t size, uint8_t flag);
void header_get_entry(const ContainerHeader& header, int index, uint32_t& size, uint8_t& flag);

// True when a container with these section sizes (and its trailer) stays below
// CONTAINER_SIZE_LIMIT.
bool container_fits(uint64_t text_size, uint64_t raw_size, uint64_t decoded_size, uint64_t command_size);

struct CompressedSection {
    FILE* file;     // one complete bzip2 stream from offset 0
    uint64_t size;  // its length
};

// Writes the container to the empty `output`: the header, then the text and decoded
// sections (already compressed by the section codec, one bzip2 stream each), the raw and the
// command sections as they are, the header's entries, and the trailer with `pdf` (its length
// and CRC) and the CRC of everything before it. RESULT_OK, RESULT_WRITE_OUTPUT,
// RESULT_WRITE_TEMP (a section file could not be read back) or RESULT_TOO_LARGE (the
// container would reach 2^31 bytes).
DriverResult container_assemble(const CompressedSection& text, const CompressedSection& decoded, FILE* raw,
                             uint64_t raw_len, FILE* commands, uint64_t command_len, const Trailer& pdf,
                             FILE* output);

enum UnpackResult : int { UNPACK_OK = 0, UNPACK_CORRUPTED = 1, UNPACK_READ_ERROR = 2, UNPACK_TEMP_ERROR = 3,
                          UNPACK_NO_MEMORY = 4 };

// What a container says of itself before anything is unpacked: its header, its trailer
// if it has one, and the totals its command records add up to.
struct ContainerSurvey {
    ContainerHeader header;
    uint64_t commands_at = 0;
    uint64_t text_total = 0;     // bytes the text section must decode to
    uint64_t raw_total = 0;      // bytes the raw section must hold
    uint64_t decoded_total = 0;  // bytes the decoded section must decode to
    uint64_t pdf_length = 0;     // bytes of the PDF the records write
    bool has_trailer = false;    // and then its container CRC matched
    Trailer trailer;
};

// Reads `input` (any position) as a whole: the header's flags, the size the sections add up
// to (nothing may follow the command section but a trailer), the trailer's container CRC,
// and the command section, which must hold known records only and end at its OP_END.
// UNPACK_CORRUPTED for any damage, UNPACK_READ_ERROR when the input cannot be read.
UnpackResult container_survey(FILE* input, ContainerSurvey& survey);

// Unpacks text, decoded and raw sections into the given empty files (each rewound
// afterwards), each exactly as long as the survey's totals, and leaves `input` at the
// command section.
UnpackResult container_unpack(FILE* input, const ContainerSurvey& survey, FILE* text, FILE* raw, FILE* decoded);
