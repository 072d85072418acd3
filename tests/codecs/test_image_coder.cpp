// test_image_coder.cpp - image coder: round trips of every layout, refusals, damage, determinism
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codecs/image_coder.h"
#include "splitter/image_dict.h"
#include "support/pdf_images.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The coded form of CodedBytesAreFixed's image: its length and FNV-1a hash.
constexpr size_t GOLDEN_SIZE = 433;
constexpr uint32_t GOLDEN_HASH = 1249756951u;

// A linear congruential generator modulo 2^32, whose overflow is well defined for unsigned values.
// The shift drops the low eight bits, which repeat after short periods; the lowest simply
// alternates. The fixed hash and the stored streams below depend on this sequence, so changing it
// breaks them even when the coder is unchanged.
struct Rng {
    uint32_t s;
    uint32_t next() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

ImageGeometry layout(uint32_t columns, uint32_t rows, uint32_t components, uint32_t bits,
                     ImagePredictor predictor = IMAGE_PREDICTOR_NONE, bool indexed = false) {
    // The separate pixel-row fields keep their defaults here; with_pixels sets them for the tests
    // that need them.
    ImageGeometry g;
    g.columns = columns;
    g.rows = rows;
    g.components = components;
    g.bits = bits;
    g.predictor = predictor;
    g.indexed = indexed;
    return g;
}

// Smooth rows with some noise, flat runs and a few sharp edges, in every byte of the data;
// PNG rows get the filter byte `filter(row)`. Pad bits are set too: they must survive.
template <class Filter>
Bytes make_image(const ImageGeometry& g, uint32_t seed, Filter filter) {
    Bytes data(image_data_size(g));
    Rng rng{seed};
    const size_t row = image_row_bytes(g);
    // A PNG row is one byte longer than its samples because of the filter byte in front. For 31
    // RGB pixels of 8 bits the samples take 93 bytes and the step is 94.
    const size_t step = row + (g.predictor == IMAGE_PREDICTOR_PNG ? 1 : 0);
    for (uint32_t y = 0; y < g.rows; ++y) {
        uint8_t* p = &data[y * step];
        if (g.predictor == IMAGE_PREDICTOR_PNG) *p++ = static_cast<uint8_t>(filter(y));
        for (size_t i = 0; i < row; ++i) {
            const uint32_t r = rng.next();
            const uint32_t smooth = (i * 3 + y * 5) & 0xFF;
            // One draw picks the kind of byte and supplies its noise. Multiples of 7 give an
            // arbitrary byte, other multiples of 3 the flat value 0x40, and the rest the smooth
            // ramp plus 0 to 3. The cast wraps, so 255 + 3 becomes 2.
            p[i] = static_cast<uint8_t>((r % 7 == 0) ? r : (r % 3 == 0 ? 0x40 : smooth + (r & 3)));
        }
    }
    return data;
}

Bytes make_image(const ImageGeometry& g, uint32_t seed) {
    // Cycles through filter bytes 0 to 4, the five that PNG defines, so an image of five or more
    // rows uses each of them.
    return make_image(g, seed, [](uint32_t y) { return y % 5; });
}

void expect_round_trip(const ImageGeometry& g, const Bytes& data) {
    Bytes coded;
    ASSERT_EQ(image_encode(g, data.data(), data.size(), coded), IMAGE_OK);
    // The layout must be readable from the coded bytes alone, before any decoding, and must match
    // what the encoder was given.
    ImageGeometry read;
    ASSERT_EQ(image_coded_geometry(coded.data(), coded.size(), read), IMAGE_OK);
    EXPECT_EQ(read.columns, g.columns);
    EXPECT_EQ(read.rows, g.rows);
    EXPECT_EQ(read.components, g.components);
    EXPECT_EQ(read.bits, g.bits);
    EXPECT_EQ(read.predictor, g.predictor);
    EXPECT_EQ(read.indexed, g.indexed);
    // Eight marker bytes follow the room the decoder is told about. If one of them changes, the
    // decoder wrote past its size.
    Bytes back(data.size() + 8, 0xEE);
    ASSERT_EQ(image_decode(coded.data(), coded.size(), back.data(), data.size()), IMAGE_OK);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + static_cast<std::ptrdiff_t>(data.size()), back.end(),
                            [](uint8_t b) { return b == 0xEE; }));
}

