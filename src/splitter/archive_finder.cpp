// archive_finder.cpp - the archival split's stream finder: zlib, LZW and JPEG bodies after `stream`
#include "splitter/archive_finder.h"

#include "splitter/image_dict.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr size_t SCAN_WINDOW = 1 << 20;
constexpr size_t SCAN_OVERLAP = 16;  // "stream", its end of line and the bytes before it
constexpr size_t READ_BLOCK = 1 << 16;
constexpr size_t DICT_LOOKBACK = 1024;
// One stream held in memory for its search at most; larger ones are searched and decoded in
// pieces from the input file.
constexpr uint64_t STREAM_COMPRESSED_MAX = 64ull << 20;
constexpr uint64_t STREAM_DECODED_MAX = 96ull << 20;
constexpr size_t LZW_STREAM_MAX = 16u << 20;
constexpr size_t ENDSTREAM_LEN = 9;

}  // namespace

DictWords dict_words(const uint8_t* dict, size_t n) {
    auto has = [&](const char* word) {
        const size_t w = std::strlen(word);
        for (size_t i = 0; i + w <= n; ++i)
            if (dict[i] == word[0] && std::memcmp(dict + i, word, w) == 0) return true;
        return false;
    };
    // Only the words of the stream's own object count.
    size_t from = 0;
    for (size_t i = n; i >= 3; --i)
        if (std::memcmp(dict + i - 3, "obj", 3) == 0) {
            from = i;
            break;
        }
    dict += from;
    n -= from;
    DictWords words;
    for (size_t i = 0; i + 2 <= n && !words.dict; ++i)
        if (dict[i] == '<' && dict[i + 1] == '<') {
            words.dict = dict + i;
            words.dict_len = n - i;
        }
    words.lzw = has("/LZWDecode");
    words.dct = has("/DCTDecode");
    if (has("/EarlyChange 0") || has("/EarlyChange 0 ") || has("/EarlyChange0")) words.lzw_early_change = 0;
    if (has("/Image"))
        words.group = SECTION_IMAGES;
    else if (has("/Length1") || has("/Length2") || has("/FontFile") || has("/Type1C") || has("/CIDFontType0C") ||
             has("/OpenType"))
        words.group = SECTION_FONTS;
    else if (has("/ObjStm") || has("/XRef") || has("/Metadata") || has("/EmbeddedFile"))
        words.group = SECTION_OTHER;
    return words;
}

z_stream* StreamFinder::CandidateInflater::reset() {
    if (!ready_) {
        z_ = z_stream{};
        ready_ = inflateInit(&z_) == Z_OK;
    } else if (inflateReset(&z_) != Z_OK) {
        return nullptr;
    }
    if (!ready_) return nullptr;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    z_.next_out = nullptr;
    z_.avail_out = 0;
    return &z_;
}

bool StreamFinder::open() {
    window_.reset(new (std::nothrow) uint8_t[SCAN_WINDOW]);
    return window_ != nullptr;
}

DriverResult StreamFinder::find_encrypt(bool& encrypted) {
    encrypted = false;
    uint64_t at = 0;
    size_t carried = 0;
    for (;;) {
        size_t got = 0;
        if (!read_at(input_, at, window_.get() + carried, SCAN_WINDOW - carried, got)) return RESULT_READ_ERROR;
        if (got == 0) break;
        at += got;
        const size_t avail = carried + got;
        for (size_t i = 0; i + 8 <= avail && !encrypted; ++i)
            encrypted = window_[i] == '/' && std::memcmp(window_.get() + i, "/Encrypt", 8) == 0;
        if (encrypted) break;
        carried = std::min<size_t>(avail, 7);
        std::memmove(window_.get(), window_.get() + avail - carried, carried);
    }
    return RESULT_OK;
}

