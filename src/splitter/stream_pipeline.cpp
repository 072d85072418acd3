// stream_pipeline.cpp - setting searches of several streams on worker threads while the scan goes on
#include "splitter/stream_pipeline.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "codecs/flate.h"
#include "codecs/internal_error.h"
#include "container/trailer.h"
#include "splitter/split_context.h"
#include "splitter/transcode.h"

namespace {

// Runs setting searches on worker threads while the scan goes on, yet writes everything in input
// order. add copies a stream into a job, queues it for work and leaves a mark in cmds_; while jobs
// are in flight, text and raw bytes collect in the sinks' logs and their records in cmds_. replay
// writes these out up to the first stream still being searched, and is driven by add, poll and
// drain. The mutex covers the queue, the stop flag and the handover of results; the rest belongs
// to the one thread that calls these methods.
constexpr unsigned JOBS_PER_WORKER = 2;
// Bytes of text and raw data held back at most before the scan waits for the searches.
constexpr size_t HELD_BYTES_MAX = 1u << 20;
// Bytes of bodies and decoded data held by streams in flight at most (one stream alone may
// exceed it), and the largest buffers a finished stream keeps for the next one.
constexpr size_t JOB_BYTES_MAX = 2u << 20;
constexpr size_t JOB_KEEP_MAX = 128u << 10;

// Holds a stream's place in cmds_ until its records are known. replay recognizes it by kind alone,
// so no held record may have kind 0.
constexpr uint8_t STREAM_MARK = 0;

}  // namespace

// A failed allocation or thread start leaves fewer workers, possibly none. The pool follows the
// threads that did start: 3 threads give 6 jobs, and with none there is no job, so add must not be
// called.
StreamPipeline::StreamPipeline(SplitContext& ctx, DeferringSink& text, DeferringSink& raw, unsigned workers)
    : ctx_(ctx), text_(text), raw_(raw) {
    for (unsigned i = 0; i < workers; ++i) {
        std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[RECODE_BUF_SIZE]);
        if (!buf) break;
        try {
            threads_.emplace_back(&StreamPipeline::work, this, buf.get());
        } catch (const std::system_error&) {
            break;
        }
        // The thread already uses this array; moving the unique_ptr does not change its address.
        buffers_.push_back(std::move(buf));
    }
    for (size_t i = 0; i < threads_.size() * JOBS_PER_WORKER; ++i) {
        pool_.push_back(std::make_unique<StreamJob>());
        free_.push_back(pool_.back().get());
    }
}

// Searches still queued are dropped and held output is not written, so drain must come first if it
// is wanted.
StreamPipeline::~StreamPipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void StreamPipeline::work(uint8_t* trial_buf) {
    FlateArena arena;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        StreamJob* job = queue_.front();
        queue_.pop_front();
        // Searching without the lock lets workers overlap. The job is this worker's alone until
        // done is set.
        lock.unlock();
        const uint8_t first = job->filter == FILTER_FLATE ? FLATE_FIRST_SETTING : LZW_FIRST_SETTING;
        const uint8_t last = job->filter == FILTER_FLATE ? FLATE_LAST_SETTING : LZW_LAST_SETTING;
        uint8_t setting = first;
        uint32_t len = RECODE_BUF_SIZE;
        CodecResult r = CODEC_OK;
        int internal = 0;
        try {
            r = find_setting(trial_buf, len, job->decoded.data(), static_cast<uint32_t>(job->decoded.size()),
                             job->encoded_len, first, last, setting, &arena);
        } catch (const InternalError& e) {
            // An exception leaving a thread would end the program, so the code travels in the job
            // and emit raises it in stream order.
            internal = e.code;
        }
        // What the rebuild will write for the stream, for the PDF's CRC.
        const uint32_t crc = r == CODEC_OK ? crc_padded(trial_buf, len, job->encoded_len) : 0;
        lock.lock();
        job->result = r;
        job->setting = setting;
        job->crc = crc;
        job->internal = internal;
        job->done = true;
        // Idle workers and the scan wait on the same condition, so waking just one could miss the
        // scan.
        changed_.notify_all();
    }
}

size_t StreamPipeline::held_bytes() const {
    return text_.log.size() - text_.log_used + raw_.log.size() - raw_.log_used;
}

