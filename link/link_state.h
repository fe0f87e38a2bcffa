// Everything the library remembers between calls, in one object. The
// library is a set of plain functions behind a C ABI with no handle, so one
// instance lives behind it. Its initial value is the library's state at
// load; reset_link_state() returns to it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "port.h"
#include "q417link.h"

namespace q417 {

constexpr int kPortCount = 16;
constexpr int kCbufSize = 28;
constexpr int kAverageCapacity = 102;
constexpr unsigned kDbgBufSize = 1024;
// The longest device path a host may register, terminating zero included.
constexpr unsigned kDevicePathSize = 4096;

struct LinkState {
    // ---- registration (record.cpp) ----
    DeviceParams* rec = nullptr;   // the caller's record, or null
    char* adviceBuffer = nullptr;  // the caller's advisory text buffer, or null
    int32_t reserved = 0;

    // ---- serial link (link.cpp) ----
    PortHandle portHandles[kPortCount];
    int curPort = 0;
    // Device paths registered with SetPortDevice; an empty one is none, and
    // a path that did not fit is remembered as too long.
    char registeredDevice[kPortCount][kDevicePathSize] = {};
    bool registeredTooLong[kPortCount] = {};
    uint8_t cbuf[kCbufSize] = {};
    int32_t waitReceived = 0;  // bytes the latest wait_char stored in cbuf
    uint8_t rxChecksum = 0;
    PortStatus portStat;
    uint32_t portErrors = 0;  // the error mask of the latest status refresh
    int32_t rxQueueSize = 0;
    // When the bytes of the receive queue were first seen there, for the
    // scan reader's record boundaries: every byte before `end` (counting all
    // bytes read since the port was opened or purged) had arrived by `atMs`,
    // and those after the previous mark's end were still missing at
    // `missingMs` (kUnknownMs: never seen missing). A host that looks late
    // sees a late `atMs`; only `missingMs` proves a silence on the line.
    struct ArrivalMark {
        uint64_t end;
        int64_t atMs;
        int64_t missingMs;
    };
    static constexpr int64_t kUnknownMs = INT64_MIN;
    static constexpr int kArrivalMarks = 16;
    ArrivalMark arrivals[kArrivalMarks] = {};
    int arrivalCount = 0;
    // The latest time the queue held nothing beyond the newest mark.
    int64_t nothingNewSinceMs = kUnknownMs;
    uint64_t bytesRead = 0;

    // ---- timing (timing.cpp) ----
    double ConvPeriod = 0.0;
    float TickRate = 0.0f;
    double EchoTime = 0.0;
    double WaitTime = 0.0;

    // ---- sign-on (signon.cpp) ----
    // 1 from the speed code's echo until the mode load has been echoed or
    // the sign-on has failed; while set, the next SignOn goes to the mode load.
    int16_t baudSynced = 0;

    // ---- readings (readings.cpp) ----
    // The running average: a ring of the last avgCount counts and their sum.
    // Every entry is a whole number below 2^24, so the sum stays exact.
    double voltageArray[kAverageCapacity] = {};
    int16_t arrayPos = 0;
    double runningSum = 0.0;
    int32_t ScanWords = 3;
    int16_t firstScan = 0;

    // ---- device commands (commands.cpp) ----
    uint8_t echoSeq = 1;

    // ---- why the last sign-on failed (failure.cpp) ----
    char failureText[2 * kDevicePathSize + 600] = {};
    int failureError = 0;

    // ---- diagnostic log (log.cpp) ----
    uint8_t dbgFlags = 0;
    std::FILE* dbgFile = nullptr;
    char dbgBuf[kDbgBufSize] = {};
};

extern LinkState state;

// Releases what the state holds (every open port, without a word to the
// instrument, and the log stream) and returns every value to its value at
// load. The unload hook and test fixtures use it.
void reset_link_state();

}  // namespace q417
