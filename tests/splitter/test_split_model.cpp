// test_split_model.cpp - the splitter against a plain model of its rules (long captures
// spill, decoded data past decoded_buf and /ByteRange go raw),
// on many generated inputs made of the tokens that matter to the scanner.
#include <gtest/gtest.h>

#include <random>

#include "split_fixture.h"

namespace {

using namespace splitfx;

// Lies outside 0..255, so the end of input compares unequal to every byte value, 0 and 255
// included.
constexpr int M_EOF = 1000;

// The model keeps whole captures and bodies in vectors and finds the end of a body as the
// first "endstream" after it starts; pieces and merging are modelled on the records.
struct Model {
    // Held by reference, so the input must outlive the model.
    const Bytes& in;
    bool transcoding_allowed;
    // "/Encrypt" occurs: an undecodable body stops the conversion instead of going raw.
    bool encryption_named = false;
    // May run past in.size(), because take() advances even at the end; at() then keeps giving
    // M_EOF.
    size_t p = 0;  // index of cur_ch
    // The dictionary from its "<<" on, with the white space and letters after it. scan() fills it,
    // and whichever of scan() and capture() writes it to the text also clears it.
    Bytes cap;
    bool overflow = false;
    // Streams handed to decoding, less those that went back to raw because they did not decode.
    // run() tells an encrypted file from a corrupted one by it.
    uint32_t supported = 0;
    Sections out;

    Model(const Bytes& input, bool allowed)
        : in(input), transcoding_allowed(allowed), encryption_named(contains(input, "/Encrypt")) {}

    int at(size_t i) const { return i < in.size() ? in[i] : M_EOF; }
    int cur() const { return at(p); }
    int nxt() const { return at(p + 1); }
    // The splitter reads two bytes ahead, so its consumed count is p + 2 but stops at the input
    // size. For 100 bytes of input, p = 40 gives 40, while p = 99 and p = 100 both give 98. Inputs
    // need at least two bytes, or the subtraction wraps.
    uint32_t offset() const { return static_cast<uint32_t>(std::min(p + 2, in.size()) - 2); }

    // The low three bits of kind are the operation, the bits above them the setting. Text that
    // follows text lengthens the last record instead of starting a new one. Raw and recode records
    // stay separate even when they are neighbours.
    void add(uint8_t kind, uint32_t len, uint32_t decoded = 0) {
        if ((kind & 7) == OP_TEXT && !out.records.empty() && (out.records.back().kind & 7) == OP_TEXT)
            out.records.back().len += len;
        else
            out.records.push_back({kind, len, decoded});
    }
    void text(const Bytes& b) {
        add(OP_TEXT, static_cast<uint32_t>(b.size()));
        out.text.insert(out.text.end(), b.begin(), b.end());
    }
    void raw(const Bytes& b) {
        add(OP_RAW, static_cast<uint32_t>(b.size()));
        out.raw.insert(out.raw.end(), b.begin(), b.end());
    }
    // Moves the current byte into the capture. At the end of input nothing is stored but p still
    // advances. A capture of exactly STREAM_BUF_SIZE bytes still counts as fitting; one byte more
    // sets overflow, which stays set until the next scan().
    void take() {
        if (cur() != M_EOF) {
            cap.push_back(static_cast<uint8_t>(cur()));
            if (cap.size() > STREAM_BUF_SIZE) overflow = true;
        }
        ++p;
    }
    // Form feed and vertical tab are not white space here, though a zero byte is. The generator
    // emits all of them.
    static bool space(int c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == 0; }
    static bool letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

