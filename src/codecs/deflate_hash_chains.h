// deflate_hash_chains.h - the hash-chain table that the match finders of the reconstruction share
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

// Every deflater the reconstruction replays finds its matches the same way, and so do the
// searches that code a token the replay got wrong: the strings seen so far are filed by a hash
// of their first few bytes, and a search at position p walks the strings that share p's hash
// from the most recent back. Which hash, how many steps, and when to stop differ per deflater;
// the table does not.
//
// The table is two arrays. `heads` has one entry per hash value: the newest position filed
// under it. `links` has one entry per position, in a ring of 2^link_bits entries indexed by the
// position's low bits: the position that was newest under the same hash when this one was
// filed, i.e. the next older string of its chain. Filing a position is therefore two stores
// (its link takes the old head, the head takes it), and a chain is followed by reading the link
// of each entry in turn. Entries hold position + 1, so that 0 is "none" in both arrays and a
// fresh table is all zeros.
//
// The ring is why the window cutoff is the walker's business. The link of a position p is
// overwritten when p + 2^link_bits is filed, so an entry more than the ring's span behind the
// newest filed position may be another position's link; with a ring as large as the window, a
// walker that stops at the first entry outside its window (p - entry > reach) never reads one.
// A smaller ring (small streams get small tables) instead shows a reused slot by an entry that
// is not older than the one it was reached from, which the walker takes as the chain's end.
//
// Chains run nearest first because deflaters prefer near matches (their distance codes are
// shorter) and stop at the first match long enough: walking newest to oldest is the order they
// search in, and the order in which a mispredicted match's rank among the candidates is small.
class DeflateHashChains {
public:
    // Empty heads for 2^hash_bits hashes and a ring of 2^link_bits links; false when the memory
    // cannot be had (the table is then empty).
    bool reset(unsigned hash_bits, unsigned link_bits) {
        try {
            heads_.assign(size_t(1) << hash_bits, 0);
            links_.assign(size_t(1) << link_bits, 0);
        } catch (const std::bad_alloc&) {
            release();
            return false;
        }
        link_mask_ = links_.size() - 1;
        return true;
    }
    // Empties the table, keeping its memory for the next reset (a copy of an emptied table
    // copies no entries).
    void release() {
        heads_.clear();
        links_.clear();
        link_mask_ = 0;
    }
    // Files position pos under hash h, as the newest of its chain.
    void insert(uint32_t h, size_t pos) {
        links_[pos & link_mask_] = heads_[h];
        heads_[h] = static_cast<uint32_t>(pos + 1);
    }
    // The newest entry filed under h (position + 1), 0 for none.
    uint32_t newest(uint32_t h) const { return heads_[h]; }
    // The entry that was newest under pos's hash when pos was filed, 0 for none (or the slot's
    // later owner's, beyond the ring's span).
    uint32_t older(size_t pos) const { return links_[pos & link_mask_]; }

private:
    std::vector<uint32_t> heads_;
    std::vector<uint32_t> links_;
    size_t link_mask_ = 0;
};

// Whether entry node (position + 1) is a string before p and at most reach bytes back.
inline bool deflate_chain_reaches(uint32_t node, size_t p, size_t reach) {
    return node != 0 && node - 1 < p && p - (node - 1) <= reach;
}
