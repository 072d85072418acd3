// archive_split.cpp - the PDF to archival container direction: stream finder, searches, sections
#include "splitter/archive_split.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "codecs/deflate_reconstruct.h"
#include "codecs/flate_exact.h"
#include "codecs/lzw_exact.h"
#include "codecs/type1_font.h"
#include "container/archive_format.h"
#include "container/byte_stream.h"
#include "container/lzma_section.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "splitter/image_dict.h"
#include "splitter/stream_coding.h"

namespace {

constexpr size_t SCAN_WINDOW = 1 << 20;
constexpr size_t SCAN_OVERLAP = 16;  // "stream", its end of line and the bytes before it
constexpr size_t COPY_BLOCK = 1 << 16;
constexpr size_t DICT_LOOKBACK = 1024;
// One stream held in memory for its search at most; larger ones are searched and decoded in
// pieces from the input file.
constexpr uint64_t STREAM_COMPRESSED_MAX = 64ull << 20;
constexpr uint64_t STREAM_DECODED_MAX = 96ull << 20;
constexpr size_t LZW_STREAM_MAX = 16u << 20;
constexpr size_t ENDSTREAM_LEN = 9;
// Streams in flight between the finder and the output: their count is fixed so that the
// setting tried first (the one found JOB_WINDOW streams earlier) does not depend on timing.
constexpr size_t JOB_WINDOW = 32;
constexpr uint64_t JOB_BYTES_MAX = 320ull << 20;
// What the split takes at most while it finds and searches streams.
constexpr uint64_t SPLIT_MEMORY_MAX = 1ull << 30;
// Encoder memory the split runs at once.
constexpr uint64_t ENCODER_MEMORY_MAX = 720ull << 20;
// What the calling thread takes whatever the thread count, beside the streams in flight: its
// buffers, search tools and encoder, with room to spare.
constexpr uint64_t ALONE_MEMORY = 64ull << 20;
// A search's tools and working memory on a helper thread, for all but the largest streams.
constexpr uint64_t SEARCH_MEMORY = 16ull << 20;
// The streams in flight, guessed from the input's size: their bodies, decoded data a few
// times as large and a copy. Where the guess falls short, the workers end and leave their
// memory to the calling thread.
constexpr uint64_t IN_FLIGHT_PER_INPUT_BYTE = 8;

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

// What compressing one part takes: the encoder, the part with what it sees before it, and
// its output.
uint64_t part_memory(const SectionPlan& p) {
    const uint64_t part = std::min<uint64_t>(PART_SIZE, p.coding.dict);
    return lzma_primed_encoder_memory(p.coding, p.tuning) + p.coding.dict + part + part / 8;
}

// The most a part of any section can take.
uint64_t part_memory_max() { return part_memory(plan_for(SECTION_CONTENT, UINT64_MAX)); }

// Worker threads when left to choose: every core beside the calling thread's.
unsigned archive_workers_for_machine() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores - 1 : 0;
}

// The threads, the calling one included, that options allow and memory can be had for now: a
// helper searches streams, then compresses chunks, so it needs the larger of the two.
unsigned threads_for(FILE* input, const DriverOptions& options) {
    const unsigned wanted = workers_allowed(options, archive_workers_for_machine());
    if (wanted == 0) return 1;
    const int64_t input_size = platform_file_size(input);
    const uint64_t in_flight = input_size < 0 ? JOB_BYTES_MAX
                                              : std::min(JOB_BYTES_MAX, IN_FLIGHT_PER_INPUT_BYTE *
                                                                            static_cast<uint64_t>(input_size));
    const uint64_t encoder = part_memory_max();
    return 1 + workers_for_memory(wanted, ALONE_MEMORY + encoder + in_flight, std::max(SEARCH_MEMORY, encoder));
}

// The data coders that may code at once: as many as the threads, within what the split may
// take (SPLIT_MEMORY_MAX) beside the calling thread's memory and the streams in flight.
unsigned coder_slots_for(FILE* input, const DriverOptions& options) {
    const int64_t input_size = platform_file_size(input);
    const uint64_t in_flight = input_size < 0 ? JOB_BYTES_MAX
                                              : std::min(JOB_BYTES_MAX, IN_FLIGHT_PER_INPUT_BYTE *
                                                                            static_cast<uint64_t>(input_size));
    const uint64_t room = SPLIT_MEMORY_MAX - ALONE_MEMORY - in_flight;
    return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(std::max(1u, options.threads),
                                                                           room / STREAM_CODERS_MEMORY)));
}

bool read_at(FILE* f, uint64_t offset, uint8_t* dst, size_t n, size_t& got) {
    if (platform_seek(f, offset) != 0) return false;
    got = std::fread(dst, 1, n, f);
    return got == n || !std::ferror(f);
}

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

// Decoded data of a large stream on their way into its group.
class WriterSink final : public ExactSink {
public:
    explicit WriterSink(ByteWriter* out) : out_(out) {}
    bool write(const uint8_t* data, size_t len) override {
        if (!out_) return true;
        out_->write(data, len);
        return !out_->failed();
    }

private:
    ByteWriter* const out_;  // nullptr: the data are only counted by the caller
};

struct DictWords {
    uint8_t group = SECTION_CONTENT;  // the group its decoded data joins
    bool lzw = false;                 // /LZWDecode is named
    bool dct = false;                 // /DCTDecode is named: the body, or its decoded data, may be a JPEG
    uint8_t lzw_early_change = 1;
};