    // Sends bytes up to the next "<<" to the text, then captures the dictionary to its balancing
    // ">>". On SCAN_STREAM, p is at the first body byte and cap still holds the dictionary, which
    // capture() has to classify and write. On SCAN_PLAIN_DICT the capture is already in the text.
    ScanResult scan() {
        overflow = false;
        Bytes lit;
        while (!(cur() == '<' && nxt() == '<')) {
            if (cur() == M_EOF) {
                if (!lit.empty()) text(lit);
                return SCAN_DONE;
            }
            lit.push_back(static_cast<uint8_t>(cur()));
            ++p;
        }
        if (!lit.empty()) text(lit);
        take();
        take();
        // Counts open "<<". In "<< /A << /B 1 >>" the one ">>" brings it from 2 back to 1, so the
        // scan goes on and ends as unterminated.
        int depth = 1;
        while (depth > 0) {
            if (cur() == M_EOF) return SCAN_DICT_UNTERMINATED;
            if (cur() == '>' && nxt() == '>') {
                take();
                take();
                --depth;
            } else if (cur() == '<' && nxt() == '<') {
                take();
                take();
                ++depth;
            } else if (cur() == '(') {
                // A literal string: to the balancing ")", backslashes escaping any byte.
                int parens = 0;
                // The first round takes the opening parenthesis, so parens is 1 before the
                // condition is tested. In "(a\)b)" the backslash takes the ")" after it along, and
                // the last ")" brings the count to 0. If the input ends inside the string, the
                // outer loop reports the unterminated dictionary.
                do {
                    const int c = cur();
                    take();
                    if (c == '\\')
                        take();
                    else
                        parens += c == '(' ? 1 : c == ')' ? -1 : 0;
                } while (parens > 0 && cur() != M_EOF);
            } else if (cur() == '%') {
                while (cur() != M_EOF && cur() != '\r' && cur() != '\n') take();
            } else {
                // A single "<" or ">" also lands here, as only pairs change the depth.
                take();
            }
        }
        while (space(cur())) take();
        // The whole run of letters is counted, so "streams" gives 7 and the dictionary is a plain
        // one. Six letters just taken also guarantee that cap.end() - 6 is inside the capture.
        int count = 0;
        while (letter(cur())) {
            take();
            ++count;
        }
        if (count == 6 && std::equal(cap.end() - 6, cap.end(), "stream")) {
            // An optional "\r" and then one more byte, whatever it is, belong to the capture: both
            // bytes of "\r\n", or a lone "\n".
            if (cur() == '\r') take();
            take();
            return SCAN_STREAM;
        }
        text(cap);
        cap.clear();
        return SCAN_PLAIN_DICT;
    }

    // The body from p to the first "endstream", or false when the input ends first.
    bool find_body(Bytes& body) {
        static const std::string kw = "endstream";
        // The start is clamped because the takes at the end of scan() can leave p beyond the
        // input, and an iterator past end() would be invalid.
        auto it = std::search(in.begin() + static_cast<long>(std::min(p, in.size())), in.end(), kw.begin(), kw.end());
        if (it == in.end()) return false;
        body.assign(in.begin() + static_cast<long>(p), it);
        // Skips the 9 letters of "endstream", so the next scan() starts after the keyword. The
        // callers write the keyword to the text themselves.
        p = static_cast<size_t>(it - in.begin()) + 9;
        return true;
    }
    // Cuts pieces of 59951 bytes while more than 59964 are left. A body of 130000 bytes becomes
    // raw records of 59951, 59951 and 10098 bytes; one of 59964 stays whole, and one of 59965
    // becomes 59951 and 14. An empty body still gives one raw record, of length 0.
    void raw_pieces(const Bytes& body) {
        size_t at_ = 0, left = body.size();
        while (left > 59964) {
            raw(Bytes(body.begin() + static_cast<long>(at_), body.begin() + static_cast<long>(at_ + 59951)));
            at_ += 59951;
            left -= 59951;
        }
        raw(Bytes(body.begin() + static_cast<long>(at_), body.end()));
        text(B("endstream"));
    }

