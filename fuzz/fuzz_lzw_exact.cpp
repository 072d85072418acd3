// fuzz_lzw_exact.cpp - libFuzzer entry point for the LZW margin search
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_lzw_exact(data, size);
    return 0;
}
