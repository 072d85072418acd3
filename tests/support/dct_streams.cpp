// dct_streams.cpp - the JPEG bodies of a PDF's /DCTDecode streams, found by a plain scan
#include "support/dct_streams.h"

#include <algorithm>
#include <cstring>
#include <string>

// Walks the PDF bytes from one /DCTDecode name to the next, takes the first "stream" found within
// 4096 bytes from the name, steps over one line end and records the body up to the next endstream
// when it opens with FF D8.
std::vector<DctStream> dct_streams(const std::vector<uint8_t>& pdf) {
    std::vector<DctStream> found;
    const std::string name = "/DCTDecode", kw = "stream", end_kw = "endstream";
    auto from = pdf.begin();
    for (;;) {
        const auto at = std::search(from, pdf.end(), name.begin(), name.end());
        if (at == pdf.end()) break;
        from = at + 1;
        const auto limit = pdf.end() - at > 4096 ? at + 4096 : pdf.end();
        const auto s = std::search(at, limit, kw.begin(), kw.end());
        if (s == limit) continue;
        size_t body = static_cast<size_t>(s - pdf.begin()) + kw.size();
        if (body + 1 < pdf.size() && pdf[body] == '\r' && pdf[body + 1] == '\n') body += 2;
        else if (body < pdf.size() && (pdf[body] == '\n' || pdf[body] == '\r')) body += 1;
        if (body + 2 > pdf.size() || pdf[body] != 0xFF || pdf[body + 1] != 0xD8) continue;
        const auto e = std::search(pdf.begin() + static_cast<std::ptrdiff_t>(body), pdf.end(), end_kw.begin(), end_kw.end());
        if (e == pdf.end()) continue;
        found.push_back({body, static_cast<size_t>(e - pdf.begin()) - body});
        // Going on from the end keyword rather than just past the name keeps a second /DCTDecode
        // in the same dictionary from listing this stream twice.
        from = e;
    }
    return found;
}