TEST(ImageCoder, EveryLayoutRoundTrips) {
    // Odd widths are chosen to leave pad bits: 29 one-bit columns take 4 bytes with 3 bits over,
    // 13 two-bit RGB columns are 78 bits in 10 bytes, and 9 four-bit columns leave half a byte.
    // Since make_image fills whole bytes, those bits hold data that has to come back.
    const struct {
        const char* name;
        ImageGeometry g;
    } cases[] = {
        {"gray 8", layout(37, 23, 1, 8)},
        {"rgb 8, odd width", layout(33, 17, 3, 8)},
        {"cmyk 8", layout(20, 9, 4, 8)},
        {"five channels", layout(7, 6, 5, 8)},
        {"1-bit, pad bits", layout(29, 11, 1, 1)},
        {"1-bit, one column", layout(1, 40, 1, 1)},
        {"2-bit rgb", layout(13, 7, 3, 2)},
        {"4-bit gray", layout(15, 8, 1, 4)},
        {"16-bit gray", layout(19, 10, 1, 16)},
        {"16-bit rgb", layout(11, 5, 3, 16)},
        {"indexed 8", layout(21, 12, 1, 8, IMAGE_PREDICTOR_NONE, true)},
        {"indexed 4", layout(21, 12, 1, 4, IMAGE_PREDICTOR_NONE, true)},
        {"one pixel", layout(1, 1, 1, 8)},
        {"tiff rgb 8", layout(17, 9, 3, 8, IMAGE_PREDICTOR_TIFF)},
        {"tiff gray 16", layout(17, 9, 1, 16, IMAGE_PREDICTOR_TIFF)},
        {"tiff 4-bit, pad bits", layout(9, 9, 1, 4, IMAGE_PREDICTOR_TIFF)},
        {"png gray 8", layout(31, 14, 1, 8, IMAGE_PREDICTOR_PNG)},
        {"png rgb 8", layout(31, 14, 3, 8, IMAGE_PREDICTOR_PNG)},
        {"png rgba 16", layout(9, 12, 4, 16, IMAGE_PREDICTOR_PNG)},
        {"png 1-bit", layout(45, 10, 1, 1, IMAGE_PREDICTOR_PNG)},
        {"png indexed 2-bit", layout(45, 10, 1, 2, IMAGE_PREDICTOR_PNG, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_round_trip(c.g, make_image(c.g, 7));
    }
}

// Each filter on every row, the filters mixed, and filter bytes no PNG decoder accepts.
TEST(ImageCoder, EveryPngFilterByteRoundTrips) {
    const ImageGeometry g = layout(23, 16, 3, 8, IMAGE_PREDICTOR_PNG);
    // Types 5 and 255 lie outside the five PNG filters, so the coder must carry such a row through
    // without undoing a filter. The type doubles as the seed, which gives each round different
    // pixels.
    for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 255u}) {
        SCOPED_TRACE(type);
        expect_round_trip(g, make_image(g, type, [type](uint32_t) { return type; }));
    }
    SCOPED_TRACE("mixed");
    // Since 7 leaves 1 modulo 6, the expression is just y % 6: rows run through 0 to 4 and then
    // 200, so rows 5 and 11 of the 16 have an unknown filter between known ones.
    expect_round_trip(g, make_image(g, 3, [](uint32_t y) { return (y * 7) % 6 == 5 ? 200 : (y * 7) % 6; }));
}

