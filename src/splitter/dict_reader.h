// dict_reader.h - reads a captured stream dictionary as PDF objects to decide where its body goes
#pragma once
#include <cstddef>
#include <cstdint>

enum BodyRoute : int {
    ROUTE_RAW = 0,    // stored as found
    ROUTE_TEXT = 1,   // no filter, or one whose data are text-like: joins the literal text
    ROUTE_FLATE = 2,  // transcoded as a Flate stream
    ROUTE_LZW = 3,    // transcoded as an LZW stream
};

struct DictRouting {
    BodyRoute route = ROUTE_RAW;
};

// Deepest nesting of arrays and dictionaries read; deeper text does not read.
constexpr int DICT_READ_DEPTH_MAX = 32;

// text holds the capture from its "<<"; dict_len is where the scanner's closer ends. The
// route is ROUTE_RAW unless those bytes read as exactly one dictionary whose /Filter and
// /DecodeParms leave no doubt about the body's encoding. Reads only text[0, dict_len).
DictRouting dict_route(const uint8_t* text, size_t dict_len);
