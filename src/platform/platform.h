// platform.h - the few operations whose form differs between operating systems
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// Creates a new temporary file, exclusively (never an existing file), open for reading and
// writing in binary mode: in the current directory, else in the directory of the output
// being made, else in TMPDIR (or the system's temporary directory). The file disappears by
// itself when it is closed or the process ends, whatever way it ends. nullptr when it
// cannot be made anywhere. Close it with platform_close_file, which also takes its name
// away where the system needs a name for it.
FILE* platform_create_temp_file();
// While it lives, platform_create_temp_file on the thread that made it puts its files in
// `dir` alone, or in the system's temporary directory (TMPDIR) when `dir` is empty: never in
// the current directory or beside an output. A library call takes one, so that it leaves
// nothing where its process happens to stand (the portable layer, which knows no system
// directory, takes TMPDIR and else the current one). Scopes nest; each thread has its own.
class TempDirScope {
public:
    explicit TempDirScope(std::string dir) : dir_(std::move(dir)), previous_(current()) { current() = &dir_; }
    ~TempDirScope() { current() = previous_; }
    TempDirScope(const TempDirScope&) = delete;
    TempDirScope& operator=(const TempDirScope&) = delete;

    // The directory of the innermost scope on this thread; nullptr outside any.
    static const std::string*& current() {
        thread_local const std::string* dir = nullptr;
        return dir;
    }

private:
    std::string dir_;
    const std::string* previous_;
};

// Closes any file; a temporary file is removed. The result of fclose.
int platform_close_file(FILE* file);

enum CreateResult : int { CREATE_OK = 0, CREATE_EXISTS = 1, CREATE_FAILED = 2 };
enum PublishResult : int { PUBLISH_OK = 0, PUBLISH_EXISTS = 1, PUBLISH_FAILED = 2 };

// An output that appears under its final name only once it is complete: it is written
// under no name or under a unique temporary name in the final name's directory, and
// publish() gives it the final name. Whatever ends the process before that (a signal, a
// crash, SIGKILL, a power cut) leaves nothing under the final name; the handled signals
// (INT, TERM, HUP, PIPE, XCPU, XFSZ) also remove a temporary name. An output that goes away
// unpublished is removed.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens the output for reading and writing in binary mode. CREATE_EXISTS when something
    // (a file, a directory, a symbolic link, dangling or not) is at `final_name` and
    // `replace` is false; CREATE_FAILED when the name or its directory cannot take a file.
    // The final name's directory also becomes the second place for temporary files.
    CreateResult create(const char* final_name, bool replace = false);
    FILE* file() const { return file_; }

    // publish() gives the output the permission bits of `source` (never wider) and its
    // modification time; without this, the bits a new file gets and the current time.
    void keep_attributes_of(FILE* source);

    // Flushes the output to the disk (fsync), then gives it its final name: never over
    // another file (PUBLISH_EXISTS when one appeared meanwhile), or replacing one in one
    // step when created with `replace`. The file is closed either way; on failure nothing
    // is left under either name.
    PublishResult publish();
    // Closes and removes an unpublished output.
    void discard();

private:
    void begin(const char* final_name, bool replace);

    FILE* file_ = nullptr;
    std::string final_name_;
    std::string temp_name_;  // empty while the output has no name at all
    bool replace_ = false;
    bool keep_attributes_ = false;
    unsigned mode_ = 0;
    int64_t mtime_sec_ = 0;
    int64_t mtime_nsec_ = 0;
};

// Which file a name or an open file is, so that two ways of reaching one file can be told
// apart from two files. Where the system numbers its files (device and inode, volume and
// file index), hard links, symbolic links and every spelling of a path reach the same
// file; the portable layer sees names only, and takes two names for one file when they
// read alike once normalised (separators, "." and ".." and, as DOS names go, case).
struct FileIdentity {
    bool known = false;    // something is there, and the system told what
    uint64_t device = 0;   // numbered systems: the file system and the file within it
    uint64_t index = 0;
    std::string spelling;  // portable layer: the normalised name
};
// The file that `name` leads to, symbolic links followed; not known when there is none.
FileIdentity platform_identify_name(const std::string& name);
// The open `file`, reached as `name` ("-" for standard input, whose name tells nothing).
FileIdentity platform_identify_open(FILE* file, const std::string& name);
// True when both are known and are one file.
inline bool platform_same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.device == b.device && a.index == b.index && a.spelling == b.spelling;
}

// What is at `name`, symbolic links followed: PATH_DIRECTORY only where the system can tell
// (never in the portable layer, whose ISO C has no directories).
enum PathKind : int { PATH_NONE = 0, PATH_FILE = 1, PATH_DIRECTORY = 2 };
PathKind platform_path_kind(const std::string& name);
// The entries of the directory `name` ("." and ".." left out), sorted by their bytes, in
// `entries`; `linked_dirs` marks those that are symbolic links to directories, which a walk
// does not follow (a link may lead back up). false when it cannot be read.
bool platform_list_directory(const std::string& name, std::vector<std::string>& entries, std::vector<bool>& linked_dirs);

// 64-bit positioning, also where the C library's long is 32 bits. 0 on success.
int platform_seek(FILE* file, uint64_t offset);
int platform_seek_end(FILE* file);
int platform_tell(FILE* file, uint64_t& offset);

// Bytes free for an unprivileged writer on the file system that holds the regular file
// `file`, and an id of that file system (equal ids: the same one). false when the system
// cannot tell, or `file` is no regular file (the null device, a pipe).
bool platform_free_space(FILE* file, uint64_t& bytes, uint64_t& filesystem);

// For tests: outputs take a temporary name even where the system can make unnamed files.
void platform_force_named_outputs(bool force);

// Memory taken straight from the system and given back to it when freed, so that it is
// resident only while in use and only as far as it is touched (a heap may keep freed
// pages resident for its next requests). nullptr when none can be had.
void* platform_alloc_pages(size_t bytes);
void platform_free_pages(void* p);
// Address space that one more thread takes before it allocates anything: its stack and, where
// the C library gives each thread a heap of its own, the room that heap reserves. A driver
// weighs it with the thread's own memory before it starts one under an address space limit.
uint64_t platform_thread_overhead();
// Hands memory that the heap holds free back to the system where the C library can (a
// heap keeps freed pages for its next requests, and they count as the process's own).
void platform_release_free_memory();
