// archive_writer.cpp - the archival container's writer: sections filled stream by stream, then compressed into it
#include "splitter/archive_writer.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "codecs/work_pool.h"
#include "container/archive_sections.h"
#include "container/lzma_section.h"
#include "platform/platform.h"

namespace {

constexpr size_t COPY_BLOCK = 1 << 16;
// Encoder memory the split runs at once, and what of it LZMA2 takes while the CM coder runs
// beside it (the rest is the CM coder's).
constexpr uint64_t ENCODER_MEMORY_MAX = 720ull << 20;
constexpr uint64_t LZMA_BESIDE_MEMORY = 240ull << 20;

// Sections are compressed in parts of PART_SIZE bytes side by side, each primed with the
// section's bytes before it up to the dictionary, which is at most WINDOW: the parts then
// make one stream in which every byte sees 2 MiB to 8 MiB back, where independent 2 MiB
// chunks saw nothing before them. Priming costs the encoder's match finder a pass over those
// bytes, so the part is three times the priming.
constexpr uint64_t PART_SIZE = 6u << 20;
constexpr uint32_t WINDOW = 8u << 20;

// How each section kind is coded, chosen by measurement on the corpus and on 200 of Debian's
// PDFs: lc=3 lp=0 pb=0 did best for all but the records (lc=1). Longer matches pay on
// decoded content, images and the rest (nice_len 64 is 2 to 3 % smaller than 32), but the
// match finder's depth must stay low: on an image of one colour, nice_len 273 at liblzma's
// depth is thirteen times slower than 32 for 15 %. Fonts gain nothing; bodies kept as found
// are deflate data that no effort shrinks.
struct SectionPlan {
    LzmaCoding coding;
    LzmaTuning tuning;
};

SectionPlan plan_for(unsigned kind, uint64_t size) {
    SectionPlan p;
    p.coding.dict = lzma_dict_for(size, WINDOW);
    switch (kind) {
        case SECTION_RECORDS:
            p.coding.lc = 1;
            p.tuning.nice_len = 32;
            break;
        case SECTION_LITERAL: break;
        case SECTION_CONTENT: p.tuning.depth = 32; break;
        case SECTION_FONTS: p.tuning.nice_len = 32; break;
        case SECTION_IMAGES: p.tuning.depth = 16; break;
        case SECTION_OTHER:
            p.tuning.nice_len = 128;
            p.tuning.depth = 16;
            break;
        case SECTION_BINARY:
            p.tuning.preset = 1;
            p.tuning.mf = LZMA_MF_HC4;
            p.tuning.nice_len = 32;
            break;
    }
    return p;
}

uint64_t part_memory(const SectionPlan& p) {
    const uint64_t part = std::min<uint64_t>(PART_SIZE, p.coding.dict);
    return lzma_primed_encoder_memory(p.coding, p.tuning) + p.coding.dict + part + part / 8;
}


// Decoded data of a large stream on their way into its group.
class WriterSink final : public ExactSink {
public:
    explicit WriterSink(ByteWriter& out) : out_(out) {}
    bool write(const uint8_t* data, size_t len) override {
        out_.write(data, len);
        return !out_.failed();
    }

private:
    ByteWriter& out_;
};

// One chunk of one section on its way into the container.
struct ChunkTask {
    unsigned section = 0;
    uint64_t offset = 0;
    size_t length = 0;
    size_t prefix = 0;  // the section's bytes before offset that prime the encoder
    bool last = false;  // the section's last part, which ends its stream
};

using SectionOut = ArchiveSections::SectionOut;

// What a thread compresses chunks with: the part with what it sees before it.
struct ChunkBuffers {
    std::vector<uint8_t> in;
};

class ChunkWriter;

// One chunk's compression, a task of the writer's pool; its output waits in `out` until the
// chunks before it are written. The writing thread sets writer and task before submitting it;
// the thread that runs it writes out and result, which the writing thread reads once the
// pool said it is done (the pool's mutex orders both hand-overs).
struct ChunkJob : PoolTask {
    ChunkWriter* writer = nullptr;
    const ChunkTask* task = nullptr;
    std::vector<uint8_t> out;
    DriverResult result = RESULT_OK;  // a failure other than memory, which ends the writing
    TaskResult run(ChunkBuffers& buffers);
};

// The chunks of all sections, compressed side by side and written in order.
class ChunkWriter {
public:
    ChunkWriter(FILE* out, const std::vector<ChunkTask>& tasks, SectionOut* sections, const SectionPlan* plans)
        : out_(out), tasks_(tasks), sections_(sections), plans_(plans) {
        for (const ChunkTask& t : tasks) data_total_ += t.length;
    }

