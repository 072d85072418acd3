// archive_format.h - layout of the archival container: header, section table, stream records
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/flate_exact.h"
#include "container/cm_section.h"

// "\x7fKWX" (what the front end tells containers by) followed by "ARC": distinct from the
// plain container's "001", so the rebuild is chosen by these seven bytes.
constexpr size_t ARCHIVE_MAGIC_SIZE = 7;
constexpr const char ARCHIVE_MAGIC[ARCHIVE_MAGIC_SIZE + 1] = "\x7fKWXARC";
// The version written; version 1 (a stream per 2 MiB of a section, lc=3 lp=0 pb=0, no coder
// named), version 2 (version 3's header, without the coded transforms) and version 3 (version
// 4's layout, whose CM parts and coded images only the first models wrote) are still read.
// Version 4 is version 3 with the faster CM stream format and the image coder's second form, so
// that a kwx that knows only those models says the container is of another version.
constexpr uint8_t ARCHIVE_VERSION = 4;
// Version 5 holds a small PDF's sections as one CM stream (archive_solid): the sectioned
// header alone is 238 bytes, more than a small PDF's whole container should be.
constexpr uint8_t ARCHIVE_VERSION_SOLID = 5;
constexpr uint8_t ARCHIVE_VERSION_NEWEST = ARCHIVE_VERSION_SOLID;

// What a section holds. Decoded stream data is grouped by kind so that each group's
// statistics stay alike and the groups compress side by side.
enum SectionKind : uint8_t {
    SECTION_RECORDS = 0,   // the stream records
    SECTION_LITERAL = 1,   // every byte of the PDF outside the streams that have records
    SECTION_CONTENT = 2,   // decoded page content and forms
    SECTION_FONTS = 3,     // decoded font programs
    SECTION_IMAGES = 4,    // decoded images
    SECTION_OTHER = 5,     // decoded object streams, cross-reference streams, the rest
    SECTION_BINARY = 6,    // stream bodies kept as found whose extent is known
};
constexpr unsigned ARCHIVE_SECTION_COUNT = 7;

// What a version 2 section is coded with. A coder the reader does not know makes the
// container corrupted to it.
enum SectionCoder : uint8_t {
    CODER_LZMA2 = 1,  // one raw LZMA2 stream
    CODER_CM = 2,     // parts coded by the context-mixing coder (cm_section)
};

struct SectionEntry {
    uint8_t kind = 0;
    uint32_t dict_size = 0;   // LZMA2 dictionary the section was compressed with
    uint64_t stored_size = 0; // bytes the section occupies in the container
    uint64_t data_size = 0;   // bytes it decompresses to
    // CRC-32 of the stored bytes: damage that the data would not show (bytes the decoding
    // does not depend on) is still found.
    uint32_t stored_crc32 = 0;
    // Version 2 only (version 1 is LZMA2 with lc=3 lp=0 pb=0): the coder and its parameters.
    uint8_t coder = CODER_LZMA2;
    uint8_t lc = 3, lp = 0, pb = 0;  // LZMA2's
    CmSectionParams cm{};            // CM's; dict_size is then 0
};

// Version 5's one stream: every section's data in kind order, coded as one.
struct SolidStream {
    uint8_t coder = CODER_CM;
    uint64_t stored_size = 0;
    uint32_t stored_crc32 = 0;
    size_t header_size = 0;  // the header's bytes before the stream
};

struct ArchiveHeader {
    uint8_t version = ARCHIVE_VERSION;
    uint64_t original_size = 0;
    uint64_t original_crc64 = 0;  // CRC-64 (ECMA-182) of the whole original file
    // Version 5 sets only the sections' kind and data_size (stored_size stays 0) and `solid`.
    SectionEntry sections[ARCHIVE_SECTION_COUNT];
    SolidStream solid;
};

// magic, version, original size and CRC-64, then per section kind, dictionary, two sizes
// and the stored bytes' CRC-32, then a CRC-32 of everything before it. Version 2 puts the
// coder and eight bytes of its parameters after the kind, in place of the dictionary.
constexpr size_t ARCHIVE_SECTION_ENTRY_SIZE = 1 + 4 + 8 + 8 + 4;
constexpr size_t ARCHIVE_V2_SECTION_ENTRY_SIZE = 1 + 1 + 8 + 8 + 8 + 4;
// Version 1's header size; archive_header_size gives either (versions 2 to 4 share one).
constexpr size_t ARCHIVE_HEADER_SIZE =
    ARCHIVE_MAGIC_SIZE + 1 + 8 + 8 + ARCHIVE_SECTION_COUNT * ARCHIVE_SECTION_ENTRY_SIZE + 4;
