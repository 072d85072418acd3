// test_flate_edge_cases.cpp - hand-made Flate bodies that deflaters never write, through every mode and back
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/deflate_writer.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What the match copies, appended to the data decoded so far.
void copy_match(Bytes& decoded, size_t length, size_t distance) {
    for (size_t i = 0; i < length; ++i) decoded.push_back(decoded[decoded.size() - distance]);
}

struct EdgeCase {
    std::string name;  // a test name: letters, digits, underscores
    Bytes body;        // the stream body up to the line end before endstream
    bool decodes;      // zlib inflates it to its end without a dictionary
    Bytes decoded;     // what the first zlib stream in it holds, when it is whole
    Bytes dictionary;  // the preset dictionary it asks for, if any
};
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// A final fixed block holding each byte as a literal.
Bytes literal_block(const Bytes& data) {
    return DeflateWriter()
        .bits(1, 1).bits(1, 2)  // BFINAL, BTYPE fixed
        .fixed_literals(data)
        .fixed(256)             // end of block
        .finish();
}

// The lengths of a complete literal/length code reaching 15 bits: 'A' to 'N' take 1 to 14
// bits, 'O' and the end of block 15 (2^-1 + ... + 2^-14 + 2 * 2^-15 = 1); over_subscribed
// gives 'O' 14 bits instead, one code too many.
Bytes fifteen_bit_stream(bool over_subscribed, Bytes& decoded) {
    std::vector<uint8_t> lit(257, 0);
    for (unsigned k = 0; k < 14; ++k) lit['A' + k] = static_cast<uint8_t>(k + 1);
    lit['O'] = over_subscribed ? 14 : 15;
    lit[256] = 15;
    const std::vector<uint8_t> dist(1, 0);  // one distance code, unused: length 0
    // The code length code: 0 to 14 in 4 bits, 15 and 18 in 5 (15/16 + 2/32 = 1).
    std::vector<uint8_t> cl(19, 4);
    cl[15] = cl[18] = 5;
    cl[16] = cl[17] = 0;
    decoded.clear();
    for (unsigned i = 0; i < 1500; ++i) decoded.push_back(static_cast<uint8_t>('A' + (i * i + i / 7) % 15));
    const std::vector<uint32_t> codes = canonical_codes(lit);
    DeflateWriter w;
    w.bits(1, 1).bits(2, 2)  // BFINAL, BTYPE dynamic
        .dynamic_header(lit, dist, cl);
    for (const uint8_t c : decoded) w.code(codes[c], lit[c]);
    w.code(codes[256], lit[256]);  // end of block, 15 bits
    return zlib_wrap(w.finish(), decoded);
}

