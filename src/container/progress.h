// progress.h - how a conversion tells the front end how far it has come
#pragma once
#include <cstdint>

// Told, at buffer boundaries and on the thread that reads or writes the buffer, how many
// bytes a reader has taken from its file or a writer has produced so far.
class ProgressHook {
public:
    virtual ~ProgressHook() = default;
    virtual void advance(uint64_t done) = 0;
};
