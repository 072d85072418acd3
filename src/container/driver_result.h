// driver_result.h - what a conversion driver reports to the front end
#pragma once
#include <cstdint>
#include <new>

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
    RESULT_NEW_VERSION = 9,    // made by another version of kwx: an archival container, or a
                               // stream's corrections in one, of a format this kwx does not read
    RESULT_NO_SPACE = 10,      // the output would not fit the free space of its disk
    RESULT_OTHER_ZLIB = 11,    // an intact container rebuilt to another PDF: another deflate
};

// With RESULT_NEW_VERSION the driver reports the format version it met: the archive's, or
// this flag beside the version of a stream's corrections.
constexpr uint32_t VERSION_OF_CORRECTIONS = 0x100;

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

// Runs attempt(options); when that runs out of memory (RESULT_NO_MEMORY or std::bad_alloc)
// with threads allowed, runs attempt again on the calling thread alone, after rewind() has
// put the files back (a result other than RESULT_OK from rewind is returned instead).
// Threads and their buffers take memory that one thread can do without, and the bytes
// written never depend on the count.
template <typename Attempt, typename Rewind>
DriverResult with_one_thread_fallback(const DriverOptions& options, Attempt attempt, Rewind rewind) {
    DriverResult result;
    try {
        result = attempt(options);
    } catch (const std::bad_alloc&) {
        if (options.threads == 1) throw;
        result = RESULT_NO_MEMORY;
    }
    if (result != RESULT_NO_MEMORY || options.threads == 1) return result;
    const DriverResult rewound = rewind();
    if (rewound != RESULT_OK) return rewound;
    DriverOptions alone = options;
    alone.threads = 1;
    return attempt(alone);
}

// The one rule for the worker threads a driver starts beside the calling one when left to
// choose: one per core beside the `busy` threads of the conversion that are at work all
// along, at most `cap` (where more would only wait for the busy ones).
unsigned workers_for_machine(unsigned busy, unsigned cap);

// Worker threads beside the calling one that options allow; for_machine is what a driver
// starts when left to choose (workers_for_machine).
inline unsigned workers_allowed(const DriverOptions& options, unsigned for_machine) {
    return options.threads == 0 ? for_machine : options.threads - 1;
}

// Of `wanted` worker threads, as many as the memory that can be had now allows: `alone` bytes
// that the calling thread needs whatever the count, then `each` for every worker beside its
// stack and heap (platform_thread_overhead). The blocks are mapped untouched and given back at
// once, so the test costs neither time nor resident memory; what it finds is the room left
// under an address space limit (ulimit -v) or the system's commit limit.
unsigned workers_for_memory(unsigned wanted, uint64_t alone, uint64_t each);
