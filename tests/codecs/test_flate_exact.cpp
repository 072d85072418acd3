// test_flate_exact.cpp - zlib parameter search and exact re-encoding
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codecs/codec_test_data.h"
#include "codecs/deflate/peek.h"
#include "codecs/flate_exact.h"
#include "codecs/zlib_deflate.h"

namespace {

using namespace codec_inputs;
using Bytes = std::vector<uint8_t>;

// What zlib 1.2.13 writes with the given parameters, in one call.
Bytes zlib_stream(const Bytes& data, const ZlibParams& p, int flush_at = -1) {
    ZlibCompatDeflater zs;
    EXPECT_EQ(zs.start(DeflateSettings{p.level, p.window_bits, p.mem_level,
                                p.strategy == ZSTRATEGY_FILTERED ? STRATEGY_FILTERED : STRATEGY_DEFAULT, false}),
              DEFLATE_MORE);
    // The buffer has to hold the whole stream, because nothing here drains it between calls: 60000
    // bytes of data get 60000 + 7500 + 1024 = 68524 bytes of room, and empty data still gets 1024.
    Bytes out(data.size() + data.size() / 8 + 1024);
    DeflateIo io;
    io.out = out.data();
    io.out_left = static_cast<uint32_t>(out.size());
    io.in = data.data();
    // A negative flush_at, the default, means one uninterrupted call. Otherwise it must not exceed
    // the data size, since the length of the second piece is found by subtracting it.
    if (flush_at >= 0) {
        // A full flush in the middle, as a producer that writes in pieces might do.
        io.in_left = static_cast<uint32_t>(flush_at);
        EXPECT_EQ(zs.step(io, FLUSH_FULL), DEFLATE_MORE);
        // Just in_left is set again here: the second call relies on step having moved io.in past
        // the bytes it took.
        io.in_left = static_cast<uint32_t>(data.size() - flush_at);
    } else {
        io.in_left = static_cast<uint32_t>(data.size());
    }
    EXPECT_EQ(zs.step(io, FLUSH_FINISH), DEFLATE_ENDED);
    out.resize(zs.produced());
    return out;
}

// Smooth rows with noise, like a scanned image.
Bytes image_like(size_t n, uint32_t seed) {
    Bytes v = random_bytes(n, 5, seed);
    // Works in place from left to right, so v[i - 1] is already a finished pixel. Each byte
    // becomes its left neighbour plus its own draw minus 2, modulo 256: a draw of 0 after a pixel
    // of 1 gives 255.
    for (size_t i = 1; i < n; ++i) v[i] = static_cast<uint8_t>(v[i - 1] + v[i] - 2);
    return v;
}

struct DataKind {
    const char* name;
    Bytes data;
};

const std::vector<DataKind>& data_kinds() {
    // Built once, on the first call, and then shared by reference. Tests pick entries by position,
    // 0 for text and 1 for image, so a new kind belongs at the end.
    static const std::vector<DataKind> kinds = {
        {"text", text_like(60000, 3)},
        {"image", image_like(60000, 4)},
        {"random", random_bytes(40000, 256, 5)},
        {"small", text_like(300, 6)},
        {"empty", {}},
    };
    return kinds;
}

// Gives a short label for failure messages, for example "5/14/3/filtered" for level 5, window 14,
// memory level 3.
std::string describe(const ZlibParams& p) {
    return std::to_string(p.level) + "/" + std::to_string(p.window_bits) + "/" +
           std::to_string(p.mem_level) + (p.strategy == ZSTRATEGY_FILTERED ? "/filtered" : "");
}

// Collects what the encoder or the inflater hands over, in order of arrival. It accepts every
// write, so a failure seen by a test does not come from the sink.
class SinkBytes final : public ExactSink {
public:
    bool write(const uint8_t* data, size_t len) override {
        bytes.insert(bytes.end(), data, data + len);
        return true;
    }
    Bytes bytes;
};

// Checks that a search over in-memory and streamed input reproduces `stream`, and that the
// parameters found re-encode the decoded data to the same bytes.
void expect_reproduced(FlateExactSearcher& searcher, const Bytes& stream, const Bytes& data,
                       size_t trailing = 0) {
    // The trailing bytes follow the finished stream, so a search that counted them would report a
    // stream_len larger than stream.size().
    Bytes body = stream;
    body.insert(body.end(), trailing, '\n');
    // The 16 spare bytes make the buffer longer than the data, so decoded_len has to be the real
    // length and cannot just echo the room given.
    Bytes decoded(data.size() + 16);
    FlateSearchState state;
    FlateExactInfo info;
    ASSERT_EQ(searcher.find(body.data(), body.size(), decoded.data(), decoded.size(), state, info),
              EXACT_OK);
    EXPECT_EQ(info.stream_len, stream.size());
    ASSERT_EQ(info.decoded_len, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), decoded.begin()));

    MemorySource src(body.data(), body.size());
    // A fresh state keeps the streamed search from starting at the match the first search may have
    // stored, so both have to arrive at the same parameters on their own.
    FlateSearchState fresh;
    FlateExactInfo streamed;
    ASSERT_EQ(searcher.find(src, fresh, streamed), EXACT_OK);
    EXPECT_EQ(streamed.stream_len, stream.size());
    EXPECT_EQ(streamed.decoded_len, data.size());
    EXPECT_EQ(streamed.params, info.params) << describe(streamed.params);

    FlateExactEncoder enc;
    Bytes again(stream.size());
    // Goes in as the room available and comes back as the length written. The room is exactly the
    // stream's size, so an encoding even one byte longer already fails with EXACT_NO_ROOM.
    size_t again_len = again.size();
    ASSERT_EQ(flate_exact_encode(enc, info.params, data.data(), data.size(), again.data(), again_len),
              EXACT_OK);
    again.resize(again_len);
    // The bytes decide, not the parameters: what was found is never compared with what the stream
    // was made with, because different settings can write the same stream, as with very short
    // data.
    EXPECT_EQ(again, stream) << "found " << describe(info.params);
}

