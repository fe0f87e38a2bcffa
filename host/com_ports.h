// The `ports` listing of the Windows build: the system's COM<n> device
// names and the device each leads to, as QueryDosDevice reports them (it
// opens no device). A pure text function, so it can be tested anywhere.
#pragma once

#include <string>
#include <vector>

namespace q417host {

struct DosDevice {
    std::string name;    // "COM3"
    std::string target;  // "\Device\VCP0"
};

// True when name is COM<n> with n >= 1 (any letter case), n in *number.
bool is_com_name(const std::string& name, int* number);

// The listing: the COM names in the order of their numbers, each with its
// device and, beyond COM16, the --port path that reaches it; names that are
// no COM port are left out.
std::string com_ports_report(const std::vector<DosDevice>& devices);

// The Windows build's own (platform_win32.cpp), from QueryDosDevice: the
// COM<n> device names present with the device each leads to, and the
// device behind one DOS name ("COM3" or "\\.\COM3"), "" for none.
std::vector<DosDevice> present_com_devices();
std::string dos_device_target(const std::string& name);

}  // namespace q417host
