// What the fault matrix's units share: the faults and operations it crosses,
// the documented time limits, what the instrument's trace shows of a call,
// and the fixture that runs one case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lib_fixture.h"

namespace q417test::fault_matrix {

using Dir = q417sim::TracePacket::Dir;
using q417sim::TracePacket;
using Statuses = std::vector<int>;

enum class Fault {
    Silent,        // reads everything, answers nothing (no scan records either)
    WrongEcho,     // the operation's replies come with a wrong first byte
    CutAfterEcho,  // the operation's replies stop after their first byte
    CutToNothing,  // the operation's replies are not sent at all
    LateReply,     // the operation's replies leave 600 ms after it stopped waiting
    Garbage,       // random bytes, 50 a second on average
    Flood,         // a scan nobody asked for streams records back to back
    HangUp,        // the adapter vanishes just before the operation
    HostDied,      // the previous host died mid-scan; a new one signs on first
};
constexpr size_t kFaultCount = 9;

enum class Op {
    SignOn,
    Reading,            // GetConversion in the steady state of the average
    ReadingAfterClear,  // GetConversion after ClearVoltageArray
    SysCal,
    OffsetCal,
    FullScaleCal,
    StartScan,  // StartScanning(139, 0)
    Drain,      // GetNumScansInBuffer and GetOneScan while a scan runs
    StopScan,
    SetChanCode,
    SetDigOut,
    GetDigIn128,
    GetDigIn142,
    ChangeAnalogOutput,
    GetVer,
    GetCheckSum,
    SendADMode,
    EchoTest,
};

const char* faultName(Fault f);
const char* opName(Op op);

// ---- time limits, from the public header ----

// EchoTime and WaitTime at 9600 baud with the record's conversion settings,
// rounded up.
constexpr double kE = 1033.34;
constexpr double kW = 313.34;
constexpr double kScanIntervalS = 1.0 / 60.0;
constexpr double kDropMs = 250.0;  // each drop or drain of stale bytes
// The pseudo-terminal takes every byte at once, so no send here comes near
// its 3000 ms deadline; a send is allowed this long.
constexpr double kSendMs = 10.0;
// A request whose reply did not come in time is fenced off: one more send
// and up to E for the fence byte's echo.
constexpr double kFenceMs = kSendMs + kE;
constexpr double kPolledReadingMs = kDropMs + kSendMs + 1.5 * kW * 4 + kFenceMs + kDropMs;
// The wait for one polled reply, from the request on.
constexpr double kReplyWaitMs = 1.5 * kW * 4;
constexpr double kGetOneScanMs = (kScanIntervalS + 1.0) * 1000.0;
// A port that has reported a hang-up fails every send and wait at once;
// only fixed pauses (the settling after a channel switch) still take time.
constexpr double kAtOnceMs = 0.0;
// Room for a loaded machine: up to 30 of these cases run at once, and the
// sanitizer build runs the library several times slower.
inline double withMargin(double ms) {
    return ms * 1.2 + 500.0;
}

// avgCount 1; the three channel switches are sends.
constexpr double kSysCalMs = 2 * 200.0 + 2 * (1 + 1) * kPolledReadingMs + 3 * kSendMs;
// Each opening sends a wake-up byte and a stop packet, ten synchronisation
// bytes and the speed code (two bytes); the mode load five packets and the
// interval five more.
constexpr double kSignOnMs = 4 * (200 + 3300 + 10 * 300 + 200 + 250 + 500 + 14 * kSendMs) + 250 +
                             100 + 3 * kE + 10 * kSendMs + kSysCalMs;

// The documented limit of one call of the operation (for Drain: of one
// GetOneScan).
double limitMs(Op op);
double hungUpLimitMs(Op op);

// The replies the per-reply faults bend for this operation, and how long
// the operation waits for the first of them (a late reply comes 600 ms
// after that).
std::vector<int> replyKeys(Op op, Fault f);
double firstReplyWaitMs(Op op);
int wrongFirstByte(int key);

// ---- the record ----

std::set<std::string> changedFields(const DeviceParams& a, const DeviceParams& b);

// The fields the operation may write: on success, and on failure (where a
// failure may still follow successful readings of the same call). SignOn,
// which sets up much of the record, is checked field by field instead.
std::set<std::string> mayChange(Op op, bool succeeded);

// ---- the instrument's trace ----

int32_t countOf(const TracePacket& reply);
bool delivered(const TracePacket& p);

// One request of the host and what the instrument queued in answer: it
// answers the moment it has read a request, so the answer is the trace
// entry right after it.
struct Exchange {
    TracePacket request;
    std::optional<TracePacket> reply;
};

std::vector<Exchange> exchangesOf(const std::vector<TracePacket>& trace, uint64_t afterSeq,
                                  const std::string& requestKind, int replyKey);

// A polled reply carries no check: an unasked byte on the wire inside the
// reply, or one that looks like its echo and arrives after the request went
// out but ahead of the reply, gives a reading that no host could tell from
// the real one. Only then is a reading that differs from the reply excused.
bool unverifiable(const std::vector<TracePacket>& trace, const Exchange& x, uint8_t token);
bool anyUnverifiable(const std::vector<TracePacket>& trace, const std::vector<Exchange>& xs,
                     uint8_t token);

// A complete polled reply that reached the host while its own request was
// still waiting: the only replies a reading may come from.
bool answeredInTime(const Exchange& x);

// The bytes that went out to the host after afterSeq, in the order they
// left the line. Garbage goes out between the bytes of a record when it
// falls due there; every byte takes one character time, so where it sat
// follows from its time.
Bytes lineBytes(const std::vector<TracePacket>& trace, uint64_t afterSeq);

// The trace from seq on, one packet a line, runs of records as one line.
std::string traceText(const std::vector<TracePacket>& trace, uint64_t seq);
std::string describe(const std::vector<Exchange>& xs);

// ---- the fixture ----

constexpr uint8_t kDigitalInput = 0x5A;
constexpr uint8_t kVersion = 0x11;
constexpr double kDac1Volts = 2.5;
constexpr uint16_t kDac1Count = 8191;  // 2.5 V x 0.2 x 16383, truncated

class FaultMatrix : public ApiTest,
                    public ::testing::WithParamInterface<std::tuple<Fault, Op, q417sim::Delivery>> {
  protected:
    q417sim::SimOptions simOptions() override;

    Fault fault() const { return std::get<0>(GetParam()); }
    Op op() const { return std::get<1>(GetParam()); }
    const q417sim::Delivery& delivery() const { return std::get<2>(GetParam()); }
    bool behindAnAdapter() const { return delivery().kind != q417sim::Delivery::Kind::PassThrough; }

    // Steering the instrument and the library through one case.
    uint64_t lastSeq();
    void hostDiesMidScan();
    void checkStreamEndedBeforeSync(uint64_t seq, const char* what);
    void timedSignOn(const char* what);
    void goodReading(const char* what);
    void selectPolledChannel(int channel);
    void startScanOnInputZero();
    void prepare();
    void applyFault();
    int drain(std::vector<int32_t>* readings);
    int run(std::vector<int32_t>* drained);

    // What the operation left behind.
    void checkLastCount(const std::vector<TracePacket>& trace, const std::vector<Exchange>& xs,
                        const DeviceParams& before);
    void checkPolledReading(int status, const std::vector<TracePacket>& trace,
                            const std::vector<Exchange>& xs, const DeviceParams& before);
    void checkCalibration(int status, const std::vector<TracePacket>& trace, uint64_t seq,
                          const DeviceParams& before);
    void checkCommandReply(int status, const std::vector<TracePacket>& trace, uint64_t seq);
    void checkDrained(const std::vector<int32_t>& readings, const std::vector<TracePacket>& trace);
    void checkCountedOff(const std::vector<int32_t>& readings,
                         const std::vector<TracePacket>& trace, uint64_t startSeq);
    void checkEffects(int status, const std::vector<TracePacket>& trace, uint64_t seq,
                      const DeviceParams& before, const std::vector<int32_t>& drained);
    void checkAverageAfterward(int status, const DeviceParams& before);

    // The line clears and the instrument works again.
    void recover(int status, const DeviceParams& before);
};

}  // namespace q417test::fault_matrix
