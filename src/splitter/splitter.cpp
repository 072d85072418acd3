// splitter.cpp - the PDF to container direction: driver loop and temporary sections
#include "splitter/splitter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "codecs/work_pool.h"
#include "container/container.h"
#include "container/section_pipe.h"
#include "platform/platform.h"
#include "splitter/capture.h"
#include "splitter/scanner.h"
#include "splitter/ordered_output.h"

bool SplitContext::allocate(SplitOutput& output) {
    stream_buf.reset(new (std::nothrow) uint8_t[STREAM_BUF_SIZE + 1]);
    decoded_buf.reset(new (std::nothrow) uint8_t[DECODED_BUF_SIZE]);
    scan.stream_buf = stream_buf.get();
    scan.stream_len = 0;
    scan.input = &input;
    scan.out = &output;
    return stream_buf && decoded_buf;
}

void input_find_each(FILE* input, const char* const* needles, size_t count, bool* found, bool& read_error) {
    size_t longest = 1, missing = count;
    for (size_t k = 0; k < count; ++k) {
        longest = std::max(longest, std::strlen(needles[k]));
        found[k] = false;
    }
    std::vector<char> block(FILE_BUFFER_SIZE + longest);
    size_t carried = 0;
    read_error = false;
    while (missing > 0) {
        const size_t got = std::fread(block.data() + carried, 1, FILE_BUFFER_SIZE, input);
        const size_t avail = carried + got;
        for (size_t k = 0; k < count; ++k) {
            const size_t n = std::strlen(needles[k]);
            for (size_t i = 0; !found[k] && i + n <= avail;) {
                const void* hit = std::memchr(block.data() + i, needles[k][0], avail - n + 1 - i);
                if (!hit) break;
                i = static_cast<size_t>(static_cast<const char*>(hit) - block.data());
                if (std::memcmp(block.data() + i, needles[k], n) == 0) {
                    found[k] = true;
                    --missing;
                }
                ++i;
            }
        }
        if (got == 0) {
            read_error = std::ferror(input) != 0;
            return;
        }
        // Keep the tail so that a match across two blocks is found.
        carried = std::min(avail, longest - 1);
        std::memmove(block.data(), block.data() + avail - carried, carried);
    }
}

bool input_contains(FILE* input, const char* needle, bool& read_error) {
    bool found = false;
    input_find_each(input, &needle, 1, &found, read_error);
    return found;
}

