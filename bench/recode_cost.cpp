// recode_cost.cpp - what a container's re-encodings cost: one per stream, and the rebuilder's search
//
// One encoding per recoded stream at its recorded setting is the least a rebuild can do; the
// search from the family's first setting is what it does.
//
// Usage: kwx_recode_cost DECODED_SECTION COMMAND_SECTION [PASSES]
// Both files are a container's sections as plain bytes. Prints key=value lines; times are the
// median over PASSES (default 3) passes, in seconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codecs/codec_dispatch.h"
#include "container/byte_stream.h"
#include "container/commands.h"
#include "rebuilder/rebuilder.h"

namespace {

struct Recoded {
    std::vector<uint8_t> decoded;
    uint32_t stored = 0;
    uint8_t setting = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool flate_setting(uint8_t setting) { return setting >= FLATE_FIRST_SETTING; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::printf("usage: kwx_recode_cost DECODED_SECTION COMMAND_SECTION [PASSES]\n");
        return 2;
    }
    const int passes = argc == 4 ? std::max(1, std::atoi(argv[3])) : 3;
    FilePtr decoded_file(std::fopen(argv[1], "rb"));
    FilePtr command_file(std::fopen(argv[2], "rb"));
    if (!decoded_file || !command_file) {
        std::printf("error=cannot open the section files\n");
        return 1;
    }
    ByteReader decoded;
    ByteReader commands;
    if (!decoded.open(decoded_file.get()) || !commands.open(command_file.get())) return 1;

    std::vector<Recoded> streams;
    for (;;) {
        const int k = commands.get();
        if (k <= 0) break;
        uint32_t n = 0;
        if (!read_packed_length(commands, n)) break;
        if ((k & 7) != OP_RECODE) continue;
        Recoded r;
        uint32_t decoded_len = 0;
        if (!read_packed_length(commands, decoded_len) || decoded_len > REBUILD_DECODED_BUF_SIZE) break;
        r.decoded.resize(decoded_len);
        if (decoded.read(r.decoded.data(), decoded_len) != decoded_len) {
            std::printf("error=decoded section ends early\n");
            return 1;
        }
        r.stored = n;
        r.setting = static_cast<uint8_t>(std::min(k >> 3, static_cast<int>(FLATE_LAST_SETTING)));
        streams.push_back(std::move(r));
    }

    std::vector<uint8_t> out(REBUILD_RECODE_BUF_SIZE);
    uint64_t trials = 0;
    uint64_t decoded_bytes = 0;
    unsigned flate = 0;
    for (const Recoded& r : streams) {
        const uint8_t first = flate_setting(r.setting) ? FLATE_FIRST_SETTING : LZW_FIRST_SETTING;
        trials += static_cast<uint64_t>(r.setting - first) + 1;
        decoded_bytes += r.decoded.size();
        if (flate_setting(r.setting)) ++flate;
    }

    using Clock = std::chrono::steady_clock;
    std::vector<double> one_encode;
    std::vector<double> search;
    unsigned misfits = 0;
    for (int pass = 0; pass < passes; ++pass) {
        Clock::time_point t0 = Clock::now();
        for (const Recoded& r : streams) {
            uint32_t len = REBUILD_RECODE_BUF_SIZE;
            encode_with_setting(out.data(), len, r.decoded.data(), static_cast<uint32_t>(r.decoded.size()), r.setting);
        }
        one_encode.push_back(std::chrono::duration<double>(Clock::now() - t0).count());

        t0 = Clock::now();
        misfits = 0;
        for (const Recoded& r : streams) {
            const bool is_flate = flate_setting(r.setting);
            const uint8_t first = is_flate ? FLATE_FIRST_SETTING : LZW_FIRST_SETTING;
            const uint8_t last = is_flate ? FLATE_LAST_SETTING : LZW_LAST_SETTING;
            uint8_t found = first;
            uint32_t len = REBUILD_RECODE_BUF_SIZE;
            if (find_setting(out.data(), len, r.decoded.data(), static_cast<uint32_t>(r.decoded.size()), r.stored,
                             first, last, found) != CODEC_OK ||
                found != r.setting)
                ++misfits;
        }
        search.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }

    std::printf("recoded=%zu\n", streams.size());
    std::printf("flate=%u\n", flate);
    std::printf("lzw=%zu\n", streams.size() - flate);
    std::printf("trials=%llu\n", static_cast<unsigned long long>(trials));
    std::printf("decoded_bytes=%llu\n", static_cast<unsigned long long>(decoded_bytes));
    std::printf("one_encode_s=%.6f\n", median(one_encode));
    std::printf("search_s=%.6f\n", median(search));
    // A search that stops elsewhere than the recorded setting means another zlib than the
    // one that wrote the container.
    std::printf("misfits=%u\n", misfits);
    return 0;
}
