// range_coder.h - adaptive binary range coder for the deflate correction stream and the JPEG
// coefficients
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Probabilities are 11-bit estimates that a bit is 0, moved 1/32 of the way after each bit.
constexpr uint16_t RC_HALF = 1024;

class RangeEncoder {
public:
    explicit RangeEncoder(std::vector<uint8_t>& out) : out_(out) {}
    void bit(uint16_t& p, unsigned b) {
        const uint32_t bound = (range_ >> 11) * p;
        if (!b) {
            range_ = bound;
            p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
        } else {
            low_ += bound;
            range_ -= bound;
            p = static_cast<uint16_t>(p - (p >> 5));
        }
        normalize();
    }
    // A bit whose chance of being 0 is p0 / 65536 (1..65535), as the caller's own model keeps it.
    void bit_at(uint32_t p0, unsigned b) {
        const uint32_t bound = (range_ >> 16) * p0;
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
    unsigned bit(uint16_t& p) {
        const uint32_t bound = (range_ >> 11) * p;
        unsigned b;
        if (code_ < bound) {
            range_ = bound;
            p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
            b = 0;
        } else {
            code_ -= bound;
            range_ -= bound;
            p = static_cast<uint16_t>(p - (p >> 5));
            b = 1;
        }
        normalize();
        return b;
    }
    unsigned bit_at(uint32_t p0) {
        const uint32_t bound = (range_ >> 16) * p0;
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

// A symbol of `Bits` bits coded high bit first, each bit in the context of those above it.
template <unsigned Bits>
struct BitTreeModel {
    uint16_t p[1u << Bits];
    BitTreeModel() {
        for (uint16_t& x : p) x = RC_HALF;
    }
    void encode(RangeEncoder& e, unsigned v) {
        unsigned m = 1;
        for (unsigned i = Bits; i-- > 0;) {
            const unsigned b = (v >> i) & 1;
            e.bit(p[m], b);
            m = (m << 1) | b;
        }
    }
    unsigned decode(RangeDecoder& d) {
        unsigned m = 1;
        for (unsigned i = 0; i < Bits; ++i) m = (m << 1) | d.bit(p[m]);
        return m - (1u << Bits);
    }
};

// A number of any size: its bit length adaptively, the bit below the top one adaptively in the
// context of the length, the rest as they are.
struct NumberModel {
    BitTreeModel<7> length;
    uint16_t second[65];
    NumberModel() {
        for (uint16_t& x : second) x = RC_HALF;
    }
    void encode(RangeEncoder& e, uint64_t v) {
        unsigned n = 0;
        while (n < 64 && (v >> n) != 0) ++n;
        length.encode(e, n);
        if (n >= 2) {
            e.bit(second[n], static_cast<unsigned>((v >> (n - 2)) & 1));
            e.direct(v, n - 2);
        }
    }
    uint64_t decode(RangeDecoder& d) {
        const unsigned n = length.decode(d);
        if (n == 0) return 0;
        if (n == 1) return 1;
        if (n > 64) return UINT64_MAX;
        const uint64_t top = 2u | d.bit(second[n]);
        return (top << (n - 2)) | d.direct(n - 2);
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

// A bit whose 16-bit estimate moves by 1/(n+2) of the way after its n-th bit, down to 1/RATE
// once it has seen enough: quick to learn from its first bits, steady after.
template <unsigned Rate>
struct CountedBit {
    static_assert(Rate >= 2 && Rate <= 1024, "rate out of range");
    uint16_t p = 32768;  // chance of a 0, in 65536ths
    uint16_t n = 0;
    void update(unsigned b) {
        const int target = b ? 0 : 65535;
        int q = p + (((target - p) * COUNTED_STEPS.step[n]) >> 16);
        q = q < 64 ? 64 : (q > 65472 ? 65472 : q);
        p = static_cast<uint16_t>(q);
        n = static_cast<uint16_t>(n + (n + 2u < Rate));
    }
};

template <unsigned Rate>
inline void rc_encode(RangeEncoder& e, CountedBit<Rate>& m, unsigned b) {
    e.bit_at(m.p, b);
    m.update(b);
}
template <unsigned Rate>
inline unsigned rc_decode(RangeDecoder& d, CountedBit<Rate>& m) {
    const unsigned b = d.bit_at(m.p);
    m.update(b);
    return b;
}
