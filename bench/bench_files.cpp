// bench_files.cpp - what the corpus tools share: reading a file, finding the PDFs of a folder, xz -9e's size
#include "bench_files.h"

#include <dirent.h>
#include <lzma.h>

#include <algorithm>
#include <cstdio>

bool bench_read_file(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[65536];
    // A read that returns zero bytes ends the loop, so an empty file leaves out empty and still
    // counts as read.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

std::vector<std::string> bench_pdfs_in(const std::string& path) {
    std::vector<std::string> out;
    DIR* d = opendir(path.c_str());
    // A PDF named directly ends up here, so callers can loop over files and folders alike; its
    // name isn't checked.
    if (!d) return {path};
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        // The length test comes first so that size() - 4 can't wrap around for short names such as
        // "..".
        if (n.size() > 4 && (n.compare(n.size() - 4, 4, ".pdf") == 0 || n.compare(n.size() - 4, 4, ".PDF") == 0))
            out.push_back(path + "/" + n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

uint64_t bench_xz9e_size(const std::vector<uint8_t>& data) {
    // The bound covers data that doesn't compress, so the one-call encoder has room for its worst
    // case.
    std::vector<uint8_t> out(lzma_stream_buffer_bound(data.size()));
    size_t pos = 0;
    if (lzma_easy_buffer_encode(9 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(),
                                out.data(), &pos, out.size()) != LZMA_OK)
        return data.size();
    return pos;
}
