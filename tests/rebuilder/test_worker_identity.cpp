// test_worker_identity.cpp - containers and rebuilt PDFs of real files do not depend on threads
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rebuilder/rebuilder.h"
#include "splitter/splitter.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Converted {
    DriverResult result = RESULT_OK;
    Bytes bytes;
};

// Runs one driver with the working directory in a scratch directory of its own.
Converted convert(const Bytes& input, bool pdf, unsigned threads) {
    ScratchDir dir;
    CwdGuard cwd(dir.path());
    MemFile in(input), out;
    DriverOptions options;
    options.threads = threads;
    uint32_t offset = 0;
    Converted c;
    c.result = pdf ? split_pdf(in.get(), out.get(), offset, options) : rebuild_pdf(in.get(), out.get(), options);
    c.bytes = out.contents();
    EXPECT_TRUE(dir.list().empty());
    return c;
}

// The calling thread alone against 1, 3 and 8 workers beside it, whatever the machine has.
TEST(WorkerIdentity, CorpusFilesGiveTheSameBytesWithAndWithoutWorkers) {
    const std::vector<std::string> names = corpus_pdfs();
    if (names.empty()) GTEST_SKIP() << "no corpus at " << KWX_CORPUS_DIR;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Bytes pdf = read_file(std::string(KWX_CORPUS_DIR) + "/" + name);
        const Converted one = convert(pdf, true, 1);
        const Converted back_one = one.result == RESULT_OK ? convert(one.bytes, false, 1) : Converted{};
        if (one.result == RESULT_OK) {
            EXPECT_EQ(back_one.result, RESULT_OK);
            EXPECT_EQ(back_one.bytes.size(), pdf.size());
        }
        for (unsigned threads : {2u, 4u, 9u}) {
            SCOPED_TRACE(threads);
            const Converted many = convert(pdf, true, threads);
            EXPECT_EQ(many.result, one.result);
            EXPECT_TRUE(many.bytes == one.bytes);
            if (one.result != RESULT_OK) continue;
            const Converted back_many = convert(one.bytes, false, threads);
            EXPECT_EQ(back_many.result, RESULT_OK);
            EXPECT_TRUE(back_many.bytes == back_one.bytes);
        }
    }
}

}  // namespace
