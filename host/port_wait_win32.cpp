// PortWatch on Windows: a COM port that comes back shows as its DOS device
// name again; it is looked for once per re-check period, sleeping between.
#include <windows.h>

#include <string>

#include "com_ports.h"
#include "platform.h"
#include "port_wait_impl.h"

namespace q417host {

std::string device_identity(const std::string&) {
    return "";
}

bool path_leads_to_device(const std::string& path) {
    std::string name = path;
    if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
    if (name.empty()) return false;
    // A path that is no DOS device name: the sign-on is left to find out.
    if (name.find_first_of("\\/:") != std::string::npos) return true;
    return !dos_device_target(name).empty();
}

PortWatch::Impl::Impl(const std::string& p) : path(p) {}

PortWatch::Impl::~Impl() = default;

void PortWatch::Impl::arm() {}

bool PortWatch::Impl::sleep(int ms) {
    platform::sleep_ms(ms);
    return false;
}

}  // namespace q417host
