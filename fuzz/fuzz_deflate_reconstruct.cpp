// fuzz_deflate_reconstruct.cpp - libFuzzer entry point for deflate reconstruction
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_deflate_reconstruct(data, size);
    return 0;
}
