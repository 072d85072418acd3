// zlib_deflate_window.cpp - ZlibCompatDeflater's stream side: the window and its hash chains,
// the match search, the five ways of parsing, and the calls that feed them
//
// The match finder is the classic one of RFC 1951's section 4: every position's first three
// bytes are hashed into chains of earlier positions, newest first, and a search walks a chain
// for the longest match. The greedy levels take the match found at once; the lazy levels hold
// it back a byte and drop it for a longer one found there. How far a chain is walked, when a
// search stops early and which matches are skipped come from one row per level. What must be
// kept exactly, because the containers depend on zlib 1.2.13's bytes: the rolling hash, which
// positions enter the chains and when (also after a window slide or a flush), the search
// limits, the rules that end a block, and how each call's input and output room bound what it
// does, including the statuses it returns.
#include <zlib.h>

#include <cstring>
#include <new>

#include "codecs/zlib_deflate.h"
#include "codecs/zlib_deflate_parts.h"

using namespace compat_deflate;

namespace {

constexpr uint32_t LARGEST_WINDOW_BITS = 15;
constexpr uint32_t LARGEST_MEM_LEVEL = 9;
constexpr uint32_t LARGEST_SPAN = 2u << LARGEST_WINDOW_BITS;
constexpr uint32_t LARGEST_HEADS = 1u << (LARGEST_MEM_LEVEL + 7);
constexpr uint32_t LARGEST_SYMBOLS = 1u << (LARGEST_MEM_LEVEL + 6);
// Room past the window for the word reads of the comparisons at its end, and past the output
// buffer for BitWriter's word stores.
constexpr uint32_t SLACK = 16;
// A 3-byte match farther than this costs more than its literals, roughly.
constexpr uint32_t FAR_FOR_SHORTEST = 4096;

enum ParseKind : uint8_t { PARSE_STORED, PARSE_GREEDY, PARSE_LAZY };

// How hard each level searches. shorten_at: a held match this long cuts the chain walk to a
// quarter; lazy_limit: the lazy levels do not search after a match this long, and the greedy
// ones hash every position of a match only when it is no longer; enough: a search stops at a
// match this long; chain_steps: chain entries a search looks at.
struct LevelPlan {
    uint16_t shorten_at;
    uint16_t lazy_limit;
    uint16_t enough;
    uint16_t chain_steps;
    ParseKind parse;
};
constexpr LevelPlan LEVEL_PLANS[10] = {
    {0, 0, 0, 0, PARSE_STORED},        {4, 4, 8, 4, PARSE_GREEDY},      {4, 5, 16, 8, PARSE_GREEDY},
    {4, 6, 32, 32, PARSE_GREEDY},      {4, 4, 16, 16, PARSE_LAZY},      {8, 16, 32, 32, PARSE_LAZY},
    {8, 16, 128, 128, PARSE_LAZY},     {8, 32, 128, 256, PARSE_LAZY},   {32, 128, 258, 1024, PARSE_LAZY},
    {32, 258, 258, 4096, PARSE_LAZY},
};

// What a parsing pass reached.
enum PassResult : int {
    PASS_WANTS_INPUT,     // the input or the output room ran out first
    PASS_FLUSHED,         // all input coded and the flush's block written
    PASS_LAST_PENDING,    // the last block written, not all of it delivered
    PASS_LAST_DELIVERED,  // the last block written and delivered
};
enum StreamPhase : int { PHASE_IDLE, PHASE_HEADER, PHASE_BODY, PHASE_FINISHING };
enum Wrapper : int { WRAP_NONE, WRAP_ZLIB, WRAP_DONE };

// A repeated call counts as progress only with a stronger flush than the one before; block
// flushes rank below partial ones.
constexpr int flush_strength(int flush) { return flush * 2 - (flush > 4 ? 9 : 0); }

// A call that produced all it could but filled the room: the next call, even with no new
// input, is then progress.
constexpr int FLUSH_ROOM_FILLED = -1;
constexpr int FLUSH_AT_START = -2;

inline uint32_t smaller_of(uint32_t a, uint32_t b) { return a < b ? a : b; }

// The index of the first byte from 3 on where a and b differ, LONGEST_MATCH at most. Bytes 0 to
// 2 are not compared: the callers have checked 0 and 1, and equal hashes then imply byte 2.
inline uint32_t common_length(const uint8_t* a, const uint8_t* b) {
    for (uint32_t i = 3; i < LONGEST_MATCH; i += 8) {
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
            return at < LONGEST_MATCH ? at : LONGEST_MATCH;
        }
    }
    return LONGEST_MATCH;
}

