// What the instrument answers, on its own: the protocol driven on a virtual
// clock, with no thread, no pty and no wall time, as a test transport would
// drive it.
#include "instrument_protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using q417sim::InstrumentProtocol;
using q417sim::InstrumentTrace;
using q417sim::TracePacket;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kCharUs = 1042;  // 9600 baud

class ProtocolOnAVirtualClock : public ::testing::Test {
  protected:
    ProtocolOnAVirtualClock() : proto(q417sim::SimOptions{}, &trace) { restart({}); }

    // A fresh instrument with these options, its clock at 0.
    void restart(const q417sim::SimOptions& options) {
        trace = InstrumentTrace{};
        proto = InstrumentProtocol(options, &trace);
        proto.start(0);
        proto.setLineTiming(kCharUs, false);
        clock = 0;
        lineFree = 0;
    }

    // The host's bytes, back to back from `at`; returns the last one's time.
    int64_t send(const Bytes& bytes, int64_t at) {
        for (uint8_t b : bytes) {
            at += kCharUs;
            proto.receive(b, at);
        }
        return at;
    }

    // Runs the protocol at each time it asks for until `until`, putting what
    // it queues on a line of its own, one character apart.
    Bytes run(int64_t until) {
        Bytes got;
        int64_t now = clock;
        while (now <= until) {
            const int64_t next = proto.service(now, true);
            while (const q417sim::OutputItem* item = proto.nextOutput()) {
                if (item->notBeforeUs > now) break;
                lineFree = std::max({lineFree, item->notBeforeUs, now});
                got.push_back(proto.takeByte(lineFree).value);
                lineFree += kCharUs;
            }
            const q417sim::OutputItem* item = proto.nextOutput();
            const int64_t due = item ? item->notBeforeUs : INT64_MAX;
            const int64_t wake = std::min(next, due);
            if (wake == INT64_MAX || wake > until) break;
            now = std::max(wake, now + 1);
        }
        clock = until;
        return got;
    }

    InstrumentTrace trace;
    InstrumentProtocol proto;
    int64_t clock = 0;
    int64_t lineFree = 0;
};

TEST_F(ProtocolOnAVirtualClock, AnswersALoneZeroWithThreeAtItsLineTime) {
    const int64_t in = send({0}, 0);
    EXPECT_EQ(run(in), Bytes{3});
    const auto all = trace.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].kind, "sync");
    EXPECT_EQ(all[0].lastUs, in);
    EXPECT_EQ(all[1].kind, "reply:0");
    EXPECT_EQ(all[1].firstUs, in);
}

TEST_F(ProtocolOnAVirtualClock, SaysWhenALoneByteHasWaitedLongEnough) {
    // A lone 1 is an echo test once the line has been quiet for the gap;
    // until then the protocol says when to look again, and queues nothing.
    const int64_t in = send({1}, 0);
    const int64_t next = proto.service(in, true);
    EXPECT_GT(next, in);
    EXPECT_LT(next, in + 10000);
    EXPECT_EQ(proto.nextOutput(), nullptr);
    EXPECT_EQ(proto.service(next, true), INT64_MAX);
    ASSERT_NE(proto.nextOutput(), nullptr);
    EXPECT_EQ(proto.nextOutput()->bytes, Bytes{1});
    EXPECT_EQ(proto.nextOutput()->kind, "reply:257");
}

TEST_F(ProtocolOnAVirtualClock, ConversionReplyWaitsForTheConversionTime) {
    const int64_t in = send({129, 1, 130}, 0);
    proto.service(in, true);
    const q417sim::OutputItem* item = proto.nextOutput();
    ASSERT_NE(item, nullptr);
    // 2 cycles of 160 subcycles at 19200 per second: 16.667 ms.
    EXPECT_EQ(item->notBeforeUs, in + 16667);
    EXPECT_EQ(item->bytes.size(), 4u);
    EXPECT_FALSE(item->record);
}

TEST_F(ProtocolOnAVirtualClock, ScanRecordsComeOnTheirScheduleAndAreMarkedAsRecords) {
    // The default interval: 4800 ticks at 4800 a second, one record a second.
    const int64_t in = send({137, 0, 137}, 0);
    EXPECT_EQ(run(in + 100), Bytes{137});
    EXPECT_EQ(proto.service(in + 100, true), in + 1000000);
    EXPECT_EQ(run(in + 3500000).size(), 3u * 3u);
    std::vector<int64_t> records;
    for (const TracePacket& p : trace.all())
        if (p.kind == "record") records.push_back(p.firstUs);
    EXPECT_EQ(records, (std::vector<int64_t>{in + 1000000, in + 2000000, in + 3000000}));
    q417sim::DeviceState s;
    proto.fillState(&s);
    EXPECT_TRUE(s.scanning);
    EXPECT_EQ(s.recordsSent, 3u);
}

// The scan timer runs off the instrument's own oscillator: a fast one (more
// ppm) shortens every interval, a slow one lengthens it, and the schedule
// keeps to it over many records without drifting off by rounding.
TEST_F(ProtocolOnAVirtualClock, ScanIntervalFollowsTheInstrumentsOwnClock) {
    constexpr int kRecords = 2000;
    for (const double ppm : {5000.0, -5000.0, 120.0, 0.0}) {
        SCOPED_TRACE(ppm);
        q417sim::SimOptions o;
        o.clockPpm = ppm;
        restart(o);
        const int64_t in = send({137, 0, 137}, 0);
        run(in + 100);
        // The default interval is one second.
        const double intervalUs = 1e6 * (1.0 - ppm / 1e6);
        run(in + int64_t(double(kRecords) * intervalUs) + 1000);
        std::vector<int64_t> records;
        for (const TracePacket& p : trace.all())
            if (p.kind == "record") records.push_back(p.firstUs);
        ASSERT_EQ(records.size(), size_t(kRecords));
        for (size_t i = 0; i < records.size(); ++i)
            ASSERT_NEAR(double(records[i] - in), double(i + 1) * intervalUs, 1.0) << "record " << i;
        const double spacingUs = double(records.back() - records.front()) / (kRecords - 1);
        EXPECT_NEAR(spacingUs, intervalUs, 0.01);
    }
}

// Only the scan timer follows the oscillator: a polled conversion still takes
// the converter's own time.
TEST_F(ProtocolOnAVirtualClock, ConversionTimeDoesNotFollowTheScanClock) {
    q417sim::SimOptions o;
    o.clockPpm = 5000;
    restart(o);
    const int64_t in = send({129, 1, 130}, 0);
    proto.service(in, true);
    ASSERT_NE(proto.nextOutput(), nullptr);
    EXPECT_EQ(proto.nextOutput()->notBeforeUs, in + 16667);
}

TEST_F(ProtocolOnAVirtualClock, DroppedOutputIsTracedAsLost) {
    send({134, 1, 135}, 0);
    proto.service(10000, true);
    ASSERT_NE(proto.nextOutput(), nullptr);
    proto.dropAllOutputs();
    EXPECT_EQ(proto.nextOutput(), nullptr);
    const auto all = trace.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].kind, "reply:134(lost)");
    EXPECT_EQ(all[1].lastUs, 0);
}

}  // namespace
