// deflate_reconstruct.cpp - analysis of a deflate stream into decoded data and corrections, and
// the rebuild from them
#include "codecs/deflate_reconstruct.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t FORMAT_VERSION = 1;
// Tokens from the stream's start on which the candidate models are compared.
constexpr size_t SAMPLE_TOKENS = 65536;

enum BlockFlag : uint8_t {
    FLAG_FINAL = 4,
    FLAG_HEADER_PREDICTED = 8,
    FLAG_PADDED = 16,  // stored block whose padding bits are not all zero
};

enum CorrectionKind : uint8_t {
    FIX_LITERAL = 0,         // a literal where the model put a match
    FIX_MATCH = 1,           // length byte, distance
    FIX_LENGTH = 2,          // the model's distance, another length
    FIX_LONG_258 = 3,        // length 258 written in its long form, distance
};

enum TailFlag : uint8_t { TAIL_ADLER = 1 };

void put_varint(std::vector<uint8_t>& v, size_t x) {
    while (x >= 0x80) {
        v.push_back(static_cast<uint8_t>(x | 0x80));
        x >>= 7;
    }
    v.push_back(static_cast<uint8_t>(x));
}

struct ByteSource {
    const uint8_t* p;
    size_t len;
    size_t at = 0;
    bool bad = false;

    uint8_t byte() {
        if (at >= len) {
            bad = true;
            return 0;
        }
        return p[at++];
    }
    size_t varint() {
        size_t x = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            const uint8_t b = byte();
            x |= size_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return x;
        }
        bad = true;
        return 0;
    }
    const uint8_t* bytes(size_t n) {
        if (n > len - at) {
            bad = true;
            return nullptr;
        }
        const uint8_t* r = p + at;
        at += n;
        return r;
    }
};

uint32_t adler_of(const uint8_t* data, size_t n) {
    uLong a = adler32(0, nullptr, 0);
    while (n > 0) {
        const uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        a = adler32(a, data, chunk);
        data += chunk;
        n -= chunk;
    }
    return static_cast<uint32_t>(a);
}

bool same_token(DeflateToken a, DeflateToken b) { return a.len == b.len && a.dist == b.dist; }

DeflateReconstructResult from_parse(DeflateParseResult r) {
    switch (r) {
    case DEFLATE_PARSE_OK:
    case DEFLATE_PARSE_END: return RECONSTRUCT_OK;
    case DEFLATE_PARSE_BAD: return RECONSTRUCT_NOT_DEFLATE;
    case DEFLATE_PARSE_TOO_LARGE: return RECONSTRUCT_TOO_LARGE;
    case DEFLATE_PARSE_NO_MEMORY: return RECONSTRUCT_NO_MEMORY;
    }
    return RECONSTRUCT_NOT_DEFLATE;
}

}  // namespace

size_t DeflateReconstructor::mispredictions(const DeflateModel& m, const uint8_t* data, size_t n, size_t give_up) {
    if (!matcher_.start(m, data, n)) return SIZE_MAX;
    size_t wrong = 0;
    for (const DeflateToken t : sample_) {
        if (!same_token(matcher_.predict(), t) && ++wrong >= give_up) break;
        matcher_.accept(t);
    }
    return wrong;
}

