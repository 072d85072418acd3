// container.cpp - container header, writing and unpacking
#include "container/container.h"

#include <cstring>
#include <utility>

#include "container/byte_stream.h"
#include "container/commands.h"
#include "container/format.h"
#include "container/section_codec.h"
#include "platform/platform.h"

namespace {

// Builds a container from compressed text and decoded sections plus stored raw and command
// sections, and takes one apart again. Writing puts down a provisional header, appends the
// sections while a running CRC takes them in, then rewrites the header and adds the trailer.
// Unpacking has two steps that must run in order: container_survey checks the layout and adds up
// the command records, and container_unpack relies on those totals to extract the sections. Both
// sides depend on the same section order: text, decoded, raw, commands.
void no_progress(uint64_t) {}

// Copies count bytes between FILEs in blocks; returns the bytes that reached dst. crc, when
// given, takes in every byte copied.
uint64_t copy_file_bytes(FILE* src, FILE* dst, uint64_t count, bool& read_failed, bool& write_failed,
                         uint32_t* crc = nullptr) {
    char block[16384];
    uint64_t done = 0;
    read_failed = write_failed = false;
    while (done < count) {
        const size_t want = count - done < sizeof block ? static_cast<size_t>(count - done) : sizeof block;
        const size_t got = std::fread(block, 1, want, src);
        if (got != 0 && std::fwrite(block, 1, got, dst) != got) {
            // The count returned leaves out the block that failed, and so does the CRC.
            write_failed = true;
            return done;
        }
        if (crc) *crc = crc_update(*crc, reinterpret_cast<const uint8_t*>(block), got);
        done += got;
        if (got < want) {
            // Tells a read error from a source that merely ended early; both return less than
            // count.
            read_failed = std::ferror(src) != 0;
            break;
        }
    }
    return done;
}

}  // namespace

// An entry is five bytes, a flag and then the size with its low byte first. Index 1 starts at byte
// 7, right behind the seven signature bytes; a size of 0x12345 is stored as 45 23 01 00.
void header_set_entry(ContainerHeader& header, int index, uint32_t size, uint8_t flag) {
    uint8_t* p = header.bytes + 5 * index + 2;
    p[0] = flag;
    for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<uint8_t>(size >> (8 * i));
}

// Reads what header_set_entry stores, going from the highest size byte down so that each shift
// makes room for the next.
void header_get_entry(const ContainerHeader& header, int index, uint32_t& size, uint8_t& flag) {
    const uint8_t* p = header.bytes + 5 * index + 2;
    flag = p[0];
    size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | p[1 + i];
}

bool container_fits(uint64_t text_size, uint64_t raw_size, uint64_t decoded_size, uint64_t command_size) {
    // Each term is checked alone first so that the sum cannot wrap.
    const uint64_t parts[] = {text_size, raw_size, decoded_size, command_size};
    // The header and the trailer count too, so the limit holds for the whole file and not just for
    // its sections.
    uint64_t total = CONTAINER_HEADER_SIZE + TRAILER_SIZE;
    for (uint64_t part : parts) {
        if (part >= CONTAINER_SIZE_LIMIT) return false;
        total += part;
    }
    return total < CONTAINER_SIZE_LIMIT;
}

