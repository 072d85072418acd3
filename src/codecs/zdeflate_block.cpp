// zdeflate_block.cpp - ZDeflater's block coder: Huffman trees built and limited as zlib builds
// them, and the choice of a stored, fixed or dynamic block by computed length
#include <cstring>

#include "codecs/zdeflate_engine.h"

using namespace zd;

namespace {

// Block types of the deflate format. Each goes out in a three-bit header as (type << 1) plus the
// last-block flag: a last dynamic block sends (2 << 1) + 1 = 5.
constexpr int STORED_BLOCK = 0;
constexpr int STATIC_TREES = 1;
constexpr int DYN_TREES = 2;
// The lengths of the code-length codes are themselves sent in three-bit fields, so none may exceed
// 7.
constexpr int MAX_BL_BITS = 7;
// Repeats the previous length 3 to 6 times; the next two stand for runs of 3 to 10 and of 11 to
// 138 zero lengths.
constexpr int REP_3_6 = 16;
constexpr int REPZ_3_10 = 17;
constexpr int REPZ_11_138 = 18;
constexpr int SMALLEST = 1;
// Lengths that are seldom used stand last, so that build_bl_tree can cut a tail of zeros.
constexpr uint8_t BL_ORDER[BL_CODES] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace

void ZDeflater::Engine::tr_init() {
    l_desc = TreeDesc{dyn_ltree, TABLES.static_ltree, EXTRA_LBITS, LITERALS + 1, L_CODES, MAX_BITS, 0};
    // Distance symbols carry extra bits from symbol 0 on, whereas in the literal tree they begin
    // after END_BLOCK, hence the different base.
    d_desc = TreeDesc{dyn_dtree, TABLES.static_dtree, EXTRA_DBITS, 0, D_CODES, MAX_BITS, 0};
    bl_desc = TreeDesc{bl_tree, nullptr, EXTRA_BLBITS, 0, BL_CODES, MAX_BL_BITS, 0};
    bi_buf = 0;
    bi_valid = 0;
    init_block();
}

// Must run between blocks: gen_codes has replaced the frequencies in fc with codes, and counting
// has to restart from zero.
void ZDeflater::Engine::init_block() {
    for (int n = 0; n < L_CODES; ++n) dyn_ltree[n].fc = 0;
    for (int n = 0; n < D_CODES; ++n) dyn_dtree[n].fc = 0;
    for (int n = 0; n < BL_CODES; ++n) bl_tree[n].fc = 0;
    // compress_block sends END_BLOCK once per block, so it is counted in advance; it also keeps
    // the literal tree's max_code at 256 or more.
    dyn_ltree[END_BLOCK].fc = 1;
    opt_len = 0;
    static_len = 0;
    sym_next = 0;
}

// Ties in frequency go to the shallower subtree, as zlib's heap orders them.
static inline bool smaller(const Node* tree, int n, int m, const uint8_t* depth) {
    return tree[n].fc < tree[m].fc || (tree[n].fc == tree[m].fc && depth[n] <= depth[m]);
}

// Sifts the entry at k down a heap whose root is slot 1 and whose children of k are 2k and 2k + 1.
// Both subtrees of k must already be in order.
void ZDeflater::Engine::pqdownheap(const Node* tree, int k) {
    const int v = heap[k];
    int j = k << 1;
    while (j <= heap_len) {
        if (j < heap_len && smaller(tree, heap[j + 1], heap[j], depth)) ++j;
        if (smaller(tree, v, heap[j], depth)) break;
        heap[k] = heap[j];
        k = j;
        j <<= 1;
    }
    heap[k] = v;
}

// Lengths from the tree in the heap's sorted tail; where one exceeds the alphabet's limit, the
// counts per length are evened out and the lengths dealt again in order of frequency.
void ZDeflater::Engine::gen_bitlen(TreeDesc& desc) {
    Node* tree = desc.tree;
    const int max_code = desc.max_code;
    const Node* stree = desc.static_tree;
    const int max_length = desc.max_length;
    int overflow = 0;

    for (int bits = 0; bits <= MAX_BITS; ++bits) bl_count[bits] = 0;
    tree[heap[heap_max]].dl = 0;  // the root

    // The tail runs from the root towards the rarest nodes, so a parent is met before its
    // children.
    int h = heap_max + 1;
    for (; h < HEAP_SIZE; ++h) {
        const int n = heap[h];
        // Until this point dl holds the parent's index, left there by build_tree; the length then
        // overwrites it.
        int bits = tree[tree[n].dl].dl + 1;  // the parent's length, already set
        if (bits > max_length) {
            bits = max_length;
            ++overflow;
        }
        tree[n].dl = static_cast<uint16_t>(bits);
        // Inner nodes are numbered from elems up, above any symbol. They need a length for their
        // children but take no code, though a clamped one does count in overflow.
        if (n > max_code) continue;  // not a leaf
        ++bl_count[bits];
        const int xbits = n >= desc.extra_base ? desc.extra_bits[n - desc.extra_base] : 0;
        const uint16_t f = tree[n].fc;
        opt_len += uint64_t{f} * static_cast<unsigned>(bits + xbits);
        if (stree) static_len += uint64_t{f} * static_cast<unsigned>(stree[n].dl + xbits);
    }
    if (overflow == 0) return;

    // Each pass moves a leaf from the deepest level above the limit down one, and an overlong leaf
    // becomes its sibling. With limit 7 and a leaf at 6, count 6 drops by 1 and count 7 gains 2 -
    // 1 = 1, so the number of leaves stays the same.
    do {
        int bits = max_length - 1;
        while (bl_count[bits] == 0) --bits;
        --bl_count[bits];
        bl_count[bits + 1] = static_cast<uint16_t>(bl_count[bits + 1] + 2);
        --bl_count[max_length];
        overflow -= 2;
    } while (overflow > 0);

    // h stands past the end of the heap and walks back, so the rarest symbols get the longest
    // lengths.
    for (int bits = max_length; bits != 0; --bits) {
        int n = bl_count[bits];
        while (n != 0) {
            const int m = heap[--h];
            if (m > max_code) continue;
            if (tree[m].dl != static_cast<unsigned>(bits)) {
                // When the length shrinks the difference wraps in 64 bits, and the sum still comes
                // out right: 7 to 6 at frequency 3 takes 3 off. fc must still be a frequency here.
                opt_len += (static_cast<uint64_t>(bits) - tree[m].dl) * tree[m].fc;
                tree[m].dl = static_cast<uint16_t>(bits);
            }
            --n;
        }
    }
}

// Gives symbols of equal length consecutive codes in symbol order. It overwrites the frequencies,
// so it has to follow gen_bitlen.
static void gen_codes(Node* tree, int max_code, const uint16_t* bl_count) {
    uint16_t next_code[MAX_BITS + 1];
    uint32_t code = 0;
    for (int bits = 1; bits <= MAX_BITS; ++bits) {
        // One code of length 1, one of length 2 and two of length 3 give first codes 0, then (0 +
        // 1) << 1 = 2, then (2 + 1) << 1 = 6.
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = static_cast<uint16_t>(code);
    }
    for (int n = 0; n <= max_code; ++n) {
        const int len = tree[n].dl;
        if (len == 0) continue;
        // Huffman codes go out from their top bit, the reverse of other fields: 110 is kept as
        // 011.
        tree[n].fc = static_cast<uint16_t>(bit_reverse(next_code[len]++, len));
    }
}

// One array serves twice: the front is the priority queue, and the tail from heap_max collects
// nodes as they leave it, for gen_bitlen to walk.
void ZDeflater::Engine::build_tree(TreeDesc& desc) {
    Node* tree = desc.tree;
    const Node* stree = desc.static_tree;
    const int elems = desc.elems;
    int max_code = -1;

    heap_len = 0;
    heap_max = HEAP_SIZE;
    for (int n = 0; n < elems; ++n) {
        if (tree[n].fc != 0) {
            heap[++heap_len] = max_code = n;
            depth[n] = 0;
        } else {
            tree[n].dl = 0;
        }
    }
    // The format wants at least one distance code, and a code of one bit even when a single
    // symbol occurs: two symbols are forced in.
    while (heap_len < 2) {
        // With no symbol in use, 0 and 1 are added; with only symbol 5 in use, 0 is added.
        const int node = heap[++heap_len] = max_code < 2 ? ++max_code : 0;
        tree[node].fc = 1;
        depth[node] = 0;
        // A forced symbol is never sent. gen_bitlen will charge it one bit, which is taken off
        // here beforehand, and likewise for the static length.
        --opt_len;
        if (stree) static_len -= stree[node].dl;
    }
    desc.max_code = max_code;

    for (int n = heap_len / 2; n >= 1; --n) pqdownheap(tree, n);

    int node = elems;
    do {
        const int n = heap[SMALLEST];
        heap[SMALLEST] = heap[heap_len--];
        pqdownheap(tree, SMALLEST);
        const int m = heap[SMALLEST];
        heap[--heap_max] = n;
        heap[--heap_max] = m;
        tree[node].fc = static_cast<uint16_t>(tree[n].fc + tree[m].fc);
        depth[node] = static_cast<uint8_t>((depth[n] >= depth[m] ? depth[n] : depth[m]) + 1);
        tree[n].dl = tree[m].dl = static_cast<uint16_t>(node);
        // The merged node takes the slot of m, so a single sift does for both the removal and the
        // insertion.
        heap[SMALLEST] = node++;
        pqdownheap(tree, SMALLEST);
    } while (heap_len >= 2);
    heap[--heap_max] = heap[SMALLEST];

    gen_bitlen(desc);
    gen_codes(tree, max_code, bl_count);
}

// Counts the code-length symbols that send_tree will write for one tree's lengths.
void ZDeflater::Engine::scan_tree(Node* tree, int max_code) {
    // The runs must be split exactly as in send_tree, or a symbol would be sent that has no code.
    // Nine 5s after another length count as 5, a repeat of six, then 5 and 5.
    int prevlen = -1;
    int nextlen = tree[0].dl;
    int count = 0;
    int max_count = 7;
    int min_count = 4;
    if (nextlen == 0) {
        max_count = 138;
        min_count = 3;
    }
    // No real length equals this, so the last run ends at max_code.
    tree[max_code + 1].dl = 0xffff;  // guard, also for send_tree
    for (int n = 0; n <= max_code; ++n) {
        const int curlen = nextlen;
        nextlen = tree[n + 1].dl;
        if (++count < max_count && curlen == nextlen) continue;
        if (count < min_count) {
            bl_tree[curlen].fc = static_cast<uint16_t>(bl_tree[curlen].fc + count);
        } else if (curlen != 0) {
            // A repeat copies the length before it, so a new value has to be sent once first.
            if (curlen != prevlen) ++bl_tree[curlen].fc;
            ++bl_tree[REP_3_6].fc;
        } else if (count <= 10) {
            ++bl_tree[REPZ_3_10].fc;
        } else {
            ++bl_tree[REPZ_11_138].fc;
        }
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) {
            max_count = 138;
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

// Needs the guard set by scan_tree and the codes build_tree made for bl_tree, whose fc now holds
// codes.
void ZDeflater::Engine::send_tree(const Node* tree, int max_code) {
    int prevlen = -1;
    int nextlen = tree[0].dl;
    int count = 0;
    int max_count = 7;
    int min_count = 4;
    if (nextlen == 0) {
        max_count = 138;
        min_count = 3;
    }
    auto send = [&](int c) { send_bits(bl_tree[c].fc, bl_tree[c].dl); };
    for (int n = 0; n <= max_code; ++n) {
        const int curlen = nextlen;
        nextlen = tree[n + 1].dl;
        if (++count < max_count && curlen == nextlen) continue;
        if (count < min_count) {
            do send(curlen);
            while (--count != 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                send(curlen);
                --count;
            }
            send(REP_3_6);
            // Seven 5s in a row send one 5, then a repeat with 6 - 3 = 3, the most two bits hold.
            send_bits(static_cast<uint32_t>(count - 3), 2);
        } else if (count <= 10) {
            send(REPZ_3_10);
            send_bits(static_cast<uint32_t>(count - 3), 3);
        } else {
            send(REPZ_11_138);
            send_bits(static_cast<uint32_t>(count - 11), 7);
        }
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) {
            max_count = 138;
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

// Returns the index in BL_ORDER of the last code-length code to send (at least 3).
int ZDeflater::Engine::build_bl_tree() {
    // Both trees must be built already, since their lengths are the input; one code then serves
    // the two.
    scan_tree(dyn_ltree, l_desc.max_code);
    scan_tree(dyn_dtree, d_desc.max_code);
    build_tree(bl_desc);
    int max_blindex = BL_CODES - 1;
    for (; max_blindex >= 3; --max_blindex) {
        if (bl_tree[BL_ORDER[max_blindex]].dl != 0) break;
    }
    // build_tree has already added the run symbols to opt_len. This adds three bits per code
    // length sent and 14 for the counts: index 17 gives 54 + 14 = 68.
    opt_len += 3 * (static_cast<uint64_t>(max_blindex) + 1) + 5 + 5 + 4;
    return max_blindex;
}

void ZDeflater::Engine::send_all_trees(int lcodes, int dcodes, int blcodes) {
    // Counts are sent less their minimum; END_BLOCK keeps lcodes at 257 or more, and the two
    // forced symbols keep dcodes above 1.
    send_bits(static_cast<uint32_t>(lcodes - 257), 5);
    send_bits(static_cast<uint32_t>(dcodes - 1), 5);
    send_bits(static_cast<uint32_t>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; ++rank) send_bits(bl_tree[BL_ORDER[rank]].dl, 3);
    send_tree(dyn_ltree, lcodes - 1);
    send_tree(dyn_dtree, dcodes - 1);
}

void ZDeflater::Engine::compress_block(const Node* ltree, const Node* dtree) {
    for (uint32_t sx = 0; sx < sym_next; sx += 3) {
        // A symbol takes three bytes: distance low, distance high, then the literal or the match
        // length less 3. Distance 0 marks a literal, so 1, 0, 0 is a match of length 3 at distance
        // 1.
        uint32_t dist = sym_buf[sx] | static_cast<uint32_t>(sym_buf[sx + 1]) << 8;
        uint32_t lc = sym_buf[sx + 2];
        if (dist == 0) {
            send_bits(ltree[lc].fc, ltree[lc].dl);
            continue;
        }
        uint32_t code = TABLES.length_code[lc];
        send_bits(ltree[code + LITERALS + 1].fc, ltree[code + LITERALS + 1].dl);
        int extra = EXTRA_LBITS[code];
        if (extra != 0) send_bits(lc - TABLES.base_length[code], extra);
        // The distance tables count from 0, so distance 1 is looked up as 0.
        --dist;
        code = d_code(dist);
        send_bits(dtree[code].fc, dtree[code].dl);
        extra = EXTRA_DBITS[code];
        if (extra != 0) send_bits(dist - TABLES.base_dist[code], extra);
    }
    send_bits(ltree[END_BLOCK].fc, ltree[END_BLOCK].dl);
}

void ZDeflater::Engine::tr_stored_block(const uint8_t* buf, uint32_t stored_len, bool last) {
    send_bits(static_cast<uint32_t>((STORED_BLOCK << 1) + (last ? 1 : 0)), 3);
    // The length fields must start on a byte boundary. They also have to be the last bytes put
    // before the data, as deflate_stored passes length 0 and then patches the four bytes behind
    // pending.
    windup();
    put_byte(stored_len & 0xff);
    put_byte((stored_len >> 8) & 0xff);
    // The complement follows the length: 5 gives 05 00 fa ff.
    put_byte(~stored_len & 0xff);
    put_byte((~stored_len >> 8) & 0xff);
    if (stored_len != 0) std::memcpy(pending_buf + pending, buf, stored_len);
    pending += stored_len;
}

// An empty fixed block, so that an inflater given what has been written so far decodes it all.
void ZDeflater::Engine::tr_align() {
    send_bits(STATIC_TREES << 1, 3);
    send_bits(TABLES.static_ltree[END_BLOCK].fc, TABLES.static_ltree[END_BLOCK].dl);
    flush_bits();
}

// buf: the block's bytes when the window still holds them all (then a stored block is an
// option), else null.
void ZDeflater::Engine::tr_flush_block(const uint8_t* buf, uint32_t stored_len, bool last) {
    uint64_t opt_lenb;
    uint64_t static_lenb;
    int max_blindex = 0;
    if (level > 0) {
        build_tree(l_desc);
        build_tree(d_desc);
        max_blindex = build_bl_tree();
        // Bits to bytes, with 3 for the block header and 7 to round up: 100 bits make 110 >> 3 =
        // 13 bytes.
        opt_lenb = (opt_len + 3 + 7) >> 3;
        static_lenb = (static_len + 3 + 7) >> 3;
        // Equal lengths are the sign for a fixed block further down, so a tie goes to the fixed
        // trees, which need no description.
        if (static_lenb <= opt_lenb || strategy == ZD_FIXED) opt_lenb = static_lenb;
    } else {
        opt_lenb = static_lenb = uint64_t{stored_len} + 5;
    }
    const uint32_t last_bit = last ? 1 : 0;
    // The 4 is for the two length fields. At 100 bytes a stored block wins from a coded size of
    // 104 up, even with ZD_FIXED.
    if (uint64_t{stored_len} + 4 <= opt_lenb && buf != nullptr) {
        tr_stored_block(buf, stored_len, last);
    } else if (static_lenb == opt_lenb) {
        send_bits((STATIC_TREES << 1) + last_bit, 3);
        compress_block(TABLES.static_ltree, TABLES.static_dtree);
    } else {
        send_bits((DYN_TREES << 1) + last_bit, 3);
        send_all_trees(l_desc.max_code + 1, d_desc.max_code + 1, max_blindex + 1);
        compress_block(dyn_ltree, dyn_dtree);
    }
    init_block();
    // The last block is padded to a whole byte, so that a trailer can follow it.
    if (last) windup();
}
