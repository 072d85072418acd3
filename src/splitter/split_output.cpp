// split_output.cpp - the splitter's output written at once
#include "splitter/split_output.h"

#include <new>

#include "codecs/internal_error.h"
#include "container/format.h"
#include "container/trailer.h"

// Decides how a stream body is stored and writes each record together with the section bytes it
// stands for. For a decoded stream, search_stream_setting looks for a setting and
// write_search_outcome turns the outcome into records. InlineOutput runs both in one call and
// reuses trial_ and arena_ for every search, so allocate must succeed first and an encoding lasts
// only until the next search.
CodecResult search_stream_setting(const StreamBody& s, uint8_t* trial, uint8_t& setting, FlateArena* arena,
                                  uint32_t& encoding_len) {
    const SettingFamily family = setting_family(s.filter);
    setting = family.first;
    // Goes in as the room in trial and comes back as the length of the encoding.
    encoding_len = RECODE_STORED_MAX;
    return find_setting(trial, encoding_len, s.decoded, s.decoded_len, s.encoded_len, family.first, family.last,
                        setting, arena);
}

void SplitOutput::write_text(const uint8_t* data, uint32_t n) {
    text_.write(data, n);
    add_text(n, crc_update(0, data, n));
}

void SplitOutput::write_search_outcome(const StreamBody& s, CodecResult search, uint8_t setting,
                                       const uint8_t* encoding, uint32_t encoding_len) {
    switch (search) {
        case CODEC_NO_ROOM:
            // The decoded data are dropped here, and the whole body, including what follows
            // encoded_len, becomes one raw record.
            cmd_add_bytes(cmd_, OP_RAW, s.body, s.length);
            raw_.write(s.body, s.length);
            return;
        case CODEC_OK:
            // The CRC is taken over encoded_len bytes, not encoding_len, to match the padded bytes
            // that the rebuild produces.
            cmd_set_recode(cmd_, recode_kind(setting), s.encoded_len, s.decoded_len,
                           crc_padded(encoding, encoding_len, s.encoded_len));
            decoded_.write(s.decoded, s.decoded_len);
            // Bytes between the end of the encoded data and the keyword, typically a line end.
            if (s.encoded_len < s.length) {
                // With length 102 and encoded_len 100, the last 2 bytes become text, as the recode
                // record does not cover them.
                cmd_add_bytes(cmd_, OP_TEXT, s.body + s.encoded_len, s.length - s.encoded_len);
                text_.write(s.body + s.encoded_len, s.length - s.encoded_len);
            }
            return;
        case CODEC_BAD:
        case CODEC_NO_MEMORY:  // never from a search: encoding throws for want of memory
            break;
    }
    internal_error(INTERNAL_SEARCH_RANGE);
}

bool InlineOutput::allocate() {
    trial_.reset(new (std::nothrow) uint8_t[RECODE_STORED_MAX]);
    arena_.reset(new (std::nothrow) FlateArena);
    return trial_ != nullptr && arena_ != nullptr;
}

void InlineOutput::raw(const uint8_t* data, uint32_t n) {
    cmd_add_bytes(cmd_, OP_RAW, data, n);
    raw_.write(data, n);
}

void InlineOutput::stream(const StreamBody& s) {
    // A kept body has no decoded data to search with, so it must leave before the search.
    if (s.fate == STREAM_KEPT) {
        raw(s.body, s.length);
        return;
    }
    uint8_t setting = 0;
    uint32_t encoding_len = 0;
    const CodecResult search = search_stream_setting(s, trial_.get(), setting, arena_.get(), encoding_len);
    write_search_outcome(s, search, setting, trial_.get(), encoding_len);
}
