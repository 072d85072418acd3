// fuzz_archive_split.cpp - libFuzzer entry point for the archival container, PDF to archive and back
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_archive_split(data, size);
    return 0;
}
