// split_output.h - where the splitter's records and section bytes go
#pragma once
#include <cstdint>
#include <memory>

#include "codecs/codec_dispatch.h"
#include "codecs/flate.h"
#include "container/byte_stream.h"
#include "container/commands.h"

// What becomes of a stream body whose filter the splitter decodes.
enum StreamFate : uint8_t {
    STREAM_DECODED = 0,  // decoded: the first setting that reproduces it decides its records
    STREAM_KEPT = 1,     // kept as found: one raw record for the body
};

// A stream body (without the keyword endstream) and, when decoded, its decoded data. The
// pointers are the caller's and need only live through the call that takes them.
struct StreamBody {
    StreamFate fate = STREAM_KEPT;
    FilterClass filter = FILTER_NONE;
    const uint8_t* body = nullptr;
    uint32_t length = 0;
    // STREAM_DECODED only: body bytes the encoded data took, and the data they decode to.
    uint32_t encoded_len = 0;
    const uint8_t* decoded = nullptr;
    uint32_t decoded_len = 0;
};

// The splitter's one output: records and bytes in the order of the input. The sections
// and the command writer are the driver's; an output only decides when they are written.
// The container is the same whichever implementation writes it.
class SplitOutput {
public:
    SplitOutput(ByteWriter& text, ByteWriter& raw, ByteWriter& decoded, CmdWriter& cmd)
        : text_(text), raw_(raw), decoded_(decoded), cmd_(cmd) {}
    virtual ~SplitOutput() = default;
    SplitOutput(const SplitOutput&) = delete;
    SplitOutput& operator=(const SplitOutput&) = delete;

    // The text section's bytes. Their record comes separately through add_text, so that a
    // literal run can be counted while it is copied and recorded once (text runs merge);
    // crc is the CRC-32 of those n bytes, for the trailer.
    ByteWriter& text() { return text_; }
    virtual void add_text(uint32_t n, uint32_t crc) = 0;
    void write_text(const uint8_t* data, uint32_t n);
    // One raw record of n bytes.
    virtual void raw(const uint8_t* data, uint32_t n) = 0;
    // The records of one stream body. A decoded stream whose search is given a bad range
    // throws INTERNAL_SEARCH_RANGE, here or at a later call.
    virtual void stream(const StreamBody& s) = 0;
    // A point between two writes where held-back output may be written.
    virtual void poll() = 0;
    // Writes everything still held back. Also called after a failure, so that an internal
    // error of an earlier stream comes first.
    virtual void finish() = 0;

protected:
    // Writes the records of a decoded stream for the outcome of its search; encoding: the
    // encoding found (encoding_len bytes), which the rebuild pads to the stored length.
    void write_search_outcome(const StreamBody& s, CodecResult search, uint8_t setting, const uint8_t* encoding,
                              uint32_t encoding_len);

    ByteWriter& text_;
    ByteWriter& raw_;
    ByteWriter& decoded_;
    CmdWriter& cmd_;
};

// Runs each search when the stream comes and writes everything at once: no threads.
class InlineOutput final : public SplitOutput {
public:
    using SplitOutput::SplitOutput;
    // The search's trial buffer and deflater; false when they cannot be allocated.
    bool allocate();

    void add_text(uint32_t n, uint32_t crc) override { cmd_add(cmd_, OP_TEXT, n, crc); }
    void raw(const uint8_t* data, uint32_t n) override;
    void stream(const StreamBody& s) override;
    void poll() override {}
    void finish() override {}

private:
    std::unique_ptr<uint8_t[]> trial_;
    std::unique_ptr<FlateArena> arena_;
};

// The search for a decoded stream's setting, from the first of its filter's family; the
// encoding is left in trial (RECODE_STORED_MAX bytes), encoding_len bytes long.
CodecResult search_stream_setting(const StreamBody& s, uint8_t* trial, uint8_t& setting, FlateArena* arena,
                                  uint32_t& encoding_len);
