// cm_section.cpp - archival container sections coded by the context-mixing coder, in independent parts
#include "container/cm_section.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "codecs/work_pool.h"
#include "platform/platform.h"

namespace {

constexpr size_t TABLE_ENTRY = 4;
// Table entries read at once by the check.
constexpr size_t TABLE_BATCH = 512;
// A part's stream: its header and at least the range coder's last byte.
constexpr uint64_t PART_STORED_MIN = CM_HEADER_SIZE + 1;

uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool read_at(FILE* f, uint64_t offset, uint8_t* dst, size_t n) {
    return platform_seek(f, offset) == 0 && std::fread(dst, 1, n, f) == n;
}

uint64_t part_size_of(const CmSectionParams& p) { return uint64_t(1) << p.part_log; }

// The decoded size of part k of a section of data_size bytes.
uint64_t part_data(uint64_t data_size, const CmSectionParams& p, uint64_t k) {
    const uint64_t part = part_size_of(p);
    return std::min(part, data_size - k * part);
}

// Whether a part's stored size can be that of a part of `data` bytes.
bool part_size_ok(uint64_t stored, uint64_t data) {
    return stored >= PART_STORED_MIN && stored <= cm_part_stored_max(data) &&
           data <= (stored - CM_HEADER_SIZE) * CM_RATIO_MAX;
}

// A part's stream header as the section allows it: the coder's format, tables within the
// section's bound, no priming.
bool part_header_ok(const uint8_t* h, const CmSectionParams& p) {
    return (h[0] == CM_FORMAT_1 || h[0] == CM_FORMAT_2) && h[1] <= p.mem_log && h[2] == CM_PRIME_MATCH && h[3] == 0;
}

}  // namespace

bool cm_section_params_valid(const CmSectionParams& p) {
    return p.part_log >= CM_PART_LOG_MIN && p.part_log <= CM_PART_LOG_MAX && p.mem_log <= CM_SECTION_MEM_LOG_MAX;
}

void cm_params_encode(const CmSectionParams& p, uint8_t* out) {
    std::fill(out, out + CM_PARAMS_SIZE, uint8_t(0));
    out[0] = p.part_log;
    out[1] = p.mem_log;
}

bool cm_params_decode(const uint8_t* in, CmSectionParams& p) {
    p.part_log = in[0];
    p.mem_log = in[1];
    for (size_t i = 2; i < CM_PARAMS_SIZE; ++i)
        if (in[i] != 0) return false;
    return cm_section_params_valid(p);
}

uint64_t cm_section_parts(uint64_t data_size, const CmSectionParams& p) {
    return data_size == 0 ? 0 : (data_size - 1) / part_size_of(p) + 1;
}

uint64_t cm_part_stored_max(uint64_t part_size) { return part_size + part_size / 16 + 64; }

uint64_t cm_section_thread_memory(const CmSectionParams& p) {
    const uint64_t part = part_size_of(p);
    return cm_memory(p.mem_log) + part + cm_part_stored_max(part);
}

