// lzma_section.cpp - archival container sections as raw LZMA2 streams
#include "container/lzma_section.h"

#include <algorithm>
#include <new>

#include "platform/platform.h"

namespace {

// Compresses single chunks held in memory into raw LZMA2 streams, and reads a run of such streams
// back from a file as one continuous section. Encoder and decoder take their settings from the
// same helper. A reader is opened, read until no data remains, then finished; only that last step
// checks the final end marker, leftover stored bytes and the CRC. The first failure stays in
// result_, and later reads then return nothing.
constexpr size_t LZMA_IO_SIZE = 1 << 16;
constexpr uint32_t LZMA_DICT_MIN = 4096;

// lc, lp and pb are the format's, whatever the effort: PDF data has no alignment to model.
// nice_len 32 rather than 128: on decoded PDF data the longer matches gain under 2 % of the
// section bytes at 1.7 times the encoder's time, and the split's time is mostly the encoder's.
// Bodies kept as found are mostly deflate data that no effort shrinks.
bool filters_for(uint32_t dict, LzmaEffort effort, lzma_options_lzma& opt, lzma_filter (&filters)[2]) {
    // The preset call returns true on failure. It fills the whole of opt, so it has to come before
    // the individual settings below.
    if (lzma_lzma_preset(&opt, effort == LZMA_EFFORT_LOW ? 1 : 9)) return false;
    if (effort == LZMA_EFFORT_HIGH) opt.nice_len = 32;
    opt.dict_size = dict;
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 0;
    // The filter keeps a pointer to opt, so the caller's opt must live as long as its filters are
    // in use.
    filters[0] = {LZMA_FILTER_LZMA2, &opt};
    filters[1] = {LZMA_VLI_UNKNOWN, nullptr};
    return true;
}

struct StreamEnd {
    void operator()(lzma_stream* s) const { lzma_end(s); }
};

// The properties byte of lc=3 lp=0 pb=0: (pb * 5 + lp) * 9 + lc.
constexpr uint8_t LZMA_PROPS = 3;

// Follows the LZMA2 chunk headers of a section's stored bytes, skipping the chunks' data, and
// adds up what each stream will decode to. Control byte 0 ends a stream; 1 and 2 start a
// stored chunk (1 resetting the dictionary) with a 16-bit size; from 0x80 an LZMA chunk with
// 21 bits of decoded size, 16 of stored size, and from 0xC0 a properties byte, from 0xE0 also
// a dictionary reset. Sizes are stored less one, most significant byte first.
class ChunkWalk {
public:
    explicit ChunkWalk(uint64_t data_size) : data_left_(data_size) { start_stream(); }

    // false as soon as the bytes cannot be the section.
    bool take(const uint8_t* p, size_t n) {
        while (n > 0) {
            if (skip_ > 0) {
                const size_t k = static_cast<size_t>(std::min<uint64_t>(skip_, n));
                skip_ -= k;
                p += k;
                n -= k;
                continue;
            }
            if (done_) return false;  // bytes after the last stream
            head_[head_len_++] = *p++;
            --n;
            if (!header_step()) return false;
        }
        return true;
    }
    // Whether the last stream has ended, with nothing after it.
    bool complete() const { return done_ && skip_ == 0; }

private:
    void start_stream() {
        share_ = std::min(data_left_, LZMA_CHUNK);
        got_ = 0;
        first_ = true;
    }
    // A header byte was added; false when the header is impossible. liblzma's rules: a
    // stream starts with a dictionary reset, and after one the first LZMA chunk sets the
    // properties.
    bool header_step() {
        const uint8_t control = head_[0];
        if (control == 0) {
            head_len_ = 0;
            if (got_ != share_) return false;
            data_left_ -= share_;
            if (data_left_ == 0) done_ = true;
            else start_stream();
            return true;
        }
        if (control < 0x80) {
            if (control > 2 || (first_ && control != 1)) return false;
            if (head_len_ < 3) return true;
            if (control == 1) need_props_ = true;
            return chunk(be16(1) + 1u, 0, false);
        }
        if ((first_ && control < 0xE0) || (need_props_ && control < 0xC0)) return false;
        const size_t size = control >= 0xC0 ? 6 : 5;
        if (head_len_ < size) return true;
        if (size == 6) {
            if (head_[5] != LZMA_PROPS) return false;
            need_props_ = false;
        }
        return chunk((static_cast<uint32_t>(control & 0x1F) << 16 | be16(1)) + 1u, be16(3) + 1u, true);
    }
    uint32_t be16(size_t at) const { return static_cast<uint32_t>(head_[at]) << 8 | head_[at + 1]; }
    bool chunk(uint32_t data, uint32_t stored, bool lzma) {
        head_len_ = 0;
        if (data > share_ - got_) return false;  // the stream holds more than its share
        got_ += data;
        skip_ = lzma ? stored : data;
        first_ = false;
        return true;
    }

