// deflate/optimal.cpp - the least-cost parse of a block under its code lengths, and the coding
// of a block's tokens as their ranks in it
//
// The parse runs backwards over a block: the cost of the cheapest path from each position to
// the block's end, over the nearest match of every length the chains give. Its links let a
// search pass over runs of chain entries that share the same prefix, so that long runs of near
// matches (image rows) cost little.
#include "codecs/deflate/optimal.h"

#include <algorithm>
#include <cstring>

#include "codecs/deflate/predict.h"

namespace {

constexpr uint32_t MIN_MATCH = 3;
constexpr uint32_t MAX_MATCH = 258;
constexpr size_t WINDOW = 32768;
constexpr unsigned HASH_BITS = 16;
constexpr uint32_t LONG_MATCH = 8;
// The price of a symbol that the block before did not code, for deflaters that price by it.
constexpr uint8_t PRIOR_UNUSED = 12;
// A symbol without a code: any path through it costs more than every codable one.
constexpr uint32_t NO_CODE = 1u << 24;
// Costs are counted in sixteenths of a bit, for prices that are not whole bits.
constexpr uint32_t BIT = 16;
constexpr uint32_t COST_CAP = 0xF0000000u;

const uint16_t LEN_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

unsigned dist_code(uint32_t dist) {
    const uint32_t d1 = dist - 1;
    if (d1 < 4) return d1;
    unsigned lg = 31;
    while (!(d1 >> lg)) --lg;
    return 2 * lg + ((d1 >> (lg - 1)) & 1);
}

// Eight bytes at a time; the first differing byte of a word is its lowest (little-endian).
uint32_t common_length(const uint8_t* a, const uint8_t* b, uint32_t max) {
    uint32_t n = 0;
    for (uint64_t x, y; n + 8 <= max; n += 8) {
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) return n + static_cast<uint32_t>(__builtin_ctzll(x ^ y) / 8);
    }
    while (n < max && a[n] == b[n]) ++n;
    return n;
}

// How many of the bytes before at, up to max, equal the byte at at.
uint32_t equal_before(const uint8_t* at, uint32_t max) {
    const uint64_t all = 0x0101010101010101u * at[0];
    uint32_t n = 0;
    for (uint64_t x; n + 8 <= max; n += 8) {
        std::memcpy(&x, at - n - 8, 8);
        if (x != all) return n + static_cast<uint32_t>(__builtin_clzll(x ^ all) / 8);
    }
    while (n < max && at[-1 - static_cast<ptrdiff_t>(n)] == at[0]) ++n;
    return n;
}

// The shortest length with the same code as each.
const struct LenCodeFirst {
    uint16_t v[MAX_MATCH + 1];
    LenCodeFirst() : v() {
        for (uint32_t len = MIN_MATCH, code = 0; len <= MAX_MATCH; ++len) {
            while (code + 1 < 28 && LEN_BASE[code + 1] <= len) ++code;
            v[len] = static_cast<uint16_t>(len == MAX_MATCH ? MAX_MATCH : LEN_BASE[code]);
        }
    }
    uint16_t operator[](uint32_t len) const { return v[len]; }
} LEN_CODE_FIRST;

// The minima over spans of 1, 2, .., 128 positions, for the next AHEAD positions: enough for
// the lengths of a match.
constexpr unsigned SPAN_LEVELS = 8;
constexpr size_t AHEAD = 512;

unsigned span_level(uint32_t width) { return 31u - static_cast<unsigned>(__builtin_clz(width)); }

uint32_t add_cost(uint32_t a, uint32_t b) { return std::min<uint32_t>(COST_CAP, a + b); }

uint32_t code_cost(uint8_t length) { return length ? length * BIT : NO_CODE; }

unsigned margin_bucket(unsigned margin) {
    static const unsigned EDGES[7] = {0, 1, 2, 3, 5, 8, 15};
    unsigned b = 0;
    while (b < 7 && margin > EDGES[b]) ++b;
    return b;
}

}  // namespace

