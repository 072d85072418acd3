// archive_rebuild.cpp - the archival container to PDF direction: records interpreted, output verified
#include "rebuilder/archive_rebuild.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "codecs/deflate/reconstruct.h"
#include "codecs/flate_exact.h"
#include "codecs/image_coder.h"
#include "codecs/jpeg_codec.h"
#include "codecs/lzw.h"
#include "codecs/type1_font.h"
#include "container/archive_format.h"
#include "container/byte_stream.h"
#include "container/lzma_section.h"
#include "container/archive_solid.h"
#include "container/section_reader.h"
#include "platform/platform.h"

namespace {

// Turns a container back into the PDF by replaying its records in order. Once the header is
// decoded, every section is opened as a sequential reader; each record then says how many literal
// bytes to copy and how to regenerate the stream after them from its group's section. All output
// passes through one OutputSink, which keeps the running length and CRC-64 that are compared with
// the header at the end. Sections are only read forwards, so records must be carried out strictly
// in order, each taking exactly the bytes it names.
constexpr size_t COPY_BLOCK = 1 << 16;
// Must be at least RECORD_SIZE_MAX: next_record keeps an incomplete record at the front of this
// buffer and needs room behind it for the rest.
constexpr size_t RECORD_BUF = 1 << 12;

// Counts and checksums everything on its way to the PDF and refuses to pass the length
// the original had.
class OutputSink final : public ExactSink {
public:
    OutputSink(ByteWriter& out, uint64_t limit) : out_(out), limit_(limit) {}
    bool write(const uint8_t* data, size_t n) override {
        // written_ never passes limit_, so the subtraction cannot wrap, while written_ + n could.
        // With a limit of 100 and 90 written, 11 more bytes are refused whole and neither counted
        // nor checksummed.
        if (n > limit_ - written_) return false;
        crc_ = archive_crc64(data, n, crc_);
        out_.write(data, n);
        written_ += n;
        return !out_.failed();
    }
    uint64_t written() const { return written_; }
    uint64_t crc() const { return crc_; }

private:
    ByteWriter& out_;
    const uint64_t limit_;
    uint64_t written_ = 0, crc_ = 0;
};

// Counts what a stream's re-encoding produces before passing it on.
class CountingSink final : public ExactSink {
public:
    CountingSink(ExactSink& out, uint64_t limit) : out_(out), limit_(limit) {}
    bool write(const uint8_t* data, size_t n) override {
        // The limit is the record's stored size, so an encoding that grows too long stops at the
        // first excess block, before that block reaches the PDF.
        if (n > limit_ - count_) return false;
        count_ += n;
        return out_.write(data, n);
    }
    uint64_t count() const { return count_; }

private:
    ExactSink& out_;
    const uint64_t limit_;
    uint64_t count_ = 0;
};

// Hands what it is given to a zlib encoder, for a Type 1 program on its way to deflate.
class EncoderSink final : public ExactSink {
public:
    // Compressed bytes go to out as the encoder releases them. The sink never ends the stream, so
    // its owner still has to call finish() on the encoder.
    EncoderSink(FlateExactEncoder& enc, ExactSink& out) : enc_(enc), out_(out) {}
    bool write(const uint8_t* data, size_t n) override { return enc_.write(data, n, out_) == EXACT_OK; }

private:
    FlateExactEncoder& enc_;
    ExactSink& out_;
};

DriverResult from_lzma(LzmaResult r) {
    switch (r) {
        case LZMA_SECTION_OK: return RESULT_OK;
        case LZMA_SECTION_NO_MEMORY: return RESULT_NO_MEMORY;
        case LZMA_SECTION_READ:
        case LZMA_SECTION_WRITE:
        case LZMA_SECTION_BAD: return RESULT_CORRUPTED;
    }
    return RESULT_CORRUPTED;
}

DriverResult from_section(const SectionReader& r) { return from_lzma(r.result()); }

// The stream records, one by one from their section.
class RecordReader {
public:
    LzmaResult open(CmDecodePool& pool, FILE* input, uint64_t offset, const ArchiveHeader& h) {
        version_ = h.version;
        return section_.open(pool, input, offset, h, h.sections[SECTION_RECORDS]);
    }
    void open_memory(const uint8_t* data, size_t n, const ArchiveHeader& h) {
        version_ = h.version;
        section_.open_memory(data, n);
    }
    DriverResult next(StreamRecord& rec);
    // After the END record: nothing follows it, and the section ends there.
    DriverResult finish() {
        if (pos_ != len_) return RESULT_CORRUPTED;
        return section_.finish() == LZMA_SECTION_OK ? RESULT_OK : from_section(section_);
    }

private:
    SectionReader section_;
    uint8_t version_ = ARCHIVE_VERSION;
    uint8_t buf_[RECORD_BUF];
    size_t pos_ = 0, len_ = 0;
};

DriverResult RecordReader::next(StreamRecord& rec) {
    for (;;) {
        size_t used = 0;
        switch (record_decode(buf_ + pos_, len_ - pos_, rec, used, version_)) {
            case RECORD_OK: pos_ += used; return RESULT_OK;
            case RECORD_BAD: return RESULT_CORRUPTED;
            case RECORD_SHORT: break;
        }
        if (len_ - pos_ >= RECORD_SIZE_MAX) return RESULT_CORRUPTED;
        std::memmove(buf_, buf_ + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
        const size_t got = section_.read(buf_ + len_, RECORD_BUF - len_);
        if (got == 0) return section_.result() ? from_section(section_) : RESULT_CORRUPTED;
        len_ += got;
    }
}

class ArchiveRebuild {
public:
    ArchiveRebuild(FILE* input, FILE* output, const DriverOptions& options)
        : input_(input), output_file_(output), progress_(options.progress), options_(options) {
        jpeg_.limit_coefficients(ARCHIVE_JPEG_COEFFICIENTS_MAX);
    }
    DriverResult run(uint32_t& version);

private:
    unsigned cm_threads() const;
    DriverResult check_sections();
    DriverResult tally_records();
    LzmaResult open_records(RecordReader& reader);
    bool space_for_output() const;
    DriverResult interpret(ByteWriter& out);
    DriverResult copy(SectionReader& from, uint64_t n, ExactSink& to);
    DriverResult read_held(SectionReader& from, uint64_t n, std::vector<uint8_t>& into);
    DriverResult deflate_exact(SectionReader& group, const StreamRecord& rec, ExactSink& out);
    DriverResult decode_coded(SectionReader& group, const StreamRecord& rec, std::vector<uint8_t>& into);
    DriverResult reconstruct(const StreamRecord& rec, ExactSink& out);

    FILE* input_;
    FILE* output_file_;
    ProgressHook* const progress_;  // told the PDF bytes written, once per output buffer
    const DriverOptions options_;
    ArchiveHeader header_;
    // The CM sections' decoders, before the readers that use them.
    std::unique_ptr<CmDecodePool> cm_pool_;
    SectionReader sections_[ARCHIVE_SECTION_COUNT];  // the records' own is in records_
    uint64_t offsets_[ARCHIVE_SECTION_COUNT] = {};  // where each section starts
    // A one-stream container's sections, decoded whole, and where each starts in it.
    std::vector<uint8_t> solid_data_;
    size_t solid_at_[ARCHIVE_SECTION_COUNT] = {};
    std::unique_ptr<uint8_t[]> buf_;
    RecordReader records_;
    FlateExactEncoder encoder_;
    DeflateReconstructor reconstructor_;
    JpegCodec jpeg_;
    // Whole streams held for the transforms that need them; kept from stream to stream.
    std::vector<uint8_t> held_data_, held_extra_, held_out_, held_coded_;
    uint32_t other_version_ = 0;  // with RESULT_NEW_VERSION from interpret: the version met
};

DriverResult ArchiveRebuild::copy(SectionReader& from, uint64_t n, ExactSink& to) {
    while (n > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n, COPY_BLOCK));
        if (from.read(buf_.get(), want) != want) return from.result() ? from_section(from) : RESULT_CORRUPTED;
        if (!to.write(buf_.get(), want)) return RESULT_CORRUPTED;
        n -= want;
    }
    return RESULT_OK;
}

