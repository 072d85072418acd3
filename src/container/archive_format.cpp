// archive_format.cpp - archival container header, section table and stream records
#include "container/archive_format.h"
#include "codecs/byte_reader.h"
#include "container/lzma_section.h"

#include <lzma.h>

#include <cstring>

namespace {

// Turns the container header and the stream records into bytes and back, and checks that the two
// agree. Fixed-width fields are little-endian, counts in records are strict varints, and a header
// is accepted only if the CRC-32 at its end matches. archive_header_decode picks the layout from
// the version byte, record_decode takes one record at a time, and RecordTally sums the records
// against the sizes the header gave. The encoders check nothing, so callers must pass values the
// decoders accept.
void put_le(uint8_t*& p, uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}

// Makes no bounds check, so the caller must know that `bytes` bytes are left. The widening to 64
// bits comes before the shift because an int cannot be shifted by 32 or more.
uint64_t get_le(const uint8_t*& p, unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(*p++) << (8 * i);
    return v;
}

// A varint as put_varint writes it, read strictly: 0 when fine, RECORD_SHORT or RECORD_BAD
// otherwise.
int get_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
    v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (p == end) return RECORD_SHORT;
        const uint8_t b = *p++;
        // The tenth byte lands at bit 63, so only its lowest bit fits. Anything above 1, a
        // continuation bit included, would run past 64 bits.
        if (shift == 63 && b > 1) return RECORD_BAD;
        // Seven bits a byte, lowest first: AC 02 gives 0x2C, then 2 << 7, so 44 + 256 = 300.
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            // One spelling per number: a redundant zero byte would hide a changed byte.
            if (b == 0 && shift != 0) return RECORD_BAD;
            return RECORD_OK;
        }
    }
    return RECORD_BAD;
}

}  // namespace

void archive_header_encode(const ArchiveHeader& h, uint8_t* out) {
    uint8_t* p = out;
    std::memcpy(p, ARCHIVE_MAGIC, ARCHIVE_MAGIC_SIZE);
    p += ARCHIVE_MAGIC_SIZE;
    *p++ = h.version;
    put_le(p, h.original_size, 8);
    put_le(p, h.original_crc64, 8);
    // The decoder refuses an entry whose kind differs from its index, so h.sections must already
    // be in kind order.
    for (const SectionEntry& s : h.sections) {
        *p++ = s.kind;
        if (h.version != 1 && s.coder == CODER_CM) {
            *p++ = s.coder;
            cm_params_encode(s.cm, p);
            p += CM_PARAMS_SIZE;
        } else if (h.version != 1) {
            // LZMA2's eight: the properties byte, the dictionary, three zeros.
            *p++ = s.coder;
            *p++ = lzma_props_byte(LzmaCoding{s.dict_size, s.lc, s.lp, s.pb});
            put_le(p, s.dict_size, 4);
            put_le(p, 0, 3);
        } else {
            put_le(p, s.dict_size, 4);
        }
        put_le(p, s.stored_size, 8);
        put_le(p, s.data_size, 8);
        put_le(p, s.stored_crc32, 4);
    }
    put_le(p, lzma_crc32(out, static_cast<size_t>(p - out), 0), 4);
}

// Built in a vector because the varints make the length vary: with all eight sizes below 128 the
// header takes 25 + 8 + 4 + 4 = 41 bytes. Kinds are not written, since a size's position gives its
// kind.
size_t archive_solid_header_encode(const ArchiveHeader& h, uint8_t* out) {
    std::vector<uint8_t> v(ARCHIVE_MAGIC, ARCHIVE_MAGIC + ARCHIVE_MAGIC_SIZE);
    v.push_back(ARCHIVE_VERSION_SOLID);
    uint8_t le[16];
    uint8_t* p = le;
    put_le(p, h.original_size, 8);
    put_le(p, h.original_crc64, 8);
    v.insert(v.end(), le, le + 16);
    v.push_back(h.solid.coder);
    for (const SectionEntry& s : h.sections) put_varint(v, s.data_size);
    put_varint(v, h.solid.stored_size);
    p = le;
    put_le(p, h.solid.stored_crc32, 4);
    v.insert(v.end(), le, le + 4);
    p = le;
    put_le(p, lzma_crc32(v.data(), v.size(), 0), 4);
    v.insert(v.end(), le, le + 4);
    std::memcpy(out, v.data(), v.size());
    return v.size();
}

