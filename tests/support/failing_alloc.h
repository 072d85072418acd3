// failing_alloc.h - operator new made to fail on request, for the paths that must survive a lack of memory
#pragma once
#include <cstddef>

// While one is alive, the test binary's operator new fails (std::bad_alloc, or nullptr for
// the nothrow forms) for requests of at least min_bytes made on the chosen threads: from the
// skip-th such request on, `count` of them (0: all). Memory that C code takes with malloc
// (zlib, liblzma) is not touched. One at a time.
class FailingAllocations {
public:
    enum Threads : int { OTHER_THREADS = 0, THIS_THREAD = 1 };
    FailingAllocations(Threads threads, size_t min_bytes, unsigned skip, unsigned count);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    // Requests of at least min_bytes seen on the chosen threads, and how many of them failed.
    unsigned seen() const;
    unsigned failed() const;
};
