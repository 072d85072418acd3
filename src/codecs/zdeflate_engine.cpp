// zdeflate_engine.cpp - ZDeflater's stream handling and match finder: hash chains, the greedy
// and lazy parsers, window sliding, the stored, RLE and Huffman-only modes, as zlib 1.2.13 runs them
#include "codecs/zdeflate.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "codecs/zdeflate_engine.h"

using namespace zd;

namespace {

constexpr uint32_t LARGEST_WBITS = 15;
constexpr uint32_t LARGEST_MEM_LEVEL = 9;
constexpr uint32_t WIN_INIT = MAX_MATCH;
constexpr uint32_t TOO_FAR = 4096;
constexpr uint32_t PRESET_DICT = 0x20;
constexpr uint32_t BIG_WINDOW = 2u << LARGEST_WBITS;
constexpr uint32_t BIG_HASH = 1u << (LARGEST_MEM_LEVEL + 7);
constexpr uint32_t BIG_LIT_BUF = 1u << (LARGEST_MEM_LEVEL + 6);
// Room after the window for whole-word reads at its end, and after pending for the bit
// writer's word stores.
constexpr uint32_t SLACK = 16;

enum Parser : uint8_t { PARSE_STORED, PARSE_FAST, PARSE_SLOW };

// zlib's configuration per level: a match this long shortens the chain search to a quarter;
// lazy: no lazy search after a match this long (the greedy levels: no insertion of a longer
// match's strings); nice: stop searching at a match this long; chain: positions searched.
struct Config {
    uint16_t good, lazy, nice, chain;
    Parser parser;
};
constexpr Config CONFIG[10] = {
    {0, 0, 0, 0, PARSE_STORED},      {4, 4, 8, 4, PARSE_FAST},
    {4, 5, 16, 8, PARSE_FAST},       {4, 6, 32, 32, PARSE_FAST},
    {4, 4, 16, 16, PARSE_SLOW},      {8, 16, 32, 32, PARSE_SLOW},
    {8, 16, 128, 128, PARSE_SLOW},   {8, 32, 128, 256, PARSE_SLOW},
    {32, 128, 258, 1024, PARSE_SLOW}, {32, 258, 258, 4096, PARSE_SLOW},
};

constexpr int rank(int flush) { return flush * 2 - (flush > 4 ? 9 : 0); }

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// The index of the first byte from 3 on where a and b differ, at most MAX_MATCH. Bytes 0 to 2
// are not compared: the callers have checked 0 and 1, and equal hashes imply an equal byte 2.
inline uint32_t match_end(const uint8_t* a, const uint8_t* b) {
    for (uint32_t i = 3; i < MAX_MATCH; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        const uint64_t d = x ^ y;
        if (d != 0) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            const uint32_t at = i + static_cast<uint32_t>(__builtin_ctzll(d)) / 8;
#else
            uint32_t at = i;
            while (a[at] == b[at]) ++at;
#endif
            return at < MAX_MATCH ? at : MAX_MATCH;
        }
    }
    return MAX_MATCH;
}

}  // namespace

bool zd_params_valid(const ZdParams& p) {
    return p.level >= 0 && p.level <= 9 && p.window_bits >= 8 && p.window_bits <= 15 &&
           p.mem_level >= 1 && p.mem_level <= static_cast<int>(LARGEST_MEM_LEVEL) && p.strategy >= 0 &&
           p.strategy <= ZD_FIXED && !(p.window_bits == 8 && p.raw);
}

ZDeflater::Engine::Engine(ZDeflater& s) : strm(s) {
    window = new (std::nothrow) uint8_t[BIG_WINDOW + SLACK]();
    prev = new (std::nothrow) uint16_t[BIG_WINDOW / 2];
    head = new (std::nothrow) uint16_t[BIG_HASH];
    pending_buf = new (std::nothrow) uint8_t[4 * BIG_LIT_BUF + SLACK];
    sym_buf = new (std::nothrow) uint8_t[3 * BIG_LIT_BUF];
    if (!prev || !head || !pending_buf || !sym_buf) {
        delete[] window;
        window = nullptr;
    }
}

ZDeflater::Engine::~Engine() {
    delete[] window;
    delete[] prev;
    delete[] head;
    delete[] pending_buf;
    delete[] sym_buf;
}

