// platform.cpp - temporary files, outputs published whole, 64-bit seeks and signal cleanup (POSIX and Windows)
#include "platform/platform.h"

// The build for systems with neither takes platform_portable.cpp instead.
#ifndef KWX_PLATFORM_PORTABLE

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include <sys/stat.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <dirent.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace {

// The handler reads these, so they are fixed storage written before arming. A longer name
// than this is refused by the system anyway.
char g_removal_name[4096];
volatile std::sig_atomic_t g_removal_armed = 0;

// Written on the main thread before any conversion thread starts.
std::string g_output_dir;  // the output's directory, the second place for temporary files
bool g_force_named = false;

// What precedes the last component of `name` (separator included), "" for a bare name.
std::string directory_prefix(const std::string& name) {
#ifdef _WIN32
    const size_t at = name.find_last_of("/\\:");
#else
    const size_t at = name.rfind('/');
#endif
    return at == std::string::npos ? std::string() : name.substr(0, at + 1);
}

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

// A fresh name per attempt (the process id keeps runs side by side apart).
std::string unique_name(const std::string& prefix) {
    static volatile LONG counter = 0;
    char name[64];
    std::snprintf(name, sizeof name, "kwx%lu_%lu.tmp", static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<unsigned long>(InterlockedIncrement(&counter)));
    return prefix + name;
}

// CREATE_NEW refuses an existing file and FILE_FLAG_DELETE_ON_CLOSE removes it however the
// process ends.
FILE* temp_file_in(const std::string& prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        HANDLE h = CreateFileA(unique_name(prefix).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            return nullptr;
        }
        return stream_from_handle(h);
    }
    return nullptr;
}

using SignalBlock = RemovalLock;
#else
const int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ};

extern "C" void removal_signal_handler(int sig) {
    if (g_removal_armed) unlink(g_removal_name);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// While it lives, the handled signals wait, so that none comes between making a name and
// arming (or disarming) its removal.
class SignalBlock {
public:
    SignalBlock() {
        sigset_t block;
        sigemptyset(&block);
        for (int sig : HANDLED_SIGNALS) sigaddset(&block, sig);
        sigprocmask(SIG_BLOCK, &block, &previous_);
    }
    ~SignalBlock() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t previous_;
};

FILE* stream_from_fd(int fd) {
    FILE* f = fdopen(fd, "w+b");
    if (!f) close(fd);
    return f;
}

// An unnamed file in `dir` where the file system can make one, else one unlinked at once.
FILE* temp_file_in(const std::string& prefix) {
#ifdef O_TMPFILE
    const int unnamed = open(prefix.empty() ? "." : prefix.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) return stream_from_fd(unnamed);
#endif
    std::string name = prefix + "kwx_tmp_XXXXXX";
    SignalBlock block;
    const int fd = mkstemp(&name[0]);
    if (fd < 0) return nullptr;
    unlink(name.c_str());
    return stream_from_fd(fd);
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
    for (int sig : HANDLED_SIGNALS) {
        // A signal ignored at start (nohup, a background job) must not end the run.
        struct sigaction previous;
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
#endif
}

// Callers hold a SignalBlock.
bool arm_removal(const std::string& name) {
    if (name.size() >= sizeof g_removal_name) return false;
    g_removal_armed = 0;
    std::memcpy(g_removal_name, name.c_str(), name.size() + 1);
    g_removal_armed = 1;
    return true;
}

// Removes the armed name and disarms in one step, so that no signal can remove the name
// again after another program has made a file there.
void remove_armed(const std::string& name) {
    SignalBlock block;
    std::remove(name.c_str());
    g_removal_armed = 0;
}

// The system's directory for temporary files, with its separator.
std::string system_temp_dir() {
#ifdef _WIN32
    char tmp[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof tmp, tmp);
    return n > 0 && n < sizeof tmp ? std::string(tmp) : std::string();
#else
    const char* tmpdir = std::getenv("TMPDIR");
    std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
#endif
}

}  // namespace

FILE* platform_create_temp_file() {
    if (const std::string* scoped = TempDirScope::current()) {
        std::string dir = scoped->empty() ? system_temp_dir() : *scoped;
        if (dir.empty()) return nullptr;
#ifdef _WIN32
        if (dir.back() != '/' && dir.back() != '\\') dir += '\\';
#else
        if (dir.back() != '/') dir += '/';
#endif
        return temp_file_in(dir);
    }
    std::string dirs[3] = {std::string(), g_output_dir, system_temp_dir()};
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && (dirs[i].empty() || dirs[i] == dirs[0])) continue;
        if (FILE* f = temp_file_in(dirs[i])) return f;
    }
    return nullptr;
}

