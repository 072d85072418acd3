// test_lzw.cpp - LZW code streams: golden encodings, a model of the format, decoder errors
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "codecs/lzw.h"
#include "codecs/codec_test_data.h"

namespace {

using namespace codec_inputs;
using Bytes = std::vector<uint8_t>;

// Makes byte strings readable in failure messages: {0x80, 0x0B} becomes "80 0B".
std::string hex(const Bytes& v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : v) {
        if (!s.empty()) s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Twice the input is ample: in the worst case each byte costs one 12-bit code, 1.5 bytes, plus a
// rare clear code. The constant 16 covers the empty input, which still encodes to 2 bytes.
Bytes encode(const Bytes& in, unsigned margin) {
    Bytes out(in.size() * 2 + 16);
    uint32_t out_len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(lzw_encode(out.data(), out_len, in.data(), static_cast<uint32_t>(in.size()),
                         static_cast<uint8_t>(margin)),
              CODEC_OK);
    out.resize(out_len);
    return out;
}

struct Decoded {
    CodecResult result;
    Bytes out;
    uint32_t in_used;
};

// Decodes into a buffer with guard bytes past the capacity, which must stay untouched.
Decoded decode(const Bytes& in, uint32_t capacity) {
    constexpr size_t GUARD = 32;
    Bytes out(capacity + GUARD, 0xA5);
    uint32_t out_len = capacity;
    uint32_t in_len = static_cast<uint32_t>(in.size());
    const CodecResult r = lzw_decode(out.data(), out_len, in.data(), in_len);
    // Has to come before the resize below, which cuts the guard bytes off.
    EXPECT_EQ(Bytes(out.begin() + capacity, out.end()), Bytes(GUARD, 0xA5)) << "written past the capacity";
    EXPECT_LE(out_len, capacity);
    out.resize(out_len);
    return {r, out, in_len};
}

// MSB-first bit packer, independent of the codec's own.
class BitWriter {
public:
    void put(uint32_t code, unsigned width) {
        // Counts down from the top bit; testing i-- > 0 lets an unsigned counter finish after bit
        // 0 without wrapping into another round.
        for (unsigned i = width; i-- > 0;) bits_.push_back((code >> i) & 1);
    }
    Bytes bytes() const {
        // Rounds up to whole bytes with zero padding. The single 9-bit code 257 becomes 0x80 0x80.
        Bytes v((bits_.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits_.size(); ++i)
            if (bits_[i]) v[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        return v;
    }

private:
    std::vector<bool> bits_;
};

// The encoding rules, written plainly with a map for the string table: the exact code
// stream every build must reproduce.
Bytes model_encode(const Bytes& in, unsigned margin) {
    BitWriter w;
    // An empty input gets the EOD code alone, without the clear code that starts every other
    // stream.
    if (in.empty()) {
        w.put(EOD_CODE, 9);
        return w.bytes();
    }
    std::unordered_map<uint32_t, uint32_t> table;
    uint32_t next_code = 258, width = 9;
    w.put(CLEAR_CODE, width);
    uint32_t s = in[0];
    for (size_t i = 1; i < in.size(); ++i) {
        const uint32_t b = in[i];
        // The key is the code of the string so far with the next byte below it. Codes stay under
        // 4096 and the byte fills the low 8 bits, so no two pairs share a key.
        const auto it = table.find(s << 8 | b);
        if (it != table.end()) {
            s = it->second;
            continue;
        }
        w.put(s, width);
        // With margin 0 the clear comes once code 4095 has been assigned; a margin of m brings it
        // m codes earlier. The pair that was just missed is not stored, and its last byte starts
        // the first string after the clear.
        if (next_code == 4096 - margin) {
            w.put(CLEAR_CODE, width);
            table.clear();
            next_code = 258;
            width = 9;
        } else {
            table[s << 8 | b] = next_code++;
            // Widens after code 511 has been assigned, when next_code reaches 512. The decoder
            // assigns each entry one code later than the encoder, so it has to widen at 511 to
            // change at the same point of the stream.
            if (next_code == (1u << width) && width < 12) ++width;
        }
        s = b;
    }
    w.put(s, width);
    // The decoder assigns one more code after the last data code and may widen there.
    if (next_code == (1u << width) - 1 && width < 12) ++width;
    // No entry follows the last data code here, so both sides hold the same next_code at this
    // point. For 254 distinct bytes, 253 pairs were stored, next_code is 258 + 253 = 511, and the
    // EOD code takes 10 bits.
    w.put(EOD_CODE, width);
    return w.bytes();
}

// The decoding rules with a table walk and a byte-at-a-time bit reader.
Decoded model_decode(const Bytes& in, uint32_t capacity) {
    // bit_buf is the byte being read and bit_count says how many of its bits are already used up.
    uint32_t pos = 0, bit_buf = 0, bit_count = 0, width = 9, next_code = 258;
    bool exhausted = false;
    auto next_byte = [&]() -> uint32_t {
        if (pos < in.size()) return in[pos++];
        // Past the end the reader supplies zero bits and remembers it. Decoding can then stop in
        // its usual way, but the result is CODEC_BAD whatever those zeros spelled, and pos stays
        // at the input's length.
        exhausted = true;
        return 0;
    };
    // Joins the unused bits of the current byte, a whole middle byte if more than 8 bits are still
    // needed, and the top bits of the next byte. For 0x80 0x80 at width 9 that is 0x80 shifted up
    // by one, plus the top bit of the second byte: 257. A byte is fetched only when the code has
    // bits in it, so after EOD pos counts exactly the bytes the stream occupies.
    auto get_code = [&]() {
        uint32_t r = bit_buf & (0xFFu >> bit_count);
        uint32_t need = width - (8 - bit_count);
        if (need > 8) {
            r = r << 8 | next_byte();
            need -= 8;
        }
        bit_buf = next_byte();
        bit_count = need;
        return r << need | bit_buf >> (8 - need);
    };
    // 256 marks the end of a chain. Literals keep it as their prefix and, through the loop below,
    // are their own suffix.
    std::vector<uint32_t> prefix(4096, 256);
    std::vector<uint8_t> suffix(4096);
    for (uint32_t c = 0; c < 256; ++c) suffix[c] = static_cast<uint8_t>(c);
    Bytes out;
    bool overflow = false;
    auto store = [&](uint8_t c) {
        // Decoding goes on after the output is full, so the consumed length and any later error
        // are still found.
        if (out.size() < capacity) out.push_back(c);
        else overflow = true;
    };

    bit_buf = next_byte();
    int status = 0;
    uint32_t code = get_code();
    if (code != EOD_CODE && code != CLEAR_CODE) status = 1;
    bool clear = code == CLEAR_CODE;
    // One round for each clear code. The inner loop sets clear again when it meets another one;
    // EOD and errors leave it false.
    while (clear && status == 0) {
        clear = false;
        uint32_t old = get_code();
        if (old == EOD_CODE) break;
        // Only a literal or EOD may follow a clear, since no table codes exist yet. A second clear
        // directly after the first is refused too.
        if (old > 255) {
            status = 2;
            break;
        }
        store(static_cast<uint8_t>(old));
        uint8_t ch = static_cast<uint8_t>(old);
        for (;;) {
            code = get_code();
            if (code == EOD_CODE) break;
            // The code equal to next_code is allowed, as the entry this very step is about to
            // define. Anything higher has no meaning yet.
            if (code > next_code) {
                status = 3;
                break;
            }
            if (code == CLEAR_CODE) {
                next_code = 258;
                width = 9;
                clear = true;
                break;
            }
            Bytes stack;
            uint32_t walk = code;
            // The encoder may use an entry right after creating it, before the decoder has it. Its
            // string is the previous string plus that string's own first byte. After code 45, code
            // 258 therefore means 45 45. The byte is pushed first because the stack is emptied
            // from the back.
            if (code == next_code) {
                stack.push_back(ch);
                walk = old;
            }
            for (; walk != 256; walk = prefix[walk]) stack.push_back(suffix[walk]);
            // The walk collects bytes from last to first, so the back of the stack is the string's
            // first byte, which completes the entry added below.
            ch = stack.back();
            for (size_t i = stack.size(); i-- > 0;) store(stack[i]);
            // Checked after the bytes are stored: a data code that finds the table full is an
            // error, though its string is already in the output.
            if (next_code == 4096) {
                status = 4;
                break;
            }
            prefix[next_code] = old;
            suffix[next_code] = ch;
            if (++next_code == (1u << width) - 1 && width < 12) ++width;
            old = code;
        }
    }
    // Errors outrank a full output: a stream that is both damaged and too long for the buffer is
    // CODEC_BAD.
    const CodecResult r = status != 0 || exhausted ? CODEC_BAD : overflow ? CODEC_NO_ROOM : CODEC_OK;
    return {r, out, pos};
}

// Packs codes at the widths a decoder reads them, so that hand-built streams stay in step
// with the decoder's table however they end.
Bytes pack_codes(const std::vector<uint32_t>& codes) {
    BitWriter w;
    uint32_t width = 9, next_code = 258;
    bool first_after_clear = false;
    for (uint32_t c : codes) {
        w.put(c, width);
        if (c == CLEAR_CODE) {
            width = 9;
            next_code = 258;
            first_after_clear = true;
        } else if (c != EOD_CODE) {
            // The first data code after a clear has no predecessor and assigns nothing. Each later
            // one assigns a code, up to 4095. The order of the conditions matters, because
            // next_code is only counted up when the first two hold.
            if (!first_after_clear && next_code < 4096 && ++next_code == (1u << width) - 1 && width < 12)
                ++width;
            first_after_clear = false;
        }
    }
    return w.bytes();
}

// Splits into 45, 45 45, 45 45, 65, 45 45 45 and 66, so it uses code 258 before the decoder has
// it, and then 258 and 259 as ordinary entries.
const Bytes TEN_BYTES = {45, 45, 45, 45, 45, 65, 45, 45, 45, 66};

TEST(LzwEncode, GoldenCodeStreamsUnderEveryMargin) {
    struct Case {
        const char* name;
        Bytes in;
        Bytes expected;
    };
    const Case cases[] = {
        {"empty: EOD alone", {}, {0x80, 0x80}},
        {"one byte: 256 65 257", {0x41}, {0x80, 0x10, 0x60, 0x20}},
        {"codes 256 45 258 258 65 259 66 257", TEN_BYTES,
         {0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01}},
    };
    for (const Case& c : cases) {
        // A margin only matters near a full table, so for inputs this short all eleven must give
        // the same bytes.
        for (unsigned margin = 0; margin <= 10; ++margin) {
            SCOPED_TRACE(std::string(c.name) + ", margin " + std::to_string(margin));
            EXPECT_EQ(hex(encode(c.in, margin)), hex(c.expected));
            const Decoded d = decode(c.expected, 1000);
            EXPECT_EQ(d.result, CODEC_OK);
            EXPECT_EQ(d.out, c.in);
            EXPECT_EQ(d.in_used, c.expected.size());
        }
    }
}

// An encoding that ends with next_code at 2^w - 1 must write its EOD code one bit wider,
// because the decoder widens after the last data code.
TEST(LzwEncode, EndOfDataCodeFollowsTheDecodersWidth) {
    const Bytes enc = encode(byte_sequence(254), 0);
    ASSERT_EQ(enc.size(), 289u);  // 255 codes of 9 bits, then EOD in 10 bits, padded
    // 255 codes of 9 bits end 7 bits into byte 286. The 10-bit EOD, 0100000001, puts its first 0
    // there, then 0x80, then a 1 and the padding. In 9 bits it would have ended with byte 287.
    EXPECT_EQ(enc[287], 0x80);
    EXPECT_EQ(enc[288], 0x80);

    // Three groups around the points where the width changes. With every pair new, n bytes leave
    // next_code at 258 + n - 1, so 254, 766 and 1790 land on 511, 1023 and 2047.
    for (const size_t n : {253u, 254u, 255u, 765u, 766u, 767u, 1789u, 1790u, 1791u}) {
        SCOPED_TRACE("bytes with distinct pairs: " + std::to_string(n));
        const Bytes in = n < 256 ? byte_sequence(static_cast<unsigned>(n)) : distinct_pairs(n);
        const Bytes e = encode(in, 0);
        EXPECT_EQ(e, model_encode(in, 0));
        const Decoded d = decode(e, static_cast<uint32_t>(n));
        EXPECT_EQ(d.result, CODEC_OK);
        EXPECT_EQ(d.out, in);
        EXPECT_EQ(d.in_used, e.size());
    }
}

TEST(LzwEncode, MatchesTheModelAndRoundTripsForEveryMargin) {
    struct Case {
        const char* name;
        bool fills_table;  // so that the margin must change the code stream
        Bytes in;
    };
    const Case cases[] = {
        {"300 KB from a 4-byte alphabet", true, random_bytes(300000, 4, 1, 'a')},
        {"60 KB of arbitrary bytes", true, random_bytes(60000, 256, 2)},
        {"text", true, text_like(80000, 3)},
        {"one long run", false, Bytes(100000, 'x')},
        {"distinct pairs, then repeated", true, [] {
             Bytes v = distinct_pairs(3000);
             // A copy, because inserting a vector's own range into itself is undefined.
             const Bytes again = v;
             v.insert(v.end(), again.begin(), again.end());
             return v;
         }()},
    };
    for (const Case& c : cases) {
        Bytes previous;
        bool margins_differ = false;
        for (unsigned margin = 0; margin <= 10; ++margin) {
            SCOPED_TRACE(std::string(c.name) + ", margin " + std::to_string(margin));
            const Bytes e = encode(c.in, margin);
            ASSERT_EQ(e, model_encode(c.in, margin));
            const Decoded d = decode(e, static_cast<uint32_t>(c.in.size()));
            ASSERT_EQ(d.result, CODEC_OK);
            ASSERT_EQ(d.out, c.in);
            EXPECT_EQ(d.in_used, e.size());
            // Compares each margin with the one before it, so margin 0 has nothing to compare. The
            // long run must give eleven equal streams: its strings grow by one byte each time, and
            // 100000 bytes take only some 450 codes, far from filling the table.
            if (margin > 0 && e != previous) margins_differ = true;
            previous = e;
        }
        EXPECT_EQ(margins_differ, c.fills_table) << c.name;
    }
}

TEST(LzwEncode, OverflowKeepsTheFirstCapacityBytes) {
    const Bytes in = text_like(5000, 4);
    const Bytes full = encode(in, 3);
    for (const uint32_t cap : {0u, 1u, 100u, static_cast<uint32_t>(full.size() - 1)}) {
        SCOPED_TRACE("capacity " + std::to_string(cap));
        // Eight bytes past the capacity hold a marker; the first of them shows whether the encoder
        // wrote beyond its limit.
        Bytes out(cap + 8, 0xEE);
        uint32_t out_len = cap;
        EXPECT_EQ(lzw_encode(out.data(), out_len, in.data(), static_cast<uint32_t>(in.size()), 3),
                  CODEC_NO_ROOM);
        EXPECT_EQ(out_len, cap);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + cap, full.begin()));
        EXPECT_EQ(out[cap], 0xEE);
    }
    uint32_t exact = static_cast<uint32_t>(full.size());
    Bytes out(exact);
    EXPECT_EQ(lzw_encode(out.data(), exact, in.data(), static_cast<uint32_t>(in.size()), 3), CODEC_OK);
}

TEST(LzwDecode, HandBuiltCodeStreams) {
    struct Case {
        const char* name;
        std::vector<uint32_t> codes;
        CodecResult result;
        std::string out;  // checked on success
    };
    const Case cases[] = {
        {"EOD alone", {257}, CODEC_OK, ""},
        {"clear, EOD", {256, 257}, CODEC_OK, ""},
        {"first code a literal", {65, 257}, CODEC_BAD, ""},
        {"first code a table code", {258, 257}, CODEC_BAD, ""},
        {"table code right after clear", {256, 300, 257}, CODEC_BAD, ""},
        {"EOD code right after clear", {256, 257, 65}, CODEC_OK, ""},
        {"code above next_code", {256, 65, 259, 257}, CODEC_BAD, ""},
        {"code equal to next_code", {256, 65, 258, 259, 257}, CODEC_OK, "AAAAAA"},
        {"clear inside, then data", {256, 65, 66, 256, 67, 258, 257}, CODEC_OK, "ABCCC"},
        {"clear inside, then EOD", {256, 65, 66, 256, 257}, CODEC_OK, "AB"},
        {"clear inside, then a table code", {256, 65, 66, 256, 258, 257}, CODEC_BAD, ""},
        {"entry codes from before a clear are gone", {256, 65, 66, 256, 67, 259, 257}, CODEC_BAD, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // pack_codes follows the decoder's widths, so a bad stream fails because of the code named
        // in the case and not through misaligned bits. In the case 65, 258, 259, both table codes
        // equal next_code when read, giving A, AA and AAA.
        const Bytes stream = pack_codes(c.codes);
        const Decoded d = decode(stream, 100);
        EXPECT_EQ(d.result, c.result);
        if (c.result == CODEC_OK) {
            EXPECT_EQ(std::string(d.out.begin(), d.out.end()), c.out);
        }
    }
}

// With margin 0 the encoder fills the table up to code 4095 before its clear code; the
// decoder must accept that clear, but no further data code.
TEST(LzwDecode, FullTableAcceptsOnlyAClearCode) {
    std::vector<uint32_t> codes = {256};
    // The first of these literals assigns nothing and the other 3838 take codes 258 to 4095.
    codes.insert(codes.end(), 3839, 'z');  // the last of these assigns code 4095
    // Copied before the extra 'z' is added below, so the two streams differ only in what follows
    // the full table.
    std::vector<uint32_t> with_clear = codes;
    with_clear.insert(with_clear.end(), {256, 'y', 257});
    codes.insert(codes.end(), {'z', 257});

    const Decoded ok = decode(pack_codes(with_clear), 5000);
    EXPECT_EQ(ok.result, CODEC_OK);
    EXPECT_EQ(ok.out, [] {
        Bytes v(3839, 'z');
        v.push_back('y');
        return v;
    }());
    EXPECT_EQ(decode(pack_codes(codes), 5000).result, CODEC_BAD);
}

class LzwDecodeTen : public ::testing::Test {
protected:
    const Bytes stream = {0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01};
};

TEST_F(LzwDecodeTen, BytesAfterEodAreNotConsumed) {
    Bytes padded = stream;
    padded.insert(padded.end(), {' ', '\r', '\n', 0xFF});
    const Decoded d = decode(padded, 100);
    EXPECT_EQ(d.result, CODEC_OK);
    EXPECT_EQ(d.out, TEN_BYTES);
    EXPECT_EQ(d.in_used, stream.size());
}

TEST_F(LzwDecodeTen, CutOffStreamsAreRejected) {
    // The eight 9-bit codes fill the 9 bytes exactly, so even losing only the last byte cuts into
    // the EOD code.
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        SCOPED_TRACE("bytes kept: " + std::to_string(cut));
        const Decoded d = decode(Bytes(stream.begin(), stream.begin() + cut), 100);
        EXPECT_EQ(d.result, CODEC_BAD);
        EXPECT_EQ(d.in_used, cut);
    }
}

TEST_F(LzwDecodeTen, SmallCapacityStillReadsToEod) {
    Bytes padded = stream;
    padded.push_back('\n');
    for (uint32_t cap = 0; cap < TEN_BYTES.size(); ++cap) {
        SCOPED_TRACE("capacity " + std::to_string(cap));
        const Decoded d = decode(padded, cap);
        EXPECT_EQ(d.result, CODEC_NO_ROOM);
        EXPECT_EQ(d.out, Bytes(TEN_BYTES.begin(), TEN_BYTES.begin() + cap));
        // Nine of the ten padded bytes: the decoder reads on to EOD with a full buffer and still
        // leaves the newline alone.
        EXPECT_EQ(d.in_used, stream.size());
    }
    EXPECT_EQ(decode(padded, 10).result, CODEC_OK);
}

// The decoder copies strings from its own output; the model walks the table. Damaged and
// cut streams and every kind of short capacity must give the same result, bytes, and
// consumed length.
TEST(LzwDecode, AgreesWithTheModelOnDamagedStreams) {
    // A fixed seed and a generator whose sequence the C++ standard lays down, so a failing trial
    // number can be run again.
    std::mt19937 gen(7);
    const Bytes sources[] = {text_like(3000, 5), random_bytes(2000, 3, 6, 'a'),
                             random_bytes(500, 256, 8), Bytes(3000, 0)};
    for (const Bytes& src : sources) {
        const Bytes good = encode(src, static_cast<unsigned>(gen() % 11));
        for (int trial = 0; trial < 300; ++trial) {
            Bytes s = good;
            switch (trial % 4) {
            case 0:  // one flipped bit
                s[gen() % s.size()] ^= static_cast<uint8_t>(1u << (gen() % 8));
                break;
            case 1:  // a few random bytes
                for (int k = 0; k < 3; ++k) s[gen() % s.size()] = static_cast<uint8_t>(gen());
                break;
            case 2:  // cut off
                // The new length is always below the old one, so this case really removes
                // something, possibly everything.
                s.resize(gen() % s.size());
                break;
            default:  // intact
                break;
            }
            // Capacities vary with a period of 3 and damage with a period of 4, so 12 trials in a
            // row cover each pairing. The random capacity can exceed the source by up to 19 bytes,
            // so it is not always too small.
            const uint32_t cap = trial % 3 == 0 ? static_cast<uint32_t>(gen() % (src.size() + 20))
                                                : static_cast<uint32_t>(src.size() + 64);
            SCOPED_TRACE("trial " + std::to_string(trial) + ", capacity " + std::to_string(cap));
            const Decoded got = decode(s, cap);
            const Decoded want = model_decode(s, cap);
            ASSERT_EQ(got.result, want.result);
            ASSERT_EQ(got.in_used, want.in_used);
            ASSERT_EQ(got.out, want.out);
        }
    }
}

// Each call keeps its tables to itself, so encodings and decodings may run side by side.
TEST(Lzw, CallsOnSeveralThreadsDoNotInterfere) {
    std::vector<Bytes> inputs, expected;
    for (uint32_t i = 0; i < 4; ++i) {
        inputs.push_back(random_bytes(60000, 3 + i * 60, 60 + i));
        // The reference encodings are made one after another, before any thread starts, with the
        // index serving as the margin.
        expected.push_back(encode(inputs.back(), i));
    }
    // Each thread writes only its own element, so no lock is needed. With vector<bool>
    // neighbouring flags would share a word and the threads would race.
    std::vector<int> failures(inputs.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < inputs.size(); ++t) {
        // t is captured by value because the loop goes on changing it. The vectors are captured by
        // reference and stay alive until the joins below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                Bytes enc(expected[t].size());
                uint32_t enc_len = static_cast<uint32_t>(enc.size());
                Bytes dec(inputs[t].size());
                uint32_t dec_len = static_cast<uint32_t>(dec.size());
                // Taken before encoding, when enc_len still holds the expected length; lzw_decode
                // may change it without touching enc_len.
                uint32_t in_len = enc_len;
                const bool ok =
                    lzw_encode(enc.data(), enc_len, inputs[t].data(), static_cast<uint32_t>(inputs[t].size()),
                               static_cast<uint8_t>(t)) == CODEC_OK &&
                    enc == expected[t] && lzw_decode(dec.data(), dec_len, enc.data(), in_len) == CODEC_OK &&
                    dec == inputs[t];
                if (!ok) ++failures[t];
            }
        });
    }
    // All threads must have finished before failures is read, and a std::thread destroyed while
    // still joinable would end the program.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(inputs.size(), 0));
}

}  // namespace
