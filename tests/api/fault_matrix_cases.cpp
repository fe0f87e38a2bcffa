// What each case of the fault matrix allows beside its status: the names
// of its faults and operations, the documented time limits, the replies a
// fault bends and the record fields an operation may write.
#include <cstring>

#include "fault_matrix.h"
#include "record_fields.h"

namespace q417test::fault_matrix {

// Every function here is a lookup keyed by a fault, an operation or a reply key, and none of them
// touches the instrument or the fixture. The tables depend on one another: replyKeys picks which
// replies a fault bends, wrongFirstByte turns such a key into the byte sent instead, and
// firstReplyWaitMs says how long the host waits before a reply counts as late. limitMs and
// hungUpLimitMs bound the duration of the call. After the call, changedFields compares two
// snapshots of the record and mayChange gives the names that may appear in the result. A new
// operation therefore needs a look at each table, since several have a default that would quietly
// take it in.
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
    // Reached only by a value outside the enumeration. Without a default case, a compiler with
    // switch warnings on can point out an enumerator that has no name.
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

// These are sums of the longest waits on the path, failure included, without the allowance of
// withMargin. A value outside the enumeration gives 0.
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
            // The send, the wait for the echo and the wait for one record: 10 + 1033.34 + 1016.67
            // = about 2060 ms.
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
            // Stale bytes are dropped before the request and again after the fence, so kDropMs
            // counts twice: 250 + 10 + 2066.68 + 1043.34 + 250 = 3620.02 ms.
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

// SysCal keeps two 200 ms pauses, 400 ms in all, because they pass even when every send fails at
// once.
double hungUpLimitMs(Op op) {
    return op == Op::SysCal ? 2 * 200.0 : kAtOnceMs;
}

// Plain numbers are command bytes; the named keys stand for replies told apart by other means. An
// empty list means the operation has no reply to bend.
std::vector<int> replyKeys(Op op, Fault f) {
    switch (op) {
        case Op::SignOn:
            // Sign-on receives several kinds of reply, so the fault decides which is hit: a cut
            // falls on the conversion replies, a delay on the mode echo. The delay must stay
            // paired with the sign-on wait in firstReplyWaitMs, which is the one for the mode
            // echo.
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

// The delay of a late reply builds on this value: for EchoTest the reply leaves 1033.34 + 600 =
// 1633.34 ms on. Too small a value here would let the reply arrive while the host still waits.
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
        // Shorter than the 3 * kE that limitMs grants GetVer, because this covers only the wait
        // for the first reply.
        case Op::GetVer:
        case Op::GetCheckSum:
        case Op::SendADMode:
            return 2 * kE;
        // Polled readings and calibrations wait 1.5 * 313.34 * 4 = 1880.04 ms. The operations
        // without a reply also land here, but they have no key to delay.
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
            // For a conversion, 129 (0x81) becomes 0xC1.
            return key ^ 0x40;  // the command byte with one bit flipped
    }
}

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

// The result is an upper bound: checkEffects objects to a changed field that is not listed, but
// not to a listed one that stayed the same. The names must match those in the record's field table
// exactly.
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
            // The offset is settled before the gain, so a call that fails in the later part may
            // leave a new offsetCount behind, while gain and rangeBits must keep their old values.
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
            // Success makes no difference, since records may have been read before the drain
            // failed.
            return {"lastCount"};
        case Op::GetDigIn128:
        case Op::GetDigIn142:
            return succeeded ? std::set<std::string>{"lastDigInp"} : std::set<std::string>{};
        case Op::GetVer:
            return succeeded ? std::set<std::string>{"version"} : std::set<std::string>{};
        case Op::EchoTest:
            return succeeded ? std::set<std::string>{"echoCount"} : std::set<std::string>{};
        default:
            // These operations may write no field. SignOn falls here too, but checkEffects never
            // asks about it.
            return {};
    }
}

}  // namespace q417test::fault_matrix
