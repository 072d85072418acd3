// pdf_images.h - the Flate image streams of a PDF held in memory, found by their keywords
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// One image stream: its dictionary from "<<" to ">>" and its body up to the keyword endstream.
struct PdfImageStream {
    size_t dict_at, dict_len, body_at, body_len;
};

// The streams whose dictionary (found back from the keyword stream by balancing "<<" and
// ">>") says /Subtype /Image and names /FlateDecode. Strings in a dictionary are not read, so
// a stray bracket in one can hide its stream.
std::vector<PdfImageStream> pdf_image_streams(const std::vector<uint8_t>& pdf);

// Inflates the stream's body into out (at most max_out bytes); false when it does not inflate.
bool pdf_image_inflate(const std::vector<uint8_t>& pdf, const PdfImageStream& s, std::vector<uint8_t>& out,
                       uint32_t max_out = 256u << 20);