DriverResult ArchiveRebuild::read_held(SectionReader& from, uint64_t n, std::vector<uint8_t>& into) {
    into.resize(static_cast<size_t>(n));  // n is bounded by the record reader
    if (from.read(into.data(), into.size()) != into.size()) return from.result() ? from_section(from) : RESULT_CORRUPTED;
    return RESULT_OK;
}

// Re-encodes a stream with the record's zlib parameters into out, which must receive exactly
// its stored size.
DriverResult ArchiveRebuild::deflate_exact(SectionReader& group, const StreamRecord& rec, ExactSink& out) {
    CountingSink counted(out, rec.stored_size);
    switch (encoder_.begin(rec.zlib)) {
        case EXACT_OK: break;
        case EXACT_NO_MEMORY: return RESULT_NO_MEMORY;
        default: return RESULT_CORRUPTED;
    }
    if (rec.transform == TRANSFORM_ZLIB_TYPE1) {
        if (DriverResult r = read_held(group, rec.data_size, held_data_)) return r;
        EncoderSink to_encoder(encoder_, counted);
        if (type1_encrypt(held_data_.data(), held_data_.size(), to_encoder) != EXACT_OK) return RESULT_CORRUPTED;
    } else if (rec.transform == TRANSFORM_CODED_ZLIB) {
        if (DriverResult r = decode_coded(group, rec, held_data_)) return r;
        if (encoder_.write(held_data_.data(), held_data_.size(), counted) != EXACT_OK) return RESULT_CORRUPTED;
    } else {
        for (uint64_t left = rec.data_size; left > 0;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, COPY_BLOCK));
            if (group.read(buf_.get(), want) != want) return group.result() ? from_section(group) : RESULT_CORRUPTED;
            if (encoder_.write(buf_.get(), want, counted) != EXACT_OK) return RESULT_CORRUPTED;
            left -= want;
        }
    }
    if (encoder_.finish(counted) != EXACT_OK) return RESULT_CORRUPTED;
    return counted.count() == rec.stored_size ? RESULT_OK : RESULT_CORRUPTED;
}

