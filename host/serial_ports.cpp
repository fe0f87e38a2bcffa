/*
 * Turns directory entries, links and small attribute files under the two PortRoots trees into
 * device descriptions, COM name lookups and text for the user. The path and sysfs readers in the
 * unnamed namespace feed find_serial_devices, which fills a SerialDevice for each tty it keeps.
 * ports_report joins those with the by-id links and the COM names, while adapter_info looks up a
 * single device. A failed read mostly comes back as an empty string or nullopt, which callers take
 * as "not known" and not as an error. Nothing is cached between calls, so each call sees the trees
 * as they are then.
 */
#include "serial_ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace q417host {

namespace {

// A directory that cannot be opened gives an empty list, so a host without /dev/serial/by-id just
// has no links. Names come in readdir's order, which is unspecified; the callers sort what they
// build from them.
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
    // A missing, unreadable or empty attribute all come back as "", so callers need only one test.
    if (!in || !std::getline(in, line)) return "";
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// lstat looks at the entry itself, so a link whose target is gone still counts as a link.
bool is_link(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_target(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    // readlink writes no terminating zero, so the string is built from the returned length.
    return std::string(buf, static_cast<size_t>(n));
}

// Works on the text alone: "/dev/ttyS0" gives "/dev", "/dev" gives "/", and a bare "COM1" gives
// ".", the directory a relative name is looked up in.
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
    // An absolute target replaces the link's directory altogether; a relative one starts from it.
    const std::string joined = (!target.empty() && target[0] == '/') ? target : dir + "/" + target;
    std::vector<std::string> parts;
    std::stringstream ss(joined);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // With dir "/dev/serial/by-id" and target "../../ttyUSB0", the two ".." remove "by-id"
            // and "serial", which leaves "/dev/ttyUSB0". A ".." with nothing left to remove is
            // dropped.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    const bool absolute = !joined.empty() && joined[0] == '/';
    std::string out;
    // The first part gets a leading slash only when the joined path was absolute; later parts get
    // one as separator.
    for (const std::string& p : parts) out += (out.empty() && !absolute ? "" : "/") + p;
    if (out.empty()) return absolute ? "/" : ".";
    return out;
}

// ttyUSB10 after ttyUSB9.
bool natural_less(const std::string& a, const std::string& b) {
    // Cuts a name into its stem and trailing number: "ttyUSB10" becomes ("ttyUSB", 10), which
    // sorts after ("ttyUSB", 9) because the numbers compare as numbers. A name without digits gets
    // -1 and so comes before number 0 of the same stem.
    auto split = [](const std::string& s) {
        size_t i = s.size();
        while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
        const long n = i < s.size() ? std::strtol(s.c_str() + i, nullptr, 10) : -1;
        return std::make_pair(s.substr(0, i), n);
    };
    return split(a) < split(b);
}

bool has_prefix(const std::string& s, const char* prefix) {
    // A search from position 0 backwards can match only at the start, so the rest of the string is
    // not scanned.
    return s.rfind(prefix, 0) == 0;
}

// Kinds of serial device listed, in this order.
int kind_rank(const std::string& name) {
    if (has_prefix(name, "ttyUSB")) return 0;
    if (has_prefix(name, "ttyACM")) return 1;
    if (has_prefix(name, "ttyS")) return 2;
    // A negative rank marks a tty that is not listed at all; find_serial_devices skips it before
    // reading anything else about it.
    return -1;
}

// A ttyS that is a real UART: sysfs gives its UART type, 0 for the empty
// slots the 8250 driver registers whether or not hardware is there.
bool real_uart(const std::string& ttyDir) {
    const std::string type = read_attribute(ttyDir + "/type");
    // Base 0 lets strtol take decimal as well as 0x-prefixed text.
    if (!type.empty()) return std::strtol(type.c_str(), nullptr, 0) != 0;
    // Without a type attribute the device link decides: no link, or one to the driver's serial8250
    // placeholder, means no real port.
    const std::string device = link_target(ttyDir + "/device");
    return !device.empty() && basename_of(device) != "serial8250";
}

// The USB product string of the device a tty belongs to: the first
// "product" attribute found walking up from the tty's device directory.
std::string usb_product(const std::vector<std::string>& deviceDirs) {
    // The directories come innermost first, so the nearest product string wins. The maker is read
    // from that same directory, so the two strings describe one device.
    for (const std::string& dir : deviceDirs) {
        const std::string product = read_attribute(dir + "/product");
        if (product.empty()) continue;
        const std::string maker = read_attribute(dir + "/manufacturer");
        return maker.empty() ? product : maker + " " + product;
    }
    return "";
}

// A path with every link resolved, or the path itself when it cannot be.
std::string resolved_path(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The directory sysfs links a tty's device to, and its parents up to three
// levels, as long as they stay inside the sysfs tree.
std::vector<std::string> device_dirs(const PortRoots& roots, const std::string& ttyDir) {
    std::vector<std::string> dirs;
    char resolved[PATH_MAX];
    if (realpath((ttyDir + "/device").c_str(), resolved) == nullptr) return dirs;
    const std::string sysRoot = resolved_path(roots.sys);
    std::string dir = resolved;
    // Up to four directories are collected: the device's own and three parents. The size test
    // stops the walk before the sysfs root itself is added. The root is resolved first because the
    // device path is, and the two are compared as text.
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
        // A level with no driver link reads as "" and the walk goes on to its parent; the first
        // driver left after this test is the answer.
        if (driver.empty() || driver.find("/serial-base/") != std::string::npos) continue;
        return basename_of(driver);
    }
    return "";
}

// A small sysfs file as it is. Nothing when it lies outside the sysfs tree
// once its links are resolved, is no regular file (so never a device node)
// or holds more than limit bytes.
std::optional<std::string> read_small_sysfs_file(const PortRoots& roots, const std::string& path,
                                                 size_t limit) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
    // The slash after the root makes the match end at a directory boundary: with root "/sys", a
    // path under "/system" is refused. The resolved path, not the one passed in, is then read, so
    // the check and the read concern the same name.
    if (!has_prefix(resolved, (resolved_path(roots.sys) + "/").c_str())) return std::nullopt;
    return read_small_file(resolved, limit);
}

