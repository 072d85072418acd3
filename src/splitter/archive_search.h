// archive_search.h - the archival split's stream jobs: their searches, and the window of jobs in flight
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "codecs/deflate/reconstruct.h"
#include "codecs/flate_exact.h"
#include "codecs/image_coder.h"
#include "codecs/jpeg_format.h"
#include "codecs/lzw_exact.h"
#include "codecs/work_pool.h"
#include "container/archive_format.h"
#include "container/driver_result.h"
#include "splitter/stream_coding.h"

// Streams in flight between the finder and the output: their count is fixed so that the
// setting tried first (the one found JOB_WINDOW streams earlier) does not depend on timing.
constexpr size_t JOB_WINDOW = 32;
constexpr uint64_t JOB_BYTES_MAX = 320ull << 20;

// n bytes of f at offset into dst; got is how many came. false on a seek or read error (a
// short read at the end of the file is not one).
bool read_at(FILE* f, uint64_t offset, uint8_t* dst, size_t n, size_t& got);

// A stream body in the input file, read again from any offset.
class InputSource final : public ExactSource {
public:
    InputSource(FILE* f, uint64_t base) : f_(f), base_(base) {}
    bool read(uint64_t offset, uint8_t* buf, size_t len, size_t& got) override {
        return read_at(f_, base_ + offset, buf, len, got);
    }

private:
    FILE* const f_;
    const uint64_t base_;
};

// What one thread searches with; each thread has its own.
struct SearchTools {
    FlateExactSearcher flate;
    DeflateReconstructor deflate;
    CoderPool* coders = nullptr;  // the split's, shared by its threads; none: no data coding
};

// One stream found in the input, from the finder through its search to the output.
struct StreamJob : PoolTask {
    uint64_t number = 0;
    uint64_t literal_from = 0;
    uint64_t body_at = 0;
    uint8_t group = SECTION_CONTENT;
    std::vector<uint8_t> comp, decoded;
    // Too large to hold: comp and decoded stay empty, the stream is read from the input
    // again, and its extent is stream_len (decoded_len decoded bytes).
    bool large = false;
    size_t held_len = 0;  // held, not yet searched: the decoded bytes, which a search decodes again
    uint64_t stream_len = 0, decoded_len = 0;
    // What the search made of it, written by the thread that searched it and read by the
    // driver's thread once the pool said it is done. Everything else is the driver's.
    StreamTransform transform = TRANSFORM_AS_FOUND;
    std::vector<uint8_t> extra;  // the Type 1 form, or the reconstruction's corrections
    ZlibParams hint;
    bool has_hint = false;
    ZlibParams found;
    LzwParams lzw;
    // The data coders: a body that is a JPEG file (comp, no decoded data), decoded data that
    // may be one (dct), an image's layout; what they made of it.
    bool jpeg_body = false, dct = false, has_geometry = false;
    ImageGeometry geometry;
    DataCoder coder = DATA_CODER_NONE;
    std::vector<uint8_t> coded;
    JpegReason jpeg_reason = JPEG_REASON_NONE;
    bool image_kept = false;  // an image left to the section coder
    // Searched on the driver's thread already (LZW, or too large to hold): not for the pool.
    bool searched = false;
    uint64_t held = 0;  // bytes counted against JOB_BYTES_MAX while it is in flight

    // The pool's task: search_job.
    TaskResult run(SearchTools& tools);
};

// Searches a held job (comp with held_len decoded bytes): a zlib setting that gives it back
// (then a Type 1 font's decrypted form), else a reconstruction of its deflate bits, else it
// is kept as found; then the data coders try what it reproduces (or, for a JPEG body, the
// body itself). TASK_NO_MEMORY, with the job as before, when memory ran out: a search
// that got less memory must not keep a stream as found that more memory would reproduce.
TaskResult search_job(StreamJob& job, SearchTools& tools);

// A stream too large to hold, searched in pieces from `input` (on the only thread that reads
// it): every trial inflates it from the file again. false: no zlib stream, the bytes stay
// literal; failure is set when the input could not be read or memory ran out.
bool search_large(FILE* input, StreamJob& job, SearchTools& tools, DriverResult& failure);

