// trial_pool.h - worker threads that run the trial encodings of one setting search side by side
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codecs/codec_dispatch.h"

// Runs several encode_with_setting trials of the same data at once, each into a buffer of
// its own. One pool serves one conversion; its use never changes what a search finds.
class TrialPool {
public:
    // Up to `lanes` trials at once (the caller's thread runs one of them). lanes <= 1 gives a
    // pool that runs nothing itself, so find_setting stays sequential.
    explicit TrialPool(unsigned lanes, uint32_t capacity);
    ~TrialPool();
    TrialPool(const TrialPool&) = delete;
    TrialPool& operator=(const TrialPool&) = delete;

    // Lanes for a machine: what it offers, less the section compressors, at most 3 (each
    // lane's deflate state takes half a megabyte).
    static unsigned lanes_for_machine();

    unsigned lanes() const { return lanes_; }
    uint32_t capacity() const { return capacity_; }

    struct Trial {
        uint8_t setting = 0;
        CodecResult result = CODEC_OK;
        uint32_t len = 0;
        const uint8_t* data = nullptr;  // the encoding, valid until the next run()
    };
    // Encodes in[0..in_len) with settings[0..count) (count <= lanes()) and returns the trials
    // in the same order.
    const Trial* run(const uint8_t* in, uint32_t in_len, const uint8_t* settings, unsigned count);

private:
    void work(unsigned lane);
    void run_lane(unsigned lane);

    unsigned lanes_;
    uint32_t capacity_;
    std::vector<std::unique_ptr<uint8_t[]>> buffers_;
    std::vector<Trial> trials_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable start_, done_;
    uint64_t generation_ = 0;
    unsigned count_ = 0, pending_ = 0;
    bool stopping_ = false;
    const uint8_t* in_ = nullptr;
    uint32_t in_len_ = 0;
};