    // Each chunk written moves it from `from` towards `to` in proportion to the data.
    void set_progress(ProgressHook* hook, uint64_t from, uint64_t to) {
        progress_ = hook;
        progress_from_ = from;
        progress_span_ = to - from;
    }

    // Runs on `threads` threads, this one among them, at most one chunk ahead of the writing
    // per thread; stored[i] gets section i's bytes. When memory runs out, the pool goes on
    // with fewer threads.
    DriverResult run(unsigned threads, uint64_t* stored, uint32_t* crcs) {
        const DriverResult r = write_all(std::max(1u, threads));
        for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
            stored[i] = stored_[i];
            crcs[i] = crcs_[i];
        }
        return r;
    }

    // Chunk t into out, through in.
    DriverResult compress(const ChunkTask& t, std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
        const size_t n = t.prefix + t.length;
        in.resize(n);
        {
            // The section's temporary file has one position: one reader at a time.
            std::lock_guard<std::mutex> lock(read_mu_);
            FILE* src = sections_[t.section].file.get();
            if (n && (platform_seek(src, t.offset - t.prefix) != 0 || std::fread(in.data(), 1, n, src) != n))
                return RESULT_WRITE_TEMP;
        }
        const SectionPlan& plan = plans_[t.section];
        return archive_lzma_result(lzma_primed_compress(in.data(), t.prefix, in.data() + t.prefix, t.length, plan.coding,
                                                     plan.tuning, t.last, out));
    }

private:
    DriverResult write_all(unsigned threads) {
        const size_t ahead = std::min<size_t>(threads, tasks_.size());
        std::vector<ChunkJob> jobs(ahead);
        ChunkBuffers own;
        WorkPool<ChunkJob, ChunkBuffers> pool(CALLER_HELPS);  // after jobs: ends before them
        pool.start(threads - 1);
        for (size_t k = 0; k < ahead; ++k) {
            jobs[k].writer = this;
            jobs[k].task = &tasks_[k];
            pool.submit(jobs[k]);
        }
        for (size_t k = 0; k < tasks_.size(); ++k) {
            ChunkJob& job = jobs[k % ahead];
            if (pool.wait(job, own) != TASK_DONE) return RESULT_NO_MEMORY;
            if (job.result != RESULT_OK) return job.result;
            const std::vector<uint8_t>& out = job.out;
            if (!out.empty() && std::fwrite(out.data(), 1, out.size(), out_) != out.size()) return RESULT_WRITE_OUTPUT;
            const ChunkTask& t = *job.task;
            stored_[t.section] += out.size();
            crcs_[t.section] = lzma_crc32(out.data(), out.size(), crcs_[t.section]);
            data_written_ += t.length;
            if (progress_ && data_total_)
                progress_->advance(progress_from_ + static_cast<uint64_t>(static_cast<double>(progress_span_) *
                                                                          static_cast<double>(data_written_) /
                                                                          static_cast<double>(data_total_)));
            if (k + ahead < tasks_.size()) {
                job.task = &tasks_[k + ahead];
                pool.submit(job);
            }
        }
        return RESULT_OK;
    }

    FILE* const out_;
    const std::vector<ChunkTask>& tasks_;
    SectionOut* const sections_;
    const SectionPlan* const plans_;
    ProgressHook* progress_ = nullptr;
    uint64_t progress_from_ = 0, progress_span_ = 0, data_total_ = 0;
    std::mutex read_mu_;  // orders the pool's reads of the sections' files
    // The writing thread's alone.
    uint64_t data_written_ = 0;
    uint64_t stored_[ARCHIVE_SECTION_COUNT] = {};
    uint32_t crcs_[ARCHIVE_SECTION_COUNT] = {};
};

TaskResult ChunkJob::run(ChunkBuffers& buffers) {
    result = writer->compress(*task, buffers.in, out);
    if (result != RESULT_NO_MEMORY) return TASK_DONE;
    // Another thread, or this one with more memory later, tries again.
    result = RESULT_OK;
    return TASK_NO_MEMORY;
}

}  // namespace

