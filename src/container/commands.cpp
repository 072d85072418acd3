// commands.cpp - command stream writer and reader
#include "container/commands.h"

#include "container/trailer.h"

// Turns a sequence of text, raw and recode runs into command records, and reads and writes their
// packed lengths. One record is held back as pending so that adjoining text runs can grow it;
// whatever cannot merge flushes it first, which keeps records in call order. cmd_reset must come
// first, since it sets the output, and cmd_finish last, since it flushes and writes OP_END.
void cmd_reset(CmdWriter& cmd, ByteWriter& out) {
    cmd.pending_kind = 0;
    cmd.pending_len = 0;
    cmd.pending_decoded_len = 0;
    cmd.pending_crc = 0;
    cmd.pdf_crc = 0;
    cmd.pdf_length = 0;
    cmd.raw_length = 0;
    cmd.out = &out;
}

void cmd_add(CmdWriter& cmd, uint8_t kind, uint32_t length, uint32_t crc) {
    const unsigned op = kind_op(kind);
    if (op == OP_TEXT && kind_op(cmd.pending_kind) == OP_TEXT) {
        // A packed length holds at most 31 bits; a longer run continues in a new record.
        if (length <= PACKED_LENGTH_MAX - cmd.pending_len) {
            cmd.pending_len += length;
            // Joins the two CRCs from the second run's length alone, so the bytes are not needed
            // again.
            cmd.pending_crc = crc_combine(cmd.pending_crc, crc, length);
            return;
        }
    } else if (op != OP_TEXT && op != OP_RAW) {
        return;
    }
    cmd_flush(cmd);
    cmd.pending_kind = kind;
    cmd.pending_len = length;
    cmd.pending_crc = crc;
}

void cmd_add_bytes(CmdWriter& cmd, uint8_t kind, const uint8_t* bytes, uint32_t length) {
    cmd_add(cmd, kind, length, crc_update(0, bytes, length));
}

void cmd_set_recode(CmdWriter& cmd, uint8_t kind, uint32_t stored_length, uint32_t decoded_length, uint32_t crc) {
    // The earlier record goes out first; the recode then stays pending until the next flush.
    cmd_flush(cmd);
    cmd.pending_kind = kind;
    cmd.pending_len = stored_length;
    cmd.pending_decoded_len = decoded_length;
    cmd.pending_crc = crc;
}

void cmd_flush(CmdWriter& cmd) {
    if (cmd.pending_kind == 0) return;
    cmd.out->put(cmd.pending_kind);
    write_packed_length(*cmd.out, cmd.pending_len);
    if (kind_op(cmd.pending_kind) == OP_RECODE) write_packed_length(*cmd.out, cmd.pending_decoded_len);
    // For a recode this is the stored length, the bytes it takes up in the PDF, not the decoded
    // one.
    cmd.pdf_crc = crc_combine(cmd.pdf_crc, cmd.pending_crc, cmd.pending_len);
    cmd.pdf_length += cmd.pending_len;
    if (kind_op(cmd.pending_kind) == OP_RAW) cmd.raw_length += cmd.pending_len;
    cmd.pending_crc = 0;
    cmd.pending_kind = 0;
    cmd.pending_len = 0;
    cmd.pending_decoded_len = 0;
}

void cmd_finish(CmdWriter& cmd) {
    cmd_flush(cmd);
    cmd.out->put(OP_END);
}

void write_packed_length(ByteWriter& out, uint32_t value) {
    // The top bit of the first byte marks the four-byte form: 40000 (0x9C40) becomes 80 00 9C 40,
    // while 300 becomes 01 2C.
    if (value > 0x7FFF) {
        out.put(static_cast<uint8_t>((value >> 24) | 0x80));
        out.put(static_cast<uint8_t>(value >> 16));
        out.put(static_cast<uint8_t>(value >> 8));
        out.put(static_cast<uint8_t>(value));
    } else {
        out.put(static_cast<uint8_t>(value >> 8));
        out.put(static_cast<uint8_t>(value));
    }
}

bool read_packed_length(ByteReader& in, uint32_t& value) {
    int b = in.get();
    if (b < 0) return false;
    int more = 1;
    if (b & 0x80) {
        b &= 0x7F;
        more = 3;
    }
    uint32_t v = static_cast<uint32_t>(b);
    while (more-- > 0) {
        b = in.get();
        if (b < 0) return false;
        v = (v << 8) | static_cast<uint32_t>(b);
    }
    // Set only once the whole length is in; a short read leaves value as it was.
    value = v;
    return true;
}