void ZDeflater::Engine::start(const ZdParams& p) {
    wrap = p.raw ? 0 : 1;
    // 1.2.13 cannot deflate with a 256-byte window and takes 512 bytes instead.
    w_bits = p.window_bits == 8 ? 9u : static_cast<uint32_t>(p.window_bits);
    w_size = 1u << w_bits;
    w_mask = w_size - 1;
    window_size = 2 * w_size;
    const uint32_t hash_bits = static_cast<uint32_t>(p.mem_level) + 7;
    hash_size = 1u << hash_bits;
    hash_mask = hash_size - 1;
    hash_shift = (hash_bits + MIN_MATCH - 1) / MIN_MATCH;
    high_water = 0;
    lit_bufsize = 1u << (p.mem_level + 6);
    pending_buf_size = lit_bufsize * 4;
    // A block ends when its symbols fill all but one entry of the buffer.
    sym_end = (lit_bufsize - 1) * 3;
    level = p.level;
    strategy = p.strategy;

    strm.total_in = strm.total_out = 0;
    pending = 0;
    pending_out = 0;
    status = STATUS_INIT;
    adler = 1;
    last_flush = -2;
    tr_init();

    clear_hash();
    const Config& c = CONFIG[level];
    max_lazy = c.lazy;
    good_match = c.good;
    nice_match = c.nice;
    max_chain = c.chain;
    strstart = 0;
    block_start = 0;
    lookahead = 0;
    insert = 0;
    match_length = prev_length = MIN_MATCH - 1;
    match_available = 0;
    match_start = 0;
    prev_match = 0;
    ins_h = 0;
}

void ZDeflater::Engine::clear_hash() { std::memset(head, 0, hash_size * sizeof head[0]); }

// Positions become window offsets again after the window moved down by w_size; those that
// fell out of it become empty.
void ZDeflater::Engine::slide_hash() {
    const uint32_t wsize = w_size;
    for (uint32_t n = 0; n < hash_size; ++n) {
        const uint32_t m = head[n];
        head[n] = static_cast<uint16_t>(m >= wsize ? m - wsize : 0);
    }
    for (uint32_t n = 0; n < wsize; ++n) {
        const uint32_t m = prev[n];
        prev[n] = static_cast<uint16_t>(m >= wsize ? m - wsize : 0);
    }
}

uint32_t ZDeflater::Engine::read_buf(uint8_t* buf, uint32_t size) {
    const uint32_t len = min_u32(strm.avail_in, size);
    if (len == 0) return 0;
    strm.avail_in -= len;
    std::memcpy(buf, strm.next_in, len);
    if (wrap == 1) adler = static_cast<uint32_t>(adler32(adler, buf, len));
    strm.next_in += len;
    strm.total_in += len;
    return len;
}

// Reads input until the lookahead reaches MIN_LOOKAHEAD or the input is used up, moving the
// window's upper half down first when the position has gone far enough into it.
void ZDeflater::Engine::fill_window() {
    const uint32_t wsize = w_size;
    do {
        uint32_t more = window_size - lookahead - strstart;
        if (strstart >= wsize + max_dist()) {
            // Only the bytes still in use move; those above them stay as they were, and
            // the match finder's comparisons may read them.
            std::memmove(window, window + wsize, wsize - more);
            match_start -= wsize;
            strstart -= wsize;
            block_start -= static_cast<int64_t>(wsize);
            if (insert > strstart) insert = strstart;
            slide_hash();
            more += wsize;
        }
        if (strm.avail_in == 0) break;
        lookahead += read_buf(window + strstart + lookahead, more);

        if (lookahead + insert >= MIN_MATCH) {
            uint32_t str = strstart - insert;
            ins_h = window[str];
            ins_h = ((ins_h << hash_shift) ^ window[str + 1]) & hash_mask;
            while (insert != 0) {
                ins_h = ((ins_h << hash_shift) ^ window[str + MIN_MATCH - 1]) & hash_mask;
                prev[str & w_mask] = head[ins_h];
                head[ins_h] = static_cast<uint16_t>(str);
                ++str;
                --insert;
                if (lookahead + insert < MIN_MATCH) break;
            }
        }
    } while (lookahead < MIN_LOOKAHEAD && strm.avail_in != 0);

    // The match finder reads up to MAX_MATCH bytes past the data: they are zeros until data
    // have been there.
    if (high_water < window_size) {
        const uint64_t curr = uint64_t{strstart} + lookahead;
        if (high_water < curr) {
            uint64_t init = window_size - curr;
            if (init > WIN_INIT) init = WIN_INIT;
            std::memset(window + curr, 0, static_cast<size_t>(init));
            high_water = curr + init;
        } else if (high_water < curr + WIN_INIT) {
            uint64_t init = curr + WIN_INIT - high_water;
            if (init > window_size - high_water) init = window_size - high_water;
            std::memset(window + high_water, 0, static_cast<size_t>(init));
            high_water += init;
        }
    }
}