constexpr size_t ARCHIVE_V2_HEADER_SIZE =
    ARCHIVE_MAGIC_SIZE + 1 + 8 + 8 + ARCHIVE_SECTION_COUNT * ARCHIVE_V2_SECTION_ENTRY_SIZE + 4;
constexpr size_t ARCHIVE_HEADER_SIZE_MAX = ARCHIVE_V2_HEADER_SIZE;
// Version 5's header: magic, version, the PDF's size and CRC-64 (8 bytes each, where the
// other versions have them), the
// stream's coder (1 byte, CODER_CM), every section's data size in kind order (varints), the
// stream's stored size (varint) and CRC-32, then a CRC-32 of everything before it. No larger.
constexpr size_t ARCHIVE_SOLID_HEADER_SIZE_MAX = ARCHIVE_MAGIC_SIZE + 1 + 8 + 8 + 1 + ARCHIVE_SECTION_COUNT * 10 + 10 + 4 + 4;
// A one-stream container holds at most this much section data, which the rebuild decodes
// whole into memory.
constexpr uint64_t ARCHIVE_SOLID_DATA_MAX = 128ull << 10;
static_assert(ARCHIVE_SOLID_HEADER_SIZE_MAX <= ARCHIVE_V2_HEADER_SIZE, "one read takes either header");
// The header's size in a container of this version (1 to 4).
constexpr size_t archive_header_size(uint8_t version) {
    return version == 1 ? ARCHIVE_HEADER_SIZE : ARCHIVE_V2_HEADER_SIZE;
}

// Writes archive_header_size(h.version) bytes into out (h.version 1 to 4).
void archive_header_encode(const ArchiveHeader& h, uint8_t* out);
// Writes version 5's header of h (its sections' data sizes and h.solid) into out, which has
// ARCHIVE_SOLID_HEADER_SIZE_MAX bytes; returns the bytes written.
size_t archive_solid_header_encode(const ArchiveHeader& h, uint8_t* out);

enum HeaderResult : int {
    HEADER_OK = 0,
    HEADER_BAD = 1,          // not an archive header, or a damaged one
    HEADER_NEW_VERSION = 2,  // an archive of a version this program does not know
};
// Reads a header of version 1 to 5 (version 5's: h.solid.header_size says its length, and a
// stored size of 0, section data beyond ARCHIVE_SOLID_DATA_MAX or beyond CM_RATIO_MAX times the
// stored size are HEADER_BAD); `version` is set whenever the magic matched, also for
// HEADER_NEW_VERSION. Versions 2 and 3 also refuse an unknown coder, LZMA2 parameters that
// LZMA2 does not allow, a dictionary beyond LZMA_V2_DICT_MAX, CM parameters that
// cm_section_params_valid refuses, an empty CM section, and parameter bytes that should be 0.
// HEADER_BAD also for sizes that no container can have: a section of no stored bytes, a data
// size beyond LZMA2_RATIO_MAX (CM_RATIO_MAX for a CM section) times the stored size, a
// dictionary outside 4 KiB to LZMA_DICT_MAX, stored sizes whose sum passes 64 bits, records
// too short for their END record, or a PDF shorter than its literal bytes.
HeaderResult archive_header_decode(const uint8_t* in, size_t len, ArchiveHeader& h);

// How the rebuild turns a record's decoded bytes back into the stream's bytes. Adding a
// transform is adding a kind here, its parameters to StreamRecord, and a case on each side.
enum StreamTransform : uint8_t {
    TRANSFORM_END = 0,         // no stream: the literal bytes left run to the end
    TRANSFORM_AS_FOUND = 1,    // the stream's bytes themselves, in a group section
    TRANSFORM_ZLIB_EXACT = 2,  // zlib's deflate with the recorded parameters
    TRANSFORM_DEFLATE_RECONSTRUCTED = 3,  // the deflate bits rebuilt from the data and corrections
    TRANSFORM_ZLIB_TYPE1 = 4,  // as ZLIB_EXACT, of a Type 1 font program stored decrypted
    TRANSFORM_LZW_EXACT = 5,   // the LZW encoder with the recorded reset margin and EarlyChange
    // Versions 3 and 4: the group holds coded_size bytes that a data coder decodes to data_size bytes,
    // which are the stream's bytes themselves (CODED), or are deflated as ZLIB_EXACT or
    // reconstructed as DEFLATE_RECONSTRUCTED.
    TRANSFORM_CODED = 6,
    TRANSFORM_CODED_ZLIB = 7,
    TRANSFORM_CODED_RECONSTRUCTED = 8,
};

