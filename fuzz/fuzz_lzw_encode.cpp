// fuzz_lzw_encode.cpp - libFuzzer entry point for the LZW encoder, decoded back with every margin
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_lzw_encode(data, size);
    return 0;
}
