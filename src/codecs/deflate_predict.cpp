// deflate_predict.cpp - a zlib-like match finder that follows given tokens, and the
// Huffman code lengths such encoders build
//
// The matcher keeps zlib's order of work exactly (strings inserted as the deflater inserts
// them, the first chain entry allowed one byte further back than the rest, position 0 never a
// candidate), since one string more or less in a chain changes the matches it finds.
#include "codecs/deflate_predict.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Predicts the tokens a zlib-like deflater would choose, one at a time, and rebuilds the Huffman
// code lengths and block headers that such encoders derive from the tokens. The matcher works in
// turns: predict() proposes the token at pos_, accept() takes the token that really came and moves
// past it, so a wrong prediction does not derail the ones after it. Both share the hash chains,
// next_insert_ and the lazy lookahead; the queries about candidates read the same chains between
// the two calls. The second half keeps no state between calls: tokens become symbol counts, counts
// become code lengths, and lengths become header bits.
constexpr uint32_t MIN_MATCH = 3;
constexpr uint32_t MAX_MATCH = 258;
constexpr size_t MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;
// A 3-byte match this far back costs more than its literals.
constexpr uint32_t TOO_FAR = 4096;

}  // namespace

// Level 0 is read as 1 and anything above 9 as 9. Rows 0 to 2 are greedy, and for them the lazy
// column has another meaning: accept() takes it as the longest match whose inner strings are still
// filed in the chains.
DeflateModel deflate_level_model(unsigned level, uint8_t window_bits, uint8_t hash_bits) {
    // good, lazy, nice, chain of zlib's levels 1..9 (the same table as GNU gzip's).
    static const uint16_t TABLE[9][4] = {{4, 4, 8, 4},      {4, 5, 16, 8},     {4, 6, 32, 32},
                                         {4, 4, 16, 16},    {8, 16, 32, 32},   {8, 16, 128, 128},
                                         {8, 32, 128, 256}, {32, 128, 258, 1024}, {32, 258, 258, 4096}};
    const unsigned row = std::min(std::max(level, 1u), 9u) - 1;
    DeflateModel m;
    m.kind = row < 3 ? MATCHER_GREEDY : MATCHER_LAZY;
    m.window_bits = window_bits;
    m.hash_bits = hash_bits;
    m.good = TABLE[row][0];
    m.lazy = TABLE[row][1];
    m.nice = TABLE[row][2];
    m.chain = TABLE[row][3];
    return m;
}

// Starts from the level 6 model for the fields not set here, such as the 3-byte hash that the
// kinds above level 1 keep. Levels 0 and 1 do not use the chain4_ matcher at all: they run as
// MATCHER_GREEDY over the ordinary chains, with a 4-byte hash and the whole window.
DeflateModel deflate_chain4_level_model(unsigned level) {
    const Chain4Level row = chain4_level(level);
    DeflateModel m = deflate_level_model(6);
    m.header = HEADER_SORTED;
    m.chain = row.depth;
    m.nice = row.nice;
    if (level <= 1) {
        m.kind = MATCHER_GREEDY;
        m.whole_window = true;
        m.hash_len = 4;
        m.min_match = 4;
        // A greedy search starts from length 2, so good = 258 means the chain is not shortened,
        // and lazy = 258 means that no match is too long to have its inner strings filed.
        m.good = m.lazy = 258;
        return m;
    }
    m.kind = row.parse == CHAIN4_GREEDY ? MATCHER_CHAIN4_GREEDY
             : row.parse == CHAIN4_LAZY ? MATCHER_CHAIN4_LAZY
                                        : MATCHER_CHAIN4_LAZY2;
    return m;
}

// The ranges are what the arithmetic below relies on. With window_bits 9, max_dist_ is still 512 -
// 262 = 250, while 8 would make the subtraction wrap; hash_bits of at most 16 keeps the shift in
// hash() at 16 or more; nice and lazy stay within the length of a deflate match.
bool deflate_model_valid(const DeflateModel& m) {
    return m.kind <= MATCHER_CHAIN4_LAZY2 && (m.kind < MATCHER_CHAIN4_GREEDY || (m.chain >= 4 && m.chain <= 4096)) &&
           m.header <= HEADER_SORTED && m.window_bits >= 9 && m.window_bits <= 15 && m.hash_bits >= 8 &&
           m.hash_bits <= 16 && m.nice >= MIN_MATCH && m.nice <= MAX_MATCH && m.chain >= 1 && m.lazy <= MAX_MATCH &&
           (m.hash_len == 3 || m.hash_len == 4) && m.min_match >= MIN_MATCH && m.min_match <= 8;
}

