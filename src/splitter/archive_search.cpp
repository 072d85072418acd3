// archive_search.cpp - the archival split's stream searches and the window of jobs in flight
#include "splitter/archive_search.h"

#include "codecs/type1_font.h"
#include "platform/platform.h"

bool read_at(FILE* f, uint64_t offset, uint8_t* dst, size_t n, size_t& got) {
    if (platform_seek(f, offset) != 0) return false;
    got = std::fread(dst, 1, n, f);
    return got == n || !std::ferror(f);
}

namespace {

// Decoded data counted, not kept: a large stream's extent.
class NowhereSink final : public ExactSink {
public:
    bool write(const uint8_t*, size_t) override { return true; }
};

// The data coders, after the search: a JPEG body, or the data of a stream that the search
// reproduces (as zlib or reconstructed) when they are a JPEG file or an image. true when memory
// ran out.
bool code_data(StreamJob& job, SearchTools& tools) {
    job.coder = DATA_CODER_NONE;
    job.coded.clear();
    job.jpeg_reason = JPEG_REASON_NONE;
    job.image_kept = false;
    if (!tools.coders) return false;
    const bool zlib = job.transform == TRANSFORM_ZLIB_EXACT || job.transform == TRANSFORM_DEFLATE_RECONSTRUCTED;
    const std::vector<uint8_t>& data = job.jpeg_body ? job.comp : job.decoded;
    const bool jpeg = (job.jpeg_body || (zlib && job.dct)) && data.size() >= 2 && data[0] == 0xFF &&
                      data[1] == 0xD8 && data.size() <= HELD_DATA_MAX;
    const bool image = !jpeg && zlib && job.has_geometry && data.size() <= HELD_IMAGE_MAX;
    if (!jpeg && !image) return false;
    CoderLease lease(*tools.coders);
    if (!lease.get()) return true;
    const CodeResult r = jpeg ? lease.get()->jpeg(data.data(), data.size(), job.coded, job.jpeg_reason)
                              : lease.get()->image(job.geometry, data.data(), data.size(), tools.coders->image_coding(),
                                                   tools.coders->image_tuning(), job.coded);
    if (r == CODE_NO_MEMORY) return true;
    job.image_kept = image && r == CODE_KEPT;
    if (r != CODE_CODED || job.coded.size() > HELD_DATA_MAX) {
        job.coded.clear();
        return false;
    }
    job.coder = jpeg ? DATA_CODER_JPEG : DATA_CODER_IMAGE;
    if (job.jpeg_body)
        job.transform = TRANSFORM_CODED;
    else
        job.transform = job.transform == TRANSFORM_ZLIB_EXACT ? TRANSFORM_CODED_ZLIB : TRANSFORM_CODED_RECONSTRUCTED;
    return false;
}

// true when memory ran out.
bool search_held(StreamJob& job, SearchTools& tools) {
    job.transform = TRANSFORM_AS_FOUND;
    job.extra.clear();
    if (job.jpeg_body) return code_data(job, tools);
    job.decoded.resize(job.held_len);
    // A state of its own for each stream, started from the hint, keeps the result
    // independent of which thread searched what before.
    FlateSearchState state;
    state.last = job.hint;
    state.has_last = job.has_hint;
    FlateExactInfo info;
    // The data are decoded again into the same buffer, to the same bytes.
    const ExactResult r =
        tools.flate.find(job.comp.data(), job.comp.size(), job.decoded.data(), job.decoded.size(), state, info);
    if (r == EXACT_NO_MEMORY) return true;
    if (r == EXACT_OK && info.stream_len == job.comp.size() && info.decoded_len == job.decoded.size()) {
        job.transform = TRANSFORM_ZLIB_EXACT;
        job.found = info.params;
        if (job.group == SECTION_FONTS && job.decoded.size() <= HELD_DATA_MAX / 2) {
            size_t form_len = 0;
            job.extra.resize(type1_decrypted_bound(job.decoded.size()));
            if (type1_decrypt(job.decoded.data(), job.decoded.size(), job.extra.data(), job.extra.size(), form_len) ==
                    EXACT_OK &&
                form_len <= HELD_DATA_MAX) {
                job.extra.resize(form_len);
                job.transform = TRANSFORM_ZLIB_TYPE1;
            } else {
                job.extra.clear();
            }
        }
        return job.transform == TRANSFORM_ZLIB_EXACT && code_data(job, tools);
    }
    // No zlib setting gives the stream back: its deflate bits are reconstructed, when the
    // corrections stay small beside it.
    if (job.comp.size() > HELD_DATA_MAX || job.decoded.size() > HELD_DATA_MAX) return false;
    const size_t decoded_len = job.decoded.size();
    const DeflateReconstructResult d = tools.deflate.analyse(job.comp.data(), job.comp.size(), DEFLATE_ZLIB,
                                                             job.comp.size() / 8, job.decoded, job.extra);
    if (d == RECONSTRUCT_NO_MEMORY) return true;
    if (d == RECONSTRUCT_OK && job.decoded.size() == decoded_len && job.extra.size() <= HELD_CORRECTIONS_MAX) {
        job.transform = TRANSFORM_DEFLATE_RECONSTRUCTED;
        return code_data(job, tools);
    }
    job.extra.clear();
    // The data went with the failed analysis; only the body as found is written now.
    job.decoded.clear();
    return false;
}

}  // namespace

