// deflaters.h - deflate streams made at run time by the deflaters installed here and by zlib
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Sample data of the kinds PDFs deflate: prose, page content, image rows, noise.
enum SampleKind : int { SAMPLE_TEXT = 0, SAMPLE_CONTENT = 1, SAMPLE_IMAGE = 2, SAMPLE_NOISE = 3 };
const char* sample_kind_name(SampleKind kind);
std::vector<uint8_t> sample_data(SampleKind kind, size_t n, uint32_t seed);

struct MadeStream {
    std::string deflater;  // e.g. "gzip -6", "zlib 9/15/8 filtered"
    std::vector<uint8_t> deflate;  // raw deflate, followed by whatever the wrapper put after it
};

// Every external deflater that is installed, at each of its levels, run on data (through
// files in scratch_dir). Deflaters not installed are left out; `missing` names them.
std::vector<MadeStream> external_deflate_streams(const std::vector<uint8_t>& data,
                                                 const std::string& scratch_dir,
                                                 std::vector<std::string>& missing);

// Both of the above for each sample kind, smallest first, each stream with its data.
struct SampleStreams {
    SampleKind kind;
    std::vector<uint8_t> data;
    std::vector<MadeStream> streams;
};
std::vector<SampleStreams> every_deflate_stream(size_t size, uint32_t seed, const std::string& scratch_dir,
                                                std::vector<std::string>& missing);

// zlib raw deflate with the given parameters (strategy as zlib numbers it).
std::vector<uint8_t> zlib_raw_deflate(const std::vector<uint8_t>& data, int level, int window_bits,
                                      int mem_level, int strategy);

// A cross of zlib's strategies, levels, windows and memLevels.
std::vector<MadeStream> zlib_deflate_streams(const std::vector<uint8_t>& data);

// The name of every deflater that the functions here run (zlib's cross included), installed
// or not.
std::vector<std::string> deflater_names();
// The named deflater on data, raw deflate (and what its wrapper puts after it) into out,
// through files in scratch_dir; false when it is not installed here or fails.
bool deflate_by_name(const std::string& deflater, const std::vector<uint8_t>& data, const std::string& scratch_dir,
                     std::vector<uint8_t>& out);