namespace {

DriverResult scan_stream_dicts(SplitContext& ctx, uint32_t& error_offset) {
    ScanState& s = ctx.scan;
    for (;;) {
        ctx.out().poll();
        const ScanResult scanned = scan_find_stream_dict(s);
        // The offset of cur_ch while neither lookahead character is at the end.
        error_offset = static_cast<uint32_t>(ctx.input.consumed() - 2);
        if (ctx.text.failed() || ctx.raw.failed() || ctx.decoded.failed() || ctx.commands.failed())
            return RESULT_WRITE_TEMP;
        // Stored as they are, the raw and command sections alone can settle it long before the end.
        if (!container_fits(0, ctx.cmd.raw_length, 0, ctx.commands.written())) return RESULT_TOO_LARGE;
        switch (scanned) {
            case SCAN_PLAIN_DICT: continue;
            case SCAN_DONE: return RESULT_OK;
            case SCAN_DICT_UNTERMINATED: return RESULT_CORRUPTED;
            case SCAN_STREAM: break;
        }
        switch (capture_supported_body(ctx)) {
            case CAPTURE_DONE: break;
            case CAPTURE_UNTERMINATED: return RESULT_CORRUPTED;
            case CAPTURE_NO_MEMORY: return RESULT_NO_MEMORY;
            case CAPTURE_UNDECODABLE:
                // The only test for encryption: the first body handed to transcoding failed.
                return ctx.supported_streams == 1 ? RESULT_ENCRYPTED : RESULT_CORRUPTED;
        }
    }
}

void no_progress(uint64_t) {}

// Compresses the finished text section into its own file, on a worker of its own when
// threaded, so that it overlaps the last blocks of the decoded section as far as the budget
// for sorts allows; else (or when the worker cannot be had) on the calling thread in finish().
class TextCompressor {
public:
    void start(FILE* text, uint64_t length, FILE* destination, bool threaded, SortBudget& budget) {
        task_.text = text;
        task_.length = length;
        task_.destination = destination;
        task_.budget = &budget;
        if (threaded) pool_.start(1);
        pool_.submit(task_);
    }
    SectionResult finish(uint64_t& size) {
        Alone own;
        if (pool_.wait(task_, own) != TASK_DONE) return SECTION_NO_MEMORY;
        size = task_.size;
        return task_.result;
    }

private:
    struct Alone {};
    // Set before submit(); result and size written by the thread that runs it and read after
    // wait() (the pool's mutex orders both).
    struct Task : PoolTask {
        FILE* text = nullptr;
        FILE* destination = nullptr;
        uint64_t length = 0;
        SortBudget* budget = nullptr;
        SectionResult result = SECTION_OK;
        uint64_t size = 0;
        TaskResult run(Alone&) {
            // Its blocks are sorted one after the other; each takes at most one block's share.
            const uint64_t share = std::min<uint64_t>(length, SORT_FULL_BLOCK_BYTES);
            budget->acquire(share);
            result = platform_seek(text, 0) != 0 ? SECTION_SOURCE_SHORT
                                                 : section_compress(text, destination, length, size, no_progress);
            budget->release(share);
            return TASK_DONE;
        }
    };
    Task task_;
    WorkPool<Task, Alone> pool_{CALLER_HELPS};  // after the task: ends before it
};

DriverResult scan_input(SplitContext& ctx, uint32_t& error_offset) {
    const DriverResult result = scan_stream_dicts(ctx, error_offset);
    // Also on failure: an internal error of an earlier stream's search comes first.
    ctx.out().finish();
    return result;
}

}  // namespace