namespace {

const uint8_t PRECODE_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The parts of a dynamic header besides the code lengths' run-length coding.
struct HeaderShape {
    unsigned hlit = 0, hdist = 0, hclen = 0;  // as the fields say: less 257, 1 and 4
    uint8_t precode[19] = {};                 // code-length code lengths, by symbol
};

bool read_shape(const std::vector<uint8_t>& bits, size_t bit_count, HeaderShape& h) {
    size_t at = 0;
    auto take = [&](unsigned count) {
        uint32_t v = 0;
        for (unsigned i = 0; i < count; ++i, ++at) v |= uint32_t((bits[at / 8] >> (at % 8)) & 1) << i;
        return v;
    };
    if (bit_count < 14) return false;
    h.hlit = take(5);
    h.hdist = take(5);
    h.hclen = take(4);
    if (bit_count < 14 + 3 * (h.hclen + 4)) return false;
    for (unsigned i = 0; i < 19; ++i) h.precode[PRECODE_ORDER[i]] = static_cast<uint8_t>(i < h.hclen + 4 ? take(3) : 0);
    return true;
}

// How the code lengths are run-length coded. Form 0 is zlib's: each table alone, a run of a
// nonzero length cut at 7 (6 after the same length), its first one plain unless the run before
// had it too. Forms 1..16 are greedy (runs as long as the symbols allow, leftovers plain):
// 1..8 over both tables as one sequence, 9..16 over each alone; (form - 1) % 8 says which of
// the repeat symbols 16, 17, 18 (bits 0, 1, 2) are used.
constexpr unsigned HEADER_FORMS = 17;

template <typename Emit>
void zlib_runs(const uint8_t* a, unsigned n, Emit emit) {
    int before = -1;
    for (unsigned i = 0; i < n;) {
        const unsigned v = a[i];
        const unsigned cap = v == 0 ? 138u : int(v) == before ? 6u : 7u;
        unsigned run = 1;
        while (i + run < n && run < cap && a[i + run] == v) ++run;
        const unsigned least = v == 0 || int(v) == before ? 3u : 4u;
        if (run < least) {
            for (unsigned k = 0; k < run; ++k) emit(v, 0u, 0u);
        } else if (v == 0) {
            if (run <= 10)
                emit(17u, run - 3, 3u);
            else
                emit(18u, run - 11, 7u);
        } else {
            unsigned rest = run;
            if (int(v) != before) {
                emit(v, 0u, 0u);
                --rest;
            }
            emit(16u, rest - 3, 2u);
        }
        before = static_cast<int>(v);
        i += run;
    }
}

template <typename Emit>
void greedy_runs(const uint8_t* a, unsigned n, unsigned repeats, Emit emit) {
    for (unsigned i = 0; i < n;) {
        const unsigned v = a[i];
        unsigned run = 1;
        while (i + run < n && a[i + run] == v) ++run;
        i += run;
        if (v == 0) {
            for (; (repeats & 4) && run >= 11; run -= std::min(run, 138u)) emit(18u, std::min(run, 138u) - 11, 7u);
            for (; (repeats & 2) && run >= 3; run -= std::min(run, 10u)) emit(17u, std::min(run, 10u) - 3, 3u);
        }
        // Zeros too, when what is left of their run is long enough.
        if ((repeats & 1) && run >= 4) {
            emit(v, 0u, 0u);
            for (--run; run >= 3; run -= std::min(run, 6u)) emit(16u, std::min(run, 6u) - 3, 2u);
        }
        for (; run > 0; --run) emit(v, 0u, 0u);
    }
}

// The header of the given shape and form for the code lengths; 0 when the precode lacks a
// symbol that the form needs.
size_t write_header(const uint8_t lit_lengths[288], const uint8_t dist_lengths[32], const HeaderShape& h,
                    unsigned form, std::vector<uint8_t>& out) {
    uint16_t codes[19];
    if (!deflate_canonical_codes(h.precode, 19, codes)) return 0;
    uint8_t all[286 + 32];
    const unsigned nlit = h.hlit + 257, ndist = h.hdist + 1;
    if (nlit > 286 || ndist > 30) return 0;
    std::memcpy(all, lit_lengths, nlit);
    std::memcpy(all + nlit, dist_lengths, ndist);
    out.clear();
    DeflateBitWriter w(out);
    w.put(h.hlit, 5);
    w.put(h.hdist, 5);
    w.put(h.hclen, 4);
    for (unsigned i = 0; i < h.hclen + 4; ++i) w.put(h.precode[PRECODE_ORDER[i]], 3);
    bool ok = true;
    auto emit = [&](unsigned sym, unsigned extra, unsigned extra_bits) {
        if (!h.precode[sym]) ok = false;
        w.put(codes[sym], h.precode[sym]);
        if (extra_bits) w.put(extra, extra_bits);
    };
    if (form == 0) {
        zlib_runs(all, nlit, emit);
        zlib_runs(all + nlit, ndist, emit);
    } else if (form <= 8) {
        greedy_runs(all, nlit + ndist, form - 1, emit);
    } else {
        greedy_runs(all, nlit, form - 9, emit);
        greedy_runs(all + nlit, ndist, form - 9, emit);
    }
    const size_t bits = w.bit_position();
    w.flush();
    return ok ? bits : 0;
}

}  // namespace

bool deflate_optimal_params_valid(const DeflateOptimalParams& p) {
    // No deflater measured searches deeper; a deeper search would only let damaged corrections
    // cost time.
    return p.nice >= MIN_MATCH && p.nice <= MAX_MATCH && p.depth >= 1 && p.depth <= 4096;
}

uint32_t DeflateOptimalParser::compare(const uint8_t* a, const uint8_t* b, uint32_t max) const {
    const uint32_t n = common_length(a, b, max);
    work_ += n >> 3;
    return n;
}

// Candidates are ordered by their cost to the block's end, then by the tie rule.
uint64_t DeflateOptimalParser::key(uint32_t len, uint32_t cost) const {
    const uint32_t order = params_.prefer_long ? MAX_MATCH + 1 - len : len;
    return uint64_t(cost) << 16 | order;
}

void DeflateOptimalParser::plan(const uint8_t* data, size_t begin, size_t end, const uint8_t lit_lengths[288],
                                const uint8_t dist_lengths[32], const DeflateOptimalParams& params) {
    uint32_t lit[286], dist[30];
    for (unsigned i = 0; i < 286; ++i) lit[i] = code_cost(lit_lengths[i]);
    for (unsigned i = 0; i < 30; ++i) dist[i] = code_cost(dist_lengths[i]);
    plan_priced(data, begin, end, lit, dist, params);
}