DriverResult StreamFinder::scan(CandidateSink& sink) {
    bool encrypted = false;
    if (DriverResult r = find_encrypt(encrypted)) return r;
    if (encrypted) return RESULT_OK;
    uint64_t covered = 0;  // the end of the last stream taken
    uint64_t pos = 0;
    for (;;) {
        size_t got = 0;
        if (!read_at(input_, pos, window_.get(), SCAN_WINDOW, got)) return RESULT_READ_ERROR;
        if (got == 0) break;
        if (progress_) progress_->advance(pos / 2);
        const uint8_t* w = window_.get();
        uint64_t next = got < SCAN_WINDOW ? pos + got : pos + got - SCAN_OVERLAP;
        for (size_t i = 0; i + 6 <= got; ++i) {
            if (w[i] != 's' || std::memcmp(w + i, "stream", 6) != 0) continue;
            if (i >= 3 && std::memcmp(w + i - 3, "end", 3) == 0) continue;
            size_t body = i + 6;
            if (body < got && w[body] == '\r') ++body;
            if (body < got && w[body] == '\n') ++body;
            if (body == i + 6 || body + 2 > got) continue;
            const uint64_t body_at = pos + body;
            if (body_at < covered) continue;
            const size_t look = std::min<size_t>(i, DICT_LOOKBACK);
            uint64_t end = 0;
            if (DriverResult r = sink.take(body_at, dict_words(w + i - look, look), end)) return r;
            if (end == 0) continue;
            covered = end;
            if (end > pos + got) {
                next = end;
                break;
            }
            i = static_cast<size_t>(end - pos) - 1;
        }
        if (got < SCAN_WINDOW && next >= pos + got) break;
        pos = next;
    }
    return RESULT_OK;
}

StreamFound StreamFinder::read_stream(uint64_t body_at, const DictWords& words, StreamJob& job,
                                      DriverResult& failure) {
    // A job is reused: nothing of the data coders' from its last stream may remain.
    job.jpeg_body = false;
    job.dct = words.dct;
    job.has_geometry = false;
    job.coder = DATA_CODER_NONE;
    job.coded.clear();
    job.jpeg_reason = JPEG_REASON_NONE;
    job.image_kept = false;
    if (try_candidate(body_at, job, failure)) {
        if (words.group == SECTION_IMAGES && !job.large && words.dict)
            job.has_geometry = image_dict_geometry(words.dict, words.dict_len, job.decoded.size(), job.geometry);
        return FOUND_ZLIB;
    }
    if (failure == RESULT_OK && words.lzw && try_lzw(body_at, words.lzw_early_change, job, failure))
        return FOUND_SEARCHED;
    // Left for the searches to code, as the zlib streams are.
    if (failure == RESULT_OK && words.dct && try_jpeg_body(body_at, job, failure)) return FOUND_ZLIB;
    return FOUND_NONE;
}

// The body at body_at into out, READ_BLOCK bytes at a time, until a block holds "endstream"
// (its offset in out then goes to endstream, else SIZE_MAX), out reaches limit bytes or the
// input ends. false: the input could not be read (failure set).
bool StreamFinder::read_body(uint64_t body_at, size_t limit, std::vector<uint8_t>& out, size_t& endstream,
                             DriverResult& failure) {
    out.clear();
    endstream = SIZE_MAX;
    while (endstream == SIZE_MAX && out.size() < limit) {
        const size_t old = out.size();
        size_t got = 0;
        out.resize(old + READ_BLOCK);
        if (!read_at(input_, body_at + old, out.data() + old, READ_BLOCK, got)) {
            failure = RESULT_READ_ERROR;
            return false;
        }
        out.resize(old + got);
        if (got == 0) break;
        for (size_t i = old >= ENDSTREAM_LEN ? old - ENDSTREAM_LEN : 0; i + ENDSTREAM_LEN <= out.size(); ++i)
            if (out[i] == 'e' && std::memcmp(out.data() + i, "endstream", ENDSTREAM_LEN) == 0) {
                endstream = i;
                break;
            }
    }
    return true;
}

// A body that starts as a JPEG file does, up to its endstream (the line end before it stays
// literal): what the JPEG coder is tried on. false: none, the bytes stay literal.
bool StreamFinder::try_jpeg_body(uint64_t body_at, StreamJob& job, DriverResult& failure) {
    job.comp.clear();
    job.decoded.clear();
    job.large = false;
    size_t end = 0;
    if (!read_body(body_at, HELD_DATA_MAX, job.comp, end, failure) || end == SIZE_MAX) return false;
    if (job.comp.size() < 2 || job.comp[0] != 0xFF || job.comp[1] != 0xD8) return false;
    if (end >= 1 && job.comp[end - 1] == '\n') --end;
    if (end >= 1 && job.comp[end - 1] == '\r') --end;
    if (end < 2 || end > HELD_DATA_MAX) return false;
    job.comp.resize(end);
    job.jpeg_body = true;
    job.transform = TRANSFORM_AS_FOUND;
    return true;
}

