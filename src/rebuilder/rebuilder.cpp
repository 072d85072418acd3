// rebuilder.cpp - the container to PDF direction: unpacking and the command interpreter
#include "rebuilder/rebuilder.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "codecs/codec_dispatch.h"
#include "codecs/internal_error.h"
#include "codecs/search_pool.h"
#include "container/commands.h"
#include "container/container.h"
#include "container/trailer.h"
#include "platform/platform.h"

namespace {

// Why a run came up short: the section ended (damage) or a file failed.
DriverResult short_run(const ByteReader& section, const ByteWriter& output, const ByteReader& container) {
    if (output.failed()) return RESULT_WRITE_OUTPUT;
    if (section.error()) return RESULT_WRITE_TEMP;
    if (container.error()) return RESULT_READ_ERROR;
    return RESULT_CORRUPTED;
}

// One recorded stream on its way back to its stored length of bytes.
struct RecodeJob {
    std::unique_ptr<uint8_t[]> decoded;   // REBUILD_DECODED_BUF_SIZE bytes
    std::unique_ptr<uint8_t[]> encoding;  // REBUILD_RECODE_BUF_SIZE bytes: the bytes to write
    SearchJob search;
    unsigned stored_setting = 0;  // the setting the splitter's search ended at
};

// A command record read ahead of the output, with what it needs to be carried out.
struct Ahead {
    enum Kind { COPY_TEXT, COPY_RAW, RECODE, END, FAIL, UNKNOWN_KIND } kind;
    uint32_t len = 0;
    DriverResult fail = RESULT_OK;
    RecodeJob* job = nullptr;
};

// Reads the next record; a damaged record becomes FAIL (or UNKNOWN_KIND), reported when the
// output reaches it, so that errors come out in the order of the records.
Ahead read_record(RebuildContext& ctx, std::vector<RecodeJob*>& free_jobs) {
    int k = ctx.commands.get();
    if (k < 0) {
        if (ctx.commands.error()) return {Ahead::FAIL, 0, RESULT_READ_ERROR};
        k = 0xFF;  // a command section without its end marker
    }
    if (k == OP_END) return {Ahead::END};
    const unsigned op = kind_op(static_cast<unsigned>(k));
    if (op != OP_TEXT && op != OP_RAW && op != OP_RECODE) return {Ahead::UNKNOWN_KIND};

    uint32_t n = 0;
    if (!read_packed_length(ctx.commands, n))
        return {Ahead::FAIL, 0, ctx.commands.error() ? RESULT_READ_ERROR : RESULT_CORRUPTED};
    if (op != OP_RECODE) return {op == OP_TEXT ? Ahead::COPY_TEXT : Ahead::COPY_RAW, n};

    uint32_t decoded_len = 0;
    if (!read_packed_length(ctx.commands, decoded_len))
        return {Ahead::FAIL, 0, ctx.commands.error() ? RESULT_READ_ERROR : RESULT_CORRUPTED};
    if (n > REBUILD_RECODE_BUF_SIZE || decoded_len > REBUILD_DECODED_BUF_SIZE) return {Ahead::FAIL, 0, RESULT_CORRUPTED};
    RecodeJob* job = free_jobs.back();
    if (ctx.decoded.read(job->decoded.get(), decoded_len) != decoded_len)
        return {Ahead::FAIL, 0, ctx.decoded.error() ? RESULT_WRITE_TEMP : RESULT_CORRUPTED};
    free_jobs.pop_back();
    // The stored setting only names the family: the search restarts at its first
    // setting, exactly as the splitter's did.
    job->stored_setting = kind_setting(static_cast<unsigned>(k));
    job->search.family = setting_family_of(job->stored_setting);
    job->search.data = job->decoded.get();
    job->search.data_len = decoded_len;
    job->search.limit = n;
    job->search.encoding = job->encoding.get();
    return {Ahead::RECODE, n, RESULT_OK, job};
}

// Records read ahead at most, and streams searched ahead at most per worker.
constexpr size_t MAX_AHEAD = 1024;
constexpr unsigned JOBS_PER_WORKER = 2;

}  // namespace