// What a stream's dictionary says, from its words.
DictWords dict_words(const uint8_t* dict, size_t n) {
    auto has = [&](const char* word) {
        const size_t w = std::strlen(word);
        for (size_t i = 0; i + w <= n; ++i)
            if (dict[i] == word[0] && std::memcmp(dict + i, word, w) == 0) return true;
        return false;
    };
    // Only the words of the stream's own object count.
    size_t from = 0;
    for (size_t i = n; i >= 3; --i)
        if (std::memcmp(dict + i - 3, "obj", 3) == 0) {
            from = i;
            break;
        }
    dict += from;
    n -= from;
    DictWords words;
    words.lzw = has("/LZWDecode");
    words.dct = has("/DCTDecode");
    if (has("/EarlyChange 0") || has("/EarlyChange 0 ") || has("/EarlyChange0")) words.lzw_early_change = 0;
    if (has("/Image"))
        words.group = SECTION_IMAGES;
    else if (has("/Length1") || has("/Length2") || has("/FontFile") || has("/Type1C") || has("/CIDFontType0C") ||
             has("/OpenType"))
        words.group = SECTION_FONTS;
    else if (has("/ObjStm") || has("/XRef") || has("/Metadata") || has("/EmbeddedFile"))
        words.group = SECTION_OTHER;
    return words;
}

// Where the stream's own dictionary starts in dict[0, n), the text before its "stream": the
// first "<<" after the last "obj"; n when there is none.
size_t dict_start(const uint8_t* dict, size_t n) {
    size_t from = 0;
    for (size_t i = n; i >= 3; --i)
        if (std::memcmp(dict + i - 3, "obj", 3) == 0) {
            from = i;
            break;
        }
    for (size_t i = from; i + 2 <= n; ++i)
        if (dict[i] == '<' && dict[i + 1] == '<') return i;
    return n;
}

struct StreamJob {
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
    // What the search made of it, written by the thread that searched it.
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
    bool image_kept = false;
    // The search ran out of memory: the job is as before it, for another try.
    bool out_of_memory = false;
    // Written by the thread that searched it, under ArchiveSplit::mu; read after `done`.
    bool started = false, done = false;
    uint64_t held = 0;  // bytes counted against JOB_BYTES_MAX while it is in flight
};

// What one thread searches with; each thread has its own.
struct SearchTools {
    explicit SearchTools(CoderPool& pool) : coders(pool) {}
    FlateExactSearcher flate;
    DeflateReconstructor deflate;
    CoderPool& coders;  // the split's, shared by its threads
};

// The finder's inflate state, reset for each candidate rather than made again, and ended
// however the finder stops (a candidate can end in std::bad_alloc).
class CandidateInflater {
public:
    CandidateInflater() = default;
    ~CandidateInflater() {
        if (ready_) inflateEnd(&z_);
    }
    CandidateInflater(const CandidateInflater&) = delete;
    CandidateInflater& operator=(const CandidateInflater&) = delete;

    // The state, ready for a new stream with no input or room given; nullptr when it cannot
    // be had.
    z_stream* reset() {
        if (!ready_) {
            z_ = z_stream{};
            ready_ = inflateInit(&z_) == Z_OK;
        } else if (inflateReset(&z_) != Z_OK) {
            return nullptr;
        }
        if (!ready_) return nullptr;
        z_.next_in = nullptr;
        z_.avail_in = 0;
        z_.next_out = nullptr;
        z_.avail_out = 0;
        return &z_;
    }

private:
    z_stream z_{};
    bool ready_ = false;
};

// What search_open_job did.
enum OpenSearch : int { OPEN_NONE = 0, OPEN_SEARCHED = 1, OPEN_NO_MEMORY = 2 };

struct SectionOut {
    FilePtr file;
    ByteWriter writer;
};

class ArchiveSplit {
public:
    // Runs on options.threads threads, as threads_for counted them.
    ArchiveSplit(FILE* input, FILE* output, const DriverOptions& options, unsigned coder_slots,
                 ArchiveCoderCounts& counts)
        : input_(input),
          output_(output),
          threads_(std::max(1u, options.threads)),
          progress_(options.progress),
          counts_(counts),
          coders_(coder_slots),
          tools_(coders_) {}
    ~ArchiveSplit() { stop_workers(); }
    DriverResult run();

private:
    DriverResult scan();
    bool try_candidate(uint64_t body_at, StreamJob& job, DriverResult& failure);
    bool search_large(StreamJob& job, DriverResult& failure);
    DriverResult copy_input(uint64_t from, uint64_t to, ByteWriter* dst);
    bool try_lzw(uint64_t body_at, uint8_t early_change, StreamJob& job, DriverResult& failure);
    DriverResult emit_front();
    DriverResult copy_literal(uint64_t from, uint64_t to);
    // Sets job.out_of_memory, and nothing else of the job's, when memory ran out: a search
    // that got less memory must not keep a stream as found that more memory would reproduce.
    static void search(StreamJob& job, SearchTools& tools);
    static void search_held(StreamJob& job, SearchTools& tools);
    static void code_data(StreamJob& job, SearchTools& tools);
    bool try_jpeg_body(uint64_t body_at, StreamJob& job, DriverResult& failure);
    void count_coded(const StreamJob& job);
    void worker();
    // Searches the first job nobody has started, if any; called and returns with lock held.
    // A job whose search ran out of memory is left unstarted for another thread.
    OpenSearch search_open_job(std::unique_lock<std::mutex>& lock, SearchTools& tools);
    // Waits for the search of the job at the front, searching open jobs meanwhile.
    DriverResult wait_front();
    // Runs step, a part of the finder's work that starts from scratch each time; when it runs
    // out of memory while workers run, they are ended (what they held is this thread's then)
    // and step runs again. A memory failure with no workers is final.
    template <typename Step>
    DriverResult alone_if_short(Step step);
    // Lets the workers finish the searches they hold and ends them.
    void stop_workers();
    DriverResult write_container();
    std::unique_ptr<StreamJob> take_free_job();