std::vector<EdgeCase> edge_cases() {
    const Bytes text = word_text(3000, 5);
    const Bytes whole = zlib_wrap(literal_block(text), text);
    const size_t whole_len = whole.size();
    std::vector<EdgeCase> cases;
    auto whole_case = [&](const std::string& name, const Bytes& body, const Bytes& decoded) {
        cases.push_back({name, body, true, decoded, {}});
    };
    auto damaged = [&](const std::string& name, const Bytes& body) { cases.push_back({name, body, false, {}, {}}); };

    {
        // The data start with a copy of the dictionary, so that it matters.
        const Bytes dict = to_bytes("BT /F1 12 Tf 72 712 Td (");
        const Bytes deflate = DeflateWriter()
                                  .bits(1, 1).bits(1, 2)                   // BFINAL, BTYPE fixed
                                  .fixed_match(static_cast<unsigned>(dict.size()),   // the whole dictionary,
                                               static_cast<unsigned>(dict.size()))   // from its start
                                  .fixed_literals(text)
                                  .fixed(256)                              // end of block
                                  .finish();
        const Bytes decoded = cat({dict, text});
        cases.push_back({"preset_dictionary",
                         cat({zlib_header(7, 2, true),  // CMF, FLG with FDICT
                              adler32_of(dict),          // DICTID
                              deflate, adler32_of(decoded)}),
                         false, decoded, dict});
    }
    whole_case("bytes_after_the_adler32", cat({whole, {0x00, 0xFF, 'x', 0x78, 0x9C, '\r'}}), text);
    {
        const Bytes second = word_text(500, 6);
        whole_case("two_zlib_streams", cat({whole, zlib_wrap(literal_block(second), second)}), text);
    }
    damaged("cut_mid_block", Bytes(whole.begin(), whole.begin() + static_cast<long>(whole_len / 2)));
    damaged("adler32_cut_short", Bytes(whole.begin(), whole.end() - 2));
    {
        Bytes bad = whole;
        bad.back() ^= 0x01;
        damaged("wrong_adler32", bad);
    }
    damaged("raw_deflate_without_header", literal_block(text));
    {
        const uLong crc = crc32(crc32(0, nullptr, 0), text.data(), static_cast<uInt>(text.size()));
        const uint32_t size = static_cast<uint32_t>(text.size());
        damaged("gzip_wrapper",
                cat({{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3},  // ID1 ID2, CM deflate, FLG, MTIME, XFL, OS
                     literal_block(text),
                     {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                      static_cast<uint8_t>(crc >> 24)},                                 // CRC32
                     {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 0, 0}}));  // ISIZE
    }
    {
        const uint32_t n = static_cast<uint32_t>(text.size());
        const Bytes deflate = DeflateWriter()
                                  .bits(1, 1).bits(0, 2).align()  // BFINAL, BTYPE stored
                                  .bits(n, 16)                    // LEN
                                  .bits(~n ^ 1u, 16)              // NLEN, one bit off ~LEN
                                  .bytes(text)
                                  .finish();
        damaged("stored_block_nlen_mismatch", zlib_wrap(deflate, text));
    }
    damaged("no_final_block", zlib_wrap(DeflateWriter()
                                            .bits(0, 1).bits(1, 2)  // not final, BTYPE fixed
                                            .fixed_literals(text)
                                            .fixed(256)             // end of block; the Adler-32 is read next
                                            .finish(),
                                        text));
    {
        const Bytes far = word_text(32768, 9);
        Bytes decoded = far;
        copy_match(decoded, 258, 32768);
        const Bytes tail = to_bytes("end");
        decoded.insert(decoded.end(), tail.begin(), tail.end());
        const Bytes deflate = DeflateWriter()
                                  .bits(0, 1).bits(0, 2).align()         // not final, BTYPE stored
                                  .bits(32768, 16).bits(0x7FFF, 16)      // LEN, NLEN
                                  .bytes(far)
                                  .bits(1, 1).bits(1, 2)                 // BFINAL, BTYPE fixed
                                  .fixed_match(258, 32768)               // 258 bytes from the data's first
                                  .fixed_literals(tail)
                                  .fixed(256)                            // end of block
                                  .finish();
        whole_case("distance_32768", zlib_wrap(deflate, decoded), decoded);
    }
    {
        Bytes decoded = text;
        copy_match(decoded, 258, 3000);
        copy_match(decoded, 258, 3000);
        const Bytes deflate = DeflateWriter()
                                  .bits(1, 1).bits(1, 2)                 // BFINAL, BTYPE fixed
                                  .fixed_literals(text)
                                  .fixed(284).bits(31, 5)                // length 227 + 31 = 258
                                  .fixed_distance(3000)
                                  .fixed_match(258, 3000)                // the same length as code 285
                                  .fixed(256)                            // end of block
                                  .finish();
        whole_case("length_258_as_code_284", zlib_wrap(deflate, decoded), decoded);
    }
    {
        DeflateWriter w;
        for (int i = 0; i < 3; ++i) w.bits(0, 1).bits(1, 2).fixed(256);  // empty fixed blocks, not final
        w.bits(0, 1).bits(0, 2).align().bits(0, 16).bits(0xFFFF, 16);     // an empty stored block
        w.bits(0, 1).bits(1, 2).fixed_literals(text).fixed(256);          // the data, not final
        w.bits(1, 1).bits(1, 2).fixed(256);                               // an empty final block
        whole_case("empty_fixed_blocks", zlib_wrap(w.finish(), text), text);
    }
    {
        Bytes decoded;
        const Bytes body = fifteen_bit_stream(false, decoded);
        whole_case("fifteen_bit_codes", body, decoded);
        damaged("over_subscribed_code", fifteen_bit_stream(true, decoded));
    }
    {
        // Matches within 256 bytes under a header that declares that window; then one beyond it,
        // which zlib accepts all the same.
        Bytes decoded(text.begin(), text.begin() + 400);
        DeflateWriter w;
        w.bits(1, 1).bits(1, 2).fixed_literals(decoded);  // BFINAL, BTYPE fixed
        copy_match(decoded, 40, 256);
        w.fixed_match(40, 256);  // as far back as the window reaches
        Bytes beyond = decoded;
        copy_match(beyond, 30, 420);
        const Bytes inside = cat({zlib_header(0, 2), DeflateWriter(w).fixed(256).finish(), adler32_of(decoded)});
        w.fixed_match(30, 420);  // beyond it
        whole_case("window_256_declared", inside, decoded);
        whole_case("distance_beyond_declared_window",
                   cat({zlib_header(0, 2), w.fixed(256).finish(), adler32_of(beyond)}), beyond);
    }
    {
        // zlib's own level-6 data under a header that claims the slowest levels.
        const Bytes data = word_text(6000, 11);
        Bytes body = zlib_compress(data, 6);
        const Bytes claim = zlib_header(7, 3);
        body[1] = claim[1];
        whole_case("level_field_3_on_level_6_data", body, data);
        whole_case("level_field_0", cat({zlib_header(7, 0), literal_block(text), adler32_of(text)}), text);
    }
    damaged("window_field_8", cat({zlib_header(8, 2), literal_block(text), adler32_of(text)}));  // 64 KB, too large
    whole_case("decodes_to_nothing", cat({zlib_header(7, 0), literal_block({}), adler32_of({})}), {});
    damaged("distance_before_the_start", zlib_wrap(DeflateWriter()
                                                       .bits(1, 1).bits(1, 2)  // BFINAL, BTYPE fixed
                                                       .fixed_literals(to_bytes("abc"))
                                                       .fixed_match(10, 100)   // 97 bytes before the first
                                                       .fixed(256)             // end of block
                                                       .finish(),
                                                   {}));
    damaged("reserved_block_type", zlib_wrap(DeflateWriter()
                                                 .bits(1, 1).bits(3, 2)  // BFINAL, BTYPE 3, which is reserved
                                                 .bytes(text)
                                                 .finish(),
                                             text));
    return cases;
}

