// bench_scanner.cpp - the scanner's literal copy: input file to text section, no dictionary met
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_data.h"
#include "container/byte_stream.h"
#include "container/commands.h"
#include "splitter/scanner.h"
#include "splitter/split_context.h"

namespace {

constexpr uint64_t LITERAL_BYTES = 32u << 20;

struct ScratchFile {
    FILE* file = std::tmpfile();
    ScratchFile() {
        if (file != nullptr) std::setvbuf(file, nullptr, _IOFBF, FILE_BUFFER_SIZE);
    }
    ~ScratchFile() {
        if (file != nullptr) std::fclose(file);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
};

// Input, text section and command section as the splitter sets them up; the input is made once
// and stays in the page cache, so the figure is the scanner's and the stdio layers' own cost.
void BM_ScanLiteralCopy(benchmark::State& state) {
    static ScratchFile input;
    static bool written = false;
    if (input.file == nullptr) {
        state.SkipWithError("tmpfile failed");
        return;
    }
    if (!written) {
        const Bytes text = literal_text(LITERAL_BYTES);
        std::fwrite(text.data(), 1, text.size(), input.file);
        std::fflush(input.file);
        written = true;
    }
    ScratchFile text_file;
    ScratchFile cmd_file;
    if (text_file.file == nullptr || cmd_file.file == nullptr) {
        state.SkipWithError("tmpfile failed");
        return;
    }
    Bytes stream_buf(STREAM_BUF_SIZE + 1);
    ByteReader reader;
    ByteWriter text, raw, decoded;
    ByteWriter commands;
    CmdWriter cmd;
    InlineOutput out(text, raw, decoded, cmd);
    for (auto _ : state) {
        std::rewind(input.file);
        std::rewind(text_file.file);
        std::rewind(cmd_file.file);
        reader.open(input.file);
        text.open(text_file.file);
        commands.open(cmd_file.file);
        cmd_reset(cmd, commands);
        ScanState s;
        s.stream_buf = stream_buf.data();
        s.input = &reader;
        s.out = &out;
        scan_advance(s);
        scan_advance(s);
        const ScanResult r = scan_find_stream_dict(s);
        cmd_finish(cmd);
        if (r != SCAN_DONE || !text.flush() || !commands.flush() || text.written() != LITERAL_BYTES) {
            state.SkipWithError("the scan did not copy the whole input as text");
            return;
        }
    }
    set_bytes_per_iteration(state, LITERAL_BYTES);
    state.SetLabel("32 MB of page-content text, no \"<<\"");
}

}  // namespace

BENCHMARK(BM_ScanLiteralCopy)->Unit(benchmark::kMillisecond);