namespace {

DriverResult split_once(FILE* input, FILE* output, uint32_t& error_offset, const DriverOptions& options) {
    error_offset = 0;
    // The decoded section is compressed while the scan goes on; the text section, whose
    // data come in small pieces, at the end beside the decoded section's last blocks. One
    // block sorted at a time during the scan keeps the memory small.
    enum { TEXT, TEXT_BZ, RAW, DECODED_BZ, COMMANDS, FILE_COUNT };
    FilePtr files[FILE_COUNT];
    if (!create_temp_files(files, FILE_COUNT)) return RESULT_TEMP_FILES;

    SplitContext ctx;
    SortBudget sort_budget(SORT_BUDGET_BYTES);
    const bool threaded = options.threads != 1;
    const std::unique_ptr<SectionCompressor> decoded_bz =
        start_section_compressor(files[DECODED_BZ].get(), threaded, &sort_budget);
    FileSink text_file(files[TEXT].get()), raw_file(files[RAW].get());
    // The searches go to workers when at least one starts; the bytes are the same without.
    std::unique_ptr<OrderedOutput> ordered;
    // One core for the scan and one for the decoded section's compressor, at most four
    // searches beside them; each worker's deflate state takes about half a megabyte.
    if (const unsigned workers = workers_allowed(options, workers_for_machine(2, 4))) {
        ordered = std::make_unique<OrderedOutput>(ctx.text, ctx.raw, ctx.decoded, ctx.cmd, text_file, raw_file,
                                                  workers);
        if (!ordered->threaded()) ordered.reset();
    }
    InlineOutput inline_output(ctx.text, ctx.raw, ctx.decoded, ctx.cmd);
    SplitOutput& out = ordered ? static_cast<SplitOutput&>(*ordered) : inline_output;
    if (!decoded_bz || !ctx.input.open(input) ||
        !ctx.text.open(ordered ? ordered->text_sink() : &text_file) ||
        !ctx.raw.open(ordered ? ordered->raw_sink() : &raw_file) || !ctx.decoded.open(decoded_bz.get()) ||
        !ctx.commands.open(files[COMMANDS].get()) || !ctx.allocate(out) || (!ordered && !inline_output.allocate()))
        return RESULT_NO_MEMORY;
    cmd_reset(ctx.cmd, ctx.commands);

    // A signature covers every byte of the file, so a signed PDF keeps its streams as found.
    // Only a file that names an encryption dictionary can have streams that fail to decode
    // because they are encrypted.
    static const char* const markers[] = {"/ByteRange", "/Encrypt"};
    bool found[2] = {false, false}, read_error = false;
    input_find_each(input, markers, 2, found, read_error);
    if (read_error || platform_seek(input, 0) != 0) return RESULT_READ_ERROR;
    ctx.transcoding_allowed = !found[0];
    ctx.encryption_named = found[1];
    ctx.input.reset();
    ctx.input.set_consumed(0);
    ctx.input.set_progress(options.progress);

    scan_advance(ctx.scan);
    scan_advance(ctx.scan);
    ctx.supported_streams = 0;
    ctx.recode_all = options.recode_all;

    const DriverResult result = scan_input(ctx, error_offset);
    cmd_finish(ctx.cmd);
    if (ctx.input.error()) return RESULT_READ_ERROR;
    // The decoded section stops taking data when its compressor runs out of memory.
    if (result == RESULT_WRITE_TEMP && decoded_bz->out_of_memory()) return RESULT_NO_MEMORY;
    if (result != RESULT_OK) return result;

    if (!ctx.text.flush() || !ctx.raw.flush() || !ctx.decoded.flush() || !ctx.commands.flush() ||
        std::fflush(files[TEXT].get()) != 0 || std::fflush(files[RAW].get()) != 0)
        return decoded_bz->out_of_memory() ? RESULT_NO_MEMORY : RESULT_WRITE_TEMP;
    // The workers' memory, and what the scan held back, go before the last sorts take theirs.
    ctx.scan.out = nullptr;
    ordered.reset();
    platform_release_free_memory();
    // The text section is compressed beside the decoded section's last blocks.
    TextCompressor text_bz;
    text_bz.start(files[TEXT].get(), text_file.bytes(), files[TEXT_BZ].get(), threaded, sort_budget);
    CompressedSection text{files[TEXT_BZ].get(), 0}, decoded{files[DECODED_BZ].get(), 0};
    const SectionResult decoded_result = decoded_bz->finish(decoded.size);
    const SectionResult text_result = text_bz.finish(text.size);
    if (text_result == SECTION_NO_MEMORY || decoded_result == SECTION_NO_MEMORY) return RESULT_NO_MEMORY;
    if (decoded_result != SECTION_OK || text_result != SECTION_OK || std::fflush(text.file) != 0 ||
        std::fflush(decoded.file) != 0)
        return RESULT_WRITE_TEMP;
    Trailer pdf;
    pdf.pdf_length = ctx.cmd.pdf_length;
    pdf.pdf_crc = ctx.cmd.pdf_crc;
    return container_assemble(text, decoded, files[RAW].get(), raw_file.bytes(), files[COMMANDS].get(),
                           ctx.commands.written(), pdf, output);
}

}  // namespace

DriverResult split_pdf(FILE* input, FILE* output, uint32_t& error_offset, const DriverOptions& options) {
    // The container is written last, so a failed try leaves the output empty.
    return with_one_thread_fallback(
        options, [&](const DriverOptions& o) { return split_once(input, output, error_offset, o); },
        [&] { return platform_seek(input, 0) == 0 ? RESULT_OK : RESULT_READ_ERROR; });
}