// The record's coded bytes of the group, decoded by its coder into exactly data_size bytes.
DriverResult ArchiveRebuild::decode_coded(SectionReader& group, const StreamRecord& rec,
                                          std::vector<uint8_t>& into) {
    if (DriverResult r = read_held(group, rec.coded_size, held_coded_)) return r;
    into.resize(static_cast<size_t>(rec.data_size));  // bounded by the record reader
    switch (rec.coder) {
        case DATA_CODER_IMAGE:
            switch (image_decode(held_coded_.data(), held_coded_.size(), into.data(), into.size())) {
                case IMAGE_OK: return RESULT_OK;
                case IMAGE_NO_MEMORY: return RESULT_NO_MEMORY;
                case IMAGE_UNSUPPORTED:
                case IMAGE_CORRUPT: return RESULT_CORRUPTED;
            }
            return RESULT_CORRUPTED;
        case DATA_CODER_JPEG: {
            // The coded stream names its length first: anything but data_size is damage, before
            // any decoding.
            uint64_t original = 0;
            if (!jpeg_original_size(held_coded_.data(), held_coded_.size(), original) || original != rec.data_size)
                return RESULT_CORRUPTED;
            size_t out_size = into.size();
            switch (jpeg_.decompress(held_coded_.data(), held_coded_.size(), into.data(), out_size)) {
                case JPEG_OK: return out_size == into.size() ? RESULT_OK : RESULT_CORRUPTED;
                case JPEG_NO_MEMORY: return RESULT_NO_MEMORY;
                case JPEG_UNSUPPORTED:
                case JPEG_CORRUPT:
                case JPEG_NO_ROOM: return RESULT_CORRUPTED;
            }
            return RESULT_CORRUPTED;
        }
        case DATA_CODER_NONE: break;
    }
    return RESULT_CORRUPTED;
}

// The deflate bits of held_data_ rebuilt with the corrections of the binary section; exactly
// the stored size goes to out.
DriverResult ArchiveRebuild::reconstruct(const StreamRecord& rec, ExactSink& out) {
    if (DriverResult r = read_held(sections_[SECTION_BINARY], rec.corrections_size, held_extra_)) return r;
    switch (reconstructor_.rebuild(held_data_.data(), held_data_.size(), held_extra_.data(), held_extra_.size(),
                                   held_out_)) {
        case RECONSTRUCT_OK: break;
        case RECONSTRUCT_NO_MEMORY: return RESULT_NO_MEMORY;
        case RECONSTRUCT_OTHER_VERSION:
            other_version_ = VERSION_OF_CORRECTIONS | held_extra_[0];
            return RESULT_NEW_VERSION;
        default: return RESULT_CORRUPTED;
    }
    if (held_out_.size() != rec.stored_size || !out.write(held_out_.data(), held_out_.size())) return RESULT_CORRUPTED;
    return RESULT_OK;
}

