/*
 * Draws a single progress bar on standard error. The overall fraction is (step index plus fraction
 * of the current step) divided by the step count. Part redraws only when the whole percent
 * changes. Clear erases the line and resets shownPercent_, so the next draw always happens. The
 * destructor clears the bar.
 */
#include "Progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "Utf8.h"

namespace kvx::cli {

Progress::Progress(bool quiet) : enabled_(!quiet && ::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
    Clear();
}

void Progress::Step(std::size_t index, const std::string& what) {
    index_ = index;
    // The index is recorded even when disabled.
    if (!enabled_) return;
    Draw(static_cast<double>(index) / static_cast<double>(steps_), what);
}

void Progress::Part(double fraction, const std::string& what) {
    if (!enabled_) return;
    const double done = (static_cast<double>(index_) + std::clamp(fraction, 0.0, 1.0)) /
                        static_cast<double>(steps_);
    // With 4 steps, index 1 and fraction 0.5, done is 0.375 and the percent is 37; further calls
    // that stay within 37% draw nothing.
    if (static_cast<int>(done * 100) == shownPercent_) return;
    Draw(done, what);
}

void Progress::Draw(double fraction, const std::string& what) {
    constexpr int kWidth = 30;
    fraction = std::min(1.0, fraction);
    shownPercent_ = static_cast<int>(fraction * 100);
    const int filled = static_cast<int>(fraction * kWidth);
    // \r and ESC[K return to the line's start and erase it; %.*s takes `filled` hashes and the
    // remaining dots out of the 30-character strings, and the label is cut to 60 bytes.
    std::fprintf(stderr, "\r\033[K[%.*s%.*s] %3d%% %.60s", filled, "##############################",
                 kWidth - filled, "..............................",
                 static_cast<int>(fraction * 100), Printable(what).c_str());
    std::fflush(stderr);
    shown_ = true;
}

void Progress::Clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
    shownPercent_ = -1;
}

}  // namespace kvx::cli