// False for a model out of range, for data too long, or when the tables cannot be had. The limit
// on n leaves room for chain entries, which store position + 1 in 32 bits. The data is kept by
// pointer and not copied, so it has to outlive the matching.
bool DeflateMatcher::start(const DeflateModel& m, const uint8_t* data, size_t n) {
    if (!deflate_model_valid(m) || n >= 0xFFFFFFF0u) return false;
    m_ = m;
    data_ = data;
    n_ = n;
    pos_ = 0;
    next_insert_ = 0;
    cand_valid_ = false;
    next_valid_ = false;
    two_pending_ = false;
    literal_then_ = false;
    // A 32 KB window gives 32768 - 262 = 32506 bytes of reach, or the full 32768 with
    // whole_window.
    max_dist_ = (size_t(1) << m.window_bits) - (m.whole_window ? 0 : MIN_LOOKAHEAD);
    hash_mask_ = (1u << m.hash_bits) - 1;
    // A third of hash_bits, rounded up: 15 bits give a shift of 5, so that a byte has left the
    // masked hash after three further shifts and the value depends on three bytes alone.
    hash_shift_ = (m.hash_bits + MIN_MATCH - 1) / MIN_MATCH;
    // The tables of the kind not in use are emptied: the matcher is copied for trials.
    if (chain4()) {
        chains_.release();
        const Chain4Parse parse = m.kind == MATCHER_CHAIN4_GREEDY ? CHAIN4_GREEDY
                                  : m.kind == MATCHER_CHAIN4_LAZY ? CHAIN4_LAZY
                                                                  : CHAIN4_LAZY2;
        return chain4_.start(parse, m.chain, m.nice, data, n);
    }
    chain4_.clear();
    if (m.kind == MATCHER_LAZY || m.kind == MATCHER_GREEDY) return chains_.reset(m.hash_bits, m.window_bits);
    return true;
}

uint32_t DeflateMatcher::hash(size_t p) const {
    if (m_.hash_len == 4) {
        const uint32_t v = uint32_t(data_[p]) | uint32_t(data_[p + 1]) << 8 | uint32_t(data_[p + 2]) << 16 |
                           uint32_t(data_[p + 3]) << 24;
        // The top bits of the product are kept because they depend on all four bytes; its low bits
        // would depend on the first bytes only.
        return (v * 0x1E35A7BDu) >> (32 - m_.hash_bits);
    }
    // zlib's rolling hash, which over three bytes is this.
    return ((uint32_t(data_[p]) << (2 * hash_shift_)) ^ (uint32_t(data_[p + 1]) << hash_shift_) ^ data_[p + 2]) &
           hash_mask_;
}

void DeflateMatcher::insert(size_t p) { chains_.insert(hash(p), p); }

// Files the strings from next_insert_ up to but not including end, leaving out positions with
// fewer than hash_len bytes after them: with n_ = 10 and 3-byte strings the last one filed is at
// 7. As next_insert_ does not move back, repeated calls file a position once. Filing the newest
// position of a chain again would make its link point to itself.
void DeflateMatcher::insert_through(size_t end) {
    end = std::min(end, n_ >= m_.hash_len ? n_ - m_.hash_len + 1 : 0);
    for (size_t p = next_insert_; p < end; ++p) insert(p);
    next_insert_ = std::max(next_insert_, end);
}

// Finds the longest match at p that beats prev_len, the nearest one among equals. When nothing
// beats it, the length comes back as prev_len (or what is left of the data) with distance 0, so a
// caller has to compare lengths before it uses the distance.
DeflateMatcher::Found DeflateMatcher::longest(size_t p, uint32_t prev_len) {
    uint32_t best = prev_len;
    uint32_t best_dist = 0;
    // p was inserted last, so its link holds the head it replaced. Position 0 is never a
    // candidate: in zlib's tables it reads as "no string". The first entry may be max_dist_
    // back, the later ones one byte less, as zlib has it.
    uint32_t node = chains_.older(p);
    if (node <= 1 || p - (node - 1) > max_dist_) return {best, best_dist};
    size_t cur = node - 1;
    uint32_t chain = m_.chain;
    // A good match already in hand makes a long search less worthwhile: at level 6, a prev_len of
    // 8 or more cuts the 128 entries to 32.
    if (prev_len >= m_.good) chain >>= 2;
    const uint32_t avail = static_cast<uint32_t>(std::min<size_t>(MAX_MATCH, n_ - p));
    const uint32_t nice = std::min<uint32_t>(m_.nice, avail);
    // The loop goes on while node > limit + 1, that is while cur > limit. For p = 40000 and a
    // reach of 32506, limit is 7494 and the oldest later candidate is 7495, which is 32505 back.
    // Within the first window limit is 0, and the same test then ends the walk at an empty link
    // and at position 0.
    const size_t limit = p > max_dist_ ? p - max_dist_ : 0;
    const uint8_t* scan = data_ + p;
    do {
        ++work_;
        // Nothing can be longer than what is left of the data, and scan[best] below would be read
        // past its end.
        if (best >= avail) break;
        const uint8_t* match = data_ + cur;
        // A candidate that differs at offset best cannot be longer than best, so this byte is
        // tested before the full comparison. The continue goes to the loop's condition, so a
        // rejected entry still steps the chain on and uses up one of the chain tries.
        if (match[best] != scan[best] || match[0] != scan[0]) continue;
        const uint32_t len = deflate_common_length(match, scan, avail);
        work_ += len >> 3;
        if (len > best) {
            best = len;
            best_dist = static_cast<uint32_t>(p - cur);
            if (len >= nice) break;
        }
    } while ((node = chains_.older(cur)) > limit + 1 && (cur = node - 1, --chain != 0));
    // Near the end prev_len can exceed what is left: after a match of 5 that ends the data, the
    // next position has 4 bytes, and the result is cut to 4.
    return {std::min(best, avail), best_dist};
}