// The CM sections' decoders: the threads options allow, as their memory can be had.
unsigned ArchiveRebuild::cm_threads() const {
    if (header_.version == ARCHIVE_VERSION_SOLID) return 1;  // its stream is decoded beforehand
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned wanted = cm_decoders_for(header_, 1 + workers_allowed(options_, cores > 1 ? cores - 1 : 0));
    if (wanted <= 1) return 1;
    uint64_t each = 0;
    for (const SectionEntry& e : header_.sections)
        if (e.coder == CODER_CM) each = std::max(each, cm_section_thread_memory(e.cm));
    return 1 + workers_for_memory(wanted - 1, each + CM_HELD_MAX, each);
}

// Every section's stored bytes: their CRC-32 and their chunks' sizes, and nothing after the last.
DriverResult ArchiveRebuild::check_sections() {
    uint64_t at = archive_header_size(header_.version);
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        const SectionEntry& e = header_.sections[i];
        offsets_[i] = at;
        if (section_check(input_, at, header_, e, buf_.get(), COPY_BLOCK) != LZMA_SECTION_OK) return RESULT_CORRUPTED;
        at += e.stored_size;  // the header's sizes add up within 64 bits
    }
    uint8_t extra;
    if (std::fread(&extra, 1, 1, input_) != 0) return RESULT_CORRUPTED;
    return RESULT_OK;
}

// The records' section, from the file or from a one-stream container's data.
LzmaResult ArchiveRebuild::open_records(RecordReader& reader) {
    if (header_.version != ARCHIVE_VERSION_SOLID)
        return reader.open(*cm_pool_, input_, offsets_[SECTION_RECORDS], header_);
    reader.open_memory(solid_data_.data() + solid_at_[SECTION_RECORDS],
                       static_cast<size_t>(header_.sections[SECTION_RECORDS].data_size), header_);
    return LZMA_SECTION_OK;
}

// All records once, before any is carried out: what they take from each section and give
// to the PDF must be what the header says.
DriverResult ArchiveRebuild::tally_records() {
    RecordReader reader;
    if (LzmaResult e = open_records(reader)) return from_lzma(e);
    RecordTally tally(header_);
    for (;;) {
        StreamRecord rec;
        if (DriverResult r = reader.next(rec)) return r;
        if (!tally.add(rec)) return RESULT_CORRUPTED;
        if (rec.transform == TRANSFORM_END) break;
    }
    if (DriverResult r = reader.finish()) return r;
    return tally.complete() ? RESULT_OK : RESULT_CORRUPTED;
}

// Whether the PDF fits the free space of the output's disk (a system or a file that cannot
// tell refuses nothing: the writes still report a full disk).
bool ArchiveRebuild::space_for_output() const {
    uint64_t free = 0, filesystem = 0;
    return !platform_free_space(output_file_, free, filesystem) || header_.original_size <= free;
}

DriverResult ArchiveRebuild::run(uint32_t& version) {
    uint8_t head[ARCHIVE_HEADER_SIZE_MAX];
    const size_t got = std::fread(head, 1, ARCHIVE_HEADER_SIZE_MAX, input_);
    if (got < ARCHIVE_HEADER_SIZE_MAX && std::ferror(input_)) return RESULT_READ_ERROR;
    switch (archive_header_decode(head, got, header_)) {
        case HEADER_OK: break;
        case HEADER_BAD: return RESULT_CORRUPTED;
        case HEADER_NEW_VERSION: version = header_.version; return RESULT_NEW_VERSION;
    }
    buf_.reset(new (std::nothrow) uint8_t[COPY_BLOCK]);
    if (!buf_) return RESULT_NO_MEMORY;
    cm_pool_.reset(new (std::nothrow) CmDecodePool(cm_threads(), CM_HELD_MAX));
    if (!cm_pool_) return RESULT_NO_MEMORY;
    // Everything that can be known without rebuilding is checked before a byte is written.
    if (header_.version == ARCHIVE_VERSION_SOLID) {
        if (DriverResult r = archive_solid_decode(input_, header_, solid_data_)) return r;
        size_t at = 0;
        for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
            solid_at_[i] = at;
            at += static_cast<size_t>(header_.sections[i].data_size);
        }
    } else if (DriverResult r = check_sections()) {
        return r;
    }
    if (DriverResult r = tally_records()) return r;
    if (!space_for_output()) return RESULT_NO_SPACE;
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        const SectionEntry& e = header_.sections[i];
        LzmaResult opened = LZMA_SECTION_OK;
        if (i == SECTION_RECORDS)
            opened = open_records(records_);
        else if (header_.version == ARCHIVE_VERSION_SOLID)
            sections_[i].open_memory(solid_data_.data() + solid_at_[i], static_cast<size_t>(e.data_size));
        else
            opened = sections_[i].open(*cm_pool_, input_, offsets_[i], header_, e);
        if (opened != LZMA_SECTION_OK) return from_lzma(opened);
    }
    ByteWriter out;
    if (!out.open(output_file_)) return RESULT_NO_MEMORY;
    out.set_progress(progress_);
    const DriverResult r = interpret(out);
    if (r == RESULT_NEW_VERSION) version = other_version_;
    // A refused write shows up as a refused byte on the way: the file's failure comes first.
    return r != RESULT_OK && out.failed() ? RESULT_WRITE_OUTPUT : r;
}