LzmaResult cm_section_check(FILE* file, uint64_t offset, uint64_t stored_size, uint64_t data_size,
                            uint32_t stored_crc32, const CmSectionParams& p, uint8_t* buf, size_t buf_size) {
    if (!cm_section_params_valid(p) || data_size == 0 || buf_size < CM_HEADER_SIZE) return LZMA_SECTION_BAD;
    const uint64_t parts = cm_section_parts(data_size, p);
    if (parts > stored_size / (TABLE_ENTRY + PART_STORED_MIN)) return LZMA_SECTION_BAD;
    uint8_t table[TABLE_BATCH * TABLE_ENTRY];
    // The table first: every size possible and the sum exactly the section.
    uint32_t crc = 0;
    uint64_t total = parts * TABLE_ENTRY;
    for (uint64_t k = 0; k < parts; k += TABLE_BATCH) {
        const size_t m = static_cast<size_t>(std::min<uint64_t>(TABLE_BATCH, parts - k));
        if (!read_at(file, offset + k * TABLE_ENTRY, table, m * TABLE_ENTRY)) return LZMA_SECTION_READ;
        crc = lzma_crc32(table, m * TABLE_ENTRY, crc);
        for (size_t j = 0; j < m; ++j) {
            const uint64_t s = get_le32(table + j * TABLE_ENTRY);
            if (!part_size_ok(s, part_data(data_size, p, k + j))) return LZMA_SECTION_BAD;
            total += s;
        }
    }
    if (total != stored_size) return LZMA_SECTION_BAD;
    // Then the parts in order, each one's header checked as its bytes pass.
    uint64_t at = offset + parts * TABLE_ENTRY;
    for (uint64_t k = 0; k < parts; k += TABLE_BATCH) {
        const size_t m = static_cast<size_t>(std::min<uint64_t>(TABLE_BATCH, parts - k));
        if (!read_at(file, offset + k * TABLE_ENTRY, table, m * TABLE_ENTRY)) return LZMA_SECTION_READ;
        if (platform_seek(file, at) != 0) return LZMA_SECTION_READ;
        for (size_t j = 0; j < m; ++j) {
            const uint64_t s = get_le32(table + j * TABLE_ENTRY);
            for (uint64_t left = s; left > 0;) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf_size));
                if (std::fread(buf, 1, want, file) != want) return LZMA_SECTION_READ;
                if (left == s && !part_header_ok(buf, p)) return LZMA_SECTION_BAD;
                crc = lzma_crc32(buf, want, crc);
                left -= want;
            }
            at += s;
        }
    }
    return crc == stored_crc32 ? LZMA_SECTION_OK : LZMA_SECTION_BAD;
}

namespace {

struct PartTask {
    size_t job = 0;
    uint64_t part = 0;
};

// The parts of all jobs, coded side by side and written in order.
class PartWriter {
public:
    PartWriter(std::vector<CmSectionJob>& jobs, const CmProgress& progress)
        : jobs_(jobs), state_(jobs.size()), progress_(progress) {
        for (size_t j = 0; j < jobs.size(); ++j) {
            data_total_ += jobs[j].size;
            const uint64_t parts = cm_section_parts(jobs[j].size, jobs[j].params);
            state_[j].table.resize(static_cast<size_t>(parts) * TABLE_ENTRY);
            for (uint64_t k = 0; k < parts; ++k) tasks_.push_back(PartTask{j, k});
        }
    }

    LzmaResult run(unsigned threads) {
        for (;;) {
            failure_ = LZMA_SECTION_OK;
            next_task_ = next_write_;
            const unsigned ran = run_once(threads);
            if (failure_ != LZMA_SECTION_NO_MEMORY || ran == 1) break;
            threads = ran / 2;
        }
        if (failure_ != LZMA_SECTION_OK) return failure_;
        for (size_t j = 0; j < jobs_.size(); ++j) jobs_[j].stored = state_[j].given_up ? 0 : state_[j].stored;
        return LZMA_SECTION_OK;
    }

private:
    struct JobState {
        std::vector<uint8_t> table;
        uint64_t table_at = 0;  // where the table goes in the job's output
        uint64_t stored = 0;
        bool given_up = false;
    };