// Applies the model's rejection rules to what longest() finds; a length of 2 stands for no match.
// The string at p must have been filed before, since the walk starts from p's own link.
DeflateMatcher::Found DeflateMatcher::search_at(size_t p, uint32_t prev_len) {
    if (p + m_.hash_len > n_) return {MIN_MATCH - 1, 0};
    Found f = longest(p, prev_len);
    // Short matches that a lazy deflater finds not worth their bits are dropped: up to 5 bytes
    // when filtered is set, otherwise 3-byte ones that are too far back. A 3-byte match at
    // distance 5000 is dropped with the usual bound of 4096, but kept with weigh_distance, whose
    // bound is 8192.
    if (m_.kind == MATCHER_LAZY && f.len <= 5 &&
        (m_.filtered || (f.len == MIN_MATCH && f.dist > (m_.weigh_distance ? 2 * TOO_FAR : TOO_FAR))))
        f.len = MIN_MATCH - 1;
    if (f.len < m_.min_match) f.len = MIN_MATCH - 1;
    return f;
}

// How often the byte before p repeats from p on, found by comparing the data with itself one byte
// apart: in "aaaaab" at p = 1 this is 4. At p = 0 there is no byte before, hence 0.
uint32_t DeflateMatcher::run_length(size_t p) const {
    if (p == 0 || n_ - p < MIN_MATCH) return 0;
    const uint32_t avail = static_cast<uint32_t>(std::min<size_t>(MAX_MATCH, n_ - p));
    return deflate_common_length(data_ + p - 1, data_ + p, avail);
}

// Does not move pos_. For the lazy kind it leaves cand_, next_ and two_pending_ behind, from which
// accept() carries the search on, so the two are called in turn. At least one byte must be left at
// pos_, as the literal is read before anything else.
DeflateToken DeflateMatcher::predict() {
    ++work_;
    const size_t q = pos_;
    const DeflateToken literal{0, data_[q]};
    switch (m_.kind) {
    case MATCHER_CHAIN4_GREEDY:
    case MATCHER_CHAIN4_LAZY:
    case MATCHER_CHAIN4_LAZY2:
        predicted_ = chain4_.predict();
        break;
    case MATCHER_LITERALS:
        predicted_ = literal;
        break;
    case MATCHER_RUNS: {
        const uint32_t r = run_length(q);
        predicted_ = r >= MIN_MATCH ? DeflateToken{static_cast<uint16_t>(r), 1} : literal;
        break;
    }
    case MATCHER_GREEDY: {
        insert_through(q + 1);
        const Found f = search_at(q, MIN_MATCH - 1);
        predicted_ = f.len >= MIN_MATCH ? DeflateToken{static_cast<uint16_t>(f.len), static_cast<uint16_t>(f.dist)}
                                        : literal;
        break;
    }
    case MATCHER_LAZY: {
        // The literal before was chosen for a match two bytes ahead, so this position is a literal
        // too, without a search. That match now lies one byte ahead, which makes it next_, and
        // accept() will turn it into the candidate.
        if (literal_then_) {
            predicted_ = literal;
            next_ = two_;
            next_valid_ = true;
            break;
        }
        insert_through(q + 1);
        // After a literal the candidate is usually at hand, because accept() took over the search
        // made one byte ahead. A fresh search is needed at the start, after a match and after
        // skip().
        if (!cand_valid_) {
            cand_ = search_at(q, MIN_MATCH - 1);
            cand_valid_ = true;
        }
        insert_through(q + 2);
        next_ = {MIN_MATCH - 1, 0};
        const bool weigh = m_.weigh_distance && cand_.len >= MIN_MATCH;
        // A candidate of at least lazy bytes is taken without looking ahead: next_ stays at length
        // 2 and cannot beat it. When distances are weighed the search starts one byte lower, so
        // that a match of equal length at q + 1 is found as well.
        if (q + 1 < n_ && cand_.len < m_.lazy) next_ = search_at(q + 1, weigh ? cand_.len - 1 : cand_.len);
        next_valid_ = true;
        // Without weighing, only a strictly longer match at q + 1 defers the one here: a candidate
        // of 5 is kept against a next match of 5, but gives way to a literal against one of 6.
        bool keep = cand_.len >= MIN_MATCH && next_.len <= cand_.len;
        if (weigh && next_.len >= cand_.len && next_.len >= MIN_MATCH)
            keep = !deflate_lazy_outweighs(next_.len, next_.dist, cand_.len, cand_.dist, 2);
        two_pending_ = false;
        // Looked at only when the match at q has survived the comparison with q + 1. If the match
        // at q + 2 outweighs it, two literals are to follow, this one and the next; two_ holds the
        // match meanwhile.
        if (keep && weigh && m_.look_two && q + 2 < n_ && cand_.len < m_.lazy) {
            insert_through(q + 3);
            const Found two = search_at(q + 2, cand_.len - 1);
            if (two.len >= MIN_MATCH && deflate_lazy_outweighs(two.len, two.dist, cand_.len, cand_.dist, 6)) {
                keep = false;
                two_ = two;
                two_pending_ = true;
            }
        }
        if (keep)
            predicted_ = {static_cast<uint16_t>(cand_.len), static_cast<uint16_t>(cand_.dist)};
        else
            predicted_ = literal;
        break;
    }
    }
    return predicted_;
}