    FILE* input_;
    FILE* output_;
    const unsigned threads_;
    // Told input bytes: the finder's pass counts as the first half of the run, the sections'
    // compression as the second.
    ProgressHook* const progress_;
    ArchiveCoderCounts& counts_;
    CoderPool coders_;
    SectionOut sections_[ARCHIVE_SECTION_COUNT];
    std::vector<uint8_t> record_buf_;
    std::unique_ptr<uint8_t[]> window_, copy_buf_;
    uint64_t crc_ = 0, size_ = 0;
    uint64_t literal_pending_ = 0;  // literal bytes written since the last record
    uint64_t covered_ = 0;          // input offset up to which every byte belongs to a job or was emitted
    uint64_t jobs_made_ = 0;
    // By job number: the last exact setting up to that job, once there was one.
    ZlibParams last_found_[JOB_WINDOW + 1];
    bool has_found_[JOB_WINDOW + 1] = {};
    ZlibParams last_exact_;
    bool has_exact_ = false;
    SearchTools tools_;  // the driver thread's; after coders_, which it uses
    CandidateInflater inflater_;
    std::vector<uint8_t> lzw_scratch_;

    // The jobs in file order. The finder appends, the output takes from the front, both on
    // the driver's thread; workers claim unstarted jobs and mark them done, under mu.
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<std::unique_ptr<StreamJob>> jobs_;
    std::vector<std::unique_ptr<StreamJob>> free_jobs_;
    uint64_t job_bytes_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

void ArchiveSplit::search(StreamJob& job, SearchTools& tools) {
    job.out_of_memory = false;
    try {
        search_held(job, tools);
    } catch (const std::bad_alloc&) {
        job.out_of_memory = true;
    }
    if (job.out_of_memory) {
        // The next try decodes the data again, into held_len bytes of room.
        job.transform = TRANSFORM_AS_FOUND;
        job.coder = DATA_CODER_NONE;
        std::vector<uint8_t>().swap(job.extra);
        std::vector<uint8_t>().swap(job.coded);
    }
}

// The data coders, after the search: a JPEG body, or the data of a stream that the search
// reproduces (as zlib or reconstructed) when they are a JPEG file or an image.
void ArchiveSplit::code_data(StreamJob& job, SearchTools& tools) {
    job.coder = DATA_CODER_NONE;
    job.coded.clear();
    job.jpeg_reason = JPEG_REASON_NONE;
    job.image_kept = false;
    const bool zlib = job.transform == TRANSFORM_ZLIB_EXACT || job.transform == TRANSFORM_DEFLATE_RECONSTRUCTED;
    const std::vector<uint8_t>& data = job.jpeg_body ? job.comp : job.decoded;
    const bool jpeg = (job.jpeg_body || (zlib && job.dct)) && data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8 &&
                      data.size() <= HELD_DATA_MAX;
    const bool image = !jpeg && zlib && job.has_geometry && data.size() <= HELD_IMAGE_MAX;
    if (!jpeg && !image) return;
    CoderLease lease(tools.coders);
    if (!lease.get()) {
        job.out_of_memory = true;
        return;
    }
    CodeResult r;
    if (jpeg) {
        r = lease.get()->jpeg(data.data(), data.size(), job.coded, job.jpeg_reason);
    } else {
        const SectionPlan plan = plan_for(SECTION_IMAGES, WINDOW);
        r = lease.get()->image(job.geometry, data.data(), data.size(), plan.coding, plan.tuning, job.coded);
        job.image_kept = r == CODE_KEPT;
    }
    if (r == CODE_NO_MEMORY) {
        job.out_of_memory = true;
        return;
    }
    if (r != CODE_CODED || job.coded.size() > HELD_DATA_MAX) {
        job.coded.clear();
        return;
    }
    job.coder = jpeg ? DATA_CODER_JPEG : DATA_CODER_IMAGE;
    if (job.jpeg_body)
        job.transform = TRANSFORM_CODED;
    else
        job.transform = job.transform == TRANSFORM_ZLIB_EXACT ? TRANSFORM_CODED_ZLIB : TRANSFORM_CODED_RECONSTRUCTED;
}

void ArchiveSplit::search_held(StreamJob& job, SearchTools& tools) {
    job.transform = TRANSFORM_AS_FOUND;
    job.extra.clear();
    if (job.jpeg_body) {
        code_data(job, tools);
        return;
    }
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
    if (r == EXACT_NO_MEMORY) {
        job.out_of_memory = true;
        return;
    }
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
        if (job.transform == TRANSFORM_ZLIB_EXACT) code_data(job, tools);
        return;
    }
    // No zlib setting gives the stream back: its deflate bits are reconstructed, when the
    // corrections stay small beside it.
    if (job.comp.size() > HELD_DATA_MAX || job.decoded.size() > HELD_DATA_MAX) return;
    const size_t decoded_len = job.decoded.size();
    const DeflateReconstructResult d = tools.deflate.analyse(job.comp.data(), job.comp.size(), DEFLATE_ZLIB,
                                                             job.comp.size() / 8, job.decoded, job.extra);
    if (d == RECONSTRUCT_NO_MEMORY) {
        job.out_of_memory = true;
        return;
    }
    if (d == RECONSTRUCT_OK && job.decoded.size() == decoded_len && job.extra.size() <= HELD_CORRECTIONS_MAX) {
        job.transform = TRANSFORM_DEFLATE_RECONSTRUCTED;
        code_data(job, tools);
        return;
    }
    job.extra.clear();
    // The data went with the failed analysis; only the body as found is written now.
    job.decoded.clear();
}

OpenSearch ArchiveSplit::search_open_job(std::unique_lock<std::mutex>& lock, SearchTools& tools) {
    StreamJob* job = nullptr;
    for (auto& j : jobs_)
        if (!j->started) {
            job = j.get();
            break;
        }
    if (!job) return OPEN_NONE;
    job->started = true;
    lock.unlock();
    search(*job, tools);
    lock.lock();
    if (job->out_of_memory) {
        job->started = false;
    } else {
        job->done = true;
    }
    done_cv_.notify_all();
    return job->started ? OPEN_SEARCHED : OPEN_NO_MEMORY;
}

DriverResult ArchiveSplit::wait_front() {
    std::unique_lock<std::mutex> lock(mu_);
    // Rather than wait, this thread searches the next stream nobody has taken.
    while (!jobs_.front()->done) {
        const OpenSearch s = search_open_job(lock, tools_);
        if (s == OPEN_NO_MEMORY) return RESULT_NO_MEMORY;
        if (s == OPEN_NONE) done_cv_.wait(lock);
    }
    return RESULT_OK;
}

