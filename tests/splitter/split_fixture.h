// split_fixture.h - shared helpers for the splitter tests: a SplitContext over memory
// files, decoded command records, stream data builders, and a split_pdf runner.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/codec_dispatch.h"
#include "codecs/lzw.h"
#include "container/container.h"
#include "container/trailer.h"
#include "container/section_codec.h"
#include "splitter/capture.h"
#include "splitter/dict_test.h"
#include "splitter/scanner.h"
#include "splitter/split_context.h"
#include "splitter/split_output.h"
#include "splitter/splitter.h"
#include "splitter/transcode.h"
#include "support/scratch.h"
#include "codecs/zdeflate.h"

namespace splitfx {

using Bytes = std::vector<uint8_t>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline bool contains(const Bytes& hay, const std::string& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// One decoded command record. decoded is used by OP_RECODE only.
struct Record {
    uint8_t kind;
    uint32_t len;
    uint32_t decoded;
    bool operator==(const Record& o) const {
        return kind == o.kind && len == o.len && ((kind & 7) != OP_RECODE || decoded == o.decoded);
    }
};
inline void PrintTo(const Record& r, std::ostream* os) {
    switch (r.kind & 7) {
        case OP_TEXT: *os << "T(" << r.len << ")"; break;
        case OP_RAW: *os << "R(" << r.len << ")"; break;
        case OP_RECODE: *os << "C(setting " << (r.kind >> 3) << ", " << r.len << ", " << r.decoded << ")"; break;
        default: *os << "kind " << int(r.kind) << "(" << r.len << ")"; break;
    }
}
inline Record T(uint32_t n) { return {OP_TEXT, n, 0}; }
inline Record R(uint32_t n) { return {OP_RAW, n, 0}; }
inline Record C(uint8_t setting, uint32_t stored, uint32_t decoded) {
    return {static_cast<uint8_t>(setting * 8 + OP_RECODE), stored, decoded};
}

// Parses a command stream up to and including OP_END (which must be its last byte).
inline std::vector<Record> parse_commands(const Bytes& cmd) {
    std::vector<Record> out;
    size_t i = 0;
    auto packed = [&](uint32_t& v) -> bool {
        if (i + 2 > cmd.size()) return false;
        if (cmd[i] & 0x80) {
            if (i + 4 > cmd.size()) return false;
            v = (uint32_t(cmd[i] & 0x7F) << 24) | (uint32_t(cmd[i + 1]) << 16) | (uint32_t(cmd[i + 2]) << 8) |
                cmd[i + 3];
            // The writer uses the short form whenever it fits.
            EXPECT_GT(v, 0x7FFFu) << "long form for a short value at " << i;
            i += 4;
        } else {
            v = (uint32_t(cmd[i]) << 8) | cmd[i + 1];
            i += 2;
        }
        return true;
    };
    for (;;) {
        if (i >= cmd.size()) {
            ADD_FAILURE() << "command stream ends without OP_END";
            return out;
        }
        const uint8_t kind = cmd[i++];
        if (kind == OP_END) {
            EXPECT_EQ(i, cmd.size()) << "bytes after OP_END";
            return out;
        }
        Record r{kind, 0, 0};
        if (!packed(r.len)) {
            ADD_FAILURE() << "cut-off length";
            return out;
        }
        if ((kind & 7) == OP_RECODE && !packed(r.decoded)) {
            ADD_FAILURE() << "cut-off decoded length";
            return out;
        }
        out.push_back(r);
    }
}

struct Sections {
    Bytes text, raw, decoded, commands;
    std::vector<Record> records;
};

// A SplitContext whose input holds the given bytes and whose four sections are memory
// files, with the lookahead primed as the driver primes it.
class SplitHarness {
public:
    explicit SplitHarness(const Bytes& input) : in_(input) {
        if (!ctx.input.open(in_.get()) || !ctx.text.open(text_.get()) || !ctx.raw.open(raw_.get()) ||
            !ctx.decoded.open(decoded_.get()) || !ctx.commands.open(cmd_.get()) || !out.allocate() ||
            !ctx.allocate(out))
            throw std::runtime_error("harness setup failed");
        cmd_reset(ctx.cmd, ctx.commands);
        scan_advance(ctx.scan);
        scan_advance(ctx.scan);
        ctx.supported_streams = 0;
    }
    ScanState& scan() { return ctx.scan; }
    Bytes captured() const { return Bytes(ctx.scan.stream_buf, ctx.scan.stream_buf + ctx.scan.stream_len); }

    // Loads stream_buf with body + "endstream" as the capture hands it to transcoding.
    void load_body(const Bytes& body) {
        Bytes b = cat({body, B("endstream")});
        if (b.size() > STREAM_BUF_SIZE) throw std::runtime_error("body too long");
        std::memcpy(ctx.scan.stream_buf, b.data(), b.size());
        ctx.scan.stream_len = static_cast<uint32_t>(b.size());
    }

    // The driver loop over the memory input: scans and captures until the input ends or
    // a result other than SCAN_PLAIN_DICT/CAPTURE_DONE stops it. Returns the last scanner
    // result and stores the last capture result (or -1).
    ScanResult run_all(int* last_capture = nullptr) {
        if (last_capture) *last_capture = -1;
        for (;;) {
            const ScanResult r = scan_find_stream_dict(ctx.scan);
            if (r == SCAN_PLAIN_DICT) continue;
            if (r != SCAN_STREAM) return r;
            const CaptureResult c = capture_supported_body(ctx);
            if (last_capture) *last_capture = c;
            if (c != CAPTURE_DONE) return r;
        }
    }

    // Finishes the command stream and returns every section's bytes.
    Sections finish() {
        cmd_finish(ctx.cmd);
        EXPECT_TRUE(ctx.text.flush() && ctx.raw.flush() && ctx.decoded.flush() && ctx.commands.flush());
        Sections s;
        s.text = text_.contents();
        s.raw = raw_.contents();
        s.decoded = decoded_.contents();
        s.commands = cmd_.contents();
        s.records = parse_commands(s.commands);
        EXPECT_EQ(s.text.size(), ctx.text.written());
        EXPECT_EQ(s.raw.size(), ctx.raw.written());
        EXPECT_EQ(s.decoded.size(), ctx.decoded.written());
        return s;
    }

private:
    MemFile in_, text_, raw_, decoded_, cmd_;

public:
    SplitContext ctx;  // after the files: destroyed before them
    InlineOutput out{ctx.text, ctx.raw, ctx.decoded, ctx.cmd};
};

// ---- Data and stream builders ------------------------------------------------------

// Deterministic bytes that no compressor shrinks.
inline Bytes pseudo_random(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// Text-like bytes that compress well.
inline Bytes text_like(size_t n, uint32_t seed = 7) {
    static const char* words[] = {"BT", "ET", "Tf", "Td", "Tj", "0", "1", "12", "/F1", "(Hello)", "q", "Q",
                                  "cm", "re", "f", "S", "m", "l", "72.5", "540", "(world)", "TJ"};
    Bytes out;
    uint32_t x = seed;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        const char* w = words[(x >> 16) % (sizeof words / sizeof words[0])];
        out.insert(out.end(), w, w + std::strlen(w));
        out.push_back((x >> 8) % 5 == 0 ? '\n' : ' ');
    }
    out.resize(n);
    return out;
}

// Large, highly compressible bytes: a block of text_like repeated.
inline Bytes repeated_text(size_t n) {
    const Bytes block = text_like(10000, 17);
    Bytes out;
    out.reserve(n + block.size());
    while (out.size() < n) out.insert(out.end(), block.begin(), block.end());
    out.resize(n);
    return out;
}

// The encoding of data with one recode setting, with ample room.
inline Bytes encode_setting(const Bytes& data, uint8_t setting) {
    Bytes out(data.size() * 2 + 1024);
    uint32_t len = static_cast<uint32_t>(out.size());
    const CodecResult r = encode_with_setting(out.data(), len, data.data(), static_cast<uint32_t>(data.size()), setting);
    if (r != CODEC_OK) throw std::runtime_error("encode_with_setting failed");
    out.resize(len);
    return out;
}
inline uint32_t setting_length(const Bytes& data, uint8_t setting) {
    return static_cast<uint32_t>(encode_setting(data, setting).size());
}

// A zlib stream made directly with the library (any parameters).
inline Bytes zlib_encode(const Bytes& data, int level, int window_bits = 15, int mem_level = 8,
                         int strategy = Z_DEFAULT_STRATEGY) {
    ZDeflater d;
    size_t len = data.size() + data.size() / 8 + 1024;
    Bytes out(len);
    if (zd_compress(d, ZdParams{level, window_bits, mem_level, strategy, false}, data.data(), data.size(),
                    out.data(), len) != ZD_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(len);
    return out;
}

// A zlib stream holding data as a single stored block (data at most 65535 bytes): shorter
// than zlib's own output for incompressible data above 32767 bytes, which zlib splits
// into several blocks.
inline Bytes zlib_single_stored_block(const Bytes& data) {
    if (data.size() > 65535) throw std::runtime_error("too long for one stored block");
    Bytes out = {0x78, 0x01, 0x01};
    const uint16_t len = static_cast<uint16_t>(data.size());
    out.push_back(static_cast<uint8_t>(len));
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(~len));
    out.push_back(static_cast<uint8_t>(~len >> 8));
    out.insert(out.end(), data.begin(), data.end());
    const uLong a = adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(a >> s));
    return out;
}

// ---- Stream dictionaries and the ends of a PDF -------------------------------------------

inline const std::string FLATE_DICT = "<< /Length 100 /Filter /FlateDecode >>";
inline const std::string LZW_DICT = "<< /Length 100 /Filter /LZWDecode >>";
inline const std::string PLAIN_DICT = "<< /Length 100 >>";
inline const Bytes PDF_HEAD = B("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
inline const Bytes PDF_TAIL = B("trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n0\n%%EOF\n");

// ---- Running split_pdf ----------------------------------------------------------------


struct Container {
    bool ok = false;  // header and sections parsed
    Bytes file;
    uint8_t flag[5] = {};
    uint32_t size[5] = {};
    Bytes text, raw, decoded, commands;
    std::vector<Record> records;
    Trailer trailer;
};

inline Bytes bunzip_section(const Bytes& bz) {
    MemFile src(bz), dst;
    uint64_t produced = 0;
    EXPECT_EQ(section_decompress(src.get(), dst.get(), produced, [](uint64_t) {}), SECTION_OK);
    Bytes out = dst.contents();
    EXPECT_EQ(out.size(), produced);
    return out;
}

inline Container parse_container(const Bytes& file) {
    Container c;
    c.file = file;
    if (file.size() < CONTAINER_HEADER_SIZE) {
        ADD_FAILURE() << "container shorter than its header: " << file.size();
        return c;
    }
    EXPECT_EQ(std::memcmp(file.data(), "\x7fKWX001", 7), 0) << "signature";
    for (int i = 1; i <= 4; ++i) {
        const uint8_t* p = file.data() + 5 * i + 2;
        c.flag[i] = p[0];
        c.size[i] = uint32_t(p[1]) | uint32_t(p[2]) << 8 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 24;
    }
    EXPECT_EQ(c.flag[1], 1);
    EXPECT_EQ(c.flag[2], 0);
    EXPECT_EQ(c.flag[3], 1);
    EXPECT_EQ(c.flag[4], 0);
    const uint64_t total = uint64_t(CONTAINER_HEADER_SIZE) + c.size[1] + c.size[2] + c.size[3] + c.size[4];
    EXPECT_EQ(total + TRAILER_SIZE, file.size()) << "sections' sizes and the trailer do not sum to the file size";
    if (total + TRAILER_SIZE != file.size()) return c;
    EXPECT_TRUE(trailer_decode(file.data() + total, c.trailer));
    EXPECT_EQ(c.trailer.container_crc, crc_update(0, file.data(), total));
    size_t at = CONTAINER_HEADER_SIZE;
    auto slice = [&](uint32_t n) {
        Bytes b(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + n));
        at += n;
        return b;
    };
    c.text = bunzip_section(slice(c.size[1]));
    c.decoded = bunzip_section(slice(c.size[3]));
    c.raw = slice(c.size[2]);
    c.commands = slice(c.size[4]);
    c.records = parse_commands(c.commands);
    uint64_t pdf_length = 0;
    for (const Record& r : c.records) pdf_length += r.len;
    EXPECT_EQ(c.trailer.pdf_length, pdf_length);
    c.ok = true;
    return c;
}

struct SplitOutcome {
    DriverResult result = RESULT_OK;
    uint32_t error_offset = 0xFFFFFFFFu;
    Bytes output;
    std::vector<std::string> leftover;  // names in the scratch directory afterwards
};

// Runs split_pdf on pdf with the working directory in a fresh scratch directory.
inline SplitOutcome run_split(const Bytes& pdf, const DriverOptions& options = {}) {
    SplitOutcome o;
    ScratchDir dir;
    {
        CwdGuard cwd(dir.path());
        MemFile in(pdf), out;
        o.result = split_pdf(in.get(), out.get(), o.error_offset, options);
        o.output = out.contents();
        o.leftover = dir.list();
    }
    return o;
}

// Sum of the lengths of the records of one kind.
inline uint64_t total_of(const std::vector<Record>& recs, uint8_t op) {
    uint64_t n = 0;
    for (const Record& r : recs)
        if ((r.kind & 7) == op) n += r.len;
    return n;
}
inline size_t count_of(const std::vector<Record>& recs, uint8_t op) {
    size_t n = 0;
    for (const Record& r : recs)
        if ((r.kind & 7) == op) ++n;
    return n;
}

// The rebuilt PDF has the original's length and bytes, but inside the bodies of the
// OP_RECODE records, which must decode to the same data.
inline void expect_same_outside_recoded(const Bytes& pdf, const Bytes& back, const std::vector<Record>& records) {
    ASSERT_EQ(back.size(), pdf.size());
    size_t at = 0;
    for (const Record& r : records) {
        ASSERT_LE(at + r.len, pdf.size());
        if ((r.kind & 7) == OP_RECODE) {
            const FilterClass f = (r.kind >> 3) <= LZW_LAST_SETTING ? FILTER_LZW : FILTER_FLATE;
            Bytes was(DECODED_BUF_SIZE), is(DECODED_BUF_SIZE);
            uint32_t was_len = DECODED_BUF_SIZE, is_len = DECODED_BUF_SIZE, used = r.len, used2 = r.len;
            ASSERT_EQ(decode_stream(was.data(), was_len, pdf.data() + at, used, f), CODEC_OK);
            ASSERT_EQ(decode_stream(is.data(), is_len, back.data() + at, used2, f), CODEC_OK);
            EXPECT_TRUE(was_len == r.decoded && is_len == was_len &&
                        std::equal(is.begin(), is.begin() + is_len, was.begin()))
                << "recoded body at " << at;
        } else {
            EXPECT_TRUE(std::equal(pdf.begin() + static_cast<long>(at), pdf.begin() + static_cast<long>(at + r.len),
                                   back.begin() + static_cast<long>(at)))
                << "run at " << at;
        }
        at += r.len;
    }
    EXPECT_EQ(at, pdf.size());
}

}  // namespace splitfx
