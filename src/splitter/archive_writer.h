// archive_writer.h - the archival container's writer: sections filled stream by stream, then compressed into it
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "container/archive_format.h"
#include "container/byte_stream.h"
#include "container/driver_result.h"
#include "container/lzma_section.h"
#include "splitter/archive_search.h"

// What compressing one part of a section takes at most, whatever the section: its encoder,
// the part with what it sees before it, and its output.
uint64_t part_memory_max();
// The image section's coding and tuning at its largest dictionary: what the image coder must
// beat on a decoded image.
void image_section_plan(LzmaCoding& coding, LzmaTuning& tuning);

// The sections of one container, each in a temporary file of its own while the input is read,
// with the input's length and CRC-64. All calls on the driver's thread, input in file order:
// every byte goes once through copy_literal, write_stream or finish.
class ArchiveSections {
public:
    // Makes the temporary files (gone with this object). RESULT_OK, RESULT_TEMP_FILES or
    // RESULT_NO_MEMORY.
    DriverResult open();
    // Input bytes [from, to) into the literal section.
    DriverResult copy_literal(FILE* input, uint64_t from, uint64_t to);
    // The searched job: the literal bytes before it, its body or data into their sections and
    // its record. A large job's data are read from the input again with flate; RESULT_READ_ERROR
    // when they are no longer what its search saw.
    DriverResult write_stream(FILE* input, const StreamJob& job, FlateExactSearcher& flate);
    // The input's rest after the last stream, into the literal section, and the end record.
    DriverResult finish(FILE* input);
    // A write to some section failed.
    bool failed() const;
    // The header and every section compressed on up to `threads` threads (this one among
    // them), written to the empty output in order; progress runs from half the input's length
    // to all of it. When memory runs out, fewer threads write the same bytes.
    DriverResult write_container(FILE* output, unsigned threads, ProgressHook* progress);

    struct SectionOut {
        FilePtr file;
        ByteWriter writer;
    };

private:
    DriverResult lzma_sections(ArchiveHeader& h, const bool* which, FILE* lzma, uint64_t& at, uint64_t* lzma_at,
                               unsigned threads, uint64_t memory, ProgressHook* progress, uint64_t from, uint64_t to);
    DriverResult copy_input(FILE* input, uint64_t from, uint64_t to, ByteWriter* dst);
    void write_record(const StreamRecord& rec);

    SectionOut sections_[ARCHIVE_SECTION_COUNT];
    std::vector<uint8_t> record_buf_;
    std::unique_ptr<uint8_t[]> copy_buf_;
    uint64_t crc_ = 0, size_ = 0;   // of the input bytes written so far
    uint64_t literal_pending_ = 0;  // literal bytes written since the last record
};
