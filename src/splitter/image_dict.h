// image_dict.h - the layout of an image XObject's decoded data, read from its stream dictionary
#pragma once
#include <cstddef>
#include <cstdint>

#include "codecs/image_coder.h"

// text[0, len) holds a stream dictionary from its "<<". When it reads as one dictionary of
// an image (/Subtype /Image) whose body has no filter or one /FlateDecode or /LZWDecode
// filter, and the data that filter gives (decoded_size bytes) are exactly the rows that its
// /Width, /Height, /BitsPerComponent, colour space (or /ImageMask) and /DecodeParms
// (/Predictor, /Colors, /BitsPerComponent, /Columns) describe, g gets that layout and the
// result is true. A colour space that the dictionary names but does not spell out (a
// resource name, an indirect /ICCBased stream) counts the components that make the size
// fit, when exactly one count of 1, 3 or 4 does. With a predictor its own parameters lay out
// the rows, as many as the size holds when they disagree with the image's, and the image's own
// layout goes in the pixel fields (when its colour space is spelled out). Anything else is
// false, g unchanged.
bool image_dict_geometry(const uint8_t* text, size_t len, uint64_t decoded_size, ImageGeometry& g);
