// test_archive.cpp - the archival container both ways: what is stored decoded, identity, damage
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zlib.h>

#include "codecs/codec_test_data.h"
#include "container/archive_format.h"
#include "container/lzma_section.h"
#include "rebuilder/archive_rebuild.h"
#include "splitter/archive_split.h"
#include "support/archive_bytes.h"
#include "support/deflaters.h"
#include "support/failing_alloc.h"
#include "support/pdf_builder.h"
#include "support/scratch.h"
#include "codecs/zlib_deflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the splitter with a fresh scratch directory as the working directory and expects it to be
// empty afterwards, so a temporary file left behind fails whichever test called. The checks are
// EXPECT rather than ASSERT because ASSERT can return only from a void function.
Bytes split(const Bytes& pdf, unsigned threads = 0) {
    ScratchDir dir;
    // Locals are destroyed in reverse order, so the guard ends before the directory it points into
    // does.
    CwdGuard cwd(dir.path());
    MemFile in(pdf), out;
    DriverOptions options;
    options.threads = threads;
    EXPECT_EQ(split_archive(in.get(), out.get(), options), RESULT_OK);
    EXPECT_TRUE(dir.list().empty());
    return out.contents();
}

// Hands the driver's result back instead of checking it, since the damage tests expect failures.
// On failure pdf still receives whatever had been written to the output by then.
DriverResult rebuild(const Bytes& container, Bytes& pdf) {
    ScratchDir dir;
    CwdGuard cwd(dir.path());
    MemFile in(container), out;
    uint32_t version = 0;
    const DriverResult r = rebuild_archive(in.get(), out.get(), DriverOptions{}, version);
    EXPECT_TRUE(dir.list().empty());
    pdf = out.contents();
    return r;
}

// A header that fails to decode is recorded as a test failure, yet h is returned all the same, so
// later checks in that test may fail as a consequence.
ArchiveHeader header_of(const Bytes& container) {
    ArchiveHeader h;
    EXPECT_EQ(archive_header_decode(container.data(), container.size(), h), HEADER_OK);
    return h;
}

// The stream records of a container, END included.
std::vector<StreamRecord> records_of(const Bytes& container) {
    const std::vector<StreamRecord> out = archive_records(container);
    EXPECT_FALSE(out.empty());
    return out;
}

// A zlib stream that no zlib setting writes: a sync flush halfway.
Bytes flushed_zlib(const Bytes& data) {
    ZlibCompatDeflater z;
    z.start(DeflateSettings{});
    Bytes out(data.size() + 1024);
    DeflateIo io;
    io.in = data.data();
    io.in_left = static_cast<uint32_t>(data.size() / 2);
    io.out = out.data();
    io.out_left = static_cast<uint32_t>(out.size());
    z.step(io, FLUSH_SYNC);
    io.in_left = static_cast<uint32_t>(data.size() - data.size() / 2);
    z.step(io, FLUSH_FINISH);
    out.resize(z.produced());
    return out;
}