DriverResult run_commands(RebuildContext& ctx) {
    const unsigned threads = ctx.threads;
    // Jobs are declared before the workers, so the workers stop before the jobs go away.
    std::vector<std::unique_ptr<RecodeJob>> jobs;
    std::vector<RecodeJob*> free_jobs;
    const unsigned job_count = threads == 0 ? 1 : threads * JOBS_PER_WORKER;
    for (unsigned i = 0; i < job_count; ++i) {
        auto job = std::make_unique<RecodeJob>();
        job->decoded.reset(new (std::nothrow) uint8_t[REBUILD_DECODED_BUF_SIZE]);
        job->encoding.reset(new (std::nothrow) uint8_t[REBUILD_RECODE_BUF_SIZE]);
        if (!job->decoded || !job->encoding) break;
        free_jobs.push_back(job.get());
        jobs.push_back(std::move(job));
    }
    SearchPool pool(jobs.size() > 1 ? threads : 0, REBUILD_RECODE_BUF_SIZE);
    if (jobs.empty() || !pool.ready()) return RESULT_NO_MEMORY;

    std::deque<Ahead> ahead;
    bool reading = true;
    for (;;) {
        // Without workers nothing is gained by reading ahead.
        while (reading && ahead.size() < MAX_AHEAD && !free_jobs.empty() && (pool.workers() > 0 || ahead.empty())) {
            ahead.push_back(read_record(ctx, free_jobs));
            const Ahead& a = ahead.back();
            if (a.kind == Ahead::RECODE) pool.submit(&a.job->search);
            if (a.kind != Ahead::COPY_TEXT && a.kind != Ahead::COPY_RAW && a.kind != Ahead::RECODE) reading = false;
        }
        const Ahead a = ahead.front();
        ahead.pop_front();
        if (a.kind == Ahead::END) return ctx.output.flush() ? RESULT_OK : RESULT_WRITE_OUTPUT;
        if (ctx.output.failed()) return RESULT_WRITE_OUTPUT;
        switch (a.kind) {
            case Ahead::COPY_TEXT:
            case Ahead::COPY_RAW: {
                ByteReader& section = a.kind == Ahead::COPY_TEXT ? ctx.text : ctx.raw;
                if (copy_bytes(section, ctx.output, a.len) != a.len) return short_run(section, ctx.output, ctx.commands);
                break;
            }
            case Ahead::RECODE: {
                const SearchJob& search = a.job->search;
                pool.wait(&a.job->search);
                if (search.internal != INTERNAL_NONE) internal_error(search.internal);
                // Nothing fitting means another encoder or a tampered record: the bytes that
                // would be written are not an encoding of the stream. Only zlib can make a
                // Flate stream differ, and only in a container whose CRC matched; whether the
                // rest of the PDF comes out as it was decides between the two.
                const bool flate = search.family.first == FLATE_FIRST_SETTING;
                uint32_t encoded_len = search.encoded_len;
                if (search.result != CODEC_OK) {
                    if (!flate || !ctx.verified) return RESULT_CORRUPTED;
                    ctx.flate_unfit = true;
                    encoded_len = 0;
                }
                std::memset(a.job->encoding.get() + encoded_len, ' ', a.len - encoded_len);
                ctx.output.write(a.job->encoding.get(), a.len);
                if (flate && search.setting != a.job->stored_setting) ctx.flate_moved = true;
                free_jobs.push_back(a.job);
                break;
            }
            case Ahead::FAIL: return a.fail;
            case Ahead::UNKNOWN_KIND: return RESULT_CORRUPTED;
            case Ahead::END: break;
        }
    }
}

