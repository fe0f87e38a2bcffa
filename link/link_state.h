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
    long lineBaud = 0;  // the speed the current port was configured at; 0 none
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
    // When the bytes of the receive queue were first seen there: every byte
    // before `end` (counting all bytes taken from the port since it was
    // opened or purged) had reached the port by `atUs`, and those after the
    // previous mark's end were still missing at `missingUs`. A host that
    // looks late sees a late `atUs`; only `missingUs` proves a silence.
    struct ArrivalMark {
        uint64_t end;
        int64_t atUs;
        int64_t missingUs;
        int64_t wokeUs;  // a wait woke for these bytes then; kUnknownUs: none did
    };
    static constexpr int64_t kUnknownUs = INT64_MIN / 4;
    static constexpr int kArrivalMarks = 64;
    ArrivalMark arrivals[kArrivalMarks] = {};
    int arrivalCount = 0;
    // The latest time the queue was seen to hold nothing beyond the newest
    // mark.
    int64_t nothingNewSinceUs = kUnknownUs;
    uint64_t bytesRead = 0;
    // The end of the queue at the status request before the latest one.
    uint64_t previousQueueEnd = 0;
    // Where the latest deliveries began in the stream (as bytesRead counts):
    // the first byte of each bunch a status request found new.
    static constexpr int kDeliveryStarts = 128;
    uint64_t deliveryStarts[kDeliveryStarts] = {};
    int deliveryStartCount = 0;
    int deliveryStartNext = 0;
    // When a wait last woke because the port had data, and the queue end
    // before it.
    int64_t dataWakeUs = kUnknownUs;
    // When the byte taken from the port last had arrived.
    int64_t lastTakenMissingUs = kUnknownUs;
    int64_t lastTakenAtUs = 0;
    int64_t lastTakenWokeUs = kUnknownUs;
    // Bytes that may have been lost, or received with a line error, which the
    // port reported only for a stretch of the stream: [from, to).
    struct Suspect {
        uint64_t from;
        uint64_t to;
    };
    static constexpr int kSuspects = 8;
    Suspect suspects[kSuspects] = {};
    int suspectCount = 0;

    // ---- how the line delivers (delivery.cpp) ----
    struct DeliveryLearning {
        // The byte taken before the latest one: when it arrived.
        bool havePrevious = false;
        int64_t previousMissingUs = 0;
        int64_t previousAtUs = 0;
        // Pairs of bytes that reached the port separately, close together:
        // since the last sign of bytes held back.
        int promptPairs = 0;
        // The shortest upper bound seen of the time between two deliveries
        // in a row, and how many bounds were tight (the earlier delivery
        // seen within a few milliseconds of a look without it).
        int64_t shortestSpacingUs = INT64_MAX;
        int tightSpacings = 0;
        int revealsMeasured = 0;  // of this stream, tight or not
        bool havePreviousReveal = false;
        int64_t previousRevealMissingUs = 0;
        int64_t previousRevealAtUs = 0;
        // How many bytes the latest deliveries carried.
        static constexpr int kSizes = 32;
        uint32_t sizes[kSizes] = {};
        int sizeCount = 0;
        int sizeNext = 0;
    };
    DeliveryLearning delivery;

    // ---- the scan reader (scan_reader.cpp) ----
    // Bytes taken from the port and not yet handed out as a record or
    // dropped, oldest first, each with when it arrived. Operations that read
    // bytes (read_byte) take these first, so the stream keeps its order.
    struct ScanByte {
        uint8_t value;
        bool bad;  // received with a line error, or in a stretch that lost bytes
        int64_t missingUs;
        int64_t atUs;
        int64_t wokeUs;
        uint64_t index;  // its place in the stream, as bytesRead counts
    };
    static constexpr int kScanBytes = 512;
    ScanByte scanBytes[kScanBytes] = {};
    int scanByteCount = 0;
    // Where the records counted off lately began in the stream against where
    // the adapter's packets began, to see when a stray byte shifted the
    // count (scan_framing.h).
    struct Realignment {
        static constexpr int kCountedStarts = 16;
        uint64_t countedStarts[kCountedStarts] = {};
        int countedStartCount = 0;
        int countedStartNext = 0;
        uint64_t countedUpTo = 0;  // records beginning before this are noted
        bool packetsFollowRecords = false;
        // Stretches of counted records whose packets began inside them,
        // between stretches where packets began with them: the adapter's
        // timer passing through the records as its ticks drift against the
        // interval.
        int recordsAtPacketStarts = 0;  // in a row, outside a stretch
        bool inOffsetStretch = false;
        bool offsetStretchMeasured = false;  // it began after records at packet starts
        int offsetStretchRecords = 0;        // since the stretch began
        int offsetStretchTrailingStarts = 0;
        int longestOffsetStretch = 0;  // of those that ended; 0: none yet
        // Records framed by their silences, where the count of the
        // stream's bytes says records begin (scan_framing.h).
        bool anchored = false;
        uint64_t anchorIndex = 0;
        bool backToBack = false;
        int64_t lastTakenAtUs = kUnknownUs;
    };
    Realignment realignment;
    // When the last byte handed out or dropped had arrived, and when the
    // first byte of the last record handed out had.
    bool haveConsumed = false;
    int64_t consumedAtUs = 0;
    int64_t lastRecordAtUs = kUnknownUs;

    // ---- where each scan record lies in time (scan_slots.cpp) ----
    struct SlotKeeping {
        bool started = false;  // a scan's start token was echoed
        int recordBytes = 3;
        double programmedUs = 0.0;  // the interval the instrument was given
        // When the echo of the start came off the line: after loUs, by hiUs.
        int64_t startLoUs = 0;
        int64_t startHiUs = 0;
        // Where in the stream the record after the last one handed out
        // begins, if none was dropped.
        uint64_t nextIndex = 0;
        int64_t returned = 0;  // records handed out in this scan
        int64_t slot = -1;     // the last one's; -1 before the first
        int64_t arrivalUs = 0;
        int64_t lost = 0;  // slots passed over so far
        // Records in a row whose timing put them later (or earlier) than
        // the byte count did.
        int laterInARow = 0;
        int earlierInARow = 0;
        // The last record's timing fitted no slot (a reading made of a
        // stray byte and a record's bytes, which the count took for one).
        bool afterMisfit = false;
        int misfitsInARow = 0;
        // The instrument's timer as the records that fitted their slots
        // show it: a least-squares line through (slot, the time the record's
        // last byte was seen), older records weighing less and less. x is
        // the slot, y the time less the programmed period's, both from the
        // first record fitted.
        struct TimerFit {
            int64_t originSlot = 0;
            int64_t originUs = 0;
            double weight = 0.0;  // of the records fitted
            double meanX = 0.0;
            double meanY = 0.0;
            double sxx = 0.0;
            double sxy = 0.0;
            double syy = 0.0;
            int records = 0;
            // Where the records came against the line lately (a delivery's
            // delay that drifts as an adapter's timer passes through the
            // records), and how far below and above that they came.
            double phaseUs = 0.0;
            double lowUs = 0.0;
            double highUs = 0.0;
        };
        TimerFit fit;
    };
    SlotKeeping slots;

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
