// container_facts.cpp - a container's figures read from its header, without unpacking it
#include "lib/container_facts.h"

#include "container/archive_format.h"
#include "container/listing.h"
#include "platform/process.h"
#include "rebuilder/archive_rebuild.h"

namespace {

// Paired by index with the header's section table in read_container_facts_of, so the order here
// must be that of the section numbers.
const char* const ARCHIVE_SECTION_NAMES[ARCHIVE_SECTION_COUNT] = {"records", "literal", "content", "fonts",
                                                                 "images",  "other",   "binary"};
// add_section does no bounds check of its own; this limit is what keeps the loop over an archive's
// sections inside info.sections.
static_assert(ARCHIVE_SECTION_COUNT + 0 <= KWX_MAX_SECTIONS, "kwx_info holds every section");

// Appends at section_count, which the caller must have reset. Only the pointers to the two names
// are kept, so they must outlive the info, as string literals do.
void add_section(kwx_info& info, const char* kind, const char* coder, uint64_t stored, uint64_t decoded) {
    kwx_section& s = info.sections[info.section_count++];
    s.kind = kind;
    s.coder = coder;
    s.stored_bytes = stored;
    s.decoded_bytes = decoded;
}

}  // namespace

// Takes an archive's figures from the `got` bytes already in `head` and asks the file only for its
// size; a plain container is listed from the file itself. Figures are written only once the header
// has proved readable; before that just section_count is reset.
DriverResult read_container_facts_of(FILE* input, const uint8_t* head, size_t got, kwx_info& info) {
    info.section_count = 0;
    if (is_archive(head, got)) {
        ArchiveHeader h;
        const int64_t size = platform_file_size(input);
        if (size < 0 || archive_header_decode(head, got, h) != HEADER_OK) return RESULT_CORRUPTED;
        const SectionEntry* e = h.sections;
        info.format = KWX_FORMAT_ARCHIVE;
        info.columns[0] = e[SECTION_LITERAL].stored_size;
        info.columns[1] = e[SECTION_BINARY].stored_size;
        // One column for four sections: stored sizes of 100, 20, 300 and 5 give 425.
        info.columns[2] = e[SECTION_CONTENT].stored_size + e[SECTION_FONTS].stored_size +
                          e[SECTION_IMAGES].stored_size + e[SECTION_OTHER].stored_size;
        info.columns[3] = e[SECTION_RECORDS].stored_size;
        // In a solid archive the first column is the solid block's stored size, in place of the
        // literal section's.
        if (h.version == ARCHIVE_VERSION_SOLID) info.columns[0] = h.solid.stored_size;
        info.container_bytes = static_cast<uint64_t>(size);
        info.pdf_bytes = h.original_size;
        // No count of recoded streams is taken from an archive header, so the field is marked as
        // unknown rather than left to read as zero.
        info.recoded_known = 0;
        for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i)
            add_section(info, ARCHIVE_SECTION_NAMES[i], e[i].coder == CODER_CM ? "cm" : "lzma2", e[i].stored_size,
                        e[i].data_size);
        return RESULT_OK;
    }
    ContainerListing s;
    switch (list_container(input, s)) {
        case LIST_OK: break;
        case LIST_NOT_CONTAINER:
        // open_input has already recognised the first bytes as a container's, so a listing that
        // disagrees is reported as damage.
        case LIST_CORRUPTED: return RESULT_CORRUPTED;
        case LIST_READ_ERROR: return RESULT_READ_ERROR;
        case LIST_NO_MEMORY: return RESULT_NO_MEMORY;
    }
    info.format = KWX_FORMAT_PLAIN;
    info.columns[0] = s.size[ENTRY_TEXT];
    info.columns[1] = s.size[ENTRY_RAW];
    info.columns[2] = s.size[ENTRY_DECODED];
    info.columns[3] = s.size[ENTRY_COMMANDS];
    info.container_bytes = s.container_bytes;
    info.pdf_bytes = s.pdf_bytes();
    info.recoded_known = 1;
    info.recoded_streams = s.recoded_streams;
    info.trailer = s.trailer ? 1 : 0;
    // Sizes come in the order stored, then decoded; the two "stored" sections are labelled as
    // having no compressing coder.
    add_section(info, "text", "bzip2", s.size[ENTRY_TEXT], s.text_bytes);
    add_section(info, "raw", "stored", s.size[ENTRY_RAW], s.raw_bytes);
    add_section(info, "decoded", "bzip2", s.size[ENTRY_DECODED], s.decoded_bytes);
    add_section(info, "commands", "stored", s.size[ENTRY_COMMANDS], s.command_bytes);
    return RESULT_OK;
}
