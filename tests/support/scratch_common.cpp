// scratch_common.cpp - the test helpers that are the same on every system
#include "support/scratch.h"

#include <dirent.h>

#include <algorithm>
#include <stdexcept>

// Moves whole files between disk and byte vectors for the tests, and lists the corpus PDFs by
// name. MemFile's members share the one stream opened by its constructor, and contents() goes
// through rewind() so that it reads from byte 0 wherever the position was.
MemFile::~MemFile() { std::fclose(f_); }

void MemFile::rewind() { std::fseek(f_, 0, SEEK_SET); }

std::vector<uint8_t> MemFile::contents() {
    std::fflush(f_);
    rewind();
    std::vector<uint8_t> out;
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f_)) > 0) out.insert(out.end(), block, block + n);
    return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot read " + path);
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.insert(out.end(), block, block + n);
    std::fclose(f);
    return out;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    // An empty vector still creates the file, or cuts an existing one to zero bytes.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::vector<uint8_t> to_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }


std::vector<std::string> corpus_pdfs() {
    std::vector<std::string> names;
    if (DIR* d = opendir(KWX_CORPUS_DIR)) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            // The size test comes first because n.size() - 4 would wrap for a name like "a.c" and
            // make compare() throw.
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pdf") == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}
