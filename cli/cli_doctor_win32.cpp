// The doctor's checks on Windows: the COM device exists (QueryDosDevice,
// which opens nothing). Drivers, access and the adapter's settings are the
// Device Manager's; the sign-on shows the rest.
#include <windows.h>

#include <vector>

#include "cli_doctor.h"
#include "com_ports.h"

namespace q417cli {

namespace {

using Kind = DoctorCheck::Kind;

// The DOS device behind a name ("COM3", "\\.\COM3"), or "" for none.
std::string dos_target(const std::string& port) {
    std::string name = port;
    if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
    char target[1024] = "";
    if (QueryDosDeviceA(name.c_str(), target, sizeof target) == 0) return "";
    return target;
}

std::vector<std::string> com_names() {
    std::vector<char> names(64 * 1024);
    DWORD n = 0;
    for (;;) {
        n = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
        if (n != 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (16u << 20))
            break;
        names.resize(names.size() * 2);
    }
    std::vector<std::string> found;
    for (size_t at = 0; at < n && names[at] != '\0';) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        if (q417host::is_com_name(name, nullptr)) found.push_back(name);
    }
    return found;
}

}  // namespace

std::vector<DoctorCheck> system_checks(const std::string& port, bool* signOn) {
    std::vector<DoctorCheck> checks;
    *signOn = false;
    if (port.empty()) {
        for (const std::string& name : com_names())
            checks.push_back({Kind::kOk, name + ": present, " + dos_target(name), {}});
        if (checks.empty()) {
            checks.push_back({Kind::kFinding,
                              "no COM port found",
                              {"plug the adapter in; the Device Manager shows under Ports (COM "
                               "& LPT) the COM name it gets"}});
        }
        return checks;
    }
    const std::string target = dos_target(port);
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
