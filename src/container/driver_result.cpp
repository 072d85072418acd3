// driver_result.cpp - the worker threads that the machine and the memory which can be had allow
#include "container/driver_result.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>

#include "platform/platform.h"
#include "platform/process.h"

namespace {

void* map_untouched(uint64_t bytes) {
    if (bytes > std::numeric_limits<size_t>::max()) return nullptr;
    return platform_alloc_pages(static_cast<size_t>(bytes));
}

}  // namespace

unsigned workers_for_machine(unsigned busy, unsigned cap) {
    const unsigned cores = platform_core_count();
    return cores > busy ? std::min(cores - busy, cap) : 0u;
}

unsigned workers_for_memory(unsigned wanted, uint64_t alone, uint64_t each) {
    if (wanted == 0) return 0;
    const std::unique_ptr<void*[]> blocks(new (std::nothrow) void*[wanted + 1]);
    if (!blocks) return 0;
    const uint64_t per_worker = each + platform_thread_overhead();
    unsigned mapped = 0;
    // The calling thread's share first: workers only get what is left beside it.
    for (uint64_t bytes = alone; mapped <= wanted; bytes = per_worker) {
        blocks[mapped] = map_untouched(bytes);
        if (!blocks[mapped]) break;
        ++mapped;
    }
    for (unsigned i = 0; i < mapped; ++i) platform_free_pages(blocks[i]);
    return mapped == 0 ? 0 : mapped - 1;
}