    unsigned run_once(unsigned threads) {
        std::vector<std::thread> helpers;
        // Fewer helpers: the same bytes.
        try {
            helpers.reserve(threads - 1);
            for (unsigned t = 1; t < threads; ++t) helpers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        work();
        for (auto& t : helpers) t.join();
        return 1 + static_cast<unsigned>(helpers.size());
    }

    LzmaResult code(CmCoder& coder, const PartTask& t, std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
        const CmSectionJob& job = jobs_[t.job];
        const uint64_t from = t.part << job.params.part_log;
        in.resize(static_cast<size_t>(part_data(job.size, job.params, t.part)));
        {
            // A source file has one position: one reader at a time.
            std::lock_guard<std::mutex> lock(read_mu_);
            if (!read_at(job.src, from, in.data(), in.size())) return LZMA_SECTION_READ;
        }
        CmParams params;
        params.mem_log = job.params.mem_log;
        switch (coder.encode(params, nullptr, 0, in.data(), in.size(), out)) {
            case CM_OK: return LZMA_SECTION_OK;
            case CM_NO_MEMORY: return LZMA_SECTION_NO_MEMORY;
            case CM_CORRUPT:
            case CM_TOO_LARGE: break;
        }
        return LZMA_SECTION_BAD;
    }

    // Under mu_, on the part's turn: its bytes after the ones before it, and the table once the
    // job's last part is in. A job given up writes nothing more.
    LzmaResult write(const PartTask& t, const std::vector<uint8_t>& out) {
        CmSectionJob& job = jobs_[t.job];
        JobState& s = state_[t.job];
        const uint64_t parts = s.table.size() / TABLE_ENTRY;
        if (t.part == 0) {
            if (platform_tell(job.out, s.table_at) != 0) return LZMA_SECTION_WRITE;
            s.stored = s.table.size();
            if (std::fwrite(s.table.data(), 1, s.table.size(), job.out) != s.table.size()) return LZMA_SECTION_WRITE;
        }
        if (s.given_up) return LZMA_SECTION_OK;
        const uint64_t n = out.size();
        if (n > cm_part_stored_max(part_data(job.size, job.params, t.part)) || s.stored + n >= job.stored_limit) {
            s.given_up = true;
            return LZMA_SECTION_OK;
        }
        if (std::fwrite(out.data(), 1, out.size(), job.out) != out.size()) return LZMA_SECTION_WRITE;
        put_le32(s.table.data() + t.part * TABLE_ENTRY, static_cast<uint32_t>(n));
        s.stored += n;
        if (t.part + 1 == parts) {
            if (platform_seek(job.out, s.table_at) != 0 ||
                std::fwrite(s.table.data(), 1, s.table.size(), job.out) != s.table.size() ||
                platform_seek_end(job.out) != 0)
                return LZMA_SECTION_WRITE;
        }
        return LZMA_SECTION_OK;
    }

    void work() {
        std::vector<uint8_t> in, out;
        std::unique_ptr<CmCoder> coder;
        for (;;) {
            size_t index;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (next_task_ == tasks_.size() || failure_ != LZMA_SECTION_OK) return;
                index = next_task_++;
            }
            const PartTask& t = tasks_[index];
            LzmaResult r = LZMA_SECTION_OK;
            out.clear();
            // A job already given up needs its remaining parts only to keep the order.
            bool skip;
            {
                std::lock_guard<std::mutex> lock(mu_);
                skip = state_[t.job].given_up;
            }
            if (!skip) {
                try {
                    if (!coder) coder.reset(new CmCoder);
                    r = code(*coder, t, in, out);
                } catch (const std::bad_alloc&) {
                    r = LZMA_SECTION_NO_MEMORY;
                }
            }
            std::unique_lock<std::mutex> lock(mu_);
            // A failure stops the others at once; run() goes on from the first part not written.
            if (r != LZMA_SECTION_OK) {
                if (failure_ == LZMA_SECTION_OK) failure_ = r;
                written_cv_.notify_all();
                return;
            }
            written_cv_.wait(lock, [&] { return next_write_ == index || failure_ != LZMA_SECTION_OK; });
            if (failure_ != LZMA_SECTION_OK) return;
            r = write(t, out);
            if (r != LZMA_SECTION_OK) {
                failure_ = r;
                written_cv_.notify_all();
                return;
            }
            ++next_write_;
            data_written_ += part_data(jobs_[t.job].size, jobs_[t.job].params, t.part);
            // Under mu_, so that the calls from the writing threads come one after another.
            if (progress_.hook && data_total_)
                progress_.hook->advance(progress_.from + static_cast<uint64_t>(
                                                             static_cast<double>(progress_.to - progress_.from) *
                                                             static_cast<double>(data_written_) /
                                                             static_cast<double>(data_total_)));
            written_cv_.notify_all();
        }
    }

    std::vector<CmSectionJob>& jobs_;
    std::vector<JobState> state_;
    std::vector<PartTask> tasks_;
    const CmProgress progress_;
    uint64_t data_total_ = 0;
    // All below under mu_, but read_mu_ that orders the reads of the sources.
    std::mutex mu_, read_mu_;
    std::condition_variable written_cv_;
    size_t next_task_ = 0, next_write_ = 0;
    uint64_t data_written_ = 0;
    LzmaResult failure_ = LZMA_SECTION_OK;
};

}  // namespace

