// cm_section.h - archival container sections coded by the context-mixing coder, in independent parts
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "codecs/cm_coder.h"
#include "container/lzma_section.h"
#include "container/progress.h"

// A CM section is its data cut into parts of 2^part_log bytes (the last one shorter), each
// coded by the context-mixing coder on its own, without priming, so that the parts code and
// decode side by side: a table of every part's stored size (4 bytes each), then the parts' CM
// streams in order. Independent 1 MiB parts cost nothing measurable against the section coded
// whole with the same tables (their tables fill less), 256 KiB parts 5.6 %.
//
// Results are LzmaResult's, which serve both coders of a section.
struct CmSectionParams {
    uint8_t part_log = 20;
    // The largest table exponent a part's stream may declare (cm_coder's mem_log): what bounds
    // a decoder's memory.
    uint8_t mem_log = 5;
};

constexpr uint8_t CM_PART_LOG_MIN = 16;
constexpr uint8_t CM_PART_LOG_MAX = 22;
// 86 MiB a decoder at most, so that even one thread rebuilds within its memory target.
constexpr uint8_t CM_SECTION_MEM_LOG_MAX = 6;
constexpr size_t CM_PARAMS_SIZE = 8;

// No CM part decodes to more bytes per stored byte. The coder keeps every bit's probability
// within 33/65536 of certainty, so a bit narrows the range by at least 1 - 33/65536 (0.000727
// bits) and a byte by 0.00581 bits, while every byte read widens it by 256: 8 / 0.00581 = 1377.
constexpr uint64_t CM_RATIO_MAX = 1377;

bool cm_section_params_valid(const CmSectionParams& p);
// The header's eight parameter bytes: part_log, mem_log, six zeros.
void cm_params_encode(const CmSectionParams& p, uint8_t* out);
// false when the bytes are not parameters that cm_params_encode writes and that are valid.
bool cm_params_decode(const uint8_t* in, CmSectionParams& p);

// Parts of a section of data_size bytes.
uint64_t cm_section_parts(uint64_t data_size, const CmSectionParams& p);
// The most stored bytes a part of part_size bytes may take; the encoder's output for any data
// stays below it, so a part that passes it is damage.
uint64_t cm_part_stored_max(uint64_t part_size);

// Memory one thread takes to code or decode parts with these parameters, its buffers included.
uint64_t cm_section_thread_memory(const CmSectionParams& p);

// Checks a CM section's stored bytes without decoding them: their CRC-32, that the part table
// gives every part of the data (cm_section_parts of it, data_size > 0) a stored size within
// cm_part_stored_max and CM_RATIO_MAX, that the sizes add up to exactly stored_size, and that
// every part starts with a CM stream header of no more than p.mem_log and no priming. buf
// (buf_size >= 16 bytes, the caller's) holds what is read. LZMA_SECTION_READ when the file
// ends early or fails, LZMA_SECTION_BAD when the bytes are not such a section.
LzmaResult cm_section_check(FILE* file, uint64_t offset, uint64_t stored_size, uint64_t data_size,
                            uint32_t stored_crc32, const CmSectionParams& p, uint8_t* buf, size_t buf_size);

// One section to code: `size` bytes of src from its start, written as a CM section to out (a
// file of its own, from its current position). After cm_sections_encode, `stored` holds the
// section's stored bytes, or 0 when it was given up: a part beyond cm_part_stored_max (data
// that the coder cannot shrink) or a stored total that reaches `stored_limit`.
struct CmSectionJob {
    FILE* src = nullptr;
    uint64_t size = 0;
    CmSectionParams params;
    FILE* out = nullptr;
    uint64_t stored_limit = UINT64_MAX;
    uint64_t stored = 0;
};

// Told, from the writing thread, from + (to - from) * (data of the parts written) / (all).
struct CmProgress {
    ProgressHook* hook = nullptr;
    uint64_t from = 0, to = 0;
};

