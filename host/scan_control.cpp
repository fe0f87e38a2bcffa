/*
 * Wraps the library's version, channel, start and stop calls into fixed sequences on one
 * DeviceParams record. start_scan returns a ScanStart with both statuses, the version and the
 * clock readings, from which scan_metadata later takes the start time and version. pollMode is 0
 * for a scan and 1 for polling, and SetChanCode follows each change of it.
 */
#include "scan_control.h"

#include "scan_timing.h"

namespace q417host {

namespace {

// The token and data byte that start the stream of scan records.
constexpr int32_t kScanToken = 139;
constexpr int32_t kScanData = 0;
constexpr int kStopTries = 3;

}  // namespace

ScanStart start_scan(DeviceParams* record) {
    ScanStart s;
    s.versionStatus = GetVer();
    if (s.versionStatus != 0) return s;
    s.version = record->version;
    record->pollMode = 0;
    SetChanCode();
    ClearVoltageArray();
    record->scanStatus = 0;
    // All clocks are read just before the command goes out, so that they mark nearly the same
    // moment.
    s.startWall = platform::wall_clock_now();
    s.started = std::chrono::steady_clock::now();
    s.startUs = platform::monotonic_us();
    s.startStatus = StartScanningNow(kScanToken, kScanData);
    if (s.startStatus != 0) {
        StopScanning();
        record->pollMode = 1;
        SetChanCode();
    }
    return s;
}

const char* scan_start_failure(int16_t startStatus) {
    return startStatus == 2 ? "no echo of the start token" : "a wrong echo of the start token";
}

bool stop_scan(DeviceParams* record) {
    bool confirmed = false;
    // The first zero status ends the tries; polling is selected again below even when none
    // succeeds.
    for (int tries = 0; tries < kStopTries && !confirmed; ++tries) confirmed = StopScanning() == 0;
    record->pollMode = 1;
    SetChanCode();
    return confirmed;
}

ScanMetadata scan_metadata(const std::string& program, const ScanStart& start,
                           const DeviceParams& record, const std::string& port,
                           const std::string& device) {
    ScanMetadata m;
    m.program = program;
    m.start = iso8601_utc(start.startWall);
    m.port = port;
    m.device = device;
    m.lineRate = line_rate(record.baudCode);
    m.intervalSeconds = record.scanInterval;
    m.scanChannel = record.scanChan;
    m.instrumentVersion = start.version;
    return m;
}

}  // namespace q417host
