// q417cli doctor: what keeps a serial instrument from working on this
// machine, each finding with its fix. The checks of the system are the
// platform's (cli_doctor_posix.cpp reads sysfs, /proc, /dev, /etc and the
// udev rules; cli_doctor_win32.cpp asks for the COM device); the sign-on
// through the library, with --port only, and the report are shared here.
// No device is opened but the --port one, for the sign-on.
#pragma once

#include <string>
#include <vector>

#include "cli_options.h"

namespace q417cli {

struct DoctorCheck {
    enum class Kind { kOk, kNote, kFinding };
    Kind kind = Kind::kOk;
    std::string line;                // what was checked and what it showed
    std::vector<std::string> fixes;  // for a finding: what to do, commands first
};

// The system's checks for port (a --port path), or for every serial device
// found when port is empty. *signOn is false when port names no device to
// sign on to (nothing, or a plain file).
std::vector<DoctorCheck> system_checks(const std::string& port, bool* signOn);

// The report: a line per check ("ok    ", "note  ", "FAIL  " before it), a
// "fix:" line under a finding for each of its fixes, and a closing line.
std::string doctor_report(const std::vector<DoctorCheck>& checks);

// True when the command line asks for the doctor.
bool is_doctor(const Options& options);

// Runs the checks, and the sign-on when options.port is given, and prints
// the report. The exit status: 0 when all is well, 1 with a finding.
int run_doctor(const Options& options);

}  // namespace q417cli