// The window of two halves and the hash chains over it. Chain entries are window offsets, 0
// meaning none: position 0 cannot be a match source, which costs nothing that matters.
struct MatchWindow {
    std::unique_ptr<uint8_t[]> bytes;
    std::unique_ptr<uint16_t[]> chain_link;  // per offset & mask: the previous position of its hash
    std::unique_ptr<uint16_t[]> chain_head;  // per hash: its newest position
    uint32_t size = 0;  // one half: the farthest a match may reach back, plus the lookahead
    uint32_t mask = 0;
    uint32_t span = 0;  // both halves
    uint32_t head_count = 0, head_mask = 0, roll_shift = 0;
    uint32_t rolling = 0;    // the hash of the bytes before the next one added
    uint64_t zeroed_to = 0;  // bytes past the data up to here are data or zeros

    bool allocate() {
        bytes.reset(new (std::nothrow) uint8_t[LARGEST_SPAN + SLACK]());
        chain_link.reset(new (std::nothrow) uint16_t[LARGEST_SPAN / 2]);
        chain_head.reset(new (std::nothrow) uint16_t[LARGEST_HEADS]);
        return bytes && chain_link && chain_head;
    }
    void roll(uint8_t next) { rolling = ((rolling << roll_shift) ^ next) & head_mask; }
    // Restarts the rolling hash with the first two bytes at pos.
    void rehash_from(uint32_t pos) {
        rolling = bytes[pos];
        roll(bytes[pos + 1]);
    }
    // Chains pos under the hash of its three bytes; returns the position it now links to.
    uint32_t insert(uint32_t pos) {
        roll(bytes[pos + SHORTEST_MATCH - 1]);
        const uint32_t older = chain_link[pos & mask] = chain_head[rolling];
        chain_head[rolling] = static_cast<uint16_t>(pos);
        return older;
    }
    void clear_chains() { std::memset(chain_head.get(), 0, head_count * sizeof chain_head[0]); }
    // After the upper half moved down: entries become offsets again, those that fell out empty.
    void shift_chains() {
        for (uint32_t n = 0; n < head_count; ++n) {
            const uint32_t m = chain_head[n];
            chain_head[n] = static_cast<uint16_t>(m >= size ? m - size : 0);
        }
        for (uint32_t n = 0; n < size; ++n) {
            const uint32_t m = chain_link[n];
            chain_link[n] = static_cast<uint16_t>(m >= size ? m - size : 0);
        }
    }
};

}  // namespace

struct ZlibCompatDeflater::Core {
    bool allocate();
    void begin(const DeflateSettings& s);
    DeflateProgress run(DeflateIo& call, FlushMode flush);

    bool ready = false;
    DeflateIo* io = nullptr;  // the buffers of the call in progress
    uint64_t consumed = 0;
    uint64_t produced = 0;

    StreamPhase phase = PHASE_IDLE;
    Wrapper wrapper = WRAP_NONE;
    int level = 0;
    int strategy = 0;
    uint32_t window_bits = 0;
    LevelPlan plan{};
    int previous_flush = FLUSH_AT_START;
    uint32_t checksum = 1;

    MatchWindow win;
    uint32_t position = 0;   // the next byte to code
    uint32_t ahead = 0;      // bytes of data from position on
    uint32_t unhashed = 0;   // positions before `position` still to be chained
    int64_t block_from = 0;  // where the current block's data start; negative once slid out
    uint32_t match_at = 0;   // the last search's best match, and its length
    uint32_t found_length = 0;
    uint32_t held_at = 0;  // the lazy parser's match from the previous position
    uint32_t held_length = 0;
    bool holding_literal = false;  // the previous position's byte is not yet coded

    std::unique_ptr<uint8_t[]> out_bytes;
    uint32_t out_capacity = 0;
    BitWriter bits;
    BlockCoder blocks;

