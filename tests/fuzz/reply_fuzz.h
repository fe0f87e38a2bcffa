// What the units of the reply fuzz target share: the line that answers the
// library's writes, the operations a script runs, and what each of them
// documents (the record fields it may write, its time limit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "fuzz_input.h"
#include "port_memory.h"
#include "q417link.h"
#include "record_fields.h"

namespace q417fuzz::reply {

namespace memport = q417::memport;

constexpr int64_t kCharUs = 1042;  // one character at 9600 baud

[[noreturn]] void fail(const char* what, const char* op, long long value);

// ---- the record's fields, for telling which ones an operation changed ----

using Field = q417test::RecordField;
inline constexpr const auto& kFields = q417test::kRecordFields;
constexpr size_t kFieldCount = q417test::kRecordFieldCount;

using FieldSet = uint64_t;

FieldSet fields(std::initializer_list<const char*> names);

// What each operation may write into the record.
struct WriteSets {
    FieldSet none = 0;
    FieldSet calibration =
        fields({"offsetCount", "gain", "rangeBits", "lastCount", "millivolts", "ChanChgFlg"});
    FieldSet signOn =
        calibration | fields({"syncTries", "scanInterval", "intervalLo", "intervalMid",
                              "intervalHi", "subSample", "rateReload", "convRate"});
    FieldSet voltage = fields({"lastCount", "millivolts", "ChanChgFlg"});
    FieldSet oneScan = fields({"lastCount"});
    FieldSet gconv = fields({"millivolts"});
    FieldSet clear = fields({"ChanChgFlg"});
    FieldSet numScans = fields({"scanStatus"});
    FieldSet checkScanTime = fields({"scanInterval"});
    FieldSet digIn = fields({"lastDigInp"});
    FieldSet version = fields({"version"});
    FieldSet adMode = fields({"modeRegMid", "subSample", "rateReload", "convRate"});
    FieldSet echo = fields({"echoCount"});
};

const WriteSets& writeSets();

// ---- the line ----

// Q417_FUZZ_TRACE=1 prints each step with its status and virtual time.
inline bool tracing() {
    static const bool on = std::getenv("Q417_FUZZ_TRACE") != nullptr;
    return on;
}

class Line {
  public:
    Line(FuzzInput& in, DeviceParams& rec) : in_(in), rec_(rec) {}

    void onWrite(const uint8_t* data, size_t n);

  private:
    void answer(const uint8_t* data, size_t n, int64_t delayUs, bool speedCode);

    FuzzInput& in_;
    DeviceParams& rec_;
    bool lastWasSpeedToken_ = false;
};

// ---- the operations ----

enum Op {
    kSignOn,
    kGetConversion,
    kGetVoltage,
    kGetOneScan,
    kGconv,
    kClearVoltageArray,
    kSysCal,
    kOffsetCal,
    kFullScaleCal,
    kStartScanning,
    kStopScanning,
    kGetNumScansInBuffer,
    kCheckScanTime,
    kSetChanCode,
    kSetDigOut,
    kGetDigIn,
    kChangeAnalogOutput,
    kGetVer,
    kGetCheckSum,
    kSendADMode,
    kEchoTest,
    kCloseDevice,
    kRemFromBuffer,
    kSetPtrs,
    kLineEvent,
    kRecordChange,
    kOpCount
};

inline const char* const kOpNames[kOpCount] = {
    "SignOn",
    "GetConversion",
    "GetVoltage",
    "GetOneScan",
    "Gconv",
    "ClearVoltageArray",
    "SysCal",
    "OffsetCal",
    "FullScaleCal",
    "StartScanning",
    "StopScanning",
    "GetNumScansInBuffer",
    "CheckScanTime",
    "SetChanCode",
    "SetDigOut",
    "GetDigIn",
    "ChangeAnalogOutput",
    "GetVer",
    "GetCheckSum",
    "SendADMode",
    "EchoTest",
    "CloseDevice",
    "RemFromBuffer",
    "SetPtrs",
    "line event",
    "record change",
};

// The time limit q417link.h documents for each operation, in ms, from the
// record as the call found it and the larger of EchoTime and WaitTime before
// and after it. Every send is counted at its 3000 ms (a port that takes
// nothing), also where the table leaves a send out (the channel packets of a
// calibration, the packets of the commands that await nothing); each wait
// gets a millisecond for its rounding.
struct Timing {
    double echo = 0, wait = 0;
};

int64_t documentedLimitMs(int op, const DeviceParams& r, const Timing& t, int32_t digInToken);

}  // namespace q417fuzz::reply