DeflateModel DeflateReconstructor::choose_model(const uint8_t* data, size_t n, uint8_t window_bits, bool window_known) {
    DeflateModel best = deflate_level_model(6, window_bits);
    size_t best_wrong = SIZE_MAX;
    auto consider = [&](const DeflateModel& m) {
        if (best_wrong == 0) return;
        const size_t w = mispredictions(m, data, n, best_wrong);
        if (w < best_wrong) {
            best_wrong = w;
            best = m;
        }
    };
    if (!window_known) {
        // The smallest window that allows the sample's farthest match, and every larger one.
        uint32_t far = 0;
        for (const DeflateToken t : sample_)
            if (t.len != 0) far = std::max<uint32_t>(far, t.dist);
        uint8_t smallest = 9;
        while (smallest < 15 && (1u << smallest) - 262 < far) ++smallest;
        for (uint8_t w = 15; w >= smallest; --w) {
            DeflateModel m = deflate_level_model(6, w, std::min<uint8_t>(15, static_cast<uint8_t>(w)));
            consider(m);
            m.hash_bits = 15;
            consider(m);
        }
        window_bits = best.window_bits;
    }
    for (unsigned level : {6u, 9u, 1u, 2u, 3u, 4u, 5u, 7u, 8u})
        consider(deflate_level_model(level, window_bits, best.hash_bits));
    const DeflateModel level = best;
    for (uint8_t hash_bits = 8; hash_bits <= 16; ++hash_bits) {
        DeflateModel m = level;
        m.hash_bits = hash_bits;
        if (hash_bits != level.hash_bits) consider(m);
    }
    if (level.kind == MATCHER_LAZY) {
        DeflateModel m = best;
        m.filtered = true;
        consider(m);
    }
    for (DeflateMatcherKind kind : {MATCHER_RUNS, MATCHER_LITERALS}) {
        DeflateModel m = deflate_level_model(6, window_bits);
        m.kind = kind;
        consider(m);
    }
    return best;
}

DeflateReconstructResult DeflateReconstructor::analyse(const uint8_t* in, size_t in_len, DeflateWrapping wrapping,
                                                       size_t max_corrections, std::vector<uint8_t>& decoded,
                                                       std::vector<uint8_t>& corrections) {
    decoded.clear();
    corrections.clear();
    try {
        size_t head = 0;
        uint8_t window_bits = 15;
        if (wrapping == DEFLATE_ZLIB) {
            if (in_len < 2 || (in[0] & 15) != 8 || (in[0] >> 4) > 7 || ((in[0] << 8) | in[1]) % 31 != 0 ||
                (in[1] & 0x20))
                return RECONSTRUCT_NOT_DEFLATE;
            head = 2;
            window_bits = static_cast<uint8_t>(std::max(9, (in[0] >> 4) + 8));
        } else if (wrapping != DEFLATE_RAW) {
            return RECONSTRUCT_NOT_DEFLATE;
        }
        // First pass: the decoded data (which the matcher looks ahead into) and the sample.
        sample_.clear();
        bool sampling = true;
        DeflateReader reader(in + head, in_len - head, decoded);
        DeflateParseResult r;
        while ((r = reader.next_block(block_)) == DEFLATE_PARSE_OK) {
            if (block_.type == DEFLATE_STORED) sampling = false;
            if (!sampling) continue;
            const size_t take = std::min(block_.tokens.size(), SAMPLE_TOKENS - sample_.size());
            sample_.insert(sample_.end(), block_.tokens.begin(), block_.tokens.begin() + static_cast<long>(take));
            sampling = sample_.size() < SAMPLE_TOKENS;
        }
        if (r != DEFLATE_PARSE_END) return from_parse(r);
        if (decoded.size() >= 0xFFFFFFF0u) return RECONSTRUCT_TOO_LARGE;
        model_ = choose_model(decoded.data(), decoded.size(), window_bits, wrapping == DEFLATE_ZLIB);
        const DeflateReconstructResult d =
            describe(in, in_len, head, wrapping, max_corrections, decoded, corrections);
        if (d != RECONSTRUCT_OK) return d;
        const DeflateReconstructResult b =
            rebuild(decoded.data(), decoded.size(), corrections.data(), corrections.size(), check_);
        if (b == RECONSTRUCT_NO_MEMORY) return b;
        if (b != RECONSTRUCT_OK || check_.size() != in_len || std::memcmp(check_.data(), in, in_len) != 0)
            return RECONSTRUCT_UNVERIFIED;
        return RECONSTRUCT_OK;
    } catch (const std::bad_alloc&) {
        return RECONSTRUCT_NO_MEMORY;
    }
}