// The latency timer of a tty's adapter where its driver shows one: on the
// usb-serial bus, else through the tty's device (the same attribute). The
// first file present decides; a malformed one gives nothing.
std::optional<LatencyTimer> latency_timer_of(const PortRoots& roots, const std::string& name,
                                             const std::string& driver) {
    for (const std::string& file :
         {roots.sys + "/bus/usb-serial/devices/" + name + "/latency_timer",
          roots.sys + "/class/tty/" + name + "/device/latency_timer"}) {
        struct stat st {};
        // Only an absent file leads on to the second path. Once a file exists, a failed read or
        // parse below ends the search.
        if (stat(file.c_str(), &st) != 0) continue;
        const std::optional<std::string> text = read_small_sysfs_file(roots, file, 64);
        const std::optional<int> ms = text ? parse_latency_timer(*text) : std::nullopt;
        if (!ms) return std::nullopt;
        // The path kept is the one that was found, since latency_hint prints it in the command
        // that sets the timer.
        return LatencyTimer{name, driver, *ms, file};
    }
    return std::nullopt;
}

// The attribute holds names parted by white space, so "tty0 ttyS0" gives two entries. An
// unreadable attribute gives none.
std::vector<std::string> console_names(const PortRoots& roots) {
    std::vector<std::string> names;
    std::stringstream ss(read_attribute(roots.sys + "/class/tty/console/active"));
    std::string name;
    while (ss >> name) names.push_back(name);
    return names;
}

std::string group_name(gid_t gid) {
    group g{};
    group* found = nullptr;
    char buf[4096];
    // getgrgid_r returns 0 with a null result when the group has no entry, so both are tested; the
    // number then stands in for the name. gr_name points into buf and is copied into the returned
    // string before buf goes away.
    if (getgrgid_r(gid, &g, buf, sizeof buf, &found) == 0 && found != nullptr) return g.gr_name;
    return std::to_string(gid);
}

}  // namespace