namespace {

// Called twice per container: first to take up the header's space so that the sections land behind
// it, then with the entries filled in. It leaves the file position just after the header.
DriverResult write_header(FILE* output, ContainerHeader& header) {
    if (platform_seek(output, 0) != 0 ||
        std::fwrite(header.bytes, 1, CONTAINER_HEADER_SIZE, output) != CONTAINER_HEADER_SIZE)
        return RESULT_WRITE_OUTPUT;
    return RESULT_OK;
}

// Appends the stored sections, fills in the header and appends the trailer. body_crc holds
// the CRC of the bytes after the header written so far, body_len their count.
DriverResult finish_container(ContainerHeader& header, uint64_t size1, uint64_t size3, FILE* raw, uint64_t raw_len,
                              FILE* commands, uint64_t command_len, Trailer trailer, uint32_t body_crc,
                              uint64_t body_len, FILE* output) {
    // Must come before the sizes are narrowed to 32 bits for the header entries below.
    if (!container_fits(size1, raw_len, size3, command_len)) return RESULT_TOO_LARGE;
    // Raw goes before commands because the readers work out each section's offset from the sizes
    // of those in front of it.
    for (auto [file, length] : {std::pair<FILE*, uint64_t>{raw, raw_len}, std::pair<FILE*, uint64_t>{commands, command_len}}) {
        bool read_failed, write_failed;
        // The temporary files were left at their end by writing, so each is read again from the
        // start.
        if (platform_seek(file, 0) != 0) return RESULT_WRITE_TEMP;
        if (copy_file_bytes(file, output, length, read_failed, write_failed, &body_crc) != length)
            return write_failed ? RESULT_WRITE_OUTPUT : RESULT_WRITE_TEMP;
        body_len += length;
    }
    // All four entries must be in place before the CRC below takes in the header bytes. The header
    // is complete only now, after the body, so its CRC is combined in front of the body's instead
    // of being computed in file order.
    header_set_entry(header, ENTRY_TEXT, static_cast<uint32_t>(size1), SECTION_BZIP2);
    header_set_entry(header, ENTRY_DECODED, static_cast<uint32_t>(size3), SECTION_BZIP2);
    header_set_entry(header, ENTRY_RAW, static_cast<uint32_t>(raw_len), SECTION_STORED);
    header_set_entry(header, ENTRY_COMMANDS, static_cast<uint32_t>(command_len), SECTION_STORED);
    // The container fits 2^31 bytes, so its body's length fits a record's.
    trailer.container_crc = crc_combine(crc_update(0, header.bytes, CONTAINER_HEADER_SIZE), body_crc,
                                        static_cast<uint32_t>(body_len));
    uint8_t tail[TRAILER_SIZE];
    trailer_encode(trailer, tail);
    // Rewriting the header moves the position to just after it; without the seek to the end, the
    // trailer would overwrite the first section.
    if (write_header(output, header) != RESULT_OK || platform_seek_end(output) != 0 ||
        std::fwrite(tail, 1, TRAILER_SIZE, output) != TRAILER_SIZE)
        return RESULT_WRITE_OUTPUT;
    return RESULT_OK;
}

// Sets the signature; finish_container fills in the entries once the sections are in place.
ContainerHeader header_template() {
    ContainerHeader header;
    std::memcpy(header.bytes, CONTAINER_SIGNATURE, 7);
    return header;
}

}  // namespace

DriverResult container_assemble(const CompressedSection& text, const CompressedSection& decoded, FILE* raw,
                             uint64_t raw_len, FILE* commands, uint64_t command_len, const Trailer& pdf,
                             FILE* output) {
    // Checked before the output is touched, so a container that is too large writes nothing.
    if (!container_fits(text.size, raw_len, decoded.size, command_len)) return RESULT_TOO_LARGE;
    ContainerHeader header = header_template();
    if (write_header(output, header) != RESULT_OK) return RESULT_WRITE_OUTPUT;
    // Runs on across both sections here and then through raw and commands in finish_container, so
    // it covers the body as one piece.
    uint32_t body_crc = 0;
    for (const CompressedSection& section : {text, decoded}) {
        bool read_failed, write_failed;
        if (platform_seek(section.file, 0) != 0) return RESULT_WRITE_TEMP;
        if (copy_file_bytes(section.file, output, section.size, read_failed, write_failed, &body_crc) != section.size)
            return write_failed ? RESULT_WRITE_OUTPUT : RESULT_WRITE_TEMP;
    }
    return finish_container(header, text.size, decoded.size, raw, raw_len, commands, command_len, pdf, body_crc,
                            text.size + decoded.size, output);
}