int platform_close_file(FILE* file) { return std::fclose(file); }

void platform_force_named_outputs(bool force) { g_force_named = force; }

#ifdef _WIN32
CreateResult OutputFile::create(const char* final_name, bool replace) {
    begin(final_name, replace);
    const DWORD existing = GetFileAttributesA(final_name);
    if (existing != INVALID_FILE_ATTRIBUTES) {
        if (!replace || (existing & FILE_ATTRIBUTE_DIRECTORY)) return CREATE_EXISTS;
    } else {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return CREATE_FAILED;
    }
    const std::string prefix = directory_prefix(final_name_);
    g_output_dir = prefix.empty() ? std::string(".\\") : prefix;
    // No console event can come between the creation and the arming.
    RemovalLock lock;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = unique_name(prefix);
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            return CREATE_FAILED;
        }
        if (!arm_removal(name)) {
            CloseHandle(h);
            DeleteFileA(name.c_str());
            return CREATE_FAILED;
        }
        temp_name_ = name;
        file_ = stream_from_handle(h);
        if (!file_) {
            discard();
            return CREATE_FAILED;
        }
        return CREATE_OK;
    }
    return CREATE_FAILED;
}

void OutputFile::keep_attributes_of(FILE* source) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(source)));
    FILETIME written;
    struct _stat64 st;
    if (h == INVALID_HANDLE_VALUE || !GetFileTime(h, nullptr, nullptr, &written) ||
        _fstat64(_fileno(source), &st) != 0 || !(st.st_mode & _S_IFREG))
        return;
    mode_ = static_cast<unsigned>(st.st_mode);
    mtime_sec_ = static_cast<int64_t>((static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
    keep_attributes_ = true;
}

PublishResult OutputFile::publish() {
    if (!file_) return PUBLISH_FAILED;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
    bool ok = std::fflush(file_) == 0 && !std::ferror(file_) && h != INVALID_HANDLE_VALUE;
    if (ok && keep_attributes_) {
        const uint64_t t = static_cast<uint64_t>(mtime_sec_);
        FILETIME written;
        written.dwLowDateTime = static_cast<DWORD>(t);
        written.dwHighDateTime = static_cast<DWORD>(t >> 32);
        ok = SetFileTime(h, nullptr, nullptr, &written) != 0;
    }
    ok = ok && FlushFileBuffers(h) != 0;
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) {
        discard();
        return PUBLISH_FAILED;
    }
    RemovalLock lock;
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace_ ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExA(temp_name_.c_str(), final_name_.c_str(), flags)) {
        const DWORD error = GetLastError();
        discard();
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? PUBLISH_EXISTS : PUBLISH_FAILED;
    }
    g_removal_armed = 0;
    temp_name_.clear();
    if (keep_attributes_ && !(mode_ & _S_IWRITE)) SetFileAttributesA(final_name_.c_str(), FILE_ATTRIBUTE_READONLY);
    return PUBLISH_OK;
}
#else
namespace {

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Makes the unnamed file `fd` appear as `name`; linkat refuses a name that exists.
int link_unnamed(int fd, const char* name) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT || access("/proc/self/fd", F_OK) == 0) return -1;
    // Without /proc only a privileged process can link by descriptor.
    return linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH);
}

// Gives the named file `from` the name `to` without replacing anything there.
int rename_no_replace(const char* from, const char* to) {
    if (link(from, to) == 0) {
        unlink(from);
        return 0;
    }
    if (errno == EEXIST) return -1;
    // File systems without hard links.
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

void sync_directory(const std::string& prefix) {
    const int dir = open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    // Some file systems cannot sync a directory; the file itself is on the disk already.
    fsync(dir);
    close(dir);
}

mode_t g_new_file_mode = 0666;

}  // namespace