namespace {

DriverResult unpack_result(UnpackResult r) {
    switch (r) {
        case UNPACK_OK: break;
        case UNPACK_CORRUPTED: return RESULT_CORRUPTED;
        case UNPACK_READ_ERROR: return RESULT_READ_ERROR;
        case UNPACK_TEMP_ERROR: return RESULT_WRITE_TEMP;
        case UNPACK_NO_MEMORY: return RESULT_NO_MEMORY;
    }
    return RESULT_OK;
}

// Whether the PDF and the unpacked sections fit the free space of their file systems:
// RESULT_NO_SPACE when they do not, RESULT_WRITE_TEMP when the sections do not and there is
// no disk under the output to tell of (a test writes to the null device).
DriverResult space_for(const ContainerSurvey& survey, FILE* output, FILE* temp) {
    const uint64_t temps = survey.text_total + survey.raw_total + survey.decoded_total;
    uint64_t out_free = 0, out_fs = 0, temp_free = 0, temp_fs = 0;
    // What the system cannot tell refuses nothing: the writes still report a full disk.
    const bool out_known = platform_free_space(output, out_free, out_fs);
    const bool temp_known = platform_free_space(temp, temp_free, temp_fs);
    if (out_known && survey.pdf_length > out_free) return RESULT_NO_SPACE;
    if (!temp_known) return RESULT_OK;
    if (!out_known) return temps <= temp_free ? RESULT_OK : RESULT_WRITE_TEMP;
    return temps <= (out_fs == temp_fs ? out_free - survey.pdf_length : temp_free) ? RESULT_OK : RESULT_NO_SPACE;
}

}  // namespace

namespace {

// Whether the PDF written is the one the container was made from, and if not, why: another
// zlib only where nothing else explains it. The trailer has only the whole PDF's CRC; a zlib
// that makes the choice the splitter's made for every Flate stream (its search ends at the
// setting recorded) is taken for the same, so only one that chooses otherwise somewhere, or
// finds no setting at all, can explain a PDF that came out wrong.
DriverResult check_rebuilt(const Trailer& t, const RebuildContext& ctx) {
    const bool pdf_ok = !ctx.flate_unfit && ctx.output.written() == t.pdf_length && ctx.output.crc() == t.pdf_crc;
    return pdf_ok ? RESULT_OK : ctx.flate_unfit || ctx.flate_moved ? RESULT_OTHER_ZLIB : RESULT_CORRUPTED;
}

DriverResult rebuild_once(FILE* input, FILE* output, const DriverOptions& options, bool* unchecked) {
    // Everything the records promise is known before a byte is unpacked or written.
    ContainerSurvey survey;
    DriverResult r = unpack_result(container_survey(input, survey));
    if (r != RESULT_OK) return r;

    FilePtr files[3];
    if (!create_temp_files(files, 3)) return RESULT_TEMP_FILES;
    r = space_for(survey, output, files[0].get());
    if (r != RESULT_OK) return r;

    r = unpack_result(container_unpack(input, survey, files[0].get(), files[1].get(), files[2].get()));
    if (r != RESULT_OK) return r;

    RebuildContext ctx;
    // The command interpreter is busy all along; at most eight searches run ahead of it.
    ctx.threads = workers_allowed(options, workers_for_machine(1, 8));
    ctx.verified = survey.has_trailer;
    if (!ctx.commands.open(input) || !ctx.text.open(files[0].get()) || !ctx.raw.open(files[1].get()) ||
        !ctx.decoded.open(files[2].get()) || !ctx.output.open(output))
        return RESULT_NO_MEMORY;
    ctx.output.set_progress(options.progress);
    ctx.output.track_crc();
    r = run_commands(ctx);
    if (r != RESULT_OK) return r;
    if (!survey.has_trailer) {
        if (unchecked) *unchecked = true;
        return RESULT_OK;
    }
    return check_rebuilt(survey.trailer, ctx);
}

}  // namespace

DriverResult rebuild_pdf(FILE* input, FILE* output, const DriverOptions& options, bool* unchecked) {
    if (unchecked) *unchecked = false;
    // What a failed try wrote is a prefix of the same PDF, which the next writes whole over it.
    return with_one_thread_fallback(
        options, [&](const DriverOptions& o) { return rebuild_once(input, output, o, unchecked); },
        [&] { return std::fflush(output) == 0 && platform_seek(output, 0) == 0 ? RESULT_OK : RESULT_WRITE_OUTPUT; });
}

