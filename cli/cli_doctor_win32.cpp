// The doctor's checks on Windows: the COM device exists (QueryDosDevice,
// which opens nothing). Drivers, access and the adapter's settings are the
// Device Manager's; the sign-on shows the rest.
#include <vector>

#include "cli_doctor.h"
#include "com_ports.h"

namespace q417cli {

using Kind = DoctorCheck::Kind;

std::vector<DoctorCheck> system_checks(const std::string& port, bool* signOn) {
    std::vector<DoctorCheck> checks;
    *signOn = false;
    if (port.empty()) {
        for (const q417host::DosDevice& d : q417host::present_com_devices())
            checks.push_back({Kind::kOk, d.name + ": present, " + d.target, {}});
        if (checks.empty()) {
            checks.push_back({Kind::kFinding,
                              "no COM port found",
                              {"plug the adapter in; the Device Manager shows under Ports (COM "
                               "& LPT) the COM name it gets"}});
        }
        return checks;
    }
    const std::string target = q417host::dos_device_target(port);
    if (target.empty()) {
        checks.push_back({Kind::kFinding,
                          port + ": no such device",
                          {"plug the adapter in, or give the device it has: 'q417cli ports' "
                           "lists the COM ports"}});
    } else {
        checks.push_back({Kind::kOk, port + ": present, " + target, {}});
        *signOn = true;
    }
    return checks;
}

}  // namespace q417cli