    uint32_t reach() const { return win.size - LOOKAHEAD_WANTED; }
    uint32_t take_input(uint8_t* to, uint32_t most);
    void refill();
    void deliver();
    uint32_t search_chain(uint32_t candidate);
    void emit_block(bool last);
    bool emit_block_room_left();
    PassResult input_ended(int flush);
    PassResult stored_pass(int flush);
    uint32_t stored_header_bytes() const;
    bool store_direct(int flush);
    void keep_history(uint32_t passed);
    void gather_in_window();
    bool store_from_window(int flush);
    PassResult greedy_pass(int flush);
    PassResult lazy_pass(int flush);
    PassResult run_length_pass(int flush);
    PassResult literal_pass(int flush);
    void write_header();
};

bool deflate_settings_valid(const DeflateSettings& s) {
    return s.level >= 0 && s.level <= 9 && s.window_bits >= 8 && s.window_bits <= 15 && s.mem_level >= 1 &&
           s.mem_level <= static_cast<int>(LARGEST_MEM_LEVEL) && s.strategy >= STRATEGY_DEFAULT &&
           s.strategy <= STRATEGY_FIXED_CODES && !(s.window_bits == 8 && s.raw);
}

bool ZlibCompatDeflater::Core::allocate() {
    out_bytes.reset(new (std::nothrow) uint8_t[4 * LARGEST_SYMBOLS + SLACK]);
    ready = out_bytes && win.allocate() && blocks.allocate(LARGEST_SYMBOLS);
    bits.bytes = out_bytes.get();
    return ready;
}

void ZlibCompatDeflater::Core::begin(const DeflateSettings& s) {
    wrapper = s.raw ? WRAP_NONE : WRAP_ZLIB;
    // 1.2.13 cannot deflate with a 256-byte window and takes 512 bytes instead.
    window_bits = s.window_bits == 8 ? 9u : static_cast<uint32_t>(s.window_bits);
    win.size = 1u << window_bits;
    win.mask = win.size - 1;
    win.span = 2 * win.size;
    const uint32_t head_bits = static_cast<uint32_t>(s.mem_level) + 7;
    win.head_count = 1u << head_bits;
    win.head_mask = win.head_count - 1;
    // Three shifts move a byte out of the hash.
    win.roll_shift = (head_bits + SHORTEST_MATCH - 1) / SHORTEST_MATCH;
    win.zeroed_to = 0;
    win.rolling = 0;
    win.clear_chains();
    const uint32_t symbols = 1u << (s.mem_level + 6);
    out_capacity = 4 * symbols;
    level = s.level;
    strategy = s.strategy;
    plan = LEVEL_PLANS[level];

    consumed = produced = 0;
    bits.clear();
    // A block ends when its symbols fill all but one entry of the buffer.
    blocks.start(symbols - 1, level, strategy);
    phase = PHASE_HEADER;
    checksum = 1;
    previous_flush = FLUSH_AT_START;

    position = 0;
    block_from = 0;
    ahead = 0;
    unhashed = 0;
    found_length = held_length = SHORTEST_MATCH - 1;
    holding_literal = false;
    match_at = 0;
    held_at = 0;
}

uint32_t ZlibCompatDeflater::Core::take_input(uint8_t* to, uint32_t most) {
    const uint32_t len = smaller_of(io->in_left, most);
    if (len == 0) return 0;
    io->in_left -= len;
    std::memcpy(to, io->in, len);
    if (wrapper == WRAP_ZLIB) checksum = static_cast<uint32_t>(adler32(checksum, to, len));
    io->in += len;
    consumed += len;
    return len;
}