std::string group_name_of(const std::string& path) {
    struct stat st {};
    // A path that cannot be examined gets the usual group name for serial ports, so the caller has
    // a name to show in any case.
    if (stat(path.c_str(), &st) != 0) return "dialout";
    return group_name(st.st_gid);
}

bool is_system_console(const PortRoots& roots, const std::string& device) {
    // The path is compared as text and no link is followed, so a COM<n> or by-id link has to be
    // resolved before it is passed in; otherwise the answer is false.
    if (dirname_of(device) != "/dev") return false;
    const std::string name = basename_of(device);
    if (name == "console") return true;
    const std::vector<std::string> consoles = console_names(roots);
    if (std::find(consoles.begin(), consoles.end(), name) != consoles.end()) return true;
    // The tty's own console attribute is a second source, for a console the active list does not
    // name.
    return read_attribute(roots.sys + "/class/tty/" + name + "/console") == "Y";
}

std::optional<int> parse_latency_timer(const std::string& text) {
    size_t digits = 0;
    int value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        // A fourth digit is refused before it is added, so value stays at 999 or less and cannot
        // overflow. Leading zeros count as digits: "0016" gives nothing.
        if (digits == 3) return std::nullopt;
        value = value * 10 + (text[digits] - '0');
        ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    // After the number only white space may follow: "16\n" gives 16, while "16 ms" and "16x" give
    // nothing. Leading white space has already failed the digit count.
    for (size_t i = digits; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != ' ' && text[i] != '\t' && text[i] != '\r')
            return std::nullopt;
    }
    return value;
}

std::string latency_hint(const std::vector<LatencyTimer>& timers) {
    // Holds pointers into timers, which must outlive this call only. With the limit at 2, a timer
    // of 2 ms is left out and one of 3 ms is kept.
    std::vector<const LatencyTimer*> high;
    for (const LatencyTimer& t : timers)
        if (t.ms > kLatencyHintAboveMs) high.push_back(&t);
    if (high.empty()) return "";
    std::string out =
        "the latency timer is above " + std::to_string(kLatencyHintAboveMs) + " ms on ";
    std::vector<std::string> drivers;
    for (size_t i = 0; i < high.size(); ++i) {
        out += (i == 0 ? "" : ", ") + high[i]->name + " (" + std::to_string(high[i]->ms) + " ms)";
        // ftdi_sio is the driver with the attribute, should sysfs not name one.
        const std::string driver = high[i]->driver.empty() ? "ftdi_sio" : high[i]->driver;
        // The udev rule matches by driver and not by adapter, so each driver is kept once: two
        // ftdi_sio adapters get two tee commands below but one rule.
        if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end())
            drivers.push_back(driver);
    }
    out +=
        ":\n"
        "  the adapter holds the bytes it receives up to that long before it passes them on,\n"
        "  so scan records reach the host in bunches. Set it to 1 ms with\n";
    for (const LatencyTimer* t : high) out += "    echo 1 | sudo tee " + t->file + "\n";
    out += "  until the adapter is unplugged, and for good with the udev rule\n";
    for (const std::string& driver : drivers) {
        out += "    ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"" + driver +
               "\", ATTR{latency_timer}=\"1\"\n";
    }
    out +=
        "  in /etc/udev/rules.d/99-q417-latency.rules, then 'sudo udevadm control --reload'\n"
        "  and plug the adapter in again.";
    return out;
}

AdapterInfo adapter_info(const PortRoots& roots, const std::string& device) {
    AdapterInfo info;
    const std::string path = resolved_path(device);
    // Both sides are resolved before they are compared, so a COM<n> or by-id link works, and so
    // does a device root that is itself a link. A pseudo-terminal sits in a subdirectory and fails
    // here.
    if (dirname_of(path) != resolved_path(roots.dev)) return info;
    const std::string name = basename_of(path);
    if (!has_prefix(name, "ttyUSB") && !has_prefix(name, "ttyACM")) return info;
    const std::string driver = driver_of(roots, roots.sys + "/class/tty/" + name);
    if (!driver.empty()) info.lines += "driver: " + driver + "\n";
    if (const std::optional<LatencyTimer> timer = latency_timer_of(roots, name, driver)) {
        info.lines += "latency timer: " + std::to_string(timer->ms) + " ms\n";
        // The hint stays empty when this timer is at or below the limit.
        info.hint = latency_hint({*timer});
    }
    return info;
}

