// platform_portable.cpp - the platform layer in ISO C and C++ alone, for systems such as DOS
#include "platform/platform.h"

#ifdef KWX_PLATFORM_PORTABLE

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

// Nothing here can make a file without a name, delete one on close, sync one to the disk
// or read its mode and time: temporary files and outputs get unique names, which are
// removed when closed, at exit and on an interrupt.

namespace {

// Names the interrupt handler removes: the temporary files' and the output's. Fixed
// storage, so that the handler reads no heap; a slot is in use while its first byte is not 0.
constexpr size_t NAME_SLOTS = 256;  // a library's calls side by side each hold a dozen or more
constexpr size_t NAME_MAX_BYTES = 4096;
char g_names[NAME_SLOTS][NAME_MAX_BYTES];
FILE* g_files[NAME_SLOTS];  // the open file of each slot, nullptr for the output's
std::mutex g_names_lock;    // threads make and close temporary files; the handler takes no lock

std::string g_output_dir;  // the output's directory prefix, set before any thread starts

extern "C" void remove_names_on_signal(int sig) {
    for (size_t i = 0; i < NAME_SLOTS; ++i)
        if (g_names[i][0]) std::remove(g_names[i]);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

extern "C" void remove_names_at_exit() {
    std::lock_guard<std::mutex> lock(g_names_lock);
    for (size_t i = 0; i < NAME_SLOTS; ++i) {
        if (!g_names[i][0]) continue;
        // A system that cannot remove an open file needs it closed first.
        if (g_files[i]) std::fclose(g_files[i]);
        std::remove(g_names[i]);
        g_names[i][0] = '\0';
        g_files[i] = nullptr;
    }
}

void install_once() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(remove_names_at_exit);
    for (int sig : {SIGINT, SIGTERM}) {
        // A signal ignored at start must stay ignored.
        void (*previous)(int) = std::signal(sig, remove_names_on_signal);
        if (previous == SIG_IGN) std::signal(sig, SIG_IGN);
    }
}

// Takes a slot for `name`; false when all are taken or the name is too long.
bool remember(const std::string& name, FILE* file) {
    if (name.size() >= NAME_MAX_BYTES) return false;
    std::lock_guard<std::mutex> lock(g_names_lock);
    for (size_t i = 0; i < NAME_SLOTS; ++i) {
        if (g_names[i][0]) continue;
        g_files[i] = file;
        std::memcpy(g_names[i], name.c_str(), name.size() + 1);
        return true;
    }
    return false;
}

// Frees the slot of `name` (or of `file`), returning the name it held.
std::string forget(const char* name, FILE* file) {
    std::lock_guard<std::mutex> lock(g_names_lock);
    for (size_t i = 0; i < NAME_SLOTS; ++i) {
        if (!g_names[i][0]) continue;
        if ((file && g_files[i] == file) || (name && std::strcmp(g_names[i], name) == 0)) {
            std::string held(g_names[i]);
            g_names[i][0] = '\0';
            g_files[i] = nullptr;
            return held;
        }
    }
    return std::string();
}

std::string directory_prefix(const std::string& name) {
    const size_t at = name.find_last_of("/\\:");
    return at == std::string::npos ? std::string() : name.substr(0, at + 1);
}

// A name that no earlier call of this process gave, with the time and the address space's
// randomness to keep apart other processes; exclusive creation settles any clash.
std::string unique_name(const std::string& prefix) {
    static unsigned long counter = 0;
    static const unsigned long start =
        static_cast<unsigned long>(std::time(nullptr)) ^ static_cast<unsigned long>(std::clock()) ^
        static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&counter) >> 4);
    unsigned long n;
    {
        std::lock_guard<std::mutex> lock(g_names_lock);
        n = ++counter;
    }
    // Eight characters and an extension, as DOS names go.
    char name[32];
    std::snprintf(name, sizeof name, "k%07lx.tmp", (start + n * 7919u) & 0xFFFFFFFu);
    return prefix + name;
}

bool exists(const std::string& name) {
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Creates a new file under a fresh name with the prefix, remembered for removal.
FILE* create_named(const std::string& prefix, bool temporary, std::string& name) {
    install_once();
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = unique_name(prefix);
        if (exists(name)) continue;
        // "x": never an existing file (C11); where the library lacks it, the test above
        // is all there is.
        FILE* f = std::fopen(name.c_str(), "w+bx");
        if (!f) return nullptr;
        if (!remember(name, temporary ? f : nullptr)) {
            std::fclose(f);
            std::remove(name.c_str());
            return nullptr;
        }
        return f;
    }
    return nullptr;
}

}  // namespace

