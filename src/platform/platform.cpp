// platform.cpp - temporary files, exclusive creation, 64-bit seeks and signal cleanup
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// The handler reads these, so they are fixed storage written before arming.
char g_removal_name[4096];
volatile std::sig_atomic_t g_removal_armed = 0;

#ifdef _WIN32
// The console handler runs on a thread of its own. This lock keeps it from seeing a name
// half written or a file created but not yet armed; recursive, since creating arms under it.
struct RemovalSection {
    CRITICAL_SECTION cs;
    RemovalSection() { InitializeCriticalSection(&cs); }
};
CRITICAL_SECTION* removal_section() {
    static RemovalSection section;  // never destroyed: the handler may run while the process exits
    return &section.cs;
}
class RemovalLock {
public:
    RemovalLock() { EnterCriticalSection(removal_section()); }
    ~RemovalLock() { LeaveCriticalSection(removal_section()); }
    RemovalLock(const RemovalLock&) = delete;
    RemovalLock& operator=(const RemovalLock&) = delete;
};

BOOL WINAPI console_handler(DWORD) {
    RemovalLock lock;
    // The output is open with FILE_SHARE_DELETE, so the name can go now; the file itself
    // goes when the process ends and closes it.
    if (g_removal_armed) DeleteFileA(g_removal_name);
    // Ended here rather than by the default handler, whose exit status differs between
    // systems (wine's is 0); like a death by a signal, nothing is flushed on the way out.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

// A stdio stream in binary mode over a file handle; the handle is closed when that fails.
FILE* stream_from_handle(HANDLE h) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE* f = _fdopen(fd, "w+b");
    if (!f) _close(fd);
    return f;
}
#else
extern "C" void removal_signal_handler(int sig) {
    if (g_removal_armed) unlink(g_removal_name);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}
#endif

void install_handlers_once() {
    static bool installed = false;
    if (installed) return;
    installed = true;
#ifdef _WIN32
    SetConsoleCtrlHandler(console_handler, TRUE);
#else
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = removal_signal_handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored at start (nohup, a background job) must not end the run.
        struct sigaction previous;
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
#endif
}

}  // namespace

FILE* platform_create_temp_file() {
#ifdef _WIN32
    // A fresh name per attempt (the process id keeps runs side by side apart); CREATE_NEW
    // refuses an existing file and FILE_FLAG_DELETE_ON_CLOSE removes it however the process ends.
    static volatile LONG counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "kwx%lu_%lu.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long>(InterlockedIncrement(&counter)));
        HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            return nullptr;
        }
        return stream_from_handle(h);
    }
    return nullptr;
#else
    char name[] = "./kwx_tmp_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return nullptr;
    // Unlinked at once: nothing is left behind, whatever ends the process.
    unlink(name);
    FILE* f = fdopen(fd, "w+b");
    if (!f) close(fd);
    return f;
#endif
}

CreateResult platform_create_output(const char* name, FILE** file) {
    *file = nullptr;
#ifdef _WIN32
    // No console event can come between the creation and the arming.
    RemovalLock lock;
    // CREATE_NEW is the exclusive step. FILE_FLAG_OPEN_REPARSE_POINT keeps a symbolic link at
    // the name from being followed, so that it counts as existing, dangling or not.
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A directory, or a file being deleted, refuses with another code; it exists all the same.
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
            GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES)
            return CREATE_EXISTS;
        return CREATE_FAILED;
    }
    FILE* f = stream_from_handle(h);
    if (!f) {
        DeleteFileA(name);
        return CREATE_FAILED;
    }
    platform_arm_output_removal(name);
#else
    install_handlers_once();
    // Signals wait until the new file is armed for removal, so none can leave it behind.
    sigset_t block, previous;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &previous);
    // O_EXCL also refuses a symbolic link at the name, dangling or not.
    const int fd = open(name, O_RDWR | O_CREAT | O_EXCL, 0666);
    const int open_errno = errno;
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "w+b");
    if (f) {
        platform_arm_output_removal(name);
    } else if (fd >= 0) {
        close(fd);
        unlink(name);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) return open_errno == EEXIST ? CREATE_EXISTS : CREATE_FAILED;
    if (!f) return CREATE_FAILED;
#endif
    *file = f;
    return CREATE_OK;
}

int platform_seek(FILE* file, uint64_t offset) {
#ifdef _WIN32
    // The run-time's seek flushes buffered output but does not fail when that flush does.
    if (std::fflush(file) != 0) return -1;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#endif
}

int platform_seek_end(FILE* file) {
#ifdef _WIN32
    if (std::fflush(file) != 0) return -1;
    return _fseeki64(file, 0, SEEK_END);
#else
    return fseeko(file, 0, SEEK_END);
#endif
}

void platform_arm_output_removal(const char* name) {
    install_handlers_once();
#ifdef _WIN32
    RemovalLock lock;
#endif
    g_removal_armed = 0;
    std::strncpy(g_removal_name, name, sizeof g_removal_name - 1);
    g_removal_name[sizeof g_removal_name - 1] = '\0';
    g_removal_armed = 1;
}

void platform_disarm_output_removal() {
#ifdef _WIN32
    RemovalLock lock;
#endif
    g_removal_armed = 0;
}

void platform_remove_output(const char* name) {
#ifdef _WIN32
    RemovalLock lock;
    std::remove(name);
    g_removal_armed = 0;
#else
    sigset_t block, previous;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &previous);
    std::remove(name);
    g_removal_armed = 0;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
#endif
}

namespace {

// Each mapping starts with its size, which freeing needs; this keeps the rest aligned.
constexpr size_t PAGES_HEADER = 16;

}  // namespace

void* platform_alloc_pages(size_t bytes) {
    const size_t total = bytes + PAGES_HEADER;
    if (total < bytes) return nullptr;
#ifdef _WIN32
    void* base = VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!base) return nullptr;
#else
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
#endif
    *static_cast<size_t*>(base) = total;
    return static_cast<char*>(base) + PAGES_HEADER;
}

void platform_free_pages(void* p) {
    if (!p) return;
    void* base = static_cast<char*>(p) - PAGES_HEADER;
#ifdef _WIN32
    VirtualFree(base, 0, MEM_RELEASE);
#else
    munmap(base, *static_cast<size_t*>(base));
#endif
}

void platform_release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
