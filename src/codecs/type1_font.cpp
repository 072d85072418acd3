// type1_font.cpp - eexec and charstring decryption with exact re-encryption
#include "codecs/type1_font.h"
#include "codecs/byte_reader.h"

#include <cstring>

namespace {

// Turns a font program into a form with both cipher layers removed, and back. Decryption splits
// the input into cleartext, encrypted part and trailer, records the hex layout that the plaintext
// alone cannot restore, deciphers the outer layer and then the charstrings in place, and last
// encrypts the form again to compare it with the input. Encryption checks the form's lengths, then
// walks the same plaintext with the same charstring finder, so both directions must go on sharing
// that finder. Its output reaches the caller's sink through a fixed buffer.
constexpr uint16_t EEXEC_KEY = 55665;
constexpr uint16_t CHARSTRING_KEY = 4330;
constexpr uint32_t CIPHER_C1 = 52845;
constexpr uint32_t CIPHER_C2 = 22719;
constexpr uint8_t FORM_VERSION = 1;
constexpr uint8_t FLAG_HEX = 1;
constexpr uint8_t FLAG_UPPER = 2;
constexpr uint8_t FLAG_ODD_DIGIT = 4;  // the hex part ends with half a byte, kept as found
constexpr size_t PIECE = 4096;

// The key moves on with the cipher byte c, not the plain one, and encrypt_byte does the same, so
// both directions step through the same keys. With the eexec key 55665 the high byte is 0xD9, so a
// first cipher byte 0xD9 gives plain 0.
inline uint8_t decrypt_byte(uint8_t c, uint16_t& r) {
    const uint8_t p = static_cast<uint8_t>(c ^ (r >> 8));
    r = static_cast<uint16_t>((c + r) * CIPHER_C1 + CIPHER_C2);
    return p;
}
inline uint8_t encrypt_byte(uint8_t p, uint16_t& r) {
    const uint8_t c = static_cast<uint8_t>(p ^ (r >> 8));
    r = static_cast<uint16_t>((c + r) * CIPHER_C1 + CIPHER_C2);
    return c;
}

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }
int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

const uint8_t* find(const uint8_t* hay, size_t n, const char* needle) {
    const size_t k = std::strlen(needle);
    for (size_t i = 0; i + k <= n; ++i) {
        if (std::memcmp(hay + i, needle, k) == 0) return hay + i;
    }
    return nullptr;
}
// i is the end of the candidate and counts down from n, so the first match met is the last in the
// text.
const uint8_t* find_last(const uint8_t* hay, size_t n, const char* needle) {
    const size_t k = std::strlen(needle);
    for (size_t i = n; i >= k; --i) {
        if (std::memcmp(hay + i - k, needle, k) == 0) return hay + i - k;
    }
    return nullptr;
}

