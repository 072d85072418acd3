// lzma_section.cpp - archival container sections as raw LZMA2 streams
#include "container/lzma_section.h"

#include <algorithm>
#include <new>

#include "platform/platform.h"



namespace {

constexpr size_t LZMA_IO_SIZE = 1 << 16;
constexpr uint32_t LZMA_DICT_MIN = 4096;

// lc, lp and pb are the format's, whatever the effort: PDF data has no alignment to model.
// Past nice_len 128 the strongest settings gain under 1 % on these sections at twice the
// time; bodies kept as found are mostly deflate data that no effort shrinks.
bool filters_for(uint32_t dict, LzmaEffort effort, lzma_options_lzma& opt, lzma_filter (&filters)[2]) {
    if (lzma_lzma_preset(&opt, effort == LZMA_EFFORT_LOW ? 1 : 9)) return false;
    if (effort == LZMA_EFFORT_HIGH) opt.nice_len = 128;
    opt.dict_size = dict;
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 0;
    filters[0] = {LZMA_FILTER_LZMA2, &opt};
    filters[1] = {LZMA_VLI_UNKNOWN, nullptr};
    return true;
}

struct StreamEnd {
    void operator()(lzma_stream* s) const { lzma_end(s); }
};

}  // namespace

uint32_t lzma_dict_for(uint64_t size, uint32_t cap) {
    uint32_t d = LZMA_DICT_MIN;
    while (d < size && d < cap) d <<= 1;
    return std::min(d, std::max(cap, LZMA_DICT_MIN));
}

uint64_t lzma_encoder_memory(uint32_t dict, LzmaEffort effort) {
    lzma_options_lzma opt;
    lzma_filter filters[2];
    if (!filters_for(dict, effort, opt, filters)) return UINT64_MAX;
    return lzma_raw_encoder_memusage(filters);
}

LzmaResult lzma_section_compress(FILE* src, uint64_t size, uint32_t dict, LzmaEffort effort, FILE* dst,
                                 uint64_t& stored) {
    lzma_options_lzma opt;
    lzma_filter filters[2];
    if (!filters_for(dict, effort, opt, filters)) return LZMA_SECTION_NO_MEMORY;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK) return LZMA_SECTION_NO_MEMORY;
    std::unique_ptr<lzma_stream, StreamEnd> guard(&strm);
    std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[LZMA_IO_SIZE]);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[LZMA_IO_SIZE]);
    if (!in || !out) return LZMA_SECTION_NO_MEMORY;
    stored = 0;
    uint64_t left = size;
    lzma_action action = LZMA_RUN;
    for (;;) {
        if (strm.avail_in == 0 && action == LZMA_RUN) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, LZMA_IO_SIZE));
            const size_t got = want ? std::fread(in.get(), 1, want, src) : 0;
            if (got != want) return LZMA_SECTION_READ;
            left -= got;
            strm.next_in = in.get();
            strm.avail_in = got;
            if (left == 0) action = LZMA_FINISH;
        }
        strm.next_out = out.get();
        strm.avail_out = LZMA_IO_SIZE;
        const lzma_ret ret = lzma_code(&strm, action);
        const size_t produced = LZMA_IO_SIZE - strm.avail_out;
        if (produced && std::fwrite(out.get(), 1, produced, dst) != produced) return LZMA_SECTION_WRITE;
        stored += produced;
        if (ret == LZMA_STREAM_END) return LZMA_SECTION_OK;
        if (ret == LZMA_MEM_ERROR) return LZMA_SECTION_NO_MEMORY;
        if (ret != LZMA_OK) return LZMA_SECTION_BAD;
    }
}

LzmaSectionReader::~LzmaSectionReader() {
    if (open_) lzma_end(&strm_);
}

LzmaResult LzmaSectionReader::open(FILE* file, uint64_t offset, uint64_t stored_size, uint64_t data_size,
                                   uint32_t dict) {
    lzma_options_lzma opt;
    lzma_filter filters[2];
    if (dict < LZMA_DICT_MIN || dict > (1u << 30)) return result_ = LZMA_SECTION_BAD;
    if (!filters_for(dict, LZMA_EFFORT_HIGH, opt, filters)) return result_ = LZMA_SECTION_NO_MEMORY;
    in_.reset(new (std::nothrow) uint8_t[LZMA_IO_SIZE]);
    if (!in_) return result_ = LZMA_SECTION_NO_MEMORY;
    const lzma_ret ret = lzma_raw_decoder(&strm_, filters);
    if (ret != LZMA_OK) return result_ = ret == LZMA_MEM_ERROR ? LZMA_SECTION_NO_MEMORY : LZMA_SECTION_BAD;
    open_ = true;
    file_ = file;
    pos_ = offset;
    stored_left_ = stored_size;
    data_left_ = data_size;
    return result_ = LZMA_SECTION_OK;
}

bool LzmaSectionReader::refill() {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(stored_left_, LZMA_IO_SIZE));
    if (want == 0) return false;
    if (platform_seek(file_, pos_) != 0 || std::fread(in_.get(), 1, want, file_) != want) {
        result_ = LZMA_SECTION_READ;
        return false;
    }
    pos_ += want;
    stored_left_ -= want;
    strm_.next_in = in_.get();
    strm_.avail_in = want;
    return true;
}

size_t LzmaSectionReader::read(uint8_t* dst, size_t n) {
    if (result_ != LZMA_SECTION_OK || !open_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, data_left_));
    strm_.next_out = dst;
    strm_.avail_out = n;
    while (strm_.avail_out > 0) {
        if (ended_) {
            result_ = LZMA_SECTION_BAD;  // the stream ended before its entry's size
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
    const size_t got = n - strm_.avail_out;
    data_left_ -= got;
    return got;
}

LzmaResult LzmaSectionReader::finish() {
    if (result_ != LZMA_SECTION_OK) return result_;
    if (data_left_ != 0) return result_ = LZMA_SECTION_BAD;
    // The end marker follows the last byte; the stream must stop with its stored bytes.
    uint8_t spare;
    while (!ended_) {
        if (strm_.avail_in == 0 && !refill()) return result_ = result_ == LZMA_SECTION_OK ? LZMA_SECTION_BAD : result_;
        strm_.next_out = &spare;
        strm_.avail_out = 1;
        const lzma_ret ret = lzma_code(&strm_, LZMA_RUN);
        if (strm_.avail_out == 0) return result_ = LZMA_SECTION_BAD;
        if (ret == LZMA_STREAM_END) ended_ = true;
        else if (ret != LZMA_OK) return result_ = LZMA_SECTION_BAD;
    }
    if (strm_.avail_in != 0 || stored_left_ != 0) return result_ = LZMA_SECTION_BAD;
    return LZMA_SECTION_OK;
}
