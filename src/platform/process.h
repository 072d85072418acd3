// process.h - terminals, the null device, standard streams in binary mode, and tasks run side by side
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// True when `file` is a terminal (a console on Windows).
bool platform_is_terminal(FILE* file);

// The null device opened for writing in binary mode: everything written to it is accepted
// and dropped. nullptr when it cannot be opened.
FILE* platform_open_null_output();

// Switches standard input or output to binary mode where the C library translates line
// ends (nothing to do elsewhere).
void platform_binary_stdin();
void platform_binary_stdout();

// The size of the open file, or -1 when it cannot be told.
int64_t platform_file_size(FILE* file);

// Processor cores of the machine, at least 1.
unsigned platform_core_count();

// What one task reports: its exit status and the texts it would print.
struct TaskOutcome {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs task(i) for every i below count, at most `width` at once, and calls done(i, outcome)
// on the calling thread in the order of i, each as soon as it and all before it are done.
// Where the system can fork, each task runs in a child process of its own (so no state is
// shared between tasks) whenever width > 1; otherwise the tasks run one after another
// here. A child that dies without reporting gives status 1 and a message in `err`.
void platform_run_tasks(size_t count, unsigned width, const std::function<TaskOutcome(size_t)>& task,
                        const std::function<void(size_t, const TaskOutcome&)>& done);