// Bounded writer of the form.
struct FormWriter {
    uint8_t* out;
    size_t cap;
    size_t len = 0;
    bool full = false;
    void byte(uint8_t b) {
        if (len < cap) {
            out[len++] = b;
        } else {
            full = true;
        }
    }
    // Low seven bits go first, with the top bit set on all bytes but the last: 300 becomes 0xAC
    // 0x02.
    void varint(uint64_t v) {
        while (v >= 0x80) {
            byte(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        byte(static_cast<uint8_t>(v));
    }
    void bytes(const uint8_t* p, size_t n) {
        // len never passes cap, so the subtraction cannot wrap. A block that does not fit is left
        // out whole, and full stays set, so one check after several writes is enough.
        if (n > cap - len) {
            full = true;
            return;
        }
        std::memcpy(out + len, p, n);
        len += n;
    }
};


// Walks the charstrings of a deciphered eexec part: "<n> RD " or "<n> -| " followed by n
// bytes, which are handed to on_charstring and then skipped. Every decision rests on bytes
// outside the charstrings, which both directions see alike, so encrypting finds the spans
// that decrypting found. Nothing is done after "/lenIV -1".
template <class Byte, class F>
void for_each_charstring(Byte* text, size_t len, F on_charstring) {
    size_t floor = 0;  // end of the last charstring: no look back across it
    for (size_t i = 0; i + 3 <= len; ++i) {
        const uint8_t c = text[i];
        if (c == '/' && i + 6 <= len && std::memcmp(text + i, "/lenIV", 6) == 0) {
            size_t j = i + 6;
            while (j < len && is_space(text[j])) ++j;
            // A further digit makes another number, as in -12, and the walk goes on.
            if (j + 2 <= len && text[j] == '-' && text[j + 1] == '1' && (j + 2 == len || !is_digit(text[j + 2]))) return;
            continue;
        }
        if (!((c == 'R' && text[i + 1] == 'D') || (c == '-' && text[i + 1] == '|')) || text[i + 2] != ' ')
            continue;
        // A space, then the length's digits, before the token; a delimiter before them.
        if (i < floor + 2 || text[i - 1] != ' ') continue;
        size_t k = i - 1;
        uint64_t n = 0;
        uint64_t scale = 1;
        // Reads the digits from the right: "123" gives 3 + 20 + 100. Up to nine digits pass; a
        // tenth takes scale to 10^10 and the token is refused below.
        while (k > floor && is_digit(text[k - 1]) && scale <= 1000000000) {
            n += (text[k - 1] - uint64_t{'0'}) * scale;
            scale *= 10;
            --k;
        }
        if (k == i - 1 || scale > 1000000000 || (k > floor && !is_space(text[k - 1]))) continue;
        const size_t start = i + 3;
        // start is at most len because the loop holds i + 3 <= len. A length that runs past the
        // end stops the walk, in both directions alike.
        if (n > len - start) return;
        on_charstring(text + start, static_cast<size_t>(n));
        floor = start + static_cast<size_t>(n);
        // The loop's ++i then lands on floor. With "5 RD " at offset 10 the token is at 12, the
        // charstring fills 15 to 19 and the scan resumes at 20.
        i = floor - 1;
    }
}

// Compares encrypted output with the original program.
class CompareSink final : public ExactSink {
public:
    CompareSink(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    // Output that is merely too short passes here, so the caller also has to compare pos() with
    // the full length.
    bool write(const uint8_t* data, size_t len) override {
        if (len > n_ - pos_ || std::memcmp(p_ + pos_, data, len) != 0) return false;
        pos_ += len;
        return true;
    }
    size_t pos() const { return pos_; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

}  // namespace

// The costliest layout is one digit and one separator per run: 2 input bytes need two length
// bytes, the separator and half a deciphered byte, 3.5 in all and under 4. The 64 covers the fixed
// fields.
size_t type1_decrypted_bound(size_t in_len) { return 2 * in_len + 64; }

ExactResult type1_decrypt(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap,
                          size_t& out_len) {
    const uint8_t* eexec = find(in, in_len, "eexec");
    if (eexec == nullptr) return EXACT_NOT_REPRODUCED;
    size_t clear_len = static_cast<size_t>(eexec - in) + 5;
    while (clear_len < in_len && (in[clear_len] == '\r' || in[clear_len] == '\n' ||
                                  in[clear_len] == ' ' || in[clear_len] == '\t')) {
        ++clear_len;
    }
    // The trailer: the zeros and line ends before the last cleartomark, and what follows it.
    size_t enc_end = in_len;
    // Stepping back may also take zeros or space bytes that belong to the cipher text. The trailer
    // is stored as found, so they still come back unchanged.
    if (const uint8_t* mark = find_last(in + clear_len, in_len - clear_len, "cleartomark")) {
        enc_end = static_cast<size_t>(mark - in);
        while (enc_end > clear_len && (in[enc_end - 1] == '0' || is_space(in[enc_end - 1]))) --enc_end;
    }
    const uint8_t* enc = in + clear_len;
    const size_t enc_len = enc_end - clear_len;
    bool hex = enc_len >= 4;
    // Four leading hex digits decide for hex; a part shorter than four bytes counts as binary.
    for (size_t i = 0; i < 4 && i < enc_len; ++i) hex = hex && hex_value(enc[i]) >= 0;

    FormWriter w{out, out_cap};
    uint8_t flags = hex ? FLAG_HEX : 0;
    size_t digits = 0;
    if (hex) {
        bool upper = false;
        bool lower = false;
        for (size_t i = 0; i < enc_len; ++i) {
            const uint8_t c = enc[i];
            if (hex_value(c) >= 0) {
                ++digits;
                upper = upper || (c >= 'A' && c <= 'F');
                lower = lower || (c >= 'a' && c <= 'f');
            }
        }
        // One flag holds the case of all digits, so a mixture cannot be rebuilt. With no letters
        // at all neither case is seen, and the lower-case default gives the same digits.
        if (upper && lower) return EXACT_NOT_REPRODUCED;
        if (upper) flags |= FLAG_UPPER;
        if (digits % 2 != 0) flags |= FLAG_ODD_DIGIT;
    }
    w.byte(FORM_VERSION);
    w.byte(flags);
    w.varint(clear_len);
    w.varint(enc_len);
    w.varint(in_len - enc_end);
    // An odd digit count rounds down: 7 digits make 3 bytes, and the seventh is stored as a
    // character.
    const size_t cipher_len = hex ? digits / 2 : enc_len;
    if (hex) {
        // The layout: runs of digits, each with the bytes that follow it.
        size_t runs = 0;
        // The count precedes the runs in the form, so this pass finds it first. "3F2A", line feed,
        // "9B", line feed makes two runs, of 4 and 2 digits, each with one separator byte.
        for (size_t i = 0; i < enc_len;) {
            while (i < enc_len && hex_value(enc[i]) >= 0) ++i;
            while (i < enc_len && hex_value(enc[i]) < 0) ++i;
            ++runs;
        }
        w.varint(runs);
        for (size_t i = 0; i < enc_len;) {
            const size_t d0 = i;
            while (i < enc_len && hex_value(enc[i]) >= 0) ++i;
            const size_t s0 = i;
            while (i < enc_len && hex_value(enc[i]) < 0) ++i;
            w.varint(s0 - d0);
            w.varint(i - s0);
            w.bytes(enc + s0, i - s0);
        }
        if (flags & FLAG_ODD_DIGIT) {
            size_t last = enc_len;
            while (hex_value(enc[last - 1]) < 0) --last;
            w.byte(enc[last - 1]);
        }
    }
    w.bytes(in, clear_len);
    // The deciphered part is written straight into out, past the writer's own checks, so its room
    // is tested here and w.len is moved on afterwards.
    if (w.full || cipher_len > w.cap - w.len) return EXACT_NO_ROOM;
    uint8_t* plain = out + w.len;
    uint16_t r = EEXEC_KEY;
    if (hex) {
        size_t n = 0;
        int high = -1;
        // Stopping at cipher_len leaves out the unpaired last digit.
        for (size_t i = 0; i < enc_len && n < cipher_len; ++i) {
            const int v = hex_value(enc[i]);
            if (v < 0) continue;
            if (high < 0) {
                high = v;
            } else {
                plain[n++] = decrypt_byte(static_cast<uint8_t>(high << 4 | v), r);
                high = -1;
            }
        }
    } else {
        for (size_t i = 0; i < enc_len; ++i) plain[i] = decrypt_byte(enc[i], r);
    }
    // The outer layer must be off first, since the tokens and lengths are read from its plaintext.
    // The charstring key starts afresh for each span.
    for_each_charstring(plain, cipher_len, [](uint8_t* cs, size_t n) {
        uint16_t k = CHARSTRING_KEY;
        for (size_t i = 0; i < n; ++i) cs[i] = decrypt_byte(cs[i], k);
    });
    w.len += cipher_len;
    w.bytes(in + enc_end, in_len - enc_end);
    if (w.full) return EXACT_NO_ROOM;

    CompareSink check(in, in_len);
    // out_len is set only after this comparison succeeds; on failure out holds a form that must
    // not be used.
    if (type1_encrypt(out, w.len, check) != EXACT_OK || check.pos() != in_len) return EXACT_NOT_REPRODUCED;
    out_len = w.len;
    return EXACT_OK;
}

namespace {

// Pieces of output on their way to the caller's sink.
class Output {
public:
    explicit Output(ExactSink& sink) : sink_(sink) {}
    void put(uint8_t b) {
        if (fill_ == PIECE) flush();
        buf_[fill_++] = b;
    }
    void bytes(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) put(p[i]);
    }
    // After a refusal the buffer is still emptied, so put() keeps within it, but the sink is not
    // called again. The last partial piece needs an explicit flush().
    void flush() {
        if (fill_ > 0 && !failed_) failed_ = !sink_.write(buf_, fill_);
        fill_ = 0;
    }
    bool failed() const { return failed_; }

private:
    ExactSink& sink_;
    uint8_t buf_[PIECE];
    size_t fill_ = 0;
    bool failed_ = false;
};

// Lays hex digits out over the recorded runs: each run's digits, then its separator bytes.
class HexLayout {
public:
    HexLayout(ByteReader layout, Output& out) : rd_(layout), out_(out) { runs_left_ = rd_.varint(); }
    // A run's separators are held back until the next digit needs a new run, or until finish().
    // The loop passes over runs without digits. A digit that finds no run is dropped, and finish()
    // then reports it.
    void digit(uint8_t ch) {
        while (digits_left_ == 0) {
            if (!next_run()) return;
        }
        out_.put(ch);
        --digits_left_;
    }
    // The separators after the last digit; false when the runs hold other digit counts.
    bool finish() {
        if (digits_left_ != 0 || bad_) return false;
        out_.bytes(sep_, static_cast<size_t>(sep_len_));
        sep_len_ = 0;
        while (runs_left_ > 0) {
            load();
            // Runs left over after the last digit may hold separators only.
            if (digits_left_ != 0) return false;
            out_.bytes(sep_, static_cast<size_t>(sep_len_));
        }
        return !bad_ && !rd_.bad;
    }

private:
    bool next_run() {
        out_.bytes(sep_, static_cast<size_t>(sep_len_));
        sep_len_ = 0;
        if (runs_left_ == 0) {
            bad_ = true;
            return false;
        }
        load();
        return !rd_.bad;
    }
    void load() {
        --runs_left_;
        digits_left_ = rd_.varint();
        sep_len_ = rd_.varint();
        sep_ = rd_.take(sep_len_);
        // The nonzero digit count makes finish() fail on a damaged layout, and the zero length
        // keeps sep_ from being read.
        if (rd_.bad) sep_len_ = 0, digits_left_ = 1;
    }

    ByteReader rd_;
    Output& out_;
    uint64_t runs_left_ = 0;
    uint64_t digits_left_ = 0;
    const uint8_t* sep_ = nullptr;
    uint64_t sep_len_ = 0;
    bool bad_ = false;
};

}  // namespace

ExactResult type1_encrypt(const uint8_t* form, size_t form_len, ExactSink& sink) {
    ByteReader rd{form, form_len};
    if (rd.byte() != FORM_VERSION) return EXACT_BAD;
    const uint8_t flags = rd.byte();
    const uint64_t clear_len = rd.varint();
    const uint64_t enc_len = rd.varint();
    const uint64_t trailer_len = rd.varint();
    const bool hex = (flags & FLAG_HEX) != 0;
    // A second reader at the run count: rd goes over the runs now to add up the digits, and
    // HexLayout reads them again while writing.
    const ByteReader layout{form + rd.pos, form_len - rd.pos};
    uint64_t digits = 0;
    uint8_t odd_digit = 0;
    if (hex) {
        const uint64_t runs = rd.varint();
        for (uint64_t i = 0; i < runs && !rd.bad; ++i) {
            digits += rd.varint();
            rd.take(rd.varint());
        }
        if (flags & FLAG_ODD_DIGIT) odd_digit = rd.byte();
        if ((digits % 2 != 0) != ((flags & FLAG_ODD_DIGIT) != 0)) return EXACT_BAD;
    }
    const uint64_t cipher_len = hex ? digits / 2 : enc_len;
    const uint8_t* clear = rd.take(clear_len);
    const uint8_t* plain = rd.take(cipher_len);
    const uint8_t* trailer = rd.take(trailer_len);
    // The parts must fill the form exactly. This is settled before the sink gets its first byte.
    if (rd.bad || rd.pos != form_len) return EXACT_BAD;

    Output out(sink);
    out.bytes(clear, static_cast<size_t>(clear_len));
    HexLayout lay(layout, out);
    const char* const digit_of = (flags & FLAG_UPPER) ? "0123456789ABCDEF" : "0123456789abcdef";
    uint16_t r = EEXEC_KEY;
    // r is shared by all calls, because the outer cipher runs on without a break across
    // charstrings and the text between them.
    auto emit = [&](uint8_t p) {
        const uint8_t c = encrypt_byte(p, r);
        if (hex) {
            lay.digit(static_cast<uint8_t>(digit_of[c >> 4]));
            lay.digit(static_cast<uint8_t>(digit_of[c & 0x0F]));
        } else {
            out.put(c);
        }
    };
    // The walk over the form's plaintext finds the spans that decryption found.
    size_t done = 0;
    // Decryption removed the outer layer first, so here the charstring layer goes on first and
    // emit() adds the outer one. Text before the span is emitted beforehand to keep the key in
    // step.
    for_each_charstring(plain, static_cast<size_t>(cipher_len), [&](const uint8_t* cs, size_t n) {
        for (; plain + done < cs; ++done) emit(plain[done]);
        uint16_t k = CHARSTRING_KEY;
        for (size_t i = 0; i < n; ++i) emit(encrypt_byte(cs[i], k));
        done += n;
    });
    for (; done < cipher_len; ++done) emit(plain[done]);
    if (hex) {
        if (flags & FLAG_ODD_DIGIT) lay.digit(odd_digit);
        // Writes the last run's separators, which belong before the trailer.
        if (!lay.finish()) return EXACT_BAD;
    }
    out.bytes(trailer, static_cast<size_t>(trailer_len));
    out.flush();
    return out.failed() ? EXACT_IO : EXACT_OK;
}
