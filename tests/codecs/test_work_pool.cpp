// test_work_pool.cpp - ordered work on the pool: every task once, memory shortages on either side
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "codecs/work_pool.h"

namespace {

// Runs out of memory `failures` times, then has it.
struct Tools {
    unsigned failures = 0;
    std::atomic<bool>* on_failure = nullptr;  // set at each failure, when given
};

struct Square : PoolTask {
    unsigned in = 0, out = 0;
    std::atomic<unsigned>* runs = nullptr;
    std::atomic<bool>* gate = nullptr;  // the task waits until it opens, when given
    TaskResult run(Tools& tools) {
        if (tools.failures) {
            --tools.failures;
            if (tools.on_failure) *tools.on_failure = true;
            return TASK_NO_MEMORY;
        }
        while (gate && !*gate) std::this_thread::yield();
        out = in * in;
        ++*runs;
        return TASK_DONE;
    }
};

using Pool = WorkPool<Square, Tools>;

TEST(WorkPool, EveryTaskRunsOnceWhateverTheWorkersAndTheirMemory) {
    const struct {
        const char* name;
        unsigned workers;
        CallerRole role;
        unsigned worker_failures;  // each worker's
    } cases[] = {
        {"no worker, the caller helps", 0, CALLER_HELPS, 0},
        {"no worker, the caller waits", 0, CALLER_WAITS, 0},
        {"workers, the caller helps", 4, CALLER_HELPS, 0},
        {"workers, the caller waits", 4, CALLER_WAITS, 0},
        {"workers without memory leave it to the caller that helps", 4, CALLER_HELPS, 1},
        {"workers without memory leave it to the caller that waits", 4, CALLER_WAITS, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<unsigned> runs{0};
        std::vector<Square> tasks(200);
        Tools own;
        {
            Pool pool(c.role);
            const unsigned failures = c.worker_failures;
            pool.start(c.workers, [failures](Tools& t) {
                t.failures = failures;
                return true;
            });
            for (unsigned i = 0; i < tasks.size(); ++i) {
                tasks[i].in = i;
                tasks[i].runs = &runs;
                pool.submit(tasks[i]);
            }
            for (unsigned i = 0; i < tasks.size(); ++i) {
                ASSERT_EQ(pool.wait(tasks[i], own), TASK_DONE);
                EXPECT_TRUE(pool.finished(tasks[i]));
                EXPECT_EQ(tasks[i].out, i * i);
            }
            // Each worker tried a task before the waiting thread could run one.
            if (c.worker_failures && c.role == CALLER_WAITS) {
                EXPECT_EQ(pool.workers(), 0u);
            }
        }
        EXPECT_EQ(runs.load(), tasks.size());
    }
}

TEST(WorkPool, AWaitingThreadWithoutMemoryEndsHalfTheWorkersUntilItIsAlone) {
    for (const unsigned own_failures : {1u, 100u}) {
        SCOPED_TRACE(own_failures);
        std::atomic<unsigned> runs{0};
        std::atomic<bool> gate{false};
        Pool pool(CALLER_HELPS);
        pool.start(4);
        // Every worker busy until the calling thread first runs out of memory.
        std::vector<Square> busy(4);
        for (Square& t : busy) {
            t.runs = &runs;
            t.gate = &gate;
            pool.submit(t);
        }
        Square last;
        last.in = 7;
        last.runs = &runs;
        pool.submit(last);
        Tools own;
        own.failures = own_failures;
        own.on_failure = &gate;
        const TaskResult r = pool.wait(last, own);
        // A worker left may take it; the calling thread alone never does.
        if (r == TASK_DONE) {
            EXPECT_EQ(last.out, 49u);
        } else {
            EXPECT_EQ(own_failures, 100u);
            EXPECT_EQ(pool.workers(), 0u);
        }
        EXPECT_LT(pool.workers(), 4u);
        own.failures = 0;
        for (Square& t : busy) EXPECT_EQ(pool.wait(t, own), TASK_DONE);
    }
}

}  // namespace
