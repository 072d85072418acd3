// kwx_fixtures.cpp - containers built by hand and the checks shared by the end-to-end tests
#include "frontend/kwx_fixtures.h"

#include <bzlib.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "codecs/byte_reader.h"
#include "container/archive_format.h"
#include "container/lzma_section.h"
#include "container/trailer.h"

std::vector<uint8_t> bzip2_compress(const std::vector<uint8_t>& data) {
    unsigned len = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
    std::vector<uint8_t> out(len);
    // The library takes a non-const source and refuses a null one, even when empty.
    std::vector<uint8_t> in = data;
    in.push_back(0);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len, reinterpret_cast<char*>(in.data()),
                                 static_cast<unsigned>(data.size()), 7, 0, 30) != BZ_OK)
        throw std::runtime_error("bzip2 compression failed");
    out.resize(len);
    return out;
}

namespace {

std::vector<uint8_t> one_lzma_stream(const std::vector<uint8_t>& data, uint32_t dict) {
    std::vector<uint8_t> out;
    if (lzma_chunk_compress(data.data(), data.size(), dict, LZMA_EFFORT_HIGH, out) != LZMA_SECTION_OK)
        throw std::runtime_error("LZMA2 compression failed");
    return out;
}

}  // namespace

std::vector<uint8_t> forged_archive(uint64_t size, ArchiveForgery forgery) {
    const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(size, LZMA_CHUNK)), 0);
    const uint32_t dict = lzma_dict_for(zeros.size(), static_cast<uint32_t>(LZMA_CHUNK));
    const std::vector<uint8_t> whole = one_lzma_stream(zeros, dict);
    const uint64_t full = size / LZMA_CHUNK, rest = size % LZMA_CHUNK;
    // The CRC-64 only counts when all else is right, and takes long for a huge PDF: then 1
    // stands for a wrong one.
    const bool with_crc = forgery == FORGED_NOTHING || (forgery == FORGED_PDF_CRC && size <= (64u << 20));
    std::vector<uint8_t> literal;
    uint64_t crc64 = 0;
    for (uint64_t i = 0; i < full; ++i) {
        literal.insert(literal.end(), whole.begin(), whole.end());
        if (with_crc) crc64 = archive_crc64(zeros.data(), zeros.size(), crc64);
    }
    if (rest > 0 || full == 0) {
        const std::vector<uint8_t> tail = one_lzma_stream(std::vector<uint8_t>(static_cast<size_t>(rest), 0), dict);
        literal.insert(literal.end(), tail.begin(), tail.end());
        crc64 = archive_crc64(zeros.data(), static_cast<size_t>(rest), crc64);
    }

    uint64_t declared = size;
    if (forgery == FORGED_LONGER) declared = size + LZMA_CHUNK;
    if (forgery == FORGED_SHORTER) declared = size - 1;
    if (forgery == FORGED_RATIO) declared = literal.size() * LZMA2_RATIO_MAX + 1;
    std::vector<uint8_t> records;
    put_varint(records, forgery == FORGED_SUM ? declared - 1 : declared);
    records.push_back(TRANSFORM_END);
    const std::vector<uint8_t> records_stored = one_lzma_stream(records, 4096);
    const std::vector<uint8_t> empty = one_lzma_stream({}, 4096);

    ArchiveHeader h;
    h.original_size = declared;
    h.original_crc64 = forgery == FORGED_PDF_CRC ? crc64 ^ 1 : crc64;
    std::vector<uint8_t> out(ARCHIVE_HEADER_SIZE);
    for (unsigned i = 0; i < ARCHIVE_SECTION_COUNT; ++i) {
        const std::vector<uint8_t>& s = i == SECTION_RECORDS ? records_stored : i == SECTION_LITERAL ? literal : empty;
        const uint64_t data_size = i == SECTION_RECORDS ? records.size() : i == SECTION_LITERAL ? declared : 0;
        h.sections[i] = SectionEntry{static_cast<uint8_t>(i), i == SECTION_LITERAL ? dict : 4096u, s.size(), data_size,
                                     lzma_crc32(s.data(), s.size(), 0)};
        out.insert(out.end(), s.begin(), s.end());
    }
    if (forgery == FORGED_SECTION_CRC) h.sections[SECTION_LITERAL].stored_crc32 ^= 1;
    archive_header_encode(h, out.data());
    return out;
}

