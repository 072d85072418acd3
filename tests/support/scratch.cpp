// scratch.cpp - temporary files and directories for tests
#include "support/scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

MemFile::MemFile(const std::vector<uint8_t>& bytes) : f_(std::tmpfile()) {
    if (!f_) throw std::runtime_error("tmpfile failed");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f_);
    rewind();
}

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kwx_test_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a null
    // byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

namespace {
void remove_tree(const std::string& path) {
    struct stat st;
    // lstat does not follow symbolic links: a link is itself unlinked, and the directory it points
    // to keeps its contents.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have taken away the directory's permissions, and without them its entries
        // could be neither listed nor removed.
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}
}  // namespace

ScratchDir::~ScratchDir() { remove_tree(path_); }

std::vector<std::string> ScratchDir::list() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path_.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    // readdir gives names in no set order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

bool file_exists(const std::string& path) {
    struct stat st;
    // A symbolic link counts as existing even if its target does not.
    return lstat(path.c_str(), &st) == 0;
}

namespace {

// Forks the child with its stdout on a pipe; returns the pid and the read end.
pid_t spawn_kwx(const std::string& dir, const std::vector<std::string>& args, const RunOptions& options,
                int& out_fd) {
    int pipefd[2];
    // Close-on-exec, so that children started side by side never hold each other's pipes.
    if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The copy on descriptor 1 does not inherit close-on-exec, so it stays open across execv
        // while the originals close.
        dup2(pipefd[1], 1);
        // Setup failures end in status 127. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise run or be flushed twice.
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (!options.stdin_file.empty()) {
            // Opened after the chdir, so a relative stdin_file is looked up in dir.
            const int in = open(options.stdin_file.c_str(), O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0) _exit(127);
            close(in);
        }
        if (options.removed_cwd) {
            const std::string gone = dir + "/removed_cwd";
            // Entering the directory and then removing it leaves the child in a working directory
            // that no longer has a path.
            if (mkdir(gone.c_str(), 0700) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) _exit(127);
        }
        if (options.file_size_limit != 0) {
            // With the signal ignored, a write beyond the limit fails with EFBIG and the program
            // can handle it; by default the signal would kill it.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{options.file_size_limit, options.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        if (options.address_space_limit != 0) {
            const rlimit limit{options.address_space_limit, options.address_space_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        }
        // Ignored signals stay ignored across execv, and a pending alarm also survives it.
        for (int sig : options.ignored_signals) signal(sig, SIG_IGN);
        if (options.time_limit_seconds != 0) alarm(options.time_limit_seconds);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KWX_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KWX_BINARY, argv.data());
        _exit(127);
    }
    // The parent must drop its write end, or the read in wait would never reach end of file.
    close(pipefd[1]);
    out_fd = pipefd[0];
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

RunResult run_kwx(const std::string& dir, const std::vector<std::string>& args, const RunOptions& options) {
    KwxProcess child(dir, args, options);
    return child.wait();
}

KwxProcess::KwxProcess(const std::string& dir, const std::vector<std::string>& args, const RunOptions& options) {
    pid_ = spawn_kwx(dir, args, options, out_fd_);
}

KwxProcess::~KwxProcess() {
    if (out_fd_ >= 0) close(out_fd_);
    // Reached with a live pid only if wait was not called; the child is then killed and reaped, so
    // that it neither outlives the test nor stays a zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(pid_);
    }
}

void KwxProcess::kill(int sig) {
    // The check matters because kill with pid -1 signals every process the caller may signal.
    if (pid_ > 0) ::kill(pid_, sig);
}

RunResult KwxProcess::wait() {
    RunResult r{0, {}};
    char buf[4096];
    ssize_t n;
    // Output is drained to end of file before reaping: a child that filled the pipe would block in
    // write and never exit.
    while ((n = read(out_fd_, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(out_fd_);
    out_fd_ = -1;
    r.status = reap(pid_);
    // Marks the child as reaped, so the destructor and a later kill leave alone a pid that the
    // system may have reused.
    pid_ = -1;
    return r;
}
