// container.cpp - container header, writing and unpacking
#include "container/container.h"

#include <cstring>
#include <utility>

#include "container/byte_stream.h"
#include "container/format.h"
#include "container/section_codec.h"
#include "platform/platform.h"

namespace {

void no_progress(uint64_t) {}

// Copies count bytes between FILEs in blocks; returns the bytes that reached dst.
uint64_t copy_file_bytes(FILE* src, FILE* dst, uint64_t count, bool& read_failed, bool& write_failed) {
    char block[16384];
    uint64_t done = 0;
    read_failed = write_failed = false;
    while (done < count) {
        const size_t want = count - done < sizeof block ? static_cast<size_t>(count - done) : sizeof block;
        const size_t got = std::fread(block, 1, want, src);
        if (got != 0 && std::fwrite(block, 1, got, dst) != got) {
            write_failed = true;
            return done;
        }
        done += got;
        if (got < want) {
            read_failed = std::ferror(src) != 0;
            break;
        }
    }
    return done;
}

}  // namespace

void header_set_entry(ContainerHeader& header, int index, uint32_t size, uint8_t flag) {
    uint8_t* p = header.bytes + 5 * index + 2;
    p[0] = flag;
    for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<uint8_t>(size >> (8 * i));
}

void header_get_entry(const ContainerHeader& header, int index, uint32_t& size, uint8_t& flag) {
    const uint8_t* p = header.bytes + 5 * index + 2;
    flag = p[0];
    size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | p[1 + i];
}

bool container_fits(uint64_t text_size, uint64_t raw_size, uint64_t decoded_size, uint64_t command_size) {
    // Each term is checked alone first so that the sum cannot wrap.
    const uint64_t parts[] = {text_size, raw_size, decoded_size, command_size};
    uint64_t total = CONTAINER_HEADER_SIZE;
    for (uint64_t part : parts) {
        if (part >= CONTAINER_SIZE_LIMIT) return false;
        total += part;
    }
    return total < CONTAINER_SIZE_LIMIT;
}

namespace {

DriverResult write_header(FILE* output, ContainerHeader& header) {
    if (platform_seek(output, 0) != 0 ||
        std::fwrite(header.bytes, 1, CONTAINER_HEADER_SIZE, output) != CONTAINER_HEADER_SIZE)
        return RESULT_WRITE_OUTPUT;
    return RESULT_OK;
}

// Appends the stored sections and fills in the header.
DriverResult finish_container(ContainerHeader& header, uint64_t size1, uint64_t size3, FILE* raw, uint64_t raw_len,
                              FILE* commands, uint64_t command_len, FILE* output) {
    if (!container_fits(size1, raw_len, size3, command_len)) return RESULT_TOO_LARGE;
    for (auto [file, length] : {std::pair<FILE*, uint64_t>{raw, raw_len}, std::pair<FILE*, uint64_t>{commands, command_len}}) {
        bool read_failed, write_failed;
        if (platform_seek(file, 0) != 0) return RESULT_WRITE_TEMP;
        if (copy_file_bytes(file, output, length, read_failed, write_failed) != length)
            return write_failed ? RESULT_WRITE_OUTPUT : RESULT_WRITE_TEMP;
    }
    header_set_entry(header, ENTRY_TEXT, static_cast<uint32_t>(size1), SECTION_BZIP2);
    header_set_entry(header, ENTRY_DECODED, static_cast<uint32_t>(size3), SECTION_BZIP2);
    header_set_entry(header, ENTRY_RAW, static_cast<uint32_t>(raw_len), SECTION_STORED);
    header_set_entry(header, ENTRY_COMMANDS, static_cast<uint32_t>(command_len), SECTION_STORED);
    if (write_header(output, header) != RESULT_OK || platform_seek_end(output) != 0) return RESULT_WRITE_OUTPUT;
    return RESULT_OK;
}

ContainerHeader header_template() {
    ContainerHeader header;
    std::memcpy(header.bytes, CONTAINER_SIGNATURE, 7);
    return header;
}

}  // namespace

