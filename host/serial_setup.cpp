/*
 * Reports how a Linux system treats its serial ports, working from directory listings, link
 * targets, stat results and small text files. The readers at the top turn a missing or unreadable
 * file into an empty value, so the functions built on them answer with empty strings, empty lists,
 * nullopt or false flags instead of errors. No state is kept between calls: process_identity and
 * node_access each take a snapshot, and may_open judges the one against the other.
 */
#include "serial_setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace q417host {

namespace {

// An empty result can mean an empty folder or one that would not open; readable tells the two
// apart, which processes_holding depends on. Sorting makes the order repeatable, since readdir
// promises none.
std::vector<std::string> list_dir(const std::string& dir, bool* readable = nullptr) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (readable != nullptr) *readable = d != nullptr;
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> read_text(const std::string& path, size_t limit = 1 << 20) {
    return read_small_file(path, limit);
}

// The first line of a sysfs attribute, trailing white space dropped.
std::string attribute(const std::string& path) {
    std::string line = read_text(path, 4096).value_or("");
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string link_target(const std::string& path) {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. A path
    // that is not a link gives an empty string.
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string basename_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool is_number(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// The fields of a "Name:\tv1\tv2 ..." line of /proc/<pid>/status.
std::vector<long> status_numbers(const std::string& status, const std::string& key) {
    std::vector<long> values;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(key.size() + 1));
        for (long v = 0; fields >> v;) values.push_back(v);
    }
    return values;
}

// The directories from a tty's device up, inside the sysfs tree.
std::vector<std::string> device_dirs(const SystemRoot& root, const std::string& ttyName) {
    std::vector<std::string> dirs;
    const std::string sys = resolved(root.at("/sys"));
    std::string dir = resolved(root.at("/sys/class/tty/" + ttyName + "/device"));
    // Both paths are resolved, so links cannot upset the prefix test, and its slash keeps a
    // sibling such as /sysfoo from counting as inside /sys. The walk may go from
    // .../1-1/1-1:1.0/ttyUSB0 to .../1-1/1-1:1.0 and then .../1-1, five directories at most.
    for (int up = 0; up < 5 && !sys.empty() && dir.size() > sys.size() + 1 &&
                     dir.compare(0, sys.size() + 1, sys + "/") == 0;
         ++up) {
        dirs.push_back(dir);
        dir = dir.substr(0, dir.rfind('/'));
    }
    return dirs;
}

}  // namespace

std::string SystemRoot::shown(const std::string& path) const {
    // With root /tmp/t, /tmp/t/dev/ttyS0 becomes /dev/ttyS0, while /tmp/tx/dev stays whole because
    // no slash follows the root.
    if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == '/')
        return path.substr(root.size());
    return path;
}

SystemRoot system_root_from_environment() {
    SystemRoot r;
    if (const char* s = std::getenv("Q417_DOCTOR_ROOT"); s != nullptr && s[0] != '\0') {
        r.root = s;
        while (r.root.size() > 1 && r.root.back() == '/') r.root.pop_back();
        if (r.root == "/") r.root.clear();
    }
    return r;
}

Identity process_identity(const SystemRoot& root) {
    Identity id;
    if (const std::optional<std::string> status = read_text(root.at("/proc/self/status"))) {
        const std::vector<long> uids = status_numbers(*status, "Uid");
        const std::vector<long> gids = status_numbers(*status, "Gid");
        // The Uid and Gid lines list the real, effective, saved and file system ids in that order,
        // so index 1 is the effective one.
        if (uids.size() >= 2) id.uid = uids[1];
        if (gids.size() >= 2) id.gids.push_back(gids[1]);
        for (long g : status_numbers(*status, "Groups")) id.gids.push_back(g);
    }
    // No usable Uid line was read, so the ids come from system calls. Assigning gids also drops
    // whatever the status text gave, so the two sources never mix.
    if (id.uid < 0) {
        id.uid = static_cast<long>(geteuid());
        id.gids = {static_cast<long>(getegid())};
        const int n = getgroups(0, nullptr);
        std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
        if (n > 0 && getgroups(n, groups.data()) == n)
            for (gid_t g : groups) id.gids.push_back(static_cast<long>(g));
    }
    std::istringstream passwd(read_text(root.at("/etc/passwd")).value_or(""));
    for (std::string line; std::getline(passwd, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string s; std::getline(fields, s, ':');) f.push_back(s);
        // strtol turns text without digits into 0, so the digit test keeps a malformed line from
        // passing for root's.
        if (f.size() >= 3 && is_number(f[2]) && std::strtol(f[2].c_str(), nullptr, 10) == id.uid) {
            id.user = f[0];
            break;
        }
    }
    return id;
}