PortRoots port_roots_from_environment() {
    PortRoots roots;
    // A variable that is set but empty counts as unset and leaves the default root in place.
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
        // The target is worked out from the text of the link, so a link whose device is gone is
        // still listed with the path it names.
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
        // Only ttyS names need this test; USB ttys are listed as soon as sysfs has them.
        if (has_prefix(name, "ttyS") && !real_uart(ttyDir)) continue;
        SerialDevice d;
        d.name = name;
        d.path = roots.dev + "/" + name;
        // The driver has to be set before the latency lookup, which copies it into the
        // LatencyTimer.
        d.driver = driver_of(roots, ttyDir);
        d.product = usb_product(device_dirs(roots, ttyDir));
        d.latency = latency_timer_of(roots, name, d.driver);
        d.console = std::find(consoles.begin(), consoles.end(), name) != consoles.end() ||
                    read_attribute(ttyDir + "/console") == "Y";
        struct stat st {};
        d.nodeExists = stat(d.path.c_str(), &st) == 0;
        if (d.nodeExists) {
            // access checks the permissions for the real user without opening the node. When the
            // node is missing, accessible keeps its default of true, so ports_report prints "no
            // device node" and no permission remark with an empty group.
            d.accessible = access(d.path.c_str(), R_OK | W_OK) == 0;
            if (!d.accessible) d.group = group_name(st.st_gid);
        }
        devices.push_back(d);
    }
    // Sorts by kind first, then by number within a kind: ttyUSB2, ttyUSB10, ttyACM0, ttyS0.
    std::sort(devices.begin(), devices.end(), [](const SerialDevice& a, const SerialDevice& b) {
        if (kind_rank(a.name) != kind_rank(b.name)) return kind_rank(a.name) < kind_rank(b.name);
        return natural_less(a.name, b.name);
    });
    return devices;
}

std::string resolve_com_name(int index, const std::string& port, const PortRoots& roots,
                             std::string* display, std::string* device) {
    std::string path;
    if (!port.empty()) {
        path = port;
    } else {
        const std::string local = "COM" + std::to_string(index + 1);
        struct stat st {};
        // lstat lets a broken COM<n> link still claim its name instead of falling through to the
        // ttyS device. The name is relative, so it is looked up in the process's working
        // directory. For index 0 the choice is "COM1" or "/dev/ttyS0" under the default root.
        path = lstat(local.c_str(), &st) == 0 ? local : roots.dev + "/ttyS" + std::to_string(index);
    }
    std::string shown = path, target = path;
    if (is_link(path)) {
        shown = path + " -> " + link_target(path);
        char resolved[4096];
        // realpath follows a whole chain of links but fails when the end is missing; then one step
        // is resolved as text, so that the device the link names can still be reported.
        target = realpath(path.c_str(), resolved) != nullptr
                     ? std::string(resolved)
                     : join_lexically(dirname_of(path), link_target(path));
    }
    if (display != nullptr) *display = shown;
    if (device != nullptr) *device = target;
    return path;
}

