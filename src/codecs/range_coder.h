// range_coder.h - adaptive binary range coder for the deflate correction stream and the JPEG
// coefficients
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// An 11-bit estimate's even chance.
constexpr uint16_t RC_HALF = 1024;

class RangeEncoder {
public:
    explicit RangeEncoder(std::vector<uint8_t>& out) : out_(out) {}
    // A bit whose chance of being 0 is p0 / 2^Precision (0 < p0 < 2^Precision), as the caller's
    // model keeps it.
    template <unsigned Precision = 16>
    void bit_at(uint32_t p0, unsigned b) {
        const uint32_t bound = (range_ >> Precision) * p0;
        const uint32_t mask = 0u - static_cast<uint32_t>(b != 0);
        low_ += bound & mask;
        range_ = (bound & ~mask) | ((range_ - bound) & mask);
        normalize();
    }
    void direct(uint64_t v, unsigned count) {
        while (count-- > 0) {
            range_ >>= 1;
            if ((v >> count) & 1) low_ += range_;
            normalize();
        }
    }
    // Writes what is pending; nothing may be coded after it.
    void finish() {
        for (int i = 0; i < 5; ++i) shift_low();
    }

private:
    void normalize() {
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }
    void shift_low() {
        if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
            uint8_t temp = cache_;
            do {
                // The first byte is always 0: nothing above the initial range can carry into it.
                if (!first_) out_.push_back(static_cast<uint8_t>(temp + carry));
                first_ = false;
                temp = 0xFF;
            } while (--cache_size_ != 0);
            cache_ = static_cast<uint8_t>(low_ >> 24);
        }
        ++cache_size_;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }

    std::vector<uint8_t>& out_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    bool first_ = true;
};

// Reads what RangeEncoder wrote from p[0..len). Reading past the end gives zeros and sets
// overrun(); a complete stream is used up exactly when the last symbol has been read.
class RangeDecoder {
public:
    RangeDecoder(const uint8_t* p, size_t len) : p_(p), len_(len) {
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
    }
    template <unsigned Precision = 16>
    unsigned bit_at(uint32_t p0) {
        const uint32_t bound = (range_ >> Precision) * p0;
        // Without a branch: the bits that the JPEG model reads are too often unpredictable.
        const unsigned b = code_ >= bound;
        const uint32_t mask = 0u - b;
        code_ -= bound & mask;
        range_ = (bound & ~mask) | ((range_ - bound) & mask);
        normalize();
        return b;
    }
    uint64_t direct(unsigned count) {
        uint64_t v = 0;
        while (count-- > 0) {
            range_ >>= 1;
            unsigned b = 0;
            if (code_ >= range_) {
                code_ -= range_;
                b = 1;
            }
            v = (v << 1) | b;
            normalize();
        }
        return v;
    }
    bool overrun() const { return overrun_; }
    bool used_up() const { return at_ == len_ && !overrun_; }

private:
    uint32_t next() {
        if (at_ >= len_) {
            overrun_ = true;
            return 0;
        }
        return p_[at_++];
    }
    void normalize() {
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            code_ = (code_ << 8) | next();
        }
    }

    const uint8_t* p_;
    size_t len_;
    size_t at_ = 0;
    uint32_t code_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    bool overrun_ = false;
};

