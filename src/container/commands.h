// commands.h - command stream writer and reader
#pragma once
#include <cstdint>

#include "container/byte_stream.h"
#include "container/format.h"

// One pending record; text runs merge into it until a record of another kind begins.
struct CmdWriter {
    uint8_t pending_kind = 0;
    uint32_t pending_len = 0;
    uint32_t pending_decoded_len = 0;
    ByteWriter* out = nullptr;
    // The PDF the records rebuild to, as far as they are written: each record's CRC is
    // folded in when the record is, so that it holds in record order whatever the threads do.
    uint32_t pending_crc = 0;
    uint32_t pdf_crc = 0;
    uint64_t pdf_length = 0;
    uint64_t raw_length = 0;  // what the raw records written take of the raw section
};

void cmd_reset(CmdWriter& cmd, ByteWriter& out);
// OP_TEXT merges into a pending OP_TEXT (a run that would pass PACKED_LENGTH_MAX starts a
// new record instead); OP_TEXT otherwise and OP_RAW flush and become pending; other kinds
// are ignored. crc: the CRC-32 of the `length` bytes that the rebuild writes for it.
void cmd_add(CmdWriter& cmd, uint8_t kind, uint32_t length, uint32_t crc);
// The same, with the CRC taken of `bytes`.
void cmd_add_bytes(CmdWriter& cmd, uint8_t kind, const uint8_t* bytes, uint32_t length);
void cmd_set_recode(CmdWriter& cmd, uint8_t kind, uint32_t stored_length, uint32_t decoded_length, uint32_t crc);
void cmd_flush(CmdWriter& cmd);
void cmd_finish(CmdWriter& cmd);

// value must not exceed PACKED_LENGTH_MAX.
void write_packed_length(ByteWriter& out, uint32_t value);
// false when the data end inside the length.
bool read_packed_length(ByteReader& in, uint32_t& value);