namespace {

// Expects the caller to have matched the magic and version, so that at least eight bytes are there
// to skip. Varints come before the CRC and its position depends on them, so each read is
// bounds-checked before the CRC can be verified.
HeaderResult solid_header_decode(const uint8_t* in, size_t len, ArchiveHeader& h) {
    const uint8_t* p = in + ARCHIVE_MAGIC_SIZE + 1;
    const uint8_t* const end = in + len;
    if (end - p < 17) return HEADER_BAD;
    h.original_size = get_le(p, 8);
    h.original_crc64 = get_le(p, 8);
    h.solid.coder = *p++;
    if (h.solid.coder != CODER_CM) return HEADER_BAD;
    uint64_t total = 0;
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        SectionEntry& s = h.sections[i];
        s = SectionEntry{};
        s.kind = static_cast<uint8_t>(i);
        s.coder = CODER_CM;
        // Capping each size before adding it keeps the sum at 7 * 128 KiB or less, so total cannot
        // wrap. The cap on the sum itself is checked after the CRC.
        if (get_varint(p, end, s.data_size) != RECORD_OK || s.data_size > ARCHIVE_SOLID_DATA_MAX) return HEADER_BAD;
        total += s.data_size;
    }
    if (get_varint(p, end, h.solid.stored_size) != RECORD_OK || end - p < 8) return HEADER_BAD;
    h.solid.stored_crc32 = static_cast<uint32_t>(get_le(p, 4));
    const size_t before = static_cast<size_t>(p - in);
    if (get_le(p, 4) != lzma_crc32(in, before, 0)) return HEADER_BAD;
    h.solid.header_size = before + 4;
    // Dividing total, rather than multiplying a stored_size that may be any 64-bit number, keeps
    // the ratio test from overflowing.
    if (total > ARCHIVE_SOLID_DATA_MAX || h.solid.stored_size == 0 || total / CM_RATIO_MAX > h.solid.stored_size ||
        h.solid.stored_size > cm_part_stored_max(total))
        return HEADER_BAD;
    if (h.sections[SECTION_RECORDS].data_size < 2 || h.original_size < h.sections[SECTION_LITERAL].data_size)
        return HEADER_BAD;
    return HEADER_OK;
}

}  // namespace

