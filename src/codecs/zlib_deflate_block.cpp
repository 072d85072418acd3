// zlib_deflate_block.cpp - ZlibCompatDeflater's block coder: length-limited Huffman codes and
// the choice of a stored, fixed or dynamic block by its computed size
//
// A block's form is chosen by comparing sizes computed before anything is written: the
// dynamic size counts the code-length header and every symbol's bits under the new code, the
// fixed size the same symbols under the fixed code, and a stored block wins when its bytes
// are no more than either. The codes themselves come out of a heap whose order on equal
// weights, and a length limit applied by moving counts between lengths, that zlib 1.2.13's
// streams depend on; a different but equally optimal code would break the containers.
#include <cstring>
#include <new>

#include "codecs/zlib_deflate_parts.h"

namespace compat_deflate {

namespace {

enum BlockForm : uint32_t { FORM_STORED = 0, FORM_FIXED = 1, FORM_DYNAMIC = 2 };

// Code-length symbols for repeats: the previous length 3 to 6 times, zeros 3 to 10 and 11 to
// 138 times.
constexpr int REPEAT_PREVIOUS = 16;
constexpr int REPEAT_ZEROS_SHORT = 17;
constexpr int REPEAT_ZEROS_LONG = 18;
// The order in which the header gives the code-length code's lengths (RFC 1951, 3.2.7).
constexpr uint8_t CODE_LENGTH_ORDER[CODE_LENGTH_SYMBOLS] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                             11, 4,  12, 3, 13, 2, 14, 1, 15};

// Walks lengths[0..last] as the code-length symbols that describe them, calling
// emit(symbol, extra_value, extra_bits) for each: counting and writing take the same walk.
template <class Emit>
void walk_length_runs(const uint8_t* lengths, int last, Emit emit) {
    int previous = -1;
    int next = lengths[0];
    int run = 0;
    int longest = next == 0 ? 138 : 7;
    int shortest = next == 0 ? 3 : 4;
    for (int n = 0; n <= last; ++n) {
        const int current = next;
        next = n < last ? lengths[n + 1] : -1;
        if (++run < longest && current == next) continue;
        if (run < shortest) {
            do emit(current, 0, 0);
            while (--run != 0);
        } else if (current != 0) {
            if (current != previous) {
                emit(current, 0, 0);
                --run;
            }
            emit(REPEAT_PREVIOUS, run - 3, 2);
        } else if (run <= 10) {
            emit(REPEAT_ZEROS_SHORT, run - 3, 3);
        } else {
            emit(REPEAT_ZEROS_LONG, run - 11, 7);
        }
        run = 0;
        previous = current;
        if (next == 0) {
            longest = 138;
            shortest = 3;
        } else if (current == next) {
            longest = 6;
            shortest = 3;
        } else {
            longest = 7;
            shortest = 4;
        }
    }
}

}  // namespace

void CodeLengthBuilder::sift_down(int k) {
    const int v = heap_[k];
    int j = k << 1;
    while (j <= heap_size_) {
        if (j < heap_size_ && lighter(heap_[j + 1], heap_[j])) ++j;
        if (lighter(v, heap_[j])) break;
        heap_[k] = heap_[j];
        k = j;
        j <<= 1;
    }
    heap_[k] = v;
}

