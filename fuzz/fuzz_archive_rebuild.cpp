// fuzz_archive_rebuild.cpp - libFuzzer entry point for the archival container's reader
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_archive_rebuild(data, size);
    return 0;
}