namespace {

// Decompresses one section from the current position of source and translates the codec's result:
// trouble writing dest becomes a temporary file error, a source that ends early a read error, and
// bad data corruption.
UnpackResult decode_section(FILE* source, FILE* dest, uint64_t total) {
    uint64_t produced = 0;
    switch (section_decompress(source, dest, produced, no_progress, total)) {
        case SECTION_OK: break;
        case SECTION_NO_MEMORY: return UNPACK_NO_MEMORY;
        case SECTION_IO_ERROR: return UNPACK_TEMP_ERROR;
        case SECTION_SOURCE_SHORT: return UNPACK_READ_ERROR;
        case SECTION_LIB_ERROR:
        case SECTION_BAD_DATA: return UNPACK_CORRUPTED;
    }
    // Fewer bytes than the records take is damage as much as more.
    if (produced != total) return UNPACK_CORRUPTED;
    // Leaves dest flushed and at its first byte, ready to be read.
    if (std::fflush(dest) != 0 || platform_seek(dest, 0) != 0) return UNPACK_TEMP_ERROR;
    return UNPACK_OK;
}

// The bytes of one region of a file, block by block up to its end.
class RegionReader {
public:
    // The region starts wherever the file stands, so the caller seeks first.
    RegionReader(FILE* file, uint64_t length) : file_(file), left_(length) {}
    // The bytes of the next block; empty at the end.
    size_t next_block(const uint8_t*& data) {
        if (pos_ == len_ && !refill()) return 0;
        data = block_ + pos_;
        const size_t n = len_ - pos_;
        // The whole rest of the block counts as handed out. The pointer stays good until the next
        // call, which may refill the same block.
        pos_ = len_;
        return n;
    }
    uint64_t left() const { return left_ + (len_ - pos_); }
    bool read_error() const { return read_error_; }

private:
    bool refill() {
        if (left_ == 0) return false;
        const size_t want = left_ < sizeof block_ ? static_cast<size_t>(left_) : sizeof block_;
        len_ = std::fread(block_, 1, want, file_);
        pos_ = 0;
        left_ -= len_;
        if (len_ < want) {
            read_error_ = std::ferror(file_) != 0;
            // A short read closes the region, so later calls return empty instead of reading
            // again.
            left_ = 0;
        }
        return len_ > 0;
    }
    FILE* file_;
    uint64_t left_;
    uint8_t block_[16384];
    size_t pos_ = 0, len_ = 0;
    bool read_error_ = false;
};

// Adds up the records of the command section; the section must end exactly at its OP_END.
UnpackResult survey_commands(FILE* input, uint32_t size, ContainerSurvey& survey) {
    // Reads from the current position and counts from zero, so consumed() compares directly with
    // the section's size.
    ByteReader in;
    if (!in.open(input)) return UNPACK_NO_MEMORY;
    // The reader may look past the section (into a trailer); only `size` bytes count.
    for (;;) {
        const int k = in.get();
        if (k < 0 || in.consumed() > size) return in.error() ? UNPACK_READ_ERROR : UNPACK_CORRUPTED;
        // OP_END has to be the last byte of the section. A text record with a two-byte length
        // followed by OP_END consumes 4 bytes, so any size but 4 is corruption.
        if (k == OP_END) return in.consumed() == size ? UNPACK_OK : UNPACK_CORRUPTED;
        // The low three bits of the kind byte select the operation.
        const unsigned op = static_cast<unsigned>(k) & 7u;
        if (op != OP_TEXT && op != OP_RAW && op != OP_RECODE) return UNPACK_CORRUPTED;
        uint32_t n = 0, decoded = 0;
        if (!read_packed_length(in, n) || (op == OP_RECODE && !read_packed_length(in, decoded)) ||
            in.consumed() > size)
            return in.error() ? UNPACK_READ_ERROR : UNPACK_CORRUPTED;
        // Oversized recodes are turned down here, before any section is decompressed.
        if (op == OP_RECODE && (n > RECODE_STORED_MAX || decoded > RECODE_DECODED_MAX)) return UNPACK_CORRUPTED;
        (op == OP_TEXT ? survey.text_total : op == OP_RAW ? survey.raw_total : survey.decoded_total) +=
            op == OP_RECODE ? decoded : n;
        // A recode counts twice: with n = 1000 and decoded = 4000 it takes 4000 bytes from the
        // decoded section but adds 1000 to the PDF.
        survey.pdf_length += n;
    }
}

}  // namespace

