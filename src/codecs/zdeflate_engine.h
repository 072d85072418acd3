// zdeflate_engine.h - the state of ZDeflater, shared by its match finder and its block coder
#pragma once
#include <cstddef>
#include <cstdint>

#include "codecs/zdeflate.h"

namespace zd {

constexpr uint32_t MIN_MATCH = 3;
constexpr uint32_t MAX_MATCH = 258;
constexpr uint32_t MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;
constexpr uint32_t MAX_STORED = 65535;
constexpr int LITERALS = 256;
constexpr int END_BLOCK = 256;
constexpr int L_CODES = LITERALS + 1 + 29;
constexpr int D_CODES = 30;
constexpr int BL_CODES = 19;
constexpr int HEAP_SIZE = 2 * L_CODES + 1;
constexpr int MAX_BITS = 15;

// A tree node: frequency, then code once the lengths are known; parent, then length.
struct Node {
    uint16_t fc;
    uint16_t dl;
};

// A tree under construction and the fixed facts of its alphabet.
struct TreeDesc {
    Node* tree;
    const Node* static_tree;  // null for the code-length alphabet
    const uint8_t* extra_bits;
    int extra_base;
    int elems;
    int max_length;
    int max_code;
};

constexpr uint8_t EXTRA_LBITS[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t EXTRA_DBITS[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3,  3,  4,  4,  5,  5,  6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t EXTRA_BLBITS[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

constexpr uint32_t bit_reverse(uint32_t code, int len) {
    uint32_t r = 0;
    for (int i = 0; i < len; ++i, code >>= 1) r = (r << 1) | (code & 1);
    return r;
}

// The fixed code tables of the format: length index (length - 3) to length code, distance - 1
// to distance code through the two halves of dist_code (below 256, then by 128s), the bases,
// and the fixed trees' codes.
struct Tables {
    uint8_t length_code[256] = {};
    uint8_t dist_code[512] = {};
    uint32_t base_length[29] = {};
    uint32_t base_dist[30] = {};
    Node static_ltree[L_CODES + 2] = {};
    Node static_dtree[D_CODES] = {};
};

constexpr Tables make_tables() {
    Tables t;
    uint32_t length = 0;
    int code = 0;
    for (; code < 28; ++code) {
        t.base_length[code] = length;
        for (uint32_t n = 0; n < (1u << EXTRA_LBITS[code]); ++n) t.length_code[length++] = static_cast<uint8_t>(code);
    }
    // Length 258 could be code 284 with 31 extra; code 285 says it in fewer bits.
    t.length_code[255] = static_cast<uint8_t>(code);
    uint32_t dist = 0;
    for (code = 0; code < 16; ++code) {
        t.base_dist[code] = dist;
        for (uint32_t n = 0; n < (1u << EXTRA_DBITS[code]); ++n) t.dist_code[dist++] = static_cast<uint8_t>(code);
    }
    dist >>= 7;
    for (; code < D_CODES; ++code) {
        t.base_dist[code] = dist << 7;
        for (uint32_t n = 0; n < (1u << (EXTRA_DBITS[code] - 7)); ++n) t.dist_code[256 + dist++] = static_cast<uint8_t>(code);
    }
    // Fixed literal/length code: lengths 8, 9, 7, 8 over 0-143, 144-255, 256-279, 280-287,
    // canonical codes in order of length then symbol.
    uint32_t next[10] = {};
    uint32_t count[10] = {};
    for (int n = 0; n < L_CODES + 2; ++n) {
        const int len = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
        t.static_ltree[n].dl = static_cast<uint16_t>(len);
        ++count[len];
    }
    uint32_t c = 0;
    for (int bits = 1; bits <= 9; ++bits) {
        c = (c + count[bits - 1]) << 1;
        next[bits] = c;
    }
    for (int n = 0; n < L_CODES + 2; ++n) {
        const int len = t.static_ltree[n].dl;
        t.static_ltree[n].fc = static_cast<uint16_t>(bit_reverse(next[len]++, len));
    }
    for (int n = 0; n < D_CODES; ++n) {
        t.static_dtree[n].dl = 5;
        t.static_dtree[n].fc = static_cast<uint16_t>(bit_reverse(static_cast<uint32_t>(n), 5));
    }
    return t;
}
inline constexpr Tables TABLES = make_tables();

inline uint32_t d_code(uint32_t dist) {
    return dist < 256 ? TABLES.dist_code[dist] : TABLES.dist_code[256 + (dist >> 7)];
}

enum BlockState : int { NEED_MORE, BLOCK_DONE, FINISH_STARTED, FINISH_DONE };
enum StreamStatus : int { STATUS_NONE, STATUS_INIT, STATUS_BUSY, STATUS_FINISH };

}  // namespace zd

struct ZDeflater::Engine {
    explicit Engine(ZDeflater& strm);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    bool allocated() const { return window != nullptr; }

    ZDeflater& strm;

    // Parameters of the stream.
    zd::StreamStatus status = zd::STATUS_NONE;
    int wrap = 0;  // 1: zlib wrapper still to finish; 0: raw, or trailer written
    int level = 0;
    int strategy = 0;
    uint32_t good_match = 0, max_lazy = 0, nice_match = 0, max_chain = 0;
    uint32_t w_bits = 0, w_size = 0, w_mask = 0, window_size = 0;
    uint32_t hash_size = 0, hash_mask = 0, hash_shift = 0;
    uint32_t lit_bufsize = 0, pending_buf_size = 0, sym_end = 0;
    int last_flush = 0;
    uint32_t adler = 1;

    // Tables, sized for the largest parameters.
    uint8_t* window = nullptr;
    uint16_t* prev = nullptr;
    uint16_t* head = nullptr;
    uint8_t* pending_buf = nullptr;
    uint8_t* sym_buf = nullptr;

    uint32_t pending = 0;      // bytes waiting in pending_buf from pending_out
    uint32_t pending_out = 0;
    uint32_t sym_next = 0;
    uint64_t bi_buf = 0;
    int bi_valid = 0;

    // Match finder.
    uint32_t strstart = 0, lookahead = 0, match_start = 0, match_length = 0;
    uint32_t prev_match = 0, prev_length = 0, ins_h = 0, insert = 0;
    int match_available = 0;
    int64_t block_start = 0;
    uint64_t high_water = 0;

    // Block coder.
    zd::Node dyn_ltree[zd::HEAP_SIZE];
    zd::Node dyn_dtree[2 * zd::D_CODES + 1];
    zd::Node bl_tree[2 * zd::BL_CODES + 1];
    zd::TreeDesc l_desc, d_desc, bl_desc;
    uint16_t bl_count[zd::MAX_BITS + 1];
    int heap[2 * zd::L_CODES + 1];
    int heap_len = 0, heap_max = 0;
    uint8_t depth[2 * zd::L_CODES + 1];
    uint64_t opt_len = 0, static_len = 0;

    void start(const ZdParams& p);
    ZdStatus run(ZdFlush flush);

    // The stream side (zdeflate.cpp).
    uint32_t max_dist() const { return w_size - zd::MIN_LOOKAHEAD; }
    void clear_hash();
    void slide_hash();
    uint32_t read_buf(uint8_t* buf, uint32_t size);
    void fill_window();
    void flush_pending();
    // Adds the string at pos to its hash chain; returns the chain's previous head.
    uint32_t insert_string(uint32_t pos) {
        ins_h = ((ins_h << hash_shift) ^ window[pos + zd::MIN_MATCH - 1]) & hash_mask;
        const uint32_t match_head = prev[pos & w_mask] = head[ins_h];
        head[ins_h] = static_cast<uint16_t>(pos);
        return match_head;
    }
    uint32_t longest_match(uint32_t cur_match);
    void flush_block_only(bool last);
    bool write_block();
    zd::BlockState end_of_input(int flush);
    zd::BlockState deflate_stored(int flush);
    zd::BlockState deflate_fast(int flush);
    zd::BlockState deflate_slow(int flush);
    zd::BlockState deflate_rle(int flush);
    zd::BlockState deflate_huff(int flush);

    // The block side (zdeflate_block.cpp).
    void tr_init();
    void init_block();
    void tr_stored_block(const uint8_t* buf, uint32_t stored_len, bool last);
    void tr_flush_block(const uint8_t* buf, uint32_t stored_len, bool last);
    void tr_align();
    void tally_lit(uint8_t c) {
        sym_buf[sym_next++] = 0;
        sym_buf[sym_next++] = 0;
        sym_buf[sym_next++] = c;
        ++dyn_ltree[c].fc;
    }
    void tally_dist(uint32_t dist, uint32_t len_minus_3) {
        sym_buf[sym_next++] = static_cast<uint8_t>(dist);
        sym_buf[sym_next++] = static_cast<uint8_t>(dist >> 8);
        sym_buf[sym_next++] = static_cast<uint8_t>(len_minus_3);
        ++dyn_ltree[zd::TABLES.length_code[len_minus_3] + zd::LITERALS + 1].fc;
        ++dyn_dtree[zd::d_code(dist - 1)].fc;
    }
    bool block_full() const { return sym_next == sym_end; }

    void send_bits(uint32_t value, int length) {
        bi_buf |= static_cast<uint64_t>(value) << bi_valid;
        bi_valid += length;
        if (bi_valid >= 32) {
            uint8_t* p = pending_buf + pending;
            p[0] = static_cast<uint8_t>(bi_buf);
            p[1] = static_cast<uint8_t>(bi_buf >> 8);
            p[2] = static_cast<uint8_t>(bi_buf >> 16);
            p[3] = static_cast<uint8_t>(bi_buf >> 24);
            pending += 4;
            bi_buf >>= 32;
            bi_valid -= 32;
        }
    }
    void put_byte(uint32_t c) { pending_buf[pending++] = static_cast<uint8_t>(c); }
    // Whole bytes of the bit buffer into pending, fewer than 8 bits left.
    void flush_bits() {
        while (bi_valid >= 8) {
            put_byte(static_cast<uint32_t>(bi_buf));
            bi_buf >>= 8;
            bi_valid -= 8;
        }
    }
    void windup() {
        flush_bits();
        if (bi_valid > 0) put_byte(static_cast<uint32_t>(bi_buf));
        bi_buf = 0;
        bi_valid = 0;
    }

private:
    void build_tree(zd::TreeDesc& desc);
    void gen_bitlen(zd::TreeDesc& desc);
    void pqdownheap(const zd::Node* tree, int k);
    void scan_tree(zd::Node* tree, int max_code);
    void send_tree(const zd::Node* tree, int max_code);
    int build_bl_tree();
    void send_all_trees(int lcodes, int dcodes, int blcodes);
    void compress_block(const zd::Node* ltree, const zd::Node* dtree);
};
