// The scan stream keeps to its programmed interval over a long run, at the
// line speed.
#include "sim_fixture.h"

namespace simtest {
namespace {

TEST_F(SimTest, ScanRecordsKeepTheProgrammedIntervalOverTenSeconds) {
    q417sim::SimOptions o = fast();
    o.pacing = true;
    startSim(o, B9600);
    syncAndSpeed(0);
    modeLoad(0, 0x30, 2, 96, 0);
    intervalLoad(479);  // 480 ticks at 4800 per second: 0.1 s
    ASSERT_EQ(host.exchange(packet(139, 0), 1), Bytes{139});

    // Time each record by its arrival at the host; 101 records span 100 intervals.
    constexpr int kIntervals = 100;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    for (int i = 0; i <= kIntervals; ++i) {
        Bytes r = host.read(3, 2000);
        ASSERT_EQ(r.size(), 3u) << "record " << i;
        arrivals.push_back(std::chrono::steady_clock::now());
    }
    host.sendPacket(138, 0);
    const double spanS = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
    const double perSecond = kIntervals / spanS;
    EXPECT_NEAR(perSecond, 10.0, 0.1);

    // The instrument's own line times of the records agree, and do not drift.
    std::vector<int64_t> times;
    for (const auto& p : sim->trace())
        if (p.kind == "record" && p.lastUs > 0) times.push_back(p.firstUs);
    ASSERT_GE(times.size(), size_t(kIntervals + 1));
    const double simSpanS = double(times[kIntervals] - times[0]) / 1e6;
    EXPECT_NEAR(simSpanS, 10.0, 0.1);
    for (size_t i = 1; i <= size_t(kIntervals); ++i) {
        // Each record within a few ms of its absolute deadline.
        const double off = double(times[i] - times[0]) - double(i) * 100000.0;
        EXPECT_LT(std::abs(off), 20000.0) << "record " << i;
    }
}

}  // namespace
}  // namespace simtest
