// stream_coding.cpp - the archival split's data coders: JPEG files recompressed, decoded images modelled
#include "splitter/stream_coding.h"

#include <new>

#include "container/archive_format.h"

namespace {

// The image coder is used when it saves at least a byte in this many of the decoded data.
constexpr size_t IMAGE_GAIN_SHARE = 256;

}  // namespace

StreamCoders::StreamCoders() { jpeg_.limit_coefficients(ARCHIVE_JPEG_COEFFICIENTS_MAX); }

CodeResult StreamCoders::jpeg(const uint8_t* data, size_t n, std::vector<uint8_t>& coded, JpegReason& reason) {
    reason = JPEG_REASON_NONE;
    switch (jpeg_.compress(data, n, coded, reason)) {
        case JPEG_OK: break;
        case JPEG_NO_MEMORY: return CODE_NO_MEMORY;
        case JPEG_UNSUPPORTED:
        case JPEG_CORRUPT:
        case JPEG_NO_ROOM:
            if (reason == JPEG_REASON_NO_MEMORY) return CODE_NO_MEMORY;
            return CODE_KEPT;
    }
    // The coded form is verified by its maker; it must only win.
    return coded.size() < n ? CODE_CODED : CODE_KEPT;
}

CodeResult StreamCoders::image(const ImageGeometry& g, const uint8_t* data, size_t n, const LzmaCoding& coding,
                               const LzmaTuning& tuning, std::vector<uint8_t>& coded) {
    coded.clear();
    if (image_data_size(g) != n) return CODE_KEPT;
    // The rival first: the section coder on the same data alone. In its section the data would
    // see the images before it, which only a repeated image gains much from.
    LzmaCoding alone = coding;
    alone.dict = lzma_dict_for(n, coding.dict);
    switch (lzma_primed_compress(nullptr, 0, data, n, alone, tuning, true, trial_)) {
        case LZMA_SECTION_OK: break;
        case LZMA_SECTION_NO_MEMORY: return CODE_NO_MEMORY;
        default: return CODE_KEPT;
    }
    // The pixel model costs both directions about as much time per decoded byte whatever it
    // saves, so it must save a share of the data: on a flat picture that LZMA2 already takes to
    // a few percent, it would win a little for many times the time.
    const size_t gain_min = n / IMAGE_GAIN_SHARE;
    if (trial_.size() <= gain_min) return CODE_KEPT;
    switch (image_encode(g, data, n, coded)) {
        case IMAGE_OK: break;
        case IMAGE_NO_MEMORY: return CODE_NO_MEMORY;
        case IMAGE_UNSUPPORTED:
        case IMAGE_CORRUPT: return CODE_KEPT;
    }
    return coded.size() + gain_min < trial_.size() ? CODE_CODED : CODE_KEPT;
}

StreamCoders* CoderPool::acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (!free_.empty()) {
            StreamCoders* const c = free_.back();
            free_.pop_back();
            return c;
        }
        if (all_.size() < slots_) {
            std::unique_ptr<StreamCoders> made(new (std::nothrow) StreamCoders);
            if (!made) return nullptr;
            all_.push_back(std::move(made));
            return all_.back().get();
        }
        free_cv_.wait(lock);
    }
}

void CoderPool::release(StreamCoders* coders) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        free_.push_back(coders);
    }
    free_cv_.notify_one();
}
