// container_facts.h - a container's figures read from its header, without unpacking it
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "container/driver_result.h"
#include "kwx.h"

// Fills the container members of `info` (container and PDF bytes, the -l columns, the
// streams recoded, the trailer and the sections) from `input` at offset 0, whose first `got`
// bytes are `head`. RESULT_OK, RESULT_CORRUPTED, RESULT_READ_ERROR or RESULT_NO_MEMORY;
// `input`'s position is left anywhere.
DriverResult read_container_facts_of(FILE* input, const uint8_t* head, size_t got, kwx_info& info);