DriverResult container_assemble(const CompressedSection& text, const CompressedSection& decoded, FILE* raw,
                             uint64_t raw_len, FILE* commands, uint64_t command_len, FILE* output) {
    if (!container_fits(text.size, raw_len, decoded.size, command_len)) return RESULT_TOO_LARGE;
    ContainerHeader header = header_template();
    if (write_header(output, header) != RESULT_OK) return RESULT_WRITE_OUTPUT;
    for (const CompressedSection& section : {text, decoded}) {
        bool read_failed, write_failed;
        if (platform_seek(section.file, 0) != 0) return RESULT_WRITE_TEMP;
        if (copy_file_bytes(section.file, output, section.size, read_failed, write_failed) != section.size)
            return write_failed ? RESULT_WRITE_OUTPUT : RESULT_WRITE_TEMP;
    }
    return finish_container(header, text.size, decoded.size, raw, raw_len, commands, command_len, output);
}

namespace {

UnpackResult decode_section(FILE* source, FILE* dest) {
    uint64_t produced = 0;
    switch (section_decompress(source, dest, produced, no_progress)) {
        case SECTION_OK: break;
        case SECTION_NO_MEMORY: return UNPACK_NO_MEMORY;
        case SECTION_IO_ERROR: return UNPACK_TEMP_ERROR;
        case SECTION_SOURCE_SHORT: return UNPACK_READ_ERROR;
        case SECTION_LIB_ERROR:
        case SECTION_BAD_DATA: return UNPACK_CORRUPTED;
    }
    if (std::fflush(dest) != 0 || platform_seek(dest, 0) != 0) return UNPACK_TEMP_ERROR;
    return UNPACK_OK;
}

}  // namespace

UnpackResult container_unpack(FILE* input, FILE* text, FILE* raw, FILE* decoded, ContainerHeader& header) {
    std::memset(header.bytes, 0, sizeof header.bytes);
    const size_t got = std::fread(header.bytes, 1, CONTAINER_HEADER_SIZE, input);
    if (got < CONTAINER_HEADER_SIZE && std::ferror(input)) return UNPACK_READ_ERROR;

    uint32_t size[5] = {};
    uint8_t flag[5] = {};
    for (int i = ENTRY_FIRST; i <= ENTRY_LAST; ++i) header_get_entry(header, i, size[i], flag[i]);

    const uint64_t text_at = CONTAINER_HEADER_SIZE;
    const uint64_t decoded_at = text_at + size[ENTRY_TEXT];
    const uint64_t raw_at = decoded_at + size[ENTRY_DECODED];
    const uint64_t commands_at = raw_at + size[ENTRY_RAW];

    // Each bzip2 section is decoded to its own end, whatever its recorded size says; the
    // sizes only place the sections that follow.
    if (flag[ENTRY_TEXT] != SECTION_BZIP2 || platform_seek(input, text_at) != 0) return UNPACK_CORRUPTED;
    UnpackResult r = decode_section(input, text);
    if (r != UNPACK_OK) return r;
    if (flag[ENTRY_DECODED] != SECTION_BZIP2 || platform_seek(input, decoded_at) != 0) return UNPACK_CORRUPTED;
    r = decode_section(input, decoded);
    if (r != UNPACK_OK) return r;
    if (flag[ENTRY_RAW] != SECTION_STORED) return UNPACK_CORRUPTED;

    if (platform_seek(input, raw_at) != 0) return UNPACK_CORRUPTED;
    bool read_failed, write_failed;
    // A raw section shorter than its recorded size is damage, not a shorter section.
    if (copy_file_bytes(input, raw, size[ENTRY_RAW], read_failed, write_failed) != size[ENTRY_RAW])
        return write_failed ? UNPACK_TEMP_ERROR : read_failed ? UNPACK_READ_ERROR : UNPACK_CORRUPTED;
    if (std::fflush(raw) != 0 || platform_seek(raw, 0) != 0) return UNPACK_TEMP_ERROR;
    if (platform_seek(input, commands_at) != 0) return UNPACK_CORRUPTED;
    return UNPACK_OK;
}
