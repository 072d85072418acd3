// fuzz_split.cpp - libFuzzer entry point for the PDF-to-container direction and the round trip back
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_split(data, size);
    return 0;
}
