// A one-line progress bar on standard error, shown only when it is a terminal.
#pragma once

#include <string>
#include <utility>

#include "maker/MStlBase.h"

namespace kvx::cli {

class Progress {
public:
    // `quiet` turns it off even on a terminal.
    explicit Progress(bool quiet);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Work is split in `steps` equal steps; Step(i, what) starts step i (0-based).
    void SetSteps(std::size_t steps) { steps_ = steps == 0 ? 1 : steps; }
    void Step(std::size_t index, const std::string& what);
    // How far the current step has come (0 to 1); redrawn only when the bar would change.
    void Part(double fraction, const std::string& what);
    // Removes the bar (before printing results or errors).
    void Clear();

private:
    bool enabled_;
    bool shown_ = false;
    std::size_t steps_ = 1;
    std::size_t index_ = 0;
    int shownPercent_ = -1;

    void Draw(double fraction, const std::string& what);
};

// An operator's own progress as the current step of a bar: the library reports its stages
// (encoding, compressing, writing; unwrapping, reading) and the bar follows.
class StepProgress : public IProgressDelegate {
public:
    StepProgress(kvx::cli::Progress& bar, std::string what) : bar_(bar), what_(std::move(what)) {}
    void Progress(double fraction) override { bar_.Part(fraction, what_); }

private:
    kvx::cli::Progress& bar_;
    std::string what_;
};

}  // namespace kvx::cli
