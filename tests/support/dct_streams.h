// dct_streams.h - the JPEG bodies of a PDF's /DCTDecode streams, found by a plain scan
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct DctStream {
    size_t offset;  // where the body starts in the PDF
    size_t length;  // up to the keyword endstream, the line end before it included
};

// Every stream whose dictionary (the 4096 bytes before its keyword stream) names /DCTDecode
// and whose body starts with a JPEG's SOI marker; bodies under another filter are left out.
std::vector<DctStream> dct_streams(const std::vector<uint8_t>& pdf);
