// process_portable.cpp - terminals, the null device, binary standard streams and tasks, in ISO C and C++ alone
#include "platform/process.h"

#ifdef KWX_PLATFORM_PORTABLE

#include <thread>

// ISO C cannot tell a terminal from a file.
bool platform_is_terminal(FILE*) { return false; }

// No null device either: a temporary file that disappears when closed takes the bytes.
FILE* platform_open_null_output() { return std::tmpfile(); }

// The standard streams keep the mode the run-time gave them.
void platform_binary_stdin() {}
void platform_binary_stdout() {}

int64_t platform_file_size(FILE* file) {
    const long at = std::ftell(file);
    if (at < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(file);
    if (std::fseek(file, at, SEEK_SET) != 0) return -1;
    return size;
}

unsigned platform_core_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// No processes to start: the tasks run one after another.
void platform_run_tasks(size_t count, unsigned, const std::function<TaskOutcome(size_t)>& task,
                        const std::function<void(size_t, const TaskOutcome&)>& done) {
    for (size_t i = 0; i < count; ++i) {
        TaskOutcome o;
        try {
            o = task(i);
        } catch (...) {
            o.status = 1;
            o.err = "kwx: the conversion stopped on an unexpected error\n";
        }
        done(i, o);
    }
}

#endif  // KWX_PLATFORM_PORTABLE
