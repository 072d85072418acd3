// search_pool.cpp - setting searches on worker threads, for both directions of a conversion
#include "codecs/search_pool.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "codecs/codec_dispatch.h"
#include "codecs/flate.h"
#include "codecs/internal_error.h"

// Runs setting searches on worker threads, each with its own trial buffer and FlateArena. submit
// queues a job, a worker takes it in work and calls run, and wait blocks until it is DONE or does
// the search on the calling thread. mutex_ guards the queue and the job states, but the search
// runs unlocked, so a job's results may be read only once it is DONE.
SearchPool::SearchPool(unsigned workers, uint32_t capacity, bool caller_runs)
    : capacity_(capacity), caller_runs_(caller_runs) {
    if (caller_runs_) {
        own_trial_.reset(new (std::nothrow) uint8_t[capacity_]);
        if (!own_trial_) return;
    }
    for (unsigned i = 0; i < workers; ++i) {
        std::unique_ptr<uint8_t[]> trial(new (std::nothrow) uint8_t[capacity_]);
        if (!trial) break;
        try {
            // The thread keeps the raw pointer; the array stays put when trial moves into trials_.
            threads_.emplace_back(
                [this, t = trial.get()] {
                    FlateArena arena;
                    work(t, &arena);
                });
        } catch (const std::system_error&) {
            break;
        }
        trials_.push_back(std::move(trial));
    }
}

SearchPool::~SearchPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that a worker about to sleep cannot miss the notice. Jobs still
        // queued are dropped; a running one is completed before join returns.
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void SearchPool::run(SearchJob& job, uint8_t* trial, FlateArena* arena) const {
    uint8_t setting = job.family.first;
    uint32_t len = capacity_;
    job.internal = INTERNAL_NONE;
    job.out_of_memory = false;
    // An exception leaving a thread function would end the process, so these two kinds are
    // recorded in the job instead.
    try {
        job.result = find_setting(trial, len, job.data, job.data_len, job.limit, job.family.first, job.family.last,
                                  setting, arena);
    } catch (const InternalError& e) {
        job.internal = e.code;
        return;
    } catch (const std::bad_alloc&) {
        job.out_of_memory = true;
        return;
    }
    job.setting = setting;
    job.encoded_len = len;
    // The next search reuses trial, so a wanted encoding is copied out now.
    if (job.result == CODEC_OK && job.encoding) std::memcpy(job.encoding, trial, len);
}

void SearchPool::work(uint8_t* trial, FlateArena* arena) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        SearchJob* job = queue_.front();
        queue_.pop_front();
        job->state = SearchJob::RUNNING;
        lock.unlock();
        run(*job, trial, arena);
        lock.lock();
        job->state = SearchJob::DONE;
        // Waiting callers and idle workers share changed_, so waking just one could miss the
        // thread that waits for this job.
        changed_.notify_all();
    }
}

void SearchPool::submit(SearchJob* job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job->state = SearchJob::QUEUED;
        if (!threads_.empty()) queue_.push_back(job);
    }
    if (!threads_.empty()) changed_.notify_one();
}

bool SearchPool::finished(const SearchJob* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A job that ran out of memory does not count as finished: wait still has to repeat it.
    return job->state == SearchJob::DONE && !job->out_of_memory;
}

void SearchPool::wait(SearchJob* job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (caller_runs_ && job->state == SearchJob::QUEUED) {
        const auto queued = std::find(queue_.begin(), queue_.end(), job);
        // Removed under the lock, so no worker can take the same job.
        if (queued != queue_.end()) queue_.erase(queued);
    } else {
        changed_.wait(lock, [job] { return job->state == SearchJob::DONE; });
        if (!job->out_of_memory) return;
        // A worker that had no memory for its deflate state leaves the search to this
        // thread: the same search, the same result, only later.
    }
    if (!own_trial_) {
        own_trial_.reset(new (std::nothrow) uint8_t[capacity_]);
        if (!own_trial_) throw std::bad_alloc();
    }
    job->state = SearchJob::RUNNING;
    // own_trial_ is used unlocked from here, so one thread at a time may run searches through
    // wait.
    lock.unlock();
    // The heap serves this thread's deflate states: an arena would stay resident for the
    // rare search that no worker took first.
    run(*job, own_trial_.get(), nullptr);
    lock.lock();
    job->state = SearchJob::DONE;
    if (job->out_of_memory) throw std::bad_alloc();
}
