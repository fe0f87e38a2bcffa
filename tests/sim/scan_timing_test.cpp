// The scan stream keeps to its programmed interval over a long run, at the
// line speed, and to the instrument's own clock when that is off.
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

// The mean spacing of a run of times by least squares: late wake-ups of a
// loaded machine move single times, hardly the slope.
double meanSpacing(const std::vector<int64_t>& times) {
    const double n = double(times.size());
    double sumI = 0, sumT = 0, sumII = 0, sumIT = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        const double t = double(times[i] - times[0]);
        sumI += double(i);
        sumT += t;
        sumII += double(i) * double(i);
        sumIT += double(i) * t;
    }
    return (n * sumIT - sumI * sumT) / (n * sumII - sumI * sumI);
}

struct ClockCase {
    const char* name;
    double ppm;
};

void PrintTo(const ClockCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanClockTest : public SimTest, public ::testing::WithParamInterface<ClockCase> {};

// With its oscillator off by some ppm, the instrument's records come that
// much more (fast) or less (slow) often than programmed, as the line times
// of the trace show over many records.
TEST_P(ScanClockTest, RecordsComeAtTheIntervalOfTheInstrumentsOwnClock) {
    q417sim::SimOptions o = fast();
    o.pacing = true;
    o.clockPpm = GetParam().ppm;
    startSim(o, B9600);
    signOn(95);  // 96 ticks at 4800 per second: 20 ms
    ASSERT_EQ(host.exchange(packet(139, 0), 1), Bytes{139});
    constexpr size_t kRecords = 250;
    auto recordTimes = [&] {
        std::vector<int64_t> times;
        for (const auto& p : sim->trace())
            if (p.kind == "record" && p.lastUs > 0) times.push_back(p.firstUs);
        return times;
    };
    ASSERT_TRUE(sim->waitUntil([&] { return recordTimes().size() >= kRecords; }, 30000));
    host.sendPacket(138, 0);
    std::vector<int64_t> times = recordTimes();
    times.resize(kRecords);
    const double expectedUs = 20000.0 * (1.0 - GetParam().ppm / 1e6);
    // 5000 ppm move the spacing by 100 us; it is measured to within 10.
    EXPECT_NEAR(meanSpacing(times), expectedUs, 10.0);
    const double spanUs = double(times.back() - times.front());
    EXPECT_NEAR(spanUs, double(kRecords - 1) * expectedUs, 20000.0);
}

INSTANTIATE_TEST_SUITE_P(Oscillators, ScanClockTest,
                         ::testing::Values(ClockCase{"Fast5000ppm", 5000.0},
                                           ClockCase{"Slow5000ppm", -5000.0},
                                           ClockCase{"Exact", 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest
