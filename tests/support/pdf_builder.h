// pdf_builder.h - small PDFs assembled object by object, and the data to fill them
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where a stream body lies in the finished file.
struct BodySpan {
    size_t offset;
    size_t length;
};

// Numbered objects after a "%PDF-1.4" header, finished with a catalog, a cross-reference
// table whose offsets are right, and a trailer.
class PdfBuilder {
public:
    PdfBuilder();
    // An object holding `content` between "N 0 obj" and "endobj".
    void add_object(const std::string& content);
    // A stream object: `dict` (the whole dictionary), the keyword and one line end, the
    // body, then a line end and endstream.
    BodySpan add_stream(const std::string& dict, const std::vector<uint8_t>& body);
    // The same with the body running up to the keyword endstream: a line end before it is
    // the body's own, if it has one.
    BodySpan add_stream_as_found(const std::string& dict, const std::vector<uint8_t>& body);
    // The body is zlib's encoding of data at `level`, under a dictionary that the
    // converter recognises as a Flate stream.
    BodySpan add_flate_stream(const std::vector<uint8_t>& data, int level = 6);
    // A body stored as it is, under a dictionary with /Length only.
    BodySpan add_raw_stream(const std::vector<uint8_t>& data);
    // Literal bytes between objects, e.g. a comment.
    void add_text(const std::string& text);
    // Bytes so far: where the next addition starts.
    size_t size() const { return out_.size(); }
    // Every stream body added so far, in order.
    const std::vector<BodySpan>& bodies() const { return bodies_; }
    // The finished file, the additions so far followed by the catalog, the cross-reference
    // table and the trailer; trailer_entries go into the trailer dictionary, e.g.
    // " /Encrypt 9 0 R". The builder itself is left as it was.
    std::vector<uint8_t> finish(const std::string& trailer_entries = "") const;

private:
    BodySpan add_stream_ending(const std::string& dict, const std::vector<uint8_t>& body, const char* ending);

    std::vector<uint8_t> out_;
    std::vector<size_t> offsets_;
    std::vector<BodySpan> bodies_;
};

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data, int level);
// The data of the zlib stream at the start of `encoded` (bytes after its end are ignored);
// empty when it does not decode.
std::vector<uint8_t> zlib_inflate(const uint8_t* encoded, size_t length);
// Bytes that no compressor shrinks, the same for the same seed.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);
// Text made of words, compressible but not trivially.
std::vector<uint8_t> word_text(size_t n, uint32_t seed);
