/*
 * Lists the machine's serial devices from sysfs and the device directory, and works out where a
 * COM<n> name leads. The lookups take their two base directories from PortRoots, which the
 * environment can redirect to another tree. Small helpers read attributes and links and answer
 * with an empty string when something is absent, so a missing detail drops out instead of stopping
 * the search. find_serial_devices and find_by_id_links gather and sort, resolve_com_name follows
 * one name, and ports_report joins all three into text. Device nodes are examined but not opened.
 */
#include "cli_ports.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace q417cli {

namespace {

// A directory that can't be opened gives an empty list. readdir returns entries in no particular
// order, so the callers sort what they build from them.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// One line of a sysfs attribute, trailing white space dropped.
std::string read_attribute(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    // A missing file and an empty first line both give "", so callers can't tell them apart.
    if (!in || !std::getline(in, line)) return "";
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

bool is_link(const std::string& path) {
    struct stat st {};
    // lstat examines the link itself where stat would follow it, so a link whose target is gone
    // still counts as a link.
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_target(const std::string& path) {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. The
    // target comes back as written, possibly relative to the link's directory.
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

// "/dev/ttyS0" gives "/dev", "/dev" gives "/" and a bare "COM1" gives ".".
std::string dirname_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string basename_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A link target made absolute against the link's directory and cleaned of
// "." and ".." without looking at the file system.
std::string join_lexically(const std::string& dir, const std::string& target) {
    // From "/dev/serial/by-id" and "../../ttyUSB0" the parts are dev, serial, by-id; the two ".."
    // take off by-id and serial, and the result is "/dev/ttyUSB0". An absolute target ignores dir.
    const std::string joined = (!target.empty() && target[0] == '/') ? target : dir + "/" + target;
    std::vector<std::string> parts;
    std::stringstream ss(joined);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    const bool absolute = !joined.empty() && joined[0] == '/';
    std::string out;
    for (const std::string& p : parts) out += (out.empty() && !absolute ? "" : "/") + p;
    if (out.empty()) return absolute ? "/" : ".";
    return out;
}

// ttyUSB10 after ttyUSB9.
bool natural_less(const std::string& a, const std::string& b) {
    // Cuts the trailing digits off as a number: "ttyUSB10" becomes ("ttyUSB", 10). A name without
    // digits gets -1 and so comes before the same name with 0.
    auto split = [](const std::string& s) {
        size_t i = s.size();
        while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
        const long n = i < s.size() ? std::strtol(s.c_str() + i, nullptr, 10) : -1;
        return std::make_pair(s.substr(0, i), n);
    };
    return split(a) < split(b);
}

bool has_prefix(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Kinds of serial device listed, in this order.
int kind_rank(const std::string& name) {
    if (has_prefix(name, "ttyUSB")) return 0;
    if (has_prefix(name, "ttyACM")) return 1;
    if (has_prefix(name, "ttyS")) return 2;
    // A negative rank means the name isn't listed at all; find_serial_devices relies on this to
    // skip other terminals.
    return -1;
}

// A ttyS that is a real UART: sysfs gives its UART type, 0 for the empty
// slots the 8250 driver registers whether or not hardware is there.
bool real_uart(const std::string& ttyDir) {
    const std::string type = read_attribute(ttyDir + "/type");
    // Where the attribute exists, it alone decides. Base 0 lets strtol accept decimal as well as
    // 0x notation.
    if (!type.empty()) return std::strtol(type.c_str(), nullptr, 0) != 0;
    // Without a type the device link is the evidence: it must exist and must not lead to
    // serial8250, the driver's own placeholder device.
    const std::string device = link_target(ttyDir + "/device");
    return !device.empty() && basename_of(device) != "serial8250";
}

// The USB product string of the device a tty belongs to: the first
// "product" attribute found walking up from the tty's device directory.
std::string usb_product(const std::vector<std::string>& deviceDirs) {
    // The directories come nearest first, so the adapter's own product is met before that of a hub
    // above it. The maker is read from the same directory, so the two belong together.
    for (const std::string& dir : deviceDirs) {
        const std::string product = read_attribute(dir + "/product");
        if (product.empty()) continue;
        const std::string maker = read_attribute(dir + "/manufacturer");
        return maker.empty() ? product : maker + " " + product;
    }
    return "";
}

// The directory sysfs links a tty's device to, and its parents up to three
// levels, as long as they stay inside the sysfs tree.
std::vector<std::string> device_dirs(const PortRoots& roots, const std::string& ttyDir) {
    std::vector<std::string> dirs;
    char resolved[4096];
    // realpath is needed because sysfs reaches the device through links; walking up the unresolved
    // path would lead back into class/tty instead of to the parent devices.
    if (realpath((ttyDir + "/device").c_str(), resolved) == nullptr) return dirs;
    char sysResolved[4096];
    // The root is resolved too, or the prefix test below would fail whenever the root is itself
    // reached through a link.
    const std::string sysRoot =
        realpath(roots.sys.c_str(), sysResolved) != nullptr ? sysResolved : roots.sys;
    std::string dir = resolved;
    // At most four directories are taken, the device and three parents. The size test ends the
    // walk at the root itself, which is not included.
    for (int up = 0; up < 4 && dir.size() > sysRoot.size() && has_prefix(dir, sysRoot.c_str());
         ++up) {
        dirs.push_back(dir);
        dir = dirname_of(dir);
    }
    return dirs;
}

// The driver that serves a tty's device: ftdi_sio, cdc_acm, serial. The
// generic serial core's own port and controller devices are looked past.
std::string driver_of(const PortRoots& roots, const std::string& ttyDir) {
    for (const std::string& dir : device_dirs(roots, ttyDir)) {
        const std::string driver = link_target(dir + "/driver");
        // A directory without a driver link is passed over, so the nearest real driver wins,
        // possibly one bound to a parent device.
        if (driver.empty() || driver.find("/serial-base/") != std::string::npos) continue;
        return basename_of(driver);
    }
    return "";
}

std::vector<std::string> console_names(const PortRoots& roots) {
    std::vector<std::string> names;
    // The kernel lists the active consoles on one line, separated by spaces. If the attribute is
    // missing, the result is empty.
    std::stringstream ss(read_attribute(roots.sys + "/class/tty/console/active"));
    std::string name;
    while (ss >> name) names.push_back(name);
    return names;
}

std::string group_name(gid_t gid) {
    group g{};
    group* found = nullptr;
    char buf[4096];
    // getgrgid_r returns 0 even when no such group exists and then leaves found null, so both are
    // checked. The name lies in buf and is copied into the returned string before buf goes away.
    // An unknown group is shown by its number.
    if (getgrgid_r(gid, &g, buf, sizeof buf, &found) == 0 && found != nullptr) return g.gr_name;
    return std::to_string(gid);
}

}  // namespace

std::string group_name_of(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link gives the group of the device behind it. If the path can't be
    // examined, the answer is dialout, the usual group for serial ports on many Linux systems.
    if (stat(path.c_str(), &st) != 0) return "dialout";
    return group_name(st.st_gid);
}

// Expects a resolved path such as resolve_com_name stores in device: a local link like COM1 isn't
// in /dev and gives false. The test is on the literal /dev, whatever roots.dev says.
bool is_system_console(const PortRoots& roots, const std::string& device) {
    if (dirname_of(device) != "/dev") return false;
    const std::string name = basename_of(device);
    if (name == "console") return true;
    const std::vector<std::string> consoles = console_names(roots);
    if (std::find(consoles.begin(), consoles.end(), name) != consoles.end()) return true;
    // Also catches a port that sysfs marks as a console though the active list doesn't name it.
    return read_attribute(roots.sys + "/class/tty/" + name + "/console") == "Y";
}

PortRoots port_roots_from_environment() {
    PortRoots roots;
    // A variable set to an empty string counts as unset, and the default from PortRoots stays.
    if (const char* s = std::getenv("Q417_SYSFS_ROOT"); s != nullptr && s[0] != '\0') roots.sys = s;
    if (const char* d = std::getenv("Q417_DEV_ROOT"); d != nullptr && d[0] != '\0') roots.dev = d;
    return roots;
}

std::vector<ByIdLink> find_by_id_links(const PortRoots& roots) {
    const std::string dir = roots.dev + "/serial/by-id";
    std::vector<ByIdLink> links;
    for (const std::string& name : list_dir(dir)) {
        const std::string link = dir + "/" + name;
        if (!is_link(link)) continue;
        // The target is worked out from the text of the link, so a link left dangling still shows
        // where it pointed.
        links.push_back({link, join_lexically(dir, link_target(link))});
    }
    std::sort(links.begin(), links.end(),
              [](const ByIdLink& a, const ByIdLink& b) { return a.link < b.link; });
    return links;
}

std::vector<SerialDevice> find_serial_devices(const PortRoots& roots) {
    const std::string classDir = roots.sys + "/class/tty";
    const std::vector<std::string> consoles = console_names(roots);
    std::vector<SerialDevice> devices;
    for (const std::string& name : list_dir(classDir)) {
        if (kind_rank(name) < 0) continue;
        const std::string ttyDir = classDir + "/" + name;
        // Only ttyS names need this check, since the 8250 driver registers slots without hardware;
        // USB names appear when a device does.
        if (has_prefix(name, "ttyS") && !real_uart(ttyDir)) continue;
        SerialDevice d;
        d.name = name;
        d.path = roots.dev + "/" + name;
        d.driver = driver_of(roots, ttyDir);
        d.product = usb_product(device_dirs(roots, ttyDir));
        d.console = std::find(consoles.begin(), consoles.end(), name) != consoles.end() ||
                    read_attribute(ttyDir + "/console") == "Y";
        struct stat st {};
        // sysfs may know a device that has no node in the device directory, as can happen in a
        // container, so this is recorded separately.
        d.nodeExists = stat(d.path.c_str(), &st) == 0;
        if (d.nodeExists) {
            // access asks for reading and writing together, with the real user's rights. The group
            // is looked up just when that is refused, to name it in the report.
            d.accessible = access(d.path.c_str(), R_OK | W_OK) == 0;
            if (!d.accessible) d.group = group_name(st.st_gid);
        }
        devices.push_back(d);
    }
    // Kind goes first, then the number: ttyUSB9, ttyUSB10, ttyACM0, ttyS0.
    std::sort(devices.begin(), devices.end(), [](const SerialDevice& a, const SerialDevice& b) {
        if (kind_rank(a.name) != kind_rank(b.name)) return kind_rank(a.name) < kind_rank(b.name);
        return natural_less(a.name, b.name);
    });
    return devices;
}

// Returns the path before links are followed. An explicit port wins; otherwise the zero-based
// index 0 means COM1 in the current directory if it exists, else ttyS0. display gets the path with
// its link target, device the path behind the links; either pointer may be null.
std::string resolve_com_name(int index, const std::string& port, const PortRoots& roots,
                             std::string* display, std::string* device) {
    std::string path;
    if (!port.empty()) {
        path = port;
    } else {
        const std::string local = "COM" + std::to_string(index + 1);
        struct stat st {};
        // lstat keeps a dangling COM link in play; with stat it would be passed over in favour of
        // the ttyS device.
        path = lstat(local.c_str(), &st) == 0 ? local : roots.dev + "/ttyS" + std::to_string(index);
    }
    std::string shown = path, target = path;
    if (is_link(path)) {
        shown = path + " -> " + link_target(path);
        char resolved[4096];
        // realpath follows a whole chain of links but fails if the end is missing; then one step
        // is worked out from the text.
        target = realpath(path.c_str(), resolved) != nullptr
                     ? std::string(resolved)
                     : join_lexically(dirname_of(path), link_target(path));
    }
    if (display != nullptr) *display = shown;
    if (device != nullptr) *device = target;
    return path;
}

// cwd is just printed. The COM names are looked up in the process's current directory, so the
// caller has to pass that one.
std::string ports_report(const PortRoots& roots, const std::string& cwd) {
    std::string out;
    const std::vector<ByIdLink> links = find_by_id_links(roots);
    const std::vector<SerialDevice> devices = find_serial_devices(roots);
    if (links.empty() && devices.empty()) {
        out += "No serial devices found. A USB-serial adapter shows up as " + roots.dev +
               "/ttyUSB<n> or " + roots.dev + "/ttyACM<n> once it is plugged in.\n";
    } else {
        out += "Serial devices:\n";
        for (const ByIdLink& l : links) out += "  " + l.link + " -> " + l.target + "\n";
        size_t width = 0;
        for (const SerialDevice& d : devices) width = std::max(width, d.path.size());
        for (const SerialDevice& d : devices) {
            std::string about;
            auto add = [&](const std::string& s) { about += (about.empty() ? "" : ", ") + s; };
            if (!d.product.empty()) add(d.product);
            if (has_prefix(d.name, "ttyS")) add("UART");
            if (!d.driver.empty()) add("driver " + d.driver);
            if (d.console) add("the system console, not for the instrument");
            if (!d.nodeExists) add("no device node");
            if (!d.accessible) add("not permitted for you (group " + d.group + ")");
            // Pads to the longest path plus two: beside /dev/ttyUSB0 with 12 characters,
            // /dev/ttyS0 with 10 gets four spaces.
            out += "  " + d.path + std::string(width - d.path.size() + 2, ' ') + about + "\n";
        }
    }

    out += "COM names here (" + cwd + "):\n";
    int shown = 0;
    for (int i = 0; i < 16; ++i) {
        const std::string name = "COM" + std::to_string(i + 1);
        std::string display, device;
        const std::string path = resolve_com_name(i, "", roots, &display, &device);
        // The bare name comes back only when an entry of that name exists here; otherwise the path
        // is a ttyS one.
        if (path == name) {
            struct stat st {};
            // stat follows the link, so a COM entry whose device is unplugged is shown as missing.
            const bool present = stat(path.c_str(), &st) == 0;
            out += "  " + name + (i < 9 ? "   " : "  ") + "./" + display +
                   (present ? "" : " (missing)") + "\n";
            ++shown;
            continue;
        }
        // A ttyS fallback is listed only if it is among the devices found above; names leading to
        // empty slots are left to the closing sentence.
        for (const SerialDevice& d : devices) {
            if (d.path != path) continue;
            out += "  " + name + (i < 9 ? "   " : "  ") + path +
                   (d.console ? " (the system console, not for the instrument)" : "") + "\n";
            ++shown;
        }
    }
    out += shown == 0 ? "  no COM<n> name leads to a device here.\n" : "";
    std::string example = roots.dev + "/ttyUSB0";
    // The list is sorted with USB adapters first, so the suggested command names one of those if
    // present, and not the console.
    for (const SerialDevice& d : devices) {
        if (d.console) continue;
        example = d.path;
        break;
    }
    out +=
        "Other COM<n> names lead nowhere. Use --port PATH, or make the name here:\n"
        "  ln -s " +
        example + " COM1\n";
    return out;
}

}  // namespace q417cli
