// bench_files.h - what the corpus tools share: reading a file, finding the PDFs of a folder, xz -9e's size
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The whole file into out; false when it cannot be opened.
bool bench_read_file(const std::string& path, std::vector<uint8_t>& out);

// The PDFs (".pdf" or ".PDF") directly in the folder `path`, sorted by name; `path` itself
// when it is not a folder that can be opened.
std::vector<std::string> bench_pdfs_in(const std::string& path);

// The size of data as `xz -9e` writes it (one .xz stream, preset 9 extreme, CRC-64), made in
// memory by liblzma; data.size() when liblzma fails.
uint64_t bench_xz9e_size(const std::vector<uint8_t>& data);