template <typename Step>
DriverResult ArchiveSplit::alone_if_short(Step step) {
    for (;;) {
        DriverResult r;
        try {
            r = step();
        } catch (const std::bad_alloc&) {
            r = RESULT_NO_MEMORY;
        }
        if (r != RESULT_NO_MEMORY || workers_.empty()) return r;
        stop_workers();
    }
}

void ArchiveSplit::worker() {
    SearchTools tools(coders_);
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        const OpenSearch s = search_open_job(lock, tools);
        // Out of memory: the job waits for another thread, and this one gives its memory back.
        if (s == OPEN_NO_MEMORY) return;
        if (s == OPEN_NONE) work_cv_.wait(lock);
    }
}

void ArchiveSplit::stop_workers() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
}

std::unique_ptr<StreamJob> ArchiveSplit::take_free_job() {
    if (free_jobs_.empty()) return std::unique_ptr<StreamJob>(new (std::nothrow) StreamJob);
    std::unique_ptr<StreamJob> j = std::move(free_jobs_.back());
    free_jobs_.pop_back();
    return j;
}

// Input bytes into the checksum and, unless dst is nullptr, into dst.
DriverResult ArchiveSplit::copy_input(uint64_t from, uint64_t to, ByteWriter* dst) {
    while (from < to) {
        size_t got = 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, COPY_BLOCK));
        if (!read_at(input_, from, copy_buf_.get(), want, got) || got != want) return RESULT_READ_ERROR;
        crc_ = archive_crc64(copy_buf_.get(), got, crc_);
        if (dst) dst->write(copy_buf_.get(), got);
        from += got;
    }
    return RESULT_OK;
}

DriverResult ArchiveSplit::copy_literal(uint64_t from, uint64_t to) {
    if (DriverResult r = copy_input(from, to, &sections_[SECTION_LITERAL].writer)) return r;
    literal_pending_ += to - from;
    size_ = to;
    return RESULT_OK;
}

// A stream too large to hold, searched on the finder's thread (the only one that reads the
// input) in pieces: every trial inflates it from the file again. false: no zlib stream, the
// bytes stay literal; failure is set when the input could not be read.
bool ArchiveSplit::search_large(StreamJob& job, DriverResult& failure) {
    InputSource src(input_, job.body_at);
    FlateSearchState state;
    state.last = job.hint;
    state.has_last = job.has_hint;
    FlateExactInfo info;
    ExactResult r = tools_.flate.find(src, state, info);
    if (r == EXACT_OK) {
        job.transform = TRANSFORM_ZLIB_EXACT;
        job.found = info.params;
        job.stream_len = info.stream_len;
        job.decoded_len = info.decoded_len;
        return true;
    }
    if (r == EXACT_NOT_REPRODUCED) {
        // Its extent, from one more inflation; its bytes are kept as found.
        WriterSink nowhere(nullptr);
        r = tools_.flate.inflate_to(src, nowhere, job.stream_len, job.decoded_len);
        if (r == EXACT_OK) {
            job.transform = TRANSFORM_AS_FOUND;
            return true;
        }
    }
    if (r == EXACT_IO) failure = RESULT_READ_ERROR;
    if (r == EXACT_NO_MEMORY) failure = RESULT_NO_MEMORY;
    return false;
}

// Inflates the zlib stream that may start at body_at. false: not one (or too large to hold),
// the bytes stay literal; failure is set only when the input could not be read or inflate
// had no memory.
bool ArchiveSplit::try_candidate(uint64_t body_at, StreamJob& job, DriverResult& failure) {
    uint8_t head[2];
    size_t got = 0;
    if (!read_at(input_, body_at, head, 2, got)) {
        failure = RESULT_READ_ERROR;
        return false;
    }
    if (got < 2 || (head[0] & 0x0F) != 8 || (head[0] >> 4) > 7 || (head[1] & 0x20) || ((head[0] << 8) | head[1]) % 31)
        return false;
    z_stream* const state = inflater_.reset();
    if (!state) {
        failure = RESULT_NO_MEMORY;
        return false;
    }
    z_stream& z = *state;
    job.comp.clear();
    job.decoded.clear();
    job.large = false;
    bool too_large = false;
    int ret = Z_OK;
    size_t fed = 0;
    while (ret == Z_OK) {
        if (z.avail_in == 0) {
            const size_t old = job.comp.size();
            if (old >= STREAM_COMPRESSED_MAX) {
                too_large = true;
                break;
            }
            job.comp.resize(old + COPY_BLOCK);
            if (!read_at(input_, body_at + old, job.comp.data() + old, COPY_BLOCK, got)) {
                failure = RESULT_READ_ERROR;
                break;
            }
            job.comp.resize(old + got);
            if (got == 0) break;
            fed = old;
            z.next_in = job.comp.data() + fed;
            z.avail_in = static_cast<uInt>(got);
        }
        const size_t had = job.decoded.size();
        if (had >= STREAM_DECODED_MAX) {
            too_large = true;
            break;
        }
        job.decoded.resize(had + COPY_BLOCK);
        z.next_out = job.decoded.data() + had;
        z.avail_out = static_cast<uInt>(COPY_BLOCK);
        ret = inflate(&z, Z_NO_FLUSH);
        job.decoded.resize(had + COPY_BLOCK - z.avail_out);
        if (ret == Z_BUF_ERROR) ret = Z_OK;
    }
    const bool ended = ret == Z_STREAM_END;
    const uLong used = z.total_in;
    // Kept as found for want of memory, the stream would make the container depend on it.
    if (ret == Z_MEM_ERROR && failure == RESULT_OK) failure = RESULT_NO_MEMORY;
    if (too_large && failure == RESULT_OK) {
        // Searched from the input in pieces instead (search_large); not held meanwhile.
        std::vector<uint8_t>().swap(job.comp);
        std::vector<uint8_t>().swap(job.decoded);
        job.large = true;
        return true;
    }
    if (!ended) return false;
    job.comp.resize(used);
    return true;
}

