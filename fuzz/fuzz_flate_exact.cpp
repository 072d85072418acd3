// fuzz_flate_exact.cpp - libFuzzer entry point for the zlib parameter search
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_flate_exact(data, size);
    return 0;
}