struct Inflated {
    bool ended = false;
    Bytes data;
};

// zlib's reading of the first zlib stream in body, given the dictionary when it asks for one.
Inflated inflate_control(const Bytes& body, const Bytes& dictionary) {
    Inflated r;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return r;
    zs.next_in = const_cast<Bytef*>(body.data());
    zs.avail_in = static_cast<uInt>(body.size());
    uint8_t block[65536];
    int status;
    do {
        zs.next_out = block;
        zs.avail_out = sizeof block;
        status = inflate(&zs, Z_NO_FLUSH);
        r.data.insert(r.data.end(), block, block + (sizeof block - zs.avail_out));
        if (status == Z_NEED_DICT && !dictionary.empty())
            status = inflateSetDictionary(&zs, dictionary.data(), static_cast<uInt>(dictionary.size()));
    } while (status == Z_OK);
    inflateEnd(&zs);
    r.ended = status == Z_STREAM_END;
    return r;
}

// The dictionary that both conversions read as Flate, and one that only -a sends to decoding.
const char* const PLAIN_DICT = "<< /Length %zu /Filter /FlateDecode >>";
const char* const RICH_DICT = "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length %zu /Filter /FlateDecode >>";

std::string dict_for(const char* format, size_t length) {
    char buf[160];
    std::snprintf(buf, sizeof buf, format, length);
    return buf;
}

class FlateEdgeCases : public ::testing::TestWithParam<EdgeCase> {};