// Reads input until LOOKAHEAD_WANTED bytes are ahead or the input is used up, moving the upper
// half down first once the position is far enough into it, and chains the positions left
// unhashed when their three bytes had not all arrived.
void ZlibCompatDeflater::Core::refill() {
    const uint32_t half = win.size;
    uint8_t* w = win.bytes.get();
    do {
        uint32_t free_bytes = win.span - ahead - position;
        if (position >= half + reach()) {
            // Only the bytes in use move; those above them stay, and comparisons may read them.
            std::memmove(w, w + half, half - free_bytes);
            match_at -= half;
            position -= half;
            block_from -= static_cast<int64_t>(half);
            if (unhashed > position) unhashed = position;
            win.shift_chains();
            free_bytes += half;
        }
        if (io->in_left == 0) break;
        ahead += take_input(w + position + ahead, free_bytes);

        if (ahead + unhashed >= SHORTEST_MATCH) {
            uint32_t at = position - unhashed;
            win.rehash_from(at);
            while (unhashed != 0) {
                win.insert(at);
                ++at;
                --unhashed;
                if (ahead + unhashed < SHORTEST_MATCH) break;
            }
        }
    } while (ahead < LOOKAHEAD_WANTED && io->in_left != 0);

    // A search may compare up to LONGEST_MATCH bytes past the data: they must be zeros until
    // data have been there, as they are in zlib's window.
    if (win.zeroed_to < win.span) {
        const uint64_t end = uint64_t{position} + ahead;
        if (win.zeroed_to < end) {
            uint64_t n = win.span - end;
            if (n > LONGEST_MATCH) n = LONGEST_MATCH;
            std::memset(w + end, 0, static_cast<size_t>(n));
            win.zeroed_to = end + n;
        } else if (win.zeroed_to < end + LONGEST_MATCH) {
            uint64_t n = end + LONGEST_MATCH - win.zeroed_to;
            if (n > win.span - win.zeroed_to) n = win.span - win.zeroed_to;
            std::memset(w + win.zeroed_to, 0, static_cast<size_t>(n));
            win.zeroed_to += n;
        }
    }
}

void ZlibCompatDeflater::Core::deliver() {
    bits.settle();
    const uint32_t len = smaller_of(bits.count, io->out_left);
    if (len == 0) return;
    std::memcpy(io->out, bits.bytes + bits.first, len);
    io->out += len;
    io->out_left -= len;
    bits.first += len;
    bits.count -= len;
    produced += len;
    if (bits.count == 0) bits.first = 0;
}

// The longest match at `position` along the chain from `candidate`, ahead bytes at most;
// held_length is the length to beat, and match_at is set when one beats it.
uint32_t ZlibCompatDeflater::Core::search_chain(uint32_t candidate) {
    const uint8_t* w = win.bytes.get();
    uint32_t steps = plan.chain_steps;
    const uint8_t* here = w + position;
    uint32_t best = held_length;
    const uint32_t enough = smaller_of(plan.enough, ahead);
    const uint32_t floor = position > reach() ? position - reach() : 0;
    // The two bytes a longer match must also have: checked first, they reject most candidates.
    uint8_t before_end = here[best - 1];
    uint8_t at_end = here[best];

    if (held_length >= plan.shorten_at) steps >>= 2;
    do {
        const uint8_t* there = w + candidate;
        if (there[best] != at_end || there[best - 1] != before_end || there[0] != here[0] || there[1] != here[1]) {
            continue;
        }
        const uint32_t len = common_length(here, there);
        if (len > best) {
            match_at = candidate;
            best = len;
            if (len >= enough) break;
            before_end = here[best - 1];
            at_end = here[best];
        }
    } while ((candidate = win.chain_link[candidate & win.mask]) > floor && --steps != 0);

    return best <= ahead ? best : ahead;
}

void ZlibCompatDeflater::Core::emit_block(bool last) {
    const uint8_t* data = block_from >= 0 ? win.bytes.get() + block_from : nullptr;
    blocks.write_block(bits, data, static_cast<uint32_t>(static_cast<int64_t>(position) - block_from), last);
    block_from = position;
    deliver();
}

// Writes the block so far (not the last); false when the output room is used up.
bool ZlibCompatDeflater::Core::emit_block_room_left() {
    emit_block(false);
    return io->out_left != 0;
}

// Level 0. Stored blocks go straight from the input to the output while both have room for
// one worth writing; the rest is gathered in the window and stored from there once a block is
// worth it or the flush asks for it. The block sizes follow from the rooms, as in zlib.
PassResult ZlibCompatDeflater::Core::stored_pass(int flush) {
    const uint32_t in_before = io->in_left;
    const bool ended = store_direct(flush);
    keep_history(in_before - io->in_left);
    if (ended) return PASS_LAST_DELIVERED;
    if (flush != FLUSH_NONE && flush != FLUSH_FINISH && io->in_left == 0 &&
        static_cast<int64_t>(position) == block_from) {
        return PASS_FLUSHED;
    }
    gather_in_window();
    return store_from_window(flush) ? PASS_LAST_PENDING : PASS_WANTS_INPUT;
}