std::vector<uint8_t> packed_length(uint32_t value) {
    if (value > 0x7FFF)
        return {static_cast<uint8_t>((value >> 24) | 0x80), static_cast<uint8_t>(value >> 16),
                static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

std::vector<uint8_t> container_header(uint32_t text_size, uint32_t raw_size, uint32_t decoded_size,
                                      uint32_t command_size) {
    std::vector<uint8_t> h = {0x7F, 'K', 'W', 'X', '0', '0', '1'};
    const struct {
        uint8_t flag;
        uint32_t size;
    } entries[] = {{1, text_size}, {0, raw_size}, {1, decoded_size}, {0, command_size}};
    for (const auto& e : entries) {
        h.push_back(e.flag);
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(e.size >> (8 * i)));
    }
    return h;
}

std::vector<uint8_t> make_container(const std::vector<uint8_t>& text, const std::vector<uint8_t>& raw,
                                    const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& commands) {
    const std::vector<uint8_t> text_bz = bzip2_compress(text);
    const std::vector<uint8_t> decoded_bz = bzip2_compress(decoded);
    std::vector<uint8_t> out =
        container_header(static_cast<uint32_t>(text_bz.size()), static_cast<uint32_t>(raw.size()),
                         static_cast<uint32_t>(decoded_bz.size()), static_cast<uint32_t>(commands.size()));
    for (const std::vector<uint8_t>* part : {&text_bz, &decoded_bz, &raw, &commands})
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

std::vector<uint8_t> with_trailer(std::vector<uint8_t> container, uint64_t pdf_length, uint32_t pdf_crc) {
    Trailer t;
    t.pdf_length = pdf_length;
    t.pdf_crc = pdf_crc;
    t.container_crc = crc_update(0, container.data(), container.size());
    uint8_t tail[TRAILER_SIZE];
    trailer_encode(t, tail);
    container.insert(container.end(), tail, tail + TRAILER_SIZE);
    return container;
}

SectionLayout section_layout(const std::vector<uint8_t>& container) {
    auto size = [&](int entry) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | container.at(static_cast<size_t>(5 * entry + 3 + i));
        return v;
    };
    SectionLayout l{};
    l.text_at = 27;
    l.text_size = size(1);
    l.raw_size = size(2);
    l.decoded_size = size(3);
    l.commands_size = size(4);
    l.decoded_at = l.text_at + l.text_size;
    l.raw_at = l.decoded_at + l.decoded_size;
    l.commands_at = l.raw_at + l.raw_size;
    return l;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : DirSnapshot::take(path)) names.push_back(entry.first);
    return names;
}

DirSnapshot::DirSnapshot(const ScratchDir& dir) : dir_(dir), entries_(take(dir.path())) {}

std::map<std::string, std::string> DirSnapshot::take(const std::string& path) {
    std::map<std::string, std::string> entries;
    DIR* d = opendir(path.c_str());
    if (!d) return entries;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path + "/" + name;
        struct stat st;
#ifdef _WIN32
        // No symbolic links to tell apart here.
        if (stat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
#else
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(full.c_str(), target, sizeof target);
            entries[name] = "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
#endif
            entries[name] = "directory";
        } else if (st.st_size > (1 << 20)) {
            // Too big to keep: any write would show in the size or the modification time.
#ifdef _WIN32
            entries[name] = "file of " + std::to_string(st.st_size) + " bytes, modified " +
                            std::to_string(st.st_mtime);
#else
            entries[name] = "file of " + std::to_string(st.st_size) + " bytes, modified " +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
#endif
        } else {
            const std::vector<uint8_t> bytes = read_file(full);
            entries[name] = "file " + std::string(bytes.begin(), bytes.end());
        }
    }
    closedir(d);
    return entries;
}

void DirSnapshot::expect_unchanged_plus(const std::vector<std::string>& added) const {
    const std::map<std::string, std::string> now = take(dir_.path());
    std::vector<std::string> expected_names, names;
    for (const auto& entry : entries_) expected_names.push_back(entry.first);
    expected_names.insert(expected_names.end(), added.begin(), added.end());
    std::sort(expected_names.begin(), expected_names.end());
    for (const auto& entry : now) names.push_back(entry.first);
    EXPECT_EQ(names, expected_names) << "in " << dir_.path();
    for (const auto& entry : entries_) {
        const auto it = now.find(entry.first);
        if (it != now.end()) {
            EXPECT_TRUE(it->second == entry.second) << entry.first << " was changed";
        }
    }
}