// The window stays at 15 while the other parameters vary, which makes 10 levels times 9 memory
// levels, or 90 streams, for each strategy and kind of data. One searcher serves them all, so
// anything it kept from an earlier stream must not disturb the next.
TEST(FlateExact, EveryLevelMemLevelAndStrategyIsReproduced) {
    FlateExactSearcher searcher;
    for (const DataKind& kind : data_kinds()) {
        for (uint8_t strategy = ZSTRATEGY_DEFAULT; strategy <= ZSTRATEGY_FILTERED; ++strategy) {
            for (uint8_t level = 0; level <= 9; ++level) {
                for (uint8_t mem = 1; mem <= 9; ++mem) {
                    const ZlibParams p{level, 15, mem, strategy};
                    SCOPED_TRACE(std::string(kind.name) + " " + describe(p));
                    expect_reproduced(searcher, zlib_stream(kind.data, p), kind.data);
                }
            }
        }
    }
}

TEST(FlateExact, EveryWindowIsReproducedAndTrailingBytesAreNotPartOfTheStream) {
    FlateExactSearcher searcher;
    const Bytes& data = data_kinds()[0].data;
    // Seven windows at three levels give 21 streams, each followed by two newline bytes that the
    // search has to leave out.
    for (uint8_t w = 9; w <= 15; ++w) {
        for (const uint8_t level : {1, 6, 9}) {
            const ZlibParams p{level, w, 8, ZSTRATEGY_DEFAULT};
            SCOPED_TRACE(describe(p));
            expect_reproduced(searcher, zlib_stream(data, p), data, 2);
        }
    }
}

TEST(FlateExact, LastMatchIsTriedFirst) {
    FlateExactSearcher searcher;
    const Bytes& data = data_kinds()[1].data;
    // An unlikely combination, so that the first search needs more than one trial. Without that,
    // the single trial of the second search would not show that the state was used.
    const ZlibParams rare{5, 14, 3, ZSTRATEGY_FILTERED};
    const Bytes stream = zlib_stream(data, rare);
    Bytes decoded(data.size());
    FlateSearchState state;
    FlateExactInfo info;
    ASSERT_EQ(searcher.find(stream.data(), stream.size(), decoded.data(), decoded.size(), state, info),
              EXACT_OK);
    EXPECT_GT(info.trials, 1u);
    // Passes the same state again; that is what carries the earlier match into this search.
    ASSERT_EQ(searcher.find(stream.data(), stream.size(), decoded.data(), decoded.size(), state, info),
              EXACT_OK);
    EXPECT_EQ(info.trials, 1u);
    EXPECT_EQ(info.params, rare);
}

