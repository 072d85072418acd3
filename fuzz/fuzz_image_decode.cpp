// fuzz_image_decode.cpp - libFuzzer entry point for the image coder
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_image_decode(data, size);
    return 0;
}
