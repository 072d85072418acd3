// format.h - what both directions must agree on about a container's header and records
#pragma once
#include <cstdint>

// The header's entries by index; the sections stand in the order text, decoded, raw, commands.
enum HeaderEntry : int { ENTRY_TEXT = 1, ENTRY_RAW = 2, ENTRY_DECODED = 3, ENTRY_COMMANDS = 4 };
constexpr int ENTRY_FIRST = ENTRY_TEXT;
constexpr int ENTRY_LAST = ENTRY_COMMANDS;

enum CommandKind : uint8_t { OP_END = 0, OP_TEXT = 1, OP_RAW = 2, OP_RECODE = 3 };

constexpr uint32_t PACKED_LENGTH_MAX = 0x7FFFFFFF;

// A record's kind byte: the operation in the low three bits and, for OP_RECODE, the
// setting above them.
constexpr unsigned kind_op(unsigned kind) { return kind & 7u; }
constexpr unsigned kind_setting(unsigned kind) { return kind >> 3; }
constexpr uint8_t recode_kind(uint8_t setting) { return static_cast<uint8_t>(setting << 3 | OP_RECODE); }

// A recoded stream's stored length and decoded length at most. The splitter records no
// stream beyond them and the rebuilder refuses a record that claims more, so both size
// their buffers by them.
constexpr uint32_t RECODE_STORED_MAX = 60000;
constexpr uint32_t RECODE_DECODED_MAX = 400000;
