// targets.cpp - the bodies of the fuzz targets: each drives one reader of outside input and checks what must hold
#include "targets.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/codec_dispatch.h"
#include "codecs/deflate_reconstruct.h"
#include "codecs/flate.h"
#include "codecs/internal_error.h"
#include "codecs/lzw.h"
#include "container/byte_stream.h"
#include "container/commands.h"
#include "container/container.h"
#include "container/trailer.h"
#include "rebuilder/rebuilder.h"
#include "splitter/dict_reader.h"
#include "splitter/dict_test.h"
#include "splitter/scanner.h"
#include "splitter/split_context.h"
#include "splitter/splitter.h"
#include "codecs/zlib_deflate.h"

namespace {

// Default handler: it writes the fault to stderr and flushes before aborting, because abort does
// not promise to flush open streams.
void print_and_abort(const std::string& what) {
    std::fprintf(stderr, "fuzz target fault: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Never null, since set_fuzz_fail_handler puts print_and_abort back when given a null handler, so
// fail can call it unchecked.
FuzzFailHandler g_fail_handler = print_and_abort;

// Every check here ends in this function. A handler may leave by throwing; the objects on the
// stack are then unwound, which is the case the InScratchDir destructor handles.
[[noreturn]] void fail(const std::string& what) {
    g_fail_handler(what);
    std::abort();  // a handler that returns does not make the fault go away
}

template <class T>
[[noreturn]] void fail(const std::string& what, T value) {
    // The unary plus promotes uint8_t values and plain enums to an integer, so a setting of 7 is
    // reported as "(7)" and not as a character.
    fail(what + " (" + std::to_string(+value) + ")");
}

void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Reused between runs: the codecs' largest outputs, allocated once per process.
constexpr uint32_t DECODED_CAP = RECODE_DECODED_MAX;
// The buffers are not cleared between runs or callers, so only the bytes a codec has just reported
// as written mean anything. Two users of the same index overwrite each other: a function that
// compares two outputs has to take different indexes, from 0 to 2.
std::vector<uint8_t>& scratch_buffer(int which) {
    static std::vector<uint8_t> buffers[3] = {std::vector<uint8_t>(DECODED_CAP), std::vector<uint8_t>(DECODED_CAP),
                                              std::vector<uint8_t>(DECODED_CAP)};
    return buffers[which];
}

// A FILE holding the given bytes, positioned at its start: a real file, since the drivers
// seek, and seeking past the end behaves differently on memory streams.
FilePtr file_with(const uint8_t* data, size_t size) {
    FilePtr f(std::tmpfile());
    if (!f) fail("tmpfile failed");
    if (size != 0 && std::fwrite(data, 1, size, f.get()) != size) fail("cannot write input file");
    // A stream open for update needs a flush or a seek between writing and reading. The flush also
    // brings out a write error that fwrite left in the buffer.
    if (std::fflush(f.get()) != 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) fail("cannot rewind input file");
    return f;
}

// Rewinds first, so the whole file is returned wherever the driver left the position; afterwards
// the position is at the end.
std::vector<uint8_t> file_bytes(FILE* f) {
    if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0) fail("cannot rewind output file");
    std::vector<uint8_t> out;
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.insert(out.end(), block, block + n);
    // fread returns 0 both at the end and on an error, so the loop alone cannot tell a complete
    // read from a broken one.
    if (std::ferror(f)) fail("cannot read output file");
    return out;
}

// Reads four bytes, lowest first: 10 27 00 00 gives 10000. There is no bounds check, so the caller
// must know that at + 3 lies inside the vector.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// One command of the stream. Records lie in PDF order without gaps, so the sum of their length
// fields is the length of the PDF; split_and_check and fuzz_rebuild both rely on this.
struct Record {
    unsigned op;
    uint8_t setting;
    uint32_t length;   // stored length for OP_RECODE
    uint32_t decoded;  // OP_RECODE only
};

// The command stream of a container, read independently of the rebuilder. Strict: the
// header as the splitter writes it, and the command section ends where the trailer begins.
bool parse_commands(const std::vector<uint8_t>& c, bool strict, std::vector<Record>& records) {
    // After a false return the vector may still hold the records read before the bad one, so
    // callers must not use it then.
    records.clear();
    if (c.size() < CONTAINER_HEADER_SIZE) return false;
    if (strict && (std::memcmp(c.data(), CONTAINER_SIGNATURE, 7) != 0 || c[7] != SECTION_BZIP2 ||
                   c[12] != SECTION_STORED || c[17] != SECTION_BZIP2 || c[22] != SECTION_STORED))
        return false;
    // The command section comes after the three others, whatever their order: with lengths 100, 40
    // and 60 it starts 200 bytes after the header. The sum is 64 bits wide, so 32-bit lengths
    // taken from hostile input cannot wrap it.
    const uint64_t at = uint64_t{CONTAINER_HEADER_SIZE} + le32(c, 8) + le32(c, 18) + le32(c, 13);
    const uint64_t end = at + le32(c, 23);
    // The size comparison comes first and guards the memcmp: only when it holds are the four bytes
    // at end known to be inside the container.
    if (strict && (end + TRAILER_SIZE != c.size() || std::memcmp(c.data() + end, TRAILER_MAGIC, 4) != 0)) return false;
    size_t i = static_cast<size_t>(at);
    // In the loose form the header may name lengths beyond the data. A start exactly at the end
    // passes here and fails at the first read in the loop.
    if (at > c.size()) return false;
    // Reads a length, high byte first, whose top bit tells its width: clear means 2 bytes, set
    // means 4, and the bit itself is masked off. 01 2C gives 300 and 80 01 00 00 gives 65536. When
    // too few bytes remain it returns false and leaves i where it was.
    auto packed = [&](uint32_t& v) {
        if (i >= c.size()) return false;
        const size_t n = (c[i] & 0x80) ? 4 : 2;
        if (c.size() - i < n) return false;
        v = c[i] & 0x7Fu;
        for (size_t k = 1; k < n; ++k) v = v << 8 | c[i + k];
        i += n;
        return true;
    };
    // Each pass consumes at least one byte and every read is bounded, so the loop ends on any
    // input.
    for (;;) {
        if (i >= c.size()) return false;
        const uint8_t k = c[i++];
        // i is already past the end command here, so the strict form accepts no bytes between it
        // and the trailer, while the loose form ignores what follows.
        if (k == OP_END) return !strict || i == end;
        // One byte carries both the operation and its setting. The operation is checked before a
        // length is read, because it decides whether one length follows or two.
        Record r{kind_op(k), static_cast<uint8_t>(kind_setting(k)), 0, 0};
        if (r.op < OP_TEXT || r.op > OP_RECODE) return false;
        if (!packed(r.length)) return false;
        if (r.op == OP_RECODE && !packed(r.decoded)) return false;
        records.push_back(r);
    }
}

// A recoded stream: the original bytes and the rebuilt ones must decode to the same data,
// and the rebuilt ones must be the recorded setting's encoding followed by spaces.
void check_recoded(const std::vector<uint8_t>& pdf, const std::vector<uint8_t>& rebuilt, size_t pos,
                   const Record& r) {
    // The caller has already made sure that pos + r.length lies inside both vectors. The setting
    // is checked first because the filter and the encoding below are both derived from it.
    if (r.setting > FLATE_LAST_SETTING) fail("recode setting out of range", r.setting);
    const int filter = setting_filter(r.setting);
    std::vector<uint8_t>& original = scratch_buffer(0);
    std::vector<uint8_t>& again = scratch_buffer(1);
    std::vector<uint8_t>& encoding = scratch_buffer(2);

    // The codecs take these by reference: len goes in as the room and comes out as the size
    // decoded, used goes in as the bytes available and comes out as the bytes consumed. That is
    // why both are set afresh before each call.
    uint32_t len = DECODED_CAP, used = r.length;
    if (decode_stream(original.data(), len, pdf.data() + pos, used, filter) != CODEC_OK)
        fail("a recoded stream of the PDF does not decode", pos);
    // The record must end exactly where the encoded data end; anything after them in the PDF
    // belongs to the next record.
    if (used != r.length) fail("stored length is not the encoded data's length", pos);
    if (len != r.decoded) fail("decoded length differs from the recorded one", pos);

    uint32_t len2 = DECODED_CAP, used2 = r.length;
    // used2 is deliberately not compared with the length: the new encoding may be shorter than the
    // old one, with padding behind it.
    if (decode_stream(again.data(), len2, rebuilt.data() + pos, used2, filter) != CODEC_OK)
        fail("a rebuilt stream does not decode", pos);
    if (len2 != len || std::memcmp(original.data(), again.data(), len) != 0)
        fail("a rebuilt stream decodes to other data", pos);

    uint32_t enc_len = RECODE_BUF_SIZE;
    // The new encoding has to fit in the place of the old one, or everything after it in the PDF
    // would move.
    if (encode_with_setting(encoding.data(), enc_len, original.data(), len, r.setting) != CODEC_OK ||
        enc_len > r.length)
        fail("the recorded setting does not fit the stored length", pos);
    if (std::memcmp(encoding.data(), rebuilt.data() + pos, enc_len) != 0)
        fail("the rebuilt stream is not the recorded setting's encoding", pos);
    // If a stream of 1000 bytes is encoded again in 990, the last 10 bytes must be spaces.
    for (size_t k = enc_len; k < r.length; ++k)
        if (rebuilt[pos + k] != ' ') fail("a rebuilt stream is not padded with spaces", pos);
}

// What a driver run came to: its result, or the internal error it ended with, and the
// bytes it wrote when it succeeded.
struct Outcome {
    // Means something only while internal is 0; after a caught InternalError it still holds this
    // default.
    DriverResult result = RESULT_OK;
    // The code of the InternalError caught, or 0 when there was none.
    int internal = 0;
    std::vector<uint8_t> bytes;
};

std::string describe(const Outcome& o) {
    return o.internal != 0 ? "internal error " + std::to_string(o.internal) : "result " + std::to_string(+o.result);
}

// ways[0] ran without threads, ways[1] with them.
void same_outcome(const Outcome (&ways)[2], const char* what) {
    // Results are compared only when neither run threw, since after a throw the result is just its
    // default. Testing ways[0].internal is enough because the first half of the condition has
    // already found the two codes equal.
    if (ways[0].internal != ways[1].internal || (ways[0].internal == 0 && ways[0].result != ways[1].result))
        fail(std::string(what) + " without threads gave " + describe(ways[0]) + ", with threads " + describe(ways[1]));
    if (ways[0].bytes != ways[1].bytes) fail(std::string(what) + ": output differs with threads");
}

// Both ways a driver may run, chosen by the input so that a finding replays the same way.
DriverOptions options_for(size_t size) {
    DriverOptions options;
    // Even sizes run with 3 threads and odd ones with 1: an input of 10 bytes is threaded, one of
    // 7 is not.
    options.threads = size % 2 == 0 ? 3 : 1;
    return options;
}

// Zero-size inputs still need a valid pointer for the memory streams.
uint8_t g_empty_byte = 0;

}  // namespace

void set_fuzz_fail_handler(FuzzFailHandler handler) { g_fail_handler = handler ? handler : print_and_abort; }

// The way in for code outside this file, since fail itself is local to it.
void fuzz_fail(const std::string& what) { fail(what); }

// Makes an empty directory and moves the process into it, so that files a driver creates by
// relative name land there and can be noticed. The old directory is kept as an open descriptor,
// which still leads back if its path changes.
InScratchDir::InScratchDir() : previous_(open(".", O_RDONLY | O_DIRECTORY)) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kwx_fuzz_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated array and not
    // the string's c_str.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // The descriptor is tested first, so no directory is created when there would be no way back.
    if (previous_ < 0 || !mkdtemp(buf.data())) fail("cannot make a scratch directory");
    path_ = buf.data();
    if (chdir(path_.c_str()) != 0) fail("cannot enter the scratch directory");
}

