// scratch.h - temporary files and directories for tests
#pragma once
#include <cstdint>
#include <cstdio>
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

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> to_bytes(const std::string& s);
bool file_exists(const std::string& path);

// Runs the built kwx with args in directory dir; returns its exit status and stdout.
struct RunResult {
    int status;  // exit status, or 128 + signal number
    std::string out;
};
RunResult run_kwx(const std::string& dir, const std::vector<std::string>& args);
