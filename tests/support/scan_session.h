// A scan through the memory backend's line, as a host program runs one: sign
// on, start the stream, take records the way the host does (blocking in
// GetOneScan, polling GetNumScansInBuffer, or looking late), stop, and tell
// which of the records the instrument sent came out, in order, and which
// readings the instrument never sent. All on the virtual clock: an hour of
// scanning takes seconds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "adapter_model.h"
#include "memory_instrument.h"
#include "scan_scoring.h"

namespace q417test {

struct Host {
    enum class Kind { kBlocking, kPolling, kLate, kBursty };
    Kind kind = Kind::kBlocking;
    int periodMs = 0;  // polling or late: between looks at the queue; bursty: its pause
    int records = 0;   // bursty: records taken blocking between pauses

    static Host blocking() { return {}; }
    static Host polling(int ms) { return {Kind::kPolling, ms}; }
    static Host late(int ms) { return {Kind::kLate, ms}; }
    static Host bursty(int records, int pauseMs) { return {Kind::kBursty, pauseMs, records}; }
    std::string describe() const;
};

struct ScanCase {
    q417sim::Delivery delivery;
    double intervalS = 1.0 / 60;  // the shortest at 9600 baud
    int wordCnt = 3;
    int token = 139;
    bool startNow = false;  // StartScanningNow: no settle delay
    Host host;
    double seconds = 5.0;  // of scanning, virtual time
    double straysPerSecond = 0.0;
    double clockPpm = 0.0;  // the instrument's timer against the host's clock
    uint64_t seed = 417;
    // Records one byte of which arrives with a framing error, or is lost.
    std::map<uint64_t, int> garbledRecordBytes;
    std::map<uint64_t, int> lostRecordBytes;
    std::map<uint64_t, int64_t> delayedRecordsUs;  // record -> how late it leaves
    // record -> extra microseconds before each of its bytes after the first
    std::map<uint64_t, std::vector<int64_t>> stalledRecordsUs;
    // Stray bytes at set times: record -> microseconds after it was due.
    std::multimap<uint64_t, int64_t> straysAfterRecordsUs;
    // Line errors reported by the port's error mask only, as on Windows.
    bool errorsInMaskOnly = false;
    std::string describe() const;
};

// The scan's score (scan_scoring.h) against the records the instrument put
// on the line before the stop reached it, each reading taken when
// GetOneScan returned it.
struct ScanOutcome : ScanScore {
    bool signedOn = false;
    int startStatus = -9;
    int stopStatus = -9;
    size_t strays = 0;    // stray bytes put on the line
    size_t failures = 0;  // GetOneScan statuses other than 0
    // What GetScanSlot said of each reading (-1: it answered 1), and the
    // records it counted lost after the last one.
    std::vector<int64_t> slots;
    int64_t lostReported = 0;
    std::string describe() const;
};

ScanOutcome run_scan(const ScanCase& c);

}  // namespace q417test
