// ordered_output.cpp - the splitter's output with the setting searches on worker threads
#include "splitter/ordered_output.h"

#include <new>

#include "codecs/internal_error.h"
#include "container/format.h"
#include "container/trailer.h"

namespace {

constexpr unsigned JOBS_PER_WORKER = 2;
// Bytes of text and raw data held back at most before the scan waits for the searches.
constexpr size_t HELD_BYTES_MAX = 1u << 20;
// Bytes of bodies and decoded data held by streams in flight at most (one stream alone may
// exceed it), and the largest buffers a finished stream keeps for the next one.
constexpr size_t JOB_BYTES_MAX = 2u << 20;
constexpr size_t JOB_KEEP_MAX = 128u << 10;

constexpr uint8_t STREAM_MARK = 0;

}  // namespace

bool OrderedOutput::HoldingSink::consume(const uint8_t* data, size_t n) {
    if (!holding) return real_.consume(data, n);
    log.insert(log.end(), data, data + n);
    return true;
}

StreamBody OrderedOutput::Job::view() const {
    StreamBody s;
    s.fate = STREAM_DECODED;
    s.filter = filter;
    s.body = body.data();
    s.length = static_cast<uint32_t>(body.size());
    s.encoded_len = encoded_len;
    s.decoded = decoded.data();
    s.decoded_len = static_cast<uint32_t>(decoded.size());
    return s;
}

OrderedOutput::OrderedOutput(ByteWriter& text, ByteWriter& raw, ByteWriter& decoded, CmdWriter& cmd,
                             BlockSink& text_file, BlockSink& raw_file, unsigned workers)
    : SplitOutput(text, raw, decoded, cmd),
      text_hold_(text_file),
      raw_hold_(raw_file),
      // The scan's thread only waits: a deflate state of its own would stay on its heap.
      searches_(workers, RECODE_STORED_MAX, false) {
    for (size_t i = 0; i < searches_.workers() * JOBS_PER_WORKER; ++i) {
        auto job = std::make_unique<Job>();
        job->encoding.reset(new (std::nothrow) uint8_t[RECODE_STORED_MAX]);
        if (!job->encoding) break;
        job_store_.push_back(std::move(job));
        free_.push_back(job_store_.back().get());
    }
}

size_t OrderedOutput::held_bytes() const {
    return text_hold_.log.size() - text_hold_.log_used + raw_hold_.log.size() - raw_hold_.log_used;
}

void OrderedOutput::add(uint8_t kind, uint32_t n, uint32_t crc) {
    if (holding_)
        held_.push_back({kind, n});
    else
        cmd_add(cmd_, kind, n, crc);
}

void OrderedOutput::raw(const uint8_t* data, uint32_t n) {
    add(OP_RAW, n, holding_ ? 0 : crc_update(0, data, n));
    raw_.write(data, n);
}

void OrderedOutput::hold() {
    // Everything so far reaches the sections now; from here on it is held.
    text_.push();
    raw_.push();
    text_hold_.holding = raw_hold_.holding = true;
    holding_ = true;
}

void OrderedOutput::replay_after_head() {
    searches_.wait(&jobs_.front()->search);
    replay();
}

void OrderedOutput::stream(const StreamBody& s) {
    if (s.fate == STREAM_KEPT) {
        raw(s.body, s.length);
        return;
    }
    const size_t bytes = size_t{s.length} + s.decoded_len;
    while (free_.empty() || (!jobs_.empty() && job_bytes_ + bytes > JOB_BYTES_MAX)) {
        replay_after_head();
    }
    if (jobs_.empty()) hold();
    Job* job = free_.back();
    free_.pop_back();
    job->body.assign(s.body, s.body + s.length);
    job->decoded.assign(s.decoded, s.decoded + s.decoded_len);
    job->encoded_len = s.encoded_len;
    job->filter = s.filter;
    job->search.data = job->decoded.data();
    job->search.data_len = s.decoded_len;
    job->search.limit = s.encoded_len;
    job->search.family = setting_family(s.filter);
    job->search.encoding = job->encoding.get();
    job_bytes_ += bytes;
    held_.push_back({STREAM_MARK, 0});
    jobs_.push_back(job);
    searches_.submit(&job->search);
}

void OrderedOutput::emit(Job& job) {
    if (job.search.internal != INTERNAL_NONE) internal_error(job.search.internal);
    write_search_outcome(job.view(), job.search.result, job.search.setting, job.encoding.get(), job.search.encoded_len);
}

void OrderedOutput::replay() {
    // Held bytes up to this point are in the logs; write them and the finished streams in order.
    text_.push();
    raw_.push();
    text_hold_.holding = raw_hold_.holding = false;
    holding_ = false;
    while (held_used_ < held_.size()) {
        const HeldRecord c = held_[held_used_];
        if (c.kind == STREAM_MARK) {
            Job* job = jobs_.front();
            if (!searches_.finished(&job->search)) break;
            jobs_.pop_front();
            emit(*job);
            job_bytes_ -= job->body.size() + job->decoded.size();
            for (std::vector<uint8_t>* v : {&job->body, &job->decoded}) {
                if (v->capacity() > JOB_KEEP_MAX) std::vector<uint8_t>().swap(*v);
            }
            free_.push_back(job);
        } else {
            HoldingSink& sink = c.kind == OP_TEXT ? text_hold_ : raw_hold_;
            ByteWriter& writer = c.kind == OP_TEXT ? text_ : raw_;
            cmd_add_bytes(cmd_, c.kind, sink.log.data() + sink.log_used, c.length);
            writer.write(sink.log.data() + sink.log_used, c.length);
            sink.log_used += c.length;
        }
        ++held_used_;
    }
    if (jobs_.empty()) {
        // Bytes whose record is still to come (a literal run in progress) go on directly.
        for (HoldingSink* sink : {&text_hold_, &raw_hold_}) {
            ByteWriter& writer = sink == &text_hold_ ? text_ : raw_;
            writer.write(sink->log.data() + sink->log_used, sink->log.size() - sink->log_used);
            sink->log.clear();
            sink->log_used = 0;
        }
        held_.clear();
        held_used_ = 0;
        text_.push();
        raw_.push();
        return;
    }
    text_.push();
    raw_.push();
    for (HoldingSink* sink : {&text_hold_, &raw_hold_}) {
        sink->log.erase(sink->log.begin(), sink->log.begin() + static_cast<long>(sink->log_used));
        sink->log_used = 0;
        sink->holding = true;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(held_used_));
    held_used_ = 0;
    holding_ = true;
}

void OrderedOutput::poll() {
    if (jobs_.empty()) return;
    if (searches_.finished(&jobs_.front()->search)) replay();
    while (!jobs_.empty() && held_bytes() > HELD_BYTES_MAX) {
        replay_after_head();
    }
}

void OrderedOutput::finish() {
    while (!jobs_.empty()) {
        replay_after_head();
    }
}