// Moves past the actual token, predicted or not, and brings the chains to the state a deflater
// with this model would have after emitting it.
void DeflateMatcher::accept(DeflateToken actual) {
    const size_t q = pos_;
    const uint32_t len = deflate_token_length(actual);
    const bool as_predicted = actual.len == predicted_.len && actual.dist == predicted_.dist;
    pos_ = q + len;
    switch (m_.kind) {
    case MATCHER_CHAIN4_GREEDY:
    case MATCHER_CHAIN4_LAZY:
    case MATCHER_CHAIN4_LAZY2:
        chain4_.accept(actual);
        return;
    case MATCHER_LITERALS:
    case MATCHER_RUNS:
        return;
    // At level 1, where lazy is 4, a match of 5 has its first string filed (by predict) and its
    // other four left out; next_insert_ still moves past them, so that no later call files them.
    case MATCHER_GREEDY:
        // Strings inside a long match stay out of the chains, to save time.
        if (actual.len == 0 || (len <= m_.lazy && n_ - pos_ >= MIN_MATCH))
            insert_through(pos_);
        else
            next_insert_ = std::max(next_insert_, pos_);
        return;
    case MATCHER_LAZY:
        cand_valid_ = false;
        // The second literal is due only if the first one was both predicted and real; after any
        // other token the match two ahead is forgotten.
        literal_then_ = as_predicted && actual.len == 0 && two_pending_;
        two_pending_ = false;
        if (actual.len != 0) {
            insert_through(pos_);
        } else if (pos_ < n_) {
            // After a literal the model did not choose, its lazy state says nothing: search afresh.
            cand_ = as_predicted && next_valid_ ? next_ : search_at(pos_, MIN_MATCH - 1);
            cand_valid_ = true;
        }
        next_valid_ = false;
        return;
    }
}

// Calls visit(distance) for each chain entry within reach whose match is at least len long,
// nearest first, until visit returns false.
template <typename Visit>
void DeflateMatcher::walk_matches(uint32_t len, Visit visit) const {
    // Start of the walk that rank_of, distance_of and held_frontier share, which is why ranks mean
    // the same in all of them. It begins at the link of pos_, so for the hash-chain kinds
    // predict() must have filed that string first.
    const size_t p = pos_;
    if (chain4()) {
        // Without this the comparison of the last byte would read past the data.
        if (len > n_ - p) return;
        unsigned steps = 0;
        for (uint32_t node = chain4_.chain_first(); node != 0 && steps < 4096; node = chain4_.chain_next(node), ++steps) {
            const size_t cur = node - 1;
            if (data_[cur + len - 1] == data_[p + len - 1] && deflate_common_length(data_ + cur, data_ + p, len) == len &&
                !visit(static_cast<uint32_t>(p - cur)))
                return;
        }
        return;
    }
    if (m_.kind != MATCHER_LAZY && m_.kind != MATCHER_GREEDY) return;
    if (p + m_.hash_len > n_ || len > n_ - p) return;
    // Here the bound of the later entries holds for the first one too, so a match exactly
    // max_dist_ back is not visited, although longest() may have returned it.
    const size_t limit = p > max_dist_ ? p - max_dist_ : 0;
    uint32_t node = chains_.older(p);
    // Bounded, so that a stream of long runs cannot make each token walk the whole window.
    for (unsigned steps = 0; node > limit + 1 && steps < 4096; ++steps) {
        const size_t cur = node - 1;
        // The last byte is compared first, which rejects most entries that are too short without a
        // full comparison.
        if (data_[cur + len - 1] == data_[p + len - 1] && deflate_common_length(data_ + cur, data_ + p, len) == len &&
            !visit(static_cast<uint32_t>(p - cur)))
            return;
        node = chains_.older(cur);
    }
}

// The rank is the number of nearer matches of at least len bytes. With such matches at distances
// 10, 50 and 90, distance 90 has rank 2; with max_rank 1 the walk stops after 50 and the result is
// -1, as it is for a distance the walk does not meet.
int DeflateMatcher::rank_of(uint32_t len, uint32_t dist, unsigned max_rank) const {
    int rank = -1;
    unsigned seen = 0;
    walk_matches(len, [&](uint32_t d) {
        if (d == dist) {
            rank = static_cast<int>(seen);
            return false;
        }
        return ++seen <= max_rank;
    });
    return rank;
}

// The inverse of rank_of for the same len and position: in the example of distances 10, 50 and 90,
// rank 1 gives 50. A result of 0, which is no valid distance, says that the walk met fewer
// matches.
uint32_t DeflateMatcher::distance_of(uint32_t len, unsigned rank) const {
    uint32_t found = 0;
    unsigned seen = 0;
    walk_matches(len, [&](uint32_t d) {
        if (seen++ == rank) {
            found = d;
            return false;
        }
        return true;
    });
    return found;
}