// The adaptive bit models. A model keeps the chance that its next bit is 0, as chance() out of
// 2^PRECISION, and update(bit) moves it towards what came; rc_encode and rc_decode code a bit
// with any of them, and BitTree builds symbols from any of them, so a coder picks a model by
// type alone and the coding arithmetic exists once.
//
// Why four and not one: every model here is the arithmetic that stored corrections or images
// were coded with, and a container must decode the same with every later build, so none can be
// swapped for another without a new format version. ShiftBit (a fixed 1/32 step, 11 bits) codes
// the block layer's fields and the least-cost coder's headers and escapes. ScheduledBit and
// TwoRateBit learn fast while a context is young and then settle: the least-cost coder's rank
// flags and the token corrections' flags are nearly all "as predicted", and a context that is
// never wrong must come to cost next to nothing, which the 11-bit estimate cannot (it stops at
// 2017/2048, 0.02 bit for a predicted bit, thirty times what the 16-bit ones reach). TwoRateBit's
// mean of a quick and a slow estimate also follows deflaters that change their habits from block
// to block. CountedBit (1/(n+2) after n bits, down to 1/Rate) is the image models' stationary
// estimate. Measured: TwoRateBit in place of every ShiftBit would make the corrections of the test
// corpus's reconstructed streams 19 % smaller (3,221 bytes to 2,615) and those of the sample
// deflaters' 8 %, a few hundred bytes in megabytes of containers: not worth a format version of
// its own, but the first change to make when the format changes for another reason.

// 11 bits, moved 1/32 of the way after each bit.
struct ShiftBit {
    static constexpr unsigned PRECISION = 11;
    uint16_t p = RC_HALF;
    uint32_t chance() const { return p; }
    void update(unsigned b) {
        if (b)
            p = static_cast<uint16_t>(p - (p >> 5));
        else
            p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
    }
};

// 16 bits, moved by 1/2, 1/4, 1/8 ... of the way over a context's first bits, by 1/64 after 30.
struct ScheduledBit {
    static constexpr unsigned PRECISION = 16;
    uint16_t p = 32768;
    uint8_t seen = 0;
    uint32_t chance() const { return p < 32 ? 32u : p > 65504 ? 65504u : p; }
    void update(unsigned b) {
        const unsigned shift = seen < 2 ? 1u + seen : seen < 6 ? 3u : seen < 14 ? 4u : seen < 30 ? 5u : 6u;
        if (seen < 255) ++seen;
        if (b)
            p = static_cast<uint16_t>(p - (p >> shift));
        else
            p = static_cast<uint16_t>(p + ((65535u - p) >> shift));
    }
};

// The mean of two 32-bit estimates, one moved at most 1/4 of the way and one at most 1/64, each
// about 1/n after n bits while that is quicker; kept finer than the coder takes it, so that a
// context that is never wrong comes to cost next to nothing.
struct TwoRateBit {
    static constexpr unsigned PRECISION = 16;
    uint32_t fast = 0x80000000u;
    uint32_t slow = 0x80000000u;
    uint8_t seen = 0;
    uint32_t chance() const {
        const uint32_t p = static_cast<uint32_t>((uint64_t(fast) + slow) >> 17);
        return p < 4 ? 4u : p > 65532 ? 65532u : p;
    }
    void update(unsigned b) {
        unsigned grow = 0;
        while ((seen + 1u) >> grow) ++grow;
        const unsigned f = grow < 2 ? grow : 2, s = grow < 6 ? grow : 6;
        if (seen < 255) ++seen;
        if (b) {
            fast -= fast >> f;
            slow -= slow >> s;
        } else {
            fast += (0xFFFFFFFFu - fast) >> f;
            slow += (0xFFFFFFFFu - slow) >> s;
        }
    }
};

// 65536 / (n + 2): the step of a CountedBit after n bits.
struct CountedSteps {
    int32_t step[1024];
    constexpr CountedSteps() : step() {
        for (int n = 0; n < 1024; ++n) step[n] = 65536 / (n + 2);
    }
};
constexpr CountedSteps COUNTED_STEPS{};

// 16 bits, moved by 1/(n+2) of the way after its n-th bit, down to 1/Rate once it has seen
// enough: quick to learn from its first bits, steady after.
template <unsigned Rate>
struct CountedBit {
    static_assert(Rate >= 2 && Rate <= 1024, "rate out of range");
    static constexpr unsigned PRECISION = 16;
    uint16_t p = 32768;  // chance of a 0, in 65536ths
    uint16_t n = 0;
    uint32_t chance() const { return p; }
    void update(unsigned b) {
        const int target = b ? 0 : 65535;
        int q = p + (((target - p) * COUNTED_STEPS.step[n]) >> 16);
        q = q < 64 ? 64 : (q > 65472 ? 65472 : q);
        p = static_cast<uint16_t>(q);
        n = static_cast<uint16_t>(n + (n + 2u < Rate));
    }
};

