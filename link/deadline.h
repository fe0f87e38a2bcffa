// A point in time on the monotonic millisecond clock that a wait must not
// pass. Every wait in the library is bounded by one.
#pragma once

#include <cstdint>

#include "port.h"

namespace q417 {

class Deadline {
  public:
    // `ms` from now; no time (already expired) for anything not positive.
    explicit Deadline(int64_t ms) : at_(monotonic_ms() + (ms > 0 ? ms : 0)) {}

    // A wait of `milliseconds` truncated to whole milliseconds, as every
    // wait of the protocol counts them; NaN and negatives are no time, and
    // anything beyond about 23 days is cut there.
    static Deadline after(double milliseconds) {
        if (!(milliseconds > 0.0)) return Deadline(0);
        if (milliseconds > kLongestMs) return Deadline(static_cast<int64_t>(kLongestMs));
        return Deadline(static_cast<int64_t>(milliseconds));
    }

    int64_t remaining_ms() const {
        const int64_t left = at_ - monotonic_ms();
        return left > 0 ? left : 0;
    }
    bool expired() const { return monotonic_ms() >= at_; }

    // The time left, as a kernel wait takes it.
    int wait_ms() const {
        const int64_t left = remaining_ms();
        return left > kLongestWait ? kLongestWait : static_cast<int>(left);
    }

  private:
    static constexpr double kLongestMs = 2.0e9;
    static constexpr int kLongestWait = 2000000000;
    int64_t at_;
};

// A time in milliseconds formed in double precision, as the waits take it
// (single precision): anything not positive is no time, and anything beyond
// a wait's longest is that longest, so the conversion is always defined.
inline float wait_time(double milliseconds) {
    if (!(milliseconds > 0.0)) return 0.0f;
    if (milliseconds > 2.0e9) return 2.0e9f;
    return static_cast<float>(milliseconds);
}

}  // namespace q417
