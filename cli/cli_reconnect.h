// --reconnect: a scan whose port went away (the adapter pulled out) waits
// for it to come back under the same name, signs on again with the run's
// settings and starts the scan again, into the same run and output. What
// goes on is told on stderr and as the broker's status ("waiting: the port
// went away", then "online").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cli_run.h"
#include "scan_control.h"

namespace q417cli {

enum class Reconnect {
    kBack,      // signed on again and the scan started: *start
    kStopped,   // a stop request came while waiting
    kTimeOver,  // the run's time (scan --time) ran out while waiting
    kBroker     // the broker refused the logger meanwhile
};

// Closes the device the port of which went away, says so (tally: what the
// run has kept so far, "57 records, 0 lost") and waits, until runEnd at the
// latest, for the port to come back; then signs on with run.link (the scan
// and polling channels as the run had them) and starts the scan.
Reconnect wait_for_port_and_restart(Run& run, const std::string& tally,
                                    std::chrono::steady_clock::time_point runEnd,
                                    q417host::ScanStart* start);

// The scan goes on at the run's index `index`, gapSeconds of instrument time
// after the last record before the port went away.
void announce_back(Run& run, int64_t index, double gapSeconds);

}  // namespace q417cli