// Streams that zlib inflates but no parameter set writes: bounded trials, no match.
TEST(FlateExact, ForeignStreamsAreNotReproduced) {
    FlateExactSearcher searcher;
    const Bytes data = text_like(200000, 8);
    Bytes flushed = zlib_stream(data, {6, 15, 8, ZSTRATEGY_DEFAULT}, 70000);
    // A level-9 stream whose header claims level 6 (the check bits fixed up).
    Bytes relabelled = zlib_stream(data, {9, 15, 8, ZSTRATEGY_DEFAULT});
    // Puts 2 in the two level bits of the second header byte and clears the rest, including the
    // five check bits, which the next line fills in.
    relabelled[1] = static_cast<uint8_t>(2 << 6);
    // The two header bytes, read as a big-endian number, must be a multiple of 31. With a first
    // byte of 0x78 the sum is 30720 + 128 = 30848, which leaves 3, so 28 is added and the byte
    // becomes 156 (0x9C). The addend is at most 31 and stays within the five check bits.
    relabelled[1] = static_cast<uint8_t>(relabelled[1] + (31 - (relabelled[0] * 256 + relabelled[1]) % 31));
    // A stream whose first block is cut at no buffer size zlib uses.
    Bytes odd_block;
    {
        // Two separate vectors, so io.in has to be pointed at the second piece by hand. Ending a
        // block after 1000 bytes puts the first block's end where the input was cut, not where a
        // full symbol buffer would put it.
        Bytes a(data.begin(), data.begin() + 1000), b(data.begin() + 1000, data.end());
        ZlibCompatDeflater zs;
        zs.start(DeflateSettings{});
        odd_block.resize(data.size() + data.size() / 8 + 1024);
        DeflateIo io;
        io.out = odd_block.data();
        io.out_left = static_cast<uint32_t>(odd_block.size());
        io.in = a.data();
        io.in_left = static_cast<uint32_t>(a.size());
        zs.step(io, FLUSH_BLOCK);
        io.in = b.data();
        io.in_left = static_cast<uint32_t>(b.size());
        zs.step(io, FLUSH_FINISH);
        odd_block.resize(zs.produced());
    }
    const struct {
        const char* name;
        const Bytes& stream;
        // The upper bound on trial encodings. With 0 the search must give up from looking at the
        // stream alone, before it encodes anything.
        uint32_t max_trials;
    } cases[] = {{"full flush", flushed, 2}, {"relabelled", relabelled, 2}, {"odd block", odd_block, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes decoded(data.size());
        FlateSearchState state;
        FlateExactInfo info;
        EXPECT_EQ(searcher.find(c.stream.data(), c.stream.size(), decoded.data(), decoded.size(),
                                state, info),
                  EXACT_NOT_REPRODUCED);
        EXPECT_LE(info.trials, c.max_trials);
        MemorySource src(c.stream.data(), c.stream.size());
        EXPECT_EQ(searcher.find(src, state, info), EXACT_NOT_REPRODUCED);
        // The state went through both failed searches and must still hold no match, or a later
        // search would start from parameters that never reproduced anything.
        EXPECT_FALSE(state.has_last);
    }
}

TEST(FlateExact, DamagedStreamsAndSmallBuffers) {
    FlateExactSearcher searcher;
    const Bytes data = text_like(50000, 9);
    const Bytes good = zlib_stream(data, {6, 15, 8, ZSTRATEGY_DEFAULT});
    // Drops three of the four Adler-32 bytes, so the deflate data itself is complete and just the
    // check value is short.
    Bytes cut(good.begin(), good.end() - 3);
    Bytes bad_check(good.begin(), good.end() - 1);
    bad_check.push_back(static_cast<uint8_t>(good.back() ^ 1));
    Bytes corrupt = good;
    // A changed byte in the middle may break the block structure or merely decode to other data,
    // which is one reason the loop below accepts either of two results.
    corrupt[good.size() / 2] ^= 0x55;
    const Bytes with_dict = {0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00};
    const Bytes not_zlib = {'B', 'T', ' ', '/', 'F', '1'};
    const struct {
        const char* name;
        const Bytes& stream;
    } cases[] = {{"cut off", cut},           {"wrong Adler-32", bad_check}, {"corrupt", corrupt},
                 {"preset dictionary", with_dict}, {"not zlib", not_zlib},  {"empty", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes decoded(data.size() + 100);
        FlateSearchState state;
        FlateExactInfo info;
        const ExactResult r = searcher.find(c.stream.data(), c.stream.size(), decoded.data(),
                                            decoded.size(), state, info);
        EXPECT_TRUE(r == EXACT_BAD || r == EXACT_NOT_REPRODUCED) << r;
        MemorySource src(c.stream.data(), c.stream.size());
        const ExactResult s = searcher.find(src, state, info);
        EXPECT_TRUE(s == EXACT_BAD || s == EXACT_NOT_REPRODUCED) << s;
    }

    // One byte too few must be reported as lack of room, while the exact size further down must
    // succeed: the search may not ask for slack.
    Bytes small(data.size() - 1);
    FlateSearchState state;
    FlateExactInfo info;
    EXPECT_EQ(searcher.find(good.data(), good.size(), small.data(), small.size(), state, info),
              EXACT_NO_ROOM);
    Bytes exact(data.size());
    // This call must come before the encoder part, which takes its parameters from the info filled
    // in here.
    EXPECT_EQ(searcher.find(good.data(), good.size(), exact.data(), exact.size(), state, info),
              EXACT_OK);

    FlateExactEncoder enc;
    Bytes out(good.size() - 1);
    size_t out_len = out.size();
    EXPECT_EQ(flate_exact_encode(enc, info.params, data.data(), data.size(), out.data(), out_len),
              EXACT_NO_ROOM);
    // A window of 8 is below the 9 to 15 used elsewhere, and it is refused as a bad parameter, not
    // as a lack of room, although the output buffer is still the short one.
    EXPECT_EQ(flate_exact_encode(enc, {6, 8, 8, 0}, data.data(), data.size(), out.data(), out_len),
              EXACT_BAD);
}

// The encoder's bytes must not depend on how the rebuild cuts the decoded data, level 0's
// stored blocks included.
TEST(FlateExact, EncoderOutputDoesNotDependOnPieces) {
    const Bytes data = image_like(300000, 10);
    FlateExactEncoder enc;
    for (const uint8_t level : {0, 1, 6, 9}) {
        const ZlibParams p{level, 15, 8, ZSTRATEGY_DEFAULT};
        SCOPED_TRACE(describe(p));
        // At level 0 the stream is longer than its data because stored blocks add headers; the
        // 1000 extra bytes leave room for them.
        Bytes whole(data.size() + 1000);
        size_t whole_len = whole.size();
        ASSERT_EQ(flate_exact_encode(enc, p, data.data(), data.size(), whole.data(), whole_len), EXACT_OK);
        whole.resize(whole_len);
        // 65536 is one more than a stored block can hold. 777 does not divide 300000, so the last
        // of its 387 pieces has 78 bytes, while 100000 gives three equal pieces.
        for (const size_t piece : {size_t{1}, size_t{777}, size_t{65536}, size_t{100000}}) {
            SinkBytes sink;
            // begin starts a new stream on an encoder that has already finished others, so each
            // round also shows that nothing is carried over.
            ASSERT_EQ(enc.begin(p), EXACT_OK);
            for (size_t at = 0; at < data.size(); at += piece) {
                const size_t n = std::min(piece, data.size() - at);
                ASSERT_EQ(enc.write(data.data() + at, n, sink), EXACT_OK);
            }
            ASSERT_EQ(enc.finish(sink), EXACT_OK);
            EXPECT_EQ(sink.bytes, whole) << "pieces of " << piece;
            EXPECT_EQ(enc.produced(), whole.size());
        }
    }
}

// A source that hands out at most a few KB per call and remembers the largest request.
class ShortReads final : public ExactSource {
public:
    explicit ShortReads(const Bytes& b) : b_(b) {}
    bool read(uint64_t offset, uint8_t* buf, size_t len, size_t& got) override {
        largest = std::max(largest, len);
        // A read at or past the end succeeds with got set to 0. The offset is clamped again for
        // the copy, so the iterator never goes beyond the end of the bytes.
        got = offset < b_.size() ? std::min(len, static_cast<size_t>(b_.size() - offset)) : 0;
        std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(offset, b_.size())), got, buf);
        ++reads;
        // Zero means that reads never fail. With 5, the first five calls succeed and the sixth and
        // later ones report an error, even though the buffer was filled.
        return !fail_after || reads <= fail_after;
    }
    size_t largest = 0;
    uint64_t reads = 0;
    uint64_t fail_after = 0;

private:
    // Held by reference, so the bytes must outlive the source.
    const Bytes& b_;
};

