// search_pool.h - setting searches on worker threads, for both directions of a conversion
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codecs/codec_types.h"
#include "codecs/internal_error.h"

class FlateArena;

// One setting search: find_setting over the family, from its first setting, with a trial
// capacity of `capacity` bytes.
struct SearchJob {
    // Set by the submitting thread before submit(); read by the thread that runs the search
    // (the pool's mutex orders the two).
    const uint8_t* data = nullptr;
    uint32_t data_len = 0;
    uint32_t limit = 0;  // the longest encoding that fits
    SettingFamily family = setting_family(FILTER_FLATE);
    // When set (capacity bytes), the encoding found is copied here.
    uint8_t* encoding = nullptr;

    // Written by the thread that ran the search before it marks the job done under the
    // pool's mutex; read by the submitting thread once finished() or wait() saw it done.
    CodecResult result = CODEC_OK;
    uint8_t setting = 0;
    uint32_t encoded_len = 0;
    InternalCode internal = INTERNAL_NONE;  // what the search threw

private:
    friend class SearchPool;
    enum State { IDLE, QUEUED, RUNNING, DONE };
    State state = IDLE;  // under the pool's mutex
    // Set by the thread that ran the search before DONE: it had no memory for its deflate
    // state, and wait() runs the search again on the calling thread.
    bool out_of_memory = false;
};

// Up to `workers` threads, each with its own trial buffer and deflate arena, that run the
// searches submitted to them in order. One thread submits and waits; the result of a job
// never depends on which thread ran it. A thread or buffer that cannot be had means fewer
// workers. With caller_runs, a search that no worker has taken yet runs on the thread that
// waits for it, with a trial buffer of its own, so the pool works down to no worker at
// all; without, that thread only waits, which keeps a deflate state off its heap.
class SearchPool {
public:
    SearchPool(unsigned workers, uint32_t capacity, bool caller_runs = true);
    // False when the pool cannot run a search: with caller_runs, no trial buffer for the
    // calling thread; without, no worker.
    bool ready() const { return caller_runs_ ? own_trial_ != nullptr : !threads_.empty(); }
    ~SearchPool();
    SearchPool(const SearchPool&) = delete;
    SearchPool& operator=(const SearchPool&) = delete;

    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

    // Queues the job for a worker; without workers it waits for wait().
    void submit(SearchJob* job);
    // True when the search of a submitted job has ended.
    bool finished(const SearchJob* job);
    // Returns once the search of a submitted job has ended; a job whose worker ran out of
    // memory (and with caller_runs one no worker has taken yet) runs here, on the calling
    // thread. Throws std::bad_alloc when that has no memory either.
    void wait(SearchJob* job);

private:
    void work(uint8_t* trial, FlateArena* arena);
    void run(SearchJob& job, uint8_t* trial, FlateArena* arena) const;

    const uint32_t capacity_;
    const bool caller_runs_;
    std::vector<std::unique_ptr<uint8_t[]>> trials_;
    // The calling thread's: made at the start with caller_runs, else when first needed.
    std::unique_ptr<uint8_t[]> own_trial_;
    std::vector<std::thread> threads_;
    // Guards queue_, stopping_ and every job's state. changed_ is signalled when a job is
    // queued (workers wait for one), when one is done (wait() waits for its job) and when
    // the workers are to stop.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SearchJob*> queue_;
    bool stopping_ = false;
};
