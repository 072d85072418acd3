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
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// The handler reads these, so they are fixed storage written before arming.
char g_removal_name[4096];
volatile std::sig_atomic_t g_removal_armed = 0;

#ifdef _WIN32
BOOL WINAPI console_handler(DWORD) {
    if (g_removal_armed) DeleteFileA(g_removal_name);
    return FALSE;  // let the default handler end the process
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
    // A fresh name per attempt; CREATE_NEW refuses an existing file and
    // FILE_FLAG_DELETE_ON_CLOSE removes it however the process ends.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "kwx%lu_%u.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                      counter++);
        HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return nullptr;
        }
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
        if (fd < 0) {
            CloseHandle(h);
            return nullptr;
        }
        FILE* f = _fdopen(fd, "w+b");
        if (!f) _close(fd);
        return f;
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
    int fd = _open(name, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return errno == EEXIST ? CREATE_EXISTS : CREATE_FAILED;
    FILE* f = _fdopen(fd, "w+b");
    if (!f) {
        _close(fd);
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
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#endif
}

int platform_seek_end(FILE* file) {
#ifdef _WIN32
    return _fseeki64(file, 0, SEEK_END);
#else
    return fseeko(file, 0, SEEK_END);
#endif
}

void platform_arm_output_removal(const char* name) {
    install_handlers_once();
    g_removal_armed = 0;
    std::strncpy(g_removal_name, name, sizeof g_removal_name - 1);
    g_removal_name[sizeof g_removal_name - 1] = '\0';
    g_removal_armed = 1;
}

void platform_disarm_output_removal() { g_removal_armed = 0; }

void platform_remove_output(const char* name) {
#ifdef _WIN32
    g_removal_armed = 0;
    std::remove(name);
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
