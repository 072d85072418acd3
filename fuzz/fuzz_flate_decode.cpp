// fuzz_flate_decode.cpp - libFuzzer entry point for the Flate adapters' decoding
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_flate_decode(data, size);
    return 0;
}
