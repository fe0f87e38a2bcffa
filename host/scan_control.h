// A scan's start and stop as every host program runs them (q417cli,
// q417scope), through the library's C interface on the registered record,
// and the metadata a recording of the scan begins with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform.h"
#include "q417link.h"
#include "record_format.h"

namespace q417host {

struct ScanStart {
    int16_t versionStatus = 0;  // GetVer's; nonzero: nothing else was done
    int16_t startStatus = 0;    // StartScanningNow's
    int version = 0;            // the instrument's version byte
    // When the start command went: the instrument's time starts with it.
    platform::WallTime startWall;
    std::chrono::steady_clock::time_point started;
    int64_t startUs = 0;  // the same moment on the clock of GetScanSlot's arrival times

    bool ok() const { return versionStatus == 0 && startStatus == 0; }
};

// Asks the instrument's version, selects the scan channel (the record's
// scanChan) and starts the scan with StartScanningNow, so that the first
// records come as promptly as the later ones, each with its slot
// (GetScanSlot). A start whose echo did not come back may have reached the
// instrument all the same: it is stopped, and the polling channel selected
// again.
ScanStart start_scan(DeviceParams* record);

// What a failed start's status means: "no echo of the start token" or "a
// wrong echo of the start token".
const char* scan_start_failure(int16_t startStatus);

// Stops the scan (three tries at most) and selects the polling channel
// again. True when the instrument confirmed the stop.
bool stop_scan(DeviceParams* record);

// The metadata of the scan start began, with the interval the instrument
// runs and the scan channel as the record holds them.
ScanMetadata scan_metadata(const std::string& program, const ScanStart& start,
                           const DeviceParams& record, const std::string& port,
                           const std::string& device);

}  // namespace q417host