// The normal way out, to be called once the driver has returned. rmdir removes only an empty
// directory, so its failure is the test for files left behind. A second call does nothing.
void InScratchDir::leave() {
    if (left_) return;
    // Set before anything can fail: if the fail below throws, the destructor must not close the
    // descriptor a second time.
    left_ = true;
    if (fchdir(previous_) != 0) std::abort();
    close(previous_);
    if (rmdir(path_.c_str()) != 0) fail("a driver left temporary files behind in " + path_);
}

// Takes over when leave was not reached, such as when a fail handler throws. It undoes the same
// steps but does not report leftover files, because an exception leaving a destructor would end
// the program and hide the first fault.
InScratchDir::~InScratchDir() {
    if (left_) return;
    left_ = true;
    if (fchdir(previous_) != 0) std::abort();
    close(previous_);
    rmdir(path_.c_str());
}

namespace {

// One way of splitting (recode_all or not): threads or none, the driver must come to the
// same container, and the plain rebuilder must give the PDF back from it.
void split_and_check(const std::vector<uint8_t>& pdf, size_t size, bool recode_all) {
    Outcome ways[2];
    for (bool threaded : {false, true}) {
        // The bool is the index: false fills ways[0], true fills ways[1], the order same_outcome
        // expects.
        Outcome& o = ways[threaded];
        FilePtr in = file_with(pdf.data(), pdf.size());
        FilePtr out(std::tmpfile());
        if (!out) fail("tmpfile failed");
        uint32_t error_offset = 0;
        DriverOptions options;
        options.threads = threaded ? 3 : 1;
        options.recode_all = recode_all;
        // One directory for each run, so leftover files are blamed on the run that made them.
        InScratchDir scratch;
        try {
            o.result = split_pdf(in.get(), out.get(), error_offset, options);
        } catch (const InternalError& e) {
            o.internal = e.code;
        }
        scratch.leave();
        // Splitting may refuse an input through its result but may not throw an internal error for
        // any input, out of memory included; fuzz_rebuild is more lenient.
        if (o.internal != 0) fail("internal error while splitting", o.internal);
        // The offset is looked at only for RESULT_CORRUPTED. An offset equal to the size is
        // allowed, as it names the end of the input.
        if (o.internal == 0 && o.result == RESULT_CORRUPTED && error_offset > pdf.size())
            fail("error offset past the input", error_offset);
        if (o.internal == 0 && o.result == RESULT_OK) o.bytes = file_bytes(out.get());
    }
    same_outcome(ways, "splitting");
    // Any other result is a refusal that both runs agreed on, and there is no container to check.
    if (ways[0].internal != 0 || ways[0].result != RESULT_OK) return;

    const std::vector<uint8_t>& made = ways[0].bytes;
    std::vector<Record> records;
    if (!parse_commands(made, true, records)) fail("the container made is not well formed");
    FilePtr container = file_with(made.data(), made.size());
    FilePtr rebuilt(std::tmpfile());
    if (!rebuilt) fail("tmpfile failed");
    DriverResult result = RESULT_OK;
    InScratchDir scratch;
    try {
        // Rebuilt once only, with the thread count taken from the input size; fuzz_rebuild is
        // where the two ways of rebuilding are compared.
        result = rebuild_pdf(container.get(), rebuilt.get(), options_for(size));
    } catch (const InternalError& e) {
        fail("internal error while rebuilding a container just made", e.code);
    }
    scratch.leave();
    if (result != RESULT_OK) fail("a container just made does not rebuild", result);

    const std::vector<uint8_t> back = file_bytes(rebuilt.get());
    // Equal lengths are settled before the walk, so one bound on pos serves both vectors.
    if (back.size() != pdf.size()) fail("rebuilt PDF has another length", back.size());
    size_t pos = 0;
    // Walks the records and the PDF together: lengths 40, 50 and 10 on a PDF of 100 bytes are
    // checked at 0, 40 and 90 and leave pos at 100. Recoded streams may differ in their bytes and
    // get their own check; all other bytes must be identical.
    for (const Record& r : records) {
        // Written as a subtraction, which cannot wrap since pos never passes the size, and checked
        // before any byte of the record is touched.
        if (r.length > pdf.size() - pos) fail("records cover more than the PDF", pos);
        if (r.op == OP_RECODE) {
            check_recoded(pdf, back, pos, r);
        } else if (std::memcmp(pdf.data() + pos, back.data() + pos, r.length) != 0) {
            fail("rebuilt PDF differs outside recoded streams, in the run at", pos);
        }
        pos += r.length;
    }
    if (pos != pdf.size()) fail("records cover less than the PDF", pos);
}

}  // namespace

