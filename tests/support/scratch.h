// scratch.h - temporary files and directories for tests
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

// An anonymous temporary file holding given bytes, rewound.
class MemFile {
public:
    explicit MemFile(const std::vector<uint8_t>& bytes = {});
    ~MemFile();
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    FILE* get() const { return f_; }
    void rewind();
    // All bytes of the file; leaves the position at the end.
    std::vector<uint8_t> contents();

private:
    FILE* f_;
};

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names in the directory, sorted.
    std::vector<std::string> list() const;

private:
    std::string path_;
};

// Changes the working directory for the life of the object.
class CwdGuard {
public:
    explicit CwdGuard(const std::string& dir) {
        char buf[4096];
        if (!getcwd(buf, sizeof buf)) throw std::runtime_error("getcwd");
        old_ = buf;
        if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
    }
    ~CwdGuard() {
        if (chdir(old_.c_str()) != 0) ADD_FAILURE() << "cannot restore cwd " << old_;
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    std::string old_;
};

// Names of the PDFs in the corpus folder the tests were built with, sorted; empty without one.
std::vector<std::string> corpus_pdfs();

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> to_bytes(const std::string& s);
bool file_exists(const std::string& path);

// What a child kwx ended with.
struct RunResult {
    int status;  // exit status, or 128 + signal number
    std::string out;
};

// How a child kwx runs, beyond its directory and arguments.
struct RunOptions {
    // RLIMIT_FSIZE in bytes (0: none), with SIGXFSZ ignored, so that a write beyond it
    // fails like a full disk instead of killing the process.
    uint64_t file_size_limit = 0;
    // Run in a fresh subdirectory of dir that is removed before kwx starts: nothing can
    // be created in the current directory, even by root.
    bool removed_cwd = false;
    // A run still going after this many seconds dies of SIGALRM, so a hang fails a test.
    unsigned time_limit_seconds = 60;
    // RLIMIT_AS in bytes (0: none), as `ulimit -v` sets it.
    uint64_t address_space_limit = 0;
    // Signals that kwx starts with ignored, as under nohup.
    std::vector<int> ignored_signals;
    // A file, relative to dir, opened as standard input (empty: the test's own).
    std::string stdin_file;
};
// Runs the built kwx with args in directory dir; returns its exit status and stdout.
RunResult run_kwx(const std::string& dir, const std::vector<std::string>& args, const RunOptions& options = {});

// A kwx started in the background: for runs side by side and runs killed halfway.
// One still running when this goes away is killed and reaped.
class KwxProcess {
public:
    KwxProcess(const std::string& dir, const std::vector<std::string>& args, const RunOptions& options = {});
    ~KwxProcess();
    KwxProcess(const KwxProcess&) = delete;
    KwxProcess& operator=(const KwxProcess&) = delete;
    pid_t pid() const { return pid_; }
    void kill(int sig);
    // Reads standard output to its end and reaps the process.
    RunResult wait();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
};