DeflateReconstructResult DeflateReconstructor::describe(const uint8_t* in, size_t in_len, size_t head,
                                                        DeflateWrapping wrapping, size_t max_corrections,
                                                        std::vector<uint8_t>& decoded,
                                                        std::vector<uint8_t>& corrections) {
    const uint8_t* data = decoded.data();
    const size_t n = decoded.size();
    std::vector<uint8_t>& c = corrections;
    c.push_back(FORMAT_VERSION);
    c.push_back(wrapping);
    c.insert(c.end(), in, in + head);
    c.push_back(model_.kind);
    c.push_back(model_.window_bits);
    c.push_back(model_.hash_bits);
    c.push_back(model_.filtered ? 1 : 0);
    for (uint16_t v : {model_.good, model_.lazy, model_.nice, model_.chain}) put_varint(c, v);

    DeflateReader reader(in + head, in_len - head, decoded);
    reader.replay();
    if (!matcher_.start(model_, data, n)) return RECONSTRUCT_NO_MEMORY;
    std::vector<uint8_t> predicted_header;
    DeflateParseResult r;
    while ((r = reader.next_block(block_)) == DEFLATE_PARSE_OK) {
        const DeflateBlock& b = block_;
        uint8_t flags = b.type;
        if (b.final) flags |= FLAG_FINAL;
        if (b.type == DEFLATE_STORED) {
            if (b.pad_bits) flags |= FLAG_PADDED;
            c.push_back(flags);
            put_varint(c, b.decoded_end - b.decoded_begin);
            if (b.pad_bits) c.push_back(b.pad_bits);
            matcher_.skip(b.decoded_end - b.decoded_begin);
            continue;
        }
        bool header_predicted = false;
        if (b.type == DEFLATE_DYNAMIC) {
            predicted_header.clear();
            const size_t bits = deflate_predict_header(b.tokens, predicted_header);
            header_predicted = bits == b.header_bit_count && predicted_header == b.header_bits;
            if (header_predicted) flags |= FLAG_HEADER_PREDICTED;
        }
        c.push_back(flags);
        put_varint(c, b.tokens.size());
        if (b.type == DEFLATE_DYNAMIC && !header_predicted) {
            put_varint(c, b.header_bit_count);
            c.insert(c.end(), b.header_bits.begin(), b.header_bits.end());
        }
        block_corrections_.clear();
        size_t fixes = 0;
        size_t since = 0;
        for (const DeflateToken t : b.tokens) {
            const DeflateToken p = matcher_.predict();
            matcher_.accept(t);
            if (same_token(p, t)) {
                ++since;
                continue;
            }
            std::vector<uint8_t>& f = block_corrections_;
            put_varint(f, since);
            since = 0;
            ++fixes;
            if (t.len == 0) {
                f.push_back(FIX_LITERAL);
            } else if (t.len == DEFLATE_LEN_258_LONG) {
                f.push_back(FIX_LONG_258);
                put_varint(f, t.dist);
            } else if (p.len != 0 && p.dist == t.dist) {
                f.push_back(FIX_LENGTH);
                f.push_back(static_cast<uint8_t>(t.len - 3));
            } else {
                f.push_back(FIX_MATCH);
                f.push_back(static_cast<uint8_t>(t.len - 3));
                put_varint(f, t.dist);
            }
        }
        put_varint(c, fixes);
        c.insert(c.end(), block_corrections_.begin(), block_corrections_.end());
        if (c.size() > max_corrections) return RECONSTRUCT_NOT_WORTH_IT;
    }
    if (r != DEFLATE_PARSE_END) return from_parse(r);
    c.push_back(reader.end_pad_bits());
    size_t tail = head + reader.tail_offset();
    uint8_t tail_flags = 0;
    if (wrapping == DEFLATE_ZLIB && in_len - tail >= 4) {
        const uint32_t a = adler_of(data, n);
        const uint8_t* t = in + tail;
        if ((uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3]) == a) {
            tail_flags |= TAIL_ADLER;
            tail += 4;
        }
    }
    c.push_back(tail_flags);
    put_varint(c, in_len - tail);
    c.insert(c.end(), in + tail, in + in_len);
    return c.size() > max_corrections ? RECONSTRUCT_NOT_WORTH_IT : RECONSTRUCT_OK;
}