void DeflateOptimalParser::plan_priced(const uint8_t* data, size_t begin, size_t end, const uint32_t lit_prices[286],
                                       const uint32_t dist_prices[30], const DeflateOptimalParams& params) {
    data_ = data;
    begin_ = begin;
    end_ = end;
    params_ = params;
    win_ = begin > WINDOW ? begin - WINDOW : 0;
    for (unsigned i = 0; i < 256; ++i) lit_cost_[i] = lit_prices[i];
    for (uint32_t len = MIN_MATCH, code = 0; len <= MAX_MATCH; ++len) {
        while (code + 1 < 29 && LEN_BASE[code + 1] <= len) ++code;
        // 258 has a code of its own; 227 + 31 in code 284 is its long form.
        const unsigned c = len == MAX_MATCH ? 28 : std::min(code, 27u);
        len_cost_[len] = add_cost(lit_prices[257 + c], LEN_EXTRA[c] * BIT);
    }
    for (unsigned c = 0; c < 30; ++c) dist_code_cost_[c] = add_cost(dist_prices[c], (c < 4 ? 0 : c / 2 - 1) * BIT);

    // Chains over the window and the block, every position in them; a stream's blocks add to
    // the chains of the blocks before, so that each position is inserted once.
    if (fresh_ || data != chain_data_ || begin < chained_begin_) {
        for (Chain& ch : chains_) {
            ch.head.assign(size_t(1) << HASH_BITS, 0);
            ch.prev.clear();
            ch.links.clear();
            ch.inserted = ch.linked = win_;
        }
        base_ = win_;
        chain_data_ = data;
        fresh_ = false;
    } else if (win_ - base_ >= 2 * WINDOW) {
        // What lies before the window is no longer reached: dropped now and then, not per block.
        // After a long stored block the window may start beyond all the chains hold.
        const size_t drop = std::min(win_ - base_, chains_[0].prev.size());
        const size_t keep = chains_[0].prev.size() - drop;
        for (Chain& ch : chains_) {
            std::memmove(ch.prev.data(), ch.prev.data() + drop, keep * sizeof(uint32_t));
            ch.prev.resize(keep);
            const size_t links = ch.links.size() > drop ? ch.links.size() - drop : 0;
            std::memmove(ch.links.data(), ch.links.data() + (ch.links.size() - links), links * sizeof(Link));
            ch.links.resize(links);
            ch.inserted = std::max(ch.inserted, win_);
            ch.linked = std::max(ch.linked, win_);
        }
        base_ = win_;
    }
    chained_begin_ = begin;
    for (Chain& ch : chains_)
        if (end > base_ + ch.prev.size()) ch.prev.resize(end - base_, 0);
    Chain& short_chain = chains_[0];
    for (size_t p = short_chain.inserted; p + MIN_MATCH <= end; ++p) {
        const uint32_t v = uint32_t(data[p]) | uint32_t(data[p + 1]) << 8 | uint32_t(data[p + 2]) << 16;
        const uint32_t h = (v * 0x9E3779B1u) >> (32 - HASH_BITS);
        short_chain.prev[p - base_] = short_chain.head[h];
        short_chain.head[h] = static_cast<uint32_t>(p + 1);
        short_chain.inserted = p + 1;
    }
    Chain& long_chain = chains_[1];
    for (size_t p = long_chain.inserted; p + LONG_MATCH <= end; ++p) {
        uint64_t v;
        std::memcpy(&v, data + p, 8);
        const size_t h = static_cast<size_t>((v * 0x9E3779B97F4A7C15u) >> (64 - HASH_BITS));
        long_chain.prev[p - base_] = long_chain.head[h];
        long_chain.head[h] = static_cast<uint32_t>(p + 1);
        long_chain.inserted = p + 1;
    }
    for (Chain& ch : chains_) link_through(ch, end >= MAX_MATCH ? std::min(ch.inserted, end - MAX_MATCH) : 0);
    no_match_.assign(end - begin, 0);
    Step steps[MAX_MATCH];
    if (params.skip_long) {
        for (size_t p = begin; p < end; ++p) {
            if (no_match_[p - begin]) continue;
            const unsigned k = find_steps(p, steps);
            const uint32_t longest = k ? steps[k - 1].len : 0;
            if (longest >= params.nice)
                for (size_t q = p + 1; q < p + longest; ++q) no_match_[q - begin] = 1;
        }
    }
    cost_.assign(end - begin + 1, 0);
    choice_.resize(end - begin);
    // The lengths of one code cost the same: of them the one whose rest costs least wins (the
    // shortest on ties), found among the next positions' costs kept as minima of spans.
    const size_t last = end - begin;
    ahead_.resize(SPAN_LEVELS * AHEAD);
    auto at = [&](unsigned level, size_t r) -> uint64_t& { return ahead_[level * AHEAD + (r & (AHEAD - 1))]; };
    auto keep = [&](size_t r) {
        at(0, r) = uint64_t(cost_[r]) << 32 | r;
        for (unsigned level = 1; level < SPAN_LEVELS && r + (size_t(1) << level) - 1 <= last; ++level)
            at(level, r) = std::min(at(level - 1, r), at(level - 1, r + (size_t(1) << (level - 1))));
    };
    auto least = [&](size_t from, size_t to) {
        const unsigned level = span_level(static_cast<uint32_t>(to - from + 1));
        return std::min(at(level, from), at(level, to + 1 - (size_t(1) << level)));
    };
    // The cheapest price of a length up to each.
    uint32_t len_floor[MAX_MATCH + 1];
    for (uint32_t len = MIN_MATCH; len <= MAX_MATCH; ++len)
        len_floor[len] = len == MIN_MATCH ? len_cost_[len] : std::min(len_floor[len - 1], len_cost_[len]);
    uint32_t dist_floor[MAX_MATCH];
    keep(last);
    for (size_t p = end; p-- > begin;) {
        const size_t r = p - begin;
        const uint32_t literal = add_cost(lit_cost_[data[p]], cost_[r + 1]);
        DeflateToken chosen{0, data[p]};
        const unsigned k = no_match_[r] ? 0 : find_steps(p, steps);
        for (unsigned s = 0; s < k; ++s)
            dist_floor[s] = std::min(s ? dist_floor[s - 1] : NO_CODE * 2, dist_code_cost_[dist_code(steps[s].dist)]);
        // Longest first, ties to the shorter; done once nothing shorter can cost as little.
        uint32_t best = UINT32_MAX;
        for (unsigned s = k; s-- > 0;) {
            const uint32_t dc = dist_code_cost_[dist_code(steps[s].dist)];
            const uint32_t lowest = s ? steps[s - 1].len + 1u : MIN_MATCH;
            uint32_t len = steps[s].len;
            for (;;) {
                const uint32_t from = std::max<uint32_t>(lowest, LEN_CODE_FIRST[len]);
                const uint64_t m = least(r + from, r + len);
                const uint32_t c = add_cost(add_cost(len_cost_[from], dc), static_cast<uint32_t>(m >> 32));
                if (c <= best) {
                    best = c;
                    chosen = {static_cast<uint16_t>(static_cast<uint32_t>(m) - r), steps[s].dist};
                }
                if (from == MIN_MATCH) break;
                const uint32_t floor = add_cost(add_cost(len_floor[from - 1], dist_floor[s]),
                                                static_cast<uint32_t>(least(r + MIN_MATCH, r + from - 1) >> 32));
                if (floor > best) break;
                len = from - 1;
                if (len < lowest) break;
            }
            if (s > 0 && add_cost(add_cost(len_floor[lowest - 1], dist_floor[s - 1]),
                                  static_cast<uint32_t>(least(r + MIN_MATCH, r + lowest - 1) >> 32)) > best)
                break;
        }
        if (best >= literal) chosen = {0, data[p]};
        cost_[r] = std::min(best, literal);
        choice_[r] = chosen;
        keep(r);
    }
}