// Bytes a stored block's header takes with the bits still in the accumulator.
uint32_t ZlibCompatDeflater::Core::stored_header_bytes() const {
    return static_cast<uint32_t>(bits.acc_bits + 42) >> 3;
}

// Writes stored blocks of the window's unwritten bytes and then the input's, straight into
// the output; true once the last block went out.
bool ZlibCompatDeflater::Core::store_direct(int flush) {
    const uint32_t worth = smaller_of(out_capacity - 5, win.size);
    for (;;) {
        if (io->out_left < stored_header_bytes()) return false;
        const uint32_t room = io->out_left - stored_header_bytes();
        uint32_t windowed = static_cast<uint32_t>(static_cast<int64_t>(position) - block_from);
        uint32_t len = STORED_MAX;
        if (len > uint64_t{windowed} + io->in_left) len = windowed + io->in_left;
        if (len > room) len = room;
        // A short block only to end the data, and an empty one only to finish.
        if (len < worth &&
            ((len == 0 && flush != FLUSH_FINISH) || flush == FLUSH_NONE || len != windowed + io->in_left)) {
            return false;
        }
        const bool final_block = flush == FLUSH_FINISH && len == windowed + io->in_left;
        blocks.write_stored(bits, nullptr, 0, final_block);
        uint8_t* lengths = bits.bytes + bits.first + bits.count - 4;
        lengths[0] = static_cast<uint8_t>(len);
        lengths[1] = static_cast<uint8_t>(len >> 8);
        lengths[2] = static_cast<uint8_t>(~len);
        lengths[3] = static_cast<uint8_t>(~len >> 8);
        deliver();
        if (windowed != 0) {
            if (windowed > len) windowed = len;
            std::memcpy(io->out, win.bytes.get() + block_from, windowed);
            io->out += windowed;
            io->out_left -= windowed;
            produced += windowed;
            block_from += windowed;
            len -= windowed;
        }
        if (len != 0) {
            take_input(io->out, len);
            io->out += len;
            io->out_left -= len;
            produced += len;
        }
        if (final_block) return true;
    }
}

// The window keeps the last of the bytes that went straight through: the history a level
// change within the stream would match against.
void ZlibCompatDeflater::Core::keep_history(uint32_t passed) {
    uint8_t* w = win.bytes.get();
    if (passed != 0) {
        if (passed >= win.size) {
            std::memcpy(w, io->in - win.size, win.size);
            position = win.size;
            unhashed = position;
        } else {
            if (win.span - position <= passed) {
                position -= win.size;
                std::memmove(w, w + win.size, position);
                if (unhashed > position) unhashed = position;
            }
            std::memcpy(w + position, io->in - passed, passed);
            position += passed;
            unhashed += smaller_of(passed, win.size - unhashed);
        }
        block_from = position;
    }
    if (win.zeroed_to < position) win.zeroed_to = position;
}

// Copies what input the window can hold, sliding it down first when that makes room.
void ZlibCompatDeflater::Core::gather_in_window() {
    uint8_t* w = win.bytes.get();
    uint32_t room = win.span - position;
    if (io->in_left > room && block_from >= static_cast<int64_t>(win.size)) {
        block_from -= win.size;
        position -= win.size;
        std::memmove(w, w + win.size, position);
        room += win.size;
        if (unhashed > position) unhashed = position;
    }
    if (room > io->in_left) room = io->in_left;
    if (room != 0) {
        take_input(w + position, room);
        position += room;
        unhashed += smaller_of(room, win.size - unhashed);
    }
    if (win.zeroed_to < position) win.zeroed_to = position;
}

// Stores the window's unwritten bytes when they make a block worth it, or when the flush asks
// for them and they fit; true when that was the last block.
bool ZlibCompatDeflater::Core::store_from_window(int flush) {
    const uint32_t most = smaller_of(out_capacity - stored_header_bytes(), STORED_MAX);
    const uint32_t worth = smaller_of(most, win.size);
    const uint32_t windowed = static_cast<uint32_t>(static_cast<int64_t>(position) - block_from);
    if (windowed < worth &&
        !((windowed != 0 || flush == FLUSH_FINISH) && flush != FLUSH_NONE && io->in_left == 0 && windowed <= most)) {
        return false;
    }
    const uint32_t len = smaller_of(windowed, most);
    const bool final_block = flush == FLUSH_FINISH && io->in_left == 0 && len == windowed;
    blocks.write_stored(bits, win.bytes.get() + block_from, len, final_block);
    block_from += len;
    deliver();
    return final_block;
}