// Codes every job's parts on up to `threads` threads, this one among them (as many as memory
// allows: when it runs short, the parts not yet written go on with half as many, down to this
// thread alone). The bytes written do not depend on the count. Parts are written in order, at
// most one held per thread. LZMA_SECTION_NO_MEMORY when one thread cannot have its tables,
// LZMA_SECTION_READ or LZMA_SECTION_WRITE when a file fails.
LzmaResult cm_sections_encode(std::vector<CmSectionJob>& jobs, unsigned threads, const CmProgress& progress = {});

// The decoders that the CM sections of one container share: `threads` coders (this thread's
// among them) that decode parts ahead of their readers on a work pool, as many parts at once as
// held_max bytes hold (stored and decoded, but always one part for the reader that asks), round
// by round over the readers in the order they opened. When a worker runs short of memory it
// leaves its part to the others, down to the reading thread alone. Readers on one thread only,
// and the pool outlives them.
class CmSectionReader;
class CmDecodePool {
public:
    CmDecodePool(unsigned threads, uint64_t held_max);
    ~CmDecodePool();
    CmDecodePool(const CmDecodePool&) = delete;
    CmDecodePool& operator=(const CmDecodePool&) = delete;
    unsigned threads() const { return threads_; }

    struct Part;

private:
    friend class CmSectionReader;
    struct Workers;
    // Submits the next part of r whatever is held; false (r's result set) when none can be.
    bool submit(CmSectionReader& r);
    // Submits the readers' next parts, one each round by round, while they fit held_max.
    void top_up();
    // Waits until part is decoded; LZMA_SECTION_NO_MEMORY when no thread has the memory.
    LzmaResult wait(Part& part);
    // A part read to its end, or dropped by its reader: its buffers for the next one.
    void release(std::unique_ptr<Part> part);
    void add(CmSectionReader* r);
    void remove(CmSectionReader* r);

    const unsigned threads_;
    const uint64_t held_max_;
    // All below on the readers' thread only; the parts' fields are handed to the workers and
    // back by the work pool's mutex (submit, wait).
    uint64_t held_ = 0;  // stored and decoded bytes of the parts submitted and not released
    std::vector<CmSectionReader*> readers_;
    std::vector<std::unique_ptr<Part>> dropped_;  // parts of readers gone, maybe still queued or running
    std::vector<std::unique_ptr<Part>> spare_;    // finished parts whose buffers are reused
    std::unique_ptr<Workers> workers_;            // last: its threads end before the parts go
};

// Reads one CM section back, its parts decoded ahead by its pool. Several readers may share a
// FILE: each seeks before every read, on the readers' thread.
class CmSectionReader {
public:
    CmSectionReader();
    ~CmSectionReader();
    CmSectionReader(const CmSectionReader&) = delete;
    CmSectionReader& operator=(const CmSectionReader&) = delete;

    // The section lies at offset in file: stored_size bytes that decode to exactly data_size
    // bytes, as cm_section_check passed them.
    LzmaResult open(CmDecodePool& pool, FILE* file, uint64_t offset, uint64_t stored_size, uint64_t data_size,
                    const CmSectionParams& p);
    // Up to n bytes into dst; fewer than n only at the end of the data or on a failure, which
    // result() then tells.
    size_t read(uint8_t* dst, size_t n);
    // After the last byte was read: every part was decoded.
    LzmaResult finish();
    LzmaResult result() const { return result_; }

private:
    friend class CmDecodePool;
    // The next part's stored bytes into `in` and its decoded size; false at damage or when no
    // part is left.
    bool next_part(std::vector<uint8_t>& in, size_t& out_size);
    bool parts_left() const { return part_ < parts_; }
    uint64_t next_part_bytes() const;

    CmDecodePool* pool_ = nullptr;
    FILE* file_ = nullptr;
    CmSectionParams params_;
    uint64_t table_at_ = 0, part_at_ = 0, end_ = 0;
    uint64_t parts_ = 0, part_ = 0;  // part_: the next one to submit
    uint64_t data_size_ = 0, data_left_ = 0;
    // Parts submitted and not yet read to their end, in order; the first one's bytes from
    // front_pos_ are next, once front_ready_ says it is decoded.
    std::deque<std::unique_ptr<CmDecodePool::Part>> parts_ahead_;
    size_t front_pos_ = 0;
    bool front_ready_ = false;
    LzmaResult result_ = LZMA_SECTION_OK;
};
