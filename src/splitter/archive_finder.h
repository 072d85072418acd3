// archive_finder.h - the archival split's stream finder: zlib, LZW and JPEG bodies after `stream`
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "container/driver_result.h"
#include "splitter/archive_search.h"

// What a stream's dictionary says, from its words.
struct DictWords {
    uint8_t group = SECTION_CONTENT;  // the group its decoded data joins
    bool lzw = false;                 // /LZWDecode is named
    uint8_t lzw_early_change = 1;
    bool dct = false;                 // /DCTDecode is named: the body, or its data, may be a JPEG
    // The object's text from its first "<<" (nullptr when there is none): the dictionary and
    // what follows it up to `stream`, in the text dict_words was given.
    const uint8_t* dict = nullptr;
    size_t dict_len = 0;
};

// The words of the last object in dict[0, n): its group, whether it names LZW or DCT, and
// where its dictionary starts.
DictWords dict_words(const uint8_t* dict, size_t n);

// Told each place in the input where a stream body may start, in file order.
class CandidateSink {
public:
    virtual ~CandidateSink() = default;
    // A body may start at body_at, after a dictionary that says `words`. end: where the
    // stream taken there ends, or 0 when none is (the finder then looks on after `stream`).
    // A result other than RESULT_OK ends the scan with it.
    virtual DriverResult take(uint64_t body_at, const DictWords& words, uint64_t& end) = 0;
};

// What read_stream found at a candidate.
enum StreamFound : int {
    FOUND_NONE = 0,      // no stream: the bytes stay literal
    FOUND_ZLIB = 1,      // a zlib stream (or a JPEG body) held for its search, or job.large: too large to hold
    FOUND_SEARCHED = 2,  // an LZW stream, searched already
};

// Reads the input's streams; one per conversion, on the driver's thread (the only one that
// reads the input).
class StreamFinder {
public:
    StreamFinder(FILE* input, ProgressHook* progress) : input_(input), progress_(progress) {}

    // Takes the scan window; false with no memory.
    bool open();
    // Gives the scan window back.
    void close() { window_.reset(); }
    // Calls sink.take for every candidate body after `stream` (not `endstream`) that starts
    // after the streams taken so far; progress is told half the offset reached. None in a PDF
    // that names /Encrypt: its streams are not zlib streams, and it is kept whole.
    DriverResult scan(CandidateSink& sink);
    // The stream that may start at body_at, into job (comp and decoded; large, transform, lzw,
    // jpeg_body and an image's geometry as found); words' text must still be there. failure is
    // set only when the input could not be read or memory ran out.
    StreamFound read_stream(uint64_t body_at, const DictWords& words, StreamJob& job, DriverResult& failure);

private:
    DriverResult find_encrypt(bool& encrypted);
    bool try_candidate(uint64_t body_at, StreamJob& job, DriverResult& failure);
    bool try_lzw(uint64_t body_at, uint8_t early_change, StreamJob& job, DriverResult& failure);
    bool try_jpeg_body(uint64_t body_at, StreamJob& job, DriverResult& failure);
    bool read_body(uint64_t body_at, size_t limit, std::vector<uint8_t>& out, size_t& endstream,
                   DriverResult& failure);

    // The inflate state, reset for each candidate rather than made again, and ended however
    // the finder stops (a candidate can end in std::bad_alloc).
    class CandidateInflater {
    public:
        CandidateInflater() = default;
        ~CandidateInflater() {
            if (ready_) inflateEnd(&z_);
        }
        CandidateInflater(const CandidateInflater&) = delete;
        CandidateInflater& operator=(const CandidateInflater&) = delete;
        // The state, ready for a new stream with no input or room given; nullptr when it
        // cannot be had.
        z_stream* reset();

    private:
        z_stream z_{};
        bool ready_ = false;
    };

    FILE* const input_;
    ProgressHook* const progress_;
    std::unique_ptr<uint8_t[]> window_;
    CandidateInflater inflater_;
    std::vector<uint8_t> lzw_scratch_;
};
