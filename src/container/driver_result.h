// driver_result.h - what a conversion driver reports to the front end
#pragma once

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
    RESULT_NO_SPACE = 9,       // the output would not fit the free space of its disk
    RESULT_OTHER_ZLIB = 10,    // an intact container rebuilt to another PDF: another deflate
};

// How a driver may use the machine. The bytes it writes are the same either way.
struct DriverOptions {
    bool threaded = true;
    // Splitting only: recode every Flate and LZW stream that fits, not only the plain ones.
    bool recode_all = false;
};