void StreamPipeline::add(FilterClass filter, uint32_t n, uint32_t encoded_len, uint32_t decoded_len) {
    const size_t bytes = size_t{n} + decoded_len;
    // With 1.5 MiB in flight, a stream of 1 MiB waits, as the sum passes 2 MiB; a 3 MiB stream
    // goes ahead once no other is in flight.
    while (free_.empty() || (!jobs_.empty() && job_bytes_ + bytes > JOB_BYTES_MAX)) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            StreamJob* head = jobs_.front();
            changed_.wait(lock, [head] { return head->done; });
        }
        replay();
    }
    if (jobs_.empty()) {
        // Everything so far reaches the sections now; from here on it is held.
        ctx_.text.push();
        ctx_.raw.push();
        text_.deferring = raw_.deferring = true;
        ctx_.cmd.deferred = &cmds_;
    }
    StreamJob* job = free_.back();
    free_.pop_back();
    // Copied because the scan refills its buffers while the search runs.
    job->body.assign(ctx_.scan.stream_buf, ctx_.scan.stream_buf + n);
    job->decoded.assign(ctx_.decoded_buf.get(), ctx_.decoded_buf.get() + decoded_len);
    job->encoded_len = encoded_len;
    job->filter = filter;
    job->done = false;
    job_bytes_ += bytes;
    cmds_.push_back({STREAM_MARK, 0, 0});
    jobs_.push_back(job);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A worker may take the job from here on, so its fields are filled first.
        queue_.push_back(job);
    }
    changed_.notify_one();
}

void StreamPipeline::emit(StreamJob& job) {
    if (job.internal != 0) internal_error(job.internal);
    transcode_emit(ctx_, job.result, job.setting, job.crc, job.body.data(), static_cast<uint32_t>(job.body.size()),
                   job.encoded_len, job.decoded.data(), static_cast<uint32_t>(job.decoded.size()));
}

void StreamPipeline::replay() {
    // Held bytes up to this point are in the logs; write them and the finished streams in order.
    ctx_.text.push();
    ctx_.raw.push();
    // Deferring is off during the walk, or the bytes written below would return to the logs and
    // the records to cmds_.
    text_.deferring = raw_.deferring = false;
    ctx_.cmd.deferred = nullptr;
    // With text 10, mark, raw 5, mark in cmds_ and just the first stream finished, this writes the
    // text, that stream and the raw bytes, then stops with cmds_used_ at 3.
    while (cmds_used_ < cmds_.size()) {
        const DeferredCmd c = cmds_[cmds_used_];
        if (c.kind == STREAM_MARK) {
            StreamJob* job = jobs_.front();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!job->done) break;
            }
            jobs_.pop_front();
            emit(*job);
            // Takes back the sum that add counted, so it must come before the buffers are dropped.
            job_bytes_ -= job->body.size() + job->decoded.size();
            for (std::vector<uint8_t>* v : {&job->body, &job->decoded}) {
                if (v->capacity() > JOB_KEEP_MAX) std::vector<uint8_t>().swap(*v);
            }
            free_.push_back(job);
        } else {
            // Records carry no position: each log holds its bytes in record order, and log_used
            // marks where the next record's bytes begin.
            DeferringSink& sink = (c.kind & 7u) == OP_TEXT ? text_ : raw_;
            ByteWriter& writer = (c.kind & 7u) == OP_TEXT ? ctx_.text : ctx_.raw;
            cmd_add(ctx_.cmd, c.kind, c.length, c.crc);
            writer.write(sink.log.data() + sink.log_used, c.length);
            sink.log_used += c.length;
        }
        ++cmds_used_;
    }
    if (jobs_.empty()) {
        // Bytes whose record is still to come (a literal run in progress) go on directly.
        for (DeferringSink* sink : {&text_, &raw_}) {
            ByteWriter& writer = sink == &text_ ? ctx_.text : ctx_.raw;
            writer.write(sink->log.data() + sink->log_used, sink->log.size() - sink->log_used);
            sink->log.clear();
            sink->log_used = 0;
        }
        cmds_.clear();
        cmds_used_ = 0;
        ctx_.text.push();
        ctx_.raw.push();
        return;
    }
    // Pushed before deferring is on again, so that replayed bytes still in the writers do not end
    // up in the logs a second time.
    ctx_.text.push();
    ctx_.raw.push();
    for (DeferringSink* sink : {&text_, &raw_}) {
        sink->log.erase(sink->log.begin(), sink->log.begin() + static_cast<long>(sink->log_used));
        sink->log_used = 0;
        sink->deferring = true;
    }
    cmds_.erase(cmds_.begin(), cmds_.begin() + static_cast<long>(cmds_used_));
    cmds_used_ = 0;
    ctx_.cmd.deferred = &cmds_;
}

void StreamPipeline::poll() {
    if (jobs_.empty()) return;
    bool head_done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        head_done = jobs_.front()->done;
    }
    // An unfinished first stream is not waited for here; the scan goes on until the logs pass the
    // limit below.
    if (head_done) replay();
    while (!jobs_.empty() && held_bytes() > HELD_BYTES_MAX) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            StreamJob* head = jobs_.front();
            changed_.wait(lock, [head] { return head->done; });
        }
        replay();
    }
}

// Waits for the oldest stream each round; one replay may also write later streams that are already
// finished.
void StreamPipeline::drain() {
    while (!jobs_.empty()) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            StreamJob* head = jobs_.front();
            changed_.wait(lock, [head] { return head->done; });
        }
        replay();
    }
}