// An LZW stream is searched here, on the finder's thread: they are rare, and their extent is
// only known once decoded.
bool ArchiveSplit::try_lzw(uint64_t body_at, uint8_t early_change, StreamJob& job, DriverResult& failure) {
    job.comp.clear();
    // The body up to its endstream, which is as far as the code stream can reach.
    for (bool seen = false; !seen && job.comp.size() < LZW_STREAM_MAX;) {
        const size_t old = job.comp.size();
        size_t got = 0;
        job.comp.resize(old + COPY_BLOCK);
        if (!read_at(input_, body_at + old, job.comp.data() + old, COPY_BLOCK, got)) {
            failure = RESULT_READ_ERROR;
            return false;
        }
        job.comp.resize(old + got);
        if (got == 0) break;
        const size_t from = old >= ENDSTREAM_LEN ? old - ENDSTREAM_LEN : 0;
        for (size_t i = from; i + ENDSTREAM_LEN <= job.comp.size() && !seen; ++i)
            seen = job.comp[i] == 'e' && std::memcmp(job.comp.data() + i, "endstream", ENDSTREAM_LEN) == 0;
    }
    if (job.comp.empty() || job.comp.size() > LZW_STREAM_MAX) return false;
    const uint32_t in_len = static_cast<uint32_t>(job.comp.size());
    lzw_scratch_.resize(in_len);
    LzwSearchState state;
    LzwExactInfo info;
    for (size_t cap = 8 * job.comp.size() + COPY_BLOCK;; cap *= 2) {
        cap = std::min<size_t>(cap, HELD_DATA_MAX);
        job.decoded.resize(cap);
        const ExactResult r = lzw_exact_find(job.comp.data(), in_len, early_change, job.decoded.data(),
                                             static_cast<uint32_t>(cap), lzw_scratch_.data(), in_len, state, info);
        if (r == EXACT_OK) break;
        if (r != EXACT_NO_ROOM || cap == HELD_DATA_MAX) return false;
    }
    job.comp.resize(info.stream_len);
    job.decoded.resize(info.decoded_len);
    job.lzw = info.params;
    job.transform = TRANSFORM_LZW_EXACT;
    return true;
}

void ArchiveSplit::count_coded(const StreamJob& job) {
    const uint64_t in = job.jpeg_body || job.coder == DATA_CODER_NONE ? job.comp.size() : job.decoded.size();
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
        counts_.jpeg_kept_bytes += in;
    } else if (job.image_kept) {
        ++counts_.images_kept;
        counts_.images_kept_bytes += job.decoded.size();
    }
}

// A body that starts as a JPEG file does, up to its endstream (the line end before it stays
// literal): what the JPEG coder is tried on. false: none, the bytes stay literal.
bool ArchiveSplit::try_jpeg_body(uint64_t body_at, StreamJob& job, DriverResult& failure) {
    job.comp.clear();
    job.decoded.clear();
    size_t end = 0;
    for (bool seen = false; !seen;) {
        const size_t old = job.comp.size();
        if (old >= HELD_DATA_MAX) return false;
        size_t got = 0;
        job.comp.resize(old + COPY_BLOCK);
        if (!read_at(input_, body_at + old, job.comp.data() + old, COPY_BLOCK, got)) {
            failure = RESULT_READ_ERROR;
            return false;
        }
        job.comp.resize(old + got);
        if (got == 0) return false;
        if (old == 0 && (got < 2 || job.comp[0] != 0xFF || job.comp[1] != 0xD8)) return false;
        const size_t from = old >= ENDSTREAM_LEN ? old - ENDSTREAM_LEN : 0;
        for (size_t i = from; i + ENDSTREAM_LEN <= job.comp.size() && !seen; ++i)
            if (job.comp[i] == 'e' && std::memcmp(job.comp.data() + i, "endstream", ENDSTREAM_LEN) == 0) {
                seen = true;
                end = i;
            }
    }
    if (end >= 1 && job.comp[end - 1] == '\n') --end;
    if (end >= 1 && job.comp[end - 1] == '\r') --end;
    if (end < 2 || end > HELD_DATA_MAX) return false;
    job.comp.resize(end);
    job.jpeg_body = true;
    job.transform = TRANSFORM_AS_FOUND;
    return true;
}