// Inflates the zlib stream that may start at body_at. false: not one, the bytes stay literal;
// failure is set only when the input could not be read or inflate had no memory.
bool StreamFinder::try_candidate(uint64_t body_at, StreamJob& job, DriverResult& failure) {
    uint8_t head[2];
    size_t got = 0;
    if (!read_at(input_, body_at, head, 2, got)) {
        failure = RESULT_READ_ERROR;
        return false;
    }
    if (got < 2 || (head[0] & 0x0F) != 8 || (head[0] >> 4) > 7 || (head[1] & 0x20) || ((head[0] << 8) | head[1]) % 31)
        return false;
    z_stream* const state = inflater_.reset();
    if (!state) {
        failure = RESULT_NO_MEMORY;
        return false;
    }
    z_stream& z = *state;
    job.comp.clear();
    job.decoded.clear();
    job.large = false;
    bool too_large = false;
    int ret = Z_OK;
    size_t fed = 0;
    while (ret == Z_OK) {
        if (z.avail_in == 0) {
            const size_t old = job.comp.size();
            if (old >= STREAM_COMPRESSED_MAX) {
                too_large = true;
                break;
            }
            job.comp.resize(old + READ_BLOCK);
            if (!read_at(input_, body_at + old, job.comp.data() + old, READ_BLOCK, got)) {
                failure = RESULT_READ_ERROR;
                break;
            }
            job.comp.resize(old + got);
            if (got == 0) break;
            fed = old;
            z.next_in = job.comp.data() + fed;
            z.avail_in = static_cast<uInt>(got);
        }
        const size_t had = job.decoded.size();
        if (had >= STREAM_DECODED_MAX) {
            too_large = true;
            break;
        }
        job.decoded.resize(had + READ_BLOCK);
        z.next_out = job.decoded.data() + had;
        z.avail_out = static_cast<uInt>(READ_BLOCK);
        ret = inflate(&z, Z_NO_FLUSH);
        job.decoded.resize(had + READ_BLOCK - z.avail_out);
        if (ret == Z_BUF_ERROR) ret = Z_OK;
    }
    const bool ended = ret == Z_STREAM_END;
    const uLong used = z.total_in;
    // Kept as found for want of memory, the stream would make the container depend on it.
    if (ret == Z_MEM_ERROR && failure == RESULT_OK) failure = RESULT_NO_MEMORY;
    if (too_large && failure == RESULT_OK) {
        // Searched from the input in pieces instead (search_large); not held meanwhile.
        std::vector<uint8_t>().swap(job.comp);
        std::vector<uint8_t>().swap(job.decoded);
        job.large = true;
        return true;
    }
    if (!ended) return false;
    job.comp.resize(used);
    return true;
}

// An LZW stream is searched here, on the finder's thread: they are rare, and their extent is
// only known once decoded.
bool StreamFinder::try_lzw(uint64_t body_at, uint8_t early_change, StreamJob& job, DriverResult& failure) {
    // The body up to its endstream, which is as far as the code stream can reach.
    size_t endstream = 0;
    if (!read_body(body_at, LZW_STREAM_MAX, job.comp, endstream, failure)) return false;
    if (job.comp.empty() || job.comp.size() > LZW_STREAM_MAX) return false;
    const uint32_t in_len = static_cast<uint32_t>(job.comp.size());
    lzw_scratch_.resize(in_len);
    LzwSearchState state;
    LzwExactInfo info;
    for (size_t cap = 8 * job.comp.size() + READ_BLOCK;; cap *= 2) {
        cap = std::min<size_t>(cap, HELD_DATA_MAX);
        job.decoded.resize(cap);
        const ExactResult r = lzw_exact_find(job.comp.data(), in_len, early_change, job.decoded.data(),
                                             static_cast<uint32_t>(cap), lzw_scratch_.data(), in_len, state, info);
        if (r == EXACT_OK) break;
        if (r != EXACT_NO_ROOM || cap == HELD_DATA_MAX) return false;
    }
    job.comp.resize(info.stream_len);
    job.decoded.resize(info.decoded_len);
    job.lzw = info.params;
    job.transform = TRANSFORM_LZW_EXACT;
    return true;
}
