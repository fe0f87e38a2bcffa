// Finding the serial devices present without opening any of them: the
// /dev/serial/by-id links, then the ttyUSB, ttyACM and real-UART ttyS devices
// that sysfs describes, and where each COM<n> name resolves. Nothing here
// opens or ioctls a device node: it reads directory entries, link targets,
// file modes and sysfs attributes only.
#pragma once

#include <string>
#include <vector>

namespace q417cli {

// Where /sys and /dev are. Tests point these at a fake tree through the
// environment variables Q417_SYSFS_ROOT and Q417_DEV_ROOT.
struct PortRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
};
PortRoots port_roots_from_environment();

struct SerialDevice {
    std::string name;      // ttyUSB0
    std::string path;      // <dev>/ttyUSB0
    std::string driver;    // ftdi_sio, cdc_acm, serial8250, ...
    std::string product;   // the USB product string, when there is one
    bool console = false;  // the system console: not for an instrument
    bool nodeExists = true;
    bool accessible = true;  // read and write permitted for this user
    std::string group;       // the node's group, when not accessible
};

struct ByIdLink {
    std::string link;    // <dev>/serial/by-id/usb-...
    std::string target;  // <dev>/ttyUSB0
};

std::vector<ByIdLink> find_by_id_links(const PortRoots& roots);
std::vector<SerialDevice> find_serial_devices(const PortRoots& roots);

// The name of the group a device node belongs to ("dialout").
std::string group_name_of(const std::string& path);

// True when sysfs names the device (a path under /dev) as the system console.
bool is_system_console(const PortRoots& roots, const std::string& device);

// The whole `ports` listing; cwd is where COM<n> entries are looked up.
std::string ports_report(const PortRoots& roots, const std::string& cwd);

// Where COM<index+1> resolves for a program running in cwd: a registered
// device path first (port, when not empty), then cwd/COM<n>, then the
// serial-port fallback. Returns the path the library opens; *display gets
// it with a link's target ("COM1 -> /dev/pts/3") and *device the device
// the link leads to (the path itself when it is no link).
std::string resolve_com_name(int index, const std::string& port, const PortRoots& roots,
                             std::string* display, std::string* device);

}  // namespace q417cli