    // Decides what becomes of the body at p. The dictionary is classified before it moves to the
    // text, since that empties cap, and the records then follow the order of the input:
    // dictionary, body, bytes after the data, keyword.
    CaptureResult capture() {
        Bytes z = cap;
        // The terminating zero goes into a copy, because cap itself is written to the text
        // unchanged.
        z.push_back(0);
        const FilterClass filter = overflow ? FILTER_NONE : dict_classify(reinterpret_cast<const char*>(z.data()));
        text(cap);
        cap.clear();
        Bytes body;
        if (!find_body(body)) return CAPTURE_UNTERMINATED;
        // These bodies leave before the count below, so they have no influence on the verdict in
        // run().
        if (filter == FILTER_NONE || body.size() > 59964 || !transcoding_allowed) {
            raw_pieces(body);
            return CAPTURE_DONE;
        }
        // Counted before decoding, so that a first stream that fails is seen by run() as supported
        // == 1.
        ++supported;
        std::vector<uint8_t> dec(DECODED_BUF_SIZE);
        // Both lengths go in as limits and come back as results: dec_len as the decoded size,
        // enc_len as the part of the body that the encoded data took up.
        uint32_t dec_len = DECODED_BUF_SIZE, enc_len = static_cast<uint32_t>(body.size());
        bool full = false;
        const CodecResult r = decode_stream(dec.data(), dec_len, body.data(), enc_len, filter, &full);
        // Running out of room with full set means that the data is too large, not that it is
        // undecodable. Such a body goes raw below even when the file names an encryption
        // dictionary.
        if (r != CODEC_OK && !(r == CODEC_NO_ROOM && full) && encryption_named) return CAPTURE_UNDECODABLE;
        if (r != CODEC_OK) {
            // The body goes raw after all, so its count is taken back and a later stream can still
            // be the first one.
            --supported;
            raw(body);
            text(B("endstream"));
            return CAPTURE_DONE;
        }
        const uint8_t first = filter == FILTER_FLATE ? 11 : 0, last = filter == FILTER_FLATE ? 26 : 10;
        std::vector<uint8_t> trial(RECODE_BUF_SIZE);
        uint32_t tl = RECODE_BUF_SIZE;
        uint8_t setting = first;
        // When no setting reproduces the encoded bytes, the body goes raw but stays counted,
        // because it did decode.
        if (find_setting(trial.data(), tl, dec.data(), dec_len, enc_len, first, last, setting) != CODEC_OK) {
            raw(body);
        } else {
            // Packs setting and operation into one byte: setting 11 gives 11 * 8 + 3 = 91, and the
            // highest one, 26, gives 211, which still fits.
            add(static_cast<uint8_t>(setting * 8 + 3), enc_len, dec_len);
            out.decoded.insert(out.decoded.end(), dec.begin(), dec.begin() + dec_len);
            // What follows the encoded data, often a line end, becomes text and merges with the
            // keyword. "\r\n" before "endstream" gives one record of 11 bytes.
            if (enc_len < body.size()) text(Bytes(body.begin() + enc_len, body.end()));
        }
        text(B("endstream"));
        return CAPTURE_DONE;
    }

