// fuzz_zlib_deflate.cpp - libFuzzer entry point comparing our deflater with zlib's
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_zlib_deflate(data, size);
    return 0;
}
