// listing.cpp - what a container holds, read from its header and command section alone
#include "container/listing.h"

#include <cstring>

#include "container/byte_stream.h"
#include "container/commands.h"
#include "container/container.h"
#include "container/trailer.h"
#include "platform/platform.h"

// Walks the command records of a container one at a time and checks the totals they add up to
// against the header's entries and the file's length, leaving the compressed sections unread. The
// three section sizes give the place where the records start, and the walk ends at OP_END. The
// listing is filled as the walk goes, so an early return leaves the sums up to that record. Text
// and decoded sums cannot be checked here, because the header gives only the compressed sizes of
// those sections.
ListResult list_container(FILE* file, ContainerListing& s, const RecodeVisitor& on_recode) {
    s = ContainerListing();
    ContainerHeader header;
    if (platform_seek(file, 0) != 0) return LIST_READ_ERROR;
    const size_t got = std::fread(header.bytes, 1, CONTAINER_HEADER_SIZE, file);
    if (got < CONTAINER_HEADER_SIZE && std::ferror(file)) return LIST_READ_ERROR;
    if (got < CONTAINER_HEADER_SIZE || std::memcmp(header.bytes, CONTAINER_SIGNATURE, 4) != 0)
        return LIST_NOT_CONTAINER;
    for (int i = ENTRY_FIRST; i <= ENTRY_LAST; ++i) header_get_entry(header, i, s.size[i], s.flag[i]);
    if (platform_seek_end(file) != 0) return LIST_READ_ERROR;
    const long end = std::ftell(file);
    if (end < 0) return LIST_READ_ERROR;
    s.container_bytes = static_cast<uint64_t>(end);

    // The first operand makes the whole sum 64-bit; three 32-bit sizes could otherwise wrap and
    // pass the check below. Sizes 100, 50 and 20 give 27 + 170 = 197.
    const uint64_t commands_at = uint64_t{CONTAINER_HEADER_SIZE} + s.size[ENTRY_TEXT] + s.size[ENTRY_DECODED] + s.size[ENTRY_RAW];
    if (commands_at > s.container_bytes) return LIST_CORRUPTED;
    if (platform_seek(file, commands_at) != 0) return LIST_READ_ERROR;
    ByteReader in;
    if (!in.open(file)) return LIST_NO_MEMORY;

    // Records raw, raw, text, raw count as three raw_records but two raw_streams.
    bool in_raw_run = false;
    for (;;) {
        const int k = in.get();
        if (k < 0) return in.error() ? LIST_READ_ERROR : LIST_CORRUPTED;
        if (k == OP_END) break;
        uint32_t n = 0, d = 0;
        if (!read_packed_length(in, n)) return in.error() ? LIST_READ_ERROR : LIST_CORRUPTED;
        const unsigned kind = kind_op(static_cast<unsigned>(k));
        if (kind == OP_TEXT) {
            ++s.text_records;
            s.text_bytes += n;
        } else if (kind == OP_RAW) {
            // The pieces of one long body are consecutive records; text always separates two bodies.
            if (!in_raw_run) ++s.raw_streams;
            ++s.raw_records;
            s.raw_bytes += n;
        } else if (kind == OP_RECODE) {
            if (!read_packed_length(in, d)) return in.error() ? LIST_READ_ERROR : LIST_CORRUPTED;
            // Taken before n is added to stored_bytes, so it is the stream's first byte: after 100
            // text and 40 raw bytes, a record of 30 spans 140 to 170.
            const uint64_t start = s.pdf_bytes();
            if (on_recode) on_recode(start, start + n, kind_setting(static_cast<unsigned>(k)));
            ++s.recoded_streams;
            s.stored_bytes += n;
            s.decoded_bytes += d;
        } else {
            return LIST_CORRUPTED;
        }
        in_raw_run = kind == OP_RAW;
    }
    s.command_bytes = in.consumed();
    // Nothing but a trailer may follow the command section.
    const uint64_t commands_end = commands_at + s.command_bytes;
    // A trailer is recognised by its exact length alone. If it does not decode, s.trailer stays
    // false and the length check below comes out TRAILER_SIZE short, which reports corruption.
    if (commands_end + TRAILER_SIZE == s.container_bytes) {
        uint8_t tail[TRAILER_SIZE];
        Trailer t;
        if (platform_seek(file, commands_end) != 0 || std::fread(tail, 1, TRAILER_SIZE, file) != TRAILER_SIZE)
            return LIST_READ_ERROR;
        s.trailer = trailer_decode(tail, t);
        if (s.trailer && t.pdf_length != s.pdf_bytes()) return LIST_CORRUPTED;
    }
    if (s.flag[ENTRY_TEXT] != SECTION_BZIP2 || s.flag[ENTRY_RAW] != SECTION_STORED ||
        s.flag[ENTRY_DECODED] != SECTION_BZIP2 || s.flag[ENTRY_COMMANDS] != SECTION_STORED ||
        s.raw_bytes != s.size[ENTRY_RAW] || s.command_bytes != s.size[ENTRY_COMMANDS] ||
        commands_at + s.command_bytes + (s.trailer ? TRAILER_SIZE : 0) != s.container_bytes)
        return LIST_CORRUPTED;
    return LIST_OK;
}
