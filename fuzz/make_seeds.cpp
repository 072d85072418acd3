// make_seeds.cpp - writes the fuzzers' starting inputs: small PDFs, containers and codec streams made here, plus pieces of a PDF corpus when one is given
#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/cm_coder.h"
#include "codecs/codec_dispatch.h"
#include "codecs/image_coder.h"
#include "codecs/jpeg_codec.h"
#include "codecs/lzw.h"
#include "container/byte_stream.h"
#include "container/cm_section.h"
#include "splitter/archive_split.h"
#include "splitter/split_context.h"
#include "splitter/splitter.h"
#include "targets.h"
#include "codecs/zlib_deflate.h"

namespace {

using Bytes = std::string;  // binary-safe, and easy to splice

// main sets g_out before it calls any of the make_ functions, since put builds every path from it.
std::string g_out;
int g_written = 0;

// Gives each target a directory of its own under g_out. The result of mkdir is not looked at,
// because the directory exists from the second seed on; a real failure shows when the file cannot
// be opened, and ends the program. A name used twice for one target replaces the earlier file but
// counts twice.
void put(const std::string& target, const std::string& name, const Bytes& data) {
    const std::string dir = g_out + "/" + target;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    // Opening the file has already created it, so an empty seed becomes a file of length zero.
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    ++g_written;
}

const uint8_t* bytes_of(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

// As in zlib, negative window_bits ask for raw deflate without header and checksum.
// DeflateSettings takes the size and that choice apart, so -15 becomes 15 with the last field
// true.
Bytes deflate_with(const Bytes& in, int level, int window_bits, int mem_level = 8, int strategy = Z_DEFAULT_STRATEGY) {
    ZlibCompatDeflater zs;
    // len goes in as the room and comes back as the length written. 3000 bytes of input get 3000 +
    // 375 + 1024 = 4399 bytes of room; a stream that does not end within its room stops the
    // program.
    size_t len = in.size() + in.size() / 8 + 1024;
    Bytes out(len, '\0');
    const DeflateSettings p{level, window_bits < 0 ? -window_bits : window_bits, mem_level, strategy, window_bits < 0};
    if (deflate_whole(zs, p, bytes_of(in), in.size(), reinterpret_cast<uint8_t*>(&out[0]), len) != DEFLATE_ENDED)
        std::exit(1);
    out.resize(len);
    return out;
}

Bytes lzw_of(const Bytes& in, uint8_t margin) {
    // PDF's LZW codes have at most 12 bits, so even one code for every input byte needs about 1.5
    // times the input, and twice the size plus 64 leaves room.
    Bytes out(in.size() * 2 + 64, '\0');
    uint32_t len = static_cast<uint32_t>(out.size());
    lzw_encode(reinterpret_cast<uint8_t*>(&out[0]), len, bytes_of(in), static_cast<uint32_t>(in.size()), margin);
    out.resize(len);
    return out;
}

// Deterministic filler so that every run writes the same seeds.
Bytes pseudo_random(size_t n, uint32_t seed, int alphabet = 256) {
    Bytes b(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps at 2^32, which this generator relies on. The byte is taken
        // from bit 16 up because the low bits of such a generator repeat after short periods. With
        // seed 7 the state becomes 3429651764, its upper half is 52332, and the first byte is
        // 52332 % 256 = 108. A smaller alphabet gives more compressible data: 20 yields only the
        // values 0 to 19.
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<char>((seed >> 16) % static_cast<uint32_t>(alphabet));
    }
    return b;
}

Bytes page_text(int lines) {
    Bytes t;
    for (int i = 0; i < lines; ++i)
        t += "BT /F1 " + std::to_string(9 + i % 5) + " Tf 72 " + std::to_string(720 - 14 * i) +
             " Td (Line " + std::to_string(i) + " of a page, with some words repeated) Tj ET\n";
    return t;
}

// eol is what follows the stream keyword, and some seeds pass an unusual one. The line feed before
// endstream is added here and is not part of body.
Bytes stream_obj(int num, const Bytes& dict, const Bytes& body, const Bytes& eol = "\r\n") {
    return std::to_string(num) + " 0 obj\n" + dict + "\nstream" + eol + body + "\nendstream\nendobj\n";
}

// The length is written as given, not measured: many seeds pass 0 for a body that is longer, so
// their /Length says nothing about the data.
Bytes flate_dict(size_t len) { return "<< /Length " + std::to_string(len) + " /Filter /FlateDecode >>"; }
Bytes lzw_dict(size_t len) { return "<</Filter/LZWDecode/Length " + std::to_string(len) + ">>"; }

// The cross-reference table and the startxref offset are the same fixed text whatever objects
// holds, so a reader that follows them will not find the objects. What counts in these seeds is
// the objects met while scanning through the file.
Bytes pdf_of(const Bytes& objects) {
    return "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n" + objects +
           "xref\n0 3\n0000000000 65535 f \ntrailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n9\n%%EOF\n";
}

// The split target puts "%PDF" in front of its input itself.
void put_pdf(const std::string& name, const Bytes& pdf) {
    if (pdf.compare(0, 4, "%PDF") == 0) put("split", name, pdf.substr(4));
    // The size limits keep large PDFs away from these two targets. One with a 70000-byte
    // dictionary goes to split and archive_split but not to dict_scan, and input that does not
    // start with %PDF can reach dict_scan alone.
    if (pdf.compare(0, 4, "%PDF") == 0 && pdf.size() <= 131072) put("archive_split", name, pdf.substr(4));
    if (pdf.size() <= 16384) put("dict_scan", name, pdf);
}

// Split a PDF into a container in memory; empty when it does not convert.
Bytes container_of(const Bytes& pdf, bool archive = false) {
    // Temporary files vanish when closed, so nothing is left behind. Either one may be null, which
    // gives an empty result and is checked again before closing.
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    Bytes result;
    if (in && out) {
        std::fwrite(pdf.data(), 1, pdf.size(), in);
        // A stream that was written must be flushed or repositioned before it is read, and the
        // split has to start at the first byte.
        std::fflush(in);
        std::fseek(in, 0, SEEK_SET);
        uint32_t offset = 0;
        bool ok = false;
        // An exception counts as a PDF that does not convert. It is caught here so that both files
        // still get closed and the other seeds are still made.
        try {
            InScratchDir scratch;
            ok = (archive ? split_archive(in, out, DriverOptions{}) : split_pdf(in, out, offset)) == RESULT_OK;
        } catch (...) {
        }
        // Output is read back only after success, so the partial output of a failed split never
        // becomes a seed.
        if (ok) {
            std::fflush(out);
            std::fseek(out, 0, SEEK_SET);
            char block[65536];
            size_t n;
            while ((n = std::fread(block, 1, sizeof block, out)) > 0) result.append(block, n);
        }
    }
    if (in) std::fclose(in);
    if (out) std::fclose(out);
    return result;
}

std::vector<std::pair<std::string, Bytes>> g_pdfs;  // every PDF seed, for the containers

// Use this rather than put_pdf for a PDF that should also be tried as a container: make_containers
// goes through g_pdfs.
void pdf_seed(const std::string& name, const Bytes& pdf) {
    put_pdf(name, pdf);
    g_pdfs.emplace_back(name, pdf);
}

void make_pdfs() {
    const Bytes text = page_text(40);
    const Bytes binary = pseudo_random(3000, 7);
    const Bytes letters = pseudo_random(20000, 11, 20);

    pdf_seed("flate_default.pdf", pdf_of(stream_obj(3, flate_dict(0), deflate_with(text, 6, 15))));
    {
        const Bytes body = deflate_with(text, 9, 12, 9);
        pdf_seed("flate_bracket_level9.pdf",
                 pdf_of(stream_obj(3, "<</Length " + std::to_string(body.size()) + "/Filter[/FlateDecode]>>", body)));
    }
    pdf_seed("flate_level1_padded.pdf", pdf_of(stream_obj(3, flate_dict(0), deflate_with(text, 1, 15))));
    // The length stands in object 4, and 3011 is the real one: random bytes do not shrink, so the
    // 3000 are stored in one block, which adds 5 bytes, and zlib's header and checksum add 2 and
    // 4. Changing the size of binary changes this number.
    pdf_seed("flate_indirect_length.pdf",
             pdf_of(stream_obj(3, "<< /Filter [ /FlateDecode ] /Length 4 0 R >>", deflate_with(binary, 6, 15)) +
                    "4 0 obj\n3011\nendobj\n"));
    pdf_seed("lzw_margins.pdf", pdf_of(stream_obj(3, lzw_dict(0), lzw_of(letters, 0)) +
                                       stream_obj(4, lzw_dict(0), lzw_of(letters, 5)) +
                                       stream_obj(5, lzw_dict(0), lzw_of(text, 10), "\n")));
    {
        // Each byte occurs once, so no string repeats and every byte takes a code of its own. In
        // PDF's LZW new table entries start at 258, and the 253 neighbouring pairs fill 258 to
        // 510, right at the point where codes grow from 9 to 10 bits.
        Bytes ramp;
        for (int i = 0; i < 254; ++i) ramp += static_cast<char>(i);
        pdf_seed("lzw_ramp.pdf", pdf_of(stream_obj(3, lzw_dict(0), lzw_of(ramp, 0))));
    }
    pdf_seed("unsupported.pdf",
             pdf_of(stream_obj(3, "<< /Length 3000 /Filter /DCTDecode >>", binary) +
                    stream_obj(4, "<< /Length 5 >>", "hello") +
                    stream_obj(5, "<< /Length 9 /Filter /FlateDecode /DecodeParms << /Predictor 12 >> >>",
                               deflate_with(text, 6, 15)) +
                    stream_obj(6, "<< /Type /XObject /Length 5 /Filter /FlateDecode >>", deflate_with("x", 6, 15))));
    {
        // A gray picture whose layout the dictionary gives: the archival split's image coder takes it.
        Bytes pixels;
        // The noise adds 0 to 7 to a slope, so neighbouring pixels are close but not exactly
        // predictable. The highest value is 47 * 3 + 31 * 2 + 7 = 210, so the mask cuts nothing
        // off. The 48 by 32 loops must agree with /Width and /Height in the dictionary below,
        // which make 1536 bytes.
        uint32_t noise = 5;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 48; ++x) {
                noise = noise * 1103515245u + 12345u;
                pixels += static_cast<char>((static_cast<uint32_t>(x * 3 + y * 2) + (noise >> 29)) & 0xFFu);
            }
        pdf_seed("image_layout.pdf",
                 pdf_of(stream_obj(3, "<< /Subtype /Image /Width 48 /Height 32 /ColorSpace /DeviceGray "
                                      "/BitsPerComponent 8 /Filter /FlateDecode >>",
                                   deflate_with(pixels, 6, 15))));
    }
    pdf_seed("undecodable_first.pdf", pdf_of(stream_obj(3, flate_dict(40), pseudo_random(40, 3))));
    // Here a stream that decodes comes before the one made of noise, where the seed above has the
    // noise alone.
    pdf_seed("undecodable_second.pdf", pdf_of(stream_obj(3, flate_dict(0), deflate_with(text, 6, 15)) +
                                              stream_obj(4, lzw_dict(40), pseudo_random(40, 5))));
    // A small file with a large result: the run of one letter packs into very little but decodes
    // to 450000 bytes.
    pdf_seed("decodes_too_large.pdf", pdf_of(stream_obj(3, flate_dict(0), deflate_with(Bytes(450000, 'A'), 9, 15))));
    // Random bytes do not compress, so the body in the file is slightly longer than 61000 bytes.
    pdf_seed("body_too_long.pdf", pdf_of(stream_obj(3, flate_dict(0), deflate_with(pseudo_random(61000, 9), 6, 15))));
    // The padding string makes the dictionary longer than 65535 bytes, more than a 16-bit length
    // can express.
    pdf_seed("dictionary_70000.pdf",
             pdf_of(stream_obj(3, "<< /Length 4 /Filter /FlateDecode /Pad (" + Bytes(70000, 'p') + ") >>",
                               deflate_with(text, 6, 15))));
    pdf_seed("signed.pdf", pdf_of(stream_obj(3, flate_dict(0), deflate_with(text, 6, 15)) +
                                  "4 0 obj\n<< /Type /Sig /ByteRange [0 10 20 30] /Contents <00> >>\nendobj\n"));
    // The length is passed because the bytes contain zeros, at which a plain C string would end.
    pdf_seed("preset_dictionary.pdf", pdf_of(stream_obj(3, flate_dict(6), Bytes("\x78\xbb\x00\x00\x00\x01", 6))));
    pdf_seed("trailing_bytes.pdf", pdf_of(stream_obj(3, flate_dict(0), deflate_with(text, 6, 15) + "\r\n  junk")));
    pdf_seed("syntax_edges.pdf",
             pdf_of("3 0 obj\n<< /K <AB>>>\nstream\nnot a body\nendstream\nendobj\n"
                    "4 0 obj\n<< /A << /B 1 >> /C [<</D 2>>] >>\nendobj\n"
                    "5 0 obj\n<< /Length 9 /Filter /FlateDecode >>\f\nstream\r\nxxxx\nendstream\nendobj\n"
                    "6 0 obj\n<< /Length 0 >>" + Bytes(1, '\0') + "\nstream\nendstream\nendobj\n" +
                    // After a lone CR the next byte belongs to the end of line.
                    stream_obj(7, flate_dict(0), "X" + deflate_with(text, 6, 15), "\r") +
                    stream_obj(8, flate_dict(0), deflate_with(text, 6, 15), " ") +
                    "9 0 obj\n<< /Length 20 >>\nstream\r\nan endstre endstream\nendobj\n"
                    "10 0 obj\n<< /Title (a<<b) /X (c>>d) >>\nendobj\n<\n"));
    // Appended behind a finished PDF, so that the file ends in the middle of the dictionary; the
    // next seed ends within the endstream keyword in the same way.
    pdf_seed("unterminated_dictionary.pdf", pdf_of("") + "3 0 obj\n<< /Length 5 /Filter /FlateDecode");
    pdf_seed("unterminated_body.pdf", pdf_of("") + "3 0 obj\n<< /Length 5 >>\nstream\nabcde\nendstre");
    pdf_seed("no_dictionary.pdf", "%PDF-1.4\n% nothing but text\n%%EOF\n");
    // Dictionaries of every shape, for the reader that recoding every stream relies on.
    pdf_seed("dictionary_shapes.pdf",
             pdf_of(stream_obj(3, "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /Filter /FlateDecode "
                                  "/DecodeParms << /Predictor 15 /Columns 8 >> /Length 9 >>",
                               deflate_with(text, 1, 15)) +
                    stream_obj(4, "<</Type/XRef/W[1 2 1]/Size 5/Filter[/FlateDecode]/ID[<0A1B><0a1b>]>>",
                               deflate_with(binary, 6, 15)) +
                    stream_obj(5, "<< /Filter /LZWDecode /DecodeParms << /EarlyChange 1 >> >>", lzw_of(text, 2)) +
                    stream_obj(6, "<< /Filter [/LZWDecode] /DecodeParms [<< /EarlyChange 0 >>] >>", lzw_of(text, 2)) +
                    stream_obj(7, "<< /Type /Metadata /Length 70000 >>", pseudo_random(70000, 13, 60)) +
                    stream_obj(8, "<< /Filter /ASCIIHexDecode /T (a\\) (<<>>) c) >>", "0A1B2C>") +
                    stream_obj(9, "<< /Fil#74er /Flate#44ecode % comment\n /N 1 >>", deflate_with(text, 6, 15)) +
                    stream_obj(10, "<< /Filter /FlateDecode /Filter /FlateDecode >>", deflate_with(text, 6, 15)) +
                    stream_obj(11, "<< /Filter 12 0 R /DecodeParms [null] >>", deflate_with(text, 6, 15)) +
                    stream_obj(12, "<< /A [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]] "
                                   "/Filter /FlateDecode >>",
                               deflate_with(text, 6, 15))));

    // A stream for which no setting of the family fits: zlib under other parameters
    // sometimes beats every row of the table.
    const Bytes samples[] = {text, binary, letters, Bytes(5000, 'z') + text};
    const int strategies[] = {Z_RLE, Z_FIXED, Z_FILTERED, Z_DEFAULT_STRATEGY};
    bool found = false;
    for (const Bytes& s : samples) {
        for (int strategy : strategies) {
            for (int mem : {1, 4, 8}) {
                // This break leaves only the innermost loop. The outer ones run on, but each pass
                // stops here at once, so at most one such seed is written out of up to 4 * 4 * 3 =
                // 48 trials.
                if (found) break;
                const Bytes body = deflate_with(s, 9, 15, mem, strategy);
                std::vector<uint8_t> trial(RECODE_BUF_SIZE);
                uint32_t len = static_cast<uint32_t>(trial.size());
                uint8_t setting = FLATE_FIRST_SETTING;
                // The length of the body is the limit given to the search, and only the return
                // code matters: trial, len and setting are dropped. If no trial ends in
                // CODEC_NO_ROOM, this seed is simply not written.
                if (find_setting(trial.data(), len, bytes_of(s), static_cast<uint32_t>(s.size()),
                                 static_cast<uint32_t>(body.size()), FLATE_FIRST_SETTING, FLATE_LAST_SETTING,
                                 setting) == CODEC_NO_ROOM) {
                    pdf_seed("flate_no_setting_fits.pdf", pdf_of(stream_obj(3, flate_dict(body.size()), body)));
                    found = true;
                }
            }
        }
    }
}

// A small Type 1 font program: a charstring under its own key, the whole under the eexec key,
// in binary and in hex lines.
Bytes eexec_of(const Bytes& plain, uint16_t r) {
    Bytes out;
    for (const char p : plain) {
        // The key byte is the upper half of r, and r then moves on with the cipher byte, which a
        // decoder has as well and can follow. With r = 55665, 'a' (97) is XORed with 217 and gives
        // 184, and the next r is (184 + 55665) * 52845 + 22719, cut to 16 bits: 14900. The
        // arithmetic must stay unsigned: it can reach about 3.48 billion, too much for a signed
        // 32-bit int.
        const uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(p) ^ (r >> 8));
        r = static_cast<uint16_t>((c + r) * 52845u + 22719u);
        out += static_cast<char>(c);
    }
    return out;
}
void make_fonts() {
    const Bytes clear = "%!PS-AdobeFont-1.0: Seed 001\n/FontName /Seed def\ncurrentfile eexec\r\n";
    // The charstring is encrypted first, because its cipher bytes become part of the text that is
    // encrypted as a whole below. Its first four bytes are the lead-in that /lenIV 4 tells a
    // reader to drop; "abcd" plays the same part for the outer layer.
    const Bytes cs = eexec_of(Bytes("\x01\x02\x03\x04" "glyph", 9), 4330);
    const Bytes plain = Bytes("abcd/Private 4 dict dup begin /lenIV 4 def\n/CharStrings 1 dict dup begin\n/a ") +
                        std::to_string(cs.size()) + " RD " + cs + " ND\nend\nmark currentfile closefile\n";
    const Bytes cipher = eexec_of(plain, 55665);
    // The usual end of a Type 1 font: 8 lines of 64 zeros, 512 in all, then cleartomark. The
    // leading line feed separates it from the cipher text, which matters for the hex form, whose
    // last line may lack one.
    Bytes trailer = "\n";
    for (int i = 0; i < 8; ++i) trailer += std::string(64, '0') + "\n";
    trailer += "cleartomark\n";
    put("type1", "binary", clear + cipher + trailer);
    Bytes hex;
    for (size_t i = 0; i < cipher.size(); ++i) {
        // The cast comes before the shift because char may be signed: a byte above 127 would
        // otherwise give a negative index. 32 bytes make a line of 64 digits.
        hex += "0123456789abcdef"[static_cast<uint8_t>(cipher[i]) >> 4];
        hex += "0123456789abcdef"[static_cast<uint8_t>(cipher[i]) & 15];
        if (i % 32 == 31) hex += "\n";
    }
    put("type1", "hex", clear + hex + trailer);
}