// cwd should name the process's working directory: resolve_com_name looks COM<n> up relative to
// the process, while the search for a free name below uses cwd, and the two must agree.
std::string ports_report(const PortRoots& roots, const std::string& cwd) {
    std::string out;
    const std::vector<ByIdLink> links = find_by_id_links(roots);
    const std::vector<SerialDevice> devices = find_serial_devices(roots);
    std::vector<LatencyTimer> timers;
    if (links.empty() && devices.empty()) {
        out += "No serial devices found. A USB-serial adapter shows up as " + roots.dev +
               "/ttyUSB<n> or " + roots.dev + "/ttyACM<n> once it is plugged in.\n";
    } else {
        out += "Serial devices:\n";
        for (const ByIdLink& l : links) out += "  " + l.link + " -> " + l.target + "\n";
        size_t width = 0;
        // The longest path sets the column where the descriptions start; the latency line below is
        // indented two further than that path's width to line up with them.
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
            out += "  " + d.path + std::string(width - d.path.size() + 2, ' ') + about + "\n";
            if (d.latency) {
                out += std::string(width + 4, ' ') + "latency timer " +
                       std::to_string(d.latency->ms) + " ms\n";
                // Timers are gathered here so that one hint at the end covers all adapters.
                timers.push_back(*d.latency);
            }
        }
    }

    out += "COM names here (" + cwd + "):\n";
    int shown = 0;
    for (int i = 0; i < 16; ++i) {
        const std::string name = "COM" + std::to_string(i + 1);
        std::string display, device;
        const std::string path = resolve_com_name(i, "", roots, &display, &device);
        // An unchanged name means that a COM<n> entry was found here; otherwise path is the ttyS
        // fallback.
        if (path == name) {
            struct stat st {};
            // stat follows the link, so an entry whose target is gone is shown as missing.
            const bool present = stat(path.c_str(), &st) == 0;
            out += "  " + name + (i < 9 ? "   " : "  ") + "./" + display +
                   (present ? "" : " (missing)") + "\n";
            ++shown;
            continue;
        }
        // The fallback path is printed only if it is among the devices found, so a ttyS slot with
        // no hardware behind it is passed over.
        for (const SerialDevice& d : devices) {
            if (d.path != path) continue;
            out += "  " + name + (i < 9 ? "   " : "  ") + path +
                   (d.console ? " (the system console, not for the instrument)" : "") + "\n";
            ++shown;
        }
    }
    out += shown == 0 ? "  no COM<n> name leads to a device here.\n" : "";
    std::string example = roots.dev + "/ttyUSB0";
    // The first device that is not the console becomes the example; by the sort order a ttyUSB is
    // preferred. With none, the example stays at ttyUSB0 as a pattern.
    for (const SerialDevice& d : devices) {
        if (d.console) continue;
        example = d.path;
        break;
    }
    // The first COM<n> with no entry here, so that the suggested link can
    // be made as it stands (ln refuses a name that exists, a broken link
    // included).
    int firstFree = 0;
    for (int n = 1; n <= 16 && firstFree == 0; ++n) {
        struct stat st {};
        if (lstat((cwd + "/COM" + std::to_string(n)).c_str(), &st) != 0) firstFree = n;
    }
    if (firstFree == 0) {
        out += "Every name COM1 to COM16 is taken here: use --port PATH.\n";
    } else {
        const std::string name = "COM" + std::to_string(firstFree);
        out +=
            "Other COM<n> names lead nowhere. Use --port PATH, or make the name here:\n"
            "  ln -s " +
            example + " " + name + "\n";
        // With COM1 and COM2 present, firstFree is 3 and the text reads "COM1 and COM2 are taken
        // here"; from 4 on it names a range, such as "COM1 to COM3 are".
        if (firstFree > 1) {
            const std::string taken = firstFree == 2 ? "COM1 is"
                                      : firstFree == 3
                                          ? "COM1 and COM2 are"
                                          : "COM1 to COM" + std::to_string(firstFree - 1) + " are";
            out += "  and reach it with --com " + std::to_string(firstFree) + " (" + taken +
                   " taken here)\n";
        }
    }
    const std::string hint = latency_hint(timers);
    if (!hint.empty()) out += "Hint: " + hint + "\n";
    return out;
}

// Gives callers outside this unit access to driver_of, which is local to the unnamed namespace.
std::string tty_driver(const PortRoots& roots, const std::string& ttyName) {
    return driver_of(roots, roots.sys + "/class/tty/" + ttyName);
}

std::optional<std::string> read_small_file(const std::string& path, size_t limit) {
    struct stat st {};
    // The type is tested before the open, because opening a tty node can itself change the state
    // of its modem lines.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    // Reads to the end instead of relying on st_size, since sysfs reports a nominal size for its
    // attributes and not the length of their text.
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Stops as soon as the limit is passed, so a large file costs at most one buffer beyond
        // it. With a limit of 64, 64 bytes are returned and 65 give nothing.
        if (text.size() > limit) break;
    }
    close(fd);
    if (text.size() > limit) return std::nullopt;
    return text;
}

}  // namespace q417host