void DeflateMatcher::begin_block() {
    if (chain4()) chain4_.begin_block();
}

// Collects the matches that are longer than every nearer one. Lengths 4, 4 and 7 at distances 10,
// 50 and 90 give {4, 10} and {7, 90}. The count is tested after an entry is written, so out needs
// room for max entries and max must be at least 1.
size_t DeflateMatcher::held_frontier(DeflateToken* out, size_t max) const {
    size_t count = 0;
    uint32_t best = 0;
    const size_t p = pos_;
    const uint32_t avail = static_cast<uint32_t>(std::min<size_t>(MAX_MATCH, n_ - p));
    walk_matches(MIN_MATCH, [&](uint32_t d) {
        // A match can only be longer than best if it agrees at that offset. The offset lies within
        // the data, because the walk ends once best reaches avail.
        if (best == 0 || data_[p - d + best] == data_[p + best]) {
            const uint32_t len = deflate_common_length(data_ + p - d, data_ + p, avail);
            if (len > best) {
                best = len;
                out[count++] = {static_cast<uint16_t>(len), static_cast<uint16_t>(d)};
            }
        }
        return best < avail && count < max;
    });
    return count;
}

// Meant for the time between predict() and accept(): the match that was found at pos_ but set
// aside for a literal, or {0, 0} when there was none.
DeflateToken DeflateMatcher::passed_over() const {
    if (m_.kind != MATCHER_LAZY || !cand_valid_ || cand_.len < MIN_MATCH || predicted_.len != 0) return {0, 0};
    return {static_cast<uint16_t>(cand_.len), static_cast<uint16_t>(cand_.dist)};
}

// Passes over bytes without tokens. Their strings are filed so that later matches can reach into
// them, while the lookahead is dropped because it belongs to the old position.
void DeflateMatcher::skip(size_t bytes) {
    if (chain4()) chain4_.skip(bytes);
    pos_ += bytes;
    if (m_.kind == MATCHER_LAZY || m_.kind == MATCHER_GREEDY) insert_through(pos_);
    cand_valid_ = false;
    next_valid_ = false;
    two_pending_ = false;
    literal_then_ = false;
}

namespace {

// 286 symbols need 285 joined nodes, 571 in all. The heap counts from index 1, and the finished
// nodes are stacked down from the end of the same array.
constexpr int HEAP_SIZE = 2 * 286 + 1;

// Huffman code lengths as zlib-like encoders build them: a heap ordered by frequency, then
// depth; lengths over the limit moved down the tree the way those encoders do it.
class TreeBuilder {
public:
    // freq[0..elems): symbol counts. Writes lengths[0..elems) and returns the highest symbol
    // with a code (at least two symbols get one).
    int build(const uint32_t* f, int elems, int max_length, uint8_t* lengths) {
        for (int i = 0; i < HEAP_SIZE; ++i) freq_[i] = i < elems ? f[i] : 0;
        heap_len_ = 0;
        heap_max_ = HEAP_SIZE;
        int max_code = -1;
        for (int n = 0; n < elems; ++n) {
            len_[n] = 0;
            if (freq_[n] != 0) {
                heap_[++heap_len_] = max_code = n;
                depth_[n] = 0;
            }
        }
        // The format wants at least one distance code and a code at least one bit long.
        while (heap_len_ < 2) {
            // With no symbol in use, 0 and 1 get codes; with only symbol 5, symbol 0 joins it;
            // with only symbol 1, it is symbol 2. Such choices have to be matched exactly, since
            // the lengths end up in the header.
            const int node = heap_[++heap_len_] = max_code < 2 ? ++max_code : 0;
            freq_[node] = 1;
            depth_[node] = 0;
        }
        for (int n = heap_len_ / 2; n >= 1; --n) down_heap(n);
        int node = elems;
        // Each pass takes the two rarest nodes off the heap, stacks them at the array's end and
        // puts their parent in their place. Parents are thus stacked after their children, at
        // lower indices, and a walk up from heap_max_ meets a parent before its children.
        do {
            const int n = heap_[1];
            heap_[1] = heap_[heap_len_--];
            down_heap(1);
            const int m = heap_[1];
            heap_[--heap_max_] = n;
            heap_[--heap_max_] = m;
            freq_[node] = freq_[n] + freq_[m];
            depth_[node] = static_cast<uint8_t>(std::max(depth_[n], depth_[m]) + 1);
            dad_[n] = dad_[m] = node;
            heap_[1] = node++;
            down_heap(1);
        } while (heap_len_ >= 2);
        heap_[--heap_max_] = heap_[1];
        bit_lengths(max_code, max_length);
        for (int n = 0; n < elems; ++n) lengths[n] = static_cast<uint8_t>(n <= max_code ? len_[n] : 0);
        return max_code;
    }

private:
    // On equal counts the shallower node comes first, which decides the shape of the tree and so
    // the lengths.
    bool smaller(int n, int m) const {
        return freq_[n] < freq_[m] || (freq_[n] == freq_[m] && depth_[n] <= depth_[m]);
    }
    void down_heap(int k) {
        const int v = heap_[k];
        int j = k << 1;
        while (j <= heap_len_) {
            if (j < heap_len_ && smaller(heap_[j + 1], heap_[j])) ++j;
            if (smaller(v, heap_[j])) break;
            heap_[k] = heap_[j];
            k = j;
            j <<= 1;
        }
        heap_[k] = v;
    }
    void bit_lengths(int max_code, int max_length) {
        int count[16] = {};
        len_[heap_[heap_max_]] = 0;
        int overflow = 0;
        int h;
        for (h = heap_max_ + 1; h < HEAP_SIZE; ++h) {
            const int n = heap_[h];
            int bits = len_[dad_[n]] + 1;
            if (bits > max_length) {
                bits = max_length;
                ++overflow;
            }
            len_[n] = static_cast<uint8_t>(bits);
            // Joined nodes are numbered above max_code: they pass their length on to their
            // children but have no code to count.
            if (n > max_code) continue;
            ++count[bits];
        }
        if (overflow == 0) return;
        // Each pass moves a leaf from the deepest level with room one level down and makes an
        // overlong leaf its sibling. The number of codes stays the same, while the code space in
        // use falls by one code of max_length bits.
        do {
            int bits = max_length - 1;
            while (count[bits] == 0) --bits;
            --count[bits];
            count[bits + 1] += 2;
            --count[max_length];
            overflow -= 2;
        } while (overflow > 0);
        // Hands the corrected counts out again from the array's end, where the rarest nodes were
        // stacked first, so the rarest symbols get the longest codes. Joined nodes are passed over
        // without using up a count.
        h = HEAP_SIZE;
        for (int bits = max_length; bits != 0; --bits) {
            int n = count[bits];
            while (n != 0) {
                const int m = heap_[--h];
                if (m > max_code) continue;
                len_[m] = static_cast<uint8_t>(bits);
                --n;
            }
        }
    }