    // The driver loop; returns the driver result and sets error_offset.
    DriverResult run(uint32_t& error_offset) {
        for (;;) {
            const ScanResult s = scan();
            // Taken between scan() and capture(), so a failing body is reported at its first byte
            // and not at the place capture() has reached.
            error_offset = offset();
            if (s == SCAN_PLAIN_DICT) continue;
            if (s == SCAN_DONE) return RESULT_OK;
            if (s == SCAN_DICT_UNTERMINATED) return RESULT_CORRUPTED;
            const CaptureResult c = capture();
            if (c == CAPTURE_UNTERMINATED) return RESULT_CORRUPTED;
            // A count of 1 means that the stream which just failed was the first one counted.
            // After a stream that decoded, the count is at least 2 and the file is called
            // corrupted.
            if (c == CAPTURE_UNDECODABLE) return supported == 1 ? RESULT_ENCRYPTED : RESULT_CORRUPTED;
        }
    }
};

// The same loop over the real splitter on memory files.
DriverResult run_real(SplitHarness& h, uint32_t& error_offset) {
    for (;;) {
        const ScanResult s = scan_find_stream_dict(h.scan());
        // The count includes the two bytes of look-ahead. It is read before the capture consumes
        // the body, as in Model::run, or the offsets could not be compared.
        error_offset = static_cast<uint32_t>(h.ctx.input.consumed() - 2);
        if (s == SCAN_PLAIN_DICT) continue;
        if (s == SCAN_DONE) return RESULT_OK;
        if (s == SCAN_DICT_UNTERMINATED) return RESULT_CORRUPTED;
        const CaptureResult c = capture_supported_body(h.ctx);
        if (c == CAPTURE_UNTERMINATED) return RESULT_CORRUPTED;
        if (c == CAPTURE_UNDECODABLE) return h.ctx.supported_streams == 1 ? RESULT_ENCRYPTED : RESULT_CORRUPTED;
    }
}

// Builds an input from a seed: equal seeds give equal bytes, so a failing seed can be run again by
// itself.
class Generator {
public:
    explicit Generator(uint32_t seed)
        : rng_(seed), flate_(tokens().flate), lzw_(tokens().lzw), huge_(tokens().huge) {}
    // The four leading bytes keep the input above the two-byte minimum of Model::offset(). One
    // input in ten may contain long runs.
    Bytes make() {
        Bytes out = B("%PDF");
        const int tokens = pick(1, 40);
        const bool allow_long = pick(0, 9) == 0;
        for (int i = 0; i < tokens; ++i) append(out, allow_long);
        return out;
    }

private:
    // Both bounds are inclusive.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    void append(Bytes& out, bool allow_long) {
        static const char* const small[] = {
            "<<", ">>", "<", ">", "stream", "endstream", "endstre", "am", "\r", "\n", "\r\n", " ", "\t", "\f", "\v",
            "/Length 5", "/Length 7 0 R", "/Filter", "/FlateDecode", "/LZWDecode", "/DCTDecode", "[", "]", " 0 R",
            "abc", "streams", "obj", "endobj", "(", ")", "\\", "/ByteRange", "/Encrypt", "/Encrypt", "%comment", "%",
            "<</Length 5/Filter/FlateDecode>>stream\n", "<< /Length 9 /Filter [/LZWDecode] >>\r\nstream\r\n",
            "<</Length 3>>stream\n", "\nendstream\n"};
        // Out of 120 values, 0 to 69 give a small token, 70 to 81 a single byte, 82 to 93 a bare
        // encoded body, 94 to 96 a long run where allowed, and 100 to 119 a dictionary with a
        // body. The rest gives noise.
        const int k = pick(0, 119);
        if (k >= 100) {
            // A whole supported stream, sometimes with bytes between its data and the keyword.
            static const char* const dicts[] = {"<</Length 5/Filter/FlateDecode>>", "<</Filter/LZWDecode/Length 5 0 R>>",
                                                "<</Length 5/Filter[/FlateDecode]/X 1>>"};
            static const char* const eols[] = {"\n", "\r\n", "\r", " \n", "stream\r\n"};
            const int d = pick(0, 2);
            const char* eol = eols[pick(0, 4)];
            out.insert(out.end(), dicts[d], dicts[d] + std::strlen(dicts[d]));
            out.insert(out.end(), eol, eol + std::strlen(eol));
            const Bytes& body = d == 1 ? lzw_ : (pick(0, 9) == 0 ? huge_ : flate_);
            out.insert(out.end(), body.begin(), body.end());
            const char* trail = pick(0, 1) ? "\r\n" : "";
            out.insert(out.end(), trail, trail + std::strlen(trail));
            out.insert(out.end(), {'e', 'n', 'd', 's', 't', 'r', 'e', 'a', 'm'});
        } else if (k < 70) {
            const char* t = small[pick(0, static_cast<int>(sizeof small / sizeof small[0]) - 1)];
            out.insert(out.end(), t, t + std::strlen(t));
        } else if (k < 76) {
            out.push_back(0);
        } else if (k < 82) {
            out.push_back(static_cast<uint8_t>(pick(0, 255)));
        } else if (k < 88) {
            out.insert(out.end(), flate_.begin(), flate_.end());
        } else if (k < 92) {
            out.insert(out.end(), lzw_.begin(), lzw_.end());
        } else if (k < 94) {
            out.insert(out.end(), huge_.begin(), huge_.end());
        } else if (allow_long && k < 97) {
            // Long runs around the capture and spill limits.
            static const size_t lens[] = {59950, 59960, 59964, 59965, 59990, 60000, 60001, 70000, 130000};
            // Taking off 0 to 40 spreads the lengths over both sides of a limit: 59990 yields
            // 59950 to 59990, which straddles 59964.
            const size_t n = lens[pick(0, 8)] - static_cast<size_t>(pick(0, 40));
            out.insert(out.end(), n, static_cast<uint8_t>(pick(0, 1) ? ' ' : 'x'));
        } else {
            // The noise seed is drawn from rng_ too, so the bytes depend on the generator's seed
            // alone.
            const Bytes r = pseudo_random(static_cast<size_t>(pick(1, 300)), static_cast<uint32_t>(pick(0, 1 << 20)));
            out.insert(out.end(), r.begin(), r.end());
        }
    }
    struct Tokens {
        Bytes flate = encode_setting(text_like(3000, 1), 11);
        Bytes lzw = encode_setting(text_like(2000, 2), 0);
        Bytes huge = cat({zlib_encode(Bytes(450000, 'q'), 9), B("\n")});  // past decoded_buf
    };
    // Encoding these bodies is costly, so they are made once, at the first call. The static object
    // lives to the end of the program, which keeps the references in the generators valid.
    static const Tokens& tokens() {
        static const Tokens t;
        return t;
    }
    std::mt19937 rng_;
    const Bytes &flate_, &lzw_, &huge_;
};