// The input is placed behind a PDF signature, so 5 bytes of input make a PDF of 9. Offsets in the
// fault messages count from the signature and are 4 higher than in the input.
void fuzz_split(const uint8_t* data, size_t size) {
    std::vector<uint8_t> pdf{'%', 'P', 'D', 'F'};
    pdf.insert(pdf.end(), data, data + size);
    split_and_check(pdf, size, false);
    split_and_check(pdf, size, true);
}

void fuzz_rebuild(const uint8_t* input, size_t size) {
    // An input that ends in a trailer gets its container CRC made right, so that the checks
    // behind it (totals, lengths, the PDF's CRC) are reached too.
    std::vector<uint8_t> container(input, input + size);
    Trailer trailer;
    // The size test comes first because trailer_decode is handed the last TRAILER_SIZE bytes,
    // which must exist.
    const bool sealed = size >= CONTAINER_HEADER_SIZE + TRAILER_SIZE &&
                        trailer_decode(container.data() + size - TRAILER_SIZE, trailer);
    if (sealed) {
        // The CRC covers everything before the trailer. Only this field is replaced: the PDF
        // length and CRC stay as the input had them and are compared with the output below.
        trailer.container_crc = crc_update(0, container.data(), size - TRAILER_SIZE);
        trailer_encode(trailer, container.data() + size - TRAILER_SIZE);
    }
    const uint8_t* data = container.data();
    Outcome ways[2];
    for (bool threaded : {false, true}) {
        Outcome& o = ways[threaded];
        FilePtr in = file_with(data, size);
        FilePtr out(std::tmpfile());
        if (!out) fail("tmpfile failed");
        DriverOptions options;
        options.threads = threaded ? 3 : 1;
        InScratchDir scratch;
        try {
            o.result = rebuild_pdf(in.get(), out.get(), options);
        } catch (const InternalError& e) {
            o.internal = e.code;
        }
        scratch.leave();
        // 7: no memory for the buffers.
        if (o.internal != 0 && o.internal != 7) fail("internal error while rebuilding", o.internal);
        if (o.internal == 0 && o.result == RESULT_OK) o.bytes = file_bytes(out.get());
    }
    same_outcome(ways, "rebuilding");
    if (ways[0].internal != 0 || ways[0].result != RESULT_OK) return;

    // The PDF is exactly as long as the records say, and as its trailer says.
    if (sealed && (ways[0].bytes.size() != trailer.pdf_length ||
                   crc_update(0, ways[0].bytes.data(), ways[0].bytes.size()) != trailer.pdf_crc))
        fail("rebuilt PDF is not the one its trailer describes", ways[0].bytes.size());
    std::vector<Record> records;
    // Parsed in the loose form, because this container came from the fuzzer and need not look as
    // the splitter would write it.
    if (!parse_commands(container, false, records)) fail("rebuilt from a command stream that does not parse");
    uint64_t total = 0;
    // A recoded stream counts with its stored length, not its decoded one. The sum is 64 bits
    // wide, as many records of up to 31 bits each could wrap a smaller one.
    for (const Record& r : records) total += r.length;
    if (ways[0].bytes.size() != total) fail("rebuilt PDF is not as long as its records", total);
}

