// pdf_builder.cpp - small PDFs assembled object by object, and the data to fill them
#include "support/pdf_builder.h"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>
#include "codecs/zdeflate.h"

namespace {

void append(std::vector<uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

uint32_t next_random(uint32_t& state) {
    // xorshift32: fast, and the same bytes on every machine.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace

// The four bytes above 127 in the second line mark the file as binary to tools that would
// otherwise treat it as text. The header is 15 bytes long, so an object added first starts at
// offset 15.
PdfBuilder::PdfBuilder() { append(out_, "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"); }

void PdfBuilder::add_object(const std::string& content) {
    // The offset is noted before anything is written, and the new count of offsets is the object's
    // number: the first object is 1.
    offsets_.push_back(out_.size());
    append(out_, std::to_string(offsets_.size()) + " 0 obj\n" + content + "\nendobj\n");
}

BodySpan PdfBuilder::add_stream_ending(const std::string& dict, const std::vector<uint8_t>& body,
                                       const char* ending) {
    offsets_.push_back(out_.size());
    append(out_, std::to_string(offsets_.size()) + " 0 obj\n" + dict + "\nstream\n");
    // Taken between the keyword's line end and the body, so the offset is that of the first body
    // byte. It holds in the finished file too, since bytes are only ever appended.
    const BodySpan span{out_.size(), body.size()};
    out_.insert(out_.end(), body.begin(), body.end());
    append(out_, ending);
    bodies_.push_back(span);
    return span;
}

BodySpan PdfBuilder::add_stream(const std::string& dict, const std::vector<uint8_t>& body) {
    return add_stream_ending(dict, body, "\nendstream\nendobj\n");
}

BodySpan PdfBuilder::add_stream_as_found(const std::string& dict, const std::vector<uint8_t>& body) {
    return add_stream_ending(dict, body, "endstream\nendobj\n");
}

BodySpan PdfBuilder::add_flate_stream(const std::vector<uint8_t>& data, int level) {
    const std::vector<uint8_t> body = zlib_compress(data, level);
    // /Length is the compressed size, so the body has to be made before its dictionary.
    return add_stream("<< /Length " + std::to_string(body.size()) + " /Filter /FlateDecode >>", body);
}

BodySpan PdfBuilder::add_raw_stream(const std::vector<uint8_t>& data) {
    return add_stream("<< /Length " + std::to_string(data.size()) + " >>", data);
}

void PdfBuilder::add_text(const std::string& text) { append(out_, text); }

std::vector<uint8_t> PdfBuilder::finish(const std::string& trailer_entries) const {
    // Working on a copy lets a test call finish, add more objects and call it again.
    PdfBuilder done = *this;
    done.add_object("<< /Type /Catalog >>");
    std::vector<uint8_t>& out = done.out_;
    const size_t objects = done.offsets_.size();
    // Noted before the table is written, because startxref must give the offset of the keyword
    // xref.
    const size_t xref_at = out.size();
    // Entry 0 is the head of the free list, hence the extra one. After two added objects the
    // catalog is object 3, the table covers "0 4", and the trailer says /Size 4 and /Root 3 0 R.
    append(out, "xref\n0 " + std::to_string(objects + 1) + "\n0000000000 65535 f \n");
    for (size_t offset : done.offsets_) {
        char entry[32];
        // Readers find entries by multiplying, so each must be exactly 20 bytes: ten digits, five
        // digits, the letter, three spaces and the newline.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        append(out, entry);
    }
    append(out, "trailer\n<< /Size " + std::to_string(objects + 1) + " /Root " + std::to_string(objects) + " 0 R" +
                    trailer_entries + " >>\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n");
    return out;
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data, int level) {
    ZDeflater d;
    // len goes in as the room in out and comes back as the bytes written. The margin is for data
    // that grows when deflated: 1000 bytes get 1000 + 125 + 1024 = 2149.
    size_t len = data.size() + data.size() / 8 + 1024;
    std::vector<uint8_t> out(len);
    if (zd_compress(d, ZdParams{level, 15, 8, ZD_DEFAULT, false}, data.data(), data.size(), out.data(), len) !=
        ZD_STREAM_END)
        throw std::runtime_error("deflate failed");
    out.resize(len);
    return out;
}

std::vector<uint8_t> zlib_inflate(const uint8_t* encoded, size_t length) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return {};
    zs.next_in = const_cast<Bytef*>(encoded);
    zs.avail_in = static_cast<uInt>(length);
    std::vector<uint8_t> out;
    uint8_t block[65536];
    int r;
    do {
        zs.next_out = block;
        zs.avail_out = sizeof block;
        r = inflate(&zs, Z_NO_FLUSH);
        // Also runs on the last turn, as the call that returns Z_STREAM_END may have produced
        // bytes.
        out.insert(out.end(), block, block + (sizeof block - zs.avail_out));
    } while (r == Z_OK);
    inflateEnd(&zs);
    // A truncated stream leaves the loop with Z_BUF_ERROR, and what had been decoded by then is
    // dropped.
    return r == Z_STREAM_END ? out : std::vector<uint8_t>{};
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    // The + 1 makes seed 0 start from state 1; from state 0 xorshift would yield nothing but
    // zeros.
    uint32_t state = seed * 2654435761u + 1;
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(next_random(state) >> 24);
    return out;
}

std::vector<uint8_t> word_text(size_t n, uint32_t seed) {
    static const char* const words[] = {"stream", "page",  "font",  "glyph", "0 0 1 rg", "BT",  "ET",
                                        "Tf",     "12.5",  "Td",    "(Hello)", "Tj",     "q",   "Q",
                                        "re",     "f",     "cm",    "1 0 0 1", "/F1",    "TL"};
    uint32_t state = seed * 2654435761u + 1;
    std::vector<uint8_t> out;
    // The loop can overshoot n by at most 8 bytes, the longest word being 8 and its separator 1,
    // so the buffer does not grow again.
    out.reserve(n + 16);
    while (out.size() < n) {
        const char* w = words[next_random(state) % (sizeof words / sizeof words[0])];
        append(out, w);
        out.push_back(next_random(state) % 7 == 0 ? '\n' : ' ');
    }
    // Cuts the overshoot, which may split the last word.
    out.resize(n);
    return out;
}