DriverResult ArchiveRebuild::interpret(ByteWriter& out) {
    OutputSink sink(out, header_.original_size);
    for (;;) {
        StreamRecord rec;
        if (DriverResult r = records_.next(rec)) return r;
        if (DriverResult r = copy(sections_[SECTION_LITERAL], rec.literal_before, sink)) return r;
        if (rec.transform == TRANSFORM_END) break;
        SectionReader& group = sections_[rec.group];
        switch (rec.transform) {
            case TRANSFORM_END: break;
            case TRANSFORM_AS_FOUND:
                if (DriverResult r = copy(group, rec.stored_size, sink)) return r;
                break;
            case TRANSFORM_ZLIB_EXACT:
            case TRANSFORM_ZLIB_TYPE1:
                if (DriverResult r = deflate_exact(group, rec, sink)) return r;
                break;
            case TRANSFORM_LZW_EXACT: {
                if (DriverResult r = read_held(group, rec.data_size, held_data_)) return r;
                // One byte of room beyond the stored size tells a longer encoding apart.
                held_out_.resize(static_cast<size_t>(rec.stored_size) + 1);
                uint32_t out_len = static_cast<uint32_t>(held_out_.size());
                if (lzw_encode(held_out_.data(), out_len, held_data_.data(), static_cast<uint32_t>(held_data_.size()),
                               rec.lzw_margin, rec.lzw_early_change) != CODEC_OK ||
                    out_len != rec.stored_size || !sink.write(held_out_.data(), out_len))
                    return RESULT_CORRUPTED;
                break;
            }
            case TRANSFORM_DEFLATE_RECONSTRUCTED:
                if (DriverResult r = read_held(group, rec.data_size, held_data_)) return r;
                if (DriverResult r = reconstruct(rec, sink)) return r;
                break;
            case TRANSFORM_CODED:
                if (DriverResult r = decode_coded(group, rec, held_out_)) return r;
                if (!sink.write(held_out_.data(), held_out_.size())) return RESULT_CORRUPTED;
                break;
            case TRANSFORM_CODED_ZLIB:
                if (DriverResult r = deflate_exact(group, rec, sink)) return r;
                break;
            case TRANSFORM_CODED_RECONSTRUCTED:
                if (DriverResult r = decode_coded(group, rec, held_data_)) return r;
                if (DriverResult r = reconstruct(rec, sink)) return r;
                break;
        }
        if (out.failed()) return RESULT_WRITE_OUTPUT;
    }
    if (DriverResult r = records_.finish()) return r;
    for (unsigned i = SECTION_LITERAL; i < ARCHIVE_SECTION_COUNT; ++i)
        if (sections_[i].finish() != LZMA_SECTION_OK) return from_section(sections_[i]);
    if (!out.flush()) return RESULT_WRITE_OUTPUT;
    if (sink.written() != header_.original_size || sink.crc() != header_.original_crc64) return RESULT_CORRUPTED;
    return RESULT_OK;
}

}  // namespace

// The length is tested first, so a short head is never compared beyond its end.
bool is_archive(const uint8_t* head, size_t n) {
    return n >= ARCHIVE_MAGIC_SIZE && std::memcmp(head, ARCHIVE_MAGIC, ARCHIVE_MAGIC_SIZE) == 0;
}

DriverResult rebuild_archive(FILE* input, FILE* output, const DriverOptions& options, uint32_t& version) {
    ArchiveRebuild rebuild(input, output, options);
    return rebuild.run(version);
}
