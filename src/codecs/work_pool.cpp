// work_pool.cpp - worker threads for ordered work: one thread submits tasks in order and takes their results in order
#include "codecs/work_pool.h"

#include <algorithm>

unsigned WorkPoolCore::workers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
}

void WorkPoolCore::count_started() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++live_;
}

void WorkPoolCore::end_worker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --live_;
    }
    changed_.notify_all();
}

void WorkPoolCore::submit(PoolTask& task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task.state_ = PoolTask::QUEUED;
        queue_.push_back(&task);
    }
    changed_.notify_one();
}

bool WorkPoolCore::finished(const PoolTask& task) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return task.state_ == PoolTask::DONE;
}

void WorkPoolCore::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

TaskResult WorkPoolCore::run_here(PoolTask& task, void* context) {
    try {
        return run_task(task, context);
    } catch (const std::bad_alloc&) {
        return TASK_NO_MEMORY;
    }
}

void WorkPoolCore::work(void* context) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || live_ > keep_ || !queue_.empty(); });
        // Counted off under the lock, so that no more workers end than were asked to.
        if (stopping_ || live_ > keep_) break;
        PoolTask* task = queue_.front();
        queue_.pop_front();
        task->state_ = PoolTask::RUNNING;
        lock.unlock();
        const TaskResult r = run_here(*task, context);
        lock.lock();
        if (r == TASK_NO_MEMORY) {
            // Another thread tries it; this one ends and gives its memory back.
            task->state_ = PoolTask::QUEUED;
            queue_.push_front(task);
            break;
        }
        task->state_ = PoolTask::DONE;
        changed_.notify_all();
    }
    --live_;
    changed_.notify_all();
}

TaskResult WorkPoolCore::wait_with(PoolTask& task, void* context) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (task.state_ == PoolTask::DONE) return TASK_DONE;
        PoolTask* run = nullptr;
        // Once stopping, no worker takes a queued task, even where the waiter is one of them.
        const bool alone = live_ == 0 || stopping_;
        if (task.state_ == PoolTask::QUEUED && (role_ == CALLER_HELPS || alone))
            run = &task;
        else if (role_ == CALLER_HELPS && !queue_.empty())
            run = queue_.front();
        if (!run) {
            changed_.wait(lock);
            continue;
        }
        queue_.erase(std::find(queue_.begin(), queue_.end(), run));
        run->state_ = PoolTask::RUNNING;
        lock.unlock();
        const TaskResult r = run_here(*run, context);
        lock.lock();
        if (r == TASK_DONE) {
            run->state_ = PoolTask::DONE;
            changed_.notify_all();
            continue;
        }
        run->state_ = PoolTask::QUEUED;
        queue_.push_front(run);
        // Stopping, the workers end anyway, and the waiter may be one of them.
        if (live_ == 0 || stopping_) return TASK_NO_MEMORY;
        // Half the workers end once their tasks are done, and their memory is this thread's.
        keep_ = live_ / 2;
        changed_.notify_all();
        changed_.wait(lock, [this] { return live_ <= keep_; });
    }
}
