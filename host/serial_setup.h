// What a Linux system does to a serial instrument before any program talks
// to it: who may open a device node, which processes hold it open, what
// udev rules and daemons (brltty, ModemManager) claim USB-serial adapters,
// and how udev names the adapters. Everything is read under a root folder
// ("" for the machine itself), so a test can lay out a system of its own:
// /sys, /proc, /dev, /etc, /run and the udev rule folders are all read there.
// Nothing here opens a device node: it reads directory entries, link
// targets, file modes and small text files only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "serial_ports.h"

namespace q417host {

struct SystemRoot {
    std::string root;  // "" or a folder standing for "/"

    // An absolute path of the system ("/sys/class/tty") under the root.
    std::string at(const std::string& path) const { return root + path; }
    // A path under the root as the system names it: the root taken off.
    std::string shown(const std::string& path) const;
    PortRoots ports() const { return {at("/sys"), at("/dev")}; }
};

// The root the environment variable Q417_DOCTOR_ROOT names, else "".
SystemRoot system_root_from_environment();

// Who this process is: from <root>/proc/self/status (Uid, Gid, Groups), the
// process's own ids when that file is missing; the user's name from
// <root>/etc/passwd.
struct Identity {
    long uid = -1;
    std::vector<long> gids;  // the effective group and the supplementary ones
    std::string user;        // "" when <root>/etc/passwd does not name the uid
};
Identity process_identity(const SystemRoot& root);

// A group of <root>/etc/group.
struct GroupEntry {
    std::string name;
    long gid = -1;
    std::vector<std::string> members;
};
std::vector<GroupEntry> read_groups(const SystemRoot& root);

// A device node as stat shows it (the node itself is never opened).
struct NodeAccess {
    bool exists = false;
    long uid = -1, gid = -1;
    unsigned mode = 0;  // the permission bits
    bool characterDevice = false;
};
NodeAccess node_access(const std::string& path);

// "crw-rw----" for a node's type and permission bits.
std::string mode_text(const NodeAccess& node);

// True when identity may read and write the node by its owner, group and
// mode (root may open anything).
bool may_open(const Identity& identity, const NodeAccess& node);

// The USB device behind a tty (ttyUSB0): its ids and strings from sysfs,
// walking up from the tty's device. Empty fields where sysfs has none.
struct UsbIdentity {
    std::string vendor, product;  // "0403", "6001"
    std::string serial;           // "" when the adapter has no serial number
    std::string maker, model;     // "FTDI", "FT232R USB UART"
    bool found = false;           // a USB device lies behind the tty
};
UsbIdentity usb_identity(const SystemRoot& root, const std::string& ttyName);

// The driver serving a tty, from its device's driver link in sysfs.
std::string tty_driver(const SystemRoot& root, const std::string& ttyName);

// The links of <root>/dev/serial/<kind> (by-id, by-path) with the device
// names they lead to ("ttyUSB0").
struct SerialLink {
    std::string link;    // as the system names it: /dev/serial/by-id/usb-...
    std::string target;  // ttyUSB0
};
std::vector<SerialLink> serial_links(const SystemRoot& root, const std::string& kind);

// A process of <root>/proc.
struct ProcessEntry {
    long pid = 0;
    std::string name;  // its comm
};
// The processes whose comm is name.
std::vector<ProcessEntry> processes_named(const SystemRoot& root, const std::string& name);

// The processes with a file descriptor on device (a path as the system names
// it, "/dev/ttyUSB0"), this one left out. *unreadable counts the processes
// whose descriptors this user may not see.
std::vector<ProcessEntry> processes_holding(const SystemRoot& root, const std::string& device,
                                            int* unreadable);

// A udev property of a tty in udev's database (<root>/run/udev/data), or
// nothing when the database does not have it.
std::optional<std::string> udev_property(const SystemRoot& root, const std::string& ttyName,
                                         const std::string& property);

// A udev rules file of brltty's, as udev would use it: the file of that name
// in the folder that wins (/etc over /run over /usr/lib and /lib), and the
// USB vendor ids of CH340 (1a86) and CP210x (10c4) adapters it names.
struct BrlttyRule {
    std::string file;                  // as the system names it
    std::string name;                  // 85-brltty.rules
    bool masked = false;               // /etc has it as a link to /dev/null or empty
    std::vector<std::string> vendors;  // "1a86", "10c4"
};
std::vector<BrlttyRule> brltty_rules(const SystemRoot& root);

// True when brltty's program is installed under the root.
bool brltty_installed(const SystemRoot& root);

}  // namespace q417host