// Smooth and flat data code far smaller than they are: the model sees pixels.
TEST(ImageCoder, SmoothImageCodesSmall) {
    const ImageGeometry g = layout(64, 64, 3, 8);
    Bytes data(image_data_size(g));
    // Adds column, row and a fixed offset per channel. At i = 415 that is column 10, row 2,
    // channel 1, so 10 + 2 + 40 = 52. A neighbouring pixel differs by 1, except where the column
    // starts again.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i / 3) % 64 + (i / 192) + (i % 3) * 40);
    Bytes coded;
    ASSERT_EQ(image_encode(g, data.data(), data.size(), coded), IMAGE_OK);
    // The data has 64 * 64 * 3 = 12288 bytes, so the coded form must stay below 245.
    EXPECT_LT(coded.size(), data.size() / 50);
}

TEST(ImageCoder, LayoutsThatDoNotFitAreRefused) {
    const ImageGeometry good = layout(10, 4, 3, 8);
    const Bytes data = make_image(good, 1);
    // Known content, checked at the end of the test: a refused call must leave the output as it
    // was.
    Bytes out = {1, 2, 3};
    // The layout needs 10 * 4 * 3 = 120 bytes, so 119, 121 and 0 must all be refused; the size has
    // to match exactly.
    for (size_t size : {data.size() - 1, data.size() + 1, size_t{0}}) {
        SCOPED_TRACE(size);
        Bytes longer = data;
        // One more real byte, so that announcing 121 bytes stays within the vector.
        longer.resize(data.size() + 1);
        EXPECT_EQ(image_encode(good, longer.data(), size, out), IMAGE_UNSUPPORTED);
    }
    // Each entry breaks a single rule. In the last one the columns alone equal the limit, and the
    // second component doubles the samples in the row.
    const struct {
        const char* name;
        ImageGeometry g;
    } bad[] = {
        {"no columns", layout(0, 4, 3, 8)},
        {"no rows", layout(10, 0, 3, 8)},
        {"no components", layout(10, 4, 0, 8)},
        {"too many components", layout(10, 4, IMAGE_COMPONENTS_MAX + 1, 8)},
        {"3 bits", layout(10, 4, 3, 3)},
        {"32 bits", layout(10, 4, 3, 32)},
        {"indexed 16-bit", layout(10, 4, 1, 16, IMAGE_PREDICTOR_NONE, true)},
        {"predictor 11", layout(10, 4, 3, 8, static_cast<ImagePredictor>(11))},
        {"row too long", layout(static_cast<uint32_t>(IMAGE_ROW_SAMPLES_MAX), 1, 2, 1)},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        // A size of 0 is how an invalid layout is signalled, so callers must not take it for an
        // empty image.
        EXPECT_EQ(image_data_size(c.g), 0u);
        EXPECT_EQ(image_encode(c.g, data.data(), data.size(), out), IMAGE_UNSUPPORTED);
    }
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(ImageCoder, DamagedInputIsRefusedWithinItsSize) {
    const ImageGeometry g = layout(24, 16, 3, 8, IMAGE_PREDICTOR_PNG);
    const Bytes data = make_image(g, 5);
    Bytes coded;
    ASSERT_EQ(image_encode(g, data.data(), data.size(), coded), IMAGE_OK);
    // Columns (24) and rows (16) are below 128 and so take one varint byte each; with larger sizes
    // the offsets used in this test would shift.
    const size_t header = 7;  // magic, two one-byte varints, components, bits, predictor, flags
    struct Case {
        const char* name;
        Bytes in;
        size_t out_size;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, data.size()});
    cases.push_back({"header only", Bytes(coded.begin(), coded.begin() + 7), data.size()});
    cases.push_back({"cut by one byte", Bytes(coded.begin(), coded.end() - 1), data.size()});
    cases.push_back({"cut in half", Bytes(coded.begin(), coded.begin() + coded.size() / 2), data.size()});
    Bytes extra = coded;
    // Bytes left over after the end count as damage, so the decoder must notice where the coded
    // data stops.
    extra.push_back(0);
    cases.push_back({"a byte after the end", extra, data.size()});
    // The caller's size must equal the one the header implies. Neither a smaller nor a larger
    // output is filled in part and accepted.
    cases.push_back({"declared size one less", coded, data.size() - 1});
    cases.push_back({"declared size one more", coded, data.size() + 1});
    // Offsets into the seven header bytes: 0 magic, 1 columns, 2 rows, 3 components, 4 bits, 5
    // predictor, 6 flags. Each entry starts from a good header and overwrites one of them.
    const struct {
        const char* name;
        size_t at;
        uint8_t value;
    } fields[] = {
        {"magic", 0, 0x00},
        {"columns varint never ends", 1, 0xFF},
        {"components 0", 3, 0},
        {"bits 3", 4, 3},
        {"predictor 7", 5, 7},
        {"unknown flag", 6, 8},
        {"pixel rows indexed, but no pixel rows", 6, 4},
        {"indexed 8-bit where 16-bit", 4, 16},
    };
    for (const auto& f : fields) {
        Bytes b = coded;
        b[f.at] = f.value;
        // This case needs two bytes changed, because 16 bits are valid by themselves and are
        // refused in combination with the indexed flag, which is 1 in the flag byte.
        if (f.at == 4 && f.value == 16) b[6] = 1;
        cases.push_back({f.name, b, data.size()});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The markers start at the size passed for this case, not at the real image size, so the
        // case that declares one byte less is checked at its own limit.
        Bytes out(c.out_size + 8, 0xEE);
        EXPECT_EQ(image_decode(c.in.data(), c.in.size(), out.data(), c.out_size), IMAGE_CORRUPT);
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(c.out_size), out.end(),
                                [](uint8_t b) { return b == 0xEE; }));
    }
    // A changed body byte may decode to other data, but never past the size.
    for (size_t at = header; at < coded.size(); at += 7) {
        // A fresh copy each time, so just one byte differs from the good data.
        Bytes b = coded;
        b[at] ^= 0x5A;
        Bytes out(data.size() + 8, 0xEE);
        const ImageResult r = image_decode(b.data(), b.size(), out.data(), data.size());
        // Both results are allowed because a changed byte can still lead to a decodable image; the
        // markers below are the firm requirement.
        EXPECT_TRUE(r == IMAGE_OK || r == IMAGE_CORRUPT);
        EXPECT_TRUE(std::all_of(out.end() - 8, out.end(), [](uint8_t v) { return v == 0xEE; }));
    }
}