TaskResult search_job(StreamJob& job, SearchTools& tools) {
    bool out_of_memory;
    try {
        out_of_memory = search_held(job, tools);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    if (!out_of_memory) return TASK_DONE;
    // The next try decodes the data again, into held_len bytes of room.
    job.transform = TRANSFORM_AS_FOUND;
    job.coder = DATA_CODER_NONE;
    std::vector<uint8_t>().swap(job.extra);
    std::vector<uint8_t>().swap(job.coded);
    return TASK_NO_MEMORY;
}

TaskResult StreamJob::run(SearchTools& tools) { return search_job(*this, tools); }

bool search_large(FILE* input, StreamJob& job, SearchTools& tools, DriverResult& failure) {
    InputSource src(input, job.body_at);
    FlateSearchState state;
    state.last = job.hint;
    state.has_last = job.has_hint;
    FlateExactInfo info;
    ExactResult r = tools.flate.find(src, state, info);
    if (r == EXACT_OK) {
        job.transform = TRANSFORM_ZLIB_EXACT;
        job.found = info.params;
        job.stream_len = info.stream_len;
        job.decoded_len = info.decoded_len;
        return true;
    }
    if (r == EXACT_NOT_REPRODUCED) {
        // Its extent, from one more inflation; its bytes are kept as found.
        NowhereSink nowhere;
        r = tools.flate.inflate_to(src, nowhere, job.stream_len, job.decoded_len);
        if (r == EXACT_OK) {
            job.transform = TRANSFORM_AS_FOUND;
            return true;
        }
    }
    if (r == EXACT_IO) failure = RESULT_READ_ERROR;
    if (r == EXACT_NO_MEMORY) failure = RESULT_NO_MEMORY;
    return false;
}

void SearchHints::assign(StreamJob& job) {
    job.number = made_++;
    const size_t earlier = static_cast<size_t>((job.number - JOB_WINDOW) % (JOB_WINDOW + 1));
    job.has_hint = job.number >= JOB_WINDOW && has_found_[earlier];
    if (job.has_hint) job.hint = last_found_[earlier];
}

void SearchHints::written(const StreamJob& job) {
    if (job.transform == TRANSFORM_ZLIB_EXACT || job.transform == TRANSFORM_ZLIB_TYPE1 ||
        job.transform == TRANSFORM_CODED_ZLIB) {
        last_exact_ = job.found;
        has_exact_ = true;
    }
    last_found_[job.number % (JOB_WINDOW + 1)] = last_exact_;
    has_found_[job.number % (JOB_WINDOW + 1)] = has_exact_;
}

std::unique_ptr<StreamJob> SearchQueue::take_free_job() {
    if (free_jobs_.empty()) return std::unique_ptr<StreamJob>(new (std::nothrow) StreamJob);
    std::unique_ptr<StreamJob> j = std::move(free_jobs_.back());
    free_jobs_.pop_back();
    return j;
}

void SearchQueue::push(std::unique_ptr<StreamJob> job) {
    job_bytes_ += job->held;
    jobs_.push_back(std::move(job));
    if (!jobs_.back()->searched) pool_.submit(*jobs_.back());
}

DriverResult SearchQueue::wait_front(SearchTools& tools) {
    StreamJob& job = *jobs_.front();
    if (job.searched || pool_.wait(job, tools) == TASK_DONE) return RESULT_OK;
    return RESULT_NO_MEMORY;
}

void SearchQueue::pop_front() {
    job_bytes_ -= jobs_.front()->held;
    std::unique_ptr<StreamJob> spent = std::move(jobs_.front());
    jobs_.pop_front();
    // Large buffers are not kept for the next stream.
    if (spent->comp.capacity() > (4u << 20)) std::vector<uint8_t>().swap(spent->comp);
    if (spent->decoded.capacity() > (16u << 20)) std::vector<uint8_t>().swap(spent->decoded);
    if (spent->extra.capacity() > (4u << 20)) std::vector<uint8_t>().swap(spent->extra);
    if (spent->coded.capacity() > (4u << 20)) std::vector<uint8_t>().swap(spent->coded);
    free_jobs_.push_back(std::move(spent));
}
