// What an operation of the fault matrix left behind: readings that are
// replies the instrument sent for that request, calibrations made of
// them, scans that are its records, and no field written that may not be.
#include <algorithm>
#include <cmath>

#include "fault_matrix.h"

namespace q417test::fault_matrix {

// The readings of a polled operation: lastCount is the previous one, or
// the count of a reply that came while its own request waited.
void FaultMatrix::checkLastCount(const std::vector<TracePacket>& trace,
                                 const std::vector<Exchange>& xs, const DeviceParams& before) {
    if (rec.lastCount == before.lastCount) return;
    for (const Exchange& x : xs)
        if (answeredInTime(x) && countOf(*x.reply) == rec.lastCount) return;
    if (anyUnverifiable(trace, xs, 129)) return;
    ADD_FAILURE() << "lastCount " << rec.lastCount
                  << " is no reply the instrument sent in time for a request of this call"
                  << describe(xs);
}

void FaultMatrix::checkPolledReading(int status, const std::vector<TracePacket>& trace,
                                     const std::vector<Exchange>& xs, const DeviceParams& before) {
    checkLastCount(trace, xs, before);
    if (status != 0) {
        EXPECT_EQ(double(rec.millivolts), double(before.millivolts))
            << "a failed reading moved the average";
        // A wrong or missing echo comes with the advice; a reply cut after
        // its echo, or a request that could not go out, without.
        if (fault() == Fault::Silent || fault() == Fault::WrongEcho ||
            fault() == Fault::CutToNothing || fault() == Fault::LateReply) {
            EXPECT_STREQ(advice, "Consider lowering BAUD rate");
        }
        return;
    }
    ASSERT_FALSE(xs.empty()) << "a reading without a request";
    if (unverifiable(trace, xs.back(), 129)) return;
    ASSERT_TRUE(answeredInTime(xs.back())) << describe(xs);
    EXPECT_EQ(rec.lastCount, countOf(*xs.back().reply)) << describe(xs);
}

// Calibration sums come from the replies: the zero-input readings that
// follow the switch to channel 7, the reference readings after the
// switch to channel 6 (or all of them for OffsetCal and FullScaleCal,
// which switch nothing).
void FaultMatrix::checkCalibration(int status, const std::vector<TracePacket>& trace, uint64_t seq,
                                   const DeviceParams& before) {
    uint64_t zeroFrom = seq, zeroTo = UINT64_MAX, refFrom = seq;
    if (op() == Op::SysCal || op() == Op::SignOn) {
        zeroFrom = zeroTo = refFrom = UINT64_MAX;
        for (const TracePacket& p : trace) {
            if (p.seq <= seq || p.dir != Dir::HostToSim || p.kind != "channel") continue;
            if (p.bytes[1] == 0x70) zeroFrom = p.seq;
            if (p.bytes[1] == 0x60 && zeroFrom != UINT64_MAX) zeroTo = refFrom = p.seq;
        }
    }
    const auto all = exchangesOf(trace, seq, "conversion", 129);
    checkLastCount(trace, all, before);
    std::vector<Exchange> zero, reference;
    for (const Exchange& x : all) {
        if (x.request.seq > zeroFrom && x.request.seq < zeroTo) zero.push_back(x);
        if (x.request.seq > refFrom) reference.push_back(x);
    }
    const bool offsetRan = op() == Op::OffsetCal || op() == Op::SysCal || op() == Op::SignOn;
    const bool fullRan = op() == Op::FullScaleCal || op() == Op::SysCal || op() == Op::SignOn;
    // Inside SysCal a failed OffsetCal keeps the earlier offset; a new one
    // is the sum of its readings.
    if (offsetRan &&
        (rec.offsetCount != before.offsetCount || (op() == Op::OffsetCal && status == 0))) {
        // avgCount 1: the sum is the reading after the discarded one.
        ASSERT_FALSE(zero.empty()) << "an offset without a zero-input reading";
        if (!anyUnverifiable(trace, zero, 129)) {
            ASSERT_TRUE(answeredInTime(zero.back())) << describe(zero);
            EXPECT_EQ(rec.offsetCount, countOf(*zero.back().reply)) << describe(zero);
        }
    }
    if (fullRan && status == 0) {
        ASSERT_FALSE(reference.empty()) << "a calibration without a reference reading";
        if (!anyUnverifiable(trace, reference, 129) && !anyUnverifiable(trace, zero, 129)) {
            ASSERT_TRUE(answeredInTime(reference.back())) << describe(reference);
            const double span = static_cast<double>(countOf(*reference.back().reply)) -
                                static_cast<double>(rec.offsetCount);
            EXPECT_DOUBLE_EQ(double(rec.gain), 5000.0 / span) << describe(reference);
            EXPECT_DOUBLE_EQ(double(rec.rangeBits), std::log(std::fabs(1.2 * span)) * 1.442695);
        }
    }
    if (fullRan && status != 0) {
        EXPECT_EQ(double(rec.gain), double(before.gain)) << "a failed calibration changed the gain";
        EXPECT_EQ(double(rec.rangeBits), double(before.rangeBits));
    }
}

// A reply of a device command: what the library stored is what the
// instrument sent for this request.
void FaultMatrix::checkCommandReply(int status, const std::vector<TracePacket>& trace,
                                    uint64_t seq) {
    if (status != 0) return;
    const int token = op() == Op::GetVer ? 134 : op() == Op::GetDigIn128 ? 128 : 142;
    const auto xs = exchangesOf(trace, seq, op() == Op::GetVer ? "version" : "digital-in", token);
    ASSERT_EQ(xs.size(), 1u);
    if (unverifiable(trace, xs.back(), static_cast<uint8_t>(token))) return;
    if (op() == Op::GetVer) {
        EXPECT_EQ(rec.version, kVersion);
    } else {
        EXPECT_EQ(rec.lastDigInp, kDigitalInput);
    }
}

// The records the drain delivered are whole records the instrument sent,
// in order: the reader drops a part record at the silence that follows
// it, so it never makes one reading out of the bytes of two records (a
// record cut short by the instrument is no record at all). A noise byte
// that entered the stream inside or right before a record leaves that
// one reading unverifiable (the stream has no check), so each noise byte
// excuses at most one reading that matches no record.
void FaultMatrix::checkDrained(const std::vector<int32_t>& readings,
                               const std::vector<TracePacket>& trace) {
    uint64_t startSeq = 0;
    for (const TracePacket& p : trace)
        if (p.dir == Dir::HostToSim && p.kind == "scan-start") startSeq = p.seq;
    ASSERT_NE(startSeq, 0u) << "no scan start in the trace";
    if (behindAnAdapter()) {
        checkCountedOff(readings, trace, startSeq);
        return;
    }
    size_t noise = 0;
    std::vector<int32_t> sent;
    for (const TracePacket& p : trace) {
        if (p.seq <= startSeq || !delivered(p)) continue;
        if (p.kind == "garbage" || p.kind == "noise") noise += p.bytes.size();
        if (p.kind == "record" && p.bytes.size() >= 3)
            sent.push_back(p.bytes[0] | (p.bytes[1] << 8) | (p.bytes[2] << 16));
    }
    size_t next = 0, unmatched = 0;
    for (size_t i = 0; i < readings.size(); ++i) {
        size_t j = next;
        while (j < sent.size() && sent[j] != readings[i]) ++j;
        if (j < sent.size()) {
            next = j + 1;
        } else {
            ++unmatched;
            EXPECT_GT(noise, 0u) << "record " << i
                                 << " of the scan is none the instrument sent: " << readings[i];
        }
    }
    EXPECT_LE(unmatched, noise) << "readings that match no record the instrument sent";
}

// Behind the adapter the reader counts records off the stream (the
// bunches hide where one ends): each reading is three bytes that left
// the line in a row, after those of the reading before, and up to the
// first stray byte or record cut short, which shift the count, the
// readings are the records themselves, every one in order.
void FaultMatrix::checkCountedOff(const std::vector<int32_t>& readings,
                                  const std::vector<TracePacket>& trace, uint64_t startSeq) {
    const Bytes line = lineBytes(trace, startSeq);
    auto from = line.begin();
    for (size_t i = 0; i < readings.size(); ++i) {
        const auto r = static_cast<uint32_t>(readings[i]);
        const uint8_t want[3] = {static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8),
                                 static_cast<uint8_t>(r >> 16)};
        const auto at = std::search(from, line.end(), want, want + 3);
        ASSERT_NE(at, line.end()) << "reading " << i << " (" << readings[i]
                                  << ") is no three bytes in a row off the line after those "
                                     "of the reading before";
        from = at + 3;
    }
    int64_t spoiledUs = INT64_MAX;
    for (const TracePacket& p : trace) {
        if (p.seq <= startSeq || p.dir != Dir::SimToHost || !delivered(p)) continue;
        if (p.kind == "garbage" || p.kind == "noise" || (p.kind == "record" && p.bytes.size() < 3))
            spoiledUs = std::min(spoiledUs, p.firstUs);
    }
    std::vector<int32_t> whole;
    for (const TracePacket& p : trace) {
        if (p.seq > startSeq && p.kind == "record" && delivered(p) && p.lastUs < spoiledUs)
            whole.push_back(p.bytes[0] | (p.bytes[1] << 8) | (p.bytes[2] << 16));
    }
    for (size_t i = 0; i < std::min(readings.size(), whole.size()); ++i) {
        ASSERT_EQ(readings[i], whole[i]) << "reading " << i << " is not record " << i;
    }
}

