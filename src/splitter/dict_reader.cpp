// dict_reader.cpp - reads a captured stream dictionary as PDF objects to decide where its body goes
#include "splitter/dict_reader.h"
#include "splitter/pdf_lexer.h"

namespace {

enum ObjKind { OBJ_OTHER, OBJ_NAME, OBJ_NULL, OBJ_INT, OBJ_REF, OBJ_ARRAY, OBJ_DICT };

// A dictionary's own /EarlyChange: absent, the integer 1, or anything else (a repeated key too).
enum EarlyChange { EARLY_ABSENT, EARLY_ONE, EARLY_OTHER };

// What the routing needs of one object; arrays keep their first element's.
struct Obj {
    ObjKind kind = OBJ_OTHER;
    PdfSpan name;                      // OBJ_NAME
    bool is_one = false;               // OBJ_INT equal to 1
    EarlyChange early = EARLY_ABSENT;  // OBJ_DICT
    bool empty = true;                 // OBJ_ARRAY
    ObjKind first = OBJ_OTHER;         // OBJ_ARRAY: the first element's kind, name and /EarlyChange
    PdfSpan first_name;
    EarlyChange first_early = EARLY_ABSENT;
};

// The top-level entries that decide the route.
struct TopEntries {
    int filters = 0;
    int parms = 0;
    Obj filter;
    Obj parm;
};

class Reader : public PdfLexer {
public:
    using PdfLexer::PdfLexer;

    // At "<<". top, when given, collects the entries that decide the route.
    bool dict(int depth, Obj& out, TopEntries* top) {
        if (depth > DICT_READ_DEPTH_MAX) return false;
        pos_ += 2;
        out.kind = OBJ_DICT;
        out.early = EARLY_ABSENT;
        for (;;) {
            skip_space();
            if (pos_ >= n_) return false;
            if (t_[pos_] == '>') {
                if (pos_ + 1 >= n_ || t_[pos_ + 1] != '>') return false;
                pos_ += 2;
                return true;
            }
            PdfSpan key;
            if (t_[pos_] != '/' || !name(key)) return false;
            skip_space();
            Obj value;
            if (!object(depth, value)) return false;
            if (name_is(key, "EarlyChange"))
                out.early = out.early == EARLY_ABSENT && value.kind == OBJ_INT && value.is_one ? EARLY_ONE : EARLY_OTHER;
            if (!top) continue;
            if (name_is(key, "Filter")) {
                ++top->filters;
                top->filter = value;
            } else if (name_is(key, "DecodeParms")) {
                ++top->parms;
                top->parm = value;
            }
        }
    }

private:
    // One object at pos_ (whitespace already skipped); depth is that of its container.
    bool object(int depth, Obj& out) {
        if (pos_ >= n_) return false;
        switch (t_[pos_]) {
            case '/': out.kind = OBJ_NAME; return name(out.name);
            case '(': out.kind = OBJ_OTHER; return literal_string();
            case '<':
                if (at_dict()) return dict(depth + 1, out, nullptr);
                out.kind = OBJ_OTHER;
                return hex_string();
            case '[': return array(depth + 1, out);
            default: break;
        }
        if (!pdf_is_regular(t_[pos_])) return false;
        return word(out);
    }

    bool array(int depth, Obj& out) {
        if (depth > DICT_READ_DEPTH_MAX) return false;
        ++pos_;
        out.kind = OBJ_ARRAY;
        out.empty = true;
        for (;;) {
            skip_space();
            if (pos_ >= n_) return false;
            if (t_[pos_] == ']') {
                ++pos_;
                return true;
            }
            Obj element;
            if (!object(depth, element)) return false;
            if (out.empty) {
                out.empty = false;
                out.first = element.kind;
                out.first_name = element.name;
                out.first_early = element.early;
            }
        }
    }

    // A number, null, true, false or an indirect reference; any other word does not read.
    bool word(Obj& out) {
        const PdfSpan s = token();
        out.kind = OBJ_OTHER;
        if (token_is(s, "null")) {
            out.kind = OBJ_NULL;
            return true;
        }
        if (token_is(s, "true") || token_is(s, "false")) return true;
        size_t i = 0, digits = 0, points = 0;
        const bool sign = t_[s.at] == '+' || t_[s.at] == '-';
        if (sign) ++i;
        for (; i < s.len; ++i) {
            if (pdf_is_digit(t_[s.at + i]))
                ++digits;
            else if (t_[s.at + i] == '.')
                ++points;
            else
                return false;
        }
        if (digits == 0 || points > 1) return false;
        if (points == 1) return true;
        out.kind = OBJ_INT;
        // 1 however written: "1", "+1", "001".
        size_t lead = sign ? 1 : 0;
        if (t_[s.at] != '-') {
            while (lead + 1 < s.len && t_[s.at + lead] == '0') ++lead;
            out.is_one = lead + 1 == s.len && t_[s.at + lead] == '1';
        }
        // "n g R": two unsigned integers and the keyword R.
        if (!sign && reference_follows()) out.kind = OBJ_REF;
        return true;
    }
};

bool is_name(const Reader& r, const Obj& o, const char* want) { return o.kind == OBJ_NAME && r.name_is(o.name, want); }

// LZW data are read with EarlyChange 1 only: parameters must be absent, null or a direct
// dictionary without another /EarlyChange.
bool lzw_parms_fit(const TopEntries& top) {
    if (top.parms == 0) return true;
    const Obj& p = top.parm;
    switch (p.kind) {
        case OBJ_NULL: return true;
        case OBJ_DICT: return p.early != EARLY_OTHER;
        case OBJ_ARRAY:
            if (p.empty || p.first == OBJ_NULL) return true;
            return p.first == OBJ_DICT && p.first_early != EARLY_OTHER;
        default: return false;
    }
}

}  // namespace

DictRouting dict_route(const uint8_t* text, size_t dict_len) {
    DictRouting routing;
    Reader reader(text, dict_len);
    if (!reader.at_dict()) return routing;
    TopEntries top;
    Obj dict;
    if (!reader.dict(1, dict, &top) || reader.pos() != dict_len) return routing;
    // A repeated key leaves readers to disagree about which entry counts.
    if (top.filters > 1 || top.parms > 1) return routing;
    if (top.filters == 0) {
        routing.route = ROUTE_TEXT;
        return routing;
    }
    const Obj& f = top.filter;
    Obj first;
    if (f.kind == OBJ_NAME) {
        first = f;
    } else if (f.kind == OBJ_ARRAY) {
        if (f.empty) {
            routing.route = ROUTE_TEXT;
            return routing;
        }
        first.kind = f.first;
        first.name = f.first_name;
    } else {
        return routing;  // indirect, or no filter name at all
    }
    if (is_name(reader, first, "FlateDecode")) {
        routing.route = ROUTE_FLATE;
    } else if (is_name(reader, first, "LZWDecode")) {
        if (lzw_parms_fit(top)) routing.route = ROUTE_LZW;
    } else if (is_name(reader, first, "ASCIIHexDecode") || is_name(reader, first, "ASCII85Decode") ||
               is_name(reader, first, "RunLengthDecode")) {
        routing.route = ROUTE_TEXT;
    }
    return routing;
}