void ZDeflater::Engine::flush_pending() {
    flush_bits();
    const uint32_t len = min_u32(pending, strm.avail_out);
    if (len == 0) return;
    std::memcpy(strm.next_out, pending_buf + pending_out, len);
    strm.next_out += len;
    pending_out += len;
    strm.total_out += len;
    strm.avail_out -= len;
    pending -= len;
    if (pending == 0) pending_out = 0;
}

// The longest match at strstart along the hash chain from cur_match, at most lookahead
// long; prev_length is the length to beat. match_start is set when one beats it.
uint32_t ZDeflater::Engine::longest_match(uint32_t cur_match) {
    uint32_t chain_length = max_chain;
    const uint8_t* scan = window + strstart;
    uint32_t best_len = prev_length;
    uint32_t nice = nice_match;
    const uint32_t limit = strstart > max_dist() ? strstart - max_dist() : 0;
    uint8_t scan_end1 = scan[best_len - 1];
    uint8_t scan_end = scan[best_len];

    if (prev_length >= good_match) chain_length >>= 2;
    if (nice > lookahead) nice = lookahead;

    do {
        const uint8_t* match = window + cur_match;
        if (match[best_len] != scan_end || match[best_len - 1] != scan_end1 || match[0] != scan[0] ||
            match[1] != scan[1]) {
            continue;
        }
        const uint32_t len = match_end(scan, match);
        if (len > best_len) {
            match_start = cur_match;
            best_len = len;
            if (len >= nice) break;
            scan_end1 = scan[best_len - 1];
            scan_end = scan[best_len];
        }
    } while ((cur_match = prev[cur_match & w_mask]) > limit && --chain_length != 0);

    return best_len <= lookahead ? best_len : lookahead;
}

void ZDeflater::Engine::flush_block_only(bool last) {
    const uint8_t* buf = block_start >= 0 ? window + block_start : nullptr;
    tr_flush_block(buf, static_cast<uint32_t>(static_cast<int64_t>(strstart) - block_start), last);
    block_start = strstart;
    flush_pending();
}

// Writes the block gathered so far (not the last); false when the output room is used up.
bool ZDeflater::Engine::write_block() {
    flush_block_only(false);
    return strm.avail_out != 0;
}