CreateResult OutputFile::create(const char* final_name, bool replace) {
    begin(final_name, replace);
    struct stat st;
    if (lstat(final_name, &st) == 0) {
        if (!replace || S_ISDIR(st.st_mode)) return CREATE_EXISTS;
    } else if (errno != ENOENT) {
        return CREATE_FAILED;
    }
    const std::string prefix = directory_prefix(final_name_);
    g_output_dir = prefix.empty() ? std::string("./") : prefix;
    g_new_file_mode = 0666 & ~current_umask();

    int fd = -1;
#ifdef O_TMPFILE
    // Replacing takes a name first, so that the rename over the old file is one step.
    if (!replace && !g_force_named) fd = open(g_output_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        std::string name = prefix + "kwx_out_XXXXXX";
        SignalBlock block;
        fd = mkstemp(&name[0]);
        if (fd < 0) return CREATE_FAILED;
        if (!arm_removal(name)) {
            close(fd);
            unlink(name.c_str());
            return CREATE_FAILED;
        }
        temp_name_ = name;
    }
    file_ = fdopen(fd, "w+b");
    if (!file_) {
        close(fd);
        discard();
        return CREATE_FAILED;
    }
    return CREATE_OK;
}

void OutputFile::keep_attributes_of(FILE* source) {
    struct stat st;
    if (fstat(fileno(source), &st) != 0 || !S_ISREG(st.st_mode)) return;
    mode_ = st.st_mode & 0777u;
    mtime_sec_ = static_cast<int64_t>(st.st_mtim.tv_sec);
    mtime_nsec_ = static_cast<int64_t>(st.st_mtim.tv_nsec);
    keep_attributes_ = true;
}

PublishResult OutputFile::publish() {
    if (!file_) return PUBLISH_FAILED;
    const int fd = fileno(file_);
    bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
    ok = ok && fchmod(fd, keep_attributes_ ? static_cast<mode_t>(mode_) : g_new_file_mode) == 0;
    if (ok && keep_attributes_) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(mtime_sec_);
        times[1].tv_nsec = static_cast<long>(mtime_nsec_);
        ok = futimens(fd, times) == 0;
    }
    ok = ok && fsync(fd) == 0;
    PublishResult result = ok ? PUBLISH_OK : PUBLISH_FAILED;
    if (ok) {
        int linked;
        int link_errno;
        if (temp_name_.empty()) {
            linked = link_unnamed(fd, final_name_.c_str());
            link_errno = errno;
        } else {
            SignalBlock block;
            linked = replace_ ? std::rename(temp_name_.c_str(), final_name_.c_str())
                              : rename_no_replace(temp_name_.c_str(), final_name_.c_str());
            link_errno = errno;
            if (linked == 0) {
                g_removal_armed = 0;
                temp_name_.clear();
            }
        }
        if (linked != 0) result = link_errno == EEXIST ? PUBLISH_EXISTS : PUBLISH_FAILED;
    }
    if (result != PUBLISH_OK) {
        discard();
        return result;
    }
    sync_directory(directory_prefix(final_name_));
    // The bytes are on the disk already: a failing close loses nothing.
    std::fclose(file_);
    file_ = nullptr;
    return PUBLISH_OK;
}
#endif

void OutputFile::begin(const char* final_name, bool replace) {
    discard();
    install_handlers_once();
    final_name_ = final_name;
    replace_ = replace;
    keep_attributes_ = false;
}

void OutputFile::discard() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temp_name_.empty()) {
        remove_armed(temp_name_);
        temp_name_.clear();
    }
}

#ifdef _WIN32
namespace {

FileIdentity identity_of_handle(HANDLE h) {
    FileIdentity id;
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return id;
    id.known = true;
    id.device = info.dwVolumeSerialNumber;
    id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return id;
}

}  // namespace

FileIdentity platform_identify_name(const std::string& name) {
    // No access asked for, so that a file open elsewhere or without read permission tells too;
    // the backup flag lets a directory be opened.
    HANDLE h = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FileIdentity();
    const FileIdentity id = identity_of_handle(h);
    CloseHandle(h);
    return id;
}

FileIdentity platform_identify_open(FILE* file, const std::string&) {
    return identity_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))));
}
#else
namespace {

FileIdentity identity_of_stat(const struct stat& st) {
    FileIdentity id;
    id.known = true;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.index = static_cast<uint64_t>(st.st_ino);
    return id;
}

}  // namespace

FileIdentity platform_identify_name(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? identity_of_stat(st) : FileIdentity();
}

FileIdentity platform_identify_open(FILE* file, const std::string&) {
    struct stat st;
    return fstat(fileno(file), &st) == 0 ? identity_of_stat(st) : FileIdentity();
}
#endif

