// deflate_chains4.cpp - the replay of a greedy or lazy deflater over 4-byte hash chains
//
// The replay keeps the deflater's own order of insertions, its hash of the first position and
// its revisions of the shortest match; after a token it did not choose it starts afresh behind
// that token, as the deflater's state there is unknown.
#include "codecs/deflate_chains4.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr unsigned HASH3_BITS = 15;
constexpr unsigned HASH4_BITS = 16;
constexpr unsigned WINDOW_BITS = 15;
constexpr size_t WINDOW = size_t(1) << WINDOW_BITS;
constexpr uint32_t MAX_MATCH = 258;
// Blocks are planned this long, and a shorter rest is not left for a block of its own.
constexpr size_t PLANNED_BLOCK = 300000;
constexpr size_t SHORTEST_BLOCK = 5000;

uint32_t load4(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Few distinct literals make literals cheap, so short matches are not worth their codes; a
// shallow search seldom finds the long ones that would replace them.
unsigned min_len_for(unsigned distinct_literals, unsigned depth) {
    // With 12 distinct literals the table gives 6, which a depth of 8 then lowers to 5.
    unsigned m = distinct_literals < 6    ? 9
                 : distinct_literals < 8  ? 8
                 : distinct_literals < 10 ? 7
                 : distinct_literals < 16 ? 6
                 : distinct_literals < 45 ? 5
                 : distinct_literals < 80 ? 4
                                          : 3;
    if (depth < 5)
        m = std::min(m, 4u);
    else if (depth < 10)
        m = std::min(m, 5u);
    else if (depth < 16)
        m = std::min(m, 7u);
    return m;
}

}  // namespace

