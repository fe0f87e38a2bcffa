// The scan-interval arithmetic the instrument's scan timer imposes, as the
// command line needs it before any port is opened: the interval the timer
// really runs for a requested one, and the shortest and longest it accepts.
// The same rules the library applies at sign-on and in CheckScanTime.
#pragma once

#include <cmath>

namespace q417cli {

// The link settings every q417cli run signs on with.
constexpr int kSubSample = 160;
constexpr int kConvCycles = 2;
constexpr int kWordCnt = 3;

inline constexpr long kLineRates[6] = {9600, 4800, 2400, 1200, 600, 300};

// Scan-timer ticks per second at a speed code.
inline double tick_rate(int baudCode) {
    return 4800.0 / static_cast<double>(1 << baudCode);
}

// The interval a request becomes: cut to whole ticks after 50 us are added,
// at least one tick.
inline double effective_interval(double seconds, int baudCode) {
    const double rate = tick_rate(baudCode);
    const double t = (seconds + 0.00005) * rate - 1.0;
    const double ticks = (t > 0.0 ? std::floor(t) : 0.0) + 1.0;
    return ticks / rate;
}

// Shortest interval: one reading's conversion time, or its transmission time
// when that is longer; tick-aligned.
inline double shortest_interval(int baudCode) {
    const double conversion = kConvCycles * kSubSample * 5.208333333333334e-05;
    const double transmission =
        static_cast<double>(1 << baudCode) * 0.0010416666666666667 * kWordCnt;
    return effective_interval(conversion > transmission ? conversion : transmission, baudCode);
}

// Longest interval: 65535 ticks, formed in single precision as the library
// forms it.
inline double longest_interval(int baudCode) {
    return static_cast<double>(65535.0f / static_cast<float>(tick_rate(baudCode)));
}

}  // namespace q417cli
