// image_dict.cpp - the layout of an image XObject's decoded data, read from its stream dictionary
#include "splitter/image_dict.h"
#include "splitter/dict_reader.h"
#include "splitter/pdf_lexer.h"

#include <string>
#include <vector>

namespace {

// Elements and entries kept per array or dictionary; more are read but not kept.
constexpr size_t KEPT_MAX = 40;

enum ValueKind { VAL_OTHER, VAL_NAME, VAL_INT, VAL_BOOL, VAL_REF, VAL_NULL, VAL_ARRAY, VAL_DICT };

// What the layout needs of an object: names as text (escapes decoded), integers, and the
// elements or entries of arrays and dictionaries.
struct Value {
    ValueKind kind = VAL_OTHER;
    std::string name;
    int64_t number = 0;
    bool truth = false;
    std::vector<Value> items;        // VAL_ARRAY elements; VAL_DICT values
    std::vector<std::string> keys;   // VAL_DICT keys
    size_t seen = 0;                 // elements or entries read, kept or not

    const Value* get(const char* key) const {
        const Value* found = nullptr;
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) {
                if (found) return nullptr;  // a repeated key leaves readers to disagree
                found = &items[i];
            }
        return found;
    }
    bool is_name(const char* n) const { return kind == VAL_NAME && name == n; }
};

class ObjectReader : public PdfLexer {
public:
    using PdfLexer::PdfLexer;

    bool object(int depth, Value& v) {
        if (depth > DICT_READ_DEPTH_MAX) return false;
        skip_space();
        if (at_end()) return false;
        const uint8_t c = peek();
        if (c == '/') {
            v.kind = VAL_NAME;
            PdfSpan s;
            if (!name(s)) return false;
            v.name = name_text(s);
            return true;
        }
        if (c == '(') return literal_string();
        if (c == '<') return at_dict() ? dict(depth, v) : hex_string();
        if (c == '[') return array(depth, v);
        if (!pdf_is_regular(c)) return false;
        return word(v);
    }

private:
    bool array(int depth, Value& v) {
        ++pos_;
        v.kind = VAL_ARRAY;
        for (;;) {
            skip_space();
            if (at_end()) return false;
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            Value element;
            if (!object(depth + 1, element)) return false;
            if (v.items.size() < KEPT_MAX) v.items.push_back(std::move(element));
            ++v.seen;
        }
    }
    bool dict(int depth, Value& v) {
        pos_ += 2;
        v.kind = VAL_DICT;
        for (;;) {
            skip_space();
            if (at_end()) return false;
            if (peek() == '>') {
                if (pos_ + 1 >= n_ || t_[pos_ + 1] != '>') return false;
                pos_ += 2;
                return true;
            }
            PdfSpan key;
            if (peek() != '/' || !name(key)) return false;
            Value value;
            if (!object(depth + 1, value)) return false;
            ++v.seen;
            // A dictionary with more entries than are kept might repeat a key out of sight.
            if (v.keys.size() >= KEPT_MAX) return false;
            v.keys.push_back(name_text(key));
            v.items.push_back(std::move(value));
        }
    }
    // A number, null, true, false or an indirect reference; any other word does not read.
    bool word(Value& v) {
        const PdfSpan s = token();
        if (token_is(s, "true") || token_is(s, "false")) {
            v.kind = VAL_BOOL;
            v.truth = token_is(s, "true");
            return true;
        }
        if (token_is(s, "null")) {
            v.kind = VAL_NULL;
            return true;
        }
        const uint8_t* w = t_ + s.at;
        size_t i = (w[0] == '+' || w[0] == '-') ? 1 : 0;
        bool integer = i < s.len;
        int64_t value = 0;
        for (; i < s.len; ++i) {
            if (w[i] == '.') {
                integer = false;
                continue;
            }
            if (!pdf_is_digit(w[i])) return false;
            if (value < (int64_t{1} << 40)) value = value * 10 + (w[i] - '0');
        }
        if (!integer) {
            v.kind = VAL_OTHER;
            return true;
        }
        v.kind = VAL_INT;
        v.number = w[0] == '-' ? -value : value;
        // "n g R" is a reference, which this reading cannot follow.
        if (w[0] != '-' && w[0] != '+' && reference_follows()) v.kind = VAL_REF;
        return true;
    }
};

// Components of a colour space written out in the dictionary; 0 when it is not; indexed set
// for a palette.
uint32_t colour_components(const Value& cs, bool& indexed) {
    indexed = false;
    const Value* family = &cs;
    if (cs.kind == VAL_ARRAY) {
        if (cs.items.empty()) return 0;
        family = &cs.items[0];
    }
    if (family->kind != VAL_NAME) return 0;
    const std::string& n = family->name;
    if (n == "DeviceGray" || n == "CalGray" || n == "G" || n == "Separation") return 1;
    if (n == "DeviceRGB" || n == "CalRGB" || n == "RGB" || n == "Lab") return 3;
    if (n == "DeviceCMYK" || n == "CMYK") return 4;
    if (cs.kind != VAL_ARRAY) return 0;
    if (n == "Indexed" || n == "I") {
        indexed = true;
        return 1;
    }
    if (n == "DeviceN" && cs.items.size() >= 2 && cs.items[1].kind == VAL_ARRAY) {
        const size_t k = cs.items[1].seen;
        return k <= IMAGE_COMPONENTS_MAX ? static_cast<uint32_t>(k) : 0;
    }
    if (n == "ICCBased" && cs.items.size() == 2 && cs.items[1].kind == VAL_DICT) {
        const Value* count = cs.items[1].get("N");
        if (count && count->kind == VAL_INT && count->number >= 1 && count->number <= 4)
            return static_cast<uint32_t>(count->number);
    }
    return 0;
}