LzmaResult cm_sections_encode(std::vector<CmSectionJob>& jobs, unsigned threads, const CmProgress& progress) {
    for (const CmSectionJob& j : jobs)
        if (!cm_section_params_valid(j.params) || j.size == 0) return LZMA_SECTION_BAD;
    PartWriter writer(jobs, progress);
    return writer.run(std::max(1u, threads));
}

// A thread's decoder, made at its first part: its tables follow the parts' headers.
struct CmPartDecoder {
    std::unique_ptr<CmCoder> coder;
};

// One part on its way through the pool. The reading thread fills `in` and sizes `out` before
// submitting it, and reads `out` and `result` once the pool said it is done. `dropped` is
// set by the reading thread at any time and read by the decoding one, hence atomic.
struct CmDecodePool::Part final : PoolTask {
    std::vector<uint8_t> in, out;
    CmResult result = CM_OK;
    std::atomic<bool> dropped{false};

    TaskResult run(CmPartDecoder& d) {
        if (dropped.load(std::memory_order_relaxed)) return TASK_DONE;
        if (!d.coder) d.coder.reset(new CmCoder);
        const CmResult r = d.coder->decode(nullptr, 0, in.data(), in.size(), out.data(), out.size());
        // Left as it was, for a thread that has the memory.
        if (r == CM_NO_MEMORY) return TASK_NO_MEMORY;
        result = r;
        return TASK_DONE;
    }
};

struct CmDecodePool::Workers {
    WorkPool<Part, CmPartDecoder> pool{CALLER_HELPS};
    CmPartDecoder own;  // the reading thread's
    bool started = false;
};

CmDecodePool::CmDecodePool(unsigned threads, uint64_t held_max)
    : threads_(std::max(1u, threads)), held_max_(held_max), workers_(new Workers) {}

CmDecodePool::~CmDecodePool() { workers_.reset(); }

void CmDecodePool::add(CmSectionReader* r) { readers_.push_back(r); }

void CmDecodePool::remove(CmSectionReader* r) {
    readers_.erase(std::remove(readers_.begin(), readers_.end(), r), readers_.end());
    for (auto& part : r->parts_ahead_) {
        held_ -= part->in.size() + part->out.size();
        part->dropped.store(true, std::memory_order_relaxed);
        // May still be queued or running: kept until it is done.
        dropped_.push_back(std::move(part));
    }
    r->parts_ahead_.clear();
    r->front_pos_ = 0;
    r->front_ready_ = false;
}

void CmDecodePool::release(std::unique_ptr<Part> part) {
    held_ -= part->in.size() + part->out.size();
    if (spare_.size() < threads_) spare_.push_back(std::move(part));
}

bool CmDecodePool::submit(CmSectionReader& r) {
    std::unique_ptr<Part> part;
    try {
        if (!spare_.empty()) {
            part = std::move(spare_.back());
            spare_.pop_back();
        } else {
            part.reset(new Part);
        }
        size_t out_size = 0;
        if (!r.next_part(part->in, out_size)) {
            if (r.result_ == LZMA_SECTION_OK) r.result_ = LZMA_SECTION_BAD;
            return false;
        }
        part->out.resize(out_size);
        r.parts_ahead_.push_back(std::move(part));
    } catch (const std::bad_alloc&) {
        r.result_ = LZMA_SECTION_NO_MEMORY;
        return false;
    }
    Part& p = *r.parts_ahead_.back();
    held_ += p.in.size() + p.out.size();
    p.result = CM_OK;
    p.dropped.store(false, std::memory_order_relaxed);
    if (!workers_->started) {
        workers_->started = true;
        workers_->pool.start(threads_ - 1);
    }
    workers_->pool.submit(p);
    return true;
}

void CmDecodePool::top_up() {
    // Parts of readers gone, once done, free their memory.
    dropped_.erase(std::remove_if(dropped_.begin(), dropped_.end(),
                                  [this](const std::unique_ptr<Part>& p) { return workers_->pool.finished(*p); }),
                   dropped_.end());
    for (bool more = true; more;) {
        more = false;
        for (CmSectionReader* r : readers_) {
            if (!r->parts_left() || r->result_ != LZMA_SECTION_OK) continue;
            if (held_ + r->next_part_bytes() > held_max_) continue;
            if (submit(*r)) more = true;
        }
    }
}

