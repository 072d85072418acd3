// fuzz_type1.cpp - libFuzzer entry point for the Type 1 font decryption
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_type1(data, size);
    return 0;
}