// The JPEGs that the test suite generated, and each compressed, for both halves of the target.
void make_jpegs() {
    const std::string dir = std::string(KWX_SOURCE_DIR) + "/tests/codecs/jpeg";
    DIR* d = opendir(dir.c_str());
    // Without the directory there are no JPEG seeds and no dct_streams.pdf, and the run goes on.
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The length test comes first, since size() - 4 would wrap around for a shorter name.
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".jpg") != 0) continue;
        FILE* f = std::fopen((dir + "/" + name).c_str(), "rb");
        if (!f) continue;
        std::vector<uint8_t> jpeg;
        uint8_t buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) jpeg.insert(jpeg.end(), buf, buf + n);
        std::fclose(f);
        put("jpeg", name, Bytes(jpeg.begin(), jpeg.end()));
        if (name == "base420.jpg") {
            // A JPEG body and one under Flate, which the archival split codes.
            const Bytes body(jpeg.begin(), jpeg.end());
            // Goes through pdf_seed, so this function has to run before make_containers for the
            // PDF to get its containers.
            pdf_seed("dct_streams.pdf",
                     pdf_of(stream_obj(3, "<< /Subtype /Image /Filter /DCTDecode /Length " + std::to_string(body.size()) +
                                              " >>", body, "\n") +
                            stream_obj(4, "<< /Subtype /Image /Filter [/FlateDecode /DCTDecode] >>",
                                       deflate_with(body, 6, 15))));
        }
        std::vector<uint8_t> packed;
        JpegReason why;
        // A JPEG that the compressor declines still serves as a plain seed, written above.
        if (jpeg_compress(jpeg.data(), jpeg.size(), packed, why) == JPEG_OK)
            put("jpeg", name + ".kj", Bytes(packed.begin(), packed.end()));
    }
    closedir(d);
}

