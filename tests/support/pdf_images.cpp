// pdf_images.cpp - the Flate image streams of a PDF held in memory, found by their keywords
#include "support/pdf_images.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "codecs/flate.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The dictionary that ends just before `stream` at `kw`: back over whitespace to ">>", then
// back to the "<<" that balances it.
bool dict_before(const Bytes& pdf, size_t kw, size_t& at, size_t& len) {
    size_t e = kw;
    while (e > 0 && (pdf[e - 1] == ' ' || pdf[e - 1] == '\r' || pdf[e - 1] == '\n' || pdf[e - 1] == '\t')) --e;
    // The shortest dictionary, "<<>>", takes four bytes.
    if (e < 4 || pdf[e - 1] != '>' || pdf[e - 2] != '>') return false;
    // Read backwards, ">>" opens a level and "<<" closes one. For "<< /A << /B 1 >> >>" depth goes
    // 1, 2, 1, 0, and the outer "<<" is the match.
    int depth = 0;
    size_t i = e;
    while (i >= 2) {
        if (pdf[i - 1] == '>' && pdf[i - 2] == '>') {
            ++depth;
            i -= 2;
        } else if (pdf[i - 1] == '<' && pdf[i - 2] == '<') {
            --depth;
            i -= 2;
            if (depth == 0) {
                at = i;
                len = e - i;
                return true;
            }
        } else {
            --i;
        }
        // Bounds the walk back to 64 KiB, so that an unbalanced ">>" does not cost a scan to the
        // start of the file for each stream.
        if (e - i > 65536) return false;
    }
    return false;
}

bool subtype_image(const std::string& dict) {
    // Tries each /Subtype in turn, since one in a nested dictionary may come before the one that
    // says /Image.
    for (size_t at = dict.find("/Subtype"); at != std::string::npos; at = dict.find("/Subtype", at + 1)) {
        size_t i = at + 8;
        while (i < dict.size() && (dict[i] == ' ' || dict[i] == '\r' || dict[i] == '\n' || dict[i] == '\t')) ++i;
        // The character after the name must not be alphanumeric, so /ImageX does not count. The
        // cast is needed because isalnum is undefined for negative values.
        if (dict.compare(i, 6, "/Image") == 0 && (i + 6 >= dict.size() || !std::isalnum(static_cast<unsigned char>(dict[i + 6]))))
            return true;
    }
    return false;
}

std::vector<PdfImageStream> image_streams(const Bytes& pdf) {
    std::vector<PdfImageStream> out;
    const std::string kw = "stream", end_kw = "endstream";
    auto at = pdf.begin();
    for (;;) {
        at = std::search(at, pdf.end(), kw.begin(), kw.end());
        if (at == pdf.end()) break;
        const size_t kw_at = static_cast<size_t>(at - pdf.begin());
        // The keyword is also the tail of "endstream", which starts no body.
        const bool is_end = kw_at >= 3 && std::memcmp(&pdf[kw_at - 3], "end", 3) == 0;
        at += static_cast<std::ptrdiff_t>(kw.size());
        if (is_end) continue;
        auto p = at;
        if (p != pdf.end() && *p == '\r') ++p;
        // Only LF or CR LF may follow the keyword; any other match is passed over and the search
        // goes on right after it.
        if (p == pdf.end() || *p != '\n') continue;
        ++p;
        const auto e = std::search(p, pdf.end(), end_kw.begin(), end_kw.end());
        // Without another endstream no later stream can be complete either, so the whole search
        // ends.
        if (e == pdf.end()) break;
        PdfImageStream s;
        s.body_at = static_cast<size_t>(p - pdf.begin());
        // /Length is not consulted: the body runs to the first endstream and includes a line end
        // standing before it.
        s.body_len = static_cast<size_t>(e - p);
        // Moved past the body before the checks below, so a rejected stream is skipped whole and
        // the bytes inside it are not searched for keywords.
        at = e + static_cast<std::ptrdiff_t>(end_kw.size());
        if (!dict_before(pdf, kw_at, s.dict_at, s.dict_len)) continue;
        const std::string dict(reinterpret_cast<const char*>(&pdf[s.dict_at]), s.dict_len);
        if (!subtype_image(dict) || dict.find("/FlateDecode") == std::string::npos) continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

std::vector<PdfImageStream> pdf_image_streams(const std::vector<uint8_t>& pdf) { return image_streams(pdf); }

bool pdf_image_inflate(const std::vector<uint8_t>& pdf, const PdfImageStream& s, std::vector<uint8_t>& out,
                       uint32_t max_out) {
    // The decoded size is not known beforehand, so the buffer starts at 1 MiB and each retry
    // decodes from the beginning into a larger one.
    uint32_t cap = 1u << 20;
    for (;;) {
        out.resize(cap);
        // Both lengths are set afresh on each try; out_len comes back as the decoded size.
        uint32_t out_len = cap;
        uint32_t in_len = static_cast<uint32_t>(s.body_len);
        bool full = false;
        const int z = flate_decode(out.data(), out_len, &pdf[s.body_at], in_len, &full);
        if (z == 0) {
            out.resize(out_len);
            return true;
        }
        // Only a full output buffer is worth another try; any other failure would repeat itself.
        if (!full || cap >= max_out) return false;
        // With max_out at 3 MiB the tries use 1, 2 and 3 MiB, and a buffer still full at 3 gives
        // false.
        cap = cap * 2 > max_out ? max_out : cap * 2;
    }
}
