// A progress delegate that holds an operator to its contract (docs/api.md, "Progress"): called
// only while Operate runs and on its thread, with fractions from 0 to 1 that always grow, at
// most 101 times, and last with 1 when Operate succeeds. A broken rule calls `fail` with what was
// broken; it must not return.
#pragma once

#include <thread>

#include "maker/MStlBase.h"

class CheckedProgress : public IProgressDelegate {
public:
    using FailFunction = void (*)(const char* what);
    explicit CheckedProgress(FailFunction fail) : fail_(fail) {}

    void Progress(double fraction) override {
        if (!running_ || std::this_thread::get_id() != thread_)
            fail_("progress outside Operate or on another thread");
        if (!(fraction >= 0 && fraction <= 1) || fraction <= last_ || ++calls_ > 101)
            fail_("progress out of order");
        last_ = fraction;
    }

    // Runs `op.Operate()` with this delegate's checks (the delegate must be set on `op`).
    template <class Operator>
    bool Run(Operator& op) {
        running_ = true;
        thread_ = std::this_thread::get_id();
        calls_ = 0;
        last_ = -1;
        const bool ok = op.Operate();
        running_ = false;
        if (ok && last_ != 1.0) fail_("a success without progress 1");
        return ok;
    }

private:
    FailFunction fail_;
    bool running_ = false;
    std::thread::id thread_;
    int calls_ = 0;
    double last_ = -1;
};
