// progress_line.cpp - the line on a terminal that shows how far a long run has come
#include "frontend/progress_line.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::chrono::milliseconds QUIET_START{1000};
constexpr std::chrono::milliseconds REDRAW_EVERY{200};

}  // namespace

ProgressLine::ProgressLine(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), start_(std::chrono::steady_clock::now()), last_draw_(start_) {}

void ProgressLine::advance(uint64_t done) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < QUIET_START || now - last_draw_ < REDRAW_EVERY) return;
    const uint64_t capped = total_ == 0 ? 0 : done > total_ ? total_ : done;
    const int percent = total_ == 0 ? 0 : static_cast<int>(capped * 100 / total_);
    if (percent == last_percent_) return;
    last_percent_ = percent;
    last_draw_ = now;
    // Nothing allocated: the helper threads of a run short of memory draw it too.
    char number[16];
    const int digits = std::snprintf(number, sizeof number, "%d%%", percent);
    const size_t width = std::strlen("kwx: ") + label_.size() + 1 + static_cast<size_t>(digits);
    // Padded over a longer line drawn before; no newline, so the next draw overwrites it.
    const size_t pad = drawn_width_ > width ? drawn_width_ - width : 0;
    std::fprintf(stderr, "\rkwx: %s %s%*s", label_.c_str(), number, static_cast<int>(pad), "");
    std::fflush(stderr);
    if (width > drawn_width_) drawn_width_ = width;
}

void ProgressLine::finish() {
    if (drawn_width_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(drawn_width_), "");
    std::fflush(stderr);
    drawn_width_ = 0;
}