    uint32_t freq_[HEAP_SIZE];
    int dad_[HEAP_SIZE];
    uint8_t len_[HEAP_SIZE];
    uint8_t depth_[HEAP_SIZE];
    int heap_[HEAP_SIZE];
    int heap_len_ = 0;
    int heap_max_ = 0;
};

const uint8_t CLEN_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// One run of equal lengths in the run-length coding of a code-length list: calls
// emit(symbol, extra_bits, extra_count) as the encoder would write it.
template <typename Emit>
void run_length_code(const uint8_t* lengths, int max_code, Emit emit) {
    int prevlen = -1;
    int nextlen = lengths[0];
    int count = 0;
    // The most that one step may cover: 138 zeros, or 7 of a new length, sent once as itself and
    // then repeated up to 6 times. Nine 8s after another length become 8, a repeat of 6, and two
    // plain 8s.
    int max_count = nextlen == 0 ? 138 : 7;
    int min_count = nextlen == 0 ? 3 : 4;
    for (int n = 0; n <= max_code; ++n) {
        const int curlen = nextlen;
        // The -1 after the last length equals no length, so the final run is written out too.
        nextlen = n + 1 <= max_code ? lengths[n + 1] : -1;
        if (++count < max_count && curlen == nextlen) continue;
        if (count < min_count) {
            for (int i = 0; i < count; ++i) emit(curlen, 0, 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                emit(curlen, 0, 0);
                --count;
            }
            emit(16, count - 3, 2);
        } else if (count <= 10) {
            emit(17, count - 3, 3);
        } else {
            emit(18, count - 11, 7);
        }
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) {
            max_count = 138;
            // The same length goes on after a full run, so it need not be sent as itself again and
            // a repeat can cover 3 to 6.
            min_count = 3;
        } else if (curlen == nextlen) {
            max_count = 6;
            min_count = 3;
        } else {
            max_count = 7;
            min_count = 4;
        }
    }
}

