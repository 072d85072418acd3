// scratch_win32.cpp - temporary files, directories and child runs of kwx for tests on Windows
#ifdef _WIN32
#include "support/scratch.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Children ended from here exit with 128 + the number of the POSIX signal that would have
// ended them, as their status reads on POSIX. Windows defines neither of these two.
constexpr int SIGKILL_NUMBER = 9;
constexpr UINT TIMED_OUT_STATUS = 128 + 14;  // SIGALRM

// A file in the temporary directory that the system deletes once it is closed.
FILE* open_anonymous_file() {
    char dir[MAX_PATH + 1], name[MAX_PATH + 1];
    if (GetTempPathA(sizeof dir, dir) == 0 || GetTempFileNameA(dir, "kwx", 0, name) == 0) return nullptr;
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DeleteFileA(name);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE* f = _fdopen(fd, "w+b");
    if (!f) _close(fd);
    return f;
}

void remove_tree(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileA(path.c_str());
        return;
    }
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = entry.cFileName;
            if (name != "." && name != "..") remove_tree(path + "\\" + name);
        } while (FindNextFileA(find, &entry));
        FindClose(find);
    }
    RemoveDirectoryA(path.c_str());
}

// The built kwx with its drive, resolved while the current directory is still the one the
// tests started in: the path the build gives has none, and a test may change directory.
const std::string& kwx_binary() {
    static const std::string path = [] {
        char full[MAX_PATH + 1];
        const DWORD n = GetFullPathNameA(KWX_BINARY, sizeof full, full, nullptr);
        return n == 0 || n > MAX_PATH ? std::string(KWX_BINARY) : std::string(full, n);
    }();
    return path;
}
const bool kwx_binary_resolved_at_start = !kwx_binary().empty();

// One argument as the C run-time's start-up code splits a command line back into argv.
std::string quote_argument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes double only before a quote, which is escaped itself.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

// A child's handle and deadline, by process id: the class keeps only the id and a descriptor.
struct Child {
    HANDLE process;
    ULONGLONG deadline;  // GetTickCount64 value; 0 for none
    int interrupted_by;  // the signal that kill() turned into a console interrupt, or 0
};
std::mutex children_mutex;
std::map<pid_t, Child> children;

Child child_of(pid_t pid) {
    std::lock_guard<std::mutex> lock(children_mutex);
    const auto it = children.find(pid);
    if (it == children.end()) throw std::logic_error("no such child");
    return it->second;
}

int reap(pid_t pid) {
    Child child;
    {
        std::lock_guard<std::mutex> lock(children_mutex);
        const auto it = children.find(pid);
        if (it == children.end()) return -1;
        child = it->second;
        children.erase(it);
    }
    DWORD wait_ms = INFINITE;
    if (child.deadline != 0) {
        const ULONGLONG now = GetTickCount64();
        wait_ms = now >= child.deadline ? 0 : static_cast<DWORD>(child.deadline - now);
    }
    if (WaitForSingleObject(child.process, wait_ms) == WAIT_TIMEOUT) {
        TerminateProcess(child.process, TIMED_OUT_STATUS);
        WaitForSingleObject(child.process, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(child.process, &code);
    CloseHandle(child.process);
    if (code == STATUS_CONTROL_C_EXIT) return 128 + (child.interrupted_by != 0 ? child.interrupted_by : SIGINT);
    return static_cast<int>(code);
}

BOOL WINAPI tests_outlive_interrupts(DWORD type) { return type == CTRL_C_EVENT; }

// The children share a console of the tests' own, so that kill() can interrupt them with a
// console Ctrl+C event, the one request to stop that a console program can act on. Started
// on a console already (a terminal), the tests keep it: freeing it would take their output.
bool console_for_children() {
    static const bool ready = [] {
        DWORD mode;
        if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
            FreeConsole();
            AllocConsole();
        }
        return SetConsoleCtrlHandler(tests_outlive_interrupts, TRUE) != 0;
    }();
    return ready;
}

// Starts kwx with its standard output on a pipe; returns its id and the pipe's read end.
pid_t spawn_kwx(const std::string& dir, const std::vector<std::string>& args, const RunOptions& options,
                int& out_fd) {
    // Neither a file size limit nor an undeletable current directory nor an ignored signal
    // has a Windows counterpart; a test that needs one cannot run here.
    if (options.file_size_limit != 0 || options.removed_cwd || !options.ignored_signals.empty())
        throw std::runtime_error("run option not available on Windows");

    console_for_children();
    std::string command_line = quote_argument(kwx_binary());
    for (const std::string& a : args) command_line += " " + quote_argument(a);

    // Inheritable handles exist only inside this lock, so children started side by side
    // never hold each other's pipes (which would keep a pipe open after its child ended).
    static std::mutex spawn_mutex;
    std::lock_guard<std::mutex> lock(spawn_mutex);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, nullptr);
    HANDLE err = INVALID_HANDLE_VALUE;
    const HANDLE own_err = GetStdHandle(STD_ERROR_HANDLE);
    if (own_err != nullptr && own_err != INVALID_HANDLE_VALUE)
        DuplicateHandle(GetCurrentProcess(), own_err, GetCurrentProcess(), &err, 0, TRUE, DUPLICATE_SAME_ACCESS);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in;
    startup.hStdOutput = write_end;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    std::vector<char> mutable_line(command_line.begin(), command_line.end());
    mutable_line.push_back('\0');
    // Under wine a start can fail now and then when many children start at once; that is
    // the harness's trouble, not the program's, so try again before giving up.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 20 && !started; ++attempt) {
        if (attempt > 0) Sleep(50u * static_cast<DWORD>(attempt));
        started = CreateProcessA(kwx_binary().c_str(), mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 dir.c_str(), &startup, &info);
    }
    CloseHandle(write_end);
    if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    if (!started) {
        CloseHandle(read_end);
        throw std::runtime_error("CreateProcess failed for " + kwx_binary() + ", error " +
                                 std::to_string(GetLastError()));
    }
    CloseHandle(info.hThread);
    out_fd = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
    const pid_t pid = static_cast<pid_t>(info.dwProcessId);
    const ULONGLONG deadline =
        options.time_limit_seconds == 0 ? 0 : GetTickCount64() + 1000ULL * options.time_limit_seconds;
    std::lock_guard<std::mutex> children_lock(children_mutex);
    children[pid] = Child{info.hProcess, deadline, 0};
    return pid;
}

}  // namespace

