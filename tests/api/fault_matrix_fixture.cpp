// How one case of the fault matrix runs: the instrument and the record
// brought to where the operation starts, the fault played, the operation
// run, and the line cleared again.
#include <algorithm>
#include <chrono>

#include "fault_matrix.h"

namespace q417test::fault_matrix {

q417sim::SimOptions FaultMatrix::simOptions() {
    q417sim::SimOptions o;
    o.pacing = true;
    o.digitalInput = kDigitalInput;
    o.version = kVersion;
    // Noise makes every reading differ from the one before, so that a
    // reply taken for the wrong request shows.
    q417sim::SignalSource input = q417sim::SignalSource::constant(1250.0);
    input.noiseMv = 1.0;
    q417sim::SignalSource zero = q417sim::SignalSource::constant(10.0);
    zero.noiseMv = 0.2;
    q417sim::SignalSource reference = q417sim::SignalSource::constant(5000.0);
    reference.noiseMv = 0.2;
    o.signals[0] = input;
    o.signals[7] = zero;
    o.signals[6] = reference;
    o.delivery = delivery();
    return o;
}

uint64_t FaultMatrix::lastSeq() {
    const auto t = sim().trace();
    return t.empty() ? 0 : t.back().seq;
}

// The host dies while the instrument streams: the library leaves the
// process without a word to the instrument, and a new host loads it.
void FaultMatrix::hostDiesMidScan() {
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    ASSERT_TRUE(sim().waitUntil([&] { return sim().state().recordsSent > 20; }, 3000));
    ASSERT_TRUE(lib.unload());
    ASSERT_TRUE(sim().state().scanning);
    ASSERT_TRUE(lib.load());
    ASSERT_EQ(lib.SetPortDevice(0, sim().slavePath().c_str()), 0);
    ASSERT_EQ(lib.SetPtrs(&rec, 0, advice), 1);
}

// A sign-on that meets a stream nobody asked for stops it, and the
// stream has ended by the synchronisation byte after its stop packet
// (by its first one when it sent none). The packet counts by its bytes:
// an instrument in the middle of a command may take it for another.
void FaultMatrix::checkStreamEndedBeforeSync(uint64_t seq, const char* what) {
    const auto trace = sim().trace();
    int64_t stopUs = 0;
    for (const TracePacket& p : trace) {
        if (p.seq > seq && p.dir == Dir::HostToSim && p.bytes == packet(138, 0)) {
            stopUs = p.lastUs;
            break;
        }
    }
    int64_t syncUs = INT64_MAX;
    for (const TracePacket& p : trace)
        if (p.seq > seq && p.dir == Dir::HostToSim && p.kind == "sync" && p.firstUs > stopUs)
            syncUs = std::min(syncUs, p.firstUs);
    size_t late = 0;
    for (const TracePacket& p : trace)
        if (p.seq > seq && p.kind == "record" && delivered(p) && p.firstUs > syncUs) ++late;
    EXPECT_EQ(late, 0u) << what << ": " << late << " records came after the "
                        << (stopUs != 0 ? "stop packet and the next synchronisation byte"
                                        : "first synchronisation byte");
}

void FaultMatrix::timedSignOn(const char* what) {
    const uint64_t seq = lastSeq();
    const auto start = std::chrono::steady_clock::now();
    const int status = lib.SignOn(0, 0);
    EXPECT_LE(elapsed_ms(start), withMargin(kSignOnMs)) << what;
    checkStreamEndedBeforeSync(seq, what);
    ASSERT_EQ(status, 0) << what;
}

// A polled reading on channel 0 that must succeed with its own reply.
void FaultMatrix::goodReading(const char* what) {
    const uint64_t seq = lastSeq();
    ASSERT_EQ(lib.GetConversion(), 0) << what;
    const auto xs = exchangesOf(sim().trace(), seq, "conversion", 129);
    ASSERT_FALSE(xs.empty()) << what;
    ASSERT_TRUE(answeredInTime(xs.back())) << what << describe(xs);
    EXPECT_EQ(rec.lastCount, countOf(*xs.back().reply)) << what << describe(xs);
}

void FaultMatrix::selectPolledChannel(int channel) {
    rec.pollMode = 1;
    rec.pollChan = static_cast<int16_t>(channel);
    ASSERT_EQ(lib.SetChanCode(), 0);
}

void FaultMatrix::startScanOnInputZero() {
    rec.pollMode = 0;
    rec.scanChan = 0;
    ASSERT_EQ(lib.SetChanCode(), 0);
    ASSERT_EQ(lib.ClearVoltageArray(), 0);
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
}

// Brings the instrument and the record to where the operation starts.
void FaultMatrix::prepare() {
    sim().clearTrace();
    switch (op()) {
        case Op::Reading:
            selectPolledChannel(0);
            rec.avgCount = 2;
            ASSERT_EQ(lib.ClearVoltageArray(), 0);
            goodReading("restarting the average");
            goodReading("steady state");
            break;
        case Op::ReadingAfterClear:
            selectPolledChannel(0);
            rec.avgCount = 2;
            ASSERT_EQ(lib.ClearVoltageArray(), 0);
            goodReading("restarting the average");
            ASSERT_EQ(lib.ClearVoltageArray(), 0);
            break;
        case Op::SysCal:
            selectPolledChannel(0);
            break;
        case Op::OffsetCal:
            selectPolledChannel(7);
            break;
        case Op::FullScaleCal:
            selectPolledChannel(6);
            break;
        case Op::Drain:
        case Op::StopScan:
            startScanOnInputZero();
            break;
        case Op::StartScan:
            // Input 1 reads 0 mV: records of 0x64 0 0, none of which can
            // pass for the echo 139 when a record comes in its place.
            rec.pollMode = 0;
            rec.scanChan = 1;
            ASSERT_EQ(lib.SetChanCode(), 0);
            ASSERT_EQ(lib.ClearVoltageArray(), 0);
            break;
        case Op::SetChanCode:
            rec.pollChan = 1;
            break;
        case Op::SetDigOut:
            rec.digOut = 0x1A5;
            break;
        case Op::ChangeAnalogOutput:
            rec.dac1volts = static_cast<float>(kDac1Volts);
            break;
        default:
            break;
    }
}

void FaultMatrix::applyFault() {
    const std::vector<int> keys = replyKeys(op(), fault());
    switch (fault()) {
        case Fault::Silent:
            sim().setSilent(true);
            break;
        case Fault::WrongEcho:
            for (int k : keys) sim().setWrongFirstByte(k, wrongFirstByte(k));
            break;
        case Fault::CutAfterEcho:
            for (int k : keys) sim().setCutReply(k, 1);
            break;
        case Fault::CutToNothing:
            for (int k : keys) sim().setCutReply(k, 0);
            break;
        case Fault::LateReply:
            for (int k : keys)
                sim().setReplyDelay(k, static_cast<int>(firstReplyWaitMs(op()) + 600));
            break;
        case Fault::Garbage:
            sim().setGarbageRate(50.0);
            break;
        case Fault::Flood:
            // A scan the operation knows nothing of (the host that asked
            // for it is another part of the program).
            if (!sim().state().scanning) {
                ASSERT_EQ(lib.StartScanning(139, 0), 0);
            }
            sim().setFloodScan(true);
            break;
        case Fault::HangUp:
            sim().hangUp();
            break;
        case Fault::HostDied:
            break;  // happened before the new host signed on
    }
}

// The scan drained as the demonstration program does, until the queue
// has been found empty and ten more records have come (or one fails).
// Each call is timed on its own. Returns the last GetOneScan status.
int FaultMatrix::drain(std::vector<int32_t>* readings) {
    bool emptied = false;
    int after = 0;
    for (int i = 0; i < 1000; ++i) {
        auto start = std::chrono::steady_clock::now();
        const int32_t queued = lib.GetNumScansInBuffer();
        EXPECT_LE(elapsed_ms(start), withMargin(kAtOnceMs)) << "GetNumScansInBuffer";
        if (fault() == Fault::HangUp) {
            EXPECT_EQ(queued, -1) << "GetNumScansInBuffer on a vanished port";
        } else {
            EXPECT_GE(queued, 0) << "GetNumScansInBuffer";
        }
        if (queued <= 0) emptied = true;
        start = std::chrono::steady_clock::now();
        const int status = lib.GetOneScan();
        EXPECT_LE(elapsed_ms(start),
                  withMargin(fault() == Fault::HangUp ? kAtOnceMs : kGetOneScanMs))
            << "GetOneScan";
        if (status != 0) return status;
        readings->push_back(rec.lastCount);
        if (emptied && ++after >= 10) return 0;
    }
    return 0;
}

int FaultMatrix::run(std::vector<int32_t>* drained) {
    switch (op()) {
        case Op::SignOn:
            return lib.SignOn(0, 0);
        case Op::Reading:
        case Op::ReadingAfterClear:
            return lib.GetConversion();
        case Op::SysCal:
            return lib.SysCal();
        case Op::OffsetCal:
            return lib.OffsetCal();
        case Op::FullScaleCal:
            return lib.FullScaleCal();
        case Op::StartScan:
            return lib.StartScanning(139, 0);
        case Op::Drain:
            return drain(drained);
        case Op::StopScan:
            return lib.StopScanning();
        case Op::SetChanCode:
            return lib.SetChanCode();
        case Op::SetDigOut:
            return lib.SetDigOut();
        case Op::GetDigIn128:
            return lib.GetDigIn(128);
        case Op::GetDigIn142:
            return lib.GetDigIn(142);
        case Op::ChangeAnalogOutput:
            return lib.ChangeAnalogOutput(1);
        case Op::GetVer:
            return lib.GetVer();
        case Op::GetCheckSum:
            return lib.GetCheckSum();
        case Op::SendADMode:
            return lib.SendADMode();
        case Op::EchoTest:
            return lib.EchoTest();
    }
    return -99;
}

void FaultMatrix::recover(int status, const DeviceParams& before) {
    sim().clearFaults();
    if (fault() == Fault::HangUp) {
        ASSERT_TRUE(sim().replug());
        ASSERT_EQ(lib.SetPortDevice(0, sim().slavePath().c_str()), 0);
    }
    // Replies the fault held back land (or are lost), and garbage it had
    // queued reaches the host, before the line counts as clear again: a
    // garbage byte right after the next request would pass for its echo.
    ASSERT_TRUE(sim().waitUntil(
        [&] {
            for (const TracePacket& p : sim().trace()) {
                if (p.dir != Dir::SimToHost) continue;
                if (p.lastUs < 0 && p.kind.rfind("reply:", 0) == 0) return false;
                if (p.hostUs < 0 && p.kind == "garbage") return false;
            }
            return true;
        },
        6000));
    if (fault() == Fault::Garbage) {
        // The simulator takes the cleared rate at its next pass: the line
        // counts as clear once no new garbage has come for a while.
        uint64_t lastGarbage = 0;
        int64_t quietFromUs = q417sim::VirtualInstrument::nowUs();
        ASSERT_TRUE(sim().waitUntil(
            [&] {
                for (const TracePacket& p : sim().trace()) {
                    if (p.kind == "garbage" && p.seq > lastGarbage) {
                        lastGarbage = p.seq;
                        quietFromUs = q417sim::VirtualInstrument::nowUs();
                    }
                }
                return q417sim::VirtualInstrument::nowUs() - quietFromUs > 50000;
            },
            6000));
    }
    if ((op() == Op::Reading || op() == Op::ReadingAfterClear) && fault() != Fault::HangUp &&
        fault() != Fault::Flood) {
        checkAverageAfterward(status, before);
    }
    rec.pollMode = 1;
    timedSignOn("the sign-on once the fault has cleared");
    if (HasFatalFailure()) return;
    selectPolledChannel(0);
    ASSERT_EQ(lib.ClearVoltageArray(), 0);
    goodReading("the reading once the fault has cleared");
}

}  // namespace q417test::fault_matrix