// Huffman code lengths from the symbols sorted by count, then value: the tree built from two
// queues (leaves, joined nodes), lengths over the limit folded into the deepest level with room,
// the longest codes given to the rarest symbols. Fewer than two symbols get two 1-bit codes.
void sorted_code_lengths(const uint32_t* freq, int num_syms, unsigned max_length, uint8_t* lengths) {
    uint16_t order[288];
    int used = 0;
    for (int sym = 0; sym < num_syms; ++sym) {
        lengths[sym] = 0;
        if (freq[sym] != 0) order[used++] = static_cast<uint16_t>(sym);
    }
    std::stable_sort(order, order + used, [freq](uint16_t a, uint16_t b) { return freq[a] < freq[b]; });
    // With only symbol 5 in use, 0 and 5 get the codes; with none, or only symbol 0, it is 0 and
    // 1.
    if (used < 2) {
        const int sym = used ? order[0] : 0;
        lengths[0] = 1;
        lengths[sym ? sym : 1] = 1;
        return;
    }
    uint32_t node_freq[287];
    int parent[287];
    const int last = used - 1;
    int i = 0, b = 0, e = 0;
    // Joins the two smallest of both queues: two leaves, two nodes, or one of each, a leaf going
    // before a node of equal count. Sums come out in rising order, so the nodes need no sorting.
    // Counts 1, 1, 2, 3 give nodes 2, 4 and 7, the last being the root.
    do {
        uint32_t f;
        if (i + 1 <= last && (b == e || freq[order[i + 1]] <= node_freq[b])) {
            f = freq[order[i]] + freq[order[i + 1]];
            i += 2;
        } else if (b + 2 <= e && (i > last || node_freq[b + 1] < freq[order[i]])) {
            f = node_freq[b] + node_freq[b + 1];
            parent[b] = parent[b + 1] = e;
            b += 2;
        } else {
            f = freq[order[i]] + node_freq[b];
            parent[b] = e;
            ++i;
            ++b;
        }
        node_freq[e] = f;
    } while (++e < last);
    unsigned counts[16] = {};
    unsigned depth[287];
    // Begins with the root's two children and goes through the other nodes from the newest down,
    // parents first. A node at depth d replaces one leaf there by two at d + 1; at the limit, a
    // leaf from the deepest level above that has one is split instead. Counts 1, 1, 2, 3 end with
    // lengths 3, 3, 2, 1.
    counts[1] = 2;
    depth[used - 2] = 0;
    for (int node = used - 3; node >= 0; --node) {
        unsigned d = depth[node] = depth[parent[node]] + 1;
        if (d >= max_length) {
            d = max_length;
            do {
                --d;
            } while (counts[d] == 0);
        }
        --counts[d];
        counts[d + 1] += 2;
    }
    int k = 0;
    for (unsigned len = max_length; len >= 1; --len)
        for (unsigned c = counts[len]; c != 0; --c) lengths[order[k++]] = static_cast<uint8_t>(len);
}

// The run-length coding of the code lengths as one list, literal/length then distance codes,
// with the code-length code built by sorted_code_lengths.
size_t sorted_header_for_lengths(const uint8_t lit_lengths[288], const uint8_t dist_lengths[32],
                                 std::vector<uint8_t>& out) {
    unsigned nl = 288;
    while (nl > 257 && lit_lengths[nl - 1] == 0) --nl;
    unsigned nd = 30;
    while (nd > 1 && dist_lengths[nd - 1] == 0) --nd;
    // Both lists are joined before the runs are sought, so a run may cross from the literal/length
    // codes into the distance codes.
    uint8_t all[320];
    std::memcpy(all, lit_lengths, nl);
    std::memcpy(all + nl, dist_lengths, nd);
    const unsigned total = nl + nd;
    struct Item {
        uint8_t sym, extra;
    };
    Item items[320];
    unsigned count = 0;
    uint32_t freq[19] = {};
    auto item = [&](unsigned sym, unsigned extra) {
        ++freq[sym];
        items[count++] = {static_cast<uint8_t>(sym), static_cast<uint8_t>(extra)};
    };
    unsigned start = 0;
    do {
        const uint8_t len = all[start];
        unsigned end = start;
        do {
            ++end;
        } while (end != total && all[end] == len);
        // Zeros are taken greedily: 150 of them become a run of 138 and one of 12. Other lengths
        // are sent once and then repeated 3 to 6 at a time, with whatever is left sent plainly
        // below.
        if (len == 0) {
            while (end - start >= 11) {
                const unsigned extra = std::min(end - start - 11, 0x7Fu);
                item(18, extra);
                start += 11 + extra;
            }
            if (end - start >= 3) {
                const unsigned extra = std::min(end - start - 3, 7u);
                item(17, extra);
                start += 3 + extra;
            }
        } else if (end - start >= 4) {
            item(len, 0);
            ++start;
            do {
                const unsigned extra = std::min(end - start - 3, 3u);
                item(16, extra);
                start += 3 + extra;
            } while (end - start >= 3);
        }
        for (; start != end; ++start) item(len, 0);
    } while (start != total);
    uint8_t bl_len[19];
    sorted_code_lengths(freq, 19, 7, bl_len);
    unsigned explicit_lens = 19;
    while (explicit_lens > 4 && bl_len[CLEN_ORDER[explicit_lens - 1]] == 0) --explicit_lens;
    uint16_t bl_codes[19];
    deflate_canonical_codes(bl_len, 19, bl_codes);
    const size_t first = out.size() * 8;
    DeflateBitWriter w(out);
    w.put(nl - 257, 5);
    w.put(nd - 1, 5);
    w.put(explicit_lens - 4, 4);
    for (unsigned k = 0; k < explicit_lens; ++k) w.put(bl_len[CLEN_ORDER[k]], 3);
    static const uint8_t EXTRA_BITS[3] = {2, 3, 7};
    for (unsigned k = 0; k < count; ++k) {
        const Item it = items[k];
        w.put(bl_codes[it.sym], bl_len[it.sym]);
        if (it.sym >= 16) w.put(it.extra, EXTRA_BITS[it.sym - 16]);
    }
    const size_t bits = w.bit_position() - first;
    w.flush();
    return bits;
}

}  // namespace