DeflateReconstructResult DeflateReconstructor::rebuild(const uint8_t* decoded, size_t decoded_len,
                                                       const uint8_t* corrections, size_t corrections_len,
                                                       std::vector<uint8_t>& out) {
    out.clear();
    try {
        ByteSource s{corrections, corrections_len};
        if (s.byte() != FORMAT_VERSION) return RECONSTRUCT_CORRUPT;
        const uint8_t wrapping = s.byte();
        if (wrapping == DEFLATE_ZLIB) {
            const uint8_t* h = s.bytes(2);
            if (!h) return RECONSTRUCT_CORRUPT;
            out.insert(out.end(), h, h + 2);
        } else if (wrapping != DEFLATE_RAW) {
            return RECONSTRUCT_CORRUPT;
        }
        DeflateModel m;
        m.kind = static_cast<DeflateMatcherKind>(s.byte());
        m.window_bits = s.byte();
        m.hash_bits = s.byte();
        const uint8_t filtered = s.byte();
        m.filtered = filtered == 1;
        size_t fields[4];
        for (size_t& f : fields) f = s.varint();
        if (s.bad || filtered > 1 || fields[0] > 0xFFFF || fields[1] > 0xFFFF || fields[2] > 0xFFFF ||
            fields[3] > 0xFFFF)
            return RECONSTRUCT_CORRUPT;
        m.good = static_cast<uint16_t>(fields[0]);
        m.lazy = static_cast<uint16_t>(fields[1]);
        m.nice = static_cast<uint16_t>(fields[2]);
        m.chain = static_cast<uint16_t>(fields[3]);
        if (!deflate_model_valid(m)) return RECONSTRUCT_CORRUPT;
        if (!matcher_.start(m, decoded, decoded_len)) return RECONSTRUCT_NO_MEMORY;

        const size_t head = out.size();
        DeflateBitWriter w(out);
        DeflateBlock& b = block_;
        size_t pos = 0;
        for (bool final = false; !final;) {
            const uint8_t flags = s.byte();
            if (s.bad || (flags & 3) == 3 || (flags & ~31u)) return RECONSTRUCT_CORRUPT;
            b.type = static_cast<DeflateBlockType>(flags & 3);
            b.final = final = (flags & FLAG_FINAL) != 0;
            b.tokens.clear();
            if (b.type == DEFLATE_STORED) {
                const size_t len = s.varint();
                b.pad_count = static_cast<uint8_t>((8 - ((w.bit_position() - head * 8 + 3) & 7)) & 7);
                b.pad_bits = (flags & FLAG_PADDED) ? s.byte() : 0;
                if (s.bad || len > 0xFFFF || len > decoded_len - pos || b.pad_bits >> b.pad_count ||
                    (b.pad_bits == 0 && (flags & FLAG_PADDED)))
                    return RECONSTRUCT_CORRUPT;
                b.decoded_begin = pos;
                b.decoded_end = pos += len;
                matcher_.skip(len);
                deflate_write_block(w, b, decoded);
                continue;
            }
            const size_t count = s.varint();
            if (s.bad || count > DEFLATE_MAX_BLOCK_TOKENS || (b.type == DEFLATE_FIXED && (flags & FLAG_HEADER_PREDICTED)))
                return RECONSTRUCT_CORRUPT;
            const bool header_predicted = (flags & FLAG_HEADER_PREDICTED) != 0;
            if (b.type == DEFLATE_DYNAMIC && !header_predicted) {
                b.header_bit_count = s.varint();
                if (b.header_bit_count > 8 * 1024) return RECONSTRUCT_CORRUPT;
                const uint8_t* bits = s.bytes((b.header_bit_count + 7) / 8);
                if (!bits) return RECONSTRUCT_CORRUPT;
                b.header_bits.assign(bits, bits + (b.header_bit_count + 7) / 8);
            }
            size_t fixes = s.varint();
            size_t next_fix = fixes ? s.varint() : SIZE_MAX;
            for (size_t i = 0; i < count; ++i) {
                if (s.bad || pos >= decoded_len) return RECONSTRUCT_CORRUPT;
                DeflateToken t = matcher_.predict();
                if (next_fix == 0) {
                    const uint8_t kind = s.byte();
                    const DeflateToken predicted = t;
                    if (kind == FIX_LITERAL) {
                        t = {0, decoded[pos]};
                    } else if (kind == FIX_LENGTH) {
                        if (predicted.len == 0) return RECONSTRUCT_CORRUPT;
                        t = {static_cast<uint16_t>(s.byte() + 3), predicted.dist};
                    } else if (kind == FIX_MATCH) {
                        const unsigned len = s.byte() + 3u;
                        t = {static_cast<uint16_t>(len), static_cast<uint16_t>(std::min<size_t>(s.varint(), 0xFFFF))};
                    } else if (kind == FIX_LONG_258) {
                        t = {DEFLATE_LEN_258_LONG, static_cast<uint16_t>(std::min<size_t>(s.varint(), 0xFFFF))};
                    } else {
                        return RECONSTRUCT_CORRUPT;
                    }
                    if (t.len != 0) {
                        const size_t len = deflate_token_length(t);
                        if (t.dist == 0 || t.dist > 32768 || t.dist > pos || len > decoded_len - pos) return RECONSTRUCT_CORRUPT;
                        for (size_t k = 0; k < len; ++k)
                            if (decoded[pos + k] != decoded[pos - t.dist + k]) return RECONSTRUCT_CORRUPT;
                    }
                    if (same_token(t, predicted)) return RECONSTRUCT_CORRUPT;
                    next_fix = --fixes ? s.varint() : SIZE_MAX;
                } else if (next_fix != SIZE_MAX) {
                    --next_fix;
                }
                matcher_.accept(t);
                b.tokens.push_back(t);
                pos += deflate_token_length(t);
            }
            if (s.bad || fixes != 0) return RECONSTRUCT_CORRUPT;
            if (b.type == DEFLATE_DYNAMIC) {
                if (header_predicted) {
                    b.header_bits.clear();
                    b.header_bit_count = deflate_predict_header(b.tokens, b.header_bits);
                }
                if (deflate_header_lengths(b.header_bits, b.header_bit_count, b.lit_lengths, b.dist_lengths) !=
                    DEFLATE_PARSE_OK)
                    return RECONSTRUCT_CORRUPT;
            } else {
                deflate_fixed_lengths(b.lit_lengths, b.dist_lengths);
            }
            if (!deflate_tokens_codable(b)) return RECONSTRUCT_CORRUPT;
            deflate_write_block(w, b, decoded);
        }
        if (pos != decoded_len) return RECONSTRUCT_CORRUPT;
        const uint8_t pad = s.byte();
        const unsigned pad_count = static_cast<unsigned>((8 - (w.bit_position() & 7)) & 7);
        if (pad >> pad_count) return RECONSTRUCT_CORRUPT;
        w.put(pad, pad_count);
        w.flush();
        const uint8_t tail_flags = s.byte();
        if (tail_flags & ~uint8_t(TAIL_ADLER) || ((tail_flags & TAIL_ADLER) && wrapping != DEFLATE_ZLIB))
            return RECONSTRUCT_CORRUPT;
        if (tail_flags & TAIL_ADLER) {
            const uint32_t a = adler_of(decoded, decoded_len);
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(a >> shift));
        }
        const size_t tail_len = s.varint();
        const uint8_t* tail = s.bytes(tail_len);
        if (s.bad || s.at != corrections_len) return RECONSTRUCT_CORRUPT;
        out.insert(out.end(), tail, tail + tail_len);
        return RECONSTRUCT_OK;
    } catch (const std::bad_alloc&) {
        return RECONSTRUCT_NO_MEMORY;
    }
}
