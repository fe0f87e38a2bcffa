// Every record of a scan through every way an adapter hands bytes to the
// host: pass-through (a UART), latency timers of 1 to 32 ms, adapters that
// flush after an idle line; at intervals from the shortest to a second;
// with 2- and 3-byte readings and every scan token; for a host that blocks
// in GetOneScan, one that polls GetNumScansInBuffer, and one that looks
// late. On a clean line each record comes out once, in order, at its own
// slot, and none is invented; only those the stop drains from the queue may
// be missing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "scan_session.h"

namespace q417test {
namespace {

using q417sim::Delivery;

constexpr double kShortest = 1.0 / 60;  // at 9600 baud: the conversion time

// The records a stop may leave in the queue: what arrived since the host
// last looked, what the adapter held, and what a record's end is held back
// for.
size_t undrained_bound(const ScanCase& c) {
    double holdS = 0.0;
    if (c.delivery.kind == Delivery::Kind::LatencyTimer) holdS = c.delivery.timerUs / 1e6;
    if (c.delivery.kind == Delivery::Kind::IdleFlush) {
        // A busy line fills the packet with records before it goes.
        const int recordBytes = c.wordCnt + ((c.token == 140 || c.token == 141) ? 1 : 0);
        holdS = (c.delivery.packetBytes / recordBytes + 1) * c.intervalS +
                c.delivery.idleChars * 1042e-6;
    }
    const double lookS = c.host.periodMs / 1000.0 + 0.01;
    return static_cast<size_t>(std::ceil((holdS + lookS) / c.intervalS)) + 2;
}

void expect_every_record(const ScanCase& c) {
    SCOPED_TRACE(c.describe());
    const ScanOutcome o = run_scan(c);
    if (std::getenv("Q417_SCAN_OUTCOMES") != nullptr) {
        std::printf("%s\n    %s\n", c.describe().c_str(), o.describe().c_str());
    }
    SCOPED_TRACE(o.describe());
    ASSERT_TRUE(o.signedOn);
    ASSERT_EQ(o.startStatus, 0);
    EXPECT_EQ(o.stopStatus, 0);
    EXPECT_GT(o.sent, static_cast<size_t>(c.seconds / c.intervalS) - 3);
    EXPECT_TRUE(o.inOrderPrefix);
    EXPECT_EQ(o.invented, 0u);
    EXPECT_EQ(o.lost, 0u);
    EXPECT_EQ(o.failures, 0u);
    EXPECT_LE(o.undelivered, undrained_bound(c));
    // Each record at its own slot, none counted lost.
    EXPECT_EQ(o.wrongSlots, 0u);
    EXPECT_EQ(o.lostReported, 0);
}

std::vector<Delivery> every_delivery() {
    std::vector<Delivery> d = {Delivery::passThrough()};
    for (int ms : {1, 2, 4, 8, 16, 32}) d.push_back(Delivery::latencyTimer(ms));
    for (int chars : {2, 4, 16}) d.push_back(Delivery::idleFlush(chars));
    d.push_back(Delivery::latencyTimer(16, 8));  // a small buffer fills inside records
    return d;
}

std::vector<Host> every_host() {
    return {Host::blocking(),  Host::polling(1), Host::polling(5), Host::polling(20),
            Host::polling(50), Host::late(150),  Host::late(500)};
}

// Each delivery against each host, at the shortest interval and at one that
// leaves the line silent between records for longer than any packet.
class EveryDelivery : public ::testing::TestWithParam<Delivery> {};

TEST_P(EveryDelivery, EveryHostGetsEveryRecordAtEachInterval) {
    for (double interval : {kShortest, 0.05, 0.25}) {
        for (const Host& host : every_host()) {
            ScanCase c;
            c.delivery = GetParam();
            c.intervalS = interval;
            c.host = host;
            c.seconds = interval < 0.1 ? 5.0 : 15.0;
            expect_every_record(c);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, EveryDelivery, ::testing::ValuesIn(every_delivery()),
                         [](const auto& info) {
                             std::string name = info.param.describe();
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// Word sizes and tokens change the record's length; a second's interval.
TEST(ScanRecordShapes, EveryTokenAndWordSizeThroughTheCommonAdapters) {
    for (const Delivery& d :
         {Delivery::passThrough(), Delivery::latencyTimer(1), Delivery::latencyTimer(16)}) {
        for (int wordCnt : {2, 3}) {
            for (int token : {137, 139, 140, 141}) {
                for (double interval : {kShortest, 1.0}) {
                    for (const Host& host : {Host::blocking(), Host::polling(5), Host::late(500)}) {
                        ScanCase c;
                        c.delivery = d;
                        c.wordCnt = wordCnt;
                        c.token = token;
                        c.intervalS = interval;
                        c.host = host;
                        c.seconds = interval < 0.1 ? 3.0 : 12.0;
                        expect_every_record(c);
                    }
                }
            }
        }
    }
}

// An instrument that sends a record late now and then makes the adapter
// flush a short packet among full ones: the reader must not take the full
// packets' spacing for a silence between records.
TEST(ScanRecordShapes, ARecordSentLateAmongFullPacketsChangesNothing) {
    for (const Delivery& d :
         {Delivery::idleFlush(16), Delivery::idleFlush(4), Delivery::latencyTimer(16)}) {
        for (uint64_t late : {40, 63, 83, 87, 91, 100}) {
            for (const Host& host : {Host::blocking(), Host::polling(5)}) {
                ScanCase c;
                c.delivery = d;
                c.host = host;
                c.seconds = 6.0;
                c.delayedRecordsUs = {{late, 10000}};
                expect_every_record(c);
            }
        }
    }
}

// A sender held up inside a record (a loaded machine running the
// simulator, a busy bus on the way) spreads the record's bytes over two or
// three runs with short silences between them. It is still one record,
// whole, where one was due.
TEST(ScanRecordShapes, ARecordHeldUpOnItsWayComesOutWhole) {
    const std::vector<std::vector<int64_t>> stalls = {
        {4700}, {0, 4700}, {2000, 2500}, {3000, 3000}};
    for (const Delivery& d :
         {Delivery::passThrough(), Delivery::latencyTimer(1), Delivery::latencyTimer(16)}) {
        for (double interval : {kShortest, 0.1}) {
            for (const Host& host : {Host::blocking(), Host::polling(5)}) {
                ScanCase c;
                c.delivery = d;
                c.intervalS = interval;
                c.host = host;
                c.seconds = interval < 0.1 ? 4.0 : 12.0;
                uint64_t record = 30;
                for (const auto& s : stalls) {
                    c.stalledRecordsUs[record] = s;
                    record += 10;
                }
                expect_every_record(c);
            }
        }
    }
}

// A latency timer whose period nearly matches the interval (or half of it)
// passes through the records slowly: for a hundred records or more each
// packet begins a byte or two into a record, as it would after a stray
// byte. On a clean line that is no reason to count the records differently.
TEST(ScanRecordShapes, ATimerNearlyInStepWithTheIntervalKeepsEveryRecord) {
    struct Near {
        int timerMs;
        int intervalTicks;  // of 1/4800 s
    };
    for (const Near& n : {Near{16, 77}, Near{16, 78}, Near{32, 154}, Near{8, 77}, Near{16, 154}}) {
        for (const Host& host : {Host::blocking(), Host::polling(5)}) {
            for (int64_t jitterUs : {0, 3000}) {
                ScanCase c;
                c.delivery = Delivery::latencyTimer(n.timerMs);
                c.delivery.jitterUs = jitterUs;
                c.intervalS = n.intervalTicks / 4800.0;
                c.host = host;
                c.seconds = 30.0;
                expect_every_record(c);
            }
        }
    }
}

}  // namespace
}  // namespace q417test