// Level 0: stored blocks, copied straight from the input to the output when both have room
// for a block worth it, else gathered in the window and written through pending.
BlockState ZDeflater::Engine::deflate_stored(int flush) {
    uint32_t min_block = min_u32(pending_buf_size - 5, w_size);
    uint32_t len, left, have;
    bool last = false;
    uint32_t used = strm.avail_in;
    do {
        len = MAX_STORED;
        have = static_cast<uint32_t>(bi_valid + 42) >> 3;
        if (strm.avail_out < have) break;
        have = strm.avail_out - have;
        left = static_cast<uint32_t>(static_cast<int64_t>(strstart) - block_start);
        if (len > uint64_t{left} + strm.avail_in) len = left + strm.avail_in;
        if (len > have) len = have;
        if (len < min_block &&
            ((len == 0 && flush != ZD_FINISH) || flush == ZD_NO_FLUSH || len != left + strm.avail_in)) {
            break;
        }
        last = flush == ZD_FINISH && len == left + strm.avail_in;
        tr_stored_block(nullptr, 0, last);
        pending_buf[pending - 4] = static_cast<uint8_t>(len);
        pending_buf[pending - 3] = static_cast<uint8_t>(len >> 8);
        pending_buf[pending - 2] = static_cast<uint8_t>(~len);
        pending_buf[pending - 1] = static_cast<uint8_t>(~len >> 8);
        flush_pending();
        if (left != 0) {
            if (left > len) left = len;
            std::memcpy(strm.next_out, window + block_start, left);
            strm.next_out += left;
            strm.avail_out -= left;
            strm.total_out += left;
            block_start += left;
            len -= left;
        }
        if (len != 0) {
            read_buf(strm.next_out, len);
            strm.next_out += len;
            strm.avail_out -= len;
            strm.total_out += len;
        }
    } while (!last);

    // The window keeps the last w_size bytes copied, for the history a level change would need.
    used -= strm.avail_in;
    if (used != 0) {
        if (used >= w_size) {
            std::memcpy(window, strm.next_in - w_size, w_size);
            strstart = w_size;
            insert = strstart;
        } else {
            if (window_size - strstart <= used) {
                strstart -= w_size;
                std::memmove(window, window + w_size, strstart);
                if (insert > strstart) insert = strstart;
            }
            std::memcpy(window + strstart, strm.next_in - used, used);
            strstart += used;
            insert += min_u32(used, w_size - insert);
        }
        block_start = strstart;
    }
    if (high_water < strstart) high_water = strstart;
    if (last) return FINISH_DONE;
    if (flush != ZD_NO_FLUSH && flush != ZD_FINISH && strm.avail_in == 0 &&
        static_cast<int64_t>(strstart) == block_start) {
        return BLOCK_DONE;
    }

    have = window_size - strstart;
    if (strm.avail_in > have && block_start >= static_cast<int64_t>(w_size)) {
        block_start -= w_size;
        strstart -= w_size;
        std::memmove(window, window + w_size, strstart);
        have += w_size;
        if (insert > strstart) insert = strstart;
    }
    if (have > strm.avail_in) have = strm.avail_in;
    if (have != 0) {
        read_buf(window + strstart, have);
        strstart += have;
        insert += min_u32(have, w_size - insert);
    }
    if (high_water < strstart) high_water = strstart;

    have = static_cast<uint32_t>(bi_valid + 42) >> 3;
    have = min_u32(pending_buf_size - have, MAX_STORED);
    min_block = min_u32(have, w_size);
    left = static_cast<uint32_t>(static_cast<int64_t>(strstart) - block_start);
    if (left >= min_block ||
        ((left != 0 || flush == ZD_FINISH) && flush != ZD_NO_FLUSH && strm.avail_in == 0 && left <= have)) {
        len = min_u32(left, have);
        last = flush == ZD_FINISH && strm.avail_in == 0 && len == left;
        tr_stored_block(window + block_start, len, last);
        block_start += len;
        flush_pending();
    }
    return last ? FINISH_STARTED : NEED_MORE;
}

// Levels 1 to 3: the longest match found is taken at once; its strings go into the hash
// only when it is short.
BlockState ZDeflater::Engine::deflate_fast(int flush) {
    for (;;) {
        if (lookahead < MIN_LOOKAHEAD) {
            fill_window();
            if (lookahead < MIN_LOOKAHEAD && flush == ZD_NO_FLUSH) return NEED_MORE;
            if (lookahead == 0) break;
        }
        uint32_t hash_head = 0;
        if (lookahead >= MIN_MATCH) {
            hash_head = insert_string(strstart);
        }
        if (hash_head != 0 && strstart - hash_head <= max_dist()) {
            match_length = longest_match(hash_head);
        }
        bool full;
        if (match_length >= MIN_MATCH) {
            tally_dist(strstart - match_start, match_length - MIN_MATCH);
            full = block_full();
            lookahead -= match_length;
            if (match_length <= max_lazy && lookahead >= MIN_MATCH) {
                --match_length;
                do {
                    ++strstart;
                    insert_string(strstart);
                } while (--match_length != 0);
                ++strstart;
            } else {
                strstart += match_length;
                match_length = 0;
                ins_h = window[strstart];
                ins_h = ((ins_h << hash_shift) ^ window[strstart + 1]) & hash_mask;
            }
        } else {
            tally_lit(window[strstart]);
            full = block_full();
            --lookahead;
            ++strstart;
        }
        if (full && !write_block()) return NEED_MORE;
    }
    insert = strstart < MIN_MATCH - 1 ? strstart : MIN_MATCH - 1;
    return end_of_input(flush);
}

