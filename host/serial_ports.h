// Finding the serial devices present without opening any of them: the
// /dev/serial/by-id links, then the ttyUSB, ttyACM and real-UART ttyS devices
// that sysfs describes, and where each COM<n> name resolves. Nothing here
// opens or ioctls a device node: it reads directory entries, link targets,
// file modes and sysfs attributes only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace q417host {

// Where /sys and /dev are. Tests point these at a fake tree through the
// environment variables Q417_SYSFS_ROOT and Q417_DEV_ROOT.
struct PortRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
};
PortRoots port_roots_from_environment();

// A USB-serial adapter's latency timer, as its driver shows it in sysfs.
struct LatencyTimer {
    std::string name;    // ttyUSB0
    std::string driver;  // ftdi_sio
    int ms = 0;
    std::string file;  // <sys>/bus/usb-serial/devices/ttyUSB0/latency_timer
};

struct SerialDevice {
    std::string name;      // ttyUSB0
    std::string path;      // <dev>/ttyUSB0
    std::string driver;    // ftdi_sio, cdc_acm, serial8250, ...
    std::string product;   // the USB product string, when there is one
    bool console = false;  // the system console: not for an instrument
    bool nodeExists = true;
    bool accessible = true;               // read and write permitted for this user
    std::string group;                    // the node's group, when not accessible
    std::optional<LatencyTimer> latency;  // when its driver shows one (ftdi_sio does)
};

struct ByIdLink {
    std::string link;    // <dev>/serial/by-id/usb-...
    std::string target;  // <dev>/ttyUSB0
};

std::vector<ByIdLink> find_by_id_links(const PortRoots& roots);
std::vector<SerialDevice> find_serial_devices(const PortRoots& roots);
// A small file as it is: nothing when it is no regular file once its links
// are followed (so never a device node), or holds more than limit bytes.
std::optional<std::string> read_small_file(const std::string& path, size_t limit);
// The driver that serves the tty ttyName (ttyUSB0): ftdi_sio, cdc_acm,
// serial; "" when sysfs does not say.
std::string tty_driver(const PortRoots& roots, const std::string& ttyName);

// The name of the group a device node belongs to ("dialout").
std::string group_name_of(const std::string& path);

// True when sysfs names the device (a path under /dev) as the system console.
bool is_system_console(const PortRoots& roots, const std::string& device);

// The value of a latency_timer attribute: whole milliseconds 0..255, as
// the driver writes them; nothing for any other text.
std::optional<int> parse_latency_timer(const std::string& text);

// Above this the adapter holds received bytes long enough for scan records
// to reach the host in bunches.
constexpr int kLatencyHintAboveMs = 2;

// Why the timers above kLatencyHintAboveMs matter and how to set them to
// 1 ms, now and for good; lines after the first indented, no final newline.
// Empty when every timer is low.
std::string latency_hint(const std::vector<LatencyTimer>& timers);

// What sysfs shows of the USB-serial adapter behind device (a path, a
// COM<n> link or a by-id link), for `info`: lines such as "driver: ftdi_sio"
// and "latency timer: 16 ms", each ending in '\n', and the hint for its
// timer. Both empty for anything but a ttyUSB or ttyACM device under the
// /dev root, such as a pseudo-terminal.
struct AdapterInfo {
    std::string lines;
    std::string hint;
};
AdapterInfo adapter_info(const PortRoots& roots, const std::string& device);

// The whole `ports` listing; cwd is where COM<n> entries are looked up.
std::string ports_report(const PortRoots& roots, const std::string& cwd);

// Where COM<index+1> resolves for a program running in cwd: a registered
// device path first (port, when not empty), then cwd/COM<n>, then the
// serial-port fallback. Returns the path the library opens; *display gets
// it with a link's target ("COM1 -> /dev/pts/3") and *device the device
// the link leads to (the path itself when it is no link).
std::string resolve_com_name(int index, const std::string& port, const PortRoots& roots,
                             std::string* display, std::string* device);

}  // namespace q417host
