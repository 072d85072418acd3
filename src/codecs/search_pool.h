// search_pool.h - setting searches on worker threads, for both directions of a conversion
#pragma once
#include <cstdint>
#include <memory>
#include <new>

#include "codecs/codec_types.h"
#include "codecs/internal_error.h"
#include "codecs/work_pool.h"

class FlateArena;

// One setting search: find_setting over the family, from its first setting, with a trial
// capacity of the pool's `capacity` bytes.
struct SearchJob : PoolTask {
    // Set by the submitting thread before submit(); read by the thread that runs the search
    // (the pool's mutex orders the two).
    const uint8_t* data = nullptr;
    uint32_t data_len = 0;
    uint32_t limit = 0;  // the longest encoding that fits
    SettingFamily family = setting_family(FILTER_FLATE);
    // When set (capacity bytes), the encoding found is copied here.
    uint8_t* encoding = nullptr;

    // Written by the thread that ran the search before the pool marks it done; read by the
    // submitting thread once finished() or wait() saw it done.
    CodecResult result = CODEC_OK;
    uint8_t setting = 0;
    uint32_t encoded_len = 0;
    InternalCode internal = INTERNAL_NONE;  // what the search threw

    // What a thread searches with: its trial buffer, made when first needed, and on a
    // worker a deflate arena of its own.
    struct Tools {
        std::unique_ptr<uint8_t[]> trial;
        uint32_t capacity = 0;
        std::unique_ptr<FlateArena> arena;
        ~Tools();
    };
    TaskResult run(Tools& tools);
};

// Up to `workers` threads, each with its own trial buffer and deflate arena, that run the
// searches submitted to them in order (a WorkPool). One thread submits and waits; the result
// of a job never depends on which thread ran it. A thread or buffer that cannot be had means
// fewer workers. With caller_runs, the waiting thread runs queued searches itself, with a
// trial buffer of its own, so the pool works down to no worker at all; without, that thread
// only waits, which keeps a deflate state off its heap, and searches only once no worker is
// left.
class SearchPool {
public:
    SearchPool(unsigned workers, uint32_t capacity, bool caller_runs = true);
    // False when the pool cannot run a search: with caller_runs, no trial buffer for the
    // calling thread.
    bool ready() const { return own_.trial != nullptr || !caller_runs_; }

    unsigned workers() const { return pool_.workers(); }

    // Queues the job for a worker; without workers it waits for wait().
    void submit(SearchJob* job) { pool_.submit(*job); }
    // True when the search of a submitted job has ended.
    bool finished(const SearchJob* job) { return pool_.finished(*job); }
    // Returns once the search of a submitted job has ended, run here where the pool's rule
    // says so. Throws std::bad_alloc when this thread has no memory for it.
    void wait(SearchJob* job) {
        if (pool_.wait(*job, own_) != TASK_DONE) throw std::bad_alloc();
    }

private:
    const bool caller_runs_;
    // The calling thread's: its trial made at the start with caller_runs, else when first
    // needed. The heap serves its deflate states: an arena would stay resident for the rare
    // search that no worker took first.
    SearchJob::Tools own_;
    WorkPool<SearchJob, SearchJob::Tools> pool_;  // last, so that its workers end first
};
