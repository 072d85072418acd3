// process.cpp - terminals, the null device, standard streams in binary mode, and tasks run side by side
#include "platform/process.h"

// The build for systems with neither POSIX nor Win32 takes process_portable.cpp instead.
#ifndef KWX_PLATFORM_PORTABLE

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// Small wrappers around terminal, stream-mode, size and core-count calls, followed by a runner
// that executes numbered tasks and hands their outcomes to a callback in index order. On Windows
// the tasks run one after another in this process. Elsewhere, with a width above 1, each task gets
// a forked child that sends its outcome back through a pipe, while the parent polls the pipes,
// decodes finished reports and holds early ones until their turn. An exception or a lost child
// becomes an outcome with status 1, so the callback still gets one outcome per task.
bool platform_is_terminal(FILE* file) {
#ifdef _WIN32
    return _isatty(_fileno(file)) != 0;
#else
    return isatty(fileno(file)) != 0;
#endif
}

FILE* platform_open_null_output() {
#ifdef _WIN32
    return std::fopen("NUL", "wb");
#else
    return std::fopen("/dev/null", "wb");
#endif
}

void platform_binary_stdin() {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
}

void platform_binary_stdout() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

int64_t platform_file_size(FILE* file) {
#ifdef _WIN32
    return _filelengthi64(_fileno(file));
#else
    struct stat st;
    if (fstat(fileno(file), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
#endif
}

unsigned platform_core_count() {
    // The library may return 0 when the count is unknown; callers get at least 1.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

namespace {

// In a forked child this also keeps an exception from unwinding into the copied stack of the
// parent's code, past the _exit that must end the child.
TaskOutcome run_here(const std::function<TaskOutcome(size_t)>& task, size_t i) {
    try {
        return task(i);
    } catch (...) {
        TaskOutcome failed;
        failed.status = 1;
        failed.err = "kwx: the conversion stopped on an unexpected error\n";
        return failed;
    }
}

}  // namespace

#ifdef _WIN32

void platform_run_tasks(size_t count, unsigned, const std::function<TaskOutcome(size_t)>& task,
                        const std::function<void(size_t, const TaskOutcome&)>& done) {
    for (size_t i = 0; i < count; ++i) done(i, run_here(task, i));
}

#else

namespace {

// A child's report on its pipe: "status out_len err_len\n", then both texts.
std::string encode_outcome(const TaskOutcome& o) {
    return std::to_string(o.status) + ' ' + std::to_string(o.out.size()) + ' ' + std::to_string(o.err.size()) +
           '\n' + o.out + o.err;
}

// Undoes encode_outcome. For "0 2 1\nabx" the newline is at 5, and 9 - 5 - 1 = 3 bytes match 2 +
// 1, giving out "ab" and err "x". A report cut short fails the length test.
bool decode_outcome(const std::string& data, TaskOutcome& o) {
    const size_t nl = data.find('\n');
    if (nl == std::string::npos) return false;
    int status = 0;
    unsigned long long out_len = 0, err_len = 0;
    if (std::sscanf(data.c_str(), "%d %llu %llu", &status, &out_len, &err_len) != 3) return false;
    if (data.size() - nl - 1 != out_len + err_len) return false;
    o.status = status;
    o.out = data.substr(nl + 1, static_cast<size_t>(out_len));
    o.err = data.substr(nl + 1 + static_cast<size_t>(out_len));
    return true;
}

// Resumes after partial writes and interrupts. Other errors are not reported here: the parent
// notices them as an incomplete report.
void write_all(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

struct Child {
    pid_t pid;
    int fd;
    size_t index;
    std::string data;
};

}  // namespace

void platform_run_tasks(size_t count, unsigned width, const std::function<TaskOutcome(size_t)>& task,
                        const std::function<void(size_t, const TaskOutcome&)>& done) {
    std::vector<std::optional<TaskOutcome>> results(count);
    size_t next_start = 0, next_done = 0;
    // Delivers the unbroken run of finished results. If task 1 ends before task 0, it stays stored
    // until 0 arrives, then both go out; reset frees their text.
    const auto deliver = [&] {
        for (; next_done < count && results[next_done]; ++next_done) {
            done(next_done, *results[next_done]);
            results[next_done].reset();
        }
    };
    if (width <= 1) {
        for (size_t i = 0; i < count; ++i) {
            results[i] = run_here(task, i);
            deliver();
        }
        return;
    }

    std::vector<Child> running;
    while (next_done < count) {
        while (running.size() < width && next_start < count) {
            const size_t i = next_start++;
            // Buffered text would be written twice: once by this process, once by the child.
            std::fflush(stdout);
            std::fflush(stderr);
            int fds[2];
            // -2 means no pipe was made, so there is nothing to close; -1 means fork failed with
            // both ends open.
            const pid_t pid = pipe(fds) == 0 ? fork() : -2;
            if (pid == 0) {
                close(fds[0]);
                for (const Child& c : running) close(c.fd);
                write_all(fds[1], encode_outcome(run_here(task, i)));
                // Nothing of this process's stdio or exit handlers is the child's to run.
                _exit(0);
            }
            if (pid < 0) {
                // No child to be had: the task runs here, and the others wait for it.
                if (pid == -1) {
                    close(fds[0]);
                    close(fds[1]);
                }
                results[i] = run_here(task, i);
                deliver();
                continue;
            }
            // The parent must drop its write end, or read would never see end of file when the
            // child exits.
            close(fds[1]);
            running.push_back({pid, fds[0], i, {}});
        }
        if (running.empty()) continue;

        std::vector<pollfd> polls;
        for (const Child& c : running) polls.push_back({c.fd, POLLIN, 0});
        if (poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR) continue;
            // When poll fails, every pipe is marked ready, so the loop below falls back to
            // blocking reads.
            polls.assign(polls.size(), pollfd{-1, 0, POLLHUP});
        }
        // Going backwards keeps running[k] and polls[k] paired after an erase.
        for (size_t k = running.size(); k-- > 0;) {
            if (polls[k].revents == 0) continue;
            Child& c = running[k];
            char buf[65536];
            const ssize_t n = read(c.fd, buf, sizeof buf);
            if (n > 0) {
                c.data.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            close(c.fd);
            int wstatus = 0;
            // Reaped only after end of file: a child with more output than the pipe holds would
            // block in write, and waiting for it first would hang both.
            while (waitpid(c.pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            TaskOutcome o;
            if (!decode_outcome(c.data, o)) {
                o.status = 1;
                o.err = WIFSIGNALED(wstatus) ? "kwx: the conversion was ended by signal " +
                                                   std::to_string(WTERMSIG(wstatus)) + "\n"
                                             : "kwx: the conversion ended without a report\n";
            }
            results[c.index] = std::move(o);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
        }
        deliver();
    }
}

#endif

#endif  // KWX_PLATFORM_PORTABLE
