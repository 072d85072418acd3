// fuzz_lzw_decode.cpp - libFuzzer entry point for the LZW decoder
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_lzw_decode(data, size);
    return 0;
}
