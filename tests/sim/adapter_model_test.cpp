// The adapter model on its own: when each byte that came off the line
// reaches the host under each delivery rule.
#include "adapter_model.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using q417sim::Adapter;
using q417sim::Delivery;

// Feeds the adapter bytes at chosen line times and checks, to the microsecond, when it lets them
// go; no clock runs, so the results are exact. releaseTimes() plays the timeline by taking
// whichever comes first, the next push or the next release, and most tests compare its result with
// times worked out by hand. kCharUs is both the spacing of back to back bytes and the character
// time given to the idle flush.
constexpr int64_t kCharUs = 1042;

// Pushes bytes 1, 2, ... at the given line times and gives the time each
// reaches the host, releasing at every microsecond an event can fall on.
std::vector<int64_t> releaseTimes(Adapter& a, const std::vector<int64_t>& lineUs) {
    std::vector<int64_t> at;
    size_t next = 0;
    while (next < lineUs.size() || a.held() > 0) {
        // INT64_MAX stands for no more bytes to push, so what is still held drains through
        // releases alone.
        const int64_t push = next < lineUs.size() ? lineUs[next] : INT64_MAX;
        const int64_t rel = a.nextReleaseUs();
        // On a tie the push goes first; that is how a byte arriving exactly at a tick can still
        // leave with it.
        if (push <= rel) {
            a.push(static_cast<uint8_t>(next + 1), push);
            ++next;
            continue;
        }
        std::vector<uint8_t> got;
        a.release(rel, &got);
        for (uint8_t b : got) {
            // Byte n carries the value n, so the check shows both loss and reordering. The value
            // is one byte wide, which limits a line to 255 bytes; the longest here has 150.
            EXPECT_EQ(b, at.size() + 1) << "bytes leave in the order they came";
            at.push_back(rel);
        }
    }
    return at;
}

std::vector<int64_t> backToBack(int64_t firstUs, int count) {
    std::vector<int64_t> t;
    for (int i = 0; i < count; ++i) t.push_back(firstUs + i * kCharUs);
    return t;
}

TEST(AdapterModel, PassThroughHandsEachByteOnAsItArrives) {
    Adapter a(Delivery::passThrough());
    const std::vector<int64_t> line = backToBack(500, 4);
    EXPECT_EQ(releaseTimes(a, line), line);
}

TEST(AdapterModel, LatencyTimerSendsWhatItHoldsAtEachTick) {
    Adapter a(Delivery::latencyTimer(16));
    // A record at 14 ms is split by the tick at 16 ms; a byte that arrives
    // exactly at a tick still goes with it.
    const std::vector<int64_t> line = {14000, 15042, 16084, 17126, 32000, 32001};
    // The byte at 16084 has just missed the tick at 16000 and waits for 32000; the one at 32001
    // waits for 48000.
    const std::vector<int64_t> want = {16000, 16000, 32000, 32000, 32000, 48000};
    EXPECT_EQ(releaseTimes(a, line), want);
}

TEST(AdapterModel, LatencyTimerTicksFromItsPhase) {
    Delivery d = Delivery::latencyTimer(16);
    d.phaseUs = 5000;
    Adapter a(d);
    // With a phase of 5000 the ticks fall at 5000, 21000 and so on, so 5001 waits nearly a whole
    // period.
    EXPECT_EQ(releaseTimes(a, {1000, 5000, 5001}), (std::vector<int64_t>{5000, 5000, 21000}));
}

TEST(AdapterModel, FullBufferGoesAtOnce) {
    Adapter a(Delivery::latencyTimer(200, 62));
    std::vector<int64_t> line = backToBack(100, 63);
    const std::vector<int64_t> at = releaseTimes(a, line);
    ASSERT_EQ(at.size(), 63u);
    // The 62nd byte arrives at 100 + 61 * 1042 = 63662, long before the tick at 200000, and takes
    // all the earlier ones with it. The 63rd starts a new packet and waits for the tick.
    for (size_t i = 0; i < 62; ++i) EXPECT_EQ(at[i], line[61]) << i;
    EXPECT_EQ(at[62], 200000);
}

