// fuzz_cm_section.cpp - libFuzzer entry point for the CM section check and reader
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_cm_section(data, size);
    return 0;
}