// Positions up to limit get their links. Two strings that share more with a third than it
// shares with a fourth share with the fourth what the third does; the link says where on the
// chain that ends.
void DeflateOptimalParser::link_through(Chain& ch, size_t limit) {
    if (limit <= ch.linked) return;
    ch.links.resize(limit - base_);
    for (size_t c = ch.linked; c < limit; ++c) {
        Link& l = ch.links[c - base_];
        l = {0, 0, 0};
        const uint32_t to = ch.prev[c - base_];
        if (to == 0 || to - 1 < base_ || c - (to - 1) > WINDOW) continue;
        const size_t j = to - 1;
        // Where the position before links one position before j, it shares one byte more.
        uint32_t known = 0;
        if (c > base_ && ch.prev[c - 1 - base_] == j && ch.links[c - 1 - base_].shared > 0)
            known = ch.links[c - 1 - base_].shared - 1u;
        const uint32_t shared = known + common_length(chain_data_ + j + known, chain_data_ + c + known, MAX_MATCH - known);
        l.shared = static_cast<uint16_t>(shared);
        if (shared == 0) continue;
        // Each entry passed over here is passed over by the later positions of the chain too.
        size_t at = j;
        uint32_t hops = 1;
        for (;;) {
            const Link& n = ch.links[at - base_];
            if (n.shared < shared) {
                l.back = static_cast<uint16_t>(c - at);
                l.hops = static_cast<uint16_t>(hops);
                break;
            }
            if (n.back == 0 || at - n.back < base_ || c - (at - n.back) > WINDOW) break;
            hops += n.hops;
            at -= n.back;
        }
    }
    ch.linked = limit;
}

// The staircase at p: for each longer match the chains hold, the nearest distance giving it.
unsigned DeflateOptimalParser::find_steps(size_t p, Step* steps) {
    if (p + MIN_MATCH > end_ || work_ >= work_limit_) return 0;
    const uint32_t avail = static_cast<uint32_t>(std::min<size_t>(MAX_MATCH, end_ - p));
    const uint32_t nice = std::min<uint32_t>(params_.nice, avail);
    const uint8_t* scan = data_ + p;
    uint32_t best = MIN_MATCH - 1;
    unsigned k = 0;
    // The chain of 3-byte strings up to the nearest match of LONG_MATCH bytes, then that of
    // LONG_MATCH-byte strings, which skips the many short matches of repetitive data.
    for (int level = 0; level < 2 && best < nice; ++level) {
        const Chain& ch = chains_[level];
        if (level == 1 && p + LONG_MATCH > end_) break;
        const uint32_t enough = level == 0 ? std::min(nice, LONG_MATCH) : nice;
        uint32_t link = ch.prev[p - base_];
        // Once an entry with links has been tried: it, and the bytes it shares with scan.
        bool known = false;
        size_t from = 0;
        uint32_t shared = 0;
        // The bytes equal to its first that scan starts with (up to avail), once needed.
        uint32_t run = 0;
        for (unsigned tries = params_.depth; link != 0 && tries != 0;) {
            const size_t cur = link - 1;
            if (p - cur > WINDOW) break;
            --tries;
            ++work_;
            const uint8_t* match = data_ + cur;
            link = ch.prev[cur - base_];
            uint32_t len;
            if (known) {
                const uint32_t q = std::min<uint32_t>(ch.links[from - base_].shared, avail);
                len = q != shared ? std::min(q, shared) : q + compare(match + q, scan + q, avail - q);
            } else if (cur < ch.linked) {
                len = compare(match, scan, avail);
            } else {
                if (match[best] != scan[best] || match[0] != scan[0] || match[1] != scan[1]) continue;
                len = compare(match, scan, avail);
            }
            if (len > best) {
                best = len;
                steps[k++] = {static_cast<uint16_t>(len), static_cast<uint16_t>(p - cur)};
                if (len >= enough) break;
            }
            known = cur < ch.linked;
            if (!known) continue;
            from = cur;
            shared = len;
            for (;;) {
                const Link& l = ch.links[from - base_];
                const uint32_t q = std::min<uint32_t>(l.shared, avail);
                if (q > shared) {
                    // Entries that share more with the one before than it shares with scan share
                    // as much with scan: none is longer, and they go by at once, counted as tried.
                    if (l.back == 0 || l.hops >= tries || p - (from - l.back) > WINDOW) {
                        tries = 0;
                        break;
                    }
                    tries -= l.hops;
                    from -= l.back;
                    ++work_;
                    continue;
                }
                // Inside a run of scan's first byte shorter than scan's, each entry on shares one
                // byte more: those up to the one that would share more than best go by at once.
                if (q != shared || from == 0 || ch.prev[from - base_] != from || data_[from - 1] != data_[from]) break;
                if (run == 0) run = 1 + compare(scan, scan + 1, avail - 1);
                if (shared >= run) break;
                const uint32_t target = best + 1 < run || run == avail ? best + 1 : run;
                const size_t reach = p > WINDOW ? p - WINDOW : 0;
                const uint32_t go = equal_before(data_ + from, static_cast<uint32_t>(std::min<size_t>(target - shared - 1, from - reach)));
                if (go == 0) break;
                if (go >= tries) {
                    tries = 0;
                    break;
                }
                tries -= go;
                from -= go;
                shared += go;
                ++work_;
            }
            link = ch.prev[from - base_];
        }
    }
    return k;
}

// The matches of at least len bytes at p, nearest first, as the chains hold them: visit(distance)
// for each until it returns false, DEFLATE_ESCAPE_SEARCH of them at most.
template <typename Visit>
void DeflateOptimalParser::walk_matches(size_t p, uint32_t len, Visit visit) const {
    if (p + MIN_MATCH > end_ || len > end_ - p || work_ >= work_limit_) return;
    const Chain& ch = chains_[0];
    uint32_t link = ch.prev[p - base_];
    // As in find_steps, with the bytes shared counted up to len.
    bool known = false;
    size_t from = 0;
    uint32_t shared = 0;
    for (unsigned seen = 0; link != 0 && seen < DEFLATE_ESCAPE_SEARCH;) {
        const size_t cur = link - 1;
        if (p - cur > WINDOW) return;
        ++work_;
        link = ch.prev[cur - base_];
        uint32_t got;
        if (known) {
            const uint32_t q = std::min<uint32_t>(ch.links[from - base_].shared, len);
            got = q != shared ? std::min(q, shared) : q + compare(data_ + cur + q, data_ + p + q, len - q);
        } else {
            got = compare(data_ + cur, data_ + p, len);
        }
        known = cur < ch.linked;
        from = cur;
        shared = got;
        if (got < len) {
            while (known && std::min<uint32_t>(ch.links[from - base_].shared, len) > shared) {
                const Link& l = ch.links[from - base_];
                if (l.back == 0 || p - (from - l.back) > WINDOW) return;
                from -= l.back;
                ++work_;
            }
            link = ch.prev[from - base_];
            continue;
        }
        if (!visit(static_cast<uint32_t>(p - cur))) return;
        ++seen;
    }
}

