// deflaters_fuzz.cpp - random data through every installed deflater and zlib, reconstructed and
// rebuilt: each stream must come back bit for bit; the same streams damaged must never crash the
// analysis, and whatever it accepts must rebuild to the damaged bytes; damaged corrections must
// never crash the rebuild. Runs for a given time (libFuzzer cannot drive external programs).
//
//   kwx_fuzz_deflaters SECONDS SCRATCH_DIR [SEED]
//
// Exit status 1 at the first failure, with the input that made it written to SCRATCH_DIR/failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codecs/deflate/reconstruct.h"
#include "support/deflaters.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sample kinds glued together, with noise, long repeats and runs between them: the mix a page's
// content, fonts and images give a deflater.
Bytes random_input(std::mt19937& gen) {
    // The target runs from 0 to 150000 bytes, plus up to 4999 more one time in three. The sizes
    // fall on both sides of deflate's 32768-byte window and of the 65535 bytes that one stored
    // block can hold.
    static const size_t SIZES[] = {0, 1, 2, 3, 17, 300, 4000, 20000, 40000, 70000, 150000};
    const size_t target = SIZES[gen() % 11] + (gen() % 3 == 0 ? gen() % 5000 : 0);
    Bytes v;
    while (v.size() < target) {
        // A piece has at least one byte and never more than what is left to fill.
        const size_t piece = std::min<size_t>(target - v.size(), 1 + gen() % 60000);
        switch (gen() % 5) {
        case 0:
        case 1: {
            const Bytes s = sample_data(static_cast<SampleKind>(gen() % 4), piece, static_cast<uint32_t>(gen()));
            v.insert(v.end(), s.begin(), s.end());
            break;
        }
        case 2:
            v.insert(v.end(), piece, static_cast<uint8_t>(gen()));
            break;
        case 3:
            // With nothing written yet there is no earlier data to repeat, and gen() % 0 would be
            // undefined, so an empty v falls through to noise.
            if (!v.empty()) {
                const size_t from = gen() % v.size();
                const size_t len = std::min(piece, v.size() - from);
                v.insert(v.end(), v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + len));
                break;
            }
            [[fallthrough]];
        default:
            // The upper bound is drawn anew for each byte, so low values come up more often than
            // high ones and the noise is not uniform.
            for (size_t i = 0; i < piece; ++i) v.push_back(static_cast<uint8_t>(gen() % (1 + gen() % 256)));
        }
    }
    // Holds the result to the target whatever length sample_data returned.
    v.resize(target);
    return v;
}

// Flips one to three bits, cuts the end off, or appends 1 to 40 random bytes. The result can equal
// the input, as when two flips hit the same bit or the stream is empty; the check in main still
// holds then, since it compares with the damaged copy.
Bytes damaged(const Bytes& s, std::mt19937& gen) {
    Bytes d = s;
    switch (gen() % 3) {
    case 0:
        for (unsigned k = 0, n = 1 + gen() % 3; k < n && !d.empty(); ++k) d[gen() % d.size()] ^= static_cast<uint8_t>(1u << (gen() % 8));
        break;
    case 1:
        // The remainder is below the old size, so a stream that is not empty loses at least one
        // byte.
        d.resize(d.empty() ? 0 : gen() % d.size());
        break;
    default:
        for (unsigned k = 0, n = 1 + gen() % 40; k < n; ++k) d.push_back(static_cast<uint8_t>(gen()));
    }
    return d;
}

// Thrown from inside the nested loops to the one handler in main, which saves the input and sets
// the exit status.
struct Failure {
    std::string what;
};

void write_file(const std::string& path, const Bytes& b) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kwx_fuzz_deflaters SECONDS SCRATCH_DIR [SEED]\n");
        return 2;
    }
    const double seconds = std::strtod(argv[1], nullptr);
    const std::string scratch = argv[2];
    const uint32_t seed = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10))
                                   : static_cast<uint32_t>(std::random_device{}());
    std::mt19937 gen(seed);
    // Printed before any work, so that the seed is known even when a crash ends the run.
    std::fprintf(stderr, "seed %u\n", seed);
    DeflateReconstructor r;
    Bytes data, decoded, corrections, back;
    std::map<std::string, size_t> streams;
    size_t inputs = 0, accepted_damage = 0;
    std::vector<std::string> missing;
    const auto start = std::chrono::steady_clock::now();
    try {
        // The clock is read only between inputs, so a run goes past its time by as long as the
        // last input takes. With 0 seconds nothing is tested.
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
            data = random_input(gen);
            ++inputs;
            std::vector<MadeStream> made = external_deflate_streams(data, scratch, missing);
            for (MadeStream& m : zlib_deflate_streams(data)) made.push_back(std::move(m));
            for (const MadeStream& m : made) {
                // Success alone is not enough: the decoded bytes are compared with the input too,
                // since a wrong decoding could still rebuild to the same stream.
                if (r.analyse(m.deflate.data(), m.deflate.size(), DEFLATE_RAW, SIZE_MAX, decoded, corrections) !=
                        RECONSTRUCT_OK ||
                    decoded != data)
                    throw Failure{m.deflater + ": analysis declined or decoded other data"};
                if (r.rebuild(decoded.data(), decoded.size(), corrections.data(), corrections.size(), back) !=
                        RECONSTRUCT_OK ||
                    back != m.deflate)
                    throw Failure{m.deflater + ": rebuild differs"};
                ++streams[m.deflater];

                // Works on a copy, and before the analysis of the damaged stream below, which
                // overwrites decoded and corrections.
                Bytes bad_corrections = corrections;
                if (!bad_corrections.empty()) {
                    // XOR with a value from 1 to 255 changes the byte in every case; 0 would leave
                    // the corrections intact.
                    bad_corrections[gen() % bad_corrections.size()] ^= static_cast<uint8_t>(1 + gen() % 255);
                    // The result is ignored on purpose: declining or giving other bytes are both
                    // fine here, and only a crash counts.
                    r.rebuild(decoded.data(), decoded.size(), bad_corrections.data(), bad_corrections.size(), back);
                }
                const Bytes d = damaged(m.deflate, gen);
                // Declining a damaged stream is a valid outcome. Only one that is accepted has to
                // rebuild, and then to the damaged bytes, not to m.deflate.
                if (r.analyse(d.data(), d.size(), DEFLATE_RAW, SIZE_MAX, decoded, corrections) == RECONSTRUCT_OK) {
                    ++accepted_damage;
                    if (r.rebuild(decoded.data(), decoded.size(), corrections.data(), corrections.size(), back) !=
                            RECONSTRUCT_OK ||
                        back != d)
                        throw Failure{m.deflater + ": a damaged stream it accepted rebuilds to other bytes"};
                }
            }
        }
    } catch (const Failure& f) {
        // data still holds the failing input, because it is replaced only at the top of the loop.
        write_file(scratch + "/failed", data);
        std::printf("FAILED (seed %u, input %zu): %s; its data is in %s/failed\n", seed, inputs, f.what.c_str(),
                    scratch.c_str());
        return 1;
    }
    std::printf("seed %u: %zu inputs, %zu damaged streams accepted and rebuilt;", seed, inputs, accepted_damage);
    for (const auto& s : streams) std::printf(" %s %zu,", s.first.c_str(), s.second);
    std::printf(" missing:");
    for (const std::string& m : missing) std::printf(" %s", m.c_str());
    std::printf("\n");
    return 0;
}