template <class Bit>
inline void rc_encode(RangeEncoder& e, Bit& m, unsigned b) {
    e.bit_at<Bit::PRECISION>(m.chance(), b);
    m.update(b);
}
template <class Bit>
inline unsigned rc_decode(RangeDecoder& d, Bit& m) {
    const unsigned b = d.bit_at<Bit::PRECISION>(m.chance());
    m.update(b);
    return b;
}

// A symbol of `Bits` bits coded high bit first, each bit in the context of those above it.
template <unsigned Bits, class Bit = ShiftBit>
struct BitTree {
    Bit node[1u << Bits];
    void encode(RangeEncoder& e, unsigned v) {
        unsigned at = 1;
        for (unsigned i = Bits; i-- > 0;) {
            const unsigned b = (v >> i) & 1;
            rc_encode(e, node[at], b);
            at = (at << 1) | b;
        }
    }
    unsigned decode(RangeDecoder& d) {
        unsigned at = 1;
        for (unsigned i = 0; i < Bits; ++i) at = (at << 1) | rc_decode(d, node[at]);
        return at - (1u << Bits);
    }
};

// A number of any size: its bit length adaptively, the bit below the top one adaptively in the
// context of the length, the rest as they are.
struct NumberModel {
    BitTree<7> length;
    ShiftBit second[65];
    void encode(RangeEncoder& e, uint64_t v) {
        unsigned n = 0;
        while (n < 64 && (v >> n) != 0) ++n;
        length.encode(e, n);
        if (n >= 2) {
            rc_encode(e, second[n], static_cast<unsigned>((v >> (n - 2)) & 1));
            e.direct(v, n - 2);
        }
    }
    uint64_t decode(RangeDecoder& d) {
        const unsigned n = length.decode(d);
        if (n == 0) return 0;
        if (n == 1) return 1;
        if (n > 64) return UINT64_MAX;
        const uint64_t top = 2u | rc_decode(d, second[n]);
        return (top << (n - 2)) | d.direct(n - 2);
    }
};

// One code path for both directions: a coder written once over an Io codes through it, the
// encoding Io coding the value it is given and returning it, the decoding one ignoring it and
// returning what it reads. The coder keeps what only the encoder can work out under
// `if (Io::ENCODING)`, and the decoder's checks under its negation.
struct RcEncodeIo {
    static constexpr bool ENCODING = true;
    RangeEncoder& e;
    template <class Bit>
    unsigned bit(Bit& m, unsigned v) {
        rc_encode(e, m, v);
        return v;
    }
    // A bit of a fixed chance of 0, p0 / 65536.
    unsigned bit_at(uint32_t p0, unsigned v) {
        e.bit_at(p0, v);
        return v;
    }
    // A symbol of a BitTree or a number of a NumberModel.
    template <class Model>
    uint64_t value(Model& m, uint64_t v) {
        m.encode(e, static_cast<decltype(m.decode(std::declval<RangeDecoder&>()))>(v));
        return v;
    }
    // count (up to 64) bits as they are.
    uint64_t direct(uint64_t v, unsigned count) {
        e.direct(v, count);
        return v;
    }
    bool damaged() const { return false; }
};

struct RcDecodeIo {
    static constexpr bool ENCODING = false;
    RangeDecoder& d;
    template <class Bit>
    unsigned bit(Bit& m, unsigned) {
        return rc_decode(d, m);
    }
    unsigned bit_at(uint32_t p0, unsigned) { return d.bit_at(p0); }
    template <class Model>
    uint64_t value(Model& m, uint64_t) {
        return m.decode(d);
    }
    uint64_t direct(uint64_t, unsigned count) { return d.direct(count); }
    bool damaged() const { return d.overrun(); }
};