// The coded bytes are a format: they may depend on nothing but the data, on every platform.
TEST(ImageCoder, CodedBytesAreFixed) {
    const ImageGeometry g = layout(16, 8, 3, 8, IMAGE_PREDICTOR_PNG);
    const Bytes data = make_image(g, 11);
    Bytes a, b;
    ASSERT_EQ(image_encode(g, data.data(), data.size(), a), IMAGE_OK);
    // The second encoding shows that no state survives from one call to the next.
    ASSERT_EQ(image_encode(g, data.data(), data.size(), b), IMAGE_OK);
    EXPECT_EQ(a, b);
    uint32_t h = 2166136261u;
    // FNV-1a: the byte is mixed in before the multiplication. The product wraps modulo 2^32, which
    // unsigned arithmetic guarantees on every platform.
    for (uint8_t v : a) h = (h ^ v) * 16777619u;
    // Changes with the model, and only then.
    EXPECT_EQ(a.size(), GOLDEN_SIZE);
    EXPECT_EQ(h, GOLDEN_HASH);
}

// What the first model wrote (one layout per path through it) decodes to the same data.
TEST(ImageCoder, FirstModelStillDecodes) {
    // The stored files hold images made by make_image with these layouts and seed 11, so the
    // layouts here must stay in step with the files.
    const struct {
        const char* file;
        ImageGeometry g;
    } cases[] = {
        {"image-v1-rgb8-png.img", layout(16, 8, 3, 8, IMAGE_PREDICTOR_PNG)},
        {"image-v1-gray2-indexed.img", layout(13, 9, 1, 2, IMAGE_PREDICTOR_NONE, true)},
        {"image-v1-cmyk16-tiff.img", layout(7, 6, 4, 16, IMAGE_PREDICTOR_TIFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes coded = read_file(std::string(KWX_SOURCE_DIR) + "/tests/regression/streams/" + c.file);
        // Stops here when the file could not be read, since the next line looks at the first byte.
        ASSERT_FALSE(coded.empty());
        // The magic byte of the first model. It makes sure that the old decoding path is the one
        // under test.
        EXPECT_EQ(coded[0], 0x4A);
        // The expected pixels are computed again instead of being stored, so a change to
        // make_image or Rng fails this test although the decoder still works.
        const Bytes data = make_image(c.g, 11);
        Bytes back(data.size());
        ASSERT_EQ(image_decode(coded.data(), coded.size(), back.data(), back.size()), IMAGE_OK);
        EXPECT_EQ(back, data);
    }
}

// Takes the layout by value, so the caller's copy stays without pixel rows and can be coded for
// comparison.
ImageGeometry with_pixels(ImageGeometry g, uint32_t columns, uint32_t components, uint32_t bits, bool indexed = false) {
    g.pixel_columns = columns;
    g.pixel_components = components;
    g.pixel_bits = bits;
    g.pixel_indexed = indexed;
    return g;
}

// Pixel rows apart from the predictor's: whole rows of each kind, one pixel row over several
// predictor rows and the other way round, and rows of neither dividing the other.
TEST(ImageCoder, PixelRowsApartFromThePredictorsRoundTrip) {
    // The numbers decide each case. RGB rows of 30 bytes hold three gray rows of 10; ten rows of 6
    // bytes make 60, or fifteen pixel rows of 4; but 5 * 7 = 35 bytes are not a whole number of
    // 3-byte rows. When modelled is false the image must still round trip, just without the
    // separate pixel rows.
    const struct {
        const char* name;
        ImageGeometry g;
        bool modelled;
    } cases[] = {
        {"8-bit cmyk told 4 bits, two rows each", with_pixels(layout(12, 10, 4, 4, IMAGE_PREDICTOR_PNG), 12, 4, 8), true},
        {"gray told rgb, three pixel rows a row", with_pixels(layout(10, 6, 3, 8, IMAGE_PREDICTOR_PNG), 10, 1, 8), true},
        {"rows of neither dividing", with_pixels(layout(6, 10, 1, 8, IMAGE_PREDICTOR_PNG), 4, 1, 8), true},
        {"no predictor", with_pixels(layout(8, 6, 1, 8), 4, 1, 16), true},
        {"indexed pixels", with_pixels(layout(10, 8, 1, 4, IMAGE_PREDICTOR_PNG), 20, 1, 2, true), true},
        {"data not whole pixel rows", with_pixels(layout(5, 7, 1, 8, IMAGE_PREDICTOR_PNG), 3, 1, 8), false},
        {"pad bits in the predictor's rows", with_pixels(layout(5, 8, 1, 4, IMAGE_PREDICTOR_PNG), 5, 1, 8), false},
        {"pad bits in the pixel rows", with_pixels(layout(8, 6, 1, 8, IMAGE_PREDICTOR_PNG), 3, 1, 4), false},
        {"tiff predictor", with_pixels(layout(12, 10, 4, 4, IMAGE_PREDICTOR_TIFF), 12, 4, 8), false},
        {"pixel bits not valid", with_pixels(layout(12, 10, 4, 4, IMAGE_PREDICTOR_PNG), 16, 1, 6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = make_image(c.g, 9);
        expect_round_trip(c.g, data);
        // Coded once more because expect_round_trip keeps its bytes to itself and does not look at
        // the pixel fields.
        Bytes coded;
        ASSERT_EQ(image_encode(c.g, data.data(), data.size(), coded), IMAGE_OK);
        ImageGeometry read;
        ASSERT_EQ(image_coded_geometry(coded.data(), coded.size(), read), IMAGE_OK);
        // Pixel rows that the coder cannot use are dropped from the header and read back as 0,
        // without any error.
        EXPECT_EQ(read.pixel_columns, c.modelled ? c.g.pixel_columns : 0u);
        EXPECT_EQ(read.pixel_bits, c.modelled ? c.g.pixel_bits : 0u);
    }
}

// An 8-bit CMYK picture whose predictor was told 4 bits (two predictor rows to an image row)
// codes far smaller as its own pixels.
TEST(ImageCoder, PixelRowsModelTheImage) {
    // A predictor row has 32 * 4 samples of 4 bits, which is 64 bytes, while a row of the real
    // picture has 128. So the 64 predictor rows hold 32 picture rows.
    const ImageGeometry told = layout(32, 64, 4, 4, IMAGE_PREDICTOR_PNG);
    const ImageGeometry g = with_pixels(told, 32, 4, 8);
    Bytes data;
    Rng rng{5};
    for (uint32_t y = 0; y < 32; ++y) {
        // Each picture row is written as two halves of 16 pixels, and each half gets its own
        // filter byte of 0. That gives 32 * 2 * 65 = 4160 bytes, which the size check below
        // confirms.
        for (uint32_t half = 0; half < 2; ++half) {
            data.push_back(0);
            for (uint32_t x = half * 16; x < half * 16 + 16; ++x)
                for (uint32_t c = 0; c < 4; ++c) data.push_back(static_cast<uint8_t>(x * 3 + y * 2 + c * 50 + rng.next() % 3));
        }
    }
    ASSERT_EQ(data.size(), image_data_size(told));
    Bytes plain, pixels;
    ASSERT_EQ(image_encode(told, data.data(), data.size(), plain), IMAGE_OK);
    ASSERT_EQ(image_encode(g, data.data(), data.size(), pixels), IMAGE_OK);
    expect_round_trip(g, data);
    // Asks for less than two thirds of the plain size, multiplied out to avoid rounding: if the
    // plain form had 900 bytes, the other could have at most 599.
    EXPECT_LT(pixels.size() * 3, plain.size() * 2);
}

// Every Flate image of the corpus whose layout reads, up to about 3 MB in all.
TEST(ImageCoder, CorpusImagesRoundTrip) {
    const std::vector<std::string> pdfs = corpus_pdfs();
    // Without a corpus the test is skipped, not passed, so the gap shows in the results.
    if (pdfs.empty()) GTEST_SKIP() << "no corpus at " << KWX_CORPUS_DIR;
    size_t images = 0, bytes = 0;
    Bytes decoded;
    for (const std::string& name : pdfs) {
        const Bytes pdf = read_file(std::string(KWX_CORPUS_DIR) + "/" + name);
        for (const PdfImageStream& s : pdf_image_streams(pdf)) {
            // The budget is checked before inflating, so the image that crosses 3 MiB is still
            // tested in full and the later ones are passed over without being inflated.
            if (bytes > (3u << 20) || !pdf_image_inflate(pdf, s, decoded, 2u << 20)) continue;
            ImageGeometry g;
            // Streams whose dictionary gives no usable layout are left out and count neither as
            // images nor towards the budget.
            if (!image_dict_geometry(&pdf[s.dict_at], s.dict_len, decoded.size(), g)) continue;
            SCOPED_TRACE(name + " at " + std::to_string(s.body_at));
            ++images;
            bytes += decoded.size();
            expect_round_trip(g, decoded);
        }
    }
    // Guards against passing without having tested anything, for example if each layout in the
    // corpus were turned down.
    EXPECT_GT(images, 0u);
}

}  // namespace