HeaderResult archive_header_decode(const uint8_t* in, size_t len, ArchiveHeader& h) {
    if (len < ARCHIVE_MAGIC_SIZE + 1 || std::memcmp(in, ARCHIVE_MAGIC, ARCHIVE_MAGIC_SIZE) != 0) return HEADER_BAD;
    h.version = in[ARCHIVE_MAGIC_SIZE];
    // A newer version is recognised by its byte alone: its layout, and so the place of its CRC, is
    // unknown here.
    if (h.version > ARCHIVE_VERSION_NEWEST) return HEADER_NEW_VERSION;
    if (h.version == 0) return HEADER_BAD;
    h.solid = SolidStream{};
    if (h.version == ARCHIVE_VERSION_SOLID) return solid_header_decode(in, len, h);
    const size_t size = archive_header_size(h.version);
    if (len < size) return HEADER_BAD;
    // The CRC is checked before any field is read. The length test above also covers every get_le
    // below, because the entries of one version all have the same size. Bytes beyond `size` are
    // ignored.
    const uint8_t* p = in + size - 4;
    if (get_le(p, 4) != lzma_crc32(in, size - 4, 0)) return HEADER_BAD;
    p = in + ARCHIVE_MAGIC_SIZE + 1;
    h.original_size = get_le(p, 8);
    h.original_crc64 = get_le(p, 8);
    // Starting from the header's size makes the overflow test below cover the end offset of each
    // section, not just the sum of their sizes.
    uint64_t stored_total = size;
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        SectionEntry& s = h.sections[i];
        s = SectionEntry{};
        s.kind = *p++;
        uint64_t ratio = LZMA2_RATIO_MAX;
        if (h.version != 1 && *p == CODER_CM) {
            s.coder = *p++;
            if (!cm_params_decode(p, s.cm)) return HEADER_BAD;
            p += CM_PARAMS_SIZE;
            ratio = CM_RATIO_MAX;
        } else if (h.version != 1) {
            s.coder = *p++;
            if (s.coder != CODER_LZMA2) return HEADER_BAD;
            const uint8_t props = *p++;
            // The byte is (pb * 5 + lp) * 9 + lc, so 225 and up spell nothing. For example 93
            // gives lc = 93 % 9 = 3, lp = 10 % 5 = 0 and pb = 93 / 45 = 2.
            if (props >= 9 * 5 * 5) return HEADER_BAD;
            s.lc = static_cast<uint8_t>(props % 9);
            s.lp = static_cast<uint8_t>(props / 9 % 5);
            s.pb = static_cast<uint8_t>(props / 45);
            s.dict_size = static_cast<uint32_t>(get_le(p, 4));
            if (get_le(p, 3) != 0) return HEADER_BAD;
            if (!lzma_coding_valid(LzmaCoding{s.dict_size, s.lc, s.lp, s.pb})) return HEADER_BAD;
        } else {
            // Version 1 names no coder, so the entry keeps the defaults from SectionEntry{}: LZMA2
            // with lc=3 lp=0 pb=0.
            s.dict_size = static_cast<uint32_t>(get_le(p, 4));
            if (s.dict_size > LZMA_DICT_MAX) return HEADER_BAD;
        }
        s.stored_size = get_le(p, 8);
        s.data_size = get_le(p, 8);
        s.stored_crc32 = static_cast<uint32_t>(get_le(p, 4));
        if (s.kind != i) return HEADER_BAD;
        if (s.stored_size == 0) return HEADER_BAD;
        // A CM entry leaves dict_size at 0, so the dictionary minimum can apply only to LZMA2. An
        // LZMA2 section may be empty, but a CM section may not.
        if (s.coder == CODER_CM ? s.data_size == 0 : s.dict_size < 4096) return HEADER_BAD;
        // When the product would overflow, it exceeds any 64-bit data_size, so the ratio test can
        // be skipped.
        if (s.stored_size <= UINT64_MAX / ratio && s.data_size > s.stored_size * ratio) return HEADER_BAD;
        if (s.stored_size > UINT64_MAX - stored_total) return HEADER_BAD;
        stored_total += s.stored_size;
    }
    // An END record takes at least two bytes, one for literal_before and one for the transform.
    // Literal bytes go into the PDF unchanged, so it cannot be shorter than they are.
    if (h.sections[SECTION_RECORDS].data_size < 2 || h.original_size < h.sections[SECTION_LITERAL].data_size)
        return HEADER_BAD;
    return HEADER_OK;
}

// The transform decides which fields follow, and record_decode reads them in this same order. Five
// literal bytes and END give 05 00; an as-found stream of 300 bytes in group 6 after them gives 05
// 01 06 AC 02.
void record_encode(const StreamRecord& r, std::vector<uint8_t>& out) {
    put_varint(out, r.literal_before);
    out.push_back(r.transform);
    if (r.transform == TRANSFORM_END) return;
    out.push_back(r.group);
    put_varint(out, r.stored_size);
    const bool coded = transform_is_coded(r.transform);
    if (coded) out.push_back(r.coder);
    // For these two transforms data_size equals stored_size, so it is left out and the decoder
    // copies it.
    if (r.transform != TRANSFORM_AS_FOUND && r.transform != TRANSFORM_CODED) put_varint(out, r.data_size);
    if (coded) put_varint(out, r.coded_size);
    if (r.transform == TRANSFORM_DEFLATE_RECONSTRUCTED || r.transform == TRANSFORM_CODED_RECONSTRUCTED)
        put_varint(out, r.corrections_size);
    if (r.transform == TRANSFORM_LZW_EXACT) {
        out.push_back(r.lzw_margin);
        out.push_back(r.lzw_early_change);
    }
    if (r.transform == TRANSFORM_ZLIB_EXACT || r.transform == TRANSFORM_ZLIB_TYPE1 ||
        r.transform == TRANSFORM_CODED_ZLIB) {
        out.push_back(r.zlib.level);
        out.push_back(r.zlib.window_bits);
        out.push_back(r.zlib.mem_level);
        out.push_back(r.zlib.strategy);
    }
}