std::vector<GroupEntry> read_groups(const SystemRoot& root) {
    std::vector<GroupEntry> groups;
    std::istringstream in(read_text(root.at("/etc/group")).value_or(""));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string s; std::getline(fields, s, ':');) f.push_back(s);
        if (f.size() < 3 || !is_number(f[2])) continue;
        GroupEntry g;
        g.name = f[0];
        g.gid = std::strtol(f[2].c_str(), nullptr, 10);
        // getline yields no field after a final colon, so dialout:x:20: splits into three fields
        // and the group has no members.
        if (f.size() > 3) {
            std::istringstream members(f[3]);
            for (std::string m; std::getline(members, m, ',');)
                if (!m.empty()) g.members.push_back(m);
        }
        groups.push_back(g);
    }
    return groups;
}

NodeAccess node_access(const std::string& path) {
    NodeAccess n;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return n;
    n.exists = true;
    n.uid = static_cast<long>(st.st_uid);
    n.gid = static_cast<long>(st.st_gid);
    n.mode = st.st_mode & 07777;
    n.characterDevice = S_ISCHR(st.st_mode);
    return n;
}

std::string mode_text(const NodeAccess& node) {
    std::string s = node.characterDevice ? "c" : "-";
    const char* letters = "rwx";
    // Bit 8 is the owner's read bit and takes letters[0]; bit 5, the group's, gives (8 - 5) % 3 =
    // 0 and so r again. Mode 0660 becomes rw-rw----.
    for (int bit = 8; bit >= 0; --bit) s += (node.mode >> bit) & 1 ? letters[(8 - bit) % 3] : '-';
    return s;
}

bool may_open(const Identity& identity, const NodeAccess& node) {
    if (identity.uid == 0) return true;
    // The first class that fits decides alone, as in the kernel: an owner faced with mode 0060 is
    // refused even when one of the gids matches. Both bits are required, so group access of 0640
    // gives false.
    if (identity.uid == node.uid) return (node.mode & 0600) == 0600;
    if (std::find(identity.gids.begin(), identity.gids.end(), node.gid) != identity.gids.end())
        return (node.mode & 060) == 060;
    return (node.mode & 06) == 06;
}

UsbIdentity usb_identity(const SystemRoot& root, const std::string& ttyName) {
    UsbIdentity u;
    for (const std::string& dir : device_dirs(root, ttyName)) {
        const std::string vendor = attribute(dir + "/idVendor");
        // The interface and port directories below a USB device have no idVendor, so the walk goes
        // on upward. The break below stops it before a hub further up, which has an idVendor of
        // its own.
        if (vendor.empty()) continue;
        u.found = true;
        u.vendor = lower(vendor);
        u.product = lower(attribute(dir + "/idProduct"));
        u.serial = attribute(dir + "/serial");
        u.maker = attribute(dir + "/manufacturer");
        u.model = attribute(dir + "/product");
        break;
    }
    return u;
}

std::string tty_driver(const SystemRoot& root, const std::string& ttyName) {
    return tty_driver(root.ports(), ttyName);
}

std::vector<SerialLink> serial_links(const SystemRoot& root, const std::string& kind) {
    std::vector<SerialLink> links;
    const std::string dir = root.at("/dev/serial/" + kind);
    for (const std::string& name : list_dir(dir)) {
        const std::string target = link_target(dir + "/" + name);
        if (target.empty()) continue;
        // udev writes relative targets such as ../../ttyUSB0, of which only the last part is kept.
        links.push_back({"/dev/serial/" + kind + "/" + name, basename_of(target)});
    }
    return links;
}