// A cm_decode input: the declared size (two bytes), no priming, the coded stream of b.
Bytes cm_seed_of(const Bytes& b) {
    // The size is stored with the low byte first: 4000 is 0x0FA0 and becomes 160, 15. Longer blobs
    // are cut to 4095 bytes before coding, so the declared size and the coded data agree.
    const size_t n = std::min<size_t>(b.size(), 4095);
    CmParams params;
    params.mem_log = 0;
    std::vector<uint8_t> coded;
    cm_encode(params, nullptr, 0, reinterpret_cast<const uint8_t*>(b.data()), n, coded);
    Bytes seed;
    seed += static_cast<char>(n & 255);
    seed += static_cast<char>(n >> 8);
    seed += '\0';
    seed.append(coded.begin(), coded.end());
    return seed;
}

// A cm_section input: the data size, one thread, the CM section of b with 64 KiB parts and
// the least tables.
Bytes cm_section_seed_of(const Bytes& b) {
    const size_t n = std::min<size_t>(b.size(), 32767);
    // Nothing to code for an empty blob, so the seed is a size of 0 and a zero third byte without
    // a section.
    if (n == 0) return Bytes(3, '\0');
    FILE* src = std::tmpfile();
    FILE* out = std::tmpfile();
    Bytes seed;
    if (src && out && std::fwrite(b.data(), 1, n, src) == n) {
        CmSectionJob job;
        job.src = src;
        job.size = n;
        job.params.part_log = CM_PART_LOG_MIN;
        job.params.mem_log = 0;
        job.out = out;
        // The vector holds a copy of job, so the outcome has to be read from jobs[0] and not from
        // job.
        std::vector<CmSectionJob> jobs{job};
        if (cm_sections_encode(jobs, 1) == LZMA_SECTION_OK && jobs[0].stored > 0) {
            // The header is added only once the section exists. After a failure the seed stays
            // empty, and the caller then writes an empty file. The size again has its low byte
            // first: 30000 is 0x7530 and becomes 48, 117.
            seed += static_cast<char>(n & 255);
            seed += static_cast<char>(n >> 8);
            seed += '\0';
            // Does two jobs: it allows the switch from writing to reading and goes back to the
            // section's first byte.
            std::rewind(out);
            char buf[4096];
            for (size_t got; (got = std::fread(buf, 1, sizeof buf, out)) > 0;) seed.append(buf, got);
        }
    }
    if (src) std::fclose(src);
    if (out) std::fclose(out);
    return seed;
}