unsigned DeflateOptimalParser::matches_nearer(size_t p, uint32_t len, uint32_t dist) const {
    unsigned rank = 0;
    bool found = false;
    walk_matches(p, len, [&](uint32_t d) {
        if (d == dist) {
            found = true;
            return false;
        }
        ++rank;
        return true;
    });
    return found ? rank : UINT32_MAX;
}

uint32_t DeflateOptimalParser::match_at_rank(size_t p, uint32_t len, unsigned rank) const {
    uint32_t found = 0;
    walk_matches(p, len, [&](uint32_t d) {
        if (rank-- == 0) found = d;
        return found == 0;
    });
    return found;
}

void DeflateOptimalParser::cheapest_path(std::vector<DeflateToken>& tokens) const {
    tokens.clear();
    for (size_t p = begin_; p < end_; p += deflate_token_length(choice_[p - begin_])) tokens.push_back(choice_[p - begin_]);
}

unsigned DeflateOptimalParser::rank_candidates(size_t p) {
    Step steps[MAX_MATCH];
    const unsigned k = no_match_[p - begin_] ? 0 : find_steps(p, steps);
    keys_.clear();
    cands_.clear();
    keys_.push_back(key(1, add_cost(lit_cost_[data_[p]], cost_[p + 1 - begin_])));
    cands_.push_back({0, data_[p]});
    uint32_t len = MIN_MATCH;
    for (unsigned s = 0; s < k; ++s) {
        const uint32_t dc = dist_code_cost_[dist_code(steps[s].dist)];
        for (; len <= steps[s].len; ++len) {
            keys_.push_back(key(len, add_cost(add_cost(len_cost_[len], dc), cost_[p + len - begin_])));
            cands_.push_back({static_cast<uint16_t>(len), steps[s].dist});
        }
    }
    size_t bi = 0;
    for (size_t i = 1; i < keys_.size(); ++i)
        if (keys_[i] < keys_[bi]) bi = i;
    best_ = cands_[bi];
    best_key_ = keys_[bi];
    uint64_t second = UINT64_MAX;
    for (size_t i = 0; i < keys_.size(); ++i)
        if (i != bi) second = std::min(second, keys_[i]);
    margin_ = second == UINT64_MAX
                  ? 255u
                  : static_cast<unsigned>(std::min<uint64_t>(255, ((second >> 16) - (best_key_ >> 16)) / BIT));
    return static_cast<unsigned>(keys_.size());
}

int DeflateOptimalParser::rank_of(DeflateToken t) const {
    if (t.len == DEFLATE_LEN_258_LONG) return -1;
    // Literal first, then lengths ascending: the candidate of length L is at L - 2.
    const size_t i = t.len == 0 ? 0 : t.len - 2u;
    if (i >= cands_.size() || cands_[i].len != t.len || cands_[i].dist != t.dist) return -1;
    int rank = 0;
    for (const uint64_t k : keys_) rank += k < keys_[i];
    return rank;
}

DeflateToken DeflateOptimalParser::at_rank(unsigned rank) {
    // Keys are distinct (the tie order differs by length), so the rank names one candidate.
    sorted_.assign(keys_.begin(), keys_.end());
    std::nth_element(sorted_.begin(), sorted_.begin() + rank, sorted_.end());
    const uint64_t k = sorted_[rank];
    for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i] == k) return cands_[i];
    return best_;
}

DeflateOptimalCoder::Models::Models() = default;

void DeflateOptimalCoder::reset(const DeflateOptimalParams& params) {
    params_ = params;
    if (models_)
        *models_ = Models();
    else
        models_.reset(new Models);
    parser_.reset();
    prices_.reset();
    deflate_fixed_lengths(prior_[0], prior_[1]);
    std::memset(last_precode_, 0, sizeof last_precode_);
    last_wrong_ = false;
}

namespace {

// The variants of the parse are screened on this many tokens, and this many compared on all the
// sample.
constexpr size_t SCREEN_TOKENS = 2048;
constexpr size_t FINALISTS = 2;
// Samples whose tokens cover this many bytes on average are not predicted by the parse.
constexpr size_t LONG_TOKENS = 16;

// The parse that predicts a block's code lengths: a shorter search than the tokens' own, as
// the lengths hardly depend on it.
const DeflateOptimalParams GUESS_PARAMS = {258, 32, false, false, false, false};
constexpr uint8_t UNUSED_LENGTH = 15;

// Ranks 1..14 in the small tree; its last two values are the escape and larger ranks.
constexpr unsigned RANK_ESCAPE = 14;
constexpr unsigned RANK_LARGE = 15;

}  // namespace

// 16 log2(x), x >= 1, to within a sixteenth, in integers so that every build computes the same.
uint32_t log2_sixteenths(uint32_t x) {
    static const uint8_t FRACTION[32] = {0, 1, 1, 2, 3, 3, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9,
                                         9, 10, 10, 11, 11, 12, 12, 13, 13, 13, 14, 14, 15, 15, 15, 16};
    unsigned top = 31;
    while (!(x >> top)) --top;
    const uint32_t below = top >= 5 ? (x >> (top - 5)) & 31 : (x << (5 - top)) & 31;
    return 16 * top + FRACTION[below];
}