namespace {

// The limits of a coded record, which the rebuild holds whole: the coded bytes, and the data
// the coder decodes them to.
bool coded_within_limits(const StreamRecord& r) {
    if (r.coded_size > HELD_DATA_MAX) return false;
    switch (r.coder) {
        case DATA_CODER_IMAGE: return r.data_size <= HELD_IMAGE_MAX;
        case DATA_CODER_JPEG: return r.data_size <= HELD_DATA_MAX;
        case DATA_CODER_NONE: break;
    }
    return false;
}

}  // namespace

// `used` is set only on RECORD_OK, while r may be partly filled on failure. After RECORD_SHORT,
// decoding has to start again from the record's first byte with more input.
RecordResult record_decode(const uint8_t* in, size_t len, StreamRecord& r, size_t& used, uint8_t version) {
    const uint8_t* p = in;
    const uint8_t* const end = in + len;
    r = StreamRecord{};
    // get_varint returns RecordResult values with RECORD_OK as 0, so a nonzero result can be
    // passed on by a cast.
    if (int e = get_varint(p, end, r.literal_before)) return static_cast<RecordResult>(e);
    if (p == end) return RECORD_SHORT;
    const uint8_t transform = *p++;
    switch (transform) {
        case TRANSFORM_END:
            r.transform = TRANSFORM_END;
            used = static_cast<size_t>(p - in);
            return RECORD_OK;
        case TRANSFORM_AS_FOUND:
        case TRANSFORM_ZLIB_EXACT:
        case TRANSFORM_DEFLATE_RECONSTRUCTED:
        case TRANSFORM_ZLIB_TYPE1:
        case TRANSFORM_LZW_EXACT: break;
        case TRANSFORM_CODED:
        case TRANSFORM_CODED_ZLIB:
        case TRANSFORM_CODED_RECONSTRUCTED:
            if (version < 3) return RECORD_BAD;
            break;
        default: return RECORD_BAD;
    }
    r.transform = static_cast<StreamTransform>(transform);
    const bool coded = transform_is_coded(r.transform);
    const bool zlib = r.transform == TRANSFORM_ZLIB_EXACT || r.transform == TRANSFORM_ZLIB_TYPE1 ||
                      r.transform == TRANSFORM_CODED_ZLIB;
    const bool reconstructed =
        r.transform == TRANSFORM_DEFLATE_RECONSTRUCTED || r.transform == TRANSFORM_CODED_RECONSTRUCTED;
    if (p == end) return RECORD_SHORT;
    r.group = *p++;
    // Only groups 2 to 6 may hold stream data; the records and literal sections are refused.
    if (r.group < SECTION_CONTENT || r.group >= ARCHIVE_SECTION_COUNT) return RECORD_BAD;
    if (int e = get_varint(p, end, r.stored_size)) return static_cast<RecordResult>(e);
    if (coded) {
        if (p == end) return RECORD_SHORT;
        const uint8_t coder = *p++;
        if (coder != DATA_CODER_IMAGE && coder != DATA_CODER_JPEG) return RECORD_BAD;
        r.coder = static_cast<DataCoder>(coder);
    }
    if (r.transform == TRANSFORM_AS_FOUND || r.transform == TRANSFORM_CODED) {
        r.data_size = r.stored_size;
    } else if (int e = get_varint(p, end, r.data_size)) {
        return static_cast<RecordResult>(e);
    }
    if (coded) {
        if (int e = get_varint(p, end, r.coded_size)) return static_cast<RecordResult>(e);
        if (!coded_within_limits(r)) return RECORD_BAD;
    }
    // The first comparison keeps the product from overflowing; 100 stored bytes allow up to 103200
    // of data. Type 1 is exempt because its data is the decrypted font rather than the deflate
    // stream's direct output, so it gets a size cap below instead.
    if ((zlib || reconstructed) && r.transform != TRANSFORM_ZLIB_TYPE1 &&
        r.stored_size < UINT64_MAX / DEFLATE_RATIO_MAX && r.data_size > r.stored_size * DEFLATE_RATIO_MAX)
        return RECORD_BAD;
    if (reconstructed) {
        if (int e = get_varint(p, end, r.corrections_size)) return static_cast<RecordResult>(e);
        if (r.data_size > HELD_DATA_MAX || r.stored_size > HELD_DATA_MAX || r.corrections_size > HELD_CORRECTIONS_MAX)
            return RECORD_BAD;
    }
    if (r.transform == TRANSFORM_ZLIB_TYPE1 && r.data_size > HELD_DATA_MAX) return RECORD_BAD;
    if (r.transform == TRANSFORM_LZW_EXACT) {
        // Tested before the two parameter bytes are required, so an oversized record is RECORD_BAD
        // even when cut short, and no more input is asked for.
        if (r.data_size > HELD_DATA_MAX || r.stored_size > HELD_DATA_MAX) return RECORD_BAD;
        if (end - p < 2) return RECORD_SHORT;
        r.lzw_margin = p[0];
        r.lzw_early_change = p[1];
        p += 2;
        if (r.lzw_margin > 10 || r.lzw_early_change > 1) return RECORD_BAD;
    }
    if (zlib) {
        if (end - p < 4) return RECORD_SHORT;
        r.zlib.level = p[0];
        r.zlib.window_bits = p[1];
        r.zlib.mem_level = p[2];
        r.zlib.strategy = p[3];
        p += 4;
        if (!zlib_params_valid(r.zlib)) return RECORD_BAD;
    }
    used = static_cast<size_t>(p - in);
    return RECORD_OK;
}

