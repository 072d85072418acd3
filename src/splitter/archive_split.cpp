// archive_split.cpp - the PDF to archival container direction: the finder, searches and writer wired together
#include "splitter/archive_split.h"

#include <algorithm>
#include <climits>

#include "platform/platform.h"
#include "platform/process.h"
#include "splitter/archive_finder.h"
#include "splitter/archive_search.h"
#include "splitter/archive_writer.h"

namespace {

// What the split takes at most while it finds and searches streams.
constexpr uint64_t SPLIT_MEMORY_MAX = 1ull << 30;
// What the calling thread takes whatever the thread count, beside the streams in flight: its
// buffers, search tools and encoder, with room to spare.
constexpr uint64_t ALONE_MEMORY = 64ull << 20;
// A search's tools and working memory on a helper thread, for all but the largest streams.
constexpr uint64_t SEARCH_MEMORY = 16ull << 20;
// The streams in flight, guessed from the input's size: their bodies, decoded data a few
// times as large and a copy. Where the guess falls short, the workers end and leave their
// memory to the calling thread.
constexpr uint64_t IN_FLIGHT_PER_INPUT_BYTE = 8;
// The image coder takes about 0.4 s of a core per MiB each way, where LZMA2 decodes in a few
// milliseconds: past this many decoded image bytes per PDF, images go to the section coder,
// so that neither direction of a PDF full of images costs minutes.
constexpr uint64_t IMAGE_CODING_BUDGET = 64ull << 20;

// The threads, the calling one included, that options allow and memory can be had for now: a
// helper searches streams, then compresses chunks, so it needs the larger of the two.
unsigned threads_for(FILE* input, const DriverOptions& options) {
    // The finder is busy all along; every other core searches, then compresses.
    const unsigned wanted = workers_allowed(options, workers_for_machine(1, UINT_MAX));
    if (wanted == 0) return 1;
    const int64_t input_size = platform_file_size(input);
    const uint64_t in_flight = input_size < 0 ? JOB_BYTES_MAX
                                              : std::min(JOB_BYTES_MAX, IN_FLIGHT_PER_INPUT_BYTE *
                                                                            static_cast<uint64_t>(input_size));
    const uint64_t encoder = part_memory_max();
    return 1 + workers_for_memory(wanted, ALONE_MEMORY + encoder + in_flight, std::max(SEARCH_MEMORY, encoder));
}

// The data coders that may code at once: as many as the threads, within what the split may
// take (SPLIT_MEMORY_MAX) beside the calling thread's memory and the streams in flight; one at
// least.
unsigned coder_slots_for(FILE* input, unsigned threads) {
    const int64_t input_size = platform_file_size(input);
    const uint64_t in_flight = input_size < 0 ? JOB_BYTES_MAX
                                              : std::min(JOB_BYTES_MAX, IN_FLIGHT_PER_INPUT_BYTE *
                                                                            static_cast<uint64_t>(input_size));
    const uint64_t room = SPLIT_MEMORY_MAX - ALONE_MEMORY - in_flight;
    return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(threads, room / STREAM_CODERS_MEMORY)));
}

LzmaCoding image_coding() {
    LzmaCoding c;
    LzmaTuning t;
    image_section_plan(c, t);
    return c;
}

LzmaTuning image_tuning() {
    LzmaCoding c;
    LzmaTuning t;
    image_section_plan(c, t);
    return t;
}

// One conversion: the finder's candidates become jobs, searched in the queue, and written to
// the sections in file order as the window of jobs in flight fills.
class ArchiveSplit final : public CandidateSink {
public:
    // Runs on options.threads threads, as threads_for counted them.
    ArchiveSplit(FILE* input, FILE* output, const DriverOptions& options, ArchiveCoderCounts& counts)
        : input_(input),
          output_(output),
          threads_(std::max(1u, options.threads)),
          progress_(options.progress),
          counts_(counts),
          coders_(coder_slots_for(input, threads_), image_coding(), image_tuning()),
          finder_(input, options.progress) {
        tools_.coders = &coders_;
    }
    DriverResult run();

private:
    DriverResult take(uint64_t body_at, const DictWords& words, uint64_t& end) override;
    // Writes the job at the front once searched, and frees its place.
    DriverResult emit_front();
    void count_coded(const StreamJob& job);

    FILE* const input_;
    FILE* const output_;
    const unsigned threads_;
    // Told input bytes: the finder's pass counts as the first half of the run, the sections'
    // compression as the second.
    ProgressHook* const progress_;
    ArchiveCoderCounts& counts_;
    CoderPool coders_;  // before tools_ and queue_, whose searches use it
    StreamFinder finder_;
    ArchiveSections sections_;
    SearchHints hints_;
    SearchTools tools_;  // the driver thread's
    uint64_t covered_ = 0;  // input offset up to which every byte belongs to a job or was emitted
    uint64_t image_budget_ = IMAGE_CODING_BUDGET;  // decoded image bytes the image coder may still take
    SearchQueue queue_;     // last, so that its helpers end first
};