// Prices of -log2 of each symbol's share of the tokens, as deflaters that price by the symbol
// counts of a parse do; a symbol not counted costs as one counted once.
void entropy_prices(const std::vector<DeflateToken>& tokens, uint32_t lit[286], uint32_t dist[30]) {
    uint32_t lit_count[286], dist_count[30];
    deflate_symbol_counts(tokens, lit_count, dist_count);
    lit_count[256] = 1;
    uint32_t lit_total = 0, dist_total = 0;
    for (const uint32_t n : lit_count) lit_total += n;
    for (const uint32_t n : dist_count) dist_total += n;
    const uint32_t lit_log = log2_sixteenths(lit_total), dist_log = log2_sixteenths(std::max<uint32_t>(dist_total, 1));
    for (unsigned i = 0; i < 286; ++i) lit[i] = lit_log - (lit_count[i] ? log2_sixteenths(lit_count[i]) : 0);
    for (unsigned i = 0; i < 30; ++i) dist[i] = dist_log - (dist_count[i] ? log2_sixteenths(dist_count[i]) : 0);
}

// The lengths that the block's cheapest parse under the lengths before (a fixed code for the
// first block) would give it: the deflaters build the block's code from a parse much like it.
void DeflateOptimalCoder::predict_lengths(const uint8_t* data, size_t begin, size_t end) {
    parser_.plan(data, begin, end, prior_[0], prior_[1], GUESS_PARAMS);
    parser_.cheapest_path(guess_tokens_);
    deflate_predict_lengths(guess_tokens_, guess_[0], guess_[1], params_.header);
}

void DeflateOptimalCoder::plan_block(const uint8_t* data, size_t begin, size_t end, const uint8_t* lit_lengths,
                                     const uint8_t* dist_lengths) {
    if (params_.entropy_costs) {
        parser_.plan(data, begin, end, lit_lengths, dist_lengths, params_);
        parser_.cheapest_path(guess_tokens_);
        uint32_t lit[286], dist[30];
        entropy_prices(guess_tokens_, lit, dist);
        parser_.plan_priced(data, begin, end, lit, dist, params_);
        return;
    }
    const uint8_t *lit, *dist;
    prices_.choose(params_, lit_lengths, dist_lengths, lit, dist);
    parser_.plan(data, begin, end, lit, dist, params_);
}

void DeflateOptimalCoder::remember_lengths(const DeflateBlock& b) {
    // A symbol the block did not use may be used by the next: dear, not impossible.
    for (unsigned i = 0; i < 288; ++i) prior_[0][i] = b.lit_lengths[i] ? b.lit_lengths[i] : UNUSED_LENGTH;
    for (unsigned i = 0; i < 32; ++i) prior_[1][i] = b.dist_lengths[i] ? b.dist_lengths[i] : UNUSED_LENGTH;
}

// A header other than zlib's for its lengths: its table sizes and precode as written, and the
// form of run-length coding that gives it; the bits as they are when no form does. Decoding,
// b's header is made from lit_lengths and dist_lengths; false when the corrections are damaged.
template <class Io>
bool DeflateOptimalCoder::code_header(Io& io, const uint8_t lit_lengths[288], const uint8_t dist_lengths[32],
                                      DeflateBlock& b) {
    Models& m = *models_;
    HeaderShape h;
    unsigned form = HEADER_FORMS;
    if (Io::ENCODING) {
        const bool readable = read_shape(b.header_bits, b.header_bit_count, h);
        for (unsigned f = 0; readable && f < HEADER_FORMS && form == HEADER_FORMS; ++f)
            if (write_header(b.lit_lengths, b.dist_lengths, h, f, header_) == b.header_bit_count &&
                header_ == b.header_bits)
                form = f;
    }
    form = static_cast<unsigned>(io.value(m.form, form));
    if (form > HEADER_FORMS) return false;
    if (form == HEADER_FORMS) {
        const uint64_t bits = io.value(m.header_bits, b.header_bit_count);
        if (!Io::ENCODING) {
            if (io.damaged() || bits > 8 * 1024) return false;
            b.header_bit_count = bits;
            b.header_bits.resize((bits + 7) / 8);
        }
        for (uint8_t& byte : b.header_bits) byte = static_cast<uint8_t>(io.value(m.header_byte, byte));
        return true;
    }
    // The table sizes are mostly those the lengths make.
    unsigned lit = 286, dist = 30;
    while (lit > 257 && lit_lengths[lit - 1] == 0) --lit;
    while (dist > 1 && dist_lengths[dist - 1] == 0) --dist;
    const bool trimmed = h.hlit + 257 == lit && h.hdist + 1 == dist;
    if (io.bit(m.trimmed, Io::ENCODING && !trimmed)) {
        const uint64_t v = io.direct(h.hlit << 5 | h.hdist, 10);
        h.hlit = static_cast<unsigned>(v >> 5);
        h.hdist = static_cast<unsigned>(v & 31);
    } else {
        h.hlit = lit - 257;
        h.hdist = dist - 1;
    }
    h.hclen = static_cast<unsigned>(io.value(m.hclen, h.hclen));
    for (unsigned i = 0; i < h.hclen + 4; ++i) {
        const unsigned sym = PRECODE_ORDER[i];
        h.precode[sym] = static_cast<uint8_t>(io.value(m.precode[last_precode_[sym]], h.precode[sym]));
        last_precode_[sym] = h.precode[sym];
    }
    if (Io::ENCODING) return true;
    b.header_bit_count = write_header(lit_lengths, dist_lengths, h, form, b.header_bits);
    return b.header_bit_count != 0;
}