// taken_ never passes the section's data_size, so the subtraction cannot wrap, whereas adding n
// first could. With 70 of 100 taken, 30 is accepted and 31 refused, leaving the count as it was.
// `section` must be a valid index, which record_decode ensures for a group.
bool RecordTally::take(unsigned section, uint64_t n) {
    if (n > header_.sections[section].data_size - taken_[section]) return false;
    taken_[section] += n;
    return true;
}

// Literal bytes count against both their section and the PDF, while a stream takes its group bytes
// but gives stored_size. A false return can leave earlier counts of the same record in place, so
// the tally is of no use after it.
bool RecordTally::add(const StreamRecord& r) {
    if (!take(SECTION_LITERAL, r.literal_before) || r.literal_before > header_.original_size - pdf_) return false;
    pdf_ += r.literal_before;
    if (r.transform == TRANSFORM_END) return true;
    // Corrections always come from the binary section; when that is also the group, both amounts
    // are taken from it in turn.
    if (!take(r.group, record_group_bytes(r)) || !take(SECTION_BINARY, r.corrections_size)) return false;
    if (r.stored_size > header_.original_size - pdf_) return false;
    pdf_ += r.stored_size;
    return true;
}

// Starts at the literal section because add does not count the bytes of the records themselves.
// The PDF length is compared separately, since stored and data sizes differ and one can match
// without the other.
bool RecordTally::complete() const {
    for (unsigned i = SECTION_LITERAL; i < ARCHIVE_SECTION_COUNT; ++i)
        if (taken_[i] != header_.sections[i].data_size) return false;
    return pdf_ == header_.original_size;
}

// Passing the previous result as crc gives the same value for data fed in pieces as for the whole
// at once.
uint64_t archive_crc64(const uint8_t* data, size_t n, uint64_t crc) { return lzma_crc64(data, n, crc); }