void fuzz_lzw_decode(const uint8_t* data, size_t size) {
    // The codecs count in uint32_t; a larger size would be cut down by the cast below.
    if (size > 0xFFFFFFFFu) return;
    std::vector<uint8_t>& out = scratch_buffer(0);
    std::vector<uint8_t>& out2 = scratch_buffer(1);
    const uint32_t avail = static_cast<uint32_t>(size);

    uint32_t len = DECODED_CAP, used = avail;
    const CodecResult r = lzw_decode(out.data(), len, data, used);
    require(len <= DECODED_CAP && used <= avail, "decoder reports more than it has");

    // Less room changes nothing but the overflow: same bytes, same end, same verdict.
    if (len > 0) {
        // With 9 bytes decoded the second run gets room for 4. It must fill all 4, yet go on
        // reading after that, since it has to report the same number of bytes consumed as the full
        // run.
        uint32_t len2 = len / 2, used2 = avail;
        const CodecResult r2 = lzw_decode(out2.data(), len2, data, used2);
        // Success turns into CODEC_NO_ROOM, while a fault in the data outranks the lack of room
        // and must be reported unchanged.
        const CodecResult want = r == CODEC_OK ? CODEC_NO_ROOM : r;
        if (r2 != want) fail("result depends on the output capacity", r2);
        if (len2 != len / 2 || std::memcmp(out.data(), out2.data(), len2) != 0)
            fail("output depends on the capacity", len2);
        if (used2 != used) fail("bytes consumed depend on the capacity", used2);
    }
    if (r != CODEC_OK) return;

    // Bytes after the end code are not needed.
    uint32_t len3 = DECODED_CAP, used3 = used;
    if (lzw_decode(out2.data(), len3, data, used3) != CODEC_OK || len3 != len || used3 != used ||
        std::memcmp(out.data(), out2.data(), len) != 0)
        fail("the stream cut after its end code decodes differently", used);

    // What was decoded encodes and decodes back.
    std::vector<uint8_t> enc(size_t{len} * 2 + 64);
    uint32_t enc_len = static_cast<uint32_t>(enc.size());
    // A margin from 0 to 10 that depends only on the size, so a finding replays: 25 bytes give
    // margin 3.
    const uint8_t margin = static_cast<uint8_t>(size % 11);
    if (lzw_encode(enc.data(), enc_len, out.data(), len, margin) != CODEC_OK) fail("re-encoding overflowed", len);
    uint32_t len4 = DECODED_CAP, used4 = enc_len;
    if (lzw_decode(out2.data(), len4, enc.data(), used4) != CODEC_OK || len4 != len ||
        std::memcmp(out.data(), out2.data(), len) != 0)
        fail("re-encoded data do not decode back, margin", margin);
}