// The end-of-block symbol is not counted here; deflate_predict_lengths adds it. A token of length
// 0 is a literal whose byte is in dist.
void deflate_symbol_counts(const std::vector<DeflateToken>& tokens, uint32_t lit_counts[286],
                           uint32_t dist_counts[30]) {
    static const uint16_t LEN_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    std::memset(lit_counts, 0, 286 * sizeof(uint32_t));
    std::memset(dist_counts, 0, 30 * sizeof(uint32_t));
    for (const DeflateToken t : tokens) {
        if (t.len == 0) {
            ++lit_counts[t.dist];
            continue;
        }
        const uint32_t len = deflate_token_length(t);
        // Length 258 normally has its own last code, but DEFLATE_LEN_258_LONG marks one written
        // with the code before it and extra bits, so its search starts a place lower. A length of
        // 20 stops at base 19, index 12, symbol 269.
        int ls = t.len == DEFLATE_LEN_258_LONG ? 27 : 28;
        while (LEN_BASE[ls] > len) --ls;
        ++lit_counts[257 + ls];
        // Two distance codes per power of two beyond 4.
        int ds;
        const uint32_t d1 = t.dist - 1u;
        if (d1 < 4) {
            ds = static_cast<int>(d1);
        } else {
            int lg = 31;
            while (!(d1 >> lg)) --lg;
            // The code is the top bit's place doubled, plus the bit below it: distance 100 gives
            // d1 = 99, lg = 6 and a next bit of 1, so code 13.
            ds = 2 * lg + static_cast<int>((d1 >> (lg - 1)) & 1);
        }
        ++dist_counts[ds];
    }
}

void deflate_predict_lengths(const std::vector<DeflateToken>& tokens, uint8_t lit_lengths[288],
                             uint8_t dist_lengths[32], DeflateHeaderStyle style) {
    uint32_t lit_freq[286];
    uint32_t dist_freq[30];
    deflate_symbol_counts(tokens, lit_freq, dist_freq);
    // A block has exactly one end-of-block symbol, whatever its tokens.
    lit_freq[256] = 1;
    std::memset(lit_lengths, 0, 288);
    std::memset(dist_lengths, 0, 32);
    if (style == HEADER_SORTED) {
        sorted_code_lengths(lit_freq, 286, 14, lit_lengths);
        sorted_code_lengths(dist_freq, 30, 15, dist_lengths);
        return;
    }
    TreeBuilder tb;
    tb.build(lit_freq, 286, 15, lit_lengths);
    tb.build(dist_freq, 30, 15, dist_lengths);
}

// Appends the header from the code counts to the last code length, without the block's type bits,
// and returns its size in bits. It starts at a byte boundary of out.
size_t deflate_header_for_lengths(const uint8_t lit_lengths[288], const uint8_t dist_lengths[32],
                                  std::vector<uint8_t>& out, DeflateHeaderStyle style) {
    if (style == HEADER_SORTED) return sorted_header_for_lengths(lit_lengths, dist_lengths, out);
    int lmax = 285;
    while (lmax > 256 && lit_lengths[lmax] == 0) --lmax;
    int dmax = 29;
    while (dmax > 0 && dist_lengths[dmax] == 0) --dmax;
    uint8_t lit_len[287], dist_len[31], bl_len[19];
    std::memcpy(lit_len, lit_lengths, 286);
    std::memcpy(dist_len, dist_lengths, 30);
    TreeBuilder tb;
    uint32_t bl_freq[19] = {};
    auto count = [&bl_freq](int sym, int, int) { ++bl_freq[sym]; };
    // The two lists are coded apart, so no run crosses from one to the other. This counting pass
    // and the sending pass below go through the same function, which ensures that every symbol
    // sent has been given a code.
    run_length_code(lit_len, lmax, count);
    run_length_code(dist_len, dmax, count);
    tb.build(bl_freq, 19, 7, bl_len);
    int max_blindex = 18;
    while (max_blindex >= 3 && bl_len[CLEN_ORDER[max_blindex]] == 0) --max_blindex;
    uint16_t bl_codes[19];
    deflate_canonical_codes(bl_len, 19, bl_codes);
    const size_t start = out.size() * 8;
    DeflateBitWriter w(out);
    w.put(static_cast<uint32_t>(lmax + 1 - 257), 5);
    w.put(static_cast<uint32_t>(dmax + 1 - 1), 5);
    w.put(static_cast<uint32_t>(max_blindex + 1 - 4), 4);
    for (int i = 0; i <= max_blindex; ++i) w.put(bl_len[CLEN_ORDER[i]], 3);
    auto send = [&w, &bl_codes, &bl_len](int sym, int extra, int extra_bits) {
        w.put(bl_codes[sym], bl_len[sym]);
        if (extra_bits) w.put(static_cast<uint32_t>(extra), static_cast<unsigned>(extra_bits));
    };
    run_length_code(lit_len, lmax, send);
    run_length_code(dist_len, dmax, send);
    // Taken before flush(), so that the count is that of the header's own bits.
    const size_t bits = w.bit_position() - start;
    w.flush();
    return bits;
}

size_t deflate_predict_header(const std::vector<DeflateToken>& tokens, std::vector<uint8_t>& out,
                              DeflateHeaderStyle style) {
    uint8_t lit_lengths[288], dist_lengths[32];
    deflate_predict_lengths(tokens, lit_lengths, dist_lengths, style);
    return deflate_header_for_lengths(lit_lengths, dist_lengths, out, style);
}
