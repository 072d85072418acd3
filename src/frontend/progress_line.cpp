// progress_line.cpp - the line on a terminal that shows how far a long run has come
#include "frontend/progress_line.h"

#include <cstdio>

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
    const std::string text = "kwx: " + label_ + " " + std::to_string(percent) + "%";
    // Padded over a longer line drawn before; no newline, so the next draw overwrites it.
    const size_t pad = drawn_width_ > text.size() ? drawn_width_ - text.size() : 0;
    std::fprintf(stderr, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
    std::fflush(stderr);
    if (text.size() > drawn_width_) drawn_width_ = text.size();
}

void ProgressLine::finish() {
    if (drawn_width_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(drawn_width_), "");
    std::fflush(stderr);
    drawn_width_ = 0;
}
