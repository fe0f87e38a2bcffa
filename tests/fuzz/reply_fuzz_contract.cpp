// What each operation of the library documents, as the reply fuzz target
// checks it: the record fields it may write and the time it may take.
#include <cstring>

#include "reply_fuzz.h"

namespace q417fuzz::reply {

// Turns field names into bit sets and adds up an upper time bound for one operation. Bit i of a
// set stands for kFields[i], so a set has room for 64 fields at most. An unknown name ends in
// fail(), which does not return, as soon as writeSets() first builds its sets. documentedLimitMs()
// forms worst-case sums of sends and waits, then picks or combines them by operation.
FieldSet fields(std::initializer_list<const char*> names) {
    FieldSet set = 0;
    for (const char* n : names) {
        bool found = false;
        for (size_t i = 0; i < kFieldCount; ++i) {
            if (std::strcmp(kFields[i].name, n) == 0) {
                set |= FieldSet{1} << i;
                found = true;
            }
        }
        if (!found) fail("unknown field name", n, 0);
    }
    return set;
}

const WriteSets& writeSets() {
    // Built on the first call and shared afterwards; signOn reads calibration, so calibration must
    // stay declared before it.
    static const WriteSets sets;
    return sets;
}

namespace {

double capped(double v, double cap) {
    if (!(v > 0)) return 0.0;  // NaN and less: no time
    return v < cap ? v : cap;  // infinity too: the library caps every wait
}

}  // namespace

int64_t documentedLimitMs(int op, const DeviceParams& r, const Timing& t, int32_t digInToken) {
    constexpr double send = 3000.0, drop = 250.0, slack = 1.0;
    // The caps keep NaN, infinite or huge times out of the final cast to an integer.
    const double E = capped(t.echo, 2.0e9);
    const double W = capped(t.wait, 2.0e9);
    // A request whose reply did not come in time is fenced off: a send and
    // up to E for the fence byte's echo.
    const double fence = send + E + slack;
    // With wordCnt 3, W 100 and E 100 this is 250 + 3000 + 600 + 3101 + 250 + 1 = 7202 ms.
    const double polled =
        drop + send + capped(1.5 * W * (r.wordCnt + 1), 2.0e9) + fence + drop + slack;
    const double scan = capped(r.scanInterval * 1000.0 + 1000.0, 2.0e9) + slack;
    const double restart = r.ChanChgFlg != 0 ? 1.0 : 0.0;
    const double n = r.avgCount >= 1 && r.avgCount <= 102 ? r.avgCount : 0;
    const double reading = r.pollMode == 0 ? scan : polled;
    // Two passes of n + 1 readings; a pending channel change adds one to the first pass only, so n
    // = 10 gives 12 + 11 = 23 polled readings.
    const double calibrationSums = (n + 1.0 + restart) * polled + (n + 1.0) * polled;
    const double sysCal = 3.0 * send + 2.0 * 200.0 + calibrationSums + 2.0 * slack;
    double limit = 0;
    switch (op) {
        case kSignOn: {
            const double attempt =
                200 + 3300 + 10 * 300 + 200 + 250 + 500 + (10 + 2 + 2) * send + 7.0 * slack;
            const double modeLoad = drop + 100 + 3 * E + 10 * send + 2.0 * slack;
            limit = 4 * attempt + modeLoad + sysCal;
            break;
        }
        case kGetConversion:
        case kGetVoltage:
            limit = (1.0 + restart) * reading;
            break;
        case kGetOneScan:
            limit = scan;
            break;
        case kSysCal:
            limit = sysCal;
            break;
        case kOffsetCal:
            limit = (n + 1.0 + restart) * polled;
            break;
        case kFullScaleCal:
            limit = (n + 1.0 + restart) * polled;
            break;
        case kStartScanning:
            limit = send + E + slack + scan;
            break;
        case kStopScanning:
            limit = send + 1.5 * W + slack + 3000;
            break;
        case kGetDigIn:
            // Token 142 is allowed a third E, in step with the line model's three-byte reply to
            // it; 128, 134 and 135 get two bytes.
            limit = drop + send + (digInToken == 142 ? 3 : 2) * E + fence + drop + slack;
            break;
        case kGetVer:
            limit = drop + send + 3 * E + fence + drop + 2 * slack;
            break;
        case kGetCheckSum:
            limit = drop + send + 2 * E + fence + drop + slack;
            break;
        case kEchoTest:
            limit = drop + send + E + fence + drop + slack;
            break;
        case kSendADMode:
            limit = drop + 3 * send + 2 * E + 3000 + 3 * E + fence + drop + 3 * slack;
            break;
        case kCloseDevice:
            limit = 2 * send + 200 + slack;
            break;
        case kSetChanCode:
        case kSetDigOut:
            limit = send;
            break;
        case kChangeAnalogOutput:
            limit = 2 * send;
            break;
        // An operation without a case of its own lands here, so a new one that sends or waits
        // needs a case above.
        default:  // no waits at all
            limit = 0;
            break;
    }
    return static_cast<int64_t>(limit);
}

}  // namespace q417fuzz::reply
