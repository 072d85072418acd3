// container.h - container header, writing and unpacking
#pragma once
#include <cstdint>
#include <cstdio>

#include "container/driver_result.h"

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

// True when a container with these section sizes stays below CONTAINER_SIZE_LIMIT.
bool container_fits(uint64_t text_size, uint64_t raw_size, uint64_t decoded_size, uint64_t command_size);

struct CompressedSection {
    FILE* file;     // one complete bzip2 stream from offset 0
    uint64_t size;  // its length
};

// Writes the container to the empty `output`: the header, then the text and decoded
// sections (already compressed by the section codec, one bzip2 stream each), the raw and the
// command sections as they are, and the header's entries last. RESULT_OK,
// RESULT_WRITE_OUTPUT, RESULT_WRITE_TEMP (a section file could not be read back) or
// RESULT_TOO_LARGE (the container would reach 2^31 bytes).
DriverResult container_assemble(const CompressedSection& text, const CompressedSection& decoded, FILE* raw,
                             uint64_t raw_len, FILE* commands, uint64_t command_len, FILE* output);

enum UnpackResult : int { UNPACK_OK = 0, UNPACK_CORRUPTED = 1, UNPACK_READ_ERROR = 2, UNPACK_TEMP_ERROR = 3,
                          UNPACK_NO_MEMORY = 4 };

// Reads the header from `input` (at offset 0), unpacks text, decoded and raw sections into
// the given empty files (each rewound afterwards) and leaves `input` at the command section.
UnpackResult container_unpack(FILE* input, FILE* text, FILE* raw, FILE* decoded, ContainerHeader& header);
