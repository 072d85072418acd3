// driver_result.h - what a conversion driver reports to the front end
#pragma once

#include "container/progress.h"

enum DriverResult : int {
    RESULT_OK = 0,
    RESULT_TEMP_FILES = 1,
    RESULT_NO_MEMORY = 2,
    RESULT_CORRUPTED = 3,
    RESULT_ENCRYPTED = 4,
    // Failures of the files themselves: never reported as success.
    RESULT_READ_ERROR = 5,     // the input could not be read
    RESULT_WRITE_OUTPUT = 6,   // the output could not be written
    RESULT_WRITE_TEMP = 7,     // a temporary file could not be written or read back
    RESULT_TOO_LARGE = 8,      // the container would reach 2^31 bytes
    RESULT_NEW_VERSION = 9,    // an archival container of a version this kwx does not read
    RESULT_NO_SPACE = 10,      // the output would not fit the free space of its disk
    RESULT_OTHER_ZLIB = 11,    // an intact container rebuilt to another PDF: another deflate
};

// How a driver may use the machine. The bytes it writes are the same either way.
struct DriverOptions {
    // At most this many threads do the work: 0 as many as the machine has cores, 1 the
    // calling thread alone.
    unsigned threads = 0;
    // Told the input bytes read (splitting) or the PDF bytes written (rebuilding); nullptr: nobody.
    ProgressHook* progress = nullptr;
    // Splitting only: recode every Flate and LZW stream that fits, not only the plain ones.
    bool recode_all = false;
    // Splitting only: write the archival container, which rebuilds every byte as it was.
    bool archive = false;
};

// Worker threads beside the calling one that options allow; for_machine is what a driver
// starts when left to choose.
inline unsigned workers_allowed(const DriverOptions& options, unsigned for_machine) {
    return options.threads == 0 ? for_machine : options.threads - 1;
}
