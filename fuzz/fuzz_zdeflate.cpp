// fuzz_zdeflate.cpp - libFuzzer entry point comparing our deflater with zlib's
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_zdeflate(data, size);
    return 0;
}
