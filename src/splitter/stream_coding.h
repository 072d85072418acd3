// stream_coding.h - the archival split's data coders: JPEG files recompressed, decoded images modelled
#pragma once
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "codecs/image_coder.h"
#include "codecs/jpeg_codec.h"
#include "container/lzma_section.h"

enum CodeResult : int {
    CODE_KEPT = 0,       // the coder does not take the data or does not win: the data stay as they are
    CODE_CODED = 1,      // `coded` holds the coded bytes
    CODE_NO_MEMORY = 2,  // nothing decided: another try with more memory may code them
};

// The coders' state and scratch, reused from stream to stream: the JPEG coefficients (at most
// ARCHIVE_JPEG_COEFFICIENTS_MAX, 128 MiB) and the trial section coding of an image.
class StreamCoders {
public:
    StreamCoders();
    // Codes the JPEG file data[0, n) into coded when it comes back byte for byte and codes
    // smaller; CODE_KEPT with reason set otherwise (JPEG_REASON_NONE: it did not code smaller).
    CodeResult jpeg(const uint8_t* data, size_t n, std::vector<uint8_t>& coded, JpegReason& reason);
    // Codes decoded image data[0, n), laid out as g says, into coded when that is smaller than
    // the section coder's coding of the same data (coding and tuning, no dictionary before it)
    // by a share of n that pays for the image coder's time.
    CodeResult image(const ImageGeometry& g, const uint8_t* data, size_t n, const LzmaCoding& coding,
                     const LzmaTuning& tuning, std::vector<uint8_t>& coded);

private:
    JpegCodec jpeg_;
    std::vector<uint8_t> trial_;
};

// Memory StreamCoders take at most while they code, beside the data and their coded form: the
// JPEG coefficients they keep, the image coder's tables and the trial's LZMA2 encoder.
constexpr uint64_t STREAM_CODERS_MEMORY = 384ull << 20;

// A fixed number of StreamCoders shared by the threads of one split, so that their memory stays
// within what the split may take whatever the thread count.
class CoderPool {
public:
    // At most `slots` coders at once (at least one); images are measured against image_coding
    // and image_tuning.
    CoderPool(unsigned slots, const LzmaCoding& image_coding, const LzmaTuning& image_tuning)
        : slots_(slots ? slots : 1), image_coding_(image_coding), image_tuning_(image_tuning) {}
    const LzmaCoding& image_coding() const { return image_coding_; }
    const LzmaTuning& image_tuning() const { return image_tuning_; }
    // Waits for a free slot; nullptr when a new one's memory cannot be had.
    StreamCoders* acquire();
    void release(StreamCoders* coders);

private:
    const unsigned slots_;
    const LzmaCoding image_coding_;
    const LzmaTuning image_tuning_;
    std::mutex mu_;
    std::condition_variable free_cv_;
    std::vector<std::unique_ptr<StreamCoders>> all_;
    std::vector<StreamCoders*> free_;
};

// Holds one slot of a pool for a scope.
class CoderLease {
public:
    explicit CoderLease(CoderPool& pool) : pool_(pool), coders_(pool.acquire()) {}
    ~CoderLease() {
        if (coders_) pool_.release(coders_);
    }
    CoderLease(const CoderLease&) = delete;
    CoderLease& operator=(const CoderLease&) = delete;
    StreamCoders* get() const { return coders_; }

private:
    CoderPool& pool_;
    StreamCoders* const coders_;
};