// Runs the model and the splitter on the same input and compares verdict, count, offset and
// sections. A failed ASSERT leaves just this function, so callers must check HasFatalFailure()
// themselves.
void compare_one(const Bytes& in, bool via_split_pdf) {
    const bool allowed = !contains(in, "/ByteRange");
    Model m(in, allowed);
    uint32_t m_off = 0;
    const DriverResult m_res = m.run(m_off);

    SplitHarness h(in);
    // The harness gets both answers about the input from outside. run_split() further down is
    // given the bytes alone.
    h.ctx.transcoding_allowed = allowed;
    h.ctx.encryption_named = m.encryption_named;
    uint32_t r_off = 0;
    const DriverResult r_res = run_real(h, r_off);
    ASSERT_EQ(r_res, m_res);
    ASSERT_EQ(h.ctx.supported_streams, m.supported);
    if (r_res != RESULT_OK) {
        ASSERT_EQ(r_off, m_off);
    }
    // Sections are compared after a full conversion; a stopped one leaves them partly filled.
    if (r_res == RESULT_OK) {
        const Sections s = h.finish();
        ASSERT_EQ(s.records, m.out.records);
        ASSERT_EQ(s.text, m.out.text);
        ASSERT_EQ(s.raw, m.out.raw);
        ASSERT_EQ(s.decoded, m.out.decoded);
    }

    if (!via_split_pdf) return;
    const SplitOutcome o = run_split(in);
    ASSERT_TRUE(o.leftover.empty());
    ASSERT_EQ(o.result, m_res);
    if (m_res == RESULT_CORRUPTED) {
        ASSERT_EQ(o.error_offset, m_off);
    }
    if (m_res == RESULT_OK) {
        const Container c = parse_container(o.output);
        ASSERT_TRUE(c.ok);
        ASSERT_EQ(c.records, m.out.records);
        ASSERT_EQ(c.text, m.out.text);
        ASSERT_EQ(c.raw, m.out.raw);
        ASSERT_EQ(c.decoded, m.out.decoded);
    } else {
        ASSERT_TRUE(o.output.empty());
    }
}