// Levels 1 to 3: the longest match found is taken at once; the positions inside it are
// chained only when it is short.
PassResult ZlibCompatDeflater::Core::greedy_pass(int flush) {
    const uint8_t* w = win.bytes.get();
    for (;;) {
        if (ahead < LOOKAHEAD_WANTED) {
            refill();
            if (ahead < LOOKAHEAD_WANTED && flush == FLUSH_NONE) return PASS_WANTS_INPUT;
            if (ahead == 0) break;
        }
        uint32_t candidate = 0;
        if (ahead >= SHORTEST_MATCH) candidate = win.insert(position);
        if (candidate != 0 && position - candidate <= reach()) found_length = search_chain(candidate);
        bool full;
        if (found_length >= SHORTEST_MATCH) {
            blocks.record_match(position - match_at, found_length - SHORTEST_MATCH);
            full = blocks.full();
            ahead -= found_length;
            if (found_length <= plan.lazy_limit && ahead >= SHORTEST_MATCH) {
                --found_length;
                do {
                    ++position;
                    win.insert(position);
                } while (--found_length != 0);
                ++position;
            } else {
                position += found_length;
                found_length = 0;
                win.rehash_from(position);
            }
        } else {
            blocks.record_literal(w[position]);
            full = blocks.full();
            --ahead;
            ++position;
        }
        if (full && !emit_block_room_left()) return PASS_WANTS_INPUT;
    }
    unhashed = position < SHORTEST_MATCH - 1 ? position : SHORTEST_MATCH - 1;
    return input_ended(flush);
}

// Levels 4 to 9: a match waits one position and gives way to a longer one found there. Short
// matches far back, and with the filtered strategy all of 5 bytes or fewer, are dropped.
PassResult ZlibCompatDeflater::Core::lazy_pass(int flush) {
    const uint8_t* w = win.bytes.get();
    for (;;) {
        if (ahead < LOOKAHEAD_WANTED) {
            refill();
            if (ahead < LOOKAHEAD_WANTED && flush == FLUSH_NONE) return PASS_WANTS_INPUT;
            if (ahead == 0) break;
        }
        uint32_t candidate = 0;
        if (ahead >= SHORTEST_MATCH) candidate = win.insert(position);
        held_length = found_length;
        held_at = match_at;
        found_length = SHORTEST_MATCH - 1;

        if (candidate != 0 && held_length < plan.lazy_limit && position - candidate <= reach()) {
            found_length = search_chain(candidate);
            if (found_length <= 5 && (strategy == STRATEGY_FILTERED ||
                                      (found_length == SHORTEST_MATCH && position - match_at > FAR_FOR_SHORTEST))) {
                found_length = SHORTEST_MATCH - 1;
            }
        }
        if (held_length >= SHORTEST_MATCH && found_length <= held_length) {
            const uint32_t last_chained = position + ahead - SHORTEST_MATCH;
            blocks.record_match(position - 1 - held_at, held_length - SHORTEST_MATCH);
            const bool full = blocks.full();
            // The held match started at position - 1, which is chained; so is position.
            ahead -= held_length - 1;
            held_length -= 2;
            do {
                if (++position <= last_chained) win.insert(position);
            } while (--held_length != 0);
            holding_literal = false;
            found_length = SHORTEST_MATCH - 1;
            ++position;
            if (full && !emit_block_room_left()) return PASS_WANTS_INPUT;
        } else if (holding_literal) {
            blocks.record_literal(w[position - 1]);
            if (blocks.full()) emit_block(false);
            ++position;
            --ahead;
            if (io->out_left == 0) return PASS_WANTS_INPUT;
        } else {
            holding_literal = true;
            ++position;
            --ahead;
        }
    }
    if (holding_literal) {
        blocks.record_literal(w[position - 1]);
        holding_literal = false;
    }
    unhashed = position < SHORTEST_MATCH - 1 ? position : SHORTEST_MATCH - 1;
    return input_ended(flush);
}