DriverResult ArchiveSplit::emit_front() {
    if (DriverResult r = alone_if_short([&] { return wait_front(); })) return r;
    StreamJob* job = jobs_.front().get();
    if (DriverResult r = copy_literal(job->literal_from, job->body_at)) return r;
    const uint64_t extent = job->large ? job->stream_len : job->comp.size();
    if (job->large) {
        ByteWriter* as_found = job->transform == TRANSFORM_AS_FOUND ? &sections_[SECTION_BINARY].writer : nullptr;
        if (DriverResult r = copy_input(job->body_at, job->body_at + extent, as_found)) return r;
        if (job->transform == TRANSFORM_ZLIB_EXACT) {
            InputSource src(input_, job->body_at);
            WriterSink into_group(&sections_[job->group].writer);
            uint64_t stream_len = 0, decoded_len = 0;
            const ExactResult r = tools_.flate.inflate_to(src, into_group, stream_len, decoded_len);
            if (r == EXACT_NO_MEMORY) return RESULT_NO_MEMORY;
            if (sections_[job->group].writer.failed()) return RESULT_WRITE_TEMP;
            // Anything else means the input changed since its search.
            if (r != EXACT_OK || stream_len != extent || decoded_len != job->decoded_len) return RESULT_READ_ERROR;
        }
    } else {
        crc_ = archive_crc64(job->comp.data(), job->comp.size(), crc_);
    }
    StreamRecord rec;
    rec.literal_before = literal_pending_;
    rec.stored_size = extent;
    rec.transform = job->transform;
    rec.group = job->group;
    switch (job->transform) {
        case TRANSFORM_END: break;
        case TRANSFORM_AS_FOUND:
            rec.group = SECTION_BINARY;
            if (!job->large && !job->jpeg_body) sections_[SECTION_BINARY].writer.write(job->comp.data(), job->comp.size());
            break;
        case TRANSFORM_ZLIB_EXACT:
        case TRANSFORM_ZLIB_TYPE1: {
            const std::vector<uint8_t>& data = job->transform == TRANSFORM_ZLIB_TYPE1 ? job->extra : job->decoded;
            rec.data_size = job->large ? job->decoded_len : data.size();
            rec.zlib = job->found;
            if (!job->large) sections_[job->group].writer.write(data.data(), data.size());
            last_exact_ = job->found;
            has_exact_ = true;
            break;
        }
        case TRANSFORM_LZW_EXACT:
            rec.data_size = job->decoded.size();
            rec.lzw_margin = job->lzw.margin;
            rec.lzw_early_change = job->lzw.early_change;
            sections_[job->group].writer.write(job->decoded.data(), job->decoded.size());
            break;
        case TRANSFORM_DEFLATE_RECONSTRUCTED:
            rec.data_size = job->decoded.size();
            rec.corrections_size = job->extra.size();
            sections_[job->group].writer.write(job->decoded.data(), job->decoded.size());
            sections_[SECTION_BINARY].writer.write(job->extra.data(), job->extra.size());
            break;
        // Coded bytes are what no section coder shrinks: they join the bodies kept as found.
        case TRANSFORM_CODED:
        case TRANSFORM_CODED_ZLIB:
        case TRANSFORM_CODED_RECONSTRUCTED:
            rec.group = SECTION_BINARY;
            rec.coder = job->coder;
            rec.coded_size = job->coded.size();
            rec.data_size = job->transform == TRANSFORM_CODED ? job->comp.size() : job->decoded.size();
            sections_[SECTION_BINARY].writer.write(job->coded.data(), job->coded.size());
            if (job->transform == TRANSFORM_CODED_ZLIB) {
                rec.zlib = job->found;
                last_exact_ = job->found;
                has_exact_ = true;
            }
            if (job->transform == TRANSFORM_CODED_RECONSTRUCTED) {
                rec.corrections_size = job->extra.size();
                sections_[SECTION_BINARY].writer.write(job->extra.data(), job->extra.size());
            }
            break;
    }
    count_coded(*job);
    last_found_[job->number % (JOB_WINDOW + 1)] = last_exact_;
    has_found_[job->number % (JOB_WINDOW + 1)] = has_exact_;
    if (job->jpeg_body && job->transform == TRANSFORM_AS_FOUND) {
        // A JPEG the coder did not take stays literal, as it was before it was tried.
        sections_[SECTION_LITERAL].writer.write(job->comp.data(), job->comp.size());
        literal_pending_ += job->comp.size();
    } else {
        record_buf_.clear();
        record_encode(rec, record_buf_);
        sections_[SECTION_RECORDS].writer.write(record_buf_.data(), record_buf_.size());
        literal_pending_ = 0;
    }
    size_ = job->body_at + extent;
    job_bytes_ -= job->held;
    std::unique_ptr<StreamJob> spent;
    {
        std::lock_guard<std::mutex> lock(mu_);
        spent = std::move(jobs_.front());
        jobs_.pop_front();
    }
    // Large buffers are not kept for the next stream.
    if (spent->comp.capacity() > (4u << 20)) std::vector<uint8_t>().swap(spent->comp);
    if (spent->decoded.capacity() > (16u << 20)) std::vector<uint8_t>().swap(spent->decoded);
    if (spent->extra.capacity() > (4u << 20)) std::vector<uint8_t>().swap(spent->extra);
    if (spent->coded.capacity() > (4u << 20)) std::vector<uint8_t>().swap(spent->coded);
    free_jobs_.push_back(std::move(spent));
    return RESULT_OK;
}

