// search_pool.cpp - setting searches on worker threads, for both directions of a conversion
#include "codecs/search_pool.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "codecs/codec_dispatch.h"
#include "codecs/flate.h"
#include "codecs/internal_error.h"

SearchPool::SearchPool(unsigned workers, uint32_t capacity)
    : capacity_(capacity), own_trial_(new (std::nothrow) uint8_t[capacity]), own_arena_(new (std::nothrow) FlateArena) {
    if (!ready()) return;
    // Each worker's memory is reserved before it starts, so that a search never fails for
    // want of a deflate state: under a memory limit there are fewer workers instead.
    for (unsigned i = 0; i < workers; ++i) {
        std::unique_ptr<uint8_t[]> trial(new (std::nothrow) uint8_t[capacity_]);
        std::unique_ptr<FlateArena> arena(new (std::nothrow) FlateArena);
        if (!trial || !arena || !arena->reserved()) break;
        try {
            threads_.emplace_back([this, t = trial.get(), a = arena.get()] { work(t, a); });
        } catch (const std::system_error&) {
            break;
        }
        trials_.push_back(std::move(trial));
        arenas_.push_back(std::move(arena));
    }
}

bool SearchPool::ready() const { return own_trial_ && own_arena_ && own_arena_->reserved(); }

SearchPool::~SearchPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void SearchPool::run(SearchJob& job, uint8_t* trial, FlateArena* arena) const {
    uint8_t setting = job.family.first;
    uint32_t len = capacity_;
    job.internal = INTERNAL_NONE;
    try {
        job.result = find_setting(trial, len, job.data, job.data_len, job.limit, job.family.first, job.family.last,
                                  setting, arena);
    } catch (const InternalError& e) {
        job.internal = e.code;
        return;
    }
    job.setting = setting;
    job.encoded_len = len;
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
    return job->state == SearchJob::DONE;
}

void SearchPool::wait(SearchJob* job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (job->state == SearchJob::QUEUED) {
        const auto queued = std::find(queue_.begin(), queue_.end(), job);
        if (queued != queue_.end()) queue_.erase(queued);
        job->state = SearchJob::RUNNING;
        lock.unlock();
        run(*job, own_trial_.get(), own_arena_.get());
        lock.lock();
        job->state = SearchJob::DONE;
        return;
    }
    changed_.wait(lock, [job] { return job->state == SearchJob::DONE; });
}
