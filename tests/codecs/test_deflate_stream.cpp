// test_deflate_stream.cpp - deflate blocks parsed and written back bit for bit
#include <gtest/gtest.h>

#include <random>

#include "codecs/deflate/reconstruct.h"
#include "codecs/deflate/stream.h"
#include "support/deflaters.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Reemitted {
    DeflateParseResult result;
    Bytes decoded;
    Bytes bits;  // the stream written back, tail included
};

Reemitted parse_and_write(const Bytes& in) {
    Reemitted r{DEFLATE_PARSE_OK, {}, {}};
    DeflateReader reader(in.data(), in.size(), r.decoded);
    DeflateBitWriter w(r.bits);
    DeflateBlock b;
    while ((r.result = reader.next_block(b)) == DEFLATE_PARSE_OK) deflate_write_block(w, b, r.decoded.data());
    if (r.result != DEFLATE_PARSE_END) return r;
    w.put(reader.end_pad_bits(), reader.end_pad_count());
    w.flush();
    r.bits.insert(r.bits.end(), in.begin() + static_cast<long>(reader.tail_offset()), in.end());
    return r;
}

TEST(DeflateStream, EveryDeflaterRoundTripsBitForBit) {
    ScratchDir dir;
    std::vector<std::string> missing;
    for (const SampleStreams& s : every_deflate_stream(150000, 7, dir.path(), missing))
        for (const MadeStream& m : s.streams) {
            SCOPED_TRACE(m.deflater + " on " + sample_kind_name(s.kind));
            const Reemitted r = parse_and_write(m.deflate);
            ASSERT_EQ(r.result, DEFLATE_PARSE_END);
            EXPECT_TRUE(r.decoded == s.data);
            EXPECT_TRUE(r.bits == m.deflate);
        }
    for (const std::string& p : missing) std::printf("not installed, left out: %s\n", p.c_str());
}

// LSB-first packing for hand-made streams.
struct Packer {
    Bytes out;
    DeflateBitWriter w{out};
    Packer& bits(uint32_t v, unsigned n) {
        w.put(v, n);
        return *this;
    }
    // A fixed-code symbol (RFC 1951 3.2.6), which is written most significant bit first.
    Packer& fixed(unsigned sym) {
        unsigned code, len;
        if (sym < 144) {
            code = 0x30 + sym, len = 8;
        } else if (sym < 256) {
            code = 0x190 + sym - 144, len = 9;
        } else if (sym < 280) {
            code = sym - 256, len = 7;
        } else {
            code = 0xC0 + sym - 280, len = 8;
        }
        for (unsigned i = len; i-- > 0;) w.put((code >> i) & 1, 1);
        return *this;
    }
    Bytes done() {
        w.flush();
        return out;
    }
};

TEST(DeflateStream, UnusualChoicesComeBackAsWritten) {
    Packer p;
    p.bits(0, 1).bits(0, 2)                  // stored block, not final
        .bits(0x5, 5)                        // padding bits that are not zero
        .bits(3, 16).bits(0xFFFC, 16);       // LEN 3, NLEN
    p.w.put('a', 8);
    p.w.put('b', 8);
    p.w.put('c', 8);
    p.bits(1, 1).bits(1, 2)                  // fixed block, final
        .fixed('x')
        .fixed(284).bits(31, 5)              // length 258 as code 284 + 31
        .bits(0, 5)                          // distance 1 (code 0)
        .fixed(256)                          // end of block
        .bits(0x3F, 6);                      // end padding that is not zero
    Bytes s = p.done();
    s.push_back(0xEE);                       // a byte after the stream
    const Reemitted r = parse_and_write(s);
    ASSERT_EQ(r.result, DEFLATE_PARSE_END);
    EXPECT_EQ(r.decoded.size(), 3u + 1 + 258);
    EXPECT_TRUE(r.bits == s);
    // Reconstructed too: the long form of 258 is a correction of its own.
    DeflateReconstructor rec;
    Bytes decoded, corrections, back;
    ASSERT_EQ(rec.analyse(s.data(), s.size(), DEFLATE_RAW, SIZE_MAX, decoded, corrections), RECONSTRUCT_OK);
    ASSERT_EQ(rec.rebuild(decoded.data(), decoded.size(), corrections.data(), corrections.size(), back), RECONSTRUCT_OK);
    EXPECT_TRUE(back == s);
}

TEST(DeflateStream, DamagedStreamsAreReportedNotCrashed) {
    const Bytes data = sample_data(SAMPLE_CONTENT, 20000, 3);
    const Bytes good = zlib_raw_deflate(data, 6, 15, 8, 0);
    for (size_t cut = 0; cut + 1 < good.size(); cut += 7) {
        const Bytes part(good.begin(), good.begin() + static_cast<long>(cut));
        EXPECT_EQ(parse_and_write(part).result, DEFLATE_PARSE_BAD) << "cut at " << cut;
    }
    std::mt19937 gen(1);
    for (int i = 0; i < 300; ++i) {
        Bytes bad = good;
        for (int k = 0; k < 3; ++k) bad[gen() % bad.size()] ^= static_cast<uint8_t>(1u << (gen() % 8));
        const Reemitted r = parse_and_write(bad);
        if (r.result == DEFLATE_PARSE_END) {
            EXPECT_TRUE(r.bits == bad);
        }
        Bytes noise(gen() % 400);
        for (uint8_t& c : noise) c = static_cast<uint8_t>(gen());
        const Reemitted n = parse_and_write(noise);
        if (n.result == DEFLATE_PARSE_END) {
            EXPECT_TRUE(n.bits == noise);
        }
    }
}

// Fields that no deflate decoder accepts, each on an otherwise valid start.
TEST(DeflateStream, InvalidFieldsAreRejected) {
    const Bytes cases[] = {
        Packer().bits(1, 1).bits(3, 2).done(),                                  // block type 3
        Packer().bits(1, 1).bits(0, 2).bits(0, 5).bits(1, 16).bits(1, 16).done(), // NLEN not ~LEN
        Packer().bits(1, 1).bits(0, 2).bits(0, 5).bits(9, 16).bits(0xFFF6, 16).done(),  // LEN past the end
        Packer().bits(1, 1).bits(2, 2).bits(30, 5).bits(0, 5).bits(0, 4).done(),  // HLIT 287
        Packer().bits(1, 1).bits(1, 2).fixed(257).bits(0, 5).fixed(256).done(),   // distance before any data
        Packer().bits(1, 1).bits(1, 2).fixed('a').fixed(286).done(),            // length code 286
        Packer().bits(0, 1).bits(1, 2).fixed('a').fixed(256).done(),            // no final block
    };
    for (const Bytes& c : cases) EXPECT_EQ(parse_and_write(c).result, DEFLATE_PARSE_BAD);
}

}  // namespace