    uint64_t data_left_;
    uint64_t share_ = 0, got_ = 0;  // the current stream's share, and what its chunks gave so far
    uint64_t skip_ = 0;             // chunk bytes still to pass over
    uint8_t head_[6] = {};
    size_t head_len_ = 0;
    bool first_ = true;        // no chunk of the current stream yet
    bool need_props_ = false;  // a dictionary reset since the last properties
    bool done_ = false;
};

}  // namespace

LzmaResult lzma_section_check(FILE* file, uint64_t offset, uint64_t stored_size, uint64_t data_size,
                              uint32_t stored_crc32, uint8_t* buf, size_t buf_size) {
    if (platform_seek(file, offset) != 0) return LZMA_SECTION_READ;
    ChunkWalk walk(data_size);
    uint32_t crc = 0;
    for (uint64_t left = stored_size; left > 0;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf_size));
        if (std::fread(buf, 1, want, file) != want) return LZMA_SECTION_READ;
        crc = lzma_crc32(buf, want, crc);
        if (!walk.take(buf, want)) return LZMA_SECTION_BAD;
        left -= want;
    }
    return walk.complete() && crc == stored_crc32 ? LZMA_SECTION_OK : LZMA_SECTION_BAD;
}

uint32_t lzma_dict_for(uint64_t size, uint32_t cap) {
    uint32_t d = LZMA_DICT_MIN;
    while (d < size && d < cap) d <<= 1;
    // A size of 5000 gives 8192 under a large cap. With size 10000 and cap 6000 the doubling also
    // stops at 8192, and the cap then cuts it to 6000. A cap under 4096 counts as 4096.
    return std::min(d, std::max(cap, LZMA_DICT_MIN));
}

uint64_t lzma_encoder_memory(uint32_t dict, LzmaEffort effort) {
    lzma_options_lzma opt;
    lzma_filter filters[2];
    // The largest value makes a refused setting look unaffordable to a caller that compares it
    // with a memory budget.
    if (!filters_for(dict, effort, opt, filters)) return UINT64_MAX;
    return lzma_raw_encoder_memusage(filters);
}

LzmaResult lzma_chunk_compress(const uint8_t* in, size_t n, uint32_t dict, LzmaEffort effort,
                               std::vector<uint8_t>& out) {
    lzma_options_lzma opt;
    lzma_filter filters[2];
    if (!filters_for(dict, effort, opt, filters)) return LZMA_SECTION_NO_MEMORY;
    // The encoder runs in one call and cannot grow the buffer, so room for the worst case is made
    // first and cut to the written length afterwards.
    out.resize(lzma_stream_buffer_bound(n));
    size_t out_pos = 0;
    const lzma_ret ret = lzma_raw_buffer_encode(filters, nullptr, in, n, out.data(), &out_pos, out.size());
    if (ret == LZMA_MEM_ERROR) return LZMA_SECTION_NO_MEMORY;
    if (ret != LZMA_OK) return LZMA_SECTION_BAD;
    out.resize(out_pos);
    return LZMA_SECTION_OK;
}

LzmaSectionReader::~LzmaSectionReader() {
    if (open_) lzma_end(&strm_);
}

LzmaResult LzmaSectionReader::open(FILE* file, uint64_t offset, uint64_t stored_size, uint64_t data_size,
                                   uint32_t dict, uint32_t stored_crc32) {
    want_crc_ = stored_crc32;
    lzma_options_lzma opt;
    lzma_filter filters[2];
    if (dict < LZMA_DICT_MIN || dict > LZMA_DICT_MAX) return result_ = LZMA_SECTION_BAD;
    if (!filters_for(dict, LZMA_EFFORT_HIGH, opt, filters)) return result_ = LZMA_SECTION_NO_MEMORY;
    in_.reset(new (std::nothrow) uint8_t[LZMA_IO_SIZE]);
    if (!in_) return result_ = LZMA_SECTION_NO_MEMORY;
    file_ = file;
    dict_ = dict;
    pos_ = offset;
    stored_left_ = stored_size;
    data_left_ = data_size;
    result_ = LZMA_SECTION_OK;
    return start_chunk() ? LZMA_SECTION_OK : result_;
}