// The setting each stream's search tries first: the last exact one among the streams up to
// JOB_WINDOW before it, which the output has written by then whatever the timing.
class SearchHints {
public:
    // Numbers job as the next stream and gives it its hint.
    void assign(StreamJob& job);
    // Takes back the number of the last job assigned: it turned out to be no stream.
    void retract() { --made_; }
    // Notes job's result once it is written; called in number order.
    void written(const StreamJob& job);

private:
    uint64_t made_ = 0;
    // By job number: the last exact setting up to that job, once there was one.
    ZlibParams last_found_[JOB_WINDOW + 1];
    bool has_found_[JOB_WINDOW + 1] = {};
    ZlibParams last_exact_;
    bool has_exact_ = false;
};

// The jobs in flight, in file order, and the helper threads that search them (a WorkPool
// whose waiting thread helps). The finder pushes and the output takes the front, both on the
// driver's thread, which alone touches the jobs' order, the free jobs and the bytes held; a
// job's search results are read only once the pool said it is done. At most JOB_WINDOW jobs
// and JOB_BYTES_MAX held bytes are in flight.
class SearchQueue {
public:
    SearchQueue() : pool_(CALLER_HELPS) {}
    ~SearchQueue() { stop_workers(); }
    SearchQueue(const SearchQueue&) = delete;
    SearchQueue& operator=(const SearchQueue&) = delete;

    // Starts up to `workers` helpers; fewer when threads cannot be had (the same container, later).
    // Their data coders are `coders`, which must outlive them.
    void start(unsigned workers, CoderPool* coders) {
        pool_.start(workers, [coders](SearchTools& tools) {
            tools.coders = coders;
            return true;
        });
    }
    // Lets the helpers finish the searches they hold and ends them; none start again.
    void stop_workers() { pool_.stop(); }
    // Runs step, a part of the driver's work that starts from scratch each time; when it runs
    // out of memory while helpers run, they are ended (what they held is the driver's then)
    // and step runs again. A memory failure with no helpers is final.
    template <typename Step>
    DriverResult alone_if_short(Step step);

    // A job to fill, reused where one is free; nullptr with no memory.
    std::unique_ptr<StreamJob> take_free_job();
    // Gives back a job that turned out to be no stream.
    void give_back(std::unique_ptr<StreamJob> job) { free_jobs_.push_back(std::move(job)); }
    // Drops the free jobs' buffers, for the encoders that come next.
    void release_free_jobs() { free_jobs_.clear(); }

    bool empty() const { return jobs_.empty(); }
    // No room for `next` until the front is written.
    bool full_for(const StreamJob& next) const {
        return !jobs_.empty() && (jobs_.size() >= JOB_WINDOW || job_bytes_ + next.held > JOB_BYTES_MAX);
    }
    // Appends job, to be searched unless it was already.
    void push(std::unique_ptr<StreamJob> job);
    // Waits for the search of the front job, searching queued jobs with tools meanwhile.
    // RESULT_OK, or RESULT_NO_MEMORY when this thread alone had no memory for a search.
    DriverResult wait_front(SearchTools& tools);
    // The front job; its search is done once wait_front returned RESULT_OK.
    StreamJob& front() { return *jobs_.front(); }
    // Removes the written front job and keeps it (without large buffers) for the next stream.
    void pop_front();

private:
    std::deque<std::unique_ptr<StreamJob>> jobs_;
    std::vector<std::unique_ptr<StreamJob>> free_jobs_;
    uint64_t job_bytes_ = 0;
    WorkPool<StreamJob, SearchTools> pool_;  // last, so that its helpers end before the jobs go
};

template <typename Step>
DriverResult SearchQueue::alone_if_short(Step step) {
    for (;;) {
        DriverResult r;
        try {
            r = step();
        } catch (const std::bad_alloc&) {
            r = RESULT_NO_MEMORY;
        }
        if (r != RESULT_NO_MEMORY || pool_.workers() == 0) return r;
        stop_workers();
    }
}