LzmaResult CmDecodePool::wait(Part& part) {
    if (workers_->pool.wait(part, workers_->own) != TASK_DONE) return LZMA_SECTION_NO_MEMORY;
    return part.result == CM_OK ? LZMA_SECTION_OK : LZMA_SECTION_BAD;
}

CmSectionReader::CmSectionReader() = default;

CmSectionReader::~CmSectionReader() {
    if (pool_) pool_->remove(this);
}

LzmaResult CmSectionReader::open(CmDecodePool& pool, FILE* file, uint64_t offset, uint64_t stored_size,
                                 uint64_t data_size, const CmSectionParams& p) {
    if (pool_) pool_->remove(this);
    pool_ = &pool;
    pool.add(this);
    file_ = file;
    params_ = p;
    parts_ = cm_section_parts(data_size, p);
    part_ = 0;
    if (!cm_section_params_valid(p) || parts_ > stored_size / TABLE_ENTRY) return result_ = LZMA_SECTION_BAD;
    table_at_ = offset;
    part_at_ = offset + parts_ * TABLE_ENTRY;
    end_ = offset + stored_size;
    data_size_ = data_left_ = data_size;
    return result_ = LZMA_SECTION_OK;
}

uint64_t CmSectionReader::next_part_bytes() const {
    const uint64_t n = part_data(data_size_, params_, part_);
    // The stored size is not known before its entry is read; a part rarely stores more than
    // half its data.
    return n + n / 2;
}

bool CmSectionReader::next_part(std::vector<uint8_t>& in, size_t& out_size) {
    if (part_ >= parts_) return false;
    uint8_t entry[TABLE_ENTRY];
    if (!read_at(file_, table_at_, entry, TABLE_ENTRY)) {
        result_ = LZMA_SECTION_READ;
        return false;
    }
    const uint64_t s = get_le32(entry);
    const uint64_t n = part_data(data_size_, params_, part_);
    // The check passed these, but the file may have changed since.
    if (!part_size_ok(s, n) || s > end_ - part_at_) return false;
    in.resize(static_cast<size_t>(s));
    if (!read_at(file_, part_at_, in.data(), in.size())) {
        result_ = LZMA_SECTION_READ;
        return false;
    }
    if (!part_header_ok(in.data(), params_)) return false;
    table_at_ += TABLE_ENTRY;
    part_at_ += s;
    ++part_;
    out_size = static_cast<size_t>(n);
    return true;
}

size_t CmSectionReader::read(uint8_t* dst, size_t n) {
    if (result_ != LZMA_SECTION_OK || !pool_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, data_left_));
    size_t got = 0;
    while (got < n) {
        if (!parts_ahead_.empty() && front_ready_ && front_pos_ == parts_ahead_.front()->out.size()) {
            pool_->release(std::move(parts_ahead_.front()));
            parts_ahead_.pop_front();
            front_pos_ = 0;
            front_ready_ = false;
        }
        if (parts_ahead_.empty() && !pool_->submit(*this)) break;
        pool_->top_up();
        if (!front_ready_) {
            if ((result_ = pool_->wait(*parts_ahead_.front())) != LZMA_SECTION_OK) break;
            front_ready_ = true;
        }
        const std::vector<uint8_t>& out = parts_ahead_.front()->out;
        const size_t k = std::min(n - got, out.size() - front_pos_);
        std::copy(out.data() + front_pos_, out.data() + front_pos_ + k, dst + got);
        front_pos_ += k;
        got += k;
    }
    data_left_ -= got;
    // What is read is let go: a section's parts are held only until they are read.
    if (data_left_ == 0 && !parts_ahead_.empty() && front_ready_ && front_pos_ == parts_ahead_.front()->out.size()) {
        pool_->release(std::move(parts_ahead_.front()));
        parts_ahead_.pop_front();
        front_pos_ = 0;
        front_ready_ = false;
    }
    return got;
}

LzmaResult CmSectionReader::finish() {
    if (result_ != LZMA_SECTION_OK) return result_;
    if (data_left_ != 0 || part_ != parts_ || part_at_ != end_ || !parts_ahead_.empty() || !pool_)
        return result_ = LZMA_SECTION_BAD;
    return LZMA_SECTION_OK;
}
