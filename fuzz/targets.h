// targets.h - the bodies of the fuzz targets, shared by the fuzzers and the regression test
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Each body takes one arbitrary input and returns normally unless it found a fault, which
// it reports through the fail handler below.
using FuzzBody = void (*)(const uint8_t* data, size_t size);

// "%PDF" + data through the PDF-to-container direction, with and without worker threads
// (same result, same container), plainly and with every stream recoded; a container made is
// rebuilt and must give back the same length, every byte outside recoded streams, and
// recoded streams that decode alike.
void fuzz_split(const uint8_t* data, size_t size);
// data as a container through the container-to-PDF direction, with and without worker
// threads (same result, same PDF, as long as its records say).
void fuzz_rebuild(const uint8_t* data, size_t size);
// data as an LZW code stream; the outcome may not depend on the output capacity.
void fuzz_lzw_decode(const uint8_t* data, size_t size);
// data encoded with every reset margin must decode back to itself.
void fuzz_lzw_encode(const uint8_t* data, size_t size);
// data as PDF text through the scanner, and every capture through the dictionary test and reader.
void fuzz_dict_scan(const uint8_t* data, size_t size);
// data as a zlib stream through the Flate adapters and the codec dispatch.
void fuzz_flate_decode(const uint8_t* data, size_t size);

// data[1..] as a raw and as a zlib deflate stream through analysis and rebuild (identical when
// analysed, never a crash otherwise, damaged corrections refused or harmless), and deflated by
// zlib with settings from data[0]: that one must always reconstruct.
void fuzz_deflate_reconstruct(const uint8_t* data, size_t size);
// data as a zlib stream through the exact parameter search, in memory and streamed (same
// outcome); a match must re-encode to the stream's own bytes. data is also deflated with
// parameters taken from its first bytes, and that stream must be found again.
void fuzz_flate_exact(const uint8_t* data, size_t size);
// data as an LZW code stream through the margin search, and data encoded with a margin and
// EarlyChange taken from its length, which must be found again.
void fuzz_lzw_exact(const uint8_t* data, size_t size);
// data as a font program through the Type 1 decryption: what it accepts must encrypt back to
// the same bytes.
void fuzz_type1(const uint8_t* data, size_t size);
// data as a JPEG through the recompressor (what it accepts must rebuild to itself, and that
// stream damaged must be refused), and as a compressed JPEG stream through the rebuild.
void fuzz_jpeg(const uint8_t* data, size_t size);
// "%PDF" + data through kwx -x with one and three threads (the same archive) and back: the
// rebuilt PDF must be the input itself.
void fuzz_archive_split(const uint8_t* data, size_t size);
// data as an archival container (its header's check value set right) through the rebuild:
// any damage is reported, and an OK only for output that has the recorded length and CRC-64.
void fuzz_archive_rebuild(const uint8_t* data, size_t size);
// data as a context-mixing stream decoded to a size its first bytes give (never a write past
// it), and data coded and decoded back, its first half as the priming.
void fuzz_cm_decode(const uint8_t* data, size_t size);
// data[3..] as a CM section's stored bytes (of the size and threads data[0..2] pick) through
// its check and, when that passes, its reader: never a crash or a write past the room given,
// and a section that reads to its end gives exactly its declared size.
void fuzz_cm_section(const uint8_t* data, size_t size);
// data as image coder output through the decoder (refused, or decoded within the size its
// header declares), and data[3..] as an image laid out by data[0..3), which must code the
// same way twice and decode back to itself.
void fuzz_image_decode(const uint8_t* data, size_t size);

// data[8..] deflated by our deflater and by zlib with parameters, input pieces, output rooms
// and flushes taken from data[0..8): every call must give the same status and bytes.
void fuzz_zlib_deflate(const uint8_t* data, size_t size);

struct FuzzTarget {
    const char* name;
    FuzzBody body;
};
extern const FuzzTarget FUZZ_TARGETS[17];

// Called with a description when a body finds a fault. The default prints it and aborts,
// which is what a fuzzer needs; a test may install one that throws.
using FuzzFailHandler = void (*)(const std::string& what);
void set_fuzz_fail_handler(FuzzFailHandler handler);
// Reports a fault through the handler; for target bodies kept in other files.
[[noreturn]] void fuzz_fail(const std::string& what);

// While one lives, the current directory is a fresh private directory under the system
// temporary directory, for the drivers' temporary files; the fuzzer's own files (corpus,
// artifacts) keep the directory they were named in.
class InScratchDir {
public:
    InScratchDir();
    ~InScratchDir();
    InScratchDir(const InScratchDir&) = delete;
    InScratchDir& operator=(const InScratchDir&) = delete;
    // Goes back and removes the directory; a fault when a driver left a file in it.
    void leave();

private:
    int previous_;
    std::string path_;
    bool left_ = false;
};
