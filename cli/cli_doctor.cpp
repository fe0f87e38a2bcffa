/*
 * Diagnoses the host and, where possible, the link to the instrument, then prints the results with
 * suggested fixes. run_doctor starts from the list system_checks returns and appends the sign-on
 * result if a port was given and system_checks allowed the attempt through its signOn flag.
 * doctor_report turns the list into text, and a single finding is enough to make the exit status
 * 1.
 */
#include "cli_doctor.h"

#include <cstdio>

#include "platform.h"
#include "q417link.h"
#include "sign_on.h"

namespace q417cli {

namespace {

namespace platform = q417host::platform;
using Kind = DoctorCheck::Kind;

DoctorCheck finding(std::string line, std::vector<std::string> fixes) {
    return {Kind::kFinding, std::move(line), std::move(fixes)};
}

// Signs on to the --port device through the library, as every other command
// does, and asks the instrument for its version and check byte.
DoctorCheck sign_on_check(const Options& opt) {
    // opt.com counts from 1 and the port index from 0, so COM1 becomes index 0.
    const platform::PortTarget target =
        platform::resolve_port(static_cast<int>(opt.com - 1), opt.port);
    const std::string what =
        "sign-on to " + opt.port + " at " + std::to_string(opt.lineRate) + " baud";
    // Returns before sign_on is given the device, so no sign-on is attempted on a console.
    if (target.systemConsole) {
        return finding(what + ": not tried, " + target.device + " is the system console",
                       {"give the instrument's device with --port PATH ('q417cli ports' lists "
                        "the devices)"});
    }
    q417host::LinkSettings link;
    link.portIndex = static_cast<int>(opt.com - 1);
    link.baudCode = opt.baudCode;
    link.interval = opt.interval;
    DeviceParams rec = q417host::sign_on_record(link);
    q417host::SignOnFailure failure;
    if (q417host::sign_on(&rec, opt.port, target.device, static_cast<int>(opt.debug), &failure) !=
        0) {
        std::string line = what + ": failed (status " + std::to_string(failure.status) + ", " +
                           std::to_string(failure.syncTries) + " failed sync tries)";
        // The failure's text and hint may both be empty; the debug advice below is added
        // regardless, so a failed sign-on has at least one fix to show.
        if (!failure.text.empty()) line += ": " + failure.text;
        std::vector<std::string> fixes;
        if (!failure.hint.empty()) fixes.push_back(failure.hint);
        fixes.push_back("q417cli --debug 2 --port " + opt.port +
                        " info writes the exchange to debug.txt");
        return finding(line, fixes);
    }
    // Both requests need the open link, so they are made before CloseDevice, and closing here
    // covers all the returns below.
    const int16_t ver = GetVer();
    const int16_t sum = GetCheckSum();
    const int version = rec.version;
    CloseDevice();
    if (ver != 0) {
        return finding(what + ": signed on, but the version request failed (status " +
                           std::to_string(ver) + ")",
                       {"check the cable and the instrument's power, then run q417cli doctor "
                        "again"});
    }
    // A sum of 1 means the check sum differs; other nonzero values are statuses, so 3 reads
    // "failed (status 3)".
    if (sum != 0) {
        return finding(what + ": version " + std::to_string(version) + ", check sum " +
                           (sum == 1 ? "differs" : "failed (status " + std::to_string(sum) + ")"),
                       {"switch the instrument off and on again; a check sum that still differs "
                        "means its program memory needs service"});
    }
    return {Kind::kOk, what + ": version " + std::to_string(version) + ", check sum OK", {}};
}

}  // namespace

std::string doctor_report(const std::vector<DoctorCheck>& checks) {
    std::string out;
    int findings = 0;
    for (const DoctorCheck& c : checks) {
        // Each tag is six characters wide, matching the indent of the fix lines, so the texts line
        // up.
        out += c.kind == Kind::kOk ? "ok    " : c.kind == Kind::kNote ? "note  " : "FAIL  ";
        out += c.line + "\n";
        for (const std::string& fix : c.fixes) out += "      fix: " + fix + "\n";
        findings += c.kind == Kind::kFinding ? 1 : 0;
    }
    // Notes are not counted, so a list of passes and notes, or an empty one, still ends with this
    // line.
    if (findings == 0) {
        out += "All is well.\n";
    } else {
        out += std::to_string(findings) + (findings == 1 ? " finding" : " findings") +
               " to fix; run q417cli doctor again afterwards.\n";
    }
    return out;
}

// True only when doctor is the sole command; combined with others it is not recognised here.
bool is_doctor(const Options& options) {
    return options.commands.size() == 1 && options.commands[0].name == "doctor";
}

int run_doctor(const Options& options) {
    bool signOn = false;
    std::vector<DoctorCheck> checks = system_checks(options.port, &signOn);
    if (!options.port.empty() && signOn) checks.push_back(sign_on_check(options));
    std::fputs(doctor_report(checks).c_str(), stdout);
    std::fflush(stdout);
    for (const DoctorCheck& c : checks)
        if (c.kind == Kind::kFinding) return 1;
    return 0;
}

}  // namespace q417cli