bool small_int(const Value* v, int64_t lo, int64_t hi, uint32_t& out) {
    if (!v || v->kind != VAL_INT || v->number < lo || v->number > hi) return false;
    out = static_cast<uint32_t>(v->number);
    return true;
}

}  // namespace

bool image_dict_geometry(const uint8_t* text, size_t len, uint64_t decoded_size, ImageGeometry& g) {
    ObjectReader reader(text, len);
    Value d;
    if (len < 2 || text[0] != '<' || text[1] != '<' || !reader.object(0, d) || d.kind != VAL_DICT) return false;
    const Value* subtype = d.get("Subtype");
    if (!subtype || !subtype->is_name("Image")) return false;

    // The data must be what one lossless filter gives, or the body itself.
    const Value* filter = d.get("Filter");
    const Value* parms = d.get("DecodeParms");
    if (filter) {
        const Value* only = filter;
        if (filter->kind == VAL_ARRAY) {
            if (filter->seen != 1) return false;
            only = &filter->items[0];
        }
        if (!only->is_name("FlateDecode") && !only->is_name("LZWDecode")) return false;
        if (parms && parms->kind == VAL_ARRAY) {
            if (parms->seen != 1) return false;
            parms = &parms->items[0];
        }
    } else if (parms) {
        return false;
    }
    if (parms && parms->kind == VAL_NULL) parms = nullptr;
    if (parms && parms->kind != VAL_DICT) return false;

    ImageGeometry out;
    uint32_t width = 0, height = 0, bpc = 0;
    if (!small_int(d.get("Width"), 1, UINT32_MAX, width) || !small_int(d.get("Height"), 1, UINT32_MAX, height))
        return false;
    uint32_t components = 0;
    bool indexed = false;
    const Value* mask = d.get("ImageMask");
    if (mask && mask->kind == VAL_BOOL && mask->truth) {
        components = 1;
        bpc = 1;
        const Value* b = d.get("BitsPerComponent");
        if (b && !(b->kind == VAL_INT && b->number == 1)) return false;
    } else {
        if (!small_int(d.get("BitsPerComponent"), 1, 16, bpc)) return false;
        const Value* cs = d.get("ColorSpace");
        if (!cs) return false;
        components = colour_components(*cs, indexed);
    }

    uint32_t predictor = 1;
    if (parms) {
        const Value* p = parms->get("Predictor");
        if (p && !small_int(p, 1, 15, predictor)) return false;
    }
    out.rows = height;
    out.indexed = indexed;
    if (predictor >= 2) {
        if (predictor > 2 && predictor < 10) return false;
        out.predictor = predictor >= 10 ? IMAGE_PREDICTOR_PNG : IMAGE_PREDICTOR_TIFF;
        // The predictor's own parameters lay out the rows, whatever the image says.
        uint32_t colors = 1, pbits = 8, columns = 1;
        const Value* v = parms->get("Colors");
        if (v && !small_int(v, 1, IMAGE_COMPONENTS_MAX, colors)) return false;
        v = parms->get("BitsPerComponent");
        if (v && !small_int(v, 1, 16, pbits)) return false;
        v = parms->get("Columns");
        if (v && !small_int(v, 1, UINT32_MAX, columns)) return false;
        out.columns = columns;
        out.components = colors;
        out.bits = pbits;
        if (columns != width || pbits != bpc || (components != 0 && colors != components)) {
            out.indexed = false;
            // The image's own rows, for the coder to model when the data fit them.
            if (components != 0) {
                out.pixel_columns = width;
                out.pixel_components = components;
                out.pixel_bits = bpc;
                out.pixel_indexed = indexed;
            }
        }
        // Parameters that disagree with the image leave the predictor's rows to be counted.
        const uint64_t stride = image_data_size(out) / height;
        if (stride != 0 && image_data_size(out) != decoded_size && decoded_size % stride == 0 &&
            decoded_size / stride <= UINT32_MAX) {
            out.rows = static_cast<uint32_t>(decoded_size / stride);
            out.indexed = false;
        }
    } else {
        out.predictor = IMAGE_PREDICTOR_NONE;
        out.columns = width;
        out.bits = bpc;
        if (components != 0) {
            out.components = components;
        } else {
            // Only the size tells the components of a colour space kept elsewhere.
            uint32_t fits = 0;
            for (uint32_t k : {1u, 3u, 4u}) {
                out.components = k;
                if (image_data_size(out) == decoded_size) {
                    if (fits) return false;
                    fits = k;
                }
            }
            out.components = fits;
        }
    }
    if (out.components == 0 || image_data_size(out) != decoded_size) return false;
    g = out;
    return true;
}
