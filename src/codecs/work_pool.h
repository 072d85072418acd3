// work_pool.h - worker threads for ordered work: one thread submits tasks in order and takes their results in order
#pragma once
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

// What running a task came to. A task that ran out of memory is as it was before it ran,
// for another try.
enum TaskResult : int { TASK_DONE = 0, TASK_NO_MEMORY = 1 };

// What the thread that waits does meanwhile.
enum CallerRole : int {
    CALLER_HELPS = 0,  // runs the task it waits for, or any other queued one, rather than wait
    CALLER_WAITS = 1,  // only waits, so that the tasks' memory stays off its heap; it runs a
                       // task only once no worker is left to run it
};

// A unit of work. The submitting thread fills it before submit() and reads its results once
// wait() returned TASK_DONE or finished() said true: the pool's mutex orders the two, so a
// task's fields need no lock of their own.
class PoolTask {
public:
    PoolTask() = default;
    // A copy is a new task, idle whatever the state of the one copied.
    PoolTask(const PoolTask&) : state_(IDLE) {}
    PoolTask& operator=(const PoolTask&) { return *this; }

private:
    friend class WorkPoolCore;
    enum State : int { IDLE, QUEUED, RUNNING, DONE };
    State state_ = IDLE;  // under the pool's mutex
};

// The pool without its task and context types. Workers take the queued tasks in the order
// they were submitted; one that runs out of memory puts its task back at the front and ends,
// giving its memory back, and so do half of them when the waiting thread runs out: the pool
// goes on with fewer threads down to the waiting thread alone. Results never depend on which
// thread ran what.
class WorkPoolCore {
public:
    WorkPoolCore(const WorkPoolCore&) = delete;
    WorkPoolCore& operator=(const WorkPoolCore&) = delete;

    // The workers still running (started and not ended for want of memory or by stop()).
    unsigned workers() const;
    // Queues an idle or finished task. Any thread may submit and wait, a worker of the pool
    // too where the role is CALLER_WAITS (a waiting worker never asks others to end); start
    // and stop are the owner's.
    void submit(PoolTask& task);
    // True once a submitted task has run to the end.
    bool finished(const PoolTask& task) const;
    // Lets the workers end the tasks they run and joins them; the queued tasks stay queued,
    // for wait() to run on the calling thread. None start again.
    void stop();

protected:
    explicit WorkPoolCore(CallerRole role) : role_(role) {}
    ~WorkPoolCore() = default;  // the typed pool calls stop() while its run_task exists
    // Runs task on this thread with context (a worker's, or the waiting thread's).
    virtual TaskResult run_task(PoolTask& task, void* context) = 0;
    // A worker's life with its context, until it is stopped, asked to end or out of memory;
    // it counts itself off. A thread is counted before it starts, and one that never gets to
    // work counts itself off with end_worker().
    void work(void* context);
    void count_started();
    void end_worker();
    // Returns once task has run, running tasks here as the role allows. When one runs out of
    // memory here while workers run, half of them end and it runs again, down to this thread
    // alone; TASK_NO_MEMORY only when that has no memory for it (it is queued again).
    TaskResult wait_with(PoolTask& task, void* context);

    std::vector<std::thread> threads_;  // the submitting thread's

private:
    TaskResult run_here(PoolTask& task, void* context);

    const CallerRole role_;
    // Guards queue_, live_, keep_, stopping_ and every task's state. changed_ is signalled
    // when a task is queued or done, when a worker ends and when workers are to end.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PoolTask*> queue_;
    unsigned live_ = 0;          // workers counted and not yet counted off
    unsigned keep_ = UINT_MAX;   // workers beyond it end: set by the waiting thread
    bool stopping_ = false;      // set by stop()
};

// Up to `workers` threads, each with a Context of its own, that run Task::run(Context&) ->
// TaskResult for the tasks submitted; the waiting thread brings its own Context.
template <typename Task, typename Context>
class WorkPool final : public WorkPoolCore {
public:
    explicit WorkPool(CallerRole role) : WorkPoolCore(role) {}
    ~WorkPool() { stop(); }

    // Starts up to n workers; each default-constructs its Context and keeps it only when
    // setup(context) returns true (else it ends at once). A thread that cannot be had means
    // fewer workers. Submitting thread only, before the first submit().
    template <typename Setup>
    void start(unsigned n, Setup setup) {
        try {
            threads_.reserve(threads_.size() + n);
        } catch (const std::bad_alloc&) {
            return;
        }
        for (unsigned i = 0; i < n; ++i) {
            count_started();
            try {
                threads_.emplace_back([this, setup] {
                    try {
                        Context context;
                        if (setup(context)) return work(&context);
                    } catch (const std::bad_alloc&) {
                    }
                    end_worker();
                });
            } catch (const std::system_error&) {
                end_worker();
                break;
            } catch (const std::bad_alloc&) {
                end_worker();
                break;
            }
        }
    }
    void start(unsigned n) {
        start(n, [](Context&) { return true; });
    }
    // Returns once task (submitted) has run; see wait_with. own: the calling thread's context.
    TaskResult wait(Task& task, Context& own) { return wait_with(task, &own); }

private:
    TaskResult run_task(PoolTask& task, void* context) override {
        return static_cast<Task&>(task).run(*static_cast<Context*>(context));
    }
};