void CodeLengthBuilder::build(const uint16_t* count, uint8_t* length, uint16_t* code, int n, int limit,
                              const uint8_t* extra, int extra_from, const uint8_t* fixed_lengths,
                              uint64_t& coded_bits, uint64_t& fixed_bits, int& last_used) {
    heap_size_ = 0;
    sorted_from_ = SLOTS;
    int last = -1;
    for (int s = 0; s < n; ++s) {
        if (count[s] != 0) {
            heap_[++heap_size_] = last = s;
            weight_[s] = count[s];
            height_[s] = 0;
        } else {
            length[s] = 0;
        }
    }
    // The format needs a distance code even in a block without matches, and a code of one
    // symbol would have a zero-bit length: low symbols are forced in with a count of one,
    // whose bits are then taken off the sizes.
    while (heap_size_ < 2) {
        const int s = heap_[++heap_size_] = last < 2 ? ++last : 0;
        weight_[s] = 1;
        height_[s] = 0;
        --coded_bits;
        if (fixed_lengths != nullptr) fixed_bits -= fixed_lengths[s];
    }
    last_used = last;

    for (int k = heap_size_ / 2; k >= 1; --k) sift_down(k);
    // Joins the two lightest until one tree is left; the tail of heap_ keeps every node in
    // the order it left the heap, root first once done.
    int node = n;
    do {
        const int a = heap_[1];
        heap_[1] = heap_[heap_size_--];
        sift_down(1);
        const int b = heap_[1];
        heap_[--sorted_from_] = a;
        heap_[--sorted_from_] = b;
        weight_[node] = static_cast<uint16_t>(weight_[a] + weight_[b]);
        height_[node] = static_cast<uint8_t>((height_[a] >= height_[b] ? height_[a] : height_[b]) + 1);
        parent_[a] = parent_[b] = static_cast<uint16_t>(node);
        heap_[1] = node++;
        sift_down(1);
    } while (heap_size_ >= 2);
    heap_[--sorted_from_] = heap_[1];

    for (uint16_t& c : per_length_) c = 0;
    bits_[heap_[sorted_from_]] = 0;
    int clipped = 0;
    for (int h = sorted_from_ + 1; h < SLOTS; ++h) {
        const int s = heap_[h];
        int b = bits_[parent_[s]] + 1;  // parents come first in the tail
        if (b > limit) {
            b = limit;
            ++clipped;
        }
        bits_[s] = static_cast<uint8_t>(b);
        if (s > last) continue;  // a joined node
        ++per_length_[b];
        const int x = s >= extra_from ? extra[s - extra_from] : 0;
        const uint64_t w = weight_[s];
        coded_bits += w * static_cast<unsigned>(b + x);
        if (fixed_lengths != nullptr) fixed_bits += w * static_cast<unsigned>(fixed_lengths[s] + x);
    }
    if (clipped != 0) limit_lengths(limit, clipped, last, coded_bits);
    for (int h = sorted_from_; h < SLOTS; ++h) {
        const int s = heap_[h];
        if (s <= last) length[s] = bits_[s];
    }

    // Canonical codes: by length, then by symbol.
    uint16_t next[LONGEST_CODE + 1];
    uint32_t c = 0;
    for (int b = 1; b <= LONGEST_CODE; ++b) {
        c = (c + per_length_[b - 1]) << 1;
        next[b] = static_cast<uint16_t>(c);
    }
    for (int s = 0; s <= last; ++s) {
        const int len = length[s];
        if (len != 0) code[s] = static_cast<uint16_t>(reversed_bits(next[len]++, len));
    }
}

// Each pair of leaves cut to the limit makes room by moving one leaf from the deepest length
// below the limit one level down, beside the other; the lengths are then given out again, the
// longest first, to the leaves in the order they left the heap.
void CodeLengthBuilder::limit_lengths(int limit, int clipped, int last, uint64_t& coded_bits) {
    do {
        int b = limit - 1;
        while (per_length_[b] == 0) --b;
        --per_length_[b];
        per_length_[b + 1] = static_cast<uint16_t>(per_length_[b + 1] + 2);
        --per_length_[limit];
        clipped -= 2;
    } while (clipped > 0);

    int h = SLOTS;
    for (int b = limit; b != 0; --b) {
        for (int k = per_length_[b]; k != 0;) {
            const int s = heap_[--h];
            if (s > last) continue;
            if (bits_[s] != b) {
                coded_bits += (static_cast<uint64_t>(b) - bits_[s]) * weight_[s];
                bits_[s] = static_cast<uint8_t>(b);
            }
            --k;
        }
    }
}

bool BlockCoder::allocate(uint32_t largest_capacity) {
    tokens_.reset(new (std::nothrow) uint8_t[3 * size_t{largest_capacity}]);
    return tokens_ != nullptr;
}

void BlockCoder::start(uint32_t symbol_capacity, int level, int strategy) {
    token_capacity_ = 3 * symbol_capacity;
    level_ = level;
    strategy_ = strategy;
    reset_counts();
}

void BlockCoder::reset_counts() {
    std::memset(litlen_.count, 0, sizeof litlen_.count);
    std::memset(distance_.count, 0, sizeof distance_.count);
    std::memset(code_lengths_.count, 0, sizeof code_lengths_.count);
    litlen_.count[END_OF_BLOCK] = 1;
    dynamic_bits_ = 0;
    fixed_bits_ = 0;
    token_bytes_ = 0;
}

void BlockCoder::count_length_runs(const uint8_t* lengths, int last) {
    walk_length_runs(lengths, last, [this](int sym, int, int) { ++code_lengths_.count[sym]; });
}

void BlockCoder::write_length_runs(BitWriter& w, const uint8_t* lengths, int last) {
    walk_length_runs(lengths, last, [&](int sym, int extra, int extra_bits) {
        w.put_bits(code_lengths_.code[sym], code_lengths_.length[sym]);
        if (extra_bits != 0) w.put_bits(static_cast<uint32_t>(extra), extra_bits);
    });
}

// Returns the index in CODE_LENGTH_ORDER of the last length the header gives (3 at least).
int BlockCoder::build_code_length_code() {
    count_length_runs(litlen_.length, litlen_.last_used);
    count_length_runs(distance_.length, distance_.last_used);
    uint64_t unused = 0;
    builder_.build(code_lengths_, LONGEST_CODE_LENGTH_CODE, CODE_LENGTH_EXTRA_BITS, 0, nullptr, dynamic_bits_,
                   unused);
    int last = CODE_LENGTH_SYMBOLS - 1;
    while (last >= 3 && code_lengths_.length[CODE_LENGTH_ORDER[last]] == 0) --last;
    // The three counts of the header and 3 bits per code-length length.
    dynamic_bits_ += 3 * (static_cast<uint64_t>(last) + 1) + 5 + 5 + 4;
    return last;
}

