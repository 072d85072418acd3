// failing_alloc.cpp - the test binary's operator new and delete, which FailingAllocations makes fail
#include "support/failing_alloc.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// Set before armed, read by any thread after it.
std::atomic<bool> g_armed{false};
std::thread::id g_owner;
bool g_owner_only = false;
size_t g_min_bytes = 0;
unsigned g_skip = 0, g_count = 0;
// Matching requests are numbered from 0 across all threads through g_seen; g_failed counts those
// that were refused.
std::atomic<unsigned> g_seen{0}, g_failed{0};

bool should_fail(size_t bytes) {
    if (!g_armed.load(std::memory_order_acquire) || bytes < g_min_bytes) return false;
    // With THIS_THREAD a request from another thread gives false != true and passes; with
    // OTHER_THREADS it is the owner's that passes.
    if ((std::this_thread::get_id() == g_owner) != g_owner_only) return false;
    const unsigned n = g_seen.fetch_add(1);
    // With skip 2 and count 3, requests 2, 3 and 4 fail and number 5 passes, as 5 - 2 reaches 3.
    // Testing n < g_skip first keeps the unsigned subtraction from wrapping.
    if (n < g_skip || (g_count != 0 && n - g_skip >= g_count)) return false;
    g_failed.fetch_add(1);
    return true;
}

void* allocate(size_t bytes) {
    if (should_fail(bytes)) return nullptr;
    // malloc(0) may return nullptr, which the throwing forms would report as bad_alloc, so an
    // empty request takes one byte.
    return std::malloc(bytes ? bytes : 1);
}

}  // namespace

FailingAllocations::FailingAllocations(Threads threads, size_t min_bytes, unsigned skip, unsigned count) {
    g_owner = std::this_thread::get_id();
    g_owner_only = threads == THIS_THREAD;
    g_min_bytes = min_bytes;
    g_skip = skip;
    g_count = count;
    g_seen = 0;
    g_failed = 0;
    // Armed last: this release store pairs with the acquire load in should_fail, so a thread that
    // sees true also sees the settings above.
    g_armed.store(true, std::memory_order_release);
}

FailingAllocations::~FailingAllocations() { g_armed.store(false, std::memory_order_release); }

unsigned FailingAllocations::seen() const { return g_seen.load(); }
unsigned FailingAllocations::failed() const { return g_failed.load(); }

void* operator new(size_t bytes) {
    if (void* p = allocate(bytes)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t bytes) {
    if (void* p = allocate(bytes)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
// Every form of delete ends in free because allocate takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
