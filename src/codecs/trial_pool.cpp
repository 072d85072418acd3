// trial_pool.cpp - worker threads that run the trial encodings of one setting search side by side
#include "codecs/trial_pool.h"

#include <algorithm>
#include <new>
#include <system_error>

// Runs a batch of trial encodings in parallel, one setting per lane, with each lane writing only
// its own buffer and trial slot. run() publishes the batch under the mutex and raises the
// generation number, which wakes the workers while the calling thread encodes lane 0. The last
// worker to finish signals run(), so the shared input stays fixed until the whole batch is done.
// Batches must not overlap: one run() at a time.
TrialPool::TrialPool(unsigned lanes, uint32_t capacity) : lanes_(lanes), capacity_(capacity) {
    if (lanes_ <= 1) {
        lanes_ = 1;
        return;
    }
    for (unsigned i = 0; i < lanes_; ++i) {
        buffers_.emplace_back(new (std::nothrow) uint8_t[capacity_]);
        if (!buffers_.back()) {
            lanes_ = i;
            break;
        }
    }
    // Sized before a thread starts, since the workers index this vector without the lock and its
    // elements must not move.
    trials_.resize(lanes_);
    // Lane 0 is the caller's thread.
    for (unsigned lane = 1; lane < lanes_; ++lane) {
        try {
            threads_.emplace_back(&TrialPool::work, this, lane);
        } catch (const std::system_error&) {
            lanes_ = lane;
            break;
        }
    }
    if (lanes_ <= 1) lanes_ = 1;
}

TrialPool::~TrialPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
}

unsigned TrialPool::lanes_for_machine() {
    const unsigned cores = std::thread::hardware_concurrency();
    // 4 cores give 2 lanes, 5 or more give 3; an unknown count, reported as 0, gives 1.
    return cores > 3 ? std::min(cores - 2, 3u) : 1u;
}

void TrialPool::run_lane(unsigned lane) {
    Trial& t = trials_[lane];
    t.len = capacity_;
    try {
        t.result = encode_with_setting(buffers_[lane].get(), t.len, in_, in_len_, t.setting);
    } catch (...) {
        // An internal error in a worker is reported by the caller, as if it ran the trial.
        t.result = static_cast<CodecResult>(-1);
    }
    t.data = buffers_[lane].get();
}

void TrialPool::work(unsigned lane) {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            // A batch of 2 leaves lane 2 idle; pending_ does not include it, so it must not count
            // down.
            if (lane >= count_) continue;
        }
        run_lane(lane);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--pending_ == 0) done_.notify_one();
        }
    }
}

const TrialPool::Trial* TrialPool::run(const uint8_t* in, uint32_t in_len, const uint8_t* settings,
                                       unsigned count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        in_ = in;
        in_len_ = in_len;
        count_ = count;
        // Lane 0 runs on this thread, so only the other count - 1 lanes are waited for.
        pending_ = count - 1;
        for (unsigned i = 0; i < count; ++i) trials_[i].setting = settings[i];
        ++generation_;
    }
    start_.notify_all();
    run_lane(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    return trials_.data();
}
