// The scan-timer arithmetic the host programs check intervals with, and the
// line rates by speed code. Built for Linux and for each Windows target
// (tests/windows).
#include "scan_timing.h"

#include <gtest/gtest.h>

namespace q417host {
namespace {

TEST(ScanTiming, IntervalsAsTheScanTimerRunsThem) {
    struct Case {
        double requested;
        int baudCode;
        double runs;
    };
    const Case cases[] = {
        {1.0, 0, 1.0},
        {0.1, 0, 0.1},
        {0.3333, 0, 1600.0 / 4800.0},
        {0.0001, 0, 1 / 4800.0},
        {0.00030, 0, 1 / 4800.0},
        {2.5, 1, 2.5},
        {1.0, 5, 1.0},
        {13.65, 0, 13.65},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(effective_interval(c.requested, c.baudCode), c.runs) << c.requested;
    EXPECT_DOUBLE_EQ(shortest_interval(0), 80.0 / 4800.0);
    EXPECT_DOUBLE_EQ(longest_interval(0), static_cast<double>(65535.0f / 4800.0f));
    EXPECT_DOUBLE_EQ(shortest_interval(5), 0.1);  // 3 bytes at 300 baud
}

TEST(ScanTiming, LineRatesBySpeedCodeAndTheirCharacterTimes) {
    for (int code = 0; code < kLineRateCount; ++code) {
        EXPECT_EQ(line_rate(code), 9600L >> code) << code;
        EXPECT_EQ(baud_code_of(9600L >> code), code) << code;
        EXPECT_DOUBLE_EQ(character_ms(code), 10000.0 / static_cast<double>(9600L >> code)) << code;
    }
    EXPECT_EQ(baud_code_of(19200), -1);
    EXPECT_EQ(baud_code_of(0), -1);
    EXPECT_EQ(baud_code_of(150), -1);
}

}  // namespace
}  // namespace q417host
