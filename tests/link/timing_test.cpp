/*
 * Checks the timing values derived from a record and the three-byte encoding of a scan interval.
 * Each test builds a record, points the shared q417::state at it and calls set_timing, which
 * leaves its results partly in the state and partly in the record itself. Encoding comes after
 * that call, because the number of ticks in an interval depends on the TickRate it sets.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "link_internal.h"

namespace {

DeviceParams make_record(int subSample, int baudCode, int convCycles) {
    DeviceParams r{};
    r.subSample = static_cast<int16_t>(subSample);
    r.baudCode = static_cast<int16_t>(baudCode);
    r.convCycles = static_cast<int16_t>(convCycles);
    r.wordCnt = 3;
    return r;
}

struct BaudRow {
    int baudCode;
    float tickRate;
    double echoMs, waitMs, polledWaitMs;
};

}  // namespace

// The tick rate halves with each baud code. EchoTime is (80000 / TickRate + 500) * 2 ms, so 4800
// gives 1033.33. WaitTime starts at 280 ms, grows by 80 ms per code and adds twice the conversion
// time: two cycles of 8.333 ms add 33.33, which makes 313.33 for code 0.
TEST(Timing, EveryBaudCodeWithDefaultDivisor) {
    const BaudRow rows[] = {
        {0, 4800, 1033.33, 313.33, 1880}, {1, 2400, 1066.67, 393.33, 2360},
        {2, 1200, 1133.33, 473.33, 2840}, {3, 600, 1266.67, 553.33, 3320},
        {4, 300, 1533.33, 633.33, 3800},  {5, 150, 2066.67, 713.33, 4280},
    };
    for (const BaudRow& row : rows) {
        SCOPED_TRACE(row.baudCode);
        DeviceParams r = make_record(160, row.baudCode, 2);
        // The record lives for one pass of the loop, so the state must be pointed at the new one
        // before set_timing uses it.
        q417::state.rec = &r;
        q417::set_timing();
        EXPECT_EQ(q417::state.TickRate, row.tickRate);
        EXPECT_NEAR(q417::state.EchoTime, row.echoMs, 0.005);
        EXPECT_NEAR(q417::state.WaitTime, row.waitMs, 0.005);
        // With wordCnt 3 the factor is 1.5 * 4 = 6, so 313.33 ms becomes 1880 ms.
        EXPECT_NEAR(q417::state.WaitTime * 1.5 * (r.wordCnt + 1), row.polledWaitMs, 0.01);
        EXPECT_EQ(r.rateReload, 96);
        EXPECT_NEAR(q417::state.ConvPeriod, 1.0 / 120.0, 1e-12);
        EXPECT_EQ(r.convRate, 120.0f);
    }
}

// A divisor from 128 to 255 is kept, and the tested values outside that range are replaced in the
// record by 160. The reload is 256 minus the divisor used, so 160 gives 96 and 255 gives 1.
TEST(Timing, DivisorRangeAndDerivedValues) {
    struct Row {
        int in, out, reload;
        double period;
        float rate;
        double waitMs;
    };
    const Row rows[] = {
        {128, 128, 128, 0.0066667, 150.0f, 306.67},    {160, 160, 96, 0.0083333, 120.0f, 313.33},
        {255, 255, 1, 0.01328125, 75.29412f, 333.125}, {100, 160, 96, 0.0083333, 120.0f, 313.33},
        {256, 160, 96, 0.0083333, 120.0f, 313.33},     {127, 160, 96, 0.0083333, 120.0f, 313.33},
        {0, 160, 96, 0.0083333, 120.0f, 313.33},       {-5, 160, 96, 0.0083333, 120.0f, 313.33},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        DeviceParams r = make_record(row.in, 0, 2);
        q417::state.rec = &r;
        q417::set_timing();
        EXPECT_EQ(r.subSample, row.out);
        EXPECT_EQ(r.rateReload, row.reload);
        EXPECT_NEAR(q417::state.ConvPeriod, row.period, 5e-8);
        EXPECT_NEAR(r.convRate, row.rate, 1e-4);
        EXPECT_NEAR(q417::state.WaitTime, row.waitMs, 0.005);
    }
}

TEST(Timing, ExactConstantsAndZeroCycles) {
    DeviceParams r = make_record(160, 0, 0);
    q417::state.rec = &r;
    q417::set_timing();
    EXPECT_DOUBLE_EQ(q417::state.ConvPeriod, 160 * 5.208333333333334e-05);
    EXPECT_DOUBLE_EQ(q417::state.EchoTime, (16.666666666666668 + 500) * 2);
    EXPECT_DOUBLE_EQ(q417::state.WaitTime, 280.0);  // (40 + 100) * 2 with no conversion time
    EXPECT_EQ(r.convRate, static_cast<float>(1.0 / (160 * 5.208333333333334e-05)));
}

// The bytes hold the tick count minus one: 1.0 s at 4800 is 4800 ticks, and 4799 = 18 * 256 + 191.
// Ticks are rounded, so 0.3333 s (1599.84) becomes 1600, and at least one tick is used even for an
// interval of 0.
TEST(Timing, EncodeIntervalWorkedExamples) {
    struct Row {
        double x;
        int baudCode;
        uint8_t lo, mid, hi;
        double ticks;
    };
    const Row rows[] = {
        {1.0, 0, 191, 18, 0, 4800},  {0.1, 0, 223, 1, 0, 480},       {0.01, 0, 47, 0, 0, 48},
        {0.3333, 0, 63, 6, 0, 1600}, {13.65, 0, 239, 255, 0, 65520}, {0.0001, 0, 0, 0, 0, 1},
        {0.0, 0, 0, 0, 0, 1},        {2.5, 1, 111, 23, 0, 6000},     {1.0, 5, 149, 0, 0, 150},
        {0.00030, 0, 0, 0, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.x);
        DeviceParams r = make_record(160, row.baudCode, 2);
        q417::state.rec = &r;
        q417::set_timing();
        double interval = row.x;
        // The argument is rewritten with the interval that the whole ticks really give, which is
        // why a named variable is passed.
        const q417::IntervalBytes b = q417::encode_interval(interval);
        EXPECT_EQ(b.lo, row.lo);
        EXPECT_EQ(b.mid, row.mid);
        EXPECT_EQ(b.hi, row.hi);
        EXPECT_DOUBLE_EQ(interval, row.ticks / q417::state.TickRate);
        // Encoding the written-back interval again changes nothing.
        double again = interval;
        const q417::IntervalBytes b2 = q417::encode_interval(again);
        EXPECT_EQ(again, interval);
        EXPECT_EQ(b2.lo, b.lo);
        EXPECT_EQ(b2.mid, b.mid);
        EXPECT_EQ(b2.hi, b.hi);
    }
}

TEST(Timing, EncodeIntervalBeyondTwentyFourBitsWrapsOnlyTheBytes) {
    DeviceParams r = make_record(160, 0, 2);
    q417::state.rec = &r;
    q417::set_timing();
    // 2^24 + 5 ticks: c = 2^24 + 4.
    double interval = (16777216.0 + 5.0) / 4800.0;
    const q417::IntervalBytes b = q417::encode_interval(interval);
    EXPECT_EQ(b.lo, 4);
    EXPECT_EQ(b.mid, 0);
    EXPECT_EQ(b.hi, 0);
    EXPECT_DOUBLE_EQ(interval, (16777216.0 + 5.0) / 4800.0);
}
