// test_image_dict.cpp - image layouts read from stream dictionaries, and the ones refused
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "splitter/image_dict.h"

namespace {

// Checks how image_dict_geometry turns the dictionary of an image stream and the byte count of its
// data into a row layout, and which inputs it refuses. Both tests go through one helper that hands
// over the dictionary text, the size and a result object. The first table pairs inputs with the
// layout they must give; the second pairs them with refusal, where the result object must keep its
// earlier column count. The size matters in both: it has to agree with the layout, and it settles
// the component count when the colour space does not state one.
struct Expect {
    // These describe the rows as stored in the data, which can differ from /Width and /Height when
    // the predictor parameters cut the same bytes differently.
    uint32_t columns, rows, components, bits;
    ImagePredictor predictor;
    // With a palette each sample is one index, so components is 1 even over /DeviceRGB: 10 samples
    // of 4 bits make 5 bytes a row, 25 for 5 rows.
    bool indexed;
};

// The length is passed explicitly, so the string's terminator is not part of the input. size
// counts the bytes after decoding: the rgb row passes 150 although its /Length says 9.
bool read(const std::string& dict, uint64_t size, ImageGeometry& g) {
    return image_dict_geometry(reinterpret_cast<const uint8_t*>(dict.data()), dict.size(), size, g);
}

TEST(ImageDict, LayoutsRead) {
    // Left open so that each row can add its entries and the closer. The bit depth is not included
    // because the mask row must do without one.
    const std::string head = "<< /Type /XObject /Subtype /Image /Width 10 /Height 5 ";
    const struct {
        const char* name;
        std::string dict;
        // Rows are padded to whole bytes: a mask 10 pixels wide takes 2 bytes a row, 10 in all. A
        // PNG predictor adds one byte per row, so 11 * 5 = 55. In the last case the parameters
        // give 4 * 4 * 10 bits = 20 bytes plus 1, and 210 / 21 yields 10 rows, not the 5 of
        // /Height.
        uint64_t size;
        Expect want;
    } cases[] = {
        {"rgb", head + "/BitsPerComponent 8 /ColorSpace /DeviceRGB /Filter /FlateDecode /Length 9 >>", 150,
         {10, 5, 3, 8, IMAGE_PREDICTOR_NONE, false}},
        {"no filter", head + "/BitsPerComponent 8 /ColorSpace /DeviceGray /Length 50 >>", 50,
         {10, 5, 1, 8, IMAGE_PREDICTOR_NONE, false}},
        {"png predictor, parameters in an array",
         head + "/BitsPerComponent 8 /ColorSpace /DeviceGray /Filter [/FlateDecode] /DecodeParms [<< /Predictor 15 "
                "/Colors 1 /Columns 10 >>] >>",
         55, {10, 5, 1, 8, IMAGE_PREDICTOR_PNG, false}},
        {"tiff predictor", head + "/BitsPerComponent 16 /ColorSpace /DeviceCMYK /Filter /LZWDecode /DecodeParms << "
                                  "/Predictor 2 /Colors 4 /BitsPerComponent 16 /Columns 10 >> >>",
         400, {10, 5, 4, 16, IMAGE_PREDICTOR_TIFF, false}},
        {"mask, no bits given", head + "/ImageMask true /Filter /FlateDecode >>", 10,
         {10, 5, 1, 1, IMAGE_PREDICTOR_NONE, false}},
        {"palette", head + "/BitsPerComponent 4 /ColorSpace [/Indexed /DeviceRGB 15 7 0 R] /Filter /FlateDecode >>", 25,
         {10, 5, 1, 4, IMAGE_PREDICTOR_NONE, true}},
        {"icc stream elsewhere: the size tells", head + "/BitsPerComponent 8 /ColorSpace [/ICCBased 12 0 R] /Filter "
                                                         "/FlateDecode >>",
         150, {10, 5, 3, 8, IMAGE_PREDICTOR_NONE, false}},
        {"resource name: the size tells", head + "/BitsPerComponent 8 /ColorSpace /CS0 /Filter /FlateDecode >>", 200,
         {10, 5, 4, 8, IMAGE_PREDICTOR_NONE, false}},
        {"two colorants", head + "/BitsPerComponent 8 /ColorSpace [/DeviceN [/Cyan /Spot#20One] /DeviceCMYK 9 0 R] "
                                 "/Filter /FlateDecode >>",
         100, {10, 5, 2, 8, IMAGE_PREDICTOR_NONE, false}},
        {"escaped names, comments", "<</Subtype/Im#61ge/Width 10/Height 5 % a comment >>\n/BitsPerComponent 8"
                                    "/ColorSpace/DeviceGray/Filter/FlateDecode>>",
         50, {10, 5, 1, 8, IMAGE_PREDICTOR_NONE, false}},
        {"predictor rows unlike the image's",
         head + "/BitsPerComponent 8 /ColorSpace /DeviceCMYK /Filter /FlateDecode /DecodeParms << /Predictor 15 "
                "/Colors 4 /BitsPerComponent 4 /Columns 10 >> >>",
         21 * 10, {10, 10, 4, 4, IMAGE_PREDICTOR_PNG, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageGeometry g;
        // A refusal must end the test here, since the fields compared below would hold no layout.
        ASSERT_TRUE(read(c.dict, c.size, g));
        EXPECT_EQ(g.columns, c.want.columns);
        EXPECT_EQ(g.rows, c.want.rows);
        EXPECT_EQ(g.components, c.want.components);
        EXPECT_EQ(g.bits, c.want.bits);
        EXPECT_EQ(g.predictor, c.want.predictor);
        EXPECT_EQ(g.indexed, c.want.indexed);
    }
}

TEST(ImageDict, UnknownLayoutsRefused) {
    const std::string head = "<< /Subtype /Image /Width 10 /Height 5 /BitsPerComponent 8 ";
    const struct {
        const char* name;
        std::string dict;
        // Mostly a size that would fit if the named defect were absent, so the size does not cause
        // the refusal. Where the size is the point: 6 bytes over 3 rows is 2 a row, which 4
        // one-bit columns reach with 3 components (12 bits) and with 4 (16 bits), so neither is
        // chosen; 70 over 5 rows is 14, between 10 and 20.
        uint64_t size;
    } cases[] = {
        {"size off by one", head + "/ColorSpace /DeviceRGB /Filter /FlateDecode >>", 149},
        {"not an image", "<< /Subtype /Form /Width 10 /Height 5 /BitsPerComponent 8 /ColorSpace /DeviceGray >>", 50},
        {"no subtype", "<< /Width 10 /Height 5 /BitsPerComponent 8 /ColorSpace /DeviceGray >>", 50},
        {"jpeg under flate", head + "/ColorSpace /DeviceRGB /Filter [/FlateDecode /DCTDecode] >>", 150},
        {"jpeg", head + "/ColorSpace /DeviceRGB /Filter /DCTDecode >>", 150},
        {"indirect width", "<< /Subtype /Image /Width 4 0 R /Height 5 /BitsPerComponent 8 /ColorSpace /DeviceGray >>", 50},
        {"width twice", head + "/Width 10 /ColorSpace /DeviceGray >>", 50},
        {"no colour space", head + "/Filter /FlateDecode >>", 50},
        {"size fits two counts", "<< /Subtype /Image /Width 4 /Height 3 /BitsPerComponent 1 /ColorSpace /CS1 >>", 6},
        {"size fits no count", head + "/ColorSpace /CS1 >>", 70},
        {"3-bit samples", "<< /Subtype /Image /Width 8 /Height 5 /BitsPerComponent 3 /ColorSpace /DeviceGray >>", 15},
        {"predictor 5", head + "/ColorSpace /DeviceGray /Filter /FlateDecode /DecodeParms << /Predictor 5 >> >>", 50},
        {"parameters without a filter", head + "/ColorSpace /DeviceGray /DecodeParms << /Predictor 2 >> >>", 50},
        {"parameters indirect", head + "/ColorSpace /DeviceGray /Filter /FlateDecode /DecodeParms 7 0 R >>", 50},
        {"unclosed", head + "/ColorSpace /DeviceGray", 50},
        {"junk after a value", head + "/ColorSpace /DeviceGray ) >>", 50},
        {"negative height", "<< /Subtype /Image /Width 10 /Height -5 /BitsPerComponent 8 /ColorSpace /DeviceGray >>", 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageGeometry g;
        // A marker that no row has as its width, so a write to columns before a refusal shows up.
        g.columns = 99;
        EXPECT_FALSE(read(c.dict, c.size, g));
        EXPECT_EQ(g.columns, 99u);
    }
}

}  // namespace