void make_codec_streams() {
    const Bytes blobs[] = {"", "A", Bytes("\x2d\x2d\x2d\x2d\x2d\x41\x2d\x2d\x2d\x42", 10), page_text(60),
                           pseudo_random(4000, 1), pseudo_random(30000, 2, 16), Bytes(20000, '\0')};
    int i = 0;
    for (const Bytes& b : blobs) {
        // i is already one ahead for the rest of the loop. For the first blob it is 1, so its raw
        // stream below begins with byte 37 and is made at level 1 + 1 % 9 = 2.
        const std::string n = std::to_string(i++);
        put("lzw_encode", "blob" + n, b);
        put("lzw_decode", "margin0_" + n, lzw_of(b, 0));
        put("lzw_decode", "margin10_" + n, lzw_of(b, 10));
        put("flate_decode", "level6_" + n, deflate_with(b, 6, 15, 9));
        put("flate_decode", "level9w12_" + n, deflate_with(b, 9, 12, 9));
        put("flate_decode", "trailing_" + n, deflate_with(b, 1, 9) + "\r\nendstream");
        // The cast keeps the low eight bits of the leading byte: for the last blob 7 * 37 = 259
        // becomes 3. The levels run from 2 to 8 over the seven blobs.
        put("deflate_reconstruct", "raw_" + n, Bytes(1, static_cast<char>(i * 37)) + deflate_with(b, 1 + i % 9, -15));
        put("deflate_reconstruct", "zlib_" + n, Bytes(1, static_cast<char>(i * 53)) + deflate_with(b, 6, 15));
        put("flate_exact", "level6_" + n, deflate_with(b, 6, 15, 8));
        put("flate_exact", "level9w12_" + n, deflate_with(b, 9, 12, 9));
        put("lzw_exact", "margin3_" + n, lzw_of(b, 3));
        put("cm_decode", "blob" + n, cm_seed_of(b));
        put("cm_section", "blob" + n, cm_section_seed_of(b));
    }
    put("flate_decode", "preset_dictionary", Bytes("\x78\xbb\x00\x00\x00\x01\x03\x00", 8));
    // Cut to its first 100 bytes, so the end of the stream and its checksum are gone.
    put("flate_decode", "truncated", deflate_with(page_text(20), 6, 15).substr(0, 100));
    put("flate_decode", "bomb", deflate_with(Bytes(500000, 'x'), 9, 15));
    put("lzw_decode", "eod_only", Bytes("\x80\x80", 2));

    const Bytes dictionaries[] = {
        "<< /Length 5 0 R /Filter /FlateDecode >>\r\nstream\r\n",
        "<</Length 12/Filter[/FlateDecode]>>stream\n",
        "<</Filter/LZWDecode/Length 120>>\nstream\n",
        "<< /Filter [ /FlateDecode ] /Length 7 0 R >>\nstream\n",
        "<< /Length 5 0R/Filter/FlateDecode>>\nstream\n",
        "<< /Length 5 /Filter /FlateDecode /DecodeParms << /Predictor 12 >> >>\nstream\n",
        "<< /Filter [/FlateDecode /LZWDecode] /Length 5 >>\nstream\n",
        "<< /Length1 5 /Filter /FlateDecode >>\nstream\n",
        "<< /Length -5 /Filter /FlateDecode >>\nstream\n",
        "<< /Filter /FlateDecode /Length 5\n%comment\n>>\nstream\n",
        "trailer\n<< /Size 8 /Root 1 0 R >>\nstartxref\n",
        "<< /K <AB>>>\nstream\n",
        "<< /Title (a<<b) >>",
    };
    // The number comes from the position in the list, so inserting an entry in the middle renames
    // all the seeds after it.
    i = 0;
    for (const Bytes& d : dictionaries) put("dict_scan", "dictionary" + std::to_string(i++), d);
}

