// split_context.h - the state of one PDF to container conversion
#pragma once
#include <cstdint>
#include <memory>

#include "container/byte_stream.h"
#include "container/commands.h"
#include "container/format.h"
#include "splitter/split_output.h"

constexpr int SCAN_EOF = 1000;
// A capture holds at most what a recoded stream may store.
constexpr uint32_t STREAM_BUF_SIZE = RECODE_STORED_MAX;
constexpr uint32_t RECODE_BUF_SIZE = RECODE_STORED_MAX;
constexpr uint32_t DECODED_BUF_SIZE = RECODE_DECODED_MAX;
constexpr uint32_t ENDSTREAM_LEN = 9;
inline const uint8_t ENDSTREAM[ENDSTREAM_LEN] = {'e', 'n', 'd', 's', 't', 'r', 'e', 'a', 'm'};

// The scanner's two-character lookahead and capture buffer. The buffer has one spare
// byte beyond STREAM_BUF_SIZE for the NUL that the dictionary test needs.
struct ScanState {
    int cur_ch = SCAN_EOF;
    int next_ch = SCAN_EOF;
    uint8_t* stream_buf = nullptr;
    uint32_t stream_len = 0;
    // Where the captured dictionary's closer ends; meaningful unless stream_buf_overflow.
    uint32_t dict_end = 0;
    // Set when the current capture outgrew stream_buf; its leading part has then
    // already gone to the text section and it can no longer be a supported dictionary.
    bool stream_buf_overflow = false;
    ByteReader* input = nullptr;
    SplitOutput* out = nullptr;
};

struct SplitContext {
    ByteReader input;
    ByteWriter text;     // text section
    ByteWriter raw;      // raw section
    ByteWriter decoded;  // decoded section
    ByteWriter commands; // command section
    CmdWriter cmd;
    ScanState scan;
    std::unique_ptr<uint8_t[]> stream_buf;
    std::unique_ptr<uint8_t[]> decoded_buf;
    uint32_t supported_streams = 0;
    // Off for a signed PDF: its signature covers every byte, so nothing may be re-encoded.
    bool transcoding_allowed = true;
    // The file holds "/Encrypt": a supported body that does not decode stops the conversion
    // (encrypted or corrupted). Otherwise such a body is kept as found.
    bool encryption_named = false;
    // Every Flate and LZW stream that fits is transcoded, whatever else its dictionary
    // holds, and bodies that need no decoding join the text section.
    bool recode_all = false;

    // Wires scan to the input, the output and the buffers; false when a buffer cannot be
    // allocated.
    bool allocate(SplitOutput& out);
    SplitOutput& out() { return *scan.out; }
};