void FaultMatrix::checkEffects(int status, const std::vector<TracePacket>& trace, uint64_t seq,
                               const DeviceParams& before, const std::vector<int32_t>& drained) {
    const bool reached = fault() != Fault::HangUp;
    switch (op()) {
        case Op::SignOn:
            checkCalibration(status, trace, seq, before);
            checkStreamEndedBeforeSync(seq, "the sign-on");
            break;
        case Op::Reading:
        case Op::ReadingAfterClear:
            checkPolledReading(status, trace, exchangesOf(trace, seq, "conversion", 129), before);
            break;
        case Op::SysCal:
        case Op::OffsetCal:
        case Op::FullScaleCal:
            checkCalibration(status, trace, seq, before);
            break;
        case Op::StartScan:
            if (status == 0) {
                EXPECT_TRUE(sim().state().scanning);
            }
            break;
        case Op::Drain:
            checkDrained(drained, trace);
            break;
        case Op::StopScan:
            EXPECT_TRUE(sim().waitUntil([&] { return !sim().state().scanning; }, 1000))
                << "the instrument still scans";
            break;
        case Op::SetChanCode:
            if (reached) {
                EXPECT_TRUE(sim().waitUntil([&] { return sim().state().channel == 1; }, 1000));
            }
            break;
        case Op::SetDigOut:
            if (reached) {
                EXPECT_TRUE(
                    sim().waitUntil([&] { return sim().state().digitalOut == 0xA5; }, 1000));
            }
            break;
        case Op::ChangeAnalogOutput:
            if (reached) {
                EXPECT_TRUE(sim().waitUntil(
                    [&] { return sim().state().dacCounts[0] == kDac1Count; }, 1000));
            }
            break;
        case Op::GetDigIn128:
        case Op::GetDigIn142:
        case Op::GetVer:
            checkCommandReply(status, trace, seq);
            break;
        default:
            break;
    }
    if (op() != Op::SignOn) {
        const std::set<std::string> allowed = mayChange(op(), status == 0);
        for (const std::string& f : changedFields(before, rec)) {
            EXPECT_TRUE(allowed.count(f) != 0) << "the call changed " << f;
        }
    }
}

// After a failed or successful reading, the next one shows the ring:
// a failed steady-state reading left it alone, a failed restart left
// the restart to the next reading. Average of two, so the sum shows
// which entries are in it.
void FaultMatrix::checkAverageAfterward(int status, const DeviceParams& before) {
    const int32_t previous = before.lastCount;  // the reading before the call
    const int32_t kept = rec.lastCount;         // the call's own, when it succeeded
    goodReading("the reading after the fault");
    if (HasFatalFailure()) return;
    const int32_t next = rec.lastCount;
    double sum = 0;
    if (op() == Op::Reading) {
        sum = status == 0 ? double(kept) + next : double(previous) + next;
    } else {
        sum = status == 0 ? double(kept) + next : 2.0 * next;
    }
    EXPECT_DOUBLE_EQ(double(rec.millivolts), (sum - rec.offsetCount) * rec.gain)
        << "the running average after a " << (status == 0 ? "good" : "failed") << " reading";
}

}  // namespace q417test::fault_matrix
