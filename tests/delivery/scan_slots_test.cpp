// Every scan record at its true slot (GetScanSlot): on a line with stray
// bytes, through the deliveries whose timing shows where records end, with
// the instrument's clock up to half a percent off the host's, for an hour of
// virtual time a case; a record lost at the start; and the first records of
// a scan started without the settle delay, handed on as promptly as later
// ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "q417link.h"
#include "scan_session.h"

namespace q417test {
namespace {

using q417sim::Delivery;

constexpr double kShortest = 1.0 / 60;
constexpr double kHour = 3600.0;
// A crystal some hundred ppm off, a ceramic resonator up to half a percent.
constexpr double kClocks[] = {-5000.0, -300.0, 0.0, 300.0, 5000.0};

// Readings after one the instrument never sent that may carry a wrong slot.
constexpr size_t kSlotsPerInvented = 4;

struct Regime {
    Delivery delivery;
    std::vector<double> intervals;
};

void PrintTo(const Regime& r, std::ostream* os) {
    *os << r.delivery.describe();
}

std::string name_of(const Delivery& d) {
    std::string s = d.describe();
    for (char& ch : s) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return s;
}

// Where the silences between records show through the delivery: every
// reading is at its record's slot, and the records counted lost are those
// that never came.
class TimingTells : public ::testing::TestWithParam<Regime> {};

TEST_P(TimingTells, EveryReadingAtItsRecordsSlotForAnHourOfStrayBytes) {
    for (double interval : GetParam().intervals) {
        for (const Host& host : {Host::blocking(), Host::polling(5)}) {
            for (double ppm : kClocks) {
                ScanCase c;
                c.delivery = GetParam().delivery;
                c.intervalS = interval;
                c.host = host;
                c.seconds = kHour;
                c.straysPerSecond = 1.0;
                c.clockPpm = ppm;
                c.seed = 417 + static_cast<uint64_t>(ppm + 10000);
                SCOPED_TRACE(c.describe());
                const ScanOutcome o = run_scan(c);
                SCOPED_TRACE(o.describe());
                ASSERT_EQ(o.startStatus, 0);
                ASSERT_GT(o.strays, static_cast<size_t>(kHour / 2));
                // Now and then behind an adapter a stray byte and the bytes
                // of a record come as one: a reading the instrument never
                // sent takes a record's slot, and the count yields to the
                // timing within a few records.
                ASSERT_LE(o.invented * 1000, o.strays);
                EXPECT_LE(o.wrongSlots, kSlotsPerInvented * o.invented);
                const int64_t invented = static_cast<int64_t>(o.invented);
                EXPECT_LE(o.lostReported, static_cast<int64_t>(o.lost) + invented);
                EXPECT_GE(o.lostReported, static_cast<int64_t>(o.lost) - invented);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, TimingTells,
    ::testing::Values(Regime{Delivery::passThrough(), {kShortest, 0.05, 0.1, 1.0}},
                      Regime{Delivery::latencyTimer(1), {kShortest, 0.05, 0.1, 1.0}},
                      Regime{Delivery::latencyTimer(2), {kShortest, 0.1, 1.0}},
                      Regime{Delivery::latencyTimer(4), {0.05, 0.1, 1.0}},
                      Regime{Delivery::latencyTimer(8), {0.05, 0.1}},
                      Regime{Delivery::latencyTimer(16), {0.1}}),
    [](const ::testing::TestParamInfo<Regime>& info) { return name_of(info.param.delivery); });

// On a clean line the count alone is right, whatever the delivery hides:
// each record at its slot, none lost, for an hour at every clock.
TEST(CleanLine, EveryRecordAtItsSlotForAnHourThroughEveryDelivery) {
    const Delivery deliveries[] = {Delivery::passThrough(),    Delivery::latencyTimer(4),
                                   Delivery::latencyTimer(16), Delivery::latencyTimer(32),
                                   Delivery::idleFlush(4),     Delivery::idleFlush(16)};
    for (const Delivery& d : deliveries) {
        for (double interval : {kShortest, 0.1, 1.0}) {
            for (double ppm : {-5000.0, 5000.0}) {
                ScanCase c;
                c.delivery = d;
                c.intervalS = interval;
                c.host = Host::polling(5);
                c.seconds = kHour;
                c.clockPpm = ppm;
                SCOPED_TRACE(c.describe());
                const ScanOutcome o = run_scan(c);
                SCOPED_TRACE(o.describe());
                ASSERT_EQ(o.startStatus, 0);
                EXPECT_TRUE(o.inOrderPrefix);
                EXPECT_EQ(o.wrongSlots, 0u);
                EXPECT_EQ(o.lostReported, 0);
            }
        }
    }
}

// The first records the instrument sends may be the ones a stray byte or a
// line error spoils: the first reading is then not slot 0, and those before
// it are counted lost.
TEST(FirstRecords, ADroppedFirstRecordLeavesItsSlotEmpty) {
    const Delivery deliveries[] = {Delivery::passThrough(), Delivery::latencyTimer(1),
                                   Delivery::latencyTimer(16)};
    for (const Delivery& d : deliveries) {
        for (const bool now : {false, true}) {
            for (const int spoiled : {1, 2}) {
                ScanCase c;
                c.delivery = d;
                c.intervalS = 0.1;
                c.seconds = 3.0;
                c.startNow = now;
                for (int k = 0; k < spoiled; ++k) c.garbledRecordBytes[uint64_t(k)] = 1;
                SCOPED_TRACE(c.describe() + ", " + std::to_string(spoiled) + " spoiled");
                const ScanOutcome o = run_scan(c);
                SCOPED_TRACE(o.describe());
                ASSERT_EQ(o.startStatus, 0);
                ASSERT_FALSE(o.slots.empty());
                EXPECT_EQ(o.deliveredRecords.front(), spoiled);
                EXPECT_EQ(o.slots.front(), spoiled);
                EXPECT_EQ(o.wrongSlots, 0u);
                EXPECT_EQ(o.lostReported, spoiled);
            }
        }
    }
}

// Without the settle delay, a record of the scan's first second reaches a
// host that blocks in GetOneScan as soon as later ones do: on a UART line
// within a few character times of its last byte. The classic start hands the
// first second's records on together at its end.
TEST(FirstRecords, WithoutTheSettleDelayTheFirstSecondIsAsPromptAsTheRest) {
    for (const double interval : {kShortest, 0.1}) {
        for (const bool now : {true, false}) {
            ScanCase c;
            c.delivery = Delivery::passThrough();
            c.intervalS = interval;
            c.seconds = 6.0;
            c.startNow = now;
            SCOPED_TRACE(c.describe() + (now ? ", StartScanningNow" : ", StartScanning"));
            const ScanOutcome o = run_scan(c);
            SCOPED_TRACE(o.describe());
            ASSERT_EQ(o.startStatus, 0);
            ASSERT_GT(o.latencyUs.size(), 20u);
            const int64_t startUs = o.recordLineUs.front();
            int64_t firstSecond = 0, later = 0;
            for (size_t i = 0; i < o.latencyUs.size(); ++i) {
                int64_t& worst = o.recordLineUs[i] - startUs < 1000000 ? firstSecond : later;
                worst = std::max(worst, o.latencyUs[i]);
            }
            const int64_t charUs = 1042;
            EXPECT_LE(later, 5 * charUs);
            if (now) {
                EXPECT_LE(firstSecond, later + charUs);
            } else {
                EXPECT_GT(firstSecond, 900000);
            }
        }
    }
}

}  // namespace
}  // namespace q417test