TEST(FlateExact, LargeStreamIsSearchedAndDecodedInPieces) {
    Bytes data;
    // Appends image-like parts for even seeds and text for odd ones until at least 6 MiB are
    // there, so the statistics change several times along the stream.
    for (uint32_t seed = 0; data.size() < (6u << 20); ++seed) {
        const Bytes part = seed % 2 ? text_like(1 << 20, seed) : image_like(1 << 20, seed);
        data.insert(data.end(), part.begin(), part.end());
    }
    const ZlibParams p{6, 15, 8, ZSTRATEGY_DEFAULT};
    const Bytes stream = zlib_stream(data, p);
    FlateExactSearcher searcher;
    ShortReads src(stream);
    FlateSearchState state;
    FlateExactInfo info;
    ASSERT_EQ(searcher.find(src, state, info), EXACT_OK);
    EXPECT_EQ(info.stream_len, stream.size());
    EXPECT_EQ(info.decoded_len, data.size());
    // No request may exceed 262144 bytes, which shows that the searcher does not ask for a large
    // stream in one read.
    EXPECT_LE(src.largest, size_t{256 * 1024});

    SinkBytes sink;
    uint64_t stream_len = 0, decoded_len = 0;
    // The source can be used again without rewinding because every read names its own offset.
    ASSERT_EQ(searcher.inflate_to(src, sink, stream_len, decoded_len), EXACT_OK);
    EXPECT_EQ(sink.bytes, data);
    EXPECT_EQ(stream_len, stream.size());

    ShortReads failing(stream);
    failing.fail_after = 5;
    // A failing source has to surface as EXACT_IO and must not be mistaken for a stream that could
    // not be reproduced.
    EXPECT_EQ(searcher.find(failing, state, info), EXACT_IO);
}

