// fuzz_rebuild.cpp - libFuzzer entry point for the container-to-PDF direction
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_rebuild(data, size);
    return 0;
}
