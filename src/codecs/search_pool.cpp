// search_pool.cpp - setting searches on worker threads, for both directions of a conversion
#include "codecs/search_pool.h"

#include <cstring>
#include <new>

#include "codecs/codec_dispatch.h"
#include "codecs/flate.h"
#include "codecs/internal_error.h"

// Runs each job's search in the trial buffer of whichever thread takes it, and leaves the outcome
// in the job's own fields. The destructor is defined here because deleting the arena needs
// FlateArena's full type.
SearchJob::Tools::~Tools() = default;

TaskResult SearchJob::run(Tools& tools) {
    if (!tools.trial) {
        tools.trial.reset(new (std::nothrow) uint8_t[tools.capacity]);
        if (!tools.trial) return TASK_NO_MEMORY;
    }
    uint8_t found = family.first;
    // Capacity going in, the encoding's length coming out.
    uint32_t len = tools.capacity;
    internal = INTERNAL_NONE;
    try {
        result = find_setting(tools.trial.get(), len, data, data_len, limit, family.first, family.last, found,
                              tools.arena.get());
    } catch (const InternalError& e) {
        // The pool catches only bad_alloc, so an InternalError let through on a worker would
        // terminate the program. result keeps its earlier value here; check internal first.
        internal = e.code;
        return TASK_DONE;
    } catch (const std::bad_alloc&) {
        return TASK_NO_MEMORY;
    }
    setting = found;
    encoded_len = len;
    // This thread's next job overwrites the trial buffer.
    if (result == CODEC_OK && encoding) std::memcpy(encoding, tools.trial.get(), len);
    return TASK_DONE;
}

SearchPool::SearchPool(unsigned workers, uint32_t capacity, bool caller_runs)
    : caller_runs_(caller_runs), pool_(caller_runs ? CALLER_HELPS : CALLER_WAITS) {
    own_.capacity = capacity;
    if (caller_runs_) {
        own_.trial.reset(new (std::nothrow) uint8_t[capacity]);
        // No worker has started, and ready() stays false.
        if (!own_.trial) return;
    }
    pool_.start(workers, [capacity](SearchJob::Tools& tools) {
        tools.capacity = capacity;
        tools.trial.reset(new (std::nothrow) uint8_t[capacity]);
        tools.arena.reset(new (std::nothrow) FlateArena);
        // On false the worker counts itself off without taking a job.
        return tools.trial && tools.arena;
    });
}
