// The fault matrix: every fault of the line, of the adapter or of a previous
// host that the virtual instrument can play, crossed with every operation a
// host runs. Each case is its own test process and checks that the operation
//   - answers with its documented status: the one the fault decides, or the
//     documented set where noise makes the outcome random;
//   - returns within its documented time limit;
//   - leaves the record as it was where a failure has to;
//   - reports no reading that the instrument did not send for that request
//     (checked against the instrument's trace of both directions);
// and that once the fault has cleared a fresh sign-on and a reading work.
//
// The line runs at its real speed (pacing on), with the shortest settings:
// an average of one or two readings and a scan interval of 1/60 s. The
// bytes reach the host as they leave the line; the sign-on and the
// operations that meet the scan stream run once more behind the adapter
// most hosts have, which hands them on in bunches every 16 ms.
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <set>
#include <tuple>

#include "lib_fixture.h"
#include "record_fields.h"

namespace q417test {
namespace {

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

// Expected statuses. A single value is what the fault decides; a set is the
// documented set of a fault whose timing is random (garbage, a flood). The
// per-reply faults bend the replies the operation waits for; an operation
// that waits for none (SetChanCode, SetDigOut, ChangeAnalogOutput) is not
// touched by them. SignOn's replies: the speed-code echo (wrong, cut to
// nothing), its calibration's readings (cut after the echo), the mode echo
// (late). A one-byte reply (scan echoes, the echo test) is whole when cut
// after its first byte. A scan start whose echo is cut to nothing still
// starts the stream, and its first record comes where the echo would have:
// a wrong echo (1). Drain's status is that of the last GetOneScan.
struct Row {
    Op op;
    std::array<Statuses, kFaultCount> expect;
};
// clang-format off
const Row kTable[] = {
    //                       silent wrong cut@1 cut@0 late  garbage          flood            hang-up dead host
    {Op::SignOn,             {{{1}, {1}, {2}, {1}, {1}, {0, 1, 2, 4},    {0},             {1}, {0}}}},
    {Op::Reading,            {{{1}, {1}, {1}, {1}, {1}, {0, 1},          {0, 1},          {1}, {0}}}},
    {Op::ReadingAfterClear,  {{{1}, {1}, {1}, {1}, {1}, {0, 1},          {0, 1},          {1}, {0}}}},
    {Op::SysCal,             {{{2}, {2}, {2}, {2}, {2}, {0, 1, 2, 4},    {0, 1, 2, 4},    {2}, {0}}}},
    {Op::OffsetCal,          {{{1}, {1}, {1}, {1}, {1}, {0, 1},          {0, 1},          {1}, {0}}}},
    {Op::FullScaleCal,       {{{2}, {2}, {2}, {2}, {2}, {0, 1, 2, 4},    {0, 1, 2, 4},    {2}, {0}}}},
    {Op::StartScan,          {{{2}, {1}, {0}, {1}, {2}, {0, 1, 2},       {0, 1, 2},       {2}, {0}}}},
    {Op::Drain,              {{{1}, {0}, {1}, {1}, {1}, {0},             {0},             {1}, {0}}}},
    {Op::StopScan,           {{{1}, {1}, {0}, {1}, {1}, {0, 1},          {0},             {1}, {0}}}},
    {Op::SetChanCode,        {{{0}, {0}, {0}, {0}, {0}, {0},             {0},             {1}, {0}}}},
    {Op::SetDigOut,          {{{0}, {0}, {0}, {0}, {0}, {0},             {0},             {1}, {0}}}},
    {Op::GetDigIn128,        {{{3}, {2}, {3}, {3}, {3}, {0, 2, 3},       {0, 2, 3},       {3}, {0}}}},
    {Op::GetDigIn142,        {{{3}, {2}, {3}, {3}, {3}, {0, 1, 2, 3},    {0, 1, 2, 3},    {3}, {0}}}},
    {Op::ChangeAnalogOutput, {{{0}, {0}, {0}, {0}, {0}, {0},             {0},             {0}, {0}}}},
    {Op::GetVer,             {{{3}, {2}, {1}, {3}, {3}, {0, 1, 2, 3},    {0, 1, 2, 3},    {3}, {0}}}},
    {Op::GetCheckSum,        {{{3}, {2}, {3}, {3}, {3}, {0, 1, 2, 3},    {0, 1, 2, 3},    {3}, {0}}}},
    {Op::SendADMode,         {{{4}, {3}, {2}, {4}, {4}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {4}, {0}}}},
    {Op::EchoTest,           {{{2}, {1}, {0}, {2}, {2}, {0, 1, 2},       {0, 1, 2},       {2}, {0}}}},
};
// clang-format on
// Behind a latency timer of 16 ms the records of the shortest interval reach
// the host in bunches, and no silence between two of them can be proven:
// the reader counts records off the stream from its start. Where that
// changes what the host can tell, the status does:
//   CutAfterEcho_DrainScan: the one byte left of each record is no record on
//     a prompt line (the silence after it shows it short, and no record
//     comes: 1); counted off, three of them make a reading (0).
struct AdapterRow {
    Op op;
    Fault fault;
    Statuses expect;
};
const AdapterRow kBehindALatencyTimer[] = {
    {Op::Drain, Fault::CutAfterEcho, {0}},
};

// Two cases fail against the library as it stands, on what it does beside
// the status:
//   LateReply_SysCal: the zero-input reply that comes after OffsetCal gave
//     up lands while FullScaleCal's first request waits, and is taken as
//     that request's answer (lastCount and the average get it).
//   Flood_SendADMode: the instrument, still waiting for the two mode packets
//     of a reload whose echo was lost, takes the next sign-on's stop packet
//     for one of them; the stream goes on through that sign-on.

const char* faultName(Fault f) {
    switch (f) {
        case Fault::Silent:
            return "Silent";
        case Fault::WrongEcho:
            return "WrongEcho";
        case Fault::CutAfterEcho:
            return "CutAfterEcho";
        case Fault::CutToNothing:
            return "CutToNothing";
        case Fault::LateReply:
            return "LateReply";
        case Fault::Garbage:
            return "Garbage50PerSecond";
        case Fault::Flood:
            return "Flood";
        case Fault::HangUp:
            return "HangUp";
        case Fault::HostDied:
            return "HostDiedMidScan";
    }
    return "?";
}

const char* opName(Op op) {
    switch (op) {
        case Op::SignOn:
            return "SignOn";
        case Op::Reading:
            return "GetConversion";
        case Op::ReadingAfterClear:
            return "GetConversionAfterClear";
        case Op::SysCal:
            return "SysCal";
        case Op::OffsetCal:
            return "OffsetCal";
        case Op::FullScaleCal:
            return "FullScaleCal";
        case Op::StartScan:
            return "StartScanning139";
        case Op::Drain:
            return "DrainScan";
        case Op::StopScan:
            return "StopScanning";
        case Op::SetChanCode:
            return "SetChanCode";
        case Op::SetDigOut:
            return "SetDigOut";
        case Op::GetDigIn128:
            return "GetDigIn128";
        case Op::GetDigIn142:
            return "GetDigIn142";
        case Op::ChangeAnalogOutput:
            return "ChangeAnalogOutput";
        case Op::GetVer:
            return "GetVer";
        case Op::GetCheckSum:
            return "GetCheckSum";
        case Op::SendADMode:
            return "SendADMode";
        case Op::EchoTest:
            return "EchoTest";
    }
    return "?";
}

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
double withMargin(double ms) {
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
double limitMs(Op op) {
    switch (op) {
        case Op::SignOn:
            return kSignOnMs;
        case Op::Reading:
            return kPolledReadingMs;
        case Op::ReadingAfterClear:
            return 2 * kPolledReadingMs;
        case Op::SysCal:
            return kSysCalMs;
        case Op::OffsetCal:
        case Op::FullScaleCal:
            // One discarded reading and avgCount (1) more, as SysCal counts them.
            return 2 * kPolledReadingMs;
        case Op::StartScan:
            return kSendMs + kE + kGetOneScanMs;
        case Op::Drain:
            return kGetOneScanMs;
        case Op::StopScan:
            return kSendMs + 1.5 * kW + 3000;
        case Op::SetChanCode:
        case Op::SetDigOut:
            return kSendMs;
        case Op::ChangeAnalogOutput:
            return 2 * kSendMs;
        case Op::GetDigIn128:
        case Op::GetCheckSum:
            return kDropMs + kSendMs + 2 * kE + kFenceMs + kDropMs;
        case Op::GetDigIn142:
        case Op::GetVer:
            return kDropMs + kSendMs + 3 * kE + kFenceMs + kDropMs;
        case Op::SendADMode:
            return kDropMs + 3 * kSendMs + 2 * kE + 3000 + 3 * kE + kFenceMs + kDropMs;
        case Op::EchoTest:
            return kDropMs + kSendMs + kE + kFenceMs + kDropMs;
    }
    return 0;
}

double hungUpLimitMs(Op op) {
    return op == Op::SysCal ? 2 * 200.0 : kAtOnceMs;
}

// The replies the per-reply faults bend for this operation, and how long
// the operation waits for the first of them (a late reply comes 600 ms
// after that).
std::vector<int> replyKeys(Op op, Fault f) {
    switch (op) {
        case Op::SignOn:
            if (f == Fault::CutAfterEcho) return {129};
            if (f == Fault::LateReply) return {q417sim::kReplyModeEcho};
            return {q417sim::kReplySpeedCode};
        case Op::Reading:
        case Op::ReadingAfterClear:
        case Op::SysCal:
        case Op::OffsetCal:
        case Op::FullScaleCal:
            return {129};
        case Op::StartScan:
            return {139};
        case Op::Drain:
            return {q417sim::kReplyScanRecord};
        case Op::StopScan:
            return {138};
        case Op::GetDigIn128:
            return {128};
        case Op::GetDigIn142:
            return {142};
        case Op::GetVer:
            return {134};
        case Op::GetCheckSum:
            return {135};
        case Op::SendADMode:
            return {132, q417sim::kReplyModeEcho};
        case Op::EchoTest:
            return {q417sim::kReplyEchoTest};
        case Op::SetChanCode:
        case Op::SetDigOut:
        case Op::ChangeAnalogOutput:
            return {};
    }
    return {};
}

double firstReplyWaitMs(Op op) {
    switch (op) {
        case Op::SignOn:
            return 100 + 3 * kE;  // the mode echo
        case Op::StartScan:
        case Op::EchoTest:
            return kE;
        case Op::Drain:
            return kGetOneScanMs;
        case Op::StopScan:
            return 1.5 * kW;
        case Op::GetDigIn142:
            return 3 * kE;
        case Op::GetDigIn128:
        case Op::GetVer:
        case Op::GetCheckSum:
        case Op::SendADMode:
            return 2 * kE;
        default:
            return kReplyWaitMs;
    }
}

int wrongFirstByte(int key) {
    switch (key) {
        case q417sim::kReplyEchoTest:
        case q417sim::kReplyScanRecord:
            return 0xEE;
        case q417sim::kReplySpeedCode:  // the code 0 echoed as 0x40
        case q417sim::kReplyModeEcho:   // modeRegHi 0 echoed as 0x40
            return 0x40;
        default:
            return key ^ 0x40;  // the command byte with one bit flipped
    }
}

// ---- the record ----

using Field = q417test::RecordField;
constexpr const auto& kFields = q417test::kRecordFields;

std::set<std::string> changedFields(const DeviceParams& a, const DeviceParams& b) {
    std::set<std::string> out;
    const auto* pa = reinterpret_cast<const unsigned char*>(&a);
    const auto* pb = reinterpret_cast<const unsigned char*>(&b);
    for (const Field& f : kFields)
        if (std::memcmp(pa + f.offset, pb + f.offset, f.size) != 0) out.insert(f.name);
    return out;
}

// The fields the operation may write: on success, and on failure (where a
// failure may still follow successful readings of the same call). SignOn,
// which sets up much of the record, is checked field by field instead.
std::set<std::string> mayChange(Op op, bool succeeded) {
    switch (op) {
        case Op::Reading:
            return succeeded ? std::set<std::string>{"lastCount", "millivolts"}
                             : std::set<std::string>{};
        case Op::ReadingAfterClear:
            // The first of the two readings may succeed before the second fails.
            return succeeded ? std::set<std::string>{"lastCount", "millivolts", "ChanChgFlg"}
                             : std::set<std::string>{"lastCount"};
        case Op::SysCal:
            return succeeded ? std::set<std::string>{"lastCount", "millivolts", "offsetCount",
                                                     "gain", "rangeBits"}
                             : std::set<std::string>{"lastCount", "millivolts", "offsetCount"};
        case Op::OffsetCal:
            return succeeded ? std::set<std::string>{"lastCount", "millivolts", "offsetCount"}
                             : std::set<std::string>{"lastCount", "millivolts"};
        case Op::FullScaleCal:
            return succeeded ? std::set<std::string>{"lastCount", "millivolts", "gain", "rangeBits"}
                             : std::set<std::string>{"lastCount", "millivolts"};
        case Op::Drain:
            return {"lastCount"};
        case Op::GetDigIn128:
        case Op::GetDigIn142:
            return succeeded ? std::set<std::string>{"lastDigInp"} : std::set<std::string>{};
        case Op::GetVer:
            return succeeded ? std::set<std::string>{"version"} : std::set<std::string>{};
        case Op::EchoTest:
            return succeeded ? std::set<std::string>{"echoCount"} : std::set<std::string>{};
        default:
            return {};
    }
}

// ---- the instrument's trace ----

int32_t countOf(const TracePacket& reply) {
    return reply.bytes[1] | (reply.bytes[2] << 8) | (reply.bytes[3] << 16);
}

bool delivered(const TracePacket& p) {
    return p.lastUs > 0;
}

// One request of the host and what the instrument queued in answer: it
// answers the moment it has read a request, so the answer is the trace
// entry right after it.
struct Exchange {
    TracePacket request;
    std::optional<TracePacket> reply;
};

std::vector<Exchange> exchangesOf(const std::vector<TracePacket>& trace, uint64_t afterSeq,
                                  const std::string& requestKind, int replyKey) {
    const std::string replyKind = "reply:" + std::to_string(replyKey);
    std::vector<Exchange> out;
    for (size_t i = 0; i < trace.size(); ++i) {
        const TracePacket& p = trace[i];
        if (p.seq <= afterSeq || p.dir != Dir::HostToSim || p.kind != requestKind) continue;
        Exchange x{p, std::nullopt};
        if (i + 1 < trace.size() && trace[i + 1].seq == p.seq + 1 &&
            trace[i + 1].dir == Dir::SimToHost && trace[i + 1].kind == replyKind)
            x.reply = trace[i + 1];
        out.push_back(x);
    }
    return out;
}

bool unasked(const TracePacket& p) {
    return p.dir == Dir::SimToHost && delivered(p) &&
           (p.kind == "garbage" || p.kind == "noise" || p.kind == "record");
}

// A polled reply carries no check: an unasked byte on the wire inside the
// reply, or one that looks like its echo and arrives after the request went
// out but ahead of the reply, gives a reading that no host could tell from
// the real one. Only then is a reading that differs from the reply excused.
bool unverifiable(const std::vector<TracePacket>& trace, const Exchange& x, uint8_t token) {
    // The host drops what waits before it sends; what arrives from just
    // before the request reaches the instrument on is read as the answer.
    const int64_t from = x.request.firstUs - 5000;
    const int64_t replyFirst = x.reply && delivered(*x.reply) ? x.reply->firstUs : INT64_MAX;
    const int64_t replyLast = x.reply && delivered(*x.reply) ? x.reply->lastUs : INT64_MAX;
    for (const TracePacket& p : trace) {
        if (!unasked(p)) continue;
        if (p.firstUs <= replyLast && p.lastUs >= replyFirst) return true;
        if (p.lastUs >= from && p.firstUs <= replyFirst &&
            std::find(p.bytes.begin(), p.bytes.end(), token) != p.bytes.end())
            return true;
    }
    return false;
}

bool anyUnverifiable(const std::vector<TracePacket>& trace, const std::vector<Exchange>& xs,
                     uint8_t token) {
    for (const Exchange& x : xs)
        if (unverifiable(trace, x, token)) return true;
    return false;
}

// A complete polled reply that reached the host while its own request was
// still waiting: the only replies a reading may come from.
bool answeredInTime(const Exchange& x) {
    return x.reply && delivered(*x.reply) && x.reply->bytes.size() == 4 &&
           x.reply->bytes[0] == 129 &&
           x.reply->lastUs <= x.request.lastUs + int64_t(kReplyWaitMs * 1000) + 5000;
}

// The bytes that went out to the host after afterSeq, in the order they
// left the line. Garbage goes out between the bytes of a record when it
// falls due there; every byte takes one character time, so where it sat
// follows from its time.
Bytes lineBytes(const std::vector<TracePacket>& trace, uint64_t afterSeq) {
    std::vector<const TracePacket*> queued, garbage;
    for (const TracePacket& p : trace) {
        if (p.seq <= afterSeq || p.dir != Dir::SimToHost || !delivered(p)) continue;
        (p.kind == "garbage" ? garbage : queued).push_back(&p);
    }
    Bytes out;
    size_t g = 0;
    for (const TracePacket* p : queued) {
        while (g < garbage.size() && garbage[g]->firstUs < p->firstUs)
            out.push_back(garbage[g++]->bytes[0]);
        std::vector<const TracePacket*> inside;
        while (g < garbage.size() && garbage[g]->firstUs < p->lastUs)
            inside.push_back(garbage[g++]);
        const size_t chars = p->bytes.size() + inside.size();
        const double charUs =
            chars > 1 ? static_cast<double>(p->lastUs - p->firstUs) / double(chars - 1) : 1.0;
        size_t b = 0, n = 0;
        for (size_t k = 0; k < chars; ++k) {
            const double slotUs = static_cast<double>(p->firstUs) + double(k) * charUs;
            if (n < inside.size() && (b == p->bytes.size() || std::fabs(double(inside[n]->firstUs) -
                                                                        slotUs) < charUs / 2)) {
                out.push_back(inside[n++]->bytes[0]);
            } else {
                out.push_back(p->bytes[b++]);
            }
        }
    }
    while (g < garbage.size()) out.push_back(garbage[g++]->bytes[0]);
    return out;
}

// The trace from seq on, one packet a line, runs of records as one line.
std::string traceText(const std::vector<TracePacket>& trace, uint64_t seq) {
    std::ostringstream s;
    size_t records = 0;
    for (const TracePacket& p : trace) {
        if (p.seq <= seq) continue;
        if (p.kind == "record") {
            ++records;
            continue;
        }
        if (records != 0) s << "  < " << records << " records\n";
        records = 0;
        s << (p.dir == Dir::HostToSim ? "  > " : "  < ") << p.kind << " at "
          << (p.lastUs > 0 ? std::to_string(p.lastUs / 1000) + " ms:" : std::string("-:"));
        char hex[4];
        for (uint8_t b : p.bytes) {
            std::snprintf(hex, sizeof hex, " %02x", b);
            s << hex;
        }
        s << "\n";
    }
    if (records != 0) s << "  < " << records << " records\n";
    return s.str();
}

std::string describe(const std::vector<Exchange>& xs) {
    std::ostringstream s;
    for (const Exchange& x : xs) {
        s << "\n  request at " << x.request.lastUs / 1000 << " ms: ";
        if (!x.reply) {
            s << "no reply";
        } else if (x.reply->bytes.size() != 4) {
            s << "reply of " << x.reply->bytes.size() << " bytes";
        } else {
            s << "reply " << countOf(*x.reply) << " at " << x.reply->lastUs / 1000 << " ms";
        }
    }
    return s.str();
}

// ---- the test ----

constexpr uint8_t kDigitalInput = 0x5A;
constexpr uint8_t kVersion = 0x11;
constexpr double kDac1Volts = 2.5;
constexpr uint16_t kDac1Count = 8191;  // 2.5 V x 0.2 x 16383, truncated

class FaultMatrix : public ApiTest,
                    public ::testing::WithParamInterface<std::tuple<Fault, Op, q417sim::Delivery>> {
  protected:
    q417sim::SimOptions simOptions() override {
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

    Fault fault() const { return std::get<0>(GetParam()); }
    Op op() const { return std::get<1>(GetParam()); }
    const q417sim::Delivery& delivery() const { return std::get<2>(GetParam()); }
    bool behindAnAdapter() const { return delivery().kind != q417sim::Delivery::Kind::PassThrough; }

    uint64_t lastSeq() {
        const auto t = sim().trace();
        return t.empty() ? 0 : t.back().seq;
    }

    // The host dies while the instrument streams: the library leaves the
    // process without a word to the instrument, and a new host loads it.
    void hostDiesMidScan() {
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
    void checkStreamEndedBeforeSync(uint64_t seq, const char* what) {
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

    void timedSignOn(const char* what) {
        const uint64_t seq = lastSeq();
        const auto start = std::chrono::steady_clock::now();
        const int status = lib.SignOn(0, 0);
        EXPECT_LE(elapsed_ms(start), withMargin(kSignOnMs)) << what;
        checkStreamEndedBeforeSync(seq, what);
        ASSERT_EQ(status, 0) << what;
    }

    // A polled reading on channel 0 that must succeed with its own reply.
    void goodReading(const char* what) {
        const uint64_t seq = lastSeq();
        ASSERT_EQ(lib.GetConversion(), 0) << what;
        const auto xs = exchangesOf(sim().trace(), seq, "conversion", 129);
        ASSERT_FALSE(xs.empty()) << what;
        ASSERT_TRUE(answeredInTime(xs.back())) << what << describe(xs);
        EXPECT_EQ(rec.lastCount, countOf(*xs.back().reply)) << what << describe(xs);
    }

    void selectPolledChannel(int channel) {
        rec.pollMode = 1;
        rec.pollChan = static_cast<int16_t>(channel);
        ASSERT_EQ(lib.SetChanCode(), 0);
    }

    void startScanOnInputZero() {
        rec.pollMode = 0;
        rec.scanChan = 0;
        ASSERT_EQ(lib.SetChanCode(), 0);
        ASSERT_EQ(lib.ClearVoltageArray(), 0);
        ASSERT_EQ(lib.StartScanning(139, 0), 0);
    }

    // Brings the instrument and the record to where the operation starts.
    void prepare() {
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

    void applyFault() {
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
    int drain(std::vector<int32_t>* readings) {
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

    int run(std::vector<int32_t>* drained) {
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

    // ---- what the operation left behind ----

    // The readings of a polled operation: lastCount is the previous one, or
    // the count of a reply that came while its own request waited.
    void checkLastCount(const std::vector<TracePacket>& trace, const std::vector<Exchange>& xs,
                        const DeviceParams& before) {
        if (rec.lastCount == before.lastCount) return;
        for (const Exchange& x : xs)
            if (answeredInTime(x) && countOf(*x.reply) == rec.lastCount) return;
        if (anyUnverifiable(trace, xs, 129)) return;
        ADD_FAILURE() << "lastCount " << rec.lastCount
                      << " is no reply the instrument sent in time for a request of this call"
                      << describe(xs);
    }

    void checkPolledReading(int status, const std::vector<TracePacket>& trace,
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
    void checkCalibration(int status, const std::vector<TracePacket>& trace, uint64_t seq,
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
            EXPECT_EQ(double(rec.gain), double(before.gain))
                << "a failed calibration changed the gain";
            EXPECT_EQ(double(rec.rangeBits), double(before.rangeBits));
        }
    }

    // A reply of a device command: what the library stored is what the
    // instrument sent for this request.
    void checkCommandReply(int status, const std::vector<TracePacket>& trace, uint64_t seq) {
        if (status != 0) return;
        const int token = op() == Op::GetVer ? 134 : op() == Op::GetDigIn128 ? 128 : 142;
        const auto xs =
            exchangesOf(trace, seq, op() == Op::GetVer ? "version" : "digital-in", token);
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
    void checkDrained(const std::vector<int32_t>& readings, const std::vector<TracePacket>& trace) {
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
    void checkCountedOff(const std::vector<int32_t>& readings,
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
            if (p.kind == "garbage" || p.kind == "noise" ||
                (p.kind == "record" && p.bytes.size() < 3))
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

    void checkEffects(int status, const std::vector<TracePacket>& trace, uint64_t seq,
                      const DeviceParams& before, const std::vector<int32_t>& drained) {
        const bool reached = fault() != Fault::HangUp;
        switch (op()) {
            case Op::SignOn:
                checkCalibration(status, trace, seq, before);
                checkStreamEndedBeforeSync(seq, "the sign-on");
                break;
            case Op::Reading:
            case Op::ReadingAfterClear:
                checkPolledReading(status, trace, exchangesOf(trace, seq, "conversion", 129),
                                   before);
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
    void checkAverageAfterward(int status, const DeviceParams& before) {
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

    void recover(int status, const DeviceParams& before) {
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
};

TEST_P(FaultMatrix, Holds) {
    const Statuses* expected = nullptr;
    for (const Row& r : kTable)
        if (r.op == op()) expected = &r.expect[static_cast<size_t>(fault())];
    if (behindAnAdapter()) {
        for (const AdapterRow& r : kBehindALatencyTimer)
            if (r.op == op() && r.fault == fault()) expected = &r.expect;
    }
    ASSERT_NE(expected, nullptr);

    rec.scanInterval = kScanIntervalS;
    signOn();
    if (HasFatalFailure()) return;
    // 1/60 s is the shortest interval the instrument takes at these settings.
    double requested = kScanIntervalS, longest = 0, shortest = 0;
    ASSERT_EQ(lib.CheckScanTime(&requested, &longest, &shortest), 0);
    EXPECT_DOUBLE_EQ(requested, shortest);
    if (fault() == Fault::HostDied) {
        hostDiesMidScan();
        if (HasFatalFailure()) return;
        if (op() != Op::SignOn) timedSignOn("the new host's sign-on");
    }
    if (HasFatalFailure()) return;
    prepare();
    if (HasFatalFailure()) return;
    std::fill(std::begin(advice), std::end(advice), '\0');
    const DeviceParams before = rec;
    const uint64_t seq = lastSeq();
    applyFault();
    if (HasFatalFailure()) return;

    std::vector<int32_t> drained;
    const auto start = std::chrono::steady_clock::now();
    const int status = run(&drained);
    const int64_t ms = elapsed_ms(start);

    EXPECT_NE(std::find(expected->begin(), expected->end(), status), expected->end())
        << "status " << status;
    if (op() != Op::Drain) {
        const double limit = fault() == Fault::HangUp ? hungUpLimitMs(op()) : limitMs(op());
        EXPECT_LE(ms, withMargin(limit)) << "the documented limit is " << limit << " ms";
    }
    // Everything the operation had sent or been sent has been traced by now,
    // except a reply the fault holds back.
    const auto trace = sim().trace();
    checkEffects(status, trace, seq, before, drained);
    recover(status, before);
    if (HasFailure()) {
        std::fprintf(stderr, "The line from the call on (> host to instrument, < back):\n%s",
                     traceText(sim().trace(), seq).c_str());
    }
}

std::string caseName(
    const ::testing::TestParamInfo<std::tuple<Fault, Op, q417sim::Delivery>>& info) {
    return std::string(faultName(std::get<0>(info.param))) + "_" + opName(std::get<1>(info.param));
}

const auto kEveryFault = ::testing::Values(Fault::Silent, Fault::WrongEcho, Fault::CutAfterEcho,
                                           Fault::CutToNothing, Fault::LateReply, Fault::Garbage,
                                           Fault::Flood, Fault::HangUp, Fault::HostDied);

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrix,
    ::testing::Combine(kEveryFault,
                       ::testing::Values(Op::SignOn, Op::Reading, Op::ReadingAfterClear, Op::SysCal,
                                         Op::OffsetCal, Op::FullScaleCal, Op::StartScan, Op::Drain,
                                         Op::StopScan, Op::SetChanCode, Op::SetDigOut,
                                         Op::GetDigIn128, Op::GetDigIn142, Op::ChangeAnalogOutput,
                                         Op::GetVer, Op::GetCheckSum, Op::SendADMode, Op::EchoTest),
                       ::testing::Values(q417sim::Delivery::passThrough())),
    caseName);

// The operations that meet the scan stream, and the sign-on, behind the
// adapter most hosts have: bytes in bunches every 16 ms.
INSTANTIATE_TEST_SUITE_P(LatencyTimer16ms, FaultMatrix,
                         ::testing::Combine(kEveryFault,
                                            ::testing::Values(Op::SignOn, Op::StartScan, Op::Drain,
                                                              Op::StopScan),
                                            ::testing::Values(q417sim::Delivery::latencyTimer(16))),
                         caseName);

}  // namespace
}  // namespace q417test
