// progress_line.h - the line on a terminal that shows how far a long run has come
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "container/progress.h"

// Draws "kwx: LABEL NN%" on standard error once the run has taken a second, redrawn at most
// a few times a second; finish() (or the destructor) clears a line that was drawn. Only the
// thread that calls advance() touches it, and the caller decides whether a terminal is there.
class ProgressLine final : public ProgressHook {
public:
    ProgressLine(std::string label, uint64_t total);
    ~ProgressLine() override { finish(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void advance(uint64_t done) override;
    void finish();

private:
    std::string label_;
    uint64_t total_;
    std::chrono::steady_clock::time_point start_, last_draw_;
    size_t drawn_width_ = 0;
    int last_percent_ = -1;
};