TEST(AdapterModel, IdleFlushWaitsForTheLineToFallQuiet) {
    Adapter a(Delivery::idleFlush(4));
    // The idle time is counted in characters, so the adapter has to know how long one lasts.
    a.setCharUs(kCharUs);
    // Back to back bytes stay together; a gap longer than four characters
    // ends the packet.
    const std::vector<int64_t> line = {1042, 2084, 3126, 3126 + 4 * kCharUs, 20000};
    // The fourth byte comes at 7294, exactly four characters after the third. That is not yet a
    // longer gap, so it joins the packet, and the quiet counts again from there: 7294 + 4168 =
    // 11462.
    const int64_t first = 3126 + 4 * kCharUs + 4 * kCharUs;
    EXPECT_EQ(releaseTimes(a, line),
              (std::vector<int64_t>{first, first, first, first, 20000 + 4 * kCharUs}));
}

TEST(AdapterModel, IdleFlushOnABusyLineSendsFullPackets) {
    Adapter a(Delivery::idleFlush(16, 62));
    a.setCharUs(kCharUs);
    const std::vector<int64_t> line = backToBack(0, 70);
    const std::vector<int64_t> at = releaseTimes(a, line);
    ASSERT_EQ(at.size(), 70u);
    // Without a gap only the size ends a packet: 62 bytes go at 61 * 1042 = 63562, and the last
    // eight wait for 16 quiet characters after 71898, until 88570.
    EXPECT_EQ(at[0], line[61]);
    EXPECT_EQ(at[61], line[61]);
    EXPECT_EQ(at[62], line[69] + 16 * kCharUs);
}

TEST(AdapterModel, JitterDelaysPacketsButKeepsTheirOrder) {
    for (const Delivery& base :
         {Delivery::passThrough(), Delivery::latencyTimer(2), Delivery::idleFlush(2)}) {
        Delivery d = base;
        d.jitterUs = 5000;
        // A fixed seed makes the delays the same in each run.
        d.jitterSeed = 7;
        Adapter a(d);
        std::vector<int64_t> line;
        for (int r = 0; r < 50; ++r) {
            for (int i = 0; i < 3; ++i) line.push_back(r * 16667 + i * kCharUs);
        }
        const std::vector<int64_t> at = releaseTimes(a, line);
        ASSERT_EQ(at.size(), line.size()) << d.describe();
        bool delayed = false;
        for (size_t i = 0; i < at.size(); ++i) {
            EXPECT_GE(at[i], line[i]) << d.describe();
            if (i > 0) {
                EXPECT_GE(at[i], at[i - 1]) << d.describe();
            }
            // Pass-through adds no wait and the 2 ms timer at most 2000 us, so for these two a
            // longer one can only come from the jitter.
            delayed = delayed || at[i] > line[i] + 2000;
        }
        EXPECT_TRUE(delayed) << d.describe();
    }
}

TEST(AdapterModel, ClearLosesWhatIsHeld) {
    Adapter a(Delivery::latencyTimer(16));
    a.push(1, 1000);
    a.push(2, 2000);
    a.clear();
    EXPECT_EQ(a.held(), 0u);
    EXPECT_EQ(a.nextReleaseUs(), INT64_MAX);
    a.push(3, 17000);
    // Clearing drops the bytes but not the timer's schedule: a byte at 17000 still goes at the
    // tick at 32000.
    EXPECT_EQ(a.nextReleaseUs(), 32000);
}

TEST(AdapterModel, DescribeAndParse) {
    // Each pair is a text and what it reads back as; a packet size left out comes back as 62.
    const std::pair<const char*, const char*> good[] = {
        {"pass-through", "pass-through"},
        {"latency-timer:16", "latency-timer:16:62"},
        {"latency-timer:1:64", "latency-timer:1:64"},
        {"idle-flush:4", "idle-flush:4:62"},
        {"idle-flush:16:8", "idle-flush:16:8"},
    };
    for (const auto& [text, described] : good) {
        Delivery d;
        ASSERT_TRUE(Delivery::parse(text, &d)) << text;
        EXPECT_EQ(d.describe(), described);
    }
    for (const char* bad :
         {"", "none", "latency-timer", "latency-timer:", "latency-timer:0", "latency-timer:1001",
          "latency-timer:-4", "latency-timer:16:0", "latency-timer:16:5000", "idle-flush:x",
          "idle-flush:4:", "latency-timer:16:62:1", "pass-through:1", "latency-timer: 16"}) {
        Delivery d = Delivery::latencyTimer(3);
        EXPECT_FALSE(Delivery::parse(bad, &d)) << bad;
        // A refused text must leave the target as it was, so it starts from a setting that none of
        // the texts names.
        EXPECT_EQ(d.describe(), "latency-timer:3:62") << bad;
    }
}

}  // namespace
