// kwx_fixtures.h - containers built by hand and the checks shared by the end-to-end tests
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/scratch.h"

// One bzip2 stream holding data, as a text or decoded section holds it.
std::vector<uint8_t> bzip2_compress(const std::vector<uint8_t>& data);
// A length as command records write it: 2 bytes up to 0x7FFF, else 4 with the top bit set.
std::vector<uint8_t> packed_length(uint32_t value);
// The 27-byte header with the given section sizes and the flags a valid container has.
std::vector<uint8_t> container_header(uint32_t text_size, uint32_t raw_size, uint32_t decoded_size,
                                      uint32_t command_size);
// A whole container; text and decoded are compressed here, raw and commands stored as given.
std::vector<uint8_t> make_container(const std::vector<uint8_t>& text, const std::vector<uint8_t>& raw,
                                    const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& commands);

// The container followed by a trailer for a PDF of that length and CRC.
std::vector<uint8_t> with_trailer(std::vector<uint8_t> container, uint64_t pdf_length, uint32_t pdf_crc);

// What a forged archival container gets wrong.
enum ArchiveForgery : int {
    FORGED_NOTHING = 0,      // a true container
    FORGED_PDF_CRC = 1,      // the PDF's CRC-64, and nothing else: found only at the end
    FORGED_SECTION_CRC = 2,  // the literal section's stored CRC-32
    FORGED_RATIO = 3,        // a PDF and a literal section beyond what its stored bytes give
    FORGED_SUM = 4,          // an END record that takes one literal byte less than there are
    FORGED_LONGER = 5,       // sizes all a chunk beyond what the section's streams hold
    FORGED_SHORTER = 6,      // sizes all a byte short of what they hold
};
// An archival container of a PDF of `size` zero bytes, all in the literal section as the
// splitter writes it (every chunk the same stream), with the header's CRC-32 right. Only
// FORGED_NOTHING of more than 64 MiB takes long to make: its CRC-64 is computed.
std::vector<uint8_t> forged_archive(uint64_t size, ArchiveForgery forgery);

// Offsets of the four sections of a container, read from its header.
struct SectionLayout {
    uint32_t text_at, text_size, decoded_at, decoded_size, raw_at, raw_size, commands_at, commands_size;
};
SectionLayout section_layout(const std::vector<uint8_t>& container);

// Names in a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);

// What a directory held before a run: each name with its bytes, or the target of a
// symbolic link. A run may only add the names it is expected to create.
class DirSnapshot {
public:
    explicit DirSnapshot(const ScratchDir& dir);
    // Every entry is still there, unchanged, and the only new names are `added`.
    void expect_unchanged_plus(const std::vector<std::string>& added = {}) const;

    static std::map<std::string, std::string> take(const std::string& path);

private:
    const ScratchDir& dir_;
    std::map<std::string, std::string> entries_;
};