DriverResult ArchiveSplit::scan() {
    // An encrypted PDF's streams are not zlib streams: it is kept whole.
    bool encrypted = false;
    {
        uint64_t at = 0;
        size_t carried = 0;
        for (;;) {
            size_t got = 0;
            if (!read_at(input_, at, window_.get() + carried, SCAN_WINDOW - carried, got)) return RESULT_READ_ERROR;
            if (got == 0) break;
            at += got;
            const size_t avail = carried + got;
            for (size_t i = 0; i + 8 <= avail && !encrypted; ++i)
                encrypted = window_[i] == '/' && std::memcmp(window_.get() + i, "/Encrypt", 8) == 0;
            if (encrypted) break;
            carried = std::min<size_t>(avail, 7);
            std::memmove(window_.get(), window_.get() + avail - carried, carried);
        }
    }
    uint64_t pos = 0;
    for (;;) {
        if (encrypted) break;
        size_t got = 0;
        if (!read_at(input_, pos, window_.get(), SCAN_WINDOW, got)) return RESULT_READ_ERROR;
        if (got == 0) break;
        if (progress_) progress_->advance(pos / 2);
        const uint8_t* w = window_.get();
        uint64_t next = got < SCAN_WINDOW ? pos + got : pos + got - SCAN_OVERLAP;
        for (size_t i = 0; i + 6 <= got; ++i) {
            if (w[i] != 's' || std::memcmp(w + i, "stream", 6) != 0) continue;
            if (i >= 3 && std::memcmp(w + i - 3, "end", 3) == 0) continue;
            size_t body = i + 6;
            if (body < got && w[body] == '\r') ++body;
            if (body < got && w[body] == '\n') ++body;
            if (body == i + 6 || body + 2 > got) continue;
            const uint64_t body_at = pos + body;
            if (body_at < covered_) continue;
            const size_t look = std::min<size_t>(i, DICT_LOOKBACK);
            const DictWords words = dict_words(w + i - look, look);
            std::unique_ptr<StreamJob> job;
            bool found = false, searched = false;
            const DriverResult read = alone_if_short([&] {
                if (!job) job = take_free_job();
                if (!job) return RESULT_NO_MEMORY;
                DriverResult failure = RESULT_OK;
                job->jpeg_body = false;
                found = try_candidate(body_at, *job, failure);
                searched = !found && failure == RESULT_OK && words.lzw &&
                           try_lzw(body_at, words.lzw_early_change, *job, failure);
                // Left for the searches to code, as the zlib streams are.
                found = found || (!searched && failure == RESULT_OK && words.dct && try_jpeg_body(body_at, *job, failure));
                return failure;
            });
            if (read != RESULT_OK) return read;
            if (!found && !searched) {
                free_jobs_.push_back(std::move(job));
                continue;
            }
            job->group = words.group;
            job->dct = words.dct;
            job->has_geometry = false;
            if (words.group == SECTION_IMAGES && !job->large && !job->jpeg_body) {
                const uint8_t* dict = w + i - look;
                const size_t from = dict_start(dict, look);
                job->has_geometry = from < look && image_dict_geometry(dict + from, look - from, job->decoded.size(), job->geometry);
            }
            job->number = jobs_made_++;
            job->literal_from = covered_;
            job->body_at = body_at;
            const size_t earlier = static_cast<size_t>((job->number - JOB_WINDOW) % (JOB_WINDOW + 1));
            job->has_hint = job->number >= JOB_WINDOW && has_found_[earlier];
            if (job->has_hint) job->hint = last_found_[earlier];
            if (job->large) {
                const DriverResult large = alone_if_short([&] {
                    DriverResult failure = RESULT_OK;
                    searched = search_large(*job, failure);
                    return failure;
                });
                if (large != RESULT_OK) return large;
                if (!searched) {
                    --jobs_made_;
                    free_jobs_.push_back(std::move(job));
                    continue;
                }
            }
            job->started = job->done = searched;
            job->held_len = job->decoded.size();
            // Room for the search's own copy (a Type 1 form) counted in advance.
            job->held = (job->jpeg_body ? 2 : 1) * job->comp.size() + 2 * job->decoded.size();
            // Room first: the window of streams, then the bytes held.
            while (!jobs_.empty() && (jobs_.size() >= JOB_WINDOW || job_bytes_ + job->held > JOB_BYTES_MAX))
                if (DriverResult r = emit_front()) return r;
            job_bytes_ += job->held;
            const uint64_t end = body_at + (job->large ? job->stream_len : job->comp.size());
            covered_ = end;
            {
                std::lock_guard<std::mutex> lock(mu_);
                jobs_.push_back(std::move(job));
            }
            work_cv_.notify_one();
            if (end > pos + got) {
                next = end;
                break;
            }
            i = static_cast<size_t>(end - pos) - 1;
        }
        if (got < SCAN_WINDOW && next >= pos + got) break;
        pos = next;
    }
    while (!jobs_.empty())
        if (DriverResult r = emit_front()) return r;
    // The rest of the input, whatever its length.
    for (;;) {
        size_t got = 0;
        if (!read_at(input_, size_, copy_buf_.get(), COPY_BLOCK, got)) return RESULT_READ_ERROR;
        if (got == 0) break;
        crc_ = archive_crc64(copy_buf_.get(), got, crc_);
        sections_[SECTION_LITERAL].writer.write(copy_buf_.get(), got);
        literal_pending_ += got;
        size_ += got;
    }
    StreamRecord end;
    end.literal_before = literal_pending_;
    record_buf_.clear();
    record_encode(end, record_buf_);
    sections_[SECTION_RECORDS].writer.write(record_buf_.data(), record_buf_.size());
    return RESULT_OK;
}

DriverResult to_driver_result(LzmaResult r) {
    switch (r) {
        case LZMA_SECTION_OK: return RESULT_OK;
        case LZMA_SECTION_NO_MEMORY: return RESULT_NO_MEMORY;
        case LZMA_SECTION_READ:
        case LZMA_SECTION_WRITE:
        case LZMA_SECTION_BAD: return RESULT_WRITE_TEMP;
    }
    return RESULT_WRITE_TEMP;
}

// One chunk of one section on its way into the container.
struct ChunkTask {
    unsigned section = 0;
    uint64_t offset = 0;
    size_t length = 0;
    size_t prefix = 0;  // the section's bytes before offset that prime the encoder
    bool last = false;  // the section's last part, which ends its stream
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

    // Runs on `threads` threads, this one among them; stored[i] gets section i's bytes. When
    // memory runs out with more than one, the chunks not yet written go on with half as many,
    // down to this thread alone.
    DriverResult run(unsigned threads, uint64_t* stored, uint32_t* crcs) {
        for (;;) {
            failure_ = RESULT_OK;
            next_task_ = next_write_;
            const unsigned ran = run_once(threads);
            if (failure_ != RESULT_NO_MEMORY || ran == 1) break;
            threads = ran / 2;
        }
        for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
            stored[i] = stored_[i];
            crcs[i] = crcs_[i];
        }
        return failure_;
    }