// Matches at distance 1 only: runs of one byte value.
PassResult ZlibCompatDeflater::Core::run_length_pass(int flush) {
    const uint8_t* w = win.bytes.get();
    for (;;) {
        if (ahead <= LONGEST_MATCH) {
            refill();
            if (ahead <= LONGEST_MATCH && flush == FLUSH_NONE) return PASS_WANTS_INPUT;
            if (ahead == 0) break;
        }
        found_length = 0;
        if (ahead >= SHORTEST_MATCH && position > 0) {
            const uint8_t* run = w + position - 1;
            const uint8_t b = run[0];
            if (b == run[1] && b == run[2] && b == run[3]) {
                found_length = smaller_of(common_length(run + 1, run), ahead);
            }
        }
        bool full;
        if (found_length >= SHORTEST_MATCH) {
            blocks.record_match(1, found_length - SHORTEST_MATCH);
            full = blocks.full();
            ahead -= found_length;
            position += found_length;
            found_length = 0;
        } else {
            blocks.record_literal(w[position]);
            full = blocks.full();
            --ahead;
            ++position;
        }
        if (full && !emit_block_room_left()) return PASS_WANTS_INPUT;
    }
    unhashed = 0;
    return input_ended(flush);
}

// Literals only.
PassResult ZlibCompatDeflater::Core::literal_pass(int flush) {
    const uint8_t* w = win.bytes.get();
    for (;;) {
        if (ahead == 0) {
            refill();
            if (ahead == 0) {
                if (flush == FLUSH_NONE) return PASS_WANTS_INPUT;
                break;
            }
        }
        found_length = 0;
        blocks.record_literal(w[position]);
        const bool full = blocks.full();
        --ahead;
        ++position;
        if (full && !emit_block_room_left()) return PASS_WANTS_INPUT;
    }
    unhashed = 0;
    return input_ended(flush);
}

// All input is coded and the flush asks for what has been gathered to be written.
PassResult ZlibCompatDeflater::Core::input_ended(int flush) {
    if (flush == FLUSH_FINISH) {
        emit_block(true);
        return io->out_left == 0 ? PASS_LAST_PENDING : PASS_LAST_DELIVERED;
    }
    if (!blocks.empty()) {
        emit_block(false);
        if (io->out_left == 0) return PASS_WANTS_INPUT;
    }
    return PASS_FLUSHED;
}

// The two header bytes: method and window size, then a level hint, checked modulo 31.
void ZlibCompatDeflater::Core::write_header() {
    uint32_t header = (8 + ((window_bits - 8) << 4)) << 8;
    uint32_t hint;
    if (strategy >= STRATEGY_LITERALS || level < 2) {
        hint = 0;
    } else if (level < 6) {
        hint = 1;
    } else if (level == 6) {
        hint = 2;
    } else {
        hint = 3;
    }
    header |= hint << 6;
    header += 31 - header % 31;
    bits.put_byte(header >> 8);
    bits.put_byte(header & 0xff);
}