// Turns each PDF gathered in g_pdfs into both kinds of container. A PDF that does not convert
// comes back empty and is skipped, so there can be fewer containers than PDFs.
void make_containers() {
    for (const auto& [name, pdf] : g_pdfs) {
        const Bytes c = container_of(pdf);
        if (!c.empty()) put("rebuild", name + ".kwx", c);
        // The same size limit as for the archive_split seeds in put_pdf; larger PDFs are not even
        // tried.
        const Bytes x = pdf.size() <= 131072 ? container_of(pdf, true) : Bytes();
        if (!x.empty()) put("archive_rebuild", name + ".kwx", x);
    }
    // The smallest container: empty sections and the end record alone.
    const Bytes empty_pdf = container_of("%PDF");
    if (!empty_pdf.empty()) put("rebuild", "empty.kwx", empty_pdf);
}

// Pieces of real PDFs: each chosen stream object alone behind a header, and the start of
// the file cut after an object, small enough for a fuzzer to mutate quickly.
constexpr size_t PIECE_MAX = 65536;

// Finds the stream objects by searching for keywords, without a real parser, so it also works on
// files whose cross-reference table is broken. From a spread of up to six it writes the object as
// a small PDF, its dictionary, its body, and where possible the decoded data.
void corpus_pieces(const std::string& name, const Bytes& pdf) {
    struct Piece {
        size_t start, body, body_end, end;
        bool flate, lzw;
    };
    std::vector<Piece> pieces;
    for (size_t k = pdf.find("stream"); k != Bytes::npos; k = pdf.find("stream", k + 6)) {
        // The keyword must be followed by an end of line, which rules out most uses of the word in
        // text; the size test makes sure that byte exists.
        if (k + 7 > pdf.size() || (pdf[k + 6] != '\r' && pdf[k + 6] != '\n')) continue;
        // This is the tail of "endstream", not the start of a body.
        if (k >= 3 && pdf.compare(k - 3, 3, "end") == 0) continue;
        const size_t obj = pdf.rfind(" obj", k);
        // An object header more than 4096 bytes back is taken to belong to something else.
        if (obj == Bytes::npos || k - obj > 4096) continue;
        // Goes back to the start of the line, so that the piece includes the object's number.
        size_t start = pdf.rfind('\n', obj);
        start = start == Bytes::npos ? 0 : start + 1;
        // CR LF counts as one end of line of two bytes; a lone CR or LF is one byte.
        const size_t body = k + 6 + (pdf[k + 6] == '\r' && k + 7 < pdf.size() && pdf[k + 7] == '\n' ? 2 : 1);
        const size_t body_end = pdf.find("endstream", body);
        // No "endstream" follows from here on, so no later stream could have one either, and the
        // search can end.
        if (body_end == Bytes::npos) break;
        size_t end = body_end + 9;
        const size_t endobj = pdf.find("endobj", end);
        // endobj is taken along only when it starts less than 16 bytes after endstream; otherwise
        // it may belong to a later object.
        if (endobj != Bytes::npos && endobj - end < 16) end = endobj + 6;
        const Bytes dict = pdf.substr(start, k - start);
        pieces.push_back({start, body, body_end, end, dict.find("/FlateDecode") != Bytes::npos,
                          dict.find("/LZWDecode") != Bytes::npos});
        // The search resumes 6 bytes further on, past the "stream" inside "endstream". Jumping
        // here also keeps the word from being found within the body's own data.
        k = body_end;
    }

    // A spread of sizes among the small ones, preferring streams that may be transcoded.
    std::vector<Piece> small;
    for (const Piece& p : pieces)
        if (p.end - p.start <= PIECE_MAX) small.push_back(p);
    // Flate and LZW streams come first, and within each group the shorter ones. Being stable, the
    // sort leaves equal sizes in file order, so every run picks the same pieces.
    std::stable_sort(small.begin(), small.end(), [](const Piece& a, const Piece& b) {
        return (a.flate || a.lzw) != (b.flate || b.lzw) ? (a.flate || a.lzw) : a.end - a.start < b.end - b.start;
    });
    const size_t want = std::min<size_t>(small.size(), 6);
    for (size_t j = 0; j < want; ++j) {
        // Takes evenly spaced entries of the sorted list: with 20 pieces and 6 wanted, the entries
        // 0, 3, 6, 10, 13 and 16. With six or fewer, each is taken once.
        const Piece& p = small[j * small.size() / (want ? want : 1)];
        // The offset in the file makes the name unique among the pieces of one PDF.
        const std::string base = name + "." + std::to_string(p.start);
        const Bytes piece = "%PDF-1.4\n" + pdf.substr(p.start, p.end - p.start) + "\n";
        pdf_seed(base + ".pdf", piece);
        put("dict_scan", base + ".dict", pdf.substr(p.start, p.body - p.start));
        const Bytes body = pdf.substr(p.body, p.body_end - p.body);
        if (p.flate) put("flate_decode", base + ".zlib", body);
        if (p.flate) put("flate_exact", base + ".zlib", body);
        if (p.lzw) put("lzw_exact", base + ".lzw", body);
        if (p.lzw) put("lzw_decode", base + ".lzw", body);
        if (p.flate || p.lzw) {
            std::vector<uint8_t> decoded(RECODE_DECODED_MAX);
            uint32_t len = static_cast<uint32_t>(decoded.size());
            uint32_t used = static_cast<uint32_t>(body.size());
            try {
                // A dictionary naming both filters is decoded as Flate. Damaged streams are
                // expected in a corpus: an error code or an exception costs only the decoded seed,
                // as the others are written by now.
                if (decode_stream(decoded.data(), len, bytes_of(body), used, p.flate ? FILTER_FLATE : FILTER_LZW) ==
                        CODEC_OK &&
                    len <= PIECE_MAX)
                    put(len > 14 && std::memcmp(decoded.data(), "%!PS-AdobeFont", 14) == 0 ? "type1" : "lzw_encode",
                        base + ".data", Bytes(reinterpret_cast<const char*>(decoded.data()), len));
            } catch (...) {
            }
        }
    }

    // A match starts at 65528 at the latest, so with the 6 letters of endobj and the line feed the
    // piece has at most 65535 bytes, under PIECE_MAX.
    size_t cut = pdf.rfind("endobj", PIECE_MAX - 8);
    if (cut != Bytes::npos && cut > 0) pdf_seed(name + ".start.pdf", pdf.substr(0, cut + 6) + "\n");
}

