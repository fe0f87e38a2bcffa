// Scans on a line that adds stray bytes, and bytes the receiver gets with
// a line error or loses, through the memory backend.
//
// Where bytes reach the host within about two characters of leaving the
// line (a UART, an adapter in low-latency mode), a stray byte never becomes
// a reading: it costs at most two records, and the records after it are
// right. A byte received with a framing error, or a stretch of the stream
// the receiver lost bytes in, never makes a reading either, on any line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "scan_session.h"

namespace q417test {
namespace {

using q417sim::Delivery;

constexpr double kShortest = 1.0 / 60;

ScanOutcome run_and_report(const ScanCase& c) {
    const ScanOutcome o = run_scan(c);
    if (std::getenv("Q417_SCAN_OUTCOMES") != nullptr) {
        std::printf("%s\n    %s\n", c.describe().c_str(), o.describe().c_str());
    }
    return o;
}

// None of the records named (by index, with the byte hit in each) came out.
void expect_none_delivered(const ScanOutcome& o, const std::map<uint64_t, int>& hit) {
    for (int64_t k : o.deliveredRecords) EXPECT_EQ(hit.count(uint64_t(k)), 0u) << "record " << k;
}

struct PromptCase {
    Delivery delivery;
    double intervalS;
    double straysPerSecond;
    double seconds;
};

TEST(NoisyPromptLine, AStrayByteNeverBecomesAReadingAndCostsAtMostTwoRecords) {
    const PromptCase cases[] = {
        {Delivery::passThrough(), kShortest, 2.0, 60.0},
        {Delivery::passThrough(), 0.1, 2.0, 60.0},
        {Delivery::passThrough(), 1.0, 2.0, 200.0},
        {Delivery::latencyTimer(1), kShortest, 2.0, 60.0},
        {Delivery::latencyTimer(1), 0.1, 2.0, 60.0},
        {Delivery::latencyTimer(1), 1.0, 2.0, 200.0},
    };
    for (const PromptCase& p : cases) {
        for (const Host& host : {Host::blocking(), Host::polling(1), Host::polling(5)}) {
            for (uint64_t seed : {1, 2}) {
                ScanCase c;
                c.delivery = p.delivery;
                c.intervalS = p.intervalS;
                c.host = host;
                c.seconds = p.seconds;
                c.straysPerSecond = p.straysPerSecond;
                c.seed = seed;
                SCOPED_TRACE(c.describe());
                const ScanOutcome o = run_and_report(c);
                SCOPED_TRACE(o.describe());
                ASSERT_EQ(o.startStatus, 0);
                EXPECT_EQ(o.stopStatus, 0);
                ASSERT_GT(o.strays, p.seconds * p.straysPerSecond / 2);
                EXPECT_EQ(o.invented, 0u);
                EXPECT_LE(o.lost, 2 * o.strays);
            }
        }
    }
}

// Behind an adapter that holds bytes for longer than the line is silent
// between records, a reading is counted off and a stray byte shifts the
// count: that is the cost the README states. The clean records before the
// first stray still come out right.
TEST(NoisyBunchedLine, RecordsBeforeTheFirstStrayAreRight) {
    ScanCase c;
    c.delivery = Delivery::latencyTimer(16);
    c.host = Host::polling(5);
    c.seconds = 30.0;
    c.straysPerSecond = 0.1;
    const ScanOutcome o = run_and_report(c);
    ASSERT_EQ(o.startStatus, 0);
    ASSERT_GT(o.strays, 0u);
    ASSERT_FALSE(o.deliveredRecords.empty());
    EXPECT_EQ(o.deliveredRecords[0], 0);
    for (size_t i = 1; i < o.deliveredRecords.size() && o.deliveredRecords[i] >= 0; ++i) {
        EXPECT_EQ(o.deliveredRecords[i], o.deliveredRecords[i - 1] + 1) << i;
    }
}

// Behind a 16 ms timer the count is put right some records after a stray
// byte shifted it. A second stray soon after (just before or just after the
// count was put right, while the timer passes through the records or not)
// shifts it again, and it is put right again: the readings come right and
// stay right.
TEST(NoisyBunchedLine, TheCountComesBackInStepAfterStraysCloseTogether) {
    for (const Host& host : {Host::blocking(), Host::polling(5)}) {
        for (uint64_t apart = 8; apart <= 30; apart += 2) {
            ScanCase c;
            c.delivery = Delivery::latencyTimer(16);
            c.host = host;
            c.seconds = 15.0;
            const auto midSilenceUs = static_cast<int64_t>(c.intervalS * 1e6 / 2);
            c.straysAfterRecordsUs = {{300, midSilenceUs}, {300 + apart, midSilenceUs}};
            SCOPED_TRACE(c.describe() + ", strays " + std::to_string(apart) + " records apart");
            const ScanOutcome o = run_and_report(c);
            SCOPED_TRACE(o.describe());
            ASSERT_EQ(o.startStatus, 0);
            ASSERT_EQ(o.strays, 2u);
            // From the 500th record on, every reading is right and in order,
            // up to those the stop drains.
            const std::vector<int64_t>& got = o.deliveredRecords;
            const auto first =
                std::find_if(got.begin(), got.end(), [](int64_t k) { return k >= 500; });
            ASSERT_NE(first, got.end()) << "no record from the 500th on came out";
            for (auto it = first + 1; it != got.end(); ++it) {
                ASSERT_EQ(*it, *(it - 1) + 1) << "reading " << (it - got.begin());
            }
            EXPECT_GE(got.back() + 25, static_cast<int64_t>(o.sent));
        }
    }
}

// A record with a byte the receiver got with a framing error, or one that
// spans bytes the receiver lost, is never a reading; the records around it
// are, on every line. Marked by the port itself (POSIX) or reported in the
// error mask for what arrived since the last look (Windows).
TEST(LineErrors, ARecordWithABadOrLostByteIsNeverAReading) {
    const std::vector<Delivery> deliveries = {Delivery::passThrough(), Delivery::latencyTimer(1),
                                              Delivery::latencyTimer(16)};
    for (const Delivery& d : deliveries) {
        for (bool maskOnly : {false, true}) {
            for (double interval : {kShortest, 0.1}) {
                for (const Host& host : {Host::blocking(), Host::polling(5)}) {
                    ScanCase c;
                    c.delivery = d;
                    c.intervalS = interval;
                    c.host = host;
                    c.seconds = 4.0;
                    c.errorsInMaskOnly = maskOnly;
                    // Records of the settle delay and of the stream, the first
                    // byte and others.
                    c.garbledRecordBytes = {{5, 0}, {20, 1}, {35, 2}};
                    SCOPED_TRACE(c.describe() + (maskOnly ? ", errors in the mask" : ""));
                    const ScanOutcome o = run_and_report(c);
                    SCOPED_TRACE(o.describe());
                    ASSERT_EQ(o.startStatus, 0);
                    EXPECT_EQ(o.invented, 0u);
                    expect_none_delivered(o, c.garbledRecordBytes);
                    // Every other record of the prompt lines still comes out;
                    // the adapter may cost its neighbours with them.
                    if (d.kind == Delivery::Kind::PassThrough && !maskOnly) {
                        EXPECT_EQ(o.lost, c.garbledRecordBytes.size());
                    } else {
                        EXPECT_LE(o.lost, 3 * c.garbledRecordBytes.size());
                    }
                }
            }
        }
    }
}

TEST(LineErrors, ALostByteNeverMakesAReadingOfTwoRecords) {
    for (const Delivery& d : {Delivery::passThrough(), Delivery::latencyTimer(1)}) {
        for (double interval : {kShortest, 0.1}) {
            for (const Host& host : {Host::blocking(), Host::polling(5)}) {
                ScanCase c;
                c.delivery = d;
                c.intervalS = interval;
                c.host = host;
                c.seconds = 4.0;
                c.lostRecordBytes = {{7, 0}, {22, 2}, {37, 1}};
                SCOPED_TRACE(c.describe());
                const ScanOutcome o = run_and_report(c);
                SCOPED_TRACE(o.describe());
                ASSERT_EQ(o.startStatus, 0);
                EXPECT_EQ(o.invented, 0u);
                expect_none_delivered(o, c.lostRecordBytes);
                EXPECT_LE(o.lost, 2 * c.lostRecordBytes.size());
            }
        }
    }
}

// Scans with stray bytes at set places, through deliveries that show the
// silences between records at a quarter second and a second, for a host
// that blocks and one that polls: none of the strays becomes a reading.
struct StrayPlacement {
    std::string name;
    std::function<std::multimap<uint64_t, int64_t>(double intervalS)> straysAfterRecordsUs;
    size_t strays;
    size_t mostLost;
};

void expect_no_stray_reading(const StrayPlacement& placement) {
    const Delivery deliveries[] = {Delivery::latencyTimer(16), Delivery::latencyTimer(8),
                                   Delivery::passThrough()};
    for (const Delivery& d : deliveries) {
        for (double interval : {0.25, 1.0}) {
            for (const Host& host : {Host::blocking(), Host::polling(5)}) {
                ScanCase c;
                c.delivery = d;
                c.intervalS = interval;
                c.host = host;
                c.seconds = 12 * interval;
                c.straysAfterRecordsUs = placement.straysAfterRecordsUs(interval);
                SCOPED_TRACE(c.describe() + ", " + placement.name);
                const ScanOutcome o = run_and_report(c);
                SCOPED_TRACE(o.describe());
                ASSERT_EQ(o.startStatus, 0);
                EXPECT_EQ(o.strays, placement.strays);
                EXPECT_EQ(o.invented, 0u);
                EXPECT_LE(o.lost, placement.mostLost);
            }
        }
    }
}

// Where the silence between records can be proven, a stray byte anywhere
// between two records, in a record's packet or in a packet of its own, is
// dropped: just after a record, just before one, and far from both.
TEST(NoisyAdapterLine, AStrayByteBesideARecordIsNeverAReading) {
    struct Where {
        const char* name;
        double fraction;  // of the interval after a record was due ...
        int64_t plusUs;   // ... and this much more
    };
    const Where places[] = {{"just after a record", 0.0, 5900},
                            {"in the packet after", 0.0, 20000},
                            {"mid-interval", 0.5, 0},
                            {"a packet before the next", 1.0, -20000},
                            {"an eighth before the next", 0.875, 0},
                            {"just before the next", 1.0, -2000}};
    for (const Where& w : places) {
        expect_no_stray_reading(
            {std::string("a stray byte ") + w.name,
             [&w](double interval) {
                 const auto afterUs = static_cast<int64_t>(w.fraction * interval * 1e6) + w.plusUs;
                 return std::multimap<uint64_t, int64_t>{{3, afterUs}, {6, afterUs}};
             },
             2, 4});
    }
}

// Stray bytes that come a packet or more apart are parts of no record, even
// where together they make a record's size and the first came near a record's
// time: a record's first byte comes within a packet spacing of its time.
TEST(NoisyAdapterLine, StrayBytesSpreadOverSeveralPacketsAreNoRecord) {
    // After the fifth record: one alone, then three that make a record's
    // three bytes over three deliveries.
    expect_no_stray_reading({"four stray bytes over 130 ms",
                             [](double) {
                                 return std::multimap<uint64_t, int64_t>{
                                     {4, 86000}, {4, 133000}, {4, 197000}, {4, 212000}};
                             },
                             4, 2});
}

}  // namespace
}  // namespace q417test