void fuzz_lzw_encode(const uint8_t* data, size_t size) {
    // Longer inputs are cut and not skipped, so that what is encoded still fits the scratch buffer
    // when decoded.
    if (size > DECODED_CAP) size = DECODED_CAP;
    const uint32_t n = static_cast<uint32_t>(size);
    std::vector<uint8_t> enc(size * 2 + 64);
    std::vector<uint8_t>& back = scratch_buffer(0);
    for (uint8_t margin = LZW_FIRST_SETTING; margin <= LZW_LAST_SETTING; ++margin) {
        uint32_t enc_len = static_cast<uint32_t>(enc.size());
        if (lzw_encode(enc.data(), enc_len, data, n, margin) != CODEC_OK) fail("encoding overflowed, margin", margin);
        // The room is exactly the size expected, so a decoder that needs spare space beyond its
        // output is caught too.
        uint32_t len = n, used = enc_len;
        const CodecResult r = lzw_decode(back.data(), len, enc.data(), used);
        if (r != CODEC_OK) fail("an encoding does not decode, margin", margin);
        if (len != n || std::memcmp(back.data(), data, n) != 0) fail("an encoding decodes to other data, margin", margin);
        // The decoder has to consume the encoding to its last byte, end code included.
        if (used != enc_len) fail("the decoder ends elsewhere than the encoding, margin", margin);

        // One byte too little room: the start of the same encoding, and the overflow reported.
        if (margin == n % 11 && enc_len > 0) {
            std::vector<uint8_t> cut(enc_len - 1);
            uint32_t cut_len = enc_len - 1;
            if (lzw_encode(cut.data(), cut_len, data, n, margin) != CODEC_NO_ROOM || cut_len != enc_len - 1 ||
                std::memcmp(cut.data(), enc.data(), cut_len) != 0)
                fail("an encoding one byte short of room is not its prefix, margin", margin);
        }
    }
}