// The scanner takes runs of bytes at once from its read buffer; the places where it must
// stop (a "<<", an "endstream", the spill bound) put next to where the buffer is refilled.
TEST(SplitModel, KeywordsNextToReadBlockEnds) {
    // Full of beginnings of the keyword, "endstre am" among them, so the search meets many near
    // misses, also right before a refill.
    const Bytes filler = B("see the reeds need endstre am e ");
    for (size_t block : {size_t{FILE_BUFFER_SIZE}, size_t{2 * FILE_BUFFER_SIZE}}) {
        // At shift -4 the token starts four bytes before the block end, so "endstream" is split
        // into 4 and 5 letters. The range also covers tokens wholly before and wholly after the
        // boundary.
        for (int shift = -12; shift <= 12; ++shift) {
            const size_t at = static_cast<size_t>(static_cast<long>(block) + shift);
            for (const char* head : {"", "<</Length 5>>stream\n", "<</Length 5/Filter/FlateDecode>>stream\n"}) {
                Bytes in = cat({B("%PDF"), B(head)});
                while (in.size() < at) in.push_back(filler[in.size() % filler.size()]);
                in.resize(at);
                // The token fits what the head makes the splitter look for. The second "endstream"
                // gives a wrong but valid end to a scan that misses the first, which the
                // comparison then shows.
                const Bytes tail = cat({B(*head ? "endstream" : "<</A 1>>"), B(" trailer endstream")});
                in.insert(in.end(), tail.begin(), tail.end());
                SCOPED_TRACE(testing::Message() << "block " << block << " shift " << shift << " head " << head);
                compare_one(in, false);
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST(SplitModel, GeneratedInputsMatchModel) {
    // Indexed by the DriverResult value, so it must be longer than the largest result the model
    // can return.
    int results[9] = {};
    size_t recodes = 0, raws = 0, long_inputs = 0;
    for (uint32_t seed = 1; seed <= 2500; ++seed) {
        // A fresh generator per seed, so that a failure names one input.
        Generator gen(seed);
        const Bytes in = gen.make();
        SCOPED_TRACE(testing::Message() << "seed " << seed << " size " << in.size());
        DriverResult expected;
        {
            Model m(in, !contains(in, "/ByteRange"));
            uint32_t off;
            expected = m.run(off);
        }
        ++results[expected];
        if (expected == RESULT_OK) {
            // A second model repeats the run to gather the record counts. They serve the coverage
            // checks at the end; the comparison itself is in compare_one().
            Model m(in, !contains(in, "/ByteRange"));
            uint32_t off;
            m.run(off);
            recodes += count_of(m.out.records, OP_RECODE);
            raws += count_of(m.out.records, OP_RAW);
            if (in.size() > 60000) ++long_inputs;
        }
        // One seed in ten, 250 of the 2500, also goes through the whole conversion to a container.
        compare_one(in, seed % 10 == 0);
        if (HasFatalFailure()) return;
    }
    // The inputs reach every outcome.
    EXPECT_GT(results[RESULT_OK], 100);
    EXPECT_GT(results[RESULT_CORRUPTED], 100);
    EXPECT_GT(results[RESULT_ENCRYPTED], 20);
    EXPECT_GT(recodes, 100u);
    EXPECT_GT(raws, 100u);
    EXPECT_GT(long_inputs, 20u);
    std::cout << "ok " << results[RESULT_OK] << ", corrupted " << results[RESULT_CORRUPTED] << ", encrypted "
              << results[RESULT_ENCRYPTED] << "; in converted inputs " << recodes << " recoded, " << raws
              << " raw records, " << long_inputs << " inputs above 60000 bytes\n";
}

}  // namespace