template <class Io>
DeflateOptimalResult DeflateOptimalCoder::code_block(Io& io, DeflateBlock& b, const uint8_t* data, size_t n,
                                                     size_t begin, size_t& covered) {
    Models& m = *models_;
    covered = 0;
    if (Io::ENCODING)
        for (const DeflateToken t : b.tokens) covered += deflate_token_length(t);
    covered = static_cast<size_t>(io.value(m.covered, covered));
    if (!Io::ENCODING && (io.damaged() || covered > n - begin || covered > DEFLATE_OPTIMAL_MAX_BLOCK))
        return OPTIMAL_CORRUPT;
    if (b.type == DEFLATE_DYNAMIC) {
        predict_lengths(data, begin, begin + covered);
        uint8_t lit[288] = {}, dist[32] = {};
        for (unsigned i = 0; i < 286; ++i)
            lit[i] = static_cast<uint8_t>(io.value(m.length[0][guess_[0][i]], b.lit_lengths[i]));
        for (unsigned i = 0; i < 30; ++i)
            dist[i] = static_cast<uint8_t>(io.value(m.length[1][guess_[1][i]], b.dist_lengths[i]));
        header_.clear();
        const size_t bits = deflate_header_for_lengths(Io::ENCODING ? b.lit_lengths : lit,
                                                       Io::ENCODING ? b.dist_lengths : dist, header_, params_.header);
        const bool usual = bits == b.header_bit_count && header_ == b.header_bits;
        if (io.bit(m.standard_header, Io::ENCODING && !usual)) {
            if (!code_header(io, lit, dist, b)) return OPTIMAL_CORRUPT;
        } else if (!Io::ENCODING) {
            b.header_bits.assign(header_.begin(), header_.end());
            b.header_bit_count = bits;
        }
        // Lengths that make no code (over-subscribed, say) come back as a header that does not parse.
        if (!Io::ENCODING &&
            (io.damaged() ||
             deflate_header_lengths(b.header_bits, b.header_bit_count, b.lit_lengths, b.dist_lengths) !=
                 DEFLATE_PARSE_OK ||
             std::memcmp(lit, b.lit_lengths, 286) != 0 || std::memcmp(dist, b.dist_lengths, 30) != 0))
            return OPTIMAL_CORRUPT;
        remember_lengths(b);
    } else if (!Io::ENCODING) {
        deflate_fixed_lengths(b.lit_lengths, b.dist_lengths);
    }
    if (!Io::ENCODING) b.tokens.clear();
    const size_t coded = code_tokens(io, b.type, b.lit_lengths, b.dist_lengths, b.tokens.data(), b.tokens.size(),
                                     &b.tokens, data, begin, begin + covered);
    if (coded == SIZE_MAX) return OPTIMAL_CORRUPT;
    return Io::ENCODING || deflate_tokens_codable(b) ? OPTIMAL_OK : OPTIMAL_CORRUPT;
}

// Encoding, the tokens[0..count) covering data[begin..end); decoding, the tokens covering
// data[begin..end), appended to out. Returns the tokens the parse mispredicts, SIZE_MAX when
// the corrections are damaged.
template <class Io>
size_t DeflateOptimalCoder::code_tokens(Io& io, DeflateBlockType type, const uint8_t* lit_lengths,
                                        const uint8_t* dist_lengths, const DeflateToken* tokens, size_t count,
                                        std::vector<DeflateToken>* out, const uint8_t* data, size_t begin,
                                        size_t end) {
    Models& m = *models_;
    plan_block(data, begin, end, lit_lengths, dist_lengths);
    size_t p = begin, wrong = 0;
    for (size_t i = 0; Io::ENCODING ? i < count : p < end; ++i) {
        if (io.damaged()) return SIZE_MAX;
        const unsigned candidates = parser_.rank_candidates(p);
        const DeflateToken given = Io::ENCODING ? tokens[i] : DeflateToken{0, 0};
        const int rank = Io::ENCODING ? parser_.rank_of(given) : 0;
        const bool literal_best = parser_.best().len == 0;
        const unsigned mispredicted =
            io.bit(m.first[literal_best][margin_bucket(parser_.margin())][last_wrong_], rank != 0);
        last_wrong_ = mispredicted != 0;
        wrong += mispredicted;
        DeflateToken t = Io::ENCODING ? given : parser_.best();
        if (mispredicted) {
            const unsigned r = static_cast<unsigned>(rank);
            const unsigned v = static_cast<unsigned>(
                io.value(m.small[literal_best], rank < 0 ? RANK_ESCAPE : r <= RANK_ESCAPE ? r - 1 : RANK_LARGE));
            if (v == RANK_ESCAPE) {
                // Not among the candidates: its length, then the rank of its distance among the
                // matches of that length, or the distance itself.
                const unsigned len =
                    static_cast<unsigned>(io.value(m.escape_len, deflate_token_length(t) - MIN_MATCH)) + MIN_MATCH;
                const bool long_form = len == MAX_MATCH && io.bit(m.long_form, t.len == DEFLATE_LEN_258_LONG);
                const unsigned nearer = Io::ENCODING ? parser_.matches_nearer(p, len, t.dist) : 0;
                const uint64_t at = io.value(m.escape_rank, nearer == UINT32_MAX ? 0 : nearer + 1u);
                uint64_t distance = t.dist;
                if (at == 0)
                    distance = io.value(m.escape_dist, t.dist - 1u) + 1;
                else if (!Io::ENCODING)
                    distance = at <= DEFLATE_ESCAPE_SEARCH ? parser_.match_at_rank(p, len, static_cast<unsigned>(at - 1))
                                                           : 0;
                if (!Io::ENCODING) {
                    if (io.damaged() || distance == 0 || distance > WINDOW || distance > p || len > end - p ||
                        common_length(data + p - distance, data + p, len) != len)
                        return SIZE_MAX;
                    t = {static_cast<uint16_t>(long_form ? DEFLATE_LEN_258_LONG : len),
                         static_cast<uint16_t>(distance)};
                }
            } else {
                const uint64_t at = v == RANK_LARGE ? io.value(m.large, r - RANK_LARGE) + RANK_LARGE : v + 1;
                if (!Io::ENCODING) {
                    if (io.damaged() || at >= candidates) return SIZE_MAX;
                    t = parser_.at_rank(static_cast<unsigned>(at));
                }
            }
        }
        if (!Io::ENCODING) out->push_back(t);
        p += deflate_token_length(t);
    }
    if (type == DEFLATE_DYNAMIC) prices_.remember(lit_lengths, dist_lengths);
    return wrong;
}

template DeflateOptimalResult DeflateOptimalCoder::code_block(RcEncodeIo&, DeflateBlock&, const uint8_t*, size_t,
                                                              size_t, size_t&);
template DeflateOptimalResult DeflateOptimalCoder::code_block(RcDecodeIo&, DeflateBlock&, const uint8_t*, size_t,
                                                              size_t, size_t&);

