// fuzz_cm_decode.cpp - libFuzzer entry point for the context-mixing decoder
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_cm_decode(data, size);
    return 0;
}