void fuzz_dict_scan(const uint8_t* data, size_t size) {
    // One byte longer than the scanner's limit, for the terminator written after each capture.
    static uint8_t stream_buf[STREAM_BUF_SIZE + 1];

    // The dictionary test on the text as a whole.
    {
        std::vector<char> text{'<', '<'};
        text.insert(text.end(), data, data + size);
        text.push_back('\0');
        const FilterClass f = dict_classify(text.data());
        if (f != FILTER_NONE && f != FILTER_FLATE && f != FILTER_LZW) fail("unknown filter class", f);
        // dict_route gets an explicit length without the terminator, whereas the other calls stop
        // at the first zero byte; on input containing zeros they see different amounts of text.
        const BodyRoute route = dict_route(reinterpret_cast<const uint8_t*>(text.data()), text.size() - 1).route;
        if (route < ROUTE_RAW || route > ROUTE_LZW) fail("unknown body route", route);
        // Matching starts just after the opening brackets, and the bound is the first zero byte,
        // not the size of the vector.
        size_t pos = 2;
        FilterClass matched = FILTER_NONE;
        const size_t end = std::strlen(text.data());
        if (dict_match_length(text.data(), pos) && pos > end) fail("length entry ends past the text", pos);
        // Put back because the length match may have moved it.
        pos = 2;
        if (dict_match_filter(text.data(), pos, matched) && pos > end) fail("filter entry ends past the text", pos);
    }

    // The scanner, every capture flushed as text: the text section must then be the input.
    FILE* in = fmemopen(size ? const_cast<uint8_t*>(data) : &g_empty_byte, size, "rb");
    // The memory streams set these pointers and sizes on a flush or close, so they are read only
    // after the flushes below, and the buffers have to be freed here after the files are closed.
    char* text_mem = nullptr;
    char* cmd_mem = nullptr;
    size_t text_size = 0, cmd_size = 0;
    FILE* text_file = open_memstream(&text_mem, &text_size);
    FILE* cmd_file = open_memstream(&cmd_mem, &cmd_size);
    if (!in || !text_file || !cmd_file) fail("cannot open memory streams");
    {
        // This scope ends the readers and writers before the files they were opened on are closed.
        ByteReader input;
        // raw and decoded are never opened: every capture goes out through scan_flush_text, so
        // nothing is written to them.
        ByteWriter text, raw, decoded, commands;
        CmdWriter cmd;
        InlineOutput out(text, raw, decoded, cmd);
        if (!input.open(in) || !text.open(text_file) || !commands.open(cmd_file)) fail("no memory");
        cmd_reset(cmd, commands);
        ScanState s;
        s.stream_buf = stream_buf;
        s.input = &input;
        s.out = &out;
        scan_advance(s);
        scan_advance(s);
        for (bool more = true; more;) {
            const ScanResult r = scan_find_stream_dict(s);
            switch (r) {
                case SCAN_STREAM: {
                    // Must precede the terminator: the length may equal the limit, and the extra
                    // byte of the buffer is then the one written.
                    if (s.stream_len > STREAM_BUF_SIZE) fail("capture past the buffer", s.stream_len);
                    stream_buf[s.stream_len] = 0;
                    // A capture that overflowed does not hold the whole dictionary, so its form
                    // can't be checked; it is still flushed as text.
                    if (!s.stream_buf_overflow) {
                        // 10 is the shortest possible capture: two opening brackets, two closing
                        // ones and the six letters of the keyword.
                        if (s.stream_len < 10 || std::memcmp(stream_buf, "<<", 2) != 0)
                            fail("a stream capture does not start with a dictionary");
                        bool keyword = false;
                        // Accepts zero, one or two line-end bytes after the keyword. The capture
                        // "<<>>stream" plus a newline has 11 bytes, and with eol 1 the keyword is
                        // found at 11 - 1 - 6 = 4.
                        for (uint32_t eol = 0; eol <= 2 && eol + 6 <= s.stream_len; ++eol)
                            keyword = keyword || std::memcmp(stream_buf + s.stream_len - eol - 6, "stream", 6) == 0;
                        if (!keyword) fail("a stream capture does not end with the keyword");
                        dict_classify(reinterpret_cast<const char*>(stream_buf));
                        // dict_end is the offset just past the closing brackets, so it is at least
                        // 4; in the example above it is exactly 4.
                        if (s.dict_end < 4 || s.dict_end > s.stream_len ||
                            std::memcmp(stream_buf + s.dict_end - 2, ">>", 2) != 0)
                            fail("the closer is not where the scanner says", s.dict_end);
                        dict_route(stream_buf, s.dict_end);
                    }
                    scan_flush_text(s);
                    break;
                }
                case SCAN_PLAIN_DICT:
                    // Here the scanner has dealt with the bytes itself, so there is nothing to
                    // flush, and a remainder would be lost or written twice.
                    if (s.stream_len != 0) fail("a plain dictionary left bytes behind", s.stream_len);
                    break;
                case SCAN_DICT_UNTERMINATED:
                    // The captured bytes of an unfinished dictionary are still input and must
                    // reach the text section before the loop ends.
                    scan_flush_text(s);
                    more = false;
                    break;
                case SCAN_DONE: more = false; break;
            }
        }
        // The last text record and the end command must be in the writer before it is flushed, or
        // the sizes compared below would be too small.
        cmd_finish(cmd);
        if (!text.flush() || !commands.flush()) fail("memory stream failed");
        if (text_size != size || (size != 0 && std::memcmp(text_mem, data, size) != 0))
            fail("text written is not the input", text_size);
        // All of it literal text: one merged record, then the end.
        std::vector<uint8_t> want;
        // The expected bytes are built by hand in the layout parse_commands reads: 300 bytes of
        // input give a length of 01 2C, and 32768, one more than two bytes can hold, gives 80 00
        // 80 00. Empty input gives the end command alone.
        if (size > 0x7FFF) {
            want = {static_cast<uint8_t>(OP_TEXT), static_cast<uint8_t>(size >> 24 | 0x80),
                    static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
        } else if (size != 0) {
            want = {static_cast<uint8_t>(OP_TEXT), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
        }
        want.push_back(OP_END);
        if (cmd_size != want.size() || std::memcmp(cmd_mem, want.data(), want.size()) != 0)
            fail("all-text input did not give one text record", cmd_size);
    }
    std::fclose(in);
    std::fclose(text_file);
    std::fclose(cmd_file);
    std::free(text_mem);
    std::free(cmd_mem);
}

void fuzz_flate_decode(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return;
    const uint32_t avail = static_cast<uint32_t>(size);
    std::vector<uint8_t>& out = scratch_buffer(0);
    std::vector<uint8_t>& out2 = scratch_buffer(1);

    uint32_t len = DECODED_CAP, used = avail;
    bool full = false;
    const int z = flate_decode(out.data(), len, data, used, &full);
    if (z != Z_OK && z != Z_BUF_ERROR && z != Z_DATA_ERROR && z != Z_NEED_DICT && z != Z_MEM_ERROR)
        fail("unexpected zlib status", z);
    require(used <= avail, "inflate consumed more than it had");
    // On any failure len must come back as the capacity passed in, so callers cannot take it for a
    // decoded size.
    if (z != Z_OK && len != DECODED_CAP) fail("decoded size changed without success", len);
    if (full && z != Z_BUF_ERROR) fail("output full reported without Z_BUF_ERROR", z);

    // The dispatch maps every status to a result of its own; none is an internal error.
    {
        uint32_t dlen = DECODED_CAP, dused = avail;
        bool dfull = false;
        const CodecResult r = decode_stream(out2.data(), dlen, data, dused, FILTER_FLATE, &dfull);
        // Z_DATA_ERROR and Z_NEED_DICT both fall through to CODEC_BAD.
        const CodecResult want = z == Z_OK          ? CODEC_OK
                                 : z == Z_BUF_ERROR ? CODEC_NO_ROOM
                                 : z == Z_MEM_ERROR ? CODEC_NO_MEMORY
                                                    : CODEC_BAD;
        if (r != want) fail("dispatch maps the zlib status wrongly", r);
        if (dfull != full || dused != used) fail("dispatch reports other lengths");
    }
    if (z != Z_OK) return;

    // Exactly the stream's bytes suffice; one byte less room is reported as such.
    uint32_t len2 = DECODED_CAP, used2 = used;
    if (flate_decode(out2.data(), len2, data, used2) != Z_OK || len2 != len || used2 != used ||
        std::memcmp(out.data(), out2.data(), len) != 0)
        fail("the stream alone decodes differently", used);
    if (len > 0) {
        // zlib gives Z_BUF_ERROR both for input that ends early and for output that is full, so
        // the flag is required as well to show which of them happened.
        uint32_t len3 = len - 1, used3 = avail;
        bool full3 = false;
        if (flate_decode(out2.data(), len3, data, used3, &full3) != Z_BUF_ERROR || !full3)
            fail("one byte too little room not reported", len);
    }

    // What was decoded encodes with a setting's row and decodes back.
    const uint32_t row = static_cast<uint32_t>(size % 16);
    std::vector<uint8_t> enc(compressBound(len) + 64);
    uint32_t enc_len = static_cast<uint32_t>(enc.size());
    if (flate_encode(enc.data(), enc_len, out.data(), len, row) != Z_OK) fail("re-encoding failed, row", row);
    uint32_t len4 = DECODED_CAP, used4 = enc_len;
    if (flate_decode(out2.data(), len4, enc.data(), used4) != Z_OK || len4 != len || used4 != enc_len ||
        std::memcmp(out.data(), out2.data(), len) != 0)
        fail("re-encoded data do not decode back, row", row);
}

namespace {

// Analysed, then rebuilt by a second reconstructor (nothing may ride along in the first one's
// state); false when analyse declines.
bool reconstructs(const uint8_t* p, size_t n, DeflateWrapping wrapping) {
    DeflateReconstructor a, b;
    std::vector<uint8_t> decoded, corrections, back;
    const DeflateReconstructResult r = a.analyse(p, n, wrapping, SIZE_MAX, decoded, corrections);
    if (r != RECONSTRUCT_OK) {
        // Two kinds of failure are kept apart: declining a stream is allowed and returned to the
        // caller, but an analysis that cannot reproduce its own input is a fault.
        if (r == RECONSTRUCT_UNVERIFIED) fail("a stream did not rebuild");
        return false;
    }
    if (b.rebuild(decoded.data(), decoded.size(), corrections.data(), corrections.size(), back) != RECONSTRUCT_OK ||
        back != std::vector<uint8_t>(p, p + n))
        fail("a second reconstructor rebuilds another stream");
    // Damaged corrections: cut short they are refused; changed they may give anything but a crash.
    if (corrections.size() > 1) {
        // The remainder is always below the size, so the cut really shortens the corrections and
        // is also a valid index below. With n 1000 and 7 bytes of corrections, cut is 6 and the
        // lowest bit of byte 6 is flipped.
        const size_t cut = n % corrections.size();
        if (b.rebuild(decoded.data(), decoded.size(), corrections.data(), cut, back) != RECONSTRUCT_CORRUPT)
            fail("corrections cut short not refused", cut);
        corrections[cut] ^= static_cast<uint8_t>(1u << (n % 8));
        // The result is ignored on purpose. The same reconstructor is used again after its
        // refusal, so a failed rebuild must leave it usable.
        b.rebuild(decoded.data(), decoded.size(), corrections.data(), corrections.size(), back);
    }
    return true;
}

}  // namespace

void fuzz_deflate_reconstruct(const uint8_t* data, size_t size) {
    // The first byte holds the settings, so at least one is needed; the body after it may be
    // empty.
    if (size == 0) return;
    const uint8_t* body = data + 1;
    const size_t n = size - 1;
    // Arbitrary bytes may be declined, so the answer is dropped; the checks inside reconstructs
    // still apply.
    reconstructs(body, n, DEFLATE_RAW);
    reconstructs(body, n, DEFLATE_ZLIB);

    // The body deflated by zlib with settings from the first byte must always reconstruct.
    const int level = data[0] % 10;
    const int window_bits = 9 + (data[0] / 10) % 7;
    const int mem_level = 1 + (data[0] / 70) % 9;
    const int strategy = (data[0] >> 5) % 5;
    // Kept for the whole process, so later runs start with a deflater that has been used before,
    // with other settings.
    static ZlibCompatDeflater z;
    // Goes in as the room and comes out as the size written. The extra is for bodies that do not
    // compress: 800 bytes get 800 + 100 + 1024 = 1924.
    size_t len = n + n / 8 + 1024;
    std::vector<uint8_t> d(len);
    if (deflate_whole(z, DeflateSettings{level, window_bits, mem_level, strategy, true}, body, n, d.data(), len) != DEFLATE_ENDED)
        fail("deflate");
    d.resize(len);
    // Unlike the two calls above, being declined is a fault here, because zlib itself made the
    // stream.
    if (!reconstructs(d.data(), d.size(), DEFLATE_RAW)) fail("a zlib stream was declined", data[0]);
}

// The names by which targets are found and the functions they run. The explicit bound has to grow
// with the list: an entry too many does not compile, while a bound too high would leave zeroed
// entries at the end.
const FuzzTarget FUZZ_TARGETS[17] = {
    {"split", fuzz_split},           {"rebuild", fuzz_rebuild},        {"lzw_decode", fuzz_lzw_decode},
    {"lzw_encode", fuzz_lzw_encode}, {"dict_scan", fuzz_dict_scan},    {"flate_decode", fuzz_flate_decode},
    {"deflate_reconstruct", fuzz_deflate_reconstruct}, {"flate_exact", fuzz_flate_exact}, {"lzw_exact", fuzz_lzw_exact},
    {"type1", fuzz_type1},           {"archive_split", fuzz_archive_split}, {"archive_rebuild", fuzz_archive_rebuild},
    {"zlib_deflate", fuzz_zlib_deflate},
    {"jpeg", fuzz_jpeg},
    {"cm_decode", fuzz_cm_decode},
    {"cm_section", fuzz_cm_section},
    {"image_decode", fuzz_image_decode},
};
