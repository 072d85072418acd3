// format.h - what both directions must agree on about a container's records
#pragma once
#include <cstdint>

// A recoded stream's stored length and decoded length at most. The splitter records no
// stream beyond them and the rebuilder refuses a record that claims more, so both size
// their buffers by them.
constexpr uint32_t RECODE_STORED_MAX = 60000;
constexpr uint32_t RECODE_DECODED_MAX = 400000;