DriverResult ArchiveSplit::emit_front() {
    if (DriverResult r = queue_.alone_if_short([&] { return queue_.wait_front(tools_); })) return r;
    const StreamJob& job = queue_.front();
    if (DriverResult r = sections_.write_stream(input_, job, tools_.flate)) return r;
    count_coded(job);
    hints_.written(job);
    queue_.pop_front();
    return RESULT_OK;
}

void ArchiveSplit::count_coded(const StreamJob& job) {
    if (job.coder == DATA_CODER_JPEG) {
        ++counts_.jpeg_coded;
        counts_.jpeg_in += job.transform == TRANSFORM_CODED ? job.comp.size() : job.decoded.size();
        counts_.jpeg_out += job.coded.size();
    } else if (job.coder == DATA_CODER_IMAGE) {
        ++counts_.images_coded;
        counts_.image_in += job.decoded.size();
        counts_.image_out += job.coded.size();
    } else if (job.jpeg_body) {
        ++counts_.jpeg_kept[job.jpeg_reason];
        counts_.jpeg_kept_bytes += job.comp.size();
    } else if (job.image_kept) {
        ++counts_.images_kept;
        counts_.images_kept_bytes += job.decoded.size();
    }
}

DriverResult ArchiveSplit::take(uint64_t body_at, const DictWords& words, uint64_t& end) {
    std::unique_ptr<StreamJob> job;
    StreamFound found = FOUND_NONE;
    const DriverResult read = queue_.alone_if_short([&] {
        if (!job) job = queue_.take_free_job();
        if (!job) return RESULT_NO_MEMORY;
        DriverResult failure = RESULT_OK;
        found = finder_.read_stream(body_at, words, *job, failure);
        return failure;
    });
    if (read != RESULT_OK) return read;
    // Images go to the image coder in the order found while their decoded bytes fit the
    // budget; counted here, once per stream, so that no retry spends it twice.
    if (job && job->has_geometry) {
        if (job->decoded.size() > image_budget_)
            job->has_geometry = false;
        else
            image_budget_ -= job->decoded.size();
    }
    if (found == FOUND_NONE) {
        queue_.give_back(std::move(job));
        return RESULT_OK;
    }
    bool searched = found == FOUND_SEARCHED;
    job->group = words.group;
    job->literal_from = covered_;
    job->body_at = body_at;
    hints_.assign(*job);
    if (job->large) {
        const DriverResult large = queue_.alone_if_short([&] {
            DriverResult failure = RESULT_OK;
            searched = search_large(input_, *job, tools_, failure);
            return failure;
        });
        if (large != RESULT_OK) return large;
        if (!searched) {
            hints_.retract();
            queue_.give_back(std::move(job));
            return RESULT_OK;
        }
    }
    job->searched = searched;
    job->held_len = job->decoded.size();
    // Room for the search's own copy (a Type 1 form) counted in advance.
    // A JPEG body's coded form is counted the same way.
    job->held = (job->jpeg_body ? 2 : 1) * job->comp.size() + 2 * job->decoded.size();
    // Room first: the window of streams, then the bytes held.
    while (queue_.full_for(*job))
        if (DriverResult r = emit_front()) return r;
    end = body_at + (job->large ? job->stream_len : job->comp.size());
    covered_ = end;
    queue_.push(std::move(job));
    return RESULT_OK;
}

DriverResult ArchiveSplit::run() {
    if (!finder_.open()) return RESULT_NO_MEMORY;
    if (DriverResult r = sections_.open()) return r;
    queue_.start(threads_ - 1, &coders_);
    DriverResult scanned = finder_.scan(*this);
    while (scanned == RESULT_OK && !queue_.empty()) scanned = emit_front();
    if (scanned == RESULT_OK) scanned = sections_.finish(input_);
    queue_.stop_workers();
    if (scanned != RESULT_OK) return scanned;
    if (sections_.failed()) return RESULT_WRITE_TEMP;
    // What the streams in flight held goes to the encoders.
    finder_.close();
    queue_.release_free_jobs();
    platform_release_free_memory();
    return sections_.write_container(output_, threads_, progress_);
}

}  // namespace

DriverResult split_archive(FILE* input, FILE* output, const DriverOptions& options) {
    ArchiveCoderCounts counts;
    return split_archive(input, output, options, counts);
}

DriverResult split_archive(FILE* input, FILE* output, const DriverOptions& options, ArchiveCoderCounts& counts) {
    DriverOptions counted = options;
    counted.threads = threads_for(input, options);
    // A failed try wrote at most the header's place and the first chunks, whatever the thread
    // count, and the next try writes the whole container over them. Its temporary files are
    // gone with it.
    return with_one_thread_fallback(
        counted,
        [&](const DriverOptions& o) {
            counts = ArchiveCoderCounts{};
            ArchiveSplit split(input, output, o, counts);
            return split.run();
        },
        [&] { return std::fflush(output) == 0 && platform_seek(output, 0) == 0 ? RESULT_OK : RESULT_WRITE_OUTPUT; });
}