// Levels 4 to 9: a match is held back one position, and dropped for a longer one found
// there. Short matches far away, and with the filtered strategy all of length 5 or less,
// are not worth their bits.
BlockState ZDeflater::Engine::deflate_slow(int flush) {
    for (;;) {
        if (lookahead < MIN_LOOKAHEAD) {
            fill_window();
            if (lookahead < MIN_LOOKAHEAD && flush == ZD_NO_FLUSH) return NEED_MORE;
            if (lookahead == 0) break;
        }
        uint32_t hash_head = 0;
        if (lookahead >= MIN_MATCH) {
            hash_head = insert_string(strstart);
        }
        prev_length = match_length;
        prev_match = match_start;
        match_length = MIN_MATCH - 1;

        if (hash_head != 0 && prev_length < max_lazy && strstart - hash_head <= max_dist()) {
            match_length = longest_match(hash_head);
            if (match_length <= 5 &&
                (strategy == ZD_FILTERED || (match_length == MIN_MATCH && strstart - match_start > TOO_FAR))) {
                match_length = MIN_MATCH - 1;
            }
        }
        if (prev_length >= MIN_MATCH && match_length <= prev_length) {
            const uint32_t max_insert = strstart + lookahead - MIN_MATCH;
            tally_dist(strstart - 1 - prev_match, prev_length - MIN_MATCH);
            const bool full = block_full();
            lookahead -= prev_length - 1;
            prev_length -= 2;
            do {
                if (++strstart <= max_insert) {
                    insert_string(strstart);
                }
            } while (--prev_length != 0);
            match_available = 0;
            match_length = MIN_MATCH - 1;
            ++strstart;
            if (full && !write_block()) return NEED_MORE;
        } else if (match_available) {
            tally_lit(window[strstart - 1]);
            if (block_full()) flush_block_only(false);
            ++strstart;
            --lookahead;
            if (strm.avail_out == 0) return NEED_MORE;
        } else {
            match_available = 1;
            ++strstart;
            --lookahead;
        }
    }
    if (match_available) {
        tally_lit(window[strstart - 1]);
        match_available = 0;
    }
    insert = strstart < MIN_MATCH - 1 ? strstart : MIN_MATCH - 1;
    return end_of_input(flush);
}

// Matches at distance 1 only: runs of one byte value.
BlockState ZDeflater::Engine::deflate_rle(int flush) {
    for (;;) {
        if (lookahead <= MAX_MATCH) {
            fill_window();
            if (lookahead <= MAX_MATCH && flush == ZD_NO_FLUSH) return NEED_MORE;
            if (lookahead == 0) break;
        }
        match_length = 0;
        if (lookahead >= MIN_MATCH && strstart > 0) {
            const uint8_t* scan = window + strstart - 1;
            const uint8_t b = scan[0];
            if (b == scan[1] && b == scan[2] && b == scan[3]) {
                match_length = match_end(scan + 1, scan);
                if (match_length > lookahead) match_length = lookahead;
            }
        }
        bool full;
        if (match_length >= MIN_MATCH) {
            tally_dist(1, match_length - MIN_MATCH);
            full = block_full();
            lookahead -= match_length;
            strstart += match_length;
            match_length = 0;
        } else {
            tally_lit(window[strstart]);
            full = block_full();
            --lookahead;
            ++strstart;
        }
        if (full && !write_block()) return NEED_MORE;
    }
    insert = 0;
    return end_of_input(flush);
}

// Literals only.
BlockState ZDeflater::Engine::deflate_huff(int flush) {
    for (;;) {
        if (lookahead == 0) {
            fill_window();
            if (lookahead == 0) {
                if (flush == ZD_NO_FLUSH) return NEED_MORE;
                break;
            }
        }
        match_length = 0;
        tally_lit(window[strstart]);
        const bool full = block_full();
        --lookahead;
        ++strstart;
        if (full && !write_block()) return NEED_MORE;
    }
    insert = 0;
    return end_of_input(flush);
}

// The input is used up and flush asks for what has been gathered to be written.
BlockState ZDeflater::Engine::end_of_input(int flush) {
    if (flush == ZD_FINISH) {
        flush_block_only(true);
        return strm.avail_out == 0 ? FINISH_STARTED : FINISH_DONE;
    }
    if (sym_next != 0) {
        flush_block_only(false);
        if (strm.avail_out == 0) return NEED_MORE;
    }
    return BLOCK_DONE;
}