size_t DeflateOptimalCoder::trial(const uint8_t* data, const DeflateSampleBlock* blocks, size_t block_count,
                                  const DeflateToken* tokens, size_t count, size_t give_up_wrong,
                                  size_t give_up_bytes, size_t& wrong) {
    std::vector<uint8_t>& scratch = header_;
    scratch.clear();
    RangeEncoder e(scratch);
    RcEncodeIo io{e};
    wrong = 0;
    size_t at = 0, pos = 0;
    for (size_t k = 0; k < block_count && at < count; ++k) {
        const DeflateSampleBlock& b = blocks[k];
        const size_t take = std::min(b.tokens, count - at);
        size_t covered = 0;
        for (size_t i = at; i < at + take; ++i) covered += deflate_token_length(tokens[i]);
        wrong += code_tokens(io, b.type, b.lit_lengths, b.dist_lengths, tokens + at, take, nullptr, data, pos,
                             pos + covered);
        at += take;
        pos += covered;
        if (wrong >= give_up_wrong || scratch.size() > give_up_bytes) return SIZE_MAX;
    }
    e.finish();
    return scratch.size();
}


void DeflateOptimalPrices::choose(const DeflateOptimalParams& params, const uint8_t* lit_lengths,
                                  const uint8_t* dist_lengths, const uint8_t*& lit_prices,
                                  const uint8_t*& dist_prices) const {
    const bool prior = params.prior_costs && have_prior_;
    lit_prices = prior ? lit_ : lit_lengths;
    dist_prices = prior ? dist_ : dist_lengths;
}

void DeflateOptimalPrices::remember(const uint8_t lit_lengths[288], const uint8_t dist_lengths[32]) {
    for (unsigned i = 0; i < 288; ++i) lit_[i] = lit_lengths[i] ? lit_lengths[i] : PRIOR_UNUSED;
    for (unsigned i = 0; i < 32; ++i) dist_[i] = dist_lengths[i] ? dist_lengths[i] : PRIOR_UNUSED;
    have_prior_ = true;
}

bool deflate_optimal_choose(DeflateOptimalCoder& coder, const uint8_t* data, const DeflateSampleBlock* blocks,
                            size_t block_count, const DeflateToken* tokens, size_t count, size_t to_beat,
                            DeflateOptimalParams& chosen) {
    // What the deflaters measured here do: a whole search, or one cut short by a long match;
    // prices from the block's own code, the block before's or the symbol shares of a first parse.
    static const DeflateOptimalParams VARIANTS[] = {
        {258, 4096, false, false, false, false}, {258, 4096, false, true, false, false},
        {192, 4096, true, false, false, false},  {128, 4096, true, false, false, false},
        {96, 4096, true, false, false, false},   {75, 4096, true, false, false, false},
        {64, 4096, true, false, false, false},   {48, 4096, true, false, false, false},
        {32, 4096, true, false, false, false},   {258, 4096, false, false, true, false},
        {128, 4096, true, false, true, false},   {64, 4096, true, false, true, false},
        {32, 4096, true, false, true, false},    {258, 4096, false, false, false, true},
        {258, 4096, false, true, false, true},
    };
    constexpr size_t VARIANT_COUNT = sizeof VARIANTS / sizeof VARIANTS[0];
    // Every variant on the sample's start first, the few best then on all of it: a stream that
    // no variant predicts costs little, one that some do the trials of a few.
    const size_t first = std::min(count, SCREEN_TOKENS);
    // Long matches (image rows) make the sample's start mislead, and the parse of long
    // matches costs most per token: a parse that predicts the start well was seen to predict
    // the rest no better than the chains, after trials that took the stream's whole share.
    size_t covered = 0;
    for (size_t i = 0; i < count; ++i) covered += deflate_token_length(tokens[i]);
    if (covered / std::max<size_t>(count, 1) >= LONG_TOKENS) return false;
    const size_t first_to_beat = to_beat * first / count + 1;
    size_t screened[VARIANT_COUNT], screen_wrong[VARIANT_COUNT];
    size_t order[VARIANT_COUNT];
    size_t kept = 0;
    // The screen's sizes so far, smallest first: a variant larger than the last finalist's
    // cannot become one, and its trial stops as soon as it is.
    size_t finalist_bytes[FINALISTS];
    size_t finalists = 0;
    for (size_t i = 0; i < VARIANT_COUNT; ++i) {
        coder.reset(VARIANTS[i]);
        const size_t give_up_bytes = finalists == FINALISTS ? finalist_bytes[FINALISTS - 1] : SIZE_MAX;
        screened[i] =
            coder.trial(data, blocks, block_count, tokens, first, first_to_beat, give_up_bytes, screen_wrong[i]);
        // Variants of one pricing that come out alike on the start (where no match is long, say)
        // are most likely alike: the first of them stands for all. Prices from the block before
        // show only from the second block on.
        bool alike = false;
        for (size_t k = 0; k < kept; ++k) {
            const DeflateOptimalParams& o = VARIANTS[order[k]];
            alike |= screened[order[k]] == screened[i] && screen_wrong[order[k]] == screen_wrong[i] &&
                     o.prior_costs == VARIANTS[i].prior_costs && o.entropy_costs == VARIANTS[i].entropy_costs;
        }
        if (screened[i] == SIZE_MAX || alike) continue;
        order[kept++] = i;
        size_t at = std::min(finalists, FINALISTS - 1);
        if (finalists == FINALISTS && screened[i] >= finalist_bytes[at]) continue;
        for (; at > 0 && finalist_bytes[at - 1] > screened[i]; --at) finalist_bytes[at] = finalist_bytes[at - 1];
        finalist_bytes[at] = screened[i];
        finalists = std::min(finalists + 1, FINALISTS);
    }
    std::stable_sort(order, order + kept, [&](size_t a, size_t b) { return screened[a] < screened[b]; });
    bool found = false;
    size_t smallest = SIZE_MAX;
    for (size_t k = 0; k < std::min(kept, FINALISTS); ++k) {
        const DeflateOptimalParams& v = VARIANTS[order[k]];
        coder.reset(v);
        size_t wrong = 0;
        // It must mispredict fewer tokens than the chains, and cost least of the variants.
        const size_t bytes = coder.trial(data, blocks, block_count, tokens, count, to_beat, smallest, wrong);
        if (bytes < smallest) {
            smallest = bytes;
            chosen = v;
            found = true;
        }
    }
    return found;
}