void image_section_plan(LzmaCoding& coding, LzmaTuning& tuning) {
    const SectionPlan p = plan_for(SECTION_IMAGES, WINDOW);
    coding = p.coding;
    tuning = p.tuning;
}

uint64_t part_memory_max() { return part_memory(plan_for(SECTION_CONTENT, UINT64_MAX)); }

DriverResult ArchiveSections::open() {
    copy_buf_.reset(new (std::nothrow) uint8_t[COPY_BLOCK]);
    if (!copy_buf_) return RESULT_NO_MEMORY;
    for (auto& s : sections_) {
        s.file.reset(platform_create_temp_file());
        if (!s.file) return RESULT_TEMP_FILES;
        if (!s.writer.open(s.file.get())) return RESULT_NO_MEMORY;
    }
    return RESULT_OK;
}

bool ArchiveSections::failed() const {
    for (const auto& s : sections_)
        if (s.writer.failed()) return true;
    return false;
}

// Input bytes into the checksum and, unless dst is nullptr, into dst.
DriverResult ArchiveSections::copy_input(FILE* input, uint64_t from, uint64_t to, ByteWriter* dst) {
    while (from < to) {
        size_t got = 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, COPY_BLOCK));
        if (!read_at(input, from, copy_buf_.get(), want, got) || got != want) return RESULT_READ_ERROR;
        crc_ = archive_crc64(copy_buf_.get(), got, crc_);
        if (dst) dst->write(copy_buf_.get(), got);
        from += got;
    }
    return RESULT_OK;
}

DriverResult ArchiveSections::copy_literal(FILE* input, uint64_t from, uint64_t to) {
    if (DriverResult r = copy_input(input, from, to, &sections_[SECTION_LITERAL].writer)) return r;
    literal_pending_ += to - from;
    size_ = to;
    return RESULT_OK;
}

void ArchiveSections::write_record(const StreamRecord& rec) {
    record_buf_.clear();
    record_encode(rec, record_buf_);
    sections_[SECTION_RECORDS].writer.write(record_buf_.data(), record_buf_.size());
}

DriverResult ArchiveSections::write_stream(FILE* input, const StreamJob& job, FlateExactSearcher& flate) {
    if (DriverResult r = copy_literal(input, job.literal_from, job.body_at)) return r;
    const uint64_t extent = job.large ? job.stream_len : job.comp.size();
    if (job.large) {
        ByteWriter* as_found = job.transform == TRANSFORM_AS_FOUND ? &sections_[SECTION_BINARY].writer : nullptr;
        if (DriverResult r = copy_input(input, job.body_at, job.body_at + extent, as_found)) return r;
        if (job.transform == TRANSFORM_ZLIB_EXACT) {
            InputSource src(input, job.body_at);
            WriterSink into_group(sections_[job.group].writer);
            uint64_t stream_len = 0, decoded_len = 0;
            const ExactResult r = flate.inflate_to(src, into_group, stream_len, decoded_len);
            if (r == EXACT_NO_MEMORY) return RESULT_NO_MEMORY;
            if (sections_[job.group].writer.failed()) return RESULT_WRITE_TEMP;
            // Anything else means the input changed since its search.
            if (r != EXACT_OK || stream_len != extent || decoded_len != job.decoded_len) return RESULT_READ_ERROR;
        }
    } else {
        crc_ = archive_crc64(job.comp.data(), job.comp.size(), crc_);
    }
    StreamRecord rec;
    rec.literal_before = literal_pending_;
    rec.stored_size = extent;
    rec.transform = job.transform;
    rec.group = job.group;
    switch (job.transform) {
        case TRANSFORM_END: break;
        case TRANSFORM_AS_FOUND:
            rec.group = SECTION_BINARY;
            if (!job.large && !job.jpeg_body) sections_[SECTION_BINARY].writer.write(job.comp.data(), job.comp.size());
            break;
        case TRANSFORM_ZLIB_EXACT:
        case TRANSFORM_ZLIB_TYPE1: {
            const std::vector<uint8_t>& data = job.transform == TRANSFORM_ZLIB_TYPE1 ? job.extra : job.decoded;
            rec.data_size = job.large ? job.decoded_len : data.size();
            rec.zlib = job.found;
            if (!job.large) sections_[job.group].writer.write(data.data(), data.size());
            break;
        }
        case TRANSFORM_LZW_EXACT:
            rec.data_size = job.decoded.size();
            rec.lzw_margin = job.lzw.margin;
            rec.lzw_early_change = job.lzw.early_change;
            sections_[job.group].writer.write(job.decoded.data(), job.decoded.size());
            break;
        case TRANSFORM_DEFLATE_RECONSTRUCTED:
            rec.data_size = job.decoded.size();
            rec.corrections_size = job.extra.size();
            sections_[job.group].writer.write(job.decoded.data(), job.decoded.size());
            sections_[SECTION_BINARY].writer.write(job.extra.data(), job.extra.size());
            break;
        // Coded bytes are what no section coder shrinks: they join the bodies kept as found.
        case TRANSFORM_CODED:
        case TRANSFORM_CODED_ZLIB:
        case TRANSFORM_CODED_RECONSTRUCTED:
            rec.group = SECTION_BINARY;
            rec.coder = job.coder;
            rec.coded_size = job.coded.size();
            rec.data_size = job.transform == TRANSFORM_CODED ? job.comp.size() : job.decoded.size();
            rec.zlib = job.found;
            rec.corrections_size = job.transform == TRANSFORM_CODED_RECONSTRUCTED ? job.extra.size() : 0;
            sections_[SECTION_BINARY].writer.write(job.coded.data(), job.coded.size());
            if (rec.corrections_size) sections_[SECTION_BINARY].writer.write(job.extra.data(), job.extra.size());
            break;
    }
    size_ = job.body_at + extent;
    if (job.jpeg_body && job.transform == TRANSFORM_AS_FOUND) {
        // A JPEG the coder did not take stays literal, as it was before it was tried.
        sections_[SECTION_LITERAL].writer.write(job.comp.data(), job.comp.size());
        literal_pending_ += job.comp.size();
        return RESULT_OK;
    }
    write_record(rec);
    literal_pending_ = 0;
    return RESULT_OK;
}

