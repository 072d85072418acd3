// input_kind.cpp - which direction an input goes, told from its first bytes
#include "lib/input_kind.h"

#include <algorithm>
#include <cstring>

InputKind classify_input(const uint8_t* head, size_t n) {
    if (n >= 4 && std::memcmp(head, CONTAINER_PREFIX, 4) == 0) return INPUT_CONTAINER;
    if (n >= 4 && std::memcmp(head, PDF_MAGIC, 4) == 0) return INPUT_PDF;
    // Mail headers, comment lines or a MacBinary header may come first.
    static const char header[] = "%PDF-";
    const uint8_t* end = head + std::min(n, INPUT_HEAD_SIZE);
    return std::search(head, end, header, header + 5) != end ? INPUT_PDF : INPUT_UNKNOWN;
}
