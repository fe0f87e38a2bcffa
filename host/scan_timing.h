// The line and scan-timer arithmetic every host program needs before, or
// beside, what the library computes: the line rates, a character's time on
// the line, the interval the instrument's scan timer really runs for a
// requested one, and the shortest and longest it accepts. The same rules the
// library applies at sign-on and in CheckScanTime. Header only: the demo,
// which links nothing but Qt, uses it too.
#pragma once

#include <cmath>

namespace q417host {

// The link settings every host program signs on with, so that a recording
// of either program holds the same readings.
constexpr int kSubSample = 160;
constexpr int kConvCycles = 2;
constexpr int kWordCnt = 3;

// The line rates by speed code (the record's baudCode).
constexpr int kLineRateCount = 6;
inline constexpr long kLineRates[kLineRateCount] = {9600, 4800, 2400, 1200, 600, 300};

inline long line_rate(int baudCode) {
    return kLineRates[baudCode >= 0 && baudCode < kLineRateCount ? baudCode : 0];
}

// The speed code of a line rate, or -1 for a rate the instrument has not.
inline int baud_code_of(long rate) {
    for (int code = 0; code < kLineRateCount; ++code) {
        if (kLineRates[code] == rate) return code;
    }
    return -1;
}

// One character (start bit, 8 data bits, stop bit) on the line, in ms.
inline double character_ms(int baudCode) {
    return 10000.0 / static_cast<double>(line_rate(baudCode));
}

// A waiting host looks at a port that gives no whole record at least this
// often.
constexpr int kLongestLookMs = 50;

// One step of the conversion divisor: the converter's clock runs at 19200 Hz.
constexpr double kDivisorStepSeconds = 1.0 / 19200.0;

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
    const double conversion = kConvCycles * kSubSample * kDivisorStepSeconds;
    const double transmission = character_ms(baudCode) / 1000.0 * kWordCnt;
    return effective_interval(conversion > transmission ? conversion : transmission, baudCode);
}

// Longest interval: 65535 ticks, formed in single precision as the library
// forms it.
inline double longest_interval(int baudCode) {
    return static_cast<double>(65535.0f / static_cast<float>(tick_rate(baudCode)));
}

}  // namespace q417host