// The data coders of the coded transforms.
enum DataCoder : uint8_t {
    DATA_CODER_NONE = 0,   // not a coded transform
    DATA_CODER_IMAGE = 1,  // the codecs' image coder: decoded image rows
    DATA_CODER_JPEG = 2,   // the codecs' lossless JPEG recompression
};

// Whether the record's group bytes go through a data coder.
constexpr bool transform_is_coded(StreamTransform t) {
    return t == TRANSFORM_CODED || t == TRANSFORM_CODED_ZLIB || t == TRANSFORM_CODED_RECONSTRUCTED;
}

// No deflate stream decodes to more bytes per byte: each symbol's code takes a bit at least,
// so a match of 258 bytes takes two.
constexpr uint64_t DEFLATE_RATIO_MAX = 1032;

// Largest data a record that the rebuild must hold in memory may name.
constexpr uint64_t HELD_DATA_MAX = 32ull << 20;
constexpr uint64_t HELD_CORRECTIONS_MAX = 16ull << 20;
// Largest decoded image a coded record may name: the image coder decodes it whole.
constexpr uint64_t HELD_IMAGE_MAX = 64ull << 20;
// Most coefficients a JPEG that a coded record names may have, on either side: they are held
// whole, two bytes each, and a forged stream must not ask the rebuild for more.
constexpr uint64_t ARCHIVE_JPEG_COEFFICIENTS_MAX = uint64_t{1} << 26;

// One stream of the PDF: literal_before bytes of the literal section come first, then
// stored_size bytes rebuilt from data_size bytes of the group section.
struct StreamRecord {
    uint64_t literal_before = 0;
    StreamTransform transform = TRANSFORM_END;
    uint8_t group = SECTION_BINARY;
    uint64_t stored_size = 0;
    uint64_t data_size = 0;
    ZlibParams zlib;
    // DEFLATE_RECONSTRUCTED: bytes of the binary section that follow the stream's data.
    uint64_t corrections_size = 0;
    uint8_t lzw_margin = 0;        // LZW_EXACT: 0 to 10
    uint8_t lzw_early_change = 1;  // LZW_EXACT: 0 or 1
    // The coded transforms: the coder, and the bytes of the group it decodes to data_size
    // (for CODED, data_size is stored_size).
    DataCoder coder = DATA_CODER_NONE;
    uint64_t coded_size = 0;
};

// The bytes a record takes from its group.
inline uint64_t record_group_bytes(const StreamRecord& r) {
    return transform_is_coded(r.transform) ? r.coded_size : r.data_size;
}

// Appends one record's bytes.
void record_encode(const StreamRecord& r, std::vector<uint8_t>& out);

enum RecordResult : int { RECORD_OK = 0, RECORD_SHORT = 1, RECORD_BAD = 2 };
// Decodes one record of a container of `version` from in[0, len). RECORD_OK sets `used` to
// the bytes it took; RECORD_SHORT: in holds only part of a record; RECORD_BAD: no valid record
// starts there, which includes a deflate stream whose data passes DEFLATE_RATIO_MAX times its
// stored size, a record that the rebuild would have to hold beyond the HELD_ limits, and a
// coded transform before version 3.
RecordResult record_decode(const uint8_t* in, size_t len, StreamRecord& r, size_t& used,
                           uint8_t version = ARCHIVE_VERSION);
// No encoded record is longer.
constexpr size_t RECORD_SIZE_MAX = 64;

// Adds up, record by record, what the stream records take from each section and give to the
// PDF, so that records and header that disagree are found before anything is written.
class RecordTally {
public:
    explicit RecordTally(const ArchiveHeader& h) : header_(h) {}
    // false as soon as the records take more from a section, or give the PDF more, than the
    // header says.
    bool add(const StreamRecord& r);
    // Whether the records so far took every byte of every section but the records' own and
    // gave the PDF exactly its length.
    bool complete() const;

private:
    bool take(unsigned section, uint64_t n);
    const ArchiveHeader& header_;
    uint64_t taken_[ARCHIVE_SECTION_COUNT] = {};
    uint64_t pdf_ = 0;
};

// CRC-64 of data continuing from crc (0 to start).
uint64_t archive_crc64(const uint8_t* data, size_t n, uint64_t crc);
