// rebuilder.cpp - the container to PDF direction: unpacking and the command interpreter
#include "rebuilder/rebuilder.h"

#include <cstring>
#include <new>

#include "codecs/codec_dispatch.h"
#include "codecs/internal_error.h"
#include "codecs/trial_pool.h"
#include "container/commands.h"
#include "container/container.h"
#include "platform/platform.h"

namespace {

// Why a run came up short: the section ended (damage) or a file failed.
DriverResult short_run(const ByteReader& section, const ByteWriter& output, const ByteReader& container) {
    if (output.failed()) return RESULT_WRITE_OUTPUT;
    if (section.error()) return RESULT_WRITE_TEMP;
    if (container.error()) return RESULT_READ_ERROR;
    return RESULT_CORRUPTED;
}

}  // namespace

DriverResult run_commands(RebuildContext& ctx) {
    std::unique_ptr<uint8_t[]> recode_buf(new (std::nothrow) uint8_t[REBUILD_RECODE_BUF_SIZE]);
    std::unique_ptr<uint8_t[]> decoded_buf(new (std::nothrow) uint8_t[REBUILD_DECODED_BUF_SIZE]);
    if (!recode_buf || !decoded_buf) internal_error(7);

    for (;;) {
        int k = ctx.commands.get();
        if (k < 0) {
            if (ctx.commands.error()) return RESULT_READ_ERROR;
            k = 0xFF;  // a command section without its end marker
        }
        if (k == OP_END) return ctx.output.flush() ? RESULT_OK : RESULT_WRITE_OUTPUT;
        if (ctx.output.failed()) return RESULT_WRITE_OUTPUT;

        const unsigned op = static_cast<unsigned>(k) & 7u;
        if (op != OP_TEXT && op != OP_RAW && op != OP_RECODE) internal_error(8);

        uint32_t n = 0;
        if (!read_packed_length(ctx.commands, n)) return ctx.commands.error() ? RESULT_READ_ERROR : RESULT_CORRUPTED;
        if (op != OP_RECODE) {
            ByteReader& section = op == OP_TEXT ? ctx.text : ctx.raw;
            if (copy_bytes(section, ctx.output, n) != n) return short_run(section, ctx.output, ctx.commands);
            continue;
        }

        const uint32_t stored = n;
        uint32_t decoded_len = 0;
        if (!read_packed_length(ctx.commands, decoded_len))
            return ctx.commands.error() ? RESULT_READ_ERROR : RESULT_CORRUPTED;
        if (stored > REBUILD_RECODE_BUF_SIZE || decoded_len > REBUILD_DECODED_BUF_SIZE) return RESULT_CORRUPTED;
        if (ctx.decoded.read(decoded_buf.get(), decoded_len) != decoded_len)
            return short_run(ctx.decoded, ctx.output, ctx.commands);

        // The stored setting only names the family: the search restarts at its first
        // setting, exactly as the splitter's did.
        const unsigned setting = static_cast<unsigned>(k) >> 3;
        const uint8_t first = setting <= LZW_LAST_SETTING ? LZW_FIRST_SETTING : FLATE_FIRST_SETTING;
        const uint8_t last = setting <= LZW_LAST_SETTING ? LZW_LAST_SETTING : FLATE_LAST_SETTING;
        uint8_t found = first;
        uint32_t len = REBUILD_RECODE_BUF_SIZE;
        // Nothing fitting means another encoder or a tampered record: the bytes that
        // would be written are not an encoding of the stream.
        if (find_setting(recode_buf.get(), len, decoded_buf.get(), decoded_len, stored, first, last, found, ctx.trials) !=
            CODEC_OK)
            return RESULT_CORRUPTED;
        // Spaces go in after the search: beyond the encoding the buffer may hold older trials.
        std::memset(recode_buf.get() + len, ' ', stored - len);
        ctx.output.write(recode_buf.get(), stored);
    }
}

DriverResult rebuild_pdf(FILE* input, FILE* output, const DriverOptions& options) {
    FilePtr files[3];
    bool all_created = true;
    for (FilePtr& f : files) {
        f.reset(platform_create_temp_file());
        if (!f) all_created = false;
    }
    if (!all_created) return RESULT_TEMP_FILES;
    for (FilePtr& f : files) std::setvbuf(f.get(), nullptr, _IOFBF, FILE_BUFFER_SIZE);

    ContainerHeader header;
    switch (container_unpack(input, files[0].get(), files[1].get(), files[2].get(), header, options.threaded)) {
        case UNPACK_OK: break;
        case UNPACK_CORRUPTED: return RESULT_CORRUPTED;
        case UNPACK_READ_ERROR: return RESULT_READ_ERROR;
        case UNPACK_TEMP_ERROR: return RESULT_WRITE_TEMP;
        case UNPACK_NO_MEMORY: return RESULT_NO_MEMORY;
    }

    RebuildContext ctx;
    TrialPool trials(options.threaded ? TrialPool::lanes_for_machine() : 1, REBUILD_RECODE_BUF_SIZE);
    ctx.trials = &trials;
    if (!ctx.commands.open(input) || !ctx.text.open(files[0].get()) || !ctx.raw.open(files[1].get()) ||
        !ctx.decoded.open(files[2].get()) || !ctx.output.open(output))
        return RESULT_NO_MEMORY;
    return run_commands(ctx);
}