// Leaves next_in and avail_in alone, because the last refill may already have brought in the first
// bytes of this chunk.
bool LzmaSectionReader::start_chunk() {
    lzma_options_lzma opt;
    lzma_filter filters[2];
    if (!filters_for(dict_, LZMA_EFFORT_HIGH, opt, filters)) {
        result_ = LZMA_SECTION_NO_MEMORY;
        return false;
    }
    // Again on the same stream: liblzma keeps its memory for the next chunk.
    const lzma_ret ret = lzma_raw_decoder(&strm_, filters);
    if (ret != LZMA_OK) {
        result_ = ret == LZMA_MEM_ERROR ? LZMA_SECTION_NO_MEMORY : LZMA_SECTION_BAD;
        return false;
    }
    open_ = true;
    ended_ = false;
    // A section of 5 MiB is shared out as chunks of 2, 2 and 1 MiB.
    chunk_left_ = std::min(data_left_, LZMA_CHUNK);
    return true;
}

// The last data byte can arrive before the decoder has seen the end marker, so decoding goes on
// until LZMA_STREAM_END. The single spare byte of output must stay unfilled.
bool LzmaSectionReader::end_chunk() {
    uint8_t spare;
    while (!ended_) {
        if (strm_.avail_in == 0 && !refill()) {
            if (result_ == LZMA_SECTION_OK) result_ = LZMA_SECTION_BAD;
            return false;
        }
        strm_.next_out = &spare;
        strm_.avail_out = 1;
        const lzma_ret ret = lzma_code(&strm_, LZMA_RUN);
        if (strm_.avail_out == 0) {
            result_ = LZMA_SECTION_BAD;  // the chunk holds more than its share
            return false;
        }
        if (ret == LZMA_STREAM_END) {
            ended_ = true;
        } else if (ret != LZMA_OK) {
            result_ = ret == LZMA_MEM_ERROR ? LZMA_SECTION_NO_MEMORY : LZMA_SECTION_BAD;
            return false;
        }
    }
    return true;
}

// Call only when avail_in is 0, as the buffer is overwritten. With no stored bytes left it returns
// false and leaves result_ unchanged; the callers turn that into LZMA_SECTION_BAD.
bool LzmaSectionReader::refill() {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(stored_left_, LZMA_IO_SIZE));
    if (want == 0) return false;
    if (platform_seek(file_, pos_) != 0 || std::fread(in_.get(), 1, want, file_) != want) {
        result_ = LZMA_SECTION_READ;
        return false;
    }
    pos_ += want;
    stored_left_ -= want;
    crc_ = lzma_crc32(in_.get(), want, crc_);
    strm_.next_in = in_.get();
    strm_.avail_in = want;
    return true;
}

size_t LzmaSectionReader::read(uint8_t* dst, size_t n) {
    if (result_ != LZMA_SECTION_OK || !open_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, data_left_));
    size_t got = 0;
    while (got < n) {
        // The border is crossed only when more bytes are wanted, which leaves the last chunk's end
        // to finish(). With 5 bytes left in a chunk and 12 wanted, 5 are decoded, the next chunk
        // starts and 7 follow.
        if (chunk_left_ == 0) {
            if (!end_chunk() || !start_chunk()) break;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n - got, chunk_left_));
        strm_.next_out = dst + got;
        strm_.avail_out = want;
        while (strm_.avail_out > 0) {
            if (ended_) {
                result_ = LZMA_SECTION_BAD;  // the chunk ended before its share
                break;
            }
            if (strm_.avail_in == 0 && !refill()) {
                if (result_ == LZMA_SECTION_OK) result_ = LZMA_SECTION_BAD;
                break;
            }
            const lzma_ret ret = lzma_code(&strm_, LZMA_RUN);
            if (ret == LZMA_STREAM_END) {
                ended_ = true;
            } else if (ret != LZMA_OK) {
                result_ = ret == LZMA_MEM_ERROR ? LZMA_SECTION_NO_MEMORY : LZMA_SECTION_BAD;
                break;
            }
        }
        // Bytes decoded before a failure are still counted, so the return value and remaining()
        // agree with what is in dst.
        const size_t produced = want - strm_.avail_out;
        got += produced;
        chunk_left_ -= produced;
        data_left_ -= produced;
        if (result_ != LZMA_SECTION_OK) break;
    }
    return got;
}

LzmaResult LzmaSectionReader::finish() {
    if (result_ != LZMA_SECTION_OK) return result_;
    if (data_left_ != 0 || !open_) return result_ = LZMA_SECTION_BAD;
    if (!end_chunk()) return result_;
    // Input still buffered or unread means stored bytes after the last stream. The CRC covers the
    // whole section only once both are zero.
    if (strm_.avail_in != 0 || stored_left_ != 0 || crc_ != want_crc_) return result_ = LZMA_SECTION_BAD;
    return LZMA_SECTION_OK;
}
