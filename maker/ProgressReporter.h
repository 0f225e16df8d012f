// An operator's progress, reported to a host's IProgressDelegate (maker/MStlBase.h).
//
// The work of one call is split into stages, each a share of the whole; within a stage, callers
// say how far they are. The delegate hears fractions from 0 to 1 that never go back, on the
// calling thread, at most once per whole percent (so at most 101 times a call), and nothing at
// all when there is no delegate: an unset delegate costs one test per report.
#pragma once

#include "maker/MStlBase.h"

namespace KvxInternal {

class ProgressReporter {
public:
    explicit ProgressReporter(IProgressDelegate* delegate) : delegate_(delegate) {}

    // The work from here on is [from, to) of the whole; reports `from`.
    void Stage(double from, double to) {
        from_ = from;
        to_ = to;
        At(0.0);
    }
    // `fraction` (0 to 1) of the current stage is done.
    void At(double fraction) {
        if (delegate_ == nullptr) return;
        Report(from_ + (to_ - from_) * (fraction < 0 ? 0 : fraction > 1 ? 1 : fraction));
    }
    // All of it is done.
    void Done() {
        if (delegate_ != nullptr) Report(1.0);
    }

private:
    void Report(double whole) {
        const int percent = static_cast<int>(whole * 100);
        if (percent <= lastPercent_) return;
        lastPercent_ = percent;
        delegate_->Progress(percent / 100.0);
    }

    IProgressDelegate* delegate_;
    double from_ = 0, to_ = 1;
    int lastPercent_ = -1;
};

}  // namespace KvxInternal