UnpackResult container_survey(FILE* input, ContainerSurvey& survey) {
    survey = ContainerSurvey{};
    ContainerHeader& header = survey.header;
    if (platform_seek(input, 0) != 0) return UNPACK_READ_ERROR;
    const size_t got = std::fread(header.bytes, 1, CONTAINER_HEADER_SIZE, input);
    if (got < CONTAINER_HEADER_SIZE) return std::ferror(input) ? UNPACK_READ_ERROR : UNPACK_CORRUPTED;

    // Indexed by entry number, hence the one extra element.
    uint32_t size[ENTRY_LAST + 1] = {};
    uint8_t flag[ENTRY_LAST + 1] = {};
    for (int i = ENTRY_FIRST; i <= ENTRY_LAST; ++i) header_get_entry(header, i, size[i], flag[i]);
    if (flag[ENTRY_TEXT] != SECTION_BZIP2 || flag[ENTRY_DECODED] != SECTION_BZIP2 || flag[ENTRY_RAW] != SECTION_STORED)
        return UNPACK_CORRUPTED;
    // Widened to 64 bits first, so that adding up 32-bit sizes from a damaged header cannot wrap.
    survey.commands_at = uint64_t{CONTAINER_HEADER_SIZE} + size[ENTRY_TEXT] + size[ENTRY_DECODED] + size[ENTRY_RAW];
    const uint64_t body_end = survey.commands_at + size[ENTRY_COMMANDS];

    // Nothing may follow the command section but a trailer.
    uint64_t file_size = 0;
    if (platform_seek_end(input) != 0 || platform_tell(input, file_size) != 0) return UNPACK_READ_ERROR;
    // The file's length alone tells whether there is a trailer. A container without one is
    // accepted too, but then has no CRC to check against.
    if (file_size == body_end + TRAILER_SIZE) {
        uint8_t tail[TRAILER_SIZE];
        if (platform_seek(input, body_end) != 0 || std::fread(tail, 1, TRAILER_SIZE, input) != TRAILER_SIZE)
            return UNPACK_READ_ERROR;
        if (!trailer_decode(tail, survey.trailer)) return UNPACK_CORRUPTED;
        // Checked before anything else is read, so that no damage goes further.
        if (platform_seek(input, 0) != 0) return UNPACK_READ_ERROR;
        // Covers the header and all four sections but not the trailer, the same bytes that
        // finish_container takes the CRC of.
        RegionReader all(input, body_end);
        uint32_t crc = 0;
        const uint8_t* data = nullptr;
        for (size_t n; (n = all.next_block(data)) > 0;) crc = crc_update(crc, data, n);
        if (all.read_error()) return UNPACK_READ_ERROR;
        if (all.left() != 0 || crc != survey.trailer.container_crc) return UNPACK_CORRUPTED;
        survey.has_trailer = true;
    } else if (file_size != body_end) {
        return UNPACK_CORRUPTED;
    }

    // Needed because the size and CRC checks above moved the position, and survey_commands reads
    // from where the file stands.
    if (platform_seek(input, survey.commands_at) != 0) return UNPACK_READ_ERROR;
    const UnpackResult r = survey_commands(input, size[ENTRY_COMMANDS], survey);
    if (r != UNPACK_OK) return r;
    // The raw section is stored as it is, so its size can be compared already; the bzip2 sections
    // have to wait for container_unpack to decode them.
    if (survey.raw_total != size[ENTRY_RAW]) return UNPACK_CORRUPTED;
    if (survey.has_trailer && survey.trailer.pdf_length != survey.pdf_length) return UNPACK_CORRUPTED;
    return UNPACK_OK;
}

// Needs a survey that succeeded on the same input, as it takes the header, the expected totals and
// the command offset from there. The three outputs end up rewound to their start.
UnpackResult container_unpack(FILE* input, const ContainerSurvey& survey, FILE* text, FILE* raw, FILE* decoded) {
    uint32_t size[ENTRY_LAST + 1] = {};
    uint8_t flag[ENTRY_LAST + 1] = {};
    for (int i = ENTRY_FIRST; i <= ENTRY_LAST; ++i) header_get_entry(survey.header, i, size[i], flag[i]);
    const uint64_t text_at = CONTAINER_HEADER_SIZE;
    const uint64_t decoded_at = text_at + size[ENTRY_TEXT];
    const uint64_t raw_at = decoded_at + size[ENTRY_DECODED];

    // Each bzip2 section is decoded to its own end, and to exactly the bytes its records take.
    if (platform_seek(input, text_at) != 0) return UNPACK_CORRUPTED;
    UnpackResult r = decode_section(input, text, survey.text_total);
    if (r != UNPACK_OK) return r;
    if (platform_seek(input, decoded_at) != 0) return UNPACK_CORRUPTED;
    r = decode_section(input, decoded, survey.decoded_total);
    if (r != UNPACK_OK) return r;

    // An absolute seek, so it does not matter where decoding left the input.
    if (platform_seek(input, raw_at) != 0) return UNPACK_CORRUPTED;
    bool read_failed, write_failed;
    if (copy_file_bytes(input, raw, size[ENTRY_RAW], read_failed, write_failed) != size[ENTRY_RAW])
        return write_failed ? UNPACK_TEMP_ERROR : read_failed ? UNPACK_READ_ERROR : UNPACK_CORRUPTED;
    if (std::fflush(raw) != 0 || platform_seek(raw, 0) != 0) return UNPACK_TEMP_ERROR;
    // Leaves the input at the first command record for the caller to read on from.
    if (platform_seek(input, survey.commands_at) != 0) return UNPACK_CORRUPTED;
    return UNPACK_OK;
}