// Each body, under both dictionaries and before an ordinary stream, is either recoded to an
// equivalent stream of its length or kept as found; the archival container gives every byte
// back. None is an internal error or a wrong OK.
TEST_P(FlateEdgeCases, AreRecodedOrKeptAndComeBack) {
    const EdgeCase& c = GetParam();
    {
        // The fixture is what it claims, by zlib's reading.
        const Inflated plain = inflate_control(c.body, {});
        ASSERT_EQ(plain.ended, c.decodes);
        if (c.decodes || !c.dictionary.empty()) {
            const Inflated full = inflate_control(c.body, c.dictionary);
            ASSERT_TRUE(full.ended);
            ASSERT_TRUE(full.data == c.decoded);
        }
    }
    PdfBuilder b;
    b.add_stream(dict_for(PLAIN_DICT, c.body.size()), c.body);
    b.add_stream(dict_for(RICH_DICT, c.body.size()), c.body);
    const Bytes after = word_text(4000, 3);
    b.add_flate_stream(after, 1);
    const std::vector<BodySpan> spans = b.bodies();

    ScratchDir dir;
    for (const std::string trailer : {"", " /Encrypt 9 0 R"}) {
        const bool encrypt = !trailer.empty();
        // In a file that names encryption, only a body that decodes keeps it from being refused.
        if (encrypt && c.decodes) continue;
        const Bytes pdf = b.finish(trailer);
        write_file(dir.file("in.pdf"), pdf);
        for (const std::string mode : {"plain", "-a", "-x"}) {
            SCOPED_TRACE(mode + (encrypt ? " with /Encrypt" : ""));
            const std::string made = (mode == "plain" ? "p" : mode.substr(1)) + (encrypt ? "e" : "") + ".kwx";
            const std::string back_name = made + ".pdf";
            std::vector<std::string> args = {"in.pdf", made};
            if (mode != "plain") args.insert(args.begin(), mode);
            const RunResult split = run_kwx(dir.path(), args);
            if (encrypt && mode != "-x") {
                EXPECT_EQ(split.out, "File \"in.pdf\" is encrypted.\nCan't handle encrypted PDFs\n");
                EXPECT_FALSE(file_exists(dir.file(made)));
                continue;
            }
            ASSERT_EQ(split.out, "OK\n");
            ASSERT_EQ(split.status, 0);
            const RunResult rebuilt = run_kwx(dir.path(), {made, back_name});
            ASSERT_EQ(rebuilt.out, "OK\n");
            ASSERT_EQ(rebuilt.status, 0);
            const Bytes back = read_file(dir.file(back_name));
            if (mode == "-x") {
                EXPECT_TRUE(back == pdf) << "not byte for byte";
                continue;
            }
            ASSERT_EQ(back.size(), pdf.size());
            size_t at = 0;
            for (size_t i = 0; i < spans.size(); ++i) {
                const BodySpan& s = spans[i];
                EXPECT_TRUE(std::equal(pdf.begin() + static_cast<long>(at), pdf.begin() + static_cast<long>(s.offset),
                                       back.begin() + static_cast<long>(at)))
                    << "bytes before the body at " << s.offset;
                const Bytes was(pdf.begin() + static_cast<long>(s.offset), pdf.begin() + static_cast<long>(s.offset + s.length));
                const Bytes is(back.begin() + static_cast<long>(s.offset), back.begin() + static_cast<long>(s.offset + s.length));
                const bool last = i + 1 == spans.size();
                if (last) {
                    // The stream after the edge case is still found and recoded.
                    EXPECT_FALSE(is == was);
                    EXPECT_TRUE(inflate_control(is, {}).data == after);
                } else if (is != was) {
                    EXPECT_TRUE(c.decodes) << "a body that does not decode was changed, body " << i;
                    const Inflated r = inflate_control(is, {});
                    EXPECT_TRUE(r.ended && r.data == c.decoded) << "recoded to other data, body " << i;
                }
                at = s.offset + s.length;
            }
            EXPECT_TRUE(std::equal(pdf.begin() + static_cast<long>(at), pdf.end(), back.begin() + static_cast<long>(at)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HandMade, FlateEdgeCases, ::testing::ValuesIn(edge_cases()),
                         [](const ::testing::TestParamInfo<EdgeCase>& p) { return p.param.name; });

}  // namespace
