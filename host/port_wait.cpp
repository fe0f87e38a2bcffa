/*
 * Waits for a path by arming its watches, looking at it and sleeping until an event, the end of a
 * re-check period, a stop request or the deadline. Both public waits share one sleeping loop: one
 * hands the wake to the caller, the other arms and looks again. Arming comes before the look, so
 * that a watched change between the two still ends the sleep.
 */
#include "port_wait.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform.h"
#include "port_wait_impl.h"

namespace q417host {

namespace {

// What is left to a moment, in whole milliseconds rounded up, so that a wait
// never ends just short of it and spins.
int ms_until(PortWatch::Clock::time_point t) {
    const double ms =
        std::chrono::duration<double, std::milli>(t - PortWatch::Clock::now()).count();
    // 0.2 ms left gives 1 and a moment already past gives 0; the cap of an hour keeps the cast
    // within int, and a longer wait goes round the caller's loop again.
    return static_cast<int>(std::ceil(std::clamp(ms, 0.0, 3.6e6)));
}

}  // namespace

PortWatch::PortWatch(std::string path, int recheckMs)
    : path_(std::move(path)),
      recheckMs_(std::max(1, recheckMs)),
      impl_(std::make_unique<Impl>(path_)) {}

PortWatch::~PortWatch() = default;

bool PortWatch::present() const {
    return path_leads_to_device(path_);
}

PortWaitEnd PortWatch::waitForChange(Clock::time_point deadline) {
    impl_->arm();
    return sleepUntilChange(deadline);
}

PortWaitEnd PortWatch::sleepUntilChange(Clock::time_point deadline) {
    // Fixed once per call, so that events which don't concern the path can't put off the next
    // look.
    const auto periodEnd = Clock::now() + std::chrono::milliseconds(recheckMs_);
    for (;;) {
        if (platform::stop_requested()) return PortWaitEnd::kStopped;
        const auto now = Clock::now();
        if (now >= deadline) return PortWaitEnd::kDeadline;
        if (now >= periodEnd || impl_->sleep(ms_until(std::min(periodEnd, deadline)))) {
            ++looks_;
            return PortWaitEnd::kPresent;
        }
    }
}

PortWaitEnd PortWatch::waitUntilPresent(Clock::time_point deadline) {
    for (;;) {
        impl_->arm();
        if (present()) return PortWaitEnd::kPresent;
        const PortWaitEnd end = sleepUntilChange(deadline);
        if (end == PortWaitEnd::kStopped) return end;
        if (end == PortWaitEnd::kDeadline) {
            return present() ? PortWaitEnd::kPresent : PortWaitEnd::kDeadline;
        }
    }
}

}  // namespace q417host
