// Continuous scanning: start tokens, the record reader, queue counts and
// overflow, the stop and its drain, and the scan-interval check.
#include "lib_fixture.h"

namespace q417test {
namespace {

using Dir = q417sim::TracePacket::Dir;

// Adds two helpers to ApiTest: a sign-on with a chosen scan interval, and a way to freeze the
// record stream so that a test can compare exact byte counts with what the library reports.
class ScanningTest : public ApiTest {
  protected:
    // Signs on with the given scan interval loaded into the instrument.
    void signOnWithInterval(double seconds, uint8_t debugLevel = 0) {
        // The interval has to be in the record before signOn, because sign-on is what sends it to
        // the instrument.
        rec.scanInterval = seconds;
        signOn(debugLevel);
        // A full sign-on leaves pollMode at 1, so clearing it earlier would be undone. With 0,
        // readings are taken from the stream and no conversion command is sent.
        rec.pollMode = 0;
    }

    // Stops the stream at the instrument's end and waits until every record
    // it produced has gone out; returns the bytes of those records.
    size_t silenceAndSettle() {
        sim().setSilent(true);
        EXPECT_TRUE(sim().waitUntil(
            [&] {
                // A negative lastUs marks a packet whose last byte has not gone out yet, so the
                // wait ends only when no such packet is left.
                for (const auto& p : sim().trace())
                    if (p.dir == Dir::SimToHost && p.lastUs < 0) return false;
                return true;
            },
            3000));
        size_t bytes = 0;
        // This counts bytes that left the instrument, which may not have reached the host's queue
        // yet. Callers therefore still poll GetNumScansInBuffer before comparing.
        for (const Bytes& b : packetsOf(Dir::SimToHost, "record")) bytes += b.size();
        return bytes;
    }
};

TEST_F(ScanningTest, StartWaitsOneIntervalAndASecondAfterTheEcho) {
    signOnWithInterval(1.0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    // The 1.0 s interval plus the fixed second gives 2000 ms; one millisecond is allowed for
    // rounding.
    EXPECT_GE(elapsed_ms(start), 2000 - 1);  // whole-millisecond deadlines
    EXPECT_EQ(sim().hostBytes(), packet(139, 0));
    EXPECT_TRUE(sim().state().scanning);
    EXPECT_EQ(sim().state().scanToken, 139);
}

// One start token with the record size it selects and the status a missing record then gives.
struct TokenCase {
    int32_t token;
    unsigned scanWords;
    int16_t lateStatus;  // a record that never comes: -1 while firstScan is 1
};

class StartToken : public ScanningTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(StartToken, SetsRecordSizeAndFirstScanEvenWhenTheEchoFails) {
    signOnWithInterval(1.0, 1);
    // With no echo StartScanning returns 2, yet the checks below find the record size and
    // firstScan already set from the token.
    sim().setSilent(true);
    EXPECT_EQ(lib.StartScanning(GetParam().token, 5), 2);
    EXPECT_EQ(sim().hostBytes(), packet(GetParam().token, 5));
    // GetOneScan's wait follows scanInterval, so zero keeps the wait for the missing record short.
    rec.scanInterval = 0.0;
    EXPECT_EQ(lib.GetOneScan(), GetParam().lateStatus);
    ASSERT_TRUE(lib.unload());
    const std::string text = debugText();
    EXPECT_NE(text.find("\nStartScanning()-> wait for scanToken echo error. returning 2 "),
              std::string::npos);
    // The debug line is the only place here where the record size shows: Received is 0 because the
    // instrument is silent, and ScanWords is 3 or 4 depending on the token.
    const std::string line =
        "\nGetOneScan()-> Received(0) < ScanWords(" + std::to_string(GetParam().scanWords) + ")";
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

// Tokens 137 and 140 set firstScan, 140 and 141 select the fourth byte. 200 is none of the four
// and behaves like 139.
INSTANTIATE_TEST_SUITE_P(Tokens, StartToken,
                         ::testing::Values(TokenCase{137, 3, -1}, TokenCase{139, 3, 1},
                                           TokenCase{140, 4, -1}, TokenCase{141, 4, 1},
                                           TokenCase{200, 3, 1}),
                         [](const auto& info) {
                             return "token" + std::to_string(info.param.token);
                         });

TEST_F(ScanningTest, StopAndLaterStartsWithoutTheFlagKeepFirstScan) {
    signOnWithInterval(1.0);
    sim().setSilent(true);
    EXPECT_EQ(lib.StartScanning(137, 0), 2);  // firstScan set, although no echo came
    EXPECT_EQ(lib.StopScanning(), 1);
    EXPECT_EQ(lib.StartScanning(139, 0), 2);
    EXPECT_EQ(lib.StartScanning(141, 0), 2);
    rec.scanInterval = 0.0;
    // Still waiting for a first record: a late one is -1, not 1.
    EXPECT_EQ(lib.GetOneScan(), -1);
    // Each start sends its packet although the one before failed, and the stop sends 138 in
    // between.
    EXPECT_EQ(sim().hostBytes(),
              concat({packet(137, 0), packet(138, 0), packet(139, 0), packet(141, 0)}));
}

TEST_F(ScanningTest, TokenAboveAByteNeverMatchesItsEcho) {
    signOnWithInterval(1.0, 1);
    // 256 + 139 is 395, or 0x18B. Only the low byte 0x8B goes out and comes back, and 139 is not
    // equal to 395, so the result is 1 (wrong echo) and not 2 (no echo).
    EXPECT_EQ(lib.StartScanning(256 + 139, 0), 1);
    EXPECT_EQ(sim().hostBytes(), packet(139, 0));
    ASSERT_TRUE(lib.unload());
    EXPECT_NE(
        debugText().find(
            "\nStartScanning()-> get echoed start scan token error.cbuf[0] = 8B returning 1 "),
        std::string::npos);
}

TEST_F(ScanningTest, RecordsWithTheExtraByteDecodeFromTheirFirstThree) {
    signOnWithInterval(0.05);
    sim().setZeroCount(332340);  // 0x34 0x12 0x05
    rec.scanInterval = 0.0;
    ASSERT_EQ(lib.StartScanning(140, 0), 0);
    // Reading several records in a row shows that the fourth byte is consumed too; if it stayed
    // queued, the second record would start one byte early and decode to another count.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(lib.GetOneScan(), 0);
        EXPECT_EQ(rec.lastCount, 332340);
    }
    const std::vector<Bytes> records = packetsOf(Dir::SimToHost, "record");
    ASSERT_GE(records.size(), 5u);
    EXPECT_EQ(records[0].size(), 4u);
    EXPECT_EQ(Bytes(records[0].begin(), records[0].begin() + 3), (Bytes{0x34, 0x12, 0x05}));
}

TEST_F(ScanningTest, SixteenBitRecords) {
    // Instrument and record must agree on two-byte readings, so both are set before the sign-on.
    sim().setWordSize(2);
    rec.wordCnt = 2;
    signOnWithInterval(0.05);
    sim().setZeroCount(4660);
    rec.scanInterval = 0.0;
    ASSERT_EQ(lib.StartScanning(141, 0), 0);  // 3-byte records: 0x34 0x12 and the extra
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(lib.GetOneScan(), 0);
        EXPECT_EQ(rec.lastCount, 4660);
    }
}

TEST_F(ScanningTest, LateFirstRecordIsMinusOneThenLateRecordsAreOne) {
    // The first record is due 2.5 s after the start, while StartScanning returns after about one
    // second, so a read with no interval to wait for gives up first.
    signOnWithInterval(2.5);
    rec.scanInterval = 0.0;  // settle one second; records come every 2.5 s
    ASSERT_EQ(lib.StartScanning(137, 0), 0);
    EXPECT_EQ(lib.GetOneScan(), -1);
    // The longer interval lets the read last until the record arrives. That success ends the
    // first-record state, which is why the next late record gives 1.
    rec.scanInterval = 2.5;
    ASSERT_EQ(lib.GetOneScan(), 0);
    EXPECT_EQ(rec.lastCount, 100);
    rec.scanInterval = 0.0;
    EXPECT_EQ(lib.GetOneScan(), 1);
    EXPECT_EQ(lib.GetConversion(), 1);
}

TEST_F(ScanningTest, ReadingsFromTheStreamFeedTheAverage) {
    signOnWithInterval(0.02);
    rec.scanInterval = 0.0;
    rec.avgCount = 2;
    rec.offsetCount = 0;
    rec.gain = 1.0;
    sim().setZeroCount(1234);
    ASSERT_EQ(lib.ClearVoltageArray(), 0);
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    ASSERT_EQ(lib.GetVoltage(), 0);
    // With offset 0 and gain 1.0, a steady count of 1234 comes out as 2468.0, twice the count.
    EXPECT_EQ(double(rec.millivolts), 2468.0);
    ASSERT_EQ(lib.GetOneScan(), 0);
    lib.Gconv();
    EXPECT_EQ(double(rec.millivolts), 2468.0);
    EXPECT_TRUE(packetsOf(Dir::HostToSim, "conversion").empty());
}

TEST_F(ScanningTest, QueuedReadingsAreCountedInWordCntGroups) {
    signOnWithInterval(0.2);
    rec.scanInterval = 0.0;
    rec.scanStatus = 0;
    EXPECT_EQ(lib.GetNumScansInBuffer(), 0);
    ASSERT_EQ(lib.StartScanning(140, 0), 0);  // 4-byte records, counted in threes
    const size_t bytes = silenceAndSettle();
    ASSERT_GE(bytes, 8u);
    // The count divides bytes by wordCnt, not by the record size: three 4-byte records are 12
    // bytes and count as 4.
    const int32_t expected = static_cast<int32_t>(bytes / 3);
    // The poll allows for bytes still on their way; the equality after it rules out a count that
    // is too high.
    EXPECT_TRUE(eventually([&] { return lib.GetNumScansInBuffer() >= expected; }, 2000));
    EXPECT_EQ(lib.GetNumScansInBuffer(), expected);
    EXPECT_EQ(rec.scanStatus, 0);
}

TEST_F(ScanningTest, RecordReaderRefusesANearlyFullQueue) {
    signOnWithInterval(0.05);
    rec.scanInterval = 0.0;
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    const size_t bytes = silenceAndSettle();
    ASSERT_GE(bytes, 6u);
    const int32_t readings = static_cast<int32_t>(bytes / 3);
    ASSERT_TRUE(eventually([&] { return lib.GetNumScansInBuffer() >= readings; }, 2000));

    // More than inQueueSize - 10 bytes waiting: nothing is read.
    rec.inQueueSize = static_cast<int32_t>(bytes) + 9;
    // An impossible count, so any write by the refused read would show.
    rec.lastCount = -5;
    EXPECT_EQ(lib.GetOneScan(), 2);
    EXPECT_EQ(rec.lastCount, -5);
    EXPECT_EQ(lib.GetNumScansInBuffer(), readings);
    // Exactly inQueueSize - 10: the record is read.
    rec.inQueueSize = static_cast<int32_t>(bytes) + 10;
    EXPECT_EQ(lib.GetOneScan(), 0);
    EXPECT_EQ(rec.lastCount, 100);
    EXPECT_EQ(lib.GetNumScansInBuffer(), readings - 1);
}

TEST_F(ScanningTest, FloodedQueueIsReportedAsOverflow) {
    signOnWithInterval(0.05);
    rec.scanInterval = 0.0;
    rec.scanStatus = 0;
    sim().setFloodScan(true);
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    ASSERT_TRUE(eventually([&] { return lib.GetNumScansInBuffer() == -1; }, 5000));
    EXPECT_EQ(rec.scanStatus, 3);
    // Cleared so that the second call has to report the overflow by itself.
    rec.scanStatus = 0;
    EXPECT_EQ(lib.GetNumScansInBuffer(), -1);  // nothing was read or purged
    EXPECT_EQ(rec.scanStatus, 3);
}

TEST_F(ScanningTest, StopDrainsTheQueueAndWantsTheEchoLast) {
    signOnWithInterval(0.02);
    rec.scanInterval = 0.0;
    // Records pile up during the one-second settle, so the stop has a queue to drain before it
    // reaches the echo.
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    sim().clearTrace();
    EXPECT_EQ(lib.StopScanning(), 0);
    EXPECT_EQ(sim().hostBytes(), packet(138, 0));
    EXPECT_FALSE(sim().state().scanning);
    EXPECT_EQ(lib.GetNumScansInBuffer(), 0);
}

TEST_F(ScanningTest, StopWithoutTheEchoLastFails) {
    signOnWithInterval(0.02);
    rec.scanInterval = 0.0;
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    // The reply to 138 now begins with 0x55, so the last byte drained is not the echo. The stop
    // fails, but the queue is still emptied.
    sim().setWrongFirstByte(138, 0x55);
    EXPECT_EQ(lib.StopScanning(), 1);
    EXPECT_EQ(lib.GetNumScansInBuffer(), 0);
}

TEST_F(ScanningTest, StopWithNothingArrivingFails) {
    signOn();
    sim().setSilent(true);
    EXPECT_EQ(lib.StopScanning(), 1);
    EXPECT_EQ(sim().hostBytes(), packet(138, 0));
}

TEST_F(ScanningTest, ScanTimeBoundsAtTheDefaults) {
    signOn();
    // Both bounds are inclusive: 80 ticks of 1/4800 s is about 0.0167 s, and 65535 ticks about
    // 13.65 s. The values 0.01 and 14.0 fall just outside.
    struct {
        double requested;
        int16_t status;
        double rewritten;
    } cases[] = {{1.0, 0, 1.0},
                 {0.01, 1, 0.01},
                 {14.0, 1, 14.0},
                 {65535.0 / 4800.0, 0, 65535.0 / 4800.0},
                 {80.0 / 4800.0, 0, 80.0 / 4800.0}};
    for (const auto& c : cases) {
        // Reset for each case, because an accepted request is stored in scanInterval and a refused
        // one must leave the 0.5 alone.
        rec.scanInterval = 0.5;
        double requested = c.requested, maxOut = 0, minOut = 0;
        EXPECT_EQ(lib.CheckScanTime(&requested, &maxOut, &minOut), c.status) << c.requested;
        EXPECT_DOUBLE_EQ(requested, c.rewritten);
        EXPECT_EQ(maxOut, 65535.0 / 4800.0);
        EXPECT_DOUBLE_EQ(minOut, 80.0 / 4800.0);
        EXPECT_EQ(double(rec.scanInterval), c.status == 0 ? requested : 0.5);
    }
    EXPECT_TRUE(sim().hostBytes().empty());
}

TEST_F(ScanningTest, ScanTimeAtTheSlowestLineIsBoundByTransmission) {
    rec.baudCode = 5;
    rec.convCycles = 0;
    signOn();
    double requested = 0.0, maxOut = 0, minOut = 0;
    EXPECT_EQ(lib.CheckScanTime(&requested, &maxOut, &minOut), 1);
    // The tick here is 1/150 s, so the longest interval grows to about 436.9 s.
    EXPECT_EQ(maxOut, 65535.0 / 150.0);
    // 32 x 3 characters of 1/960 s: 0.1 s, 15 ticks of 1/150 s.
    EXPECT_DOUBLE_EQ(minOut, 15.0 / 150.0);
    // Even a refused request is rewritten to whole ticks, with one tick as the least: 0.0 becomes
    // 1/150 s.
    EXPECT_DOUBLE_EQ(requested, 1.0 / 150.0);
}

TEST_F(ScanningTest, ScanTimeNeedsTheTimingOfASignOn) {
    // No sign-on has run, so there is no tick to work with: the call returns 1 and the request
    // stays as it was.
    double requested = 1.0, maxOut = -1, minOut = -1;
    EXPECT_EQ(lib.CheckScanTime(&requested, &maxOut, &minOut), 1);
    EXPECT_EQ(requested, 1.0);
    EXPECT_EQ(lib.CheckScanTime(nullptr, &maxOut, &minOut), 1);
}

TEST_F(ScanningTest, RemFromBufferChangesNothing) {
    signOn();
    const DeviceParams before = rec;
    lib.RemFromBuffer(5);
    lib.RemFromBuffer(-1);
    // Comparing the whole record catches a change to any field, for a positive and a negative
    // argument alike.
    EXPECT_EQ(std::memcmp(&before, &rec, sizeof rec), 0);
    EXPECT_TRUE(sim().hostBytes().empty());
}

}  // namespace
}  // namespace q417test