DeflateProgress ZlibCompatDeflater::Core::run(DeflateIo& call, FlushMode flush) {
    if (phase == PHASE_IDLE || flush < FLUSH_NONE || flush > FLUSH_BLOCK) return DEFLATE_MISUSE;
    if (call.out == nullptr || (call.in_left != 0 && call.in == nullptr) ||
        (phase == PHASE_FINISHING && flush != FLUSH_FINISH)) {
        return DEFLATE_MISUSE;
    }
    if (call.out_left == 0) return DEFLATE_STUCK;
    io = &call;

    const int before = previous_flush;
    previous_flush = flush;
    if (bits.count != 0) {
        deliver();
        if (io->out_left == 0) {
            previous_flush = FLUSH_ROOM_FILLED;
            return DEFLATE_MORE;
        }
    } else if (io->in_left == 0 && flush_strength(flush) <= flush_strength(before) && flush != FLUSH_FINISH) {
        return DEFLATE_STUCK;
    }
    if (phase == PHASE_FINISHING && io->in_left != 0) return DEFLATE_STUCK;

    if (phase == PHASE_HEADER && wrapper == WRAP_NONE) phase = PHASE_BODY;
    if (phase == PHASE_HEADER) {
        write_header();
        checksum = 1;
        phase = PHASE_BODY;
        deliver();
        if (bits.count != 0) {
            previous_flush = FLUSH_ROOM_FILLED;
            return DEFLATE_MORE;
        }
    }

    if (io->in_left != 0 || ahead != 0 || (flush != FLUSH_NONE && phase != PHASE_FINISHING)) {
        PassResult r;
        if (level == 0) {
            r = stored_pass(flush);
        } else if (strategy == STRATEGY_LITERALS) {
            r = literal_pass(flush);
        } else if (strategy == STRATEGY_RUNS) {
            r = run_length_pass(flush);
        } else if (plan.parse == PARSE_GREEDY) {
            r = greedy_pass(flush);
        } else {
            r = lazy_pass(flush);
        }
        if (r == PASS_LAST_PENDING || r == PASS_LAST_DELIVERED) phase = PHASE_FINISHING;
        if (r == PASS_WANTS_INPUT || r == PASS_LAST_PENDING) {
            if (io->out_left == 0) previous_flush = FLUSH_ROOM_FILLED;
            return DEFLATE_MORE;
        }
        if (r == PASS_FLUSHED) {
            if (flush == FLUSH_PARTIAL) {
                blocks.write_empty_fixed(bits);
            } else if (flush != FLUSH_BLOCK) {
                // An empty stored block brings a sync or full flush to a byte boundary.
                blocks.write_stored(bits, nullptr, 0, false);
                if (flush == FLUSH_FULL) {
                    win.clear_chains();
                    if (ahead == 0) {
                        position = 0;
                        block_from = 0;
                        unhashed = 0;
                    }
                }
            }
            deliver();
            if (io->out_left == 0) {
                previous_flush = FLUSH_ROOM_FILLED;
                return DEFLATE_MORE;
            }
        }
    }

    if (flush != FLUSH_FINISH) return DEFLATE_MORE;
    if (wrapper != WRAP_ZLIB) return DEFLATE_ENDED;
    bits.put_byte(checksum >> 24);
    bits.put_byte((checksum >> 16) & 0xff);
    bits.put_byte((checksum >> 8) & 0xff);
    bits.put_byte(checksum & 0xff);
    deliver();
    wrapper = WRAP_DONE;  // the trailer only once
    return bits.count != 0 ? DEFLATE_MORE : DEFLATE_ENDED;
}

ZlibCompatDeflater::ZlibCompatDeflater() : core_(new (std::nothrow) Core) {
    if (core_ != nullptr) core_->allocate();
}

ZlibCompatDeflater::~ZlibCompatDeflater() { delete core_; }

DeflateProgress ZlibCompatDeflater::start(const DeflateSettings& settings) {
    if (core_ == nullptr || !core_->ready) return DEFLATE_NO_MEMORY;
    core_->phase = PHASE_IDLE;
    if (!deflate_settings_valid(settings)) return DEFLATE_MISUSE;
    core_->begin(settings);
    return DEFLATE_MORE;
}

DeflateProgress ZlibCompatDeflater::step(DeflateIo& io, FlushMode flush) {
    if (core_ == nullptr || !core_->ready) return DEFLATE_MISUSE;
    return core_->run(io, flush);
}

uint64_t ZlibCompatDeflater::consumed() const { return core_ != nullptr ? core_->consumed : 0; }

uint64_t ZlibCompatDeflater::produced() const { return core_ != nullptr ? core_->produced : 0; }

DeflateProgress deflate_whole(ZlibCompatDeflater& d, const DeflateSettings& settings, const uint8_t* in,
                              size_t in_len, uint8_t* out, size_t& out_len) {
    if (in_len > UINT32_MAX) return DEFLATE_MISUSE;
    const DeflateProgress started = d.start(settings);
    if (started != DEFLATE_MORE) return started;
    DeflateIo io;
    io.in = in;
    io.in_left = static_cast<uint32_t>(in_len);
    io.out = out;
    io.out_left = static_cast<uint32_t>(out_len < UINT32_MAX ? out_len : UINT32_MAX);
    const DeflateProgress r = d.step(io, FLUSH_FINISH);
    if (r == DEFLATE_ENDED) {
        out_len = static_cast<size_t>(d.produced());
        return DEFLATE_ENDED;
    }
    return r == DEFLATE_MORE || r == DEFLATE_STUCK ? DEFLATE_STUCK : r;
}
