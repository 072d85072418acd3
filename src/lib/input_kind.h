// input_kind.h - which direction an input goes, told from its first bytes
#pragma once
#include <cstddef>
#include <cstdint>

constexpr const char* PDF_MAGIC = "%PDF";
constexpr const char* CONTAINER_PREFIX = "\x7fKWX";

enum InputKind : int {
    INPUT_PDF = 0,
    INPUT_CONTAINER = 1,
    INPUT_UNKNOWN = 2,
};

// Bytes of the input that the test looks at: readers find a PDF header that far in.
constexpr size_t INPUT_HEAD_SIZE = 1024;

// head holds the input's first n bytes (all of them, or INPUT_HEAD_SIZE). A container's
// signature comes first; then "%PDF" at the start or "%PDF-" anywhere in head is a PDF.
InputKind classify_input(const uint8_t* head, size_t n);