TEST(DeflatePeek, FirstBlockSymbolsFollowTheSymbolBuffer) {
    const Bytes data = text_like(400000, 12);
    for (uint8_t mem = 1; mem <= 9; ++mem) {
        SCOPED_TRACE(int{mem});
        const Bytes s = zlib_stream(data, {6, 15, mem, ZSTRATEGY_DEFAULT});
        // The peek takes raw deflate data, so the two zlib header bytes are skipped. The four
        // Adler-32 bytes stay at the end.
        const DeflateFirstBlock fb = deflate_peek_first_block(s.data() + 2, s.size() - 2);
        EXPECT_EQ(fb.kind, DEFLATE_BLOCK_CODED);
        EXPECT_FALSE(fb.final);
        // The first block ends when the symbol buffer is full, one short of a power of two: 127
        // symbols at memory level 1, 16383 at 8 and 32767 at 9. The data must be long enough to
        // fill even the largest, or the block would be final.
        EXPECT_EQ(fb.symbols, (1u << (mem + 6)) - 1);
    }
    const Bytes tiny = zlib_stream(text_like(100, 1), {9, 15, 8, ZSTRATEGY_DEFAULT});
    const DeflateFirstBlock fb = deflate_peek_first_block(tiny.data() + 2, tiny.size() - 2);
    EXPECT_EQ(fb.kind, DEFLATE_BLOCK_CODED);
    EXPECT_TRUE(fb.final);
    // Three bytes are too few to read the block through. That is reported as unknown, which is
    // kept apart from invalid.
    EXPECT_EQ(deflate_peek_first_block(tiny.data() + 2, 3).kind, DEFLATE_BLOCK_UNKNOWN);
    // The low three bits are all ones: the final flag, then block type 3, which deflate reserves.
    const uint8_t reserved[] = {0x07};
    EXPECT_EQ(deflate_peek_first_block(reserved, 1).kind, DEFLATE_BLOCK_INVALID);
}

}  // namespace