void make_corpus_pieces(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pdf") == 0) names.push_back(n);
    }
    closedir(d);
    // readdir gives names in no fixed order; sorting makes the order of work the same in every
    // run.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        FILE* f = std::fopen((dir + "/" + n).c_str(), "rb");
        if (!f) continue;
        Bytes pdf;
        char block[65536];
        size_t got;
        while ((got = std::fread(block, 1, sizeof block, f)) > 0) pdf.append(block, got);
        std::fclose(f);
        corpus_pieces(n.substr(0, n.size() - 4), pdf);
    }
}

// Coded images of a few layouts, and layout bytes with image data after them.
void make_images() {
    const struct {
        const char* name;
        uint32_t columns, rows, components, bits;
        ImagePredictor predictor;
    } layouts[] = {
        {"gray8", 9, 7, 1, 8, IMAGE_PREDICTOR_NONE},  {"rgb8_png", 7, 5, 3, 8, IMAGE_PREDICTOR_PNG},
        {"bilevel", 21, 9, 1, 1, IMAGE_PREDICTOR_NONE}, {"gray16_tiff", 6, 6, 1, 16, IMAGE_PREDICTOR_TIFF},
    };
    for (const auto& l : layouts) {
        ImageGeometry g;
        g.columns = l.columns;
        g.rows = l.rows;
        g.components = l.components;
        g.bits = l.bits;
        g.predictor = l.predictor;
        // The size comes from the geometry, so all fields of g must be set before this call.
        Bytes data(image_data_size(g), '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 13) & 0xFF);
        // Must follow the fill, as it overwrites the first byte of each row with a PNG filter
        // type, for which only 0 to 4 are valid. A row is one byte longer than its pixels: for 7
        // columns of 3 bytes it is 22, so the types stand at 0, 22, 44, 66 and 88.
        if (l.predictor == IMAGE_PREDICTOR_PNG)
            for (uint32_t y = 0; y < g.rows; ++y) data[y * (image_row_bytes(g) + 1)] = static_cast<char>(y % 5);
        std::vector<uint8_t> coded;
        if (image_encode(g, bytes_of(data), data.size(), coded) != IMAGE_OK) std::exit(1);
        put("image_decode", std::string(l.name) + ".img", Bytes(coded.begin(), coded.end()));
        // The three leading bytes are the same for every layout and do not follow l, so the data
        // behind them need not match what they say.
        put("image_decode", std::string(l.name) + ".raw", Bytes("\x08\x02\x0d", 3) + data);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s output_dir [pdf_corpus_dir]\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    mkdir(g_out.c_str(), 0755);
    make_pdfs();
    make_codec_streams();
    make_fonts();
    make_jpegs();
    make_images();
    if (argc == 3) make_corpus_pieces(argv[2]);
    // Has to come last: the functions above, corpus pieces included, fill g_pdfs, and a PDF added
    // later would get no container.
    make_containers();
    std::printf("%d seeds written to %s\n", g_written, g_out.c_str());
    return 0;
}