FILE* platform_create_temp_file() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string dirs[3] = {std::string(), g_output_dir, tmpdir && *tmpdir ? tmpdir : ""};
    if (!dirs[2].empty() && dirs[2].back() != '/' && dirs[2].back() != '\\') dirs[2] += '/';
    std::string name;
    if (const std::string* scoped = TempDirScope::current()) {
        // ISO C knows no system directory for them: TMPDIR, else the current one.
        std::string dir = scoped->empty() ? dirs[2] : *scoped;
        if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
        return create_named(dir, true, name);
    }
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && dirs[i].empty()) continue;
        if (FILE* f = create_named(dirs[i], true, name)) return f;
    }
    return nullptr;
}

int platform_close_file(FILE* file) {
    const std::string name = forget(nullptr, file);
    const int r = std::fclose(file);
    if (!name.empty()) std::remove(name.c_str());
    return r;
}

void platform_force_named_outputs(bool) {}

void OutputFile::begin(const char* final_name, bool replace) {
    discard();
    final_name_ = final_name;
    replace_ = replace;
    keep_attributes_ = false;
}

CreateResult OutputFile::create(const char* final_name, bool replace) {
    begin(final_name, replace);
    if (exists(final_name_) && !replace) return CREATE_EXISTS;
    const std::string prefix = directory_prefix(final_name_);
    g_output_dir = prefix;
    file_ = create_named(prefix, false, temp_name_);
    return file_ ? CREATE_OK : CREATE_FAILED;
}

// Neither the mode nor the time of a file can be read or set in ISO C.
void OutputFile::keep_attributes_of(FILE*) {}

PublishResult OutputFile::publish() {
    if (!file_) return PUBLISH_FAILED;
    const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) {
        discard();
        return PUBLISH_FAILED;
    }
    // rename may or may not replace an existing file; the test before it keeps the rule
    // where nothing else writes there at the same moment.
    if (!replace_ && exists(final_name_)) {
        discard();
        return PUBLISH_EXISTS;
    }
    if (std::rename(temp_name_.c_str(), final_name_.c_str()) != 0 &&
        !(replace_ && std::remove(final_name_.c_str()) == 0 &&
          std::rename(temp_name_.c_str(), final_name_.c_str()) == 0)) {
        discard();
        return PUBLISH_FAILED;
    }
    forget(temp_name_.c_str(), nullptr);
    temp_name_.clear();
    return PUBLISH_OK;
}

void OutputFile::discard() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temp_name_.empty()) {
        forget(temp_name_.c_str(), nullptr);
        std::remove(temp_name_.c_str());
        temp_name_.clear();
    }
}

namespace {

// The name as one spelling: '\\' read as '/', empty and "." components dropped, a ".."
// taking away the component before it, and letters in lower case (DOS and Windows names
// are alike whatever the case; elsewhere two names the same but for case are taken for
// one file, which only ever refuses more).
std::string normalised(const std::string& name) {
    std::string root, rest;
    size_t at = 0;
    if (name.size() >= 2 && name[1] == ':') {
        root = name.substr(0, 2);
        at = 2;
    }
    if (at < name.size() && (name[at] == '/' || name[at] == '\\')) root += '/';
    std::vector<std::string> parts;
    while (at <= name.size()) {
        size_t end = name.find_first_of("/\\", at);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (root.empty()) parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    for (size_t i = 0; i < parts.size(); ++i) rest += (i ? "/" : "") + parts[i];
    std::string spelled = root + rest;
    for (char& c : spelled)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return spelled;
}

}  // namespace

FileIdentity platform_identify_name(const std::string& name) {
    FileIdentity id;
    id.known = exists(name);
    if (id.known) id.spelling = normalised(name);
    return id;
}

FileIdentity platform_identify_open(FILE*, const std::string& name) {
    FileIdentity id;
    id.known = name != "-";
    if (id.known) id.spelling = normalised(name);
    return id;
}

int platform_seek(FILE* file, uint64_t offset) {
    // A long is all fseek takes; positions beyond it cannot be reached.
    if (offset > static_cast<uint64_t>(LONG_MAX)) return -1;
    return std::fseek(file, static_cast<long>(offset), SEEK_SET);
}

int platform_seek_end(FILE* file) { return std::fseek(file, 0, SEEK_END); }

int platform_tell(FILE* file, uint64_t& offset) {
    const long at = std::ftell(file);
    if (at < 0) return -1;
    offset = static_cast<uint64_t>(at);
    return 0;
}

bool platform_free_space(FILE*, uint64_t&, uint64_t&) { return false; }

void* platform_alloc_pages(size_t bytes) { return std::malloc(bytes); }
void platform_free_pages(void* p) { std::free(p); }
// ISO C cannot tell; a usual thread stack.
uint64_t platform_thread_overhead() { return 8u << 20; }
void platform_release_free_memory() {}

PathKind platform_path_kind(const std::string& name) {
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return PATH_NONE;
    std::fclose(f);
    return PATH_FILE;
}

bool platform_list_directory(const std::string&, std::vector<std::string>&, std::vector<bool>&) { return false; }

#endif  // KWX_PLATFORM_PORTABLE