// A small Type 1 program: cleartext, then the eexec part in binary, charstrings unencrypted.
Bytes type1_program() {
    Bytes font = to_bytes("%!PS-AdobeFont-1.0: Test 001\n/FontName /Test def\ncurrentfile eexec\r\n");
    Bytes plain = to_bytes("\x5a\x17\xc3\x08dup /Private 8 dict dup begin\n/lenIV -1 def\n");
    const Bytes body = word_text(3000, 11);
    plain.insert(plain.end(), body.begin(), body.end());
    const Bytes tail = to_bytes("\nend\nmark currentfile closefile\n");
    plain.insert(plain.end(), tail.begin(), tail.end());
    // The eexec cipher chains on the ciphertext: each output byte feeds the key for the next. The
    // first plain byte 0x5a meets 55665 >> 8 = 0xd9 and gives 0x83, after which r becomes (131 +
    // 55665) * 52845 + 22719 mod 65536 = 32163. The unsigned constants keep the product out of
    // signed overflow.
    uint16_t r = 55665;
    for (const uint8_t p : plain) {
        const uint8_t c = static_cast<uint8_t>(p ^ (r >> 8));
        r = static_cast<uint16_t>((c + r) * 52845u + 22719u);
        font.push_back(c);
    }
    // The zeros and cleartomark that close a Type 1 program are not encrypted, so they are added
    // after the cipher loop.
    const Bytes trailer = to_bytes("\n" + std::string(512, '0') + "\ncleartomark\n");
    font.insert(font.end(), trailer.begin(), trailer.end());
    return font;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes mixed_pdf() {
    PdfBuilder b;
    b.add_object("<< /Type /Page >>");
    b.add_flate_stream(word_text(20000, 1), 6);
    b.add_flate_stream(word_text(5000, 2), 9);
    b.add_flate_stream(word_text(5000, 3), 1);
    // This dictionary's /Length1 puts the stream in the fonts group and the next one's /Subtype
    // /Image puts it in the images group, although both use the same filter as the content
    // streams.
    b.add_stream("<< /Length1 9000 /Filter /FlateDecode >>", zlib_compress(word_text(9000, 4), 9));
    b.add_stream("<< /Subtype /Image /Filter /FlateDecode >>", zlib_compress(random_bytes(3000, 5), 6));
    b.add_raw_stream(random_bytes(700, 6));
    return b.finish();
}

TEST(Archive, StreamsZlibReproducesAreStoredDecodedInTheirGroup) {
    const Bytes pdf = mixed_pdf();
    const Bytes container = split(pdf);
    const ArchiveHeader h = header_of(container);
    EXPECT_EQ(h.original_size, pdf.size());
    // The three plain Flate streams add up to 20000 + 5000 + 5000 decoded bytes. The sizes here
    // must follow any change to mixed_pdf.
    EXPECT_EQ(h.sections[SECTION_CONTENT].data_size, 30000u);
    EXPECT_EQ(h.sections[SECTION_FONTS].data_size, 9000u);
    EXPECT_EQ(h.sections[SECTION_IMAGES].data_size, 3000u);
    EXPECT_LT(container.size(), pdf.size());
    Bytes back;
    ASSERT_EQ(rebuild(container, back), RESULT_OK);
    EXPECT_EQ(back, pdf);
}

TEST(Archive, EachStreamGetsTheTransformThatRebuildsIt) {
    const Bytes text = word_text(30000, 9);
    PdfBuilder b;
    b.add_flate_stream(text, 9);
    // The /Length1 of 100 is not the length of the cleartext part, which is 68 bytes, and the Type
    // 1 transform is expected regardless.
    b.add_stream("<< /Length1 100 /Filter /FlateDecode >>", zlib_compress(type1_program(), 9));
    b.add_stream("<< /Filter /FlateDecode >>", flushed_zlib(text));
    b.add_stream("<< /Filter /FlateDecode >>", zlib_compress(random_bytes(2000, 3), 6));
    // The encoder arguments 3 and 0 come back below as the record's margin and early change.
    // /EarlyChange in the dictionary has to agree with the second of them.
    b.add_stream("<< /Filter /LZWDecode /DecodeParms << /EarlyChange 0 >> >>", codec_inputs::lzw_encoded(text, 3, 0));
    b.add_raw_stream(random_bytes(100, 4));
    const Bytes pdf = b.finish();
    const Bytes container = split(pdf);
    const std::vector<StreamRecord> recs = records_of(container);
    // Five filtered streams and END make six; the raw stream gets no record of its own. This is an
    // ASSERT because the lines below index into the vector.
    ASSERT_EQ(recs.size(), 6u);
    EXPECT_EQ(recs[0].transform, TRANSFORM_ZLIB_EXACT);
    EXPECT_EQ(recs[0].zlib.level, 9);
    EXPECT_EQ(recs[1].transform, TRANSFORM_ZLIB_TYPE1);
    EXPECT_EQ(recs[1].group, SECTION_FONTS);
    EXPECT_EQ(recs[2].transform, TRANSFORM_DEFLATE_RECONSTRUCTED);
    EXPECT_EQ(recs[2].data_size, text.size());
    // The flush is something the reconstruction cannot get from the data alone, so corrections
    // must be present.
    EXPECT_GT(recs[2].corrections_size, 0u);
    // Noise: zlib reproduces it, and it is kept decoded all the same.
    EXPECT_EQ(recs[3].transform, TRANSFORM_ZLIB_EXACT);
    EXPECT_EQ(recs[4].transform, TRANSFORM_LZW_EXACT);
    EXPECT_EQ(recs[4].lzw_margin, 3);
    EXPECT_EQ(recs[4].lzw_early_change, 0);
    EXPECT_EQ(recs[5].transform, TRANSFORM_END);
    Bytes back;
    ASSERT_EQ(rebuild(container, back), RESULT_OK);
    EXPECT_EQ(back, pdf);
}

// Inputs the finder must keep whole or in part as found, and still give back exactly.
TEST(Archive, EveryInputComesBackByteForByte) {
    const Bytes text = word_text(4000, 7);
    const Bytes z = zlib_compress(text, 6);
    Bytes truncated(z.begin(), z.begin() + static_cast<long>(z.size() / 2));
    Bytes bad_check = z;
    // Flips one bit in the last byte of the Adler-32, leaving the deflate data itself intact.
    bad_check.back() ^= 1;
    PdfBuilder encrypted;
    // The Flate stream that follows is sound; naming /Encrypt is what must keep it from being
    // decoded.
    encrypted.add_object("<< /Encrypt 5 0 R >>");
    encrypted.add_flate_stream(text);
    struct Case {
        const char* name;
        Bytes pdf;
        uint64_t decoded;  // bytes expected in the content group
    };
    // The cases with a count of 0 check that nothing was decoded into the content group, and the
    // others that the stream was found in spite of its surroundings. In "endstream is no start" a
    // valid zlib stream follows the letters "stream" and a line feed, so only the "end" before
    // them rules it out.
    const std::vector<Case> cases = {
        {"header only", to_bytes("%PDF"), 0},
        {"no structure", cat({to_bytes("%PDF-1.7\n"), random_bytes(5000, 8)}), 0},
        {"line end CR LF", cat({to_bytes("%PDF\n1 0 obj<<>>stream\r\n"), z, to_bytes("\nendstream")}), text.size()},
        {"line end CR", cat({to_bytes("%PDF\n<<>>stream\r"), z, to_bytes("endstream")}), text.size()},
        {"stream at the very end", cat({to_bytes("%PDF\n<<>>stream\n"), z}), text.size()},
        {"bytes after the zlib stream", cat({to_bytes("%PDF\n<<>>stream\n"), z, to_bytes("xyz\nendstream")}), text.size()},
        {"cut short", cat({to_bytes("%PDF\n<<>>stream\n"), truncated}), 0},
        {"wrong check value", cat({to_bytes("%PDF\n<<>>stream\n"), bad_check, to_bytes("\nendstream")}), 0},
        {"keyword without line end", cat({to_bytes("%PDF\n<<>>stream"), z}), 0},
        {"endstream is no start", cat({to_bytes("%PDF\nendstream\n"), z}), 0},
        {"encrypted", encrypted.finish(), 0},
        {"two streams back to back", cat({to_bytes("%PDF\nstream\n"), z, to_bytes("stream\n"), z}), 2 * text.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes container = split(c.pdf);
        EXPECT_EQ(header_of(container).sections[SECTION_CONTENT].data_size, c.decoded);
        Bytes back;
        ASSERT_EQ(rebuild(container, back), RESULT_OK);
        EXPECT_EQ(back, c.pdf);
    }
}

// Several scan windows, streams across their edges, and more streams than are in flight.
Bytes large_pdf() {
    PdfBuilder b;
    // Lengths grow with i, from 2000 to 8693 bytes of text and from 9000 to 18039 of noise, so
    // streams start at irregular offsets. Every third one uses level 9.
    for (uint32_t i = 0; i < 70; ++i) {
        b.add_flate_stream(word_text(2000 + 97 * i, i), i % 3 == 0 ? 9 : 6);
        b.add_raw_stream(random_bytes(9000 + 131 * i, i));
    }
    b.add_flate_stream(word_text(2300000, 99), 1);
    return b.finish();
}

TEST(Archive, TheContainerIsTheSameWhateverTheThreadCount) {
    const Bytes pdf = large_pdf();
    // The single-threaded container is the reference; since the others must equal it, rebuilding
    // this one covers them all.
    const Bytes one = split(pdf, 1);
    for (unsigned threads : {2u, 4u, 9u}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(split(pdf, threads), one);
    }
    Bytes back;
    ASSERT_EQ(rebuild(one, back), RESULT_OK);
    EXPECT_EQ(back, pdf);
}

// Streams of each kind the helpers search, none decoding to 1 MiB, and bodies kept as they are
// that fill several parts of their section.
Bytes pdf_for_shortage() {
    const Bytes block = random_bytes(4096, 1);
    Bytes repeated;
    while (repeated.size() < (400u << 10)) repeated.insert(repeated.end(), block.begin(), block.end());
    PdfBuilder b;
    for (uint32_t i = 0; i < 60; ++i) {
        if (i % 2 == 0) b.add_flate_stream(word_text(8000 + 997 * i, i), 6);
        if (i % 20 == 0) b.add_stream("<< /Filter /FlateDecode >>", flushed_zlib(word_text(30000, 100 + i)));
        if (i % 30 == 0) b.add_stream("<< /Length1 100 /Filter /FlateDecode >>", zlib_compress(type1_program(), 9));
        repeated[i] ^= 1;
        b.add_raw_stream(repeated);
    }
    return b.finish();
}

// Memory that runs out on the helpers, or now and then on the calling thread: the split goes on
// with fewer threads, or starts again on one, and writes what one thread writes.
TEST(Archive, ALackOfMemoryLeavesTheContainerOfOneThread) {
    const Bytes pdf = pdf_for_shortage();
    const Bytes one = split(pdf, 1);
    const struct {
        const char* name;
        FailingAllocations::Threads threads;
        size_t min_bytes;
        unsigned skip, count;
    } cases[] = {
        {"no helper gets 64 KiB", FailingAllocations::OTHER_THREADS, 64u << 10, 0, 0},
        {"the calling thread's search tools", FailingAllocations::THIS_THREAD, 64u << 10, 3, 1},
        {"a stream read on the calling thread", FailingAllocations::THIS_THREAD, 64u << 10, 20, 1},
        // After the scan window: LZMA2 beside the CM coder at two threads, then alone, and the
        // split starts again.
        {"the calling thread's chunk buffers", FailingAllocations::THIS_THREAD, 1u << 20, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        CwdGuard cwd(dir.path());
        MemFile in(pdf), out;
        DriverOptions options;
        options.threads = 4;
        DriverResult r;
        unsigned failed;
        {
            FailingAllocations failing(c.threads, c.min_bytes, c.skip, c.count);
            r = split_archive(in.get(), out.get(), options);
            failed = failing.failed();
        }
        EXPECT_EQ(r, RESULT_OK);
        EXPECT_GT(failed, 0u);
        EXPECT_TRUE(out.contents() == one);
        EXPECT_TRUE(dir.list().empty());
    }
}

// Every bit flip, cut and appended byte is refused: in a small PDF's one-stream container
// (every byte), and in a sectioned one (every header byte, then a stride through the sections).
TEST(Archive, ADamagedContainerIsAlwaysReported) {
    PdfBuilder b;
    b.add_flate_stream(word_text(1500, 1), 9);
    b.add_stream("<< /FontFile 3 0 R >>", zlib_compress(word_text(900, 2), 6));
    b.add_stream("<< /Subtype /Image >>", zlib_compress(random_bytes(300, 3), 6));
    // Damaged corrections may rebuild other bytes without a word: the checksum must tell.
    b.add_stream("<< /Filter /FlateDecode >>", flushed_zlib(word_text(800, 5)));
    const Bytes small = split(b.finish());
    b.add_raw_stream(random_bytes(ARCHIVE_SOLID_DATA_MAX, 6));
    const Bytes large = split(b.finish());
    ASSERT_EQ(header_of(small).version, ARCHIVE_VERSION_SOLID);
    ASSERT_EQ(header_of(large).version, ARCHIVE_VERSION);
    for (const Bytes* container : {&small, &large}) {
        const size_t stride = container == &small ? 1 : 97;
        for (size_t at = 0; at < container->size(); at += at < ARCHIVE_V2_HEADER_SIZE ? 1 : stride) {
            SCOPED_TRACE(at);
            Bytes bad = *container;
            bad[at] ^= static_cast<uint8_t>(1u << (at % 8));
            Bytes back;
            const DriverResult r = rebuild(bad, back);
            if (at == ARCHIVE_MAGIC_SIZE) {
                EXPECT_EQ(r, RESULT_NEW_VERSION);  // the version byte
            } else {
                EXPECT_EQ(r, RESULT_CORRUPTED);
            }
        }
        for (size_t keep : {size_t{0}, size_t{8}, size_t{40}, ARCHIVE_V2_HEADER_SIZE, container->size() / 2,
                            container->size() - 1}) {
            SCOPED_TRACE(keep);
            Bytes back;
            EXPECT_EQ(rebuild(Bytes(container->begin(), container->begin() + static_cast<long>(keep)), back),
                      RESULT_CORRUPTED);
        }
        Bytes back;
        EXPECT_EQ(rebuild(cat({*container, to_bytes("x")}), back), RESULT_CORRUPTED);
    }
}

// A raw deflate stream as a PDF's Flate filter wants it: the zlib header before, the Adler-32
// after, and whatever the deflater's own wrapper appended dropped.
Bytes zlib_wrapped(const Bytes& raw, const Bytes& data) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes sink(data.size() + 1);
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    const size_t used = raw.size() - z.avail_in;
    inflateEnd(&z);
    Bytes out(used + 2);  // sized first: GCC 12 at -O3 misreads an insert into a 2-byte vector
    out[0] = 0x78;
    out[1] = 0xDA;
    std::copy(raw.begin(), raw.begin() + static_cast<long>(used), out.begin() + 2);
    const uLong a = adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(a >> shift));
    return out;
}

// A page's content from the deflaters that search hash chains is stored decoded: by zlib's exact
// settings when they reproduce it, else reconstructed from the data and corrections. The optimal
// parsers' streams may cost more corrections than they save and stay as found. All come back.
TEST(Archive, ContentOfChainSearchingDeflatersIsStoredDecoded) {
    ScratchDir dir;
    std::vector<std::string> missing;
    const Bytes content = sample_data(SAMPLE_CONTENT, 24000, 3);
    const Bytes image = sample_data(SAMPLE_IMAGE, 24000, 4);
    std::vector<std::string> made;
    PdfBuilder b;
    for (const Bytes* data : {&content, &image})
        for (const MadeStream& m : external_deflate_streams(*data, dir.path(), missing)) {
            b.add_stream("<< /Filter /FlateDecode >>", zlib_wrapped(m.deflate, *data));
            // The prefix test has to come before std::stoi, which throws on text that is not a
            // number. "libdeflate -" is 12 characters long, so "libdeflate -10" yields 10 and
            // counts as optimal.
            const bool optimal = m.deflater.find("zopfli") != std::string::npos ||
                                 m.deflater.find("-mx=5") != std::string::npos ||
                                 m.deflater.find("-mx=9") != std::string::npos ||
                                 (m.deflater.rfind("libdeflate -", 0) == 0 && std::stoi(m.deflater.substr(12)) >= 10);
            // An empty name marks a stream whose transform is not checked. It still takes a slot,
            // because made[i] is matched with recs[i] by position.
            made.push_back(data == &content && !optimal ? m.deflater : "");
        }
    if (made.empty()) GTEST_SKIP() << "no deflater installed";
    const Bytes pdf = b.finish();
    const Bytes container = split(pdf);
    const std::vector<StreamRecord> recs = records_of(container);
    // Streams kept as found need a record here as well, or the indexes would shift; the extra one
    // is END.
    ASSERT_EQ(recs.size(), made.size() + 1);
    for (size_t i = 0; i < made.size(); ++i) {
        if (made[i].empty()) continue;
        SCOPED_TRACE(made[i]);
        EXPECT_TRUE(recs[i].transform == TRANSFORM_ZLIB_EXACT || recs[i].transform == TRANSFORM_DEFLATE_RECONSTRUCTED)
            << int(recs[i].transform);
    }
    Bytes back;
    ASSERT_EQ(rebuild(container, back), RESULT_OK);
    EXPECT_TRUE(back == pdf);
}

TEST(Archive, CorpusPdfsComeBackByteForByte) {
    // With no corpus files the loop body does not run and the test passes.
    for (const std::string& path : corpus_pdfs()) {
        SCOPED_TRACE(path);
        const Bytes pdf = read_file(std::string(KWX_CORPUS_DIR) + "/" + path);
        const Bytes container = split(pdf);
        EXPECT_LT(container.size(), pdf.size());
        Bytes back;
        ASSERT_EQ(rebuild(container, back), RESULT_OK);
        EXPECT_TRUE(back == pdf);
    }
}

}  // namespace