bool Chain4Parser::start(Chain4Parse parse, unsigned depth, unsigned nice, const uint8_t* data, size_t n) {
    parse_ = parse;
    depth_ = std::max(depth, 4u);
    nice_ = std::min<unsigned>(std::max(nice, 3u), MAX_MATCH);
    data_ = data;
    n_ = n;
    pos_ = 0;
    inserted_ = 0;
    // The deflater files its first position under hash 0, having computed no hash before it.
    next3_ = next4_ = 0;
    holding_ = false;
    at_ = 0;
    queued_ = head_ = 0;
    try {
        head3_.assign(size_t(1) << HASH3_BITS, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!chains4_.reset(HASH4_BITS, WINDOW_BITS)) return false;
    begin_block();
    return true;
}

void Chain4Parser::clear() {
    head3_.clear();
    chains4_.release();
}

uint32_t Chain4Parser::hash3(size_t p) const {
    const uint32_t v = uint32_t(data_[p]) | uint32_t(data_[p + 1]) << 8 | uint32_t(data_[p + 2]) << 16;
    return (v * 0x1E35A7BDu) >> (32 - HASH3_BITS);
}

uint32_t Chain4Parser::hash4(size_t p) const { return (load4(data_ + p) * 0x1E35A7BDu) >> (32 - HASH4_BITS); }

// p == inserted_, and p + 5 <= n_: the hashes of p + 1 are computed for the next insertion.
void Chain4Parser::insert(size_t p) {
    head3_[next3_] = static_cast<uint32_t>(p + 1);
    chains4_.insert(next4_, p);
    inserted_ = p + 1;
    next3_ = hash3(p + 1);
    next4_ = hash4(p + 1);
}

// The deflater passes over the strings inside a match this way, and not at all close to the
// end, where it could not read the bytes its hashes need.
void Chain4Parser::skip_bytes(size_t from, size_t count) {
    // All or nothing: with n_ = 100 and from = 90, a count of 5 is filed but a count of 6 files
    // none. The test of from comes first because n_ - from would wrap.
    if (count == 0 || from > n_ || count + 5 > n_ - from) return;
    for (size_t p = std::max(from, inserted_); p < from + count; ++p) insert(p);
}

uint32_t Chain4Parser::within(uint32_t node, size_t p) const {
    return deflate_chain_reaches(node, p, WINDOW - 1) ? node : 0;
}

Chain4Parser::Match Chain4Parser::longest(size_t p, uint32_t best_len, unsigned depth) {
    const uint32_t max_len = static_cast<uint32_t>(std::min<size_t>(MAX_MATCH, n_ - p));
    const uint32_t nice = std::min(nice_, max_len);
    if (max_len < 5) return {best_len, 0};
    if (p > inserted_) skip_bytes(inserted_, p - inserted_);
    uint32_t node3 = 0, node4;
    const bool fresh = p == inserted_;
    if (fresh) {
        node3 = within(head3_[next3_], p);
        node4 = within(chains4_.newest(next4_), p);
        insert(p);
        // Any string of the window that shares 4 bytes shares the 3-byte hash too.
        if (node3 == 0 && best_len < 4) return {best_len, 0};
    } else {
        // Searched once already (the parse restarted behind a lookahead): its chain is kept.
        node4 = within(chains4_.older(p), p);
    }
    const uint8_t* s = data_ + p;
    size_t best = 0;
    if (best_len < 3 && node3 != 0 && std::memcmp(data_ + node3 - 1, s, 3) == 0) {
        best_len = 3;
        best = node3;
    }
    bool have4 = best_len >= 4;
    if (have4 && best_len >= nice) return {best_len, 0};
    const uint32_t s4 = load4(s);
    for (unsigned remaining = depth; node4 != 0; node4 = within(chains4_.older(node4 - 1), p)) {
        ++work_;
        const uint8_t* m = data_ + node4 - 1;
        if (!have4) {
            if (load4(m) == s4) {
                have4 = true;
                best_len = deflate_common_length(m, s, max_len);
                work_ += best_len >> 3;
                best = node4;
                if (best_len >= nice) break;
            }
        } else if (m[best_len] == s[best_len]) {
            const uint32_t len = deflate_common_length(m, s, max_len);
            work_ += len >> 3;
            if (len > best_len) {
                best_len = len;
                best = node4;
                if (best_len >= nice) break;
            }
        }
        if (--remaining == 0) break;
    }
    return {best_len, best == 0 ? 0 : static_cast<uint32_t>(p - (best - 1))};
}

unsigned Chain4Parser::block_min_len(size_t block_start) const {
    size_t len = n_ - block_start;
    if (len >= PLANNED_BLOCK + SHORTEST_BLOCK) len = PLANNED_BLOCK;
    // A short input may well get the fixed codes, under which short matches pay.
    if (len < 512) return 3;
    len = std::min<size_t>(len, 4096);
    bool used[256] = {};
    for (size_t i = 0; i < len; ++i) used[data_[block_start + i]] = true;
    return min_len_for(static_cast<unsigned>(std::count(used, used + 256, true)), depth_);
}

unsigned Chain4Parser::revised_min_len() const {
    uint32_t total = 0;
    for (const uint32_t c : literal_counts_) total += c;
    // A literal counts only above 1/1024 of the total: among 5000 literals it must occur at least
    // 5 times. Below 1024 literals one occurrence is enough.
    const uint32_t rare = total >> 10;
    unsigned distinct = 0;
    for (const uint32_t c : literal_counts_) distinct += c > rare;
    return min_len_for(distinct, depth_);
}

void Chain4Parser::begin_block() {
    // Tokens or a held match decided beyond pos_ rest on the old block's shortest length, so they
    // are dropped and decided again.
    if (holding_ || head_ != queued_ || at_ != pos_) restart(pos_);
    block_start_ = pos_;
    min_len_ = block_min_len(pos_);
    next_revision_ = pos_ + std::min<size_t>(n_ - pos_, 10000);
    std::memset(literal_counts_, 0, sizeof literal_counts_);
}

void Chain4Parser::restart(size_t p) {
    queued_ = head_ = 0;
    holding_ = false;
    at_ = p;
    // The tables are never rolled back; if they are already past p, longest() resumes from the
    // links kept there.
    if (inserted_ < p) skip_bytes(inserted_, p - inserted_);
}

// Runs the deflater's parse until it has decided at least one token.
void Chain4Parser::step() {
    queued_ = head_ = 0;
    while (queued_ == 0) {
        if (!holding_) {
            const size_t p = at_;
            if (parse_ != CHAIN4_GREEDY && p >= next_revision_) {
                min_len_ = revised_min_len();
                next_revision_ += std::min(n_ - next_revision_, p - block_start_);
            }
            const Match m = longest(p, min_len_ - 1, depth_);
            const bool take = m.len >= min_len_ && (m.len > 3 || m.dist <= (parse_ == CHAIN4_GREEDY ? 4096u : 8192u));
            if (!take) {
                emit({0, data_[p]});
                at_ = p + 1;
            } else if (parse_ == CHAIN4_GREEDY) {
                emit({static_cast<uint16_t>(m.len), static_cast<uint16_t>(m.dist)});
                skip_bytes(p + 1, m.len - 1);
                at_ = p + m.len;
            } else {
                cur_ = m;
                holding_ = true;
                at_ = p + 1;
            }
            continue;
        }
        const size_t q = at_ - 1;
        const DeflateToken match{static_cast<uint16_t>(cur_.len), static_cast<uint16_t>(cur_.dist)};
        if (cur_.len >= std::min<size_t>(nice_, n_ - q)) {
            emit(match);
            skip_bytes(at_, cur_.len - 1);
            at_ = q + cur_.len;
            holding_ = false;
            continue;
        }
        const Match next = longest(at_++, cur_.len - 1, depth_ >> 1);
        if (deflate_lazy_outweighs(next.len, next.dist, cur_.len, cur_.dist, 2)) {
            emit({0, data_[q]});
            cur_ = next;
            continue;
        }
        if (parse_ == CHAIN4_LAZY2) {
            const Match two = longest(at_++, cur_.len - 1, depth_ >> 2);
            if (deflate_lazy_outweighs(two.len, two.dist, cur_.len, cur_.dist, 6)) {
                emit({0, data_[q]});
                emit({0, data_[q + 1]});
                cur_ = two;
                continue;
            }
            emit(match);
            if (cur_.len > 3) skip_bytes(at_, cur_.len - 3);
        } else {
            emit(match);
            skip_bytes(at_, cur_.len - 2);
        }
        at_ = q + cur_.len;
        holding_ = false;
    }
}

DeflateToken Chain4Parser::predict() {
    // Repeated calls give the same token until accept() or a restart moves on.
    if (head_ == queued_) step();
    return queue_[head_];
}

void Chain4Parser::accept(DeflateToken actual) {
    const DeflateToken p = queue_[head_];
    // A literal token has length 0 and carries its byte in dist.
    if (actual.len == 0) ++literal_counts_[actual.dist & 0xFF];
    pos_ += deflate_token_length(actual);
    if (p.len == actual.len && p.dist == actual.dist)
        ++head_;
    else
        restart(pos_);
}

void Chain4Parser::skip(size_t bytes) {
    pos_ += bytes;
    restart(pos_);
}

uint32_t Chain4Parser::chain_first() const {
    const size_t p = pos_;
    if (p < inserted_) return within(chains4_.older(p), p);
    if (n_ - p < 4) return 0;
    return within(chains4_.newest(hash4(p)), p);
}

uint32_t Chain4Parser::chain_next(uint32_t node) const { return within(chains4_.older(node - 1), pos_); }