private:
    // The threads that ran, this one included.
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
        return to_driver_result(lzma_primed_compress(in.data(), t.prefix, in.data() + t.prefix, t.length, plan.coding,
                                                     plan.tuning, t.last, out));
    }

    void work() {
        std::vector<uint8_t> in, out;
        for (;;) {
            size_t index;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (next_task_ == tasks_.size() || failure_ != RESULT_OK) return;
                index = next_task_++;
            }
            const ChunkTask& t = tasks_[index];
            DriverResult r;
            try {
                r = compress(t, in, out);
            } catch (const std::bad_alloc&) {
                r = RESULT_NO_MEMORY;
            }
            std::unique_lock<std::mutex> lock(mu_);
            // A failure stops the others at once; run() goes on from the first chunk not written.
            if (r != RESULT_OK) {
                if (failure_ == RESULT_OK) failure_ = r;
                written_cv_.notify_all();
                return;
            }
            // Written in order: each waits for the chunks before it, so at most one chunk per
            // thread is held.
            written_cv_.wait(lock, [&] { return next_write_ == index || failure_ != RESULT_OK; });
            if (failure_ != RESULT_OK) return;
            if (!out.empty() && std::fwrite(out.data(), 1, out.size(), out_) != out.size()) {
                failure_ = RESULT_WRITE_OUTPUT;
                written_cv_.notify_all();
                return;
            }
            stored_[t.section] += out.size();
            crcs_[t.section] = lzma_crc32(out.data(), out.size(), crcs_[t.section]);
            ++next_write_;
            data_written_ += t.length;
            // Under mu_, so that the calls from the writing threads come one after another.
            if (progress_ && data_total_)
                progress_->advance(progress_from_ + static_cast<uint64_t>(static_cast<double>(progress_span_) *
                                                                          static_cast<double>(data_written_) /
                                                                          static_cast<double>(data_total_)));
            written_cv_.notify_all();
        }
    }

    FILE* const out_;
    const std::vector<ChunkTask>& tasks_;
    SectionOut* const sections_;
    const SectionPlan* const plans_;
    ProgressHook* progress_ = nullptr;
    uint64_t progress_from_ = 0, progress_span_ = 0, data_total_ = 0;
    // All below under mu_, but read_mu_ that orders the reads of the sections' files.
    std::mutex mu_, read_mu_;
    std::condition_variable written_cv_;
    size_t next_task_ = 0, next_write_ = 0;
    uint64_t data_written_ = 0;
    uint64_t stored_[ARCHIVE_SECTION_COUNT] = {};
    uint32_t crcs_[ARCHIVE_SECTION_COUNT] = {};
    DriverResult failure_ = RESULT_OK;
};

DriverResult ArchiveSplit::write_container() {
    ArchiveHeader h;
    h.original_size = size_;
    h.original_crc64 = crc_;
    SectionPlan plans[ARCHIVE_SECTION_COUNT];
    uint64_t most_memory = 1;
    std::vector<ChunkTask> tasks;
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        if (!sections_[i].writer.flush()) return RESULT_WRITE_TEMP;
        const uint64_t size = sections_[i].writer.written();
        plans[i] = plan_for(i, size);
        const LzmaCoding& c = plans[i].coding;
        most_memory = std::max(most_memory, part_memory(plans[i]));
        SectionEntry& e = h.sections[i];
        e = SectionEntry{static_cast<uint8_t>(i), c.dict, 0, size};
        e.coder = CODER_LZMA2;
        e.lc = c.lc;
        e.lp = c.lp;
        e.pb = c.pb;
        // A section that fits its dictionary is one part; a larger one is cut into parts that
        // each see the rest of the dictionary before them.
        const uint64_t part = size <= c.dict ? std::max<uint64_t>(size, 1) : PART_SIZE;
        uint64_t at = 0;
        do {
            const uint64_t n = std::min(size - at, part);
            const uint64_t prefix = std::min<uint64_t>(at, c.dict - std::min<uint64_t>(c.dict, part));
            tasks.push_back(ChunkTask{i, at, static_cast<size_t>(n), static_cast<size_t>(prefix), at + n == size});
            at += n;
        } while (at < size);
    }
    // The header goes last, once the sizes are known; the chunks follow its place.
    const size_t header_size = archive_header_size(h.version);
    uint8_t header[ARCHIVE_HEADER_SIZE_MAX];
    archive_header_encode(h, header);
    if (std::fwrite(header, 1, header_size, output_) != header_size) return RESULT_WRITE_OUTPUT;
    const unsigned by_memory = static_cast<unsigned>(std::max<uint64_t>(1, ENCODER_MEMORY_MAX / most_memory));
    ChunkWriter writer(output_, tasks, sections_, plans);
    writer.set_progress(progress_, size_ / 2, size_);
    uint64_t stored[ARCHIVE_SECTION_COUNT] = {};
    uint32_t crcs[ARCHIVE_SECTION_COUNT] = {};
    if (DriverResult r = writer.run(std::min(threads_, by_memory), stored, crcs)) return r;
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        h.sections[i].stored_size = stored[i];
        h.sections[i].stored_crc32 = crcs[i];
    }
    archive_header_encode(h, header);
    if (platform_seek(output_, 0) != 0 || std::fwrite(header, 1, header_size, output_) != header_size ||
        platform_seek_end(output_) != 0)
        return RESULT_WRITE_OUTPUT;
    return RESULT_OK;
}

DriverResult ArchiveSplit::run() {
    window_.reset(new (std::nothrow) uint8_t[SCAN_WINDOW]);
    copy_buf_.reset(new (std::nothrow) uint8_t[COPY_BLOCK]);
    if (!window_ || !copy_buf_) return RESULT_NO_MEMORY;
    for (auto& s : sections_) {
        s.file.reset(platform_create_temp_file());
        if (!s.file) return RESULT_TEMP_FILES;
        if (!s.writer.open(s.file.get())) return RESULT_NO_MEMORY;
    }
    workers_.reserve(threads_ - 1);
    for (unsigned i = 1; i < threads_; ++i) {
        // Fewer workers: the same container, later.
        try {
            workers_.emplace_back([this] { worker(); });
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    const DriverResult scanned = scan();
    stop_workers();
    if (scanned != RESULT_OK) return scanned;
    for (auto& s : sections_)
        if (s.writer.failed()) return RESULT_WRITE_TEMP;
    // What the streams in flight held goes to the encoders.
    window_.reset();
    free_jobs_.clear();
    platform_release_free_memory();
    return write_container();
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
            ArchiveSplit split(input, output, o, coder_slots_for(input, o), counts);
            return split.run();
        },
        [&] { return std::fflush(output) == 0 && platform_seek(output, 0) == 0 ? RESULT_OK : RESULT_WRITE_OUTPUT; });
}