std::vector<ProcessEntry> processes_named(const SystemRoot& root, const std::string& name) {
    std::vector<ProcessEntry> found;
    for (const std::string& pid : list_dir(root.at("/proc"))) {
        if (!is_number(pid)) continue;
        if (attribute(root.at("/proc/" + pid + "/comm")) == name)
            found.push_back({std::strtol(pid.c_str(), nullptr, 10), name});
    }
    // list_dir sorts as text, which puts 10 before 9; this orders by number.
    std::sort(found.begin(), found.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return found;
}

std::vector<ProcessEntry> processes_holding(const SystemRoot& root, const std::string& device,
                                            int* unreadable) {
    std::vector<ProcessEntry> found;
    *unreadable = 0;
    const long self = static_cast<long>(getpid());
    for (const std::string& pid : list_dir(root.at("/proc"))) {
        if (!is_number(pid)) continue;
        const long number = std::strtol(pid.c_str(), nullptr, 10);
        // Our own pid means something only in the machine's real /proc; under another root an
        // equal number is some other process.
        if (root.root.empty() && number == self) continue;
        bool readable = false;
        const std::string fdDir = root.at("/proc/" + pid + "/fd");
        const std::vector<std::string> fds = list_dir(fdDir, &readable);
        if (!readable) {
            struct stat st {};
            // A descriptor folder that will not open counts only while the process folder still
            // exists; otherwise the process ended after the listing.
            if (stat(root.at("/proc/" + pid).c_str(), &st) == 0) ++*unreadable;
            continue;
        }
        for (const std::string& fd : fds) {
            // The link text is compared as it stands, so device has to be the node's own path and
            // not a by-id alias. The break below lists a process once, however many matching
            // descriptors it has.
            if (link_target(fdDir + "/" + fd) != device) continue;
            found.push_back({number, attribute(root.at("/proc/" + pid + "/comm"))});
            break;
        }
    }
    std::sort(found.begin(), found.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return found;
}

std::optional<std::string> udev_property(const SystemRoot& root, const std::string& ttyName,
                                         const std::string& property) {
    const std::string devNumber = attribute(root.at("/sys/class/tty/" + ttyName + "/dev"));
    if (devNumber.empty()) return std::nullopt;
    // udev names a character device's record after its number: a dev attribute of 188:0 leads to
    // c188:0.
    std::istringstream in(read_text(root.at("/run/udev/data/c" + devNumber)).value_or(""));
    for (std::string line; std::getline(in, line);) {
        // The 3 covers the E, the colon and the equals sign. A property present with no value
        // returns an empty string, not nullopt.
        if (line.rfind("E:" + property + "=", 0) == 0) return line.substr(property.size() + 3);
    }
    return std::nullopt;
}

std::vector<BrlttyRule> brltty_rules(const SystemRoot& root) {
    // udev reads a file name once, from the first of these folders that has it.
    const char* const folders[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                   "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                   "/lib/udev/rules.d"};
    std::vector<std::string> names;
    for (const char* folder : folders) {
        for (const std::string& name : list_dir(root.at(folder))) {
            const bool rules = name.size() > 6 && name.compare(name.size() - 6, 6, ".rules") == 0;
            if (rules && lower(name).find("brltty") != std::string::npos &&
                std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    std::vector<BrlttyRule> rules;
    for (const std::string& name : names) {
        // The folders are tried in order of precedence, and the break after the first hit hides
        // the same name in later ones, even when the winning file is only a mask.
        for (const char* folder : folders) {
            const std::string path = root.at(std::string(folder) + "/" + name);
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0) continue;
            BrlttyRule r;
            r.file = std::string(folder) + "/" + name;
            r.name = name;
            const std::optional<std::string> text = read_text(path);
            // Text of white space only counts as masked, an empty file included. A file that
            // cannot be read and is no such link is still reported, unmasked and with no vendors.
            r.masked = (S_ISLNK(st.st_mode) && link_target(path) == "/dev/null") ||
                       (text && text->find_first_not_of(" \t\r\n") == std::string::npos);
            if (!r.masked && text) {
                const std::string body = lower(*text);
                for (const char* vendor : {"1a86", "10c4"})
                    if (body.find(vendor) != std::string::npos) r.vendors.push_back(vendor);
            }
            rules.push_back(r);
            break;
        }
    }
    return rules;
}

bool brltty_installed(const SystemRoot& root) {
    for (const char* p : {"/usr/bin/brltty", "/bin/brltty", "/usr/sbin/brltty", "/sbin/brltty"}) {
        struct stat st {};
        if (lstat(root.at(p).c_str(), &st) == 0) return true;
    }
    return false;
}

}  // namespace q417host
