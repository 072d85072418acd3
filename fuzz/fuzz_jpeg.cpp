// fuzz_jpeg.cpp - libFuzzer entry point for the JPEG recompressor
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_jpeg(data, size);
    return 0;
}