MemFile::MemFile(const std::vector<uint8_t>& bytes) : f_(open_anonymous_file()) {
    if (!f_) throw std::runtime_error("cannot create a temporary file");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f_);
    rewind();
}

ScratchDir::ScratchDir() {
    char base[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("no temporary directory");
    static volatile LONG counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = std::string(base, n) + "kwx_test_" + std::to_string(GetCurrentProcessId()) +
                                      "_" + std::to_string(InterlockedIncrement(&counter));
        if (_mkdir(candidate.c_str()) == 0) {
            path_ = candidate;
            return;
        }
        if (errno != EEXIST) break;
    }
    throw std::runtime_error("cannot create a scratch directory");
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

std::vector<std::string> ScratchDir::list() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((path_ + "\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = entry.cFileName;
            if (name != "." && name != "..") names.push_back(name);
        } while (FindNextFileA(find, &entry));
        FindClose(find);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool file_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

RunResult run_kwx(const std::string& dir, const std::vector<std::string>& args, const RunOptions& options) {
    KwxProcess child(dir, args, options);
    return child.wait();
}

KwxProcess::KwxProcess(const std::string& dir, const std::vector<std::string>& args, const RunOptions& options) {
    pid_ = spawn_kwx(dir, args, options, out_fd_);
}

KwxProcess::~KwxProcess() {
    if (out_fd_ >= 0) _close(out_fd_);
    if (pid_ > 0) {
        kill(SIGKILL_NUMBER);
        reap(pid_);
    }
}

// Windows has no signals between processes. Any but SIGKILL becomes a console Ctrl+C event,
// which reaches every child still running; the status then reads 128 + sig. SIGKILL, or an
// event that cannot be sent, ends the child at once, and it runs no handler of its own.
void KwxProcess::kill(int sig) {
    if (pid_ <= 0) return;
    const HANDLE process = child_of(pid_).process;
    if (sig != SIGKILL_NUMBER && console_for_children()) {
        {
            std::lock_guard<std::mutex> lock(children_mutex);
            children[pid_].interrupted_by = sig;
        }
        if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return;
    }
    TerminateProcess(process, static_cast<UINT>(128 + sig));
}

RunResult KwxProcess::wait() {
    RunResult r{0, {}};
    {
        // The deadline holds while the output is read, too: a hung child keeps its pipe open.
        const Child child = child_of(pid_);
        std::thread watchdog([child] {
            const ULONGLONG now = GetTickCount64();
            if (child.deadline == 0) return;
            const DWORD ms = now >= child.deadline ? 0 : static_cast<DWORD>(child.deadline - now);
            if (WaitForSingleObject(child.process, ms) == WAIT_TIMEOUT) TerminateProcess(child.process, TIMED_OUT_STATUS);
        });
        std::string raw;
        char buf[4096];
        int n;
        while ((n = _read(out_fd_, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
        watchdog.join();
        // The child's standard output is in text mode, as on a console: "\n" arrives as "\r\n".
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
            r.out += raw[i];
        }
    }
    _close(out_fd_);
    out_fd_ = -1;
    r.status = reap(pid_);
    pid_ = -1;
    return r;
}
#endif
