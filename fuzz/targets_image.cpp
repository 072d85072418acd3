// targets_image.cpp - fuzz target body for the image coder
#include <algorithm>
#include <string>
#include <vector>

#include "codecs/image_coder.h"
#include "targets.h"

namespace image_fuzz {

// Decoded images the target makes room for; larger declared ones are not tried.
constexpr uint64_t IMAGE_ROOM = 1 << 20;

// A layout taken from three bytes (pixel rows too), with as many rows as `available` bytes hold (at least one).
ImageGeometry geometry_from(const uint8_t* p, size_t available) {
    static const uint32_t BITS[5] = {1, 2, 4, 8, 16};
    static const ImagePredictor PREDICTORS[3] = {IMAGE_PREDICTOR_NONE, IMAGE_PREDICTOR_TIFF, IMAGE_PREDICTOR_PNG};
    ImageGeometry g;
    g.columns = 1u + p[0] % 64;
    g.components = 1u + p[1] % 4;
    g.bits = BITS[p[2] % 5];
    g.predictor = PREDICTORS[(p[2] / 5) % 3];
    g.indexed = (p[1] & 0x80) != 0 && g.bits <= 8;
    // Pixel rows of another layout from the bits left over; the coder takes those that fit.
    if (p[1] & 0x40) {
        g.pixel_components = 1u + (p[0] >> 6);
        g.pixel_columns = 1u + ((p[1] >> 2) & 15) * g.pixel_components;
        g.pixel_bits = BITS[((p[1] >> 2) & 15) % 5];
        g.pixel_indexed = (p[1] & 0x20) != 0 && g.pixel_bits <= 8;
    }
    g.rows = 1;
    const uint64_t row = image_data_size(g);
    g.rows = static_cast<uint32_t>(available / row > 0 ? available / row : 1);
    return g;
}

}  // namespace image_fuzz

void fuzz_image_decode(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    // As coded bytes: at the size its header declares and one byte off it.
    ImageGeometry g;
    if (image_coded_geometry(data, size, g) == IMAGE_OK) {
        const uint64_t declared = image_data_size(g);
        if (declared <= image_fuzz::IMAGE_ROOM) {
            for (uint64_t n : {declared, declared + 1}) {
                out.assign(static_cast<size_t>(n) + 16, 0xA5);
                const ImageResult r = image_decode(data, size, out.data(), static_cast<size_t>(n));
                if (r != IMAGE_OK && r != IMAGE_CORRUPT) fuzz_fail("image decode result " + std::to_string(r));
                if (r == IMAGE_OK && n != declared) fuzz_fail("image decoded to a size its header does not give");
                for (size_t i = static_cast<size_t>(n); i < out.size(); ++i)
                    if (out[i] != 0xA5) fuzz_fail("image decode wrote past the declared size");
            }
        }
    } else {
        out.resize(16);
        if (image_decode(data, size, out.data(), out.size()) == IMAGE_OK) fuzz_fail("image decode took a bad header");
    }
    // As image data: coded and decoded back to itself, the same bytes each time.
    if (size < 4) return;
    g = image_fuzz::geometry_from(data, size - 3);
    const uint64_t n = image_data_size(g);
    if (n > size - 3 || n > image_fuzz::IMAGE_ROOM) return;
    std::vector<uint8_t> coded, again;
    if (image_encode(g, data + 3, static_cast<size_t>(n), coded) != IMAGE_OK) fuzz_fail("image encode refused its layout");
    if (image_encode(g, data + 3, static_cast<size_t>(n), again) != IMAGE_OK || again != coded)
        fuzz_fail("image encode is not deterministic");
    out.assign(static_cast<size_t>(n), 0);
    if (image_decode(coded.data(), coded.size(), out.data(), out.size()) != IMAGE_OK ||
        !std::equal(out.begin(), out.end(), data + 3))
        fuzz_fail("image round trip differs");
}