void BlockCoder::write_dynamic_header(BitWriter& w, int litlen_count, int distance_count, int cl_count) {
    w.put_bits(static_cast<uint32_t>(litlen_count - 257), 5);
    w.put_bits(static_cast<uint32_t>(distance_count - 1), 5);
    w.put_bits(static_cast<uint32_t>(cl_count - 4), 4);
    for (int i = 0; i < cl_count; ++i) w.put_bits(code_lengths_.length[CODE_LENGTH_ORDER[i]], 3);
    write_length_runs(w, litlen_.length, litlen_count - 1);
    write_length_runs(w, distance_.length, distance_count - 1);
}

void BlockCoder::write_tokens(BitWriter& w, const uint8_t* litlen_length, const uint16_t* litlen_code,
                              const uint8_t* distance_length, const uint16_t* distance_code) {
    const uint8_t* t = tokens_.get();
    for (uint32_t at = 0; at < token_bytes_; at += 3) {
        uint32_t dist = t[at] | static_cast<uint32_t>(t[at + 1]) << 8;
        const uint32_t value = t[at + 2];
        if (dist == 0) {
            w.put_bits(litlen_code[value], litlen_length[value]);
            continue;
        }
        uint32_t sym = FORMAT.length_symbol[value];
        const uint32_t litlen = sym + END_OF_BLOCK + 1;
        w.put_bits(litlen_code[litlen], litlen_length[litlen]);
        if (LENGTH_EXTRA_BITS[sym] != 0) w.put_bits(value - FORMAT.length_base[sym], LENGTH_EXTRA_BITS[sym]);
        --dist;
        sym = distance_symbol(dist);
        w.put_bits(distance_code[sym], distance_length[sym]);
        if (DISTANCE_EXTRA_BITS[sym] != 0) w.put_bits(dist - FORMAT.distance_base[sym], DISTANCE_EXTRA_BITS[sym]);
    }
    w.put_bits(litlen_code[END_OF_BLOCK], litlen_length[END_OF_BLOCK]);
}

void BlockCoder::write_stored(BitWriter& w, const uint8_t* data, uint32_t len, bool last) {
    w.put_bits((FORM_STORED << 1) | (last ? 1u : 0u), 3);
    w.align();
    w.put_byte(len & 0xff);
    w.put_byte((len >> 8) & 0xff);
    w.put_byte(~len & 0xff);
    w.put_byte((~len >> 8) & 0xff);
    if (len != 0) std::memcpy(w.bytes + w.first + w.count, data, len);
    w.count += len;
}

void BlockCoder::write_empty_fixed(BitWriter& w) {
    w.put_bits(FORM_FIXED << 1, 3);
    w.put_bits(FORMAT.fixed_litlen_code[END_OF_BLOCK], FORMAT.fixed_litlen_length[END_OF_BLOCK]);
    w.settle();
}

void BlockCoder::write_block(BitWriter& w, const uint8_t* data, uint32_t len, bool last) {
    uint64_t dynamic_bytes;
    uint64_t fixed_bytes;
    int cl_last = 0;
    if (level_ > 0) {
        builder_.build(litlen_, LONGEST_CODE, LENGTH_EXTRA_BITS, END_OF_BLOCK + 1, FORMAT.fixed_litlen_length,
                       dynamic_bits_, fixed_bits_);
        builder_.build(distance_, LONGEST_CODE, DISTANCE_EXTRA_BITS, 0, FORMAT.fixed_distance_length, dynamic_bits_,
                       fixed_bits_);
        cl_last = build_code_length_code();
        // With the 3 header bits, rounded up to bytes.
        dynamic_bytes = (dynamic_bits_ + 3 + 7) >> 3;
        fixed_bytes = (fixed_bits_ + 3 + 7) >> 3;
        if (fixed_bytes <= dynamic_bytes || strategy_ == STRATEGY_FIXED_CODES) dynamic_bytes = fixed_bytes;
    } else {
        dynamic_bytes = fixed_bytes = uint64_t{len} + 5;
    }
    const uint32_t last_bit = last ? 1 : 0;
    if (uint64_t{len} + 4 <= dynamic_bytes && data != nullptr) {
        write_stored(w, data, len, last);
    } else if (fixed_bytes == dynamic_bytes) {
        w.put_bits((FORM_FIXED << 1) | last_bit, 3);
        write_tokens(w, FORMAT.fixed_litlen_length, FORMAT.fixed_litlen_code, FORMAT.fixed_distance_length,
                     FORMAT.fixed_distance_code);
    } else {
        w.put_bits((FORM_DYNAMIC << 1) | last_bit, 3);
        write_dynamic_header(w, litlen_.last_used + 1, distance_.last_used + 1, cl_last + 1);
        write_tokens(w, litlen_.length, litlen_.code, distance_.length, distance_.code);
    }
    reset_counts();
    if (last) w.align();
}

}  // namespace compat_deflate