DriverResult ArchiveSections::finish(FILE* input) {
    // The rest of the input, whatever its length.
    for (;;) {
        size_t got = 0;
        if (!read_at(input, size_, copy_buf_.get(), COPY_BLOCK, got)) return RESULT_READ_ERROR;
        if (got == 0) break;
        crc_ = archive_crc64(copy_buf_.get(), got, crc_);
        sections_[SECTION_LITERAL].writer.write(copy_buf_.get(), got);
        literal_pending_ += got;
        size_ += got;
    }
    StreamRecord end;
    end.literal_before = literal_pending_;
    write_record(end);
    return RESULT_OK;
}

namespace {

// Joins a thread on every way out.
struct Joiner {
    std::thread thread;
    ~Joiner() {
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

// The LZMA2 coding of the sections that `which` selects, appended to lzma (at offset `at`,
// which moves past them): h's entries get their stored sizes and CRCs, lzma_at their places.
DriverResult ArchiveSections::lzma_sections(ArchiveHeader& h, const bool* which, FILE* lzma, uint64_t& at,
                                            uint64_t* lzma_at, unsigned threads, uint64_t memory,
                                            ProgressHook* progress, uint64_t from, uint64_t to) {
    SectionPlan plans[ARCHIVE_SECTION_COUNT];
    uint64_t most_memory = 1;
    std::vector<ChunkTask> tasks;
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        const uint64_t size = h.sections[i].data_size;
        plans[i] = plan_for(i, size);
        if (!which[i]) continue;
        const LzmaCoding& c = plans[i].coding;
        most_memory = std::max(most_memory, part_memory(plans[i]));
        // A section that fits its dictionary is one part; a larger one is cut into parts that
        // each see the rest of the dictionary before them.
        const uint64_t part = size <= c.dict ? std::max<uint64_t>(size, 1) : PART_SIZE;
        uint64_t done = 0;
        do {
            const uint64_t n = std::min(size - done, part);
            const uint64_t prefix = std::min<uint64_t>(done, c.dict - std::min<uint64_t>(c.dict, part));
            tasks.push_back(ChunkTask{i, done, static_cast<size_t>(n), static_cast<size_t>(prefix), done + n == size});
            done += n;
        } while (done < size);
    }
    if (tasks.empty()) return RESULT_OK;
    const unsigned by_memory = static_cast<unsigned>(std::max<uint64_t>(1, memory / most_memory));
    ChunkWriter writer(lzma, tasks, sections_, plans);
    writer.set_progress(progress, from, to);
    uint64_t stored[ARCHIVE_SECTION_COUNT] = {};
    uint32_t crcs[ARCHIVE_SECTION_COUNT] = {};
    if (DriverResult r = writer.run(std::min(threads, by_memory), stored, crcs))
        return r == RESULT_WRITE_OUTPUT ? RESULT_WRITE_TEMP : r;
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        if (!which[i]) continue;
        h.sections[i].stored_size = stored[i];
        h.sections[i].stored_crc32 = crcs[i];
        lzma_at[i] = at;
        at += stored[i];
    }
    return RESULT_OK;
}

DriverResult ArchiveSections::write_container(FILE* output, unsigned threads, ProgressHook* progress) {
    ArchiveHeader h;
    h.original_size = size_;
    h.original_crc64 = crc_;
    FILE* data[ARCHIVE_SECTION_COUNT];
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        if (!sections_[i].writer.flush()) return RESULT_WRITE_TEMP;
        const uint64_t size = sections_[i].writer.written();
        const LzmaCoding c = plan_for(i, size).coding;
        SectionEntry& e = h.sections[i];
        e = SectionEntry{static_cast<uint8_t>(i), c.dict, 0, size};
        e.coder = CODER_LZMA2;
        e.lc = c.lc;
        e.lp = c.lp;
        e.pb = c.pb;
        data[i] = sections_[i].file.get();
    }
    // The CM coder takes the kinds where it nearly always wins, and most of the time: LZMA2
    // codes the other sections meanwhile, within a share of the memory, and then those that
    // CM did not make smaller.
    CmCodedSections coded;
    archive_cm_choose(h, coded);
    bool others[ARCHIVE_SECTION_COUNT], any_cm = false;
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        others[i] = !coded.chosen[i];
        any_cm = any_cm || coded.chosen[i];
    }
    const FilePtr lzma_file(platform_create_temp_file());
    if (!lzma_file) return RESULT_TEMP_FILES;
    const uint64_t cm_done = size_ / 2 + size_ * 4 / 10;
    uint64_t lzma_at[ARCHIVE_SECTION_COUNT] = {};
    uint64_t at = 0;
    // Until the join, the CM thread reads h's data sizes and the chosen sections' files and
    // writes coded and cm_result; this thread writes only the other sections' entries.
    const ArchiveHeader cm_view = h;
    DriverResult cm_result = RESULT_OK;
    {
        Joiner beside;
        if (any_cm && threads > 1) {
            try {
                beside.thread = std::thread([&] {
                    cm_result = archive_cm_sections(cm_view, data, threads, CM_ENCODER_MEMORY_MAX - LZMA_BESIDE_MEMORY,
                                                    SectionsProgress{progress, size_ / 2, cm_done}, coded);
                });
            } catch (const std::system_error&) {
            }
        }
        const bool cm_beside = beside.thread.joinable();
        if (any_cm && !cm_beside) {
            if (DriverResult r = archive_cm_sections(cm_view, data, 1, CM_ENCODER_MEMORY_MAX,
                                                     SectionsProgress{progress, size_ / 2, cm_done}, coded))
                return r;
        }
        // The progress is the CM thread's while that runs.
        if (DriverResult r = lzma_sections(h, others, lzma_file.get(), at, lzma_at, threads,
                                           cm_beside ? LZMA_BESIDE_MEMORY : ENCODER_MEMORY_MAX,
                                           cm_beside ? nullptr : progress, any_cm ? cm_done : size_ / 2, size_))
            return r;
    }
    if (cm_result != RESULT_OK) return cm_result;
    bool left[ARCHIVE_SECTION_COUNT];
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) left[i] = coded.chosen[i] && coded.stored[i] == 0;
    if (DriverResult r = lzma_sections(h, left, lzma_file.get(), at, lzma_at, threads, ENCODER_MEMORY_MAX, progress,
                                       cm_done, size_))
        return r;
    // All coded, whichever pass came last.
    if (progress) progress->advance(size_);
    return archive_write_sections(h, lzma_file.get(), lzma_at, data, coded, output);
}