ZdStatus ZDeflater::Engine::run(ZdFlush flush) {
    if (status == STATUS_NONE || flush < ZD_NO_FLUSH || flush > ZD_BLOCK) return ZD_BAD_PARAMS;
    if (strm.next_out == nullptr || (strm.avail_in != 0 && strm.next_in == nullptr) ||
        (status == STATUS_FINISH && flush != ZD_FINISH)) {
        return ZD_BAD_PARAMS;
    }
    if (strm.avail_out == 0) return ZD_BUF_ERROR;

    const int old_flush = last_flush;
    last_flush = flush;
    if (pending != 0) {
        flush_pending();
        if (strm.avail_out == 0) {
            // A call with more room but no new input is then progress, not an error.
            last_flush = -1;
            return ZD_OK;
        }
    } else if (strm.avail_in == 0 && rank(flush) <= rank(old_flush) && flush != ZD_FINISH) {
        return ZD_BUF_ERROR;
    }
    if (status == STATUS_FINISH && strm.avail_in != 0) return ZD_BUF_ERROR;

    if (status == STATUS_INIT && wrap == 0) status = STATUS_BUSY;
    if (status == STATUS_INIT) {
        uint32_t header = (8 + ((w_bits - 8) << 4)) << 8;
        uint32_t level_flags;
        if (strategy >= ZD_HUFFMAN_ONLY || level < 2) {
            level_flags = 0;
        } else if (level < 6) {
            level_flags = 1;
        } else if (level == 6) {
            level_flags = 2;
        } else {
            level_flags = 3;
        }
        header |= level_flags << 6;
        if (strstart != 0) header |= PRESET_DICT;
        header += 31 - header % 31;
        put_byte(header >> 8);
        put_byte(header & 0xff);
        adler = 1;
        status = STATUS_BUSY;
        flush_pending();
        if (pending != 0) {
            last_flush = -1;
            return ZD_OK;
        }
    }

    if (strm.avail_in != 0 || lookahead != 0 || (flush != ZD_NO_FLUSH && status != STATUS_FINISH)) {
        BlockState bstate;
        if (level == 0) {
            bstate = deflate_stored(flush);
        } else if (strategy == ZD_HUFFMAN_ONLY) {
            bstate = deflate_huff(flush);
        } else if (strategy == ZD_RLE) {
            bstate = deflate_rle(flush);
        } else if (CONFIG[level].parser == PARSE_FAST) {
            bstate = deflate_fast(flush);
        } else {
            bstate = deflate_slow(flush);
        }
        if (bstate == FINISH_STARTED || bstate == FINISH_DONE) status = STATUS_FINISH;
        if (bstate == NEED_MORE || bstate == FINISH_STARTED) {
            if (strm.avail_out == 0) last_flush = -1;
            return ZD_OK;
        }
        if (bstate == BLOCK_DONE) {
            if (flush == ZD_PARTIAL_FLUSH) {
                tr_align();
            } else if (flush != ZD_BLOCK) {
                // An empty stored block marks the byte boundary of a sync or full flush.
                tr_stored_block(nullptr, 0, false);
                if (flush == ZD_FULL_FLUSH) {
                    clear_hash();
                    if (lookahead == 0) {
                        strstart = 0;
                        block_start = 0;
                        insert = 0;
                    }
                }
            }
            flush_pending();
            if (strm.avail_out == 0) {
                last_flush = -1;
                return ZD_OK;
            }
        }
    }

    if (flush != ZD_FINISH) return ZD_OK;
    if (wrap <= 0) return ZD_STREAM_END;
    put_byte(adler >> 24);
    put_byte((adler >> 16) & 0xff);
    put_byte((adler >> 8) & 0xff);
    put_byte(adler & 0xff);
    flush_pending();
    wrap = -1;  // the trailer only once
    return pending != 0 ? ZD_OK : ZD_STREAM_END;
}

ZDeflater::ZDeflater() : e_(new (std::nothrow) Engine(*this)) {}

ZDeflater::~ZDeflater() { delete e_; }

ZdStatus ZDeflater::begin(const ZdParams& params) {
    if (e_ == nullptr || !e_->allocated()) return ZD_NO_MEMORY;
    e_->status = STATUS_NONE;
    if (!zd_params_valid(params)) return ZD_BAD_PARAMS;
    e_->start(params);
    return ZD_OK;
}

ZdStatus ZDeflater::deflate(ZdFlush flush) {
    if (e_ == nullptr || !e_->allocated()) return ZD_BAD_PARAMS;
    return e_->run(flush);
}

ZdStatus zd_compress(ZDeflater& d, const ZdParams& params, const uint8_t* in, size_t in_len,
                     uint8_t* out, size_t& out_len) {
    if (in_len > UINT32_MAX) return ZD_BAD_PARAMS;
    const ZdStatus b = d.begin(params);
    if (b != ZD_OK) return b;
    d.next_in = in;
    d.avail_in = static_cast<uint32_t>(in_len);
    d.next_out = out;
    d.avail_out = static_cast<uint32_t>(out_len < UINT32_MAX ? out_len : UINT32_MAX);
    const ZdStatus r = d.deflate(ZD_FINISH);
    if (r == ZD_STREAM_END) {
        out_len = static_cast<size_t>(d.total_out);
        return ZD_STREAM_END;
    }
    return r == ZD_OK || r == ZD_BUF_ERROR ? ZD_BUF_ERROR : r;
}