#ifdef _WIN32
PathKind platform_path_kind(const std::string& name) {
    const DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PATH_NONE;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? PATH_DIRECTORY : PATH_FILE;
}

bool platform_list_directory(const std::string& name, std::vector<std::string>& entries, std::vector<bool>& linked_dirs) {
    entries.clear();
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((name + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return false;
    do {
        const std::string entry = found.cFileName;
        if (entry != "." && entry != "..") entries.push_back(entry);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    std::sort(entries.begin(), entries.end());
    // Junctions and directory links are reparse points; a walk does not follow them.
    linked_dirs.assign(entries.size(), false);
    for (size_t i = 0; i < entries.size(); ++i) {
        const DWORD a = GetFileAttributesA((name + "\\" + entries[i]).c_str());
        linked_dirs[i] = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && (a & FILE_ATTRIBUTE_REPARSE_POINT);
    }
    return true;
}
#else
PathKind platform_path_kind(const std::string& name) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return PATH_NONE;
    return S_ISDIR(st.st_mode) ? PATH_DIRECTORY : PATH_FILE;
}

bool platform_list_directory(const std::string& name, std::vector<std::string>& entries, std::vector<bool>& linked_dirs) {
    entries.clear();
    DIR* d = opendir(name.c_str());
    if (!d) return false;
    while (const dirent* e = readdir(d)) {
        const std::string entry = e->d_name;
        if (entry != "." && entry != "..") entries.push_back(entry);
    }
    closedir(d);
    std::sort(entries.begin(), entries.end());
    linked_dirs.assign(entries.size(), false);
    for (size_t i = 0; i < entries.size(); ++i) {
        struct stat st;
        const std::string path = name + "/" + entries[i];
        linked_dirs[i] = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && platform_path_kind(path) == PATH_DIRECTORY;
    }
    return true;
}
#endif

int platform_seek(FILE* file, uint64_t offset) {
#ifdef _WIN32
    // The run-time's seek flushes buffered output but does not fail when that flush does.
    if (std::fflush(file) != 0) return -1;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#endif
}

int platform_tell(FILE* file, uint64_t& offset) {
#ifdef _WIN32
    const __int64 at = _ftelli64(file);
#else
    const off_t at = ftello(file);
#endif
    if (at < 0) return -1;
    offset = static_cast<uint64_t>(at);
    return 0;
}

bool platform_free_space(FILE* file, uint64_t& bytes, uint64_t& filesystem) {
#ifdef _WIN32
    // The volume of a handle: its serial number names it, and its root path asks for space.
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    char path[MAX_PATH + 1];
    DWORD serial = 0;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK ||
        GetFinalPathNameByHandleA(h, path, sizeof path, VOLUME_NAME_DOS) == 0 ||
        !GetVolumeInformationByHandleW(h, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        return false;
    // "\\?\C:\..." : the root is the drive.
    std::string p(path);
    if (p.compare(0, 4, "\\\\?\\") == 0) p.erase(0, 4);
    const size_t root = p.find('\\');
    if (root == std::string::npos) return false;
    ULARGE_INTEGER free_bytes;
    if (!GetDiskFreeSpaceExA(p.substr(0, root + 1).c_str(), &free_bytes, nullptr, nullptr)) return false;
    bytes = free_bytes.QuadPart;
    filesystem = serial;
    return true;
#else
    struct statvfs vfs;
    struct stat st;
    // Only a regular file takes space: the null device, a pipe or a terminal do not.
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || fstatvfs(fileno(file), &vfs) != 0) return false;
    bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    filesystem = static_cast<uint64_t>(st.st_dev);
    return true;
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

uint64_t platform_thread_overhead() {
#ifdef _WIN32
    return 2u << 20;  // the stack the toolchain's linker reserves for each thread
#else
    // A thread's stack is the stack limit's size, and glibc's default where there is none.
    rlimit stack{};
    const bool limited = getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY;
    uint64_t bytes = limited ? static_cast<uint64_t>(stack.rlim_cur) : uint64_t{32} << 20;
#if defined(__GLIBC__)
    // glibc gives each new thread a heap arena of its own, which reserves this much.
    bytes += 2 * (uint64_t{4} << 20) * sizeof(long);
#endif
    return bytes;
#endif
}

void platform_release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

#endif  // KWX_PLATFORM_PORTABLE
