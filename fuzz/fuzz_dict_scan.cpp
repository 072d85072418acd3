// fuzz_dict_scan.cpp - libFuzzer entry point for the scanner and the dictionary test
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_dict_scan(data, size);
    return 0;
}
