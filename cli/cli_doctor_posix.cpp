// The doctor's checks on Linux, over the system under Q417_DOCTOR_ROOT (the
// machine itself without it): the devices and their drivers, who may open
// them, the latency timer, the names udev gives them, who holds them, and
// brltty and ModemManager, which take USB-serial adapters for their own.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "cli_doctor.h"
#include "serial_ports.h"
#include "serial_setup.h"

namespace q417cli {

namespace {

using Kind = DoctorCheck::Kind;
using q417host::SystemRoot;

// The kind settles what a check carries: ok and note leave the fixes empty, and finding takes at
// least the advice its caller built.
DoctorCheck ok(std::string line) {
    return {Kind::kOk, std::move(line), {}};
}
DoctorCheck note(std::string line) {
    return {Kind::kNote, std::move(line), {}};
}
DoctorCheck finding(std::string line, std::vector<std::string> fixes) {
    return {Kind::kFinding, std::move(line), std::move(fixes)};
}

// With position 0, rfind can match only at the start, so this is a prefix test: "ttyUSB0" and
// "ttyACM1" pass, "ttyS0" does not.
bool is_adapter_name(const std::string& name) {
    return name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
}

// Follows symbolic links to the real path. A path that cannot be resolved gives "", which
// system_checks then treats as no adapter.
std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Puts last before the final word and ", " before the others: three words give "a, b and c", one
// word stands alone, and an empty list gives "". presence_check passes ", " as last to get a plain
// list.
std::string join(const std::vector<std::string>& words, const std::string& last = " and ") {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i)
        out += (i == 0 ? "" : i + 1 == words.size() ? last : ", ") + words[i];
    return out;
}

// A device the doctor looks at: a USB-serial adapter that sysfs describes,
// or the --port device as it is.
struct Device {
    // system_checks also builds a Device by position, with Device{port, port, ...}, so the order
    // of these fields matters: the first four are all strings and a swap would still compile.
    std::string shown;   // /dev/ttyUSB0, or the --port path
    std::string node;    // the path to stat
    // holder_check searches by this path and not by shown, because an open descriptor reads as the
    // device itself even when it was opened through a by-id link.
    std::string system;  // what a process's descriptor on it reads: /dev/ttyUSB0
    std::string name;    // ttyUSB0; "" for no adapter (a pseudo-terminal, a file)
    // Empty for a --port device that is not among the adapters found in sysfs; the checks test it
    // before reading the driver or the latency timer.
    std::optional<q417host::SerialDevice> sysfs;
    q417host::UsbIdentity usb;
};

// What the checks share: system_checks fills it once, before the first check, and the checks take
// it as const.
struct Context {
    SystemRoot root;
    q417host::Identity identity;
    std::vector<q417host::GroupEntry> groups;
    std::vector<q417host::SerialLink> byId, byPath;
};

// Falls back to the number when no entry has the gid, so a message always has something to show:
// gid 986 without an entry reads "986".
std::string group_name(const Context& cx, long gid) {
    for (const q417host::GroupEntry& g : cx.groups)
        if (g.gid == gid) return g.name;
    return std::to_string(gid);
}

// Links are matched by the bare device name, such as ttyUSB0, and the first match wins. Callers
// take "" as no link made.
std::string link_to(const std::vector<q417host::SerialLink>& links, const std::string& name) {
    for (const q417host::SerialLink& l : links)
        if (l.target == name) return l.link;
    return "";
}

// Comes first for each device. A finding here makes system_checks skip the access, latency and
// holder checks, which need the node.
DoctorCheck presence_check(const Device& d) {
    if (d.name.empty())
        return ok(d.shown +
                  ": present, no USB-serial adapter (a pseudo-terminal or a serial "
                  "port sysfs tells nothing about): the adapter checks do not apply");
    std::vector<std::string> about;
    const std::string driver = d.sysfs ? d.sysfs->driver : "";
    about.push_back(driver.empty() ? "no driver named in sysfs" : "driver " + driver);
    std::string ids;
    if (d.usb.found) {
        // The spaces appear only between parts that exist: maker "FTDI", model "FT232R", ids
        // 0403:6001 and serial A10K give "FTDI FT232R (0403:6001, serial A10K)"; with no maker,
        // model or serial the text is just "(1a86:7523, no serial number)".
        const std::string model = d.usb.maker + (d.usb.maker.empty() ? "" : " ") + d.usb.model;
        ids = model + (model.empty() ? "" : " ") + "(" + d.usb.vendor + ":" + d.usb.product +
              (d.usb.serial.empty() ? ", no serial number" : ", serial " + d.usb.serial) + ")";
        about.push_back(ids);
    }
    // The kernel knows the adapter but /dev has no entry for it, so there is nothing to stat or
    // open.
    if (d.sysfs && !d.sysfs->nodeExists) {
        return finding(d.shown + ": in sysfs (" + join(about, ", ") + ") but no device node",
                       {"plug the adapter in again; 'sudo udevadm trigger' makes udev make the "
                        "node now"});
    }
    return ok(d.shown + ": present, " + join(about, ", "));
}

// may_open alone decides whether access is granted. The rest only finds out why it was refused, in
// this order: the mode shuts the group out, the login is older than the membership, or the user is
// not a member.
DoctorCheck access_check(const Context& cx, const Device& d) {
    const q417host::NodeAccess node = q417host::node_access(d.node);
    const std::string group = group_name(cx, node.gid);
    const std::string how = " (group " + group + ", " + q417host::mode_text(node) + ")";
    if (q417host::may_open(cx.identity, node)) return ok(d.shown + ": you may open it" + how);
    const std::string you = cx.identity.user.empty() ? "you" : "you (" + cx.identity.user + ")";
    // 060 is read and write for the group, and both bits are needed: 0640 & 060 is 040, so 0640
    // ends here, while 0660 goes on. This must come before the group tests, since joining a group
    // does not help when the mode gives the group too little.
    if ((node.mode & 060) != 060) {
        // The rule names the adapter by its USB ids when they are known; otherwise it can only
        // match the ttyUSB names.
        const std::string match = d.usb.found
                                      ? "ATTRS{idVendor}==\"" + d.usb.vendor +
                                            "\", ATTRS{idProduct}==\"" + d.usb.product + "\""
                                      : std::string("KERNEL==\"ttyUSB[0-9]*\"");
        return finding(d.shown + ": not permitted" + how + ": its mode lets only its owner open it",
                       {"sudo chgrp dialout " + d.system + " && sudo chmod 660 " + d.system +
                            " (until it is plugged in again)",
                        "for good, the udev rule SUBSYSTEM==\"tty\", " + match +
                            ", GROUP=\"dialout\", MODE=\"0660\" in "
                            "/etc/udev/rules.d/99-q417-access.rules"});
    }
    // Compares the group entries with the access this process really has. A user who is listed but
    // was still refused joined after logging in, because a process keeps the groups it got at
    // login; running usermod again would change nothing.
    bool listed = false;
    for (const q417host::GroupEntry& g : cx.groups) {
        if (g.gid != node.gid || cx.identity.user.empty()) continue;
        listed = std::find(g.members.begin(), g.members.end(), cx.identity.user) != g.members.end();
    }
    const std::string newgrp = "(or start a shell with 'newgrp " + group + "')";
    if (listed) {
        return finding(d.shown + ": not permitted yet" + how + ": " + you + " joined the group " +
                           group + ", but this login does not have it",
                       {"log out and in again " + newgrp});
    }
    return finding(
        d.shown + ": not permitted" + how + ": " + you + " are not in the group " + group,
        {"sudo usermod -aG " + group + " \"$USER\", then log out and in again " + newgrp});
}

// Gives nullopt, and so no line in the report, for a device without a latency timer in sysfs.
std::optional<DoctorCheck> latency_check(const Context& cx, const Device& d) {
    if (!d.sysfs || !d.sysfs->latency) return std::nullopt;
    const q417host::LatencyTimer& t = *d.sysfs->latency;
    const std::string ms = std::to_string(t.ms) + " ms";
    // The limit itself still passes; only a timer above kLatencyHintAboveMs is a finding.
    if (t.ms <= q417host::kLatencyHintAboveMs) return ok(d.shown + ": latency timer " + ms);
    const std::string driver = t.driver.empty() ? "ftdi_sio" : t.driver;
    // The first fix writes to sysfs and lasts until the adapter is unplugged; the udev rule sets
    // the value again each time the device is added. t.file goes through root.shown so that the
    // command names the path as the user would type it.
    return finding(d.shown + ": latency timer " + ms + ": the adapter holds received bytes up to " +
                       ms + ", so scan records reach the host in bunches",
                   {"echo 1 | sudo tee " + cx.root.shown(t.file) + " (until it is unplugged)",
                    "for good, the udev rule ACTION==\"add\", SUBSYSTEM==\"usb-serial\", "
                    "DRIVER==\"" +
                        driver +
                        "\", ATTR{latency_timer}=\"1\" in "
                        "/etc/udev/rules.d/99-q417-latency.rules, then 'sudo udevadm control "
                        "--reload' and plug the adapter in again"});
}

// An empty result proves little when some processes could not be read, so their number goes into
// the ok line.
DoctorCheck holder_check(const Context& cx, const Device& d) {
    int unreadable = 0;
    const std::vector<q417host::ProcessEntry> holders =
        q417host::processes_holding(cx.root, d.system, &unreadable);
    if (holders.empty()) {
        std::string line = d.shown + ": no other process holds it open";
        // For uid 0 the hint is left out, since it advises running the doctor with sudo.
        if (unreadable > 0 && cx.identity.uid != 0) {
            line += " (" + std::to_string(unreadable) + " processes of other users not seen; " +
                    "'sudo q417cli doctor' sees them)";
        }
        return ok(line);
    }
    // One name and one fix for each holder, in the same order.
    std::vector<std::string> names, fixes;
    for (const q417host::ProcessEntry& p : holders) {
        names.push_back(p.name + " (pid " + std::to_string(p.pid) + ")");
        fixes.push_back("end " + p.name +
                        ": close it, stop the service that runs it, or 'sudo kill " +
                        std::to_string(p.pid) + "'");
    }
    return finding(
        d.shown + ": held open by " + join(names) + ": the port opens for one program at a time",
        fixes);
}

// Adapters without a serial number of one kind share their by-id name: udev
// gives it to the last one plugged in.
std::vector<DoctorCheck> naming_checks(const Context& cx, const std::vector<Device>& all,
                                       const std::vector<Device>& looked) {
    // Walks over all adapters, not only those looked at, because an adapter's by-id name can be
    // taken by one that --port does not mention.
    std::vector<DoctorCheck> checks;
    // Marks adapters already gathered into a group, so that each group is reported once, at its
    // first member.
    std::vector<bool> done(all.size(), false);
    for (size_t i = 0; i < all.size(); ++i) {
        const Device& d = all[i];
        if (done[i] || !d.usb.found) continue;
        const bool lookedAt = std::any_of(looked.begin(), looked.end(),
                                          [&](const Device& l) { return l.name == d.name; });
        const std::string byId = link_to(cx.byId, d.name);
        // A serial number keeps the by-id name apart from others of the same kind, so such an
        // adapter needs no grouping, only an ok line with its link.
        if (!d.usb.serial.empty()) {
            if (lookedAt && !byId.empty()) checks.push_back(ok(d.shown + ": named " + byId));
            continue;
        }
        // Gathers the adapters without a serial that agree in vendor, product and model. Starting
        // at i is enough, as earlier members would have marked this one done. With ttyUSB0 and
        // ttyUSB1 both 1a86:7523 and of one model, i = 0 takes both and i = 1 is skipped.
        std::vector<const Device*> kind;
        for (size_t j = i; j < all.size(); ++j) {
            const Device& o = all[j];
            if (o.usb.found && o.usb.serial.empty() && o.usb.vendor == d.usb.vendor &&
                o.usb.product == d.usb.product && o.usb.model == d.usb.model) {
                kind.push_back(&o);
                done[j] = true;
            }
        }
        // One member looked at is enough to report the whole group: with --port /dev/ttyUSB0, a
        // twin at ttyUSB1 still competes for the name.
        const bool anyLooked = std::any_of(kind.begin(), kind.end(), [&](const Device* k) {
            return std::any_of(looked.begin(), looked.end(),
                               [&](const Device& l) { return l.name == k->name; });
        });
        if (!anyLooked) continue;
        const std::string ids = d.usb.vendor + ":" + d.usb.product;
        // A lone adapter works as it is, so this is a note and does not count as a finding.
        if (kind.size() == 1) {
            const std::string byPath = link_to(cx.byPath, d.name);
            checks.push_back(
                note(d.shown + ": no serial number (" + ids +
                     "): a second adapter of its kind would take its by-id name" +
                     (byPath.empty() ? "" : "; " + byPath + " names it by its USB port")));
            continue;
        }
        std::vector<std::string> names, fixes;
        std::string sharedBy;
        // Each member gets its own by-path name as a fix, since that name depends on the USB port
        // and not on the serial number. sharedBy records which member the by-id link leads to now.
        for (const Device* k : kind) {
            names.push_back(k->name);
            const std::string id = link_to(cx.byId, k->name);
            if (!id.empty()) sharedBy = id + " leads to " + k->name + " alone";
            const std::string byPath = link_to(cx.byPath, k->name);
            fixes.push_back("for " + k->name + ": --port " +
                            (byPath.empty() ? "/dev/serial/by-path/... (none made)" : byPath));
        }
        // Put in front last, because it introduces the list of --port lines built by the loop.
        fixes.insert(fixes.begin(), "name each adapter by the USB port it is plugged into:");
        checks.push_back(finding(join(names) + ": adapters without a serial number (" + ids +
                                     ") share one by-id name" +
                                     (sharedBy.empty() ? "" : ": " + sharedBy),
                                 fixes));
    }
    return checks;
}

// portMissing says that the --port path does not exist, which counts as a sign that brltty may
// have taken the adapter.
DoctorCheck brltty_check(const Context& cx, const std::vector<Device>& all, bool portMissing) {
    const std::vector<q417host::BrlttyRule> rules = q417host::brltty_rules(cx.root);
    // Both tests are needed: rules can be found even where brltty does not count as installed, and
    // they are still examined.
    if (!q417host::brltty_installed(cx.root) && rules.empty()) return ok("brltty: not installed");
    std::vector<const q417host::BrlttyRule*> claiming;
    std::vector<std::string> masked;
    for (const q417host::BrlttyRule& r : rules) {
        if (r.masked) masked.push_back(r.file);
        if (!r.vendors.empty()) claiming.push_back(&r);
    }
    // Rules with no vendors claim nothing; masked files are named so that the reader sees why.
    if (claiming.empty()) {
        return ok("brltty: installed; no rule of its claims CH340 or CP210x adapters" +
                  (masked.empty() ? std::string() : " (masked: " + join(masked) + ")"));
    }
    std::vector<std::string> vendors, files;
    for (const q417host::BrlttyRule* r : claiming) {
        files.push_back(r->file);
        // Several rule files may claim the same vendor, and each vendor is to be named once.
        for (const std::string& v : r->vendors)
            if (std::find(vendors.begin(), vendors.end(), v) == vendors.end()) vendors.push_back(v);
    }
    std::vector<std::string> kinds;
    // A two-way choice: an id other than 1a86 gets the CP210x label, so another vendor in
    // BrlttyRule::vendors would need its own case here.
    for (const std::string& v : vendors)
        kinds.push_back(v == "1a86" ? "CH340 (1a86)" : "CP210x (10c4)");
    // It matters for an adapter of those makers, and where no adapter shows
    // up at all: brltty may have taken it.
    bool matters = portMissing || all.empty();
    for (const Device& d : all)
        matters =
            matters || std::find(vendors.begin(), vendors.end(), d.usb.vendor) != vendors.end();
    const std::string line = "brltty: its udev rule " + join(files) + " claims " + join(kinds) +
                             " adapters as braille displays: brltty takes such an adapter and "
                             "its ttyUSB device goes";
    // The rule is there but affects no adapter on this machine, so it is told without failing the
    // report.
    if (!matters) return note(line + " (no such adapter here)");
    std::vector<std::string> fixes = {"sudo apt remove brltty (when no braille display needs it)"};
    for (const q417host::BrlttyRule* r : claiming) {
        // A file in /etc/udev/rules.d replaces one of the same name in the packaged rules folder,
        // and a link to /dev/null leaves it empty. Each claiming rule therefore needs a link under
        // its own name.
        fixes.push_back("or mask its rule: sudo ln -s /dev/null /etc/udev/rules.d/" + r->name +
                        "; sudo udevadm control --reload; then plug the adapter in again");
    }
    return finding(line, fixes);
}

// Sorts the devices looked at by whether udev tells ModemManager to ignore them; one that is not
// ignored is enough for a finding.
DoctorCheck modem_manager_check(const Context& cx, const std::vector<Device>& looked) {
    const std::vector<q417host::ProcessEntry> mm =
        q417host::processes_named(cx.root, "ModemManager");
    if (mm.empty()) return ok("ModemManager: not running");
    const std::string running = "ModemManager: running (pid " + std::to_string(mm[0].pid) + ")";
    std::vector<std::string> ignored;
    std::vector<const Device*> probed;
    for (const Device& d : looked) {
        if (d.name.empty()) continue;
        const std::optional<std::string> v =
            q417host::udev_property(cx.root, d.name, "ID_MM_DEVICE_IGNORE");
        // Only the value "1" counts as ignored; a missing property or another value leaves the
        // device among the probed.
        if (v && *v == "1") {
            ignored.push_back(d.name);
        } else {
            probed.push_back(&d);
        }
    }
    // At least one device must be ignored: with no adapter at all both lists are empty, and the
    // finding follows, because ModemManager would probe one plugged in later.
    if (probed.empty() && !ignored.empty()) {
        return ok(running + ", told to leave " + join(ignored) + " alone (ID_MM_DEVICE_IGNORE)");
    }
    std::vector<std::string> fixes = {
        "sudo systemctl stop ModemManager (and 'sudo systemctl disable ModemManager' when no "
        "modem needs it)"};
    // The udev rule matches by vendor and product, so two adapters of the same kind need it only
    // once.
    std::vector<std::string> seen;
    for (const Device* d : probed) {
        // Without USB ids the rule is printed with VVVV and PPPP for the user to fill in.
        const std::string vendor = d->usb.found ? d->usb.vendor : "VVVV";
        const std::string product = d->usb.found ? d->usb.product : "PPPP";
        const std::string ids = vendor + ":" + product;
        if (std::find(seen.begin(), seen.end(), ids) != seen.end()) continue;
        seen.push_back(ids);
        fixes.push_back(
            "or keep it off the adapter: ACTION==\"add|change\", SUBSYSTEMS==\"usb\", "
            "ATTRS{idVendor}==\"" +
            vendor + "\", ATTRS{idProduct}==\"" + product +
            "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\" in "
            "/etc/udev/rules.d/99-q417-modemmanager.rules, then 'sudo udevadm control "
            "--reload' and plug the adapter in again");
    }
    // No adapter to take ids from, so the rule is described in general terms.
    if (probed.empty()) {
        fixes.push_back(
            "or keep it off the adapter with a udev rule that sets "
            "ENV{ID_MM_DEVICE_IGNORE}=\"1\" for its ATTRS{idVendor} and ATTRS{idProduct}");
    }
    return finding(running +
                       ": it probes serial devices as they appear, opens them and sends "
                       "modem commands to whatever answers",
                   fixes);
}

}  // namespace

// Gathers the adapters, picks those to look at, then runs the checks per device before those for
// the whole system. The report keeps this order.
std::vector<DoctorCheck> system_checks(const std::string& port, bool* signOn) {
    Context cx;
    cx.root = q417host::system_root_from_environment();
    cx.identity = q417host::process_identity(cx.root);
    cx.groups = q417host::read_groups(cx.root);
    cx.byId = q417host::serial_links(cx.root, "by-id");
    cx.byPath = q417host::serial_links(cx.root, "by-path");
    *signOn = false;
    bool portMissing = false;

    // Every USB-serial adapter sysfs shows: the doctor looks at them all
    // without --port, and at the naming of all of them in either case.
    std::vector<Device> all;
    for (const q417host::SerialDevice& s : q417host::find_serial_devices(cx.root.ports())) {
        // Leaves out built-in ports such as ttyS0, which have no USB ids, by-id names or adapter
        // settings to check.
        if (!is_adapter_name(s.name)) continue;
        Device d;
        d.name = s.name;
        d.node = s.path;
        d.shown = d.system = cx.root.shown(s.path);
        d.sysfs = s;
        d.usb = q417host::usb_identity(cx.root, s.name);
        all.push_back(d);
    }

    std::vector<DoctorCheck> checks;
    std::vector<Device> looked;
    // Held back until the device's own checks are in the list, so that the sign-on line comes
    // after them.
    std::optional<DoctorCheck> notADevice;
    if (port.empty()) {
        looked = all;
        if (all.empty()) {
            checks.push_back(finding(
                "no USB-serial adapter found: no ttyUSB or ttyACM device in " +
                    cx.root.shown(cx.root.at("/dev")),
                {"plug the adapter in; 'sudo dmesg | tail' shows what the kernel made of it"}));
        }
    } else {
        // stat follows links, so a by-id path is judged by the device it leads to, and a dangling
        // link counts as missing.
        struct stat st {};
        if (stat(port.c_str(), &st) != 0) {
            portMissing = true;
            checks.push_back(finding(port + ": no such device",
                                     {"plug the adapter in, or give the device it has: 'q417cli "
                                      "ports' lists the serial devices"}));
        } else {
            Device d;
            d.shown = port;
            d.node = port;
            // Cuts the real path into folder and name: /dev/serial/by-id/... resolving to
            // /dev/ttyUSB0 gives "/dev" and "ttyUSB0". An unresolved "" leaves slash at npos,
            // slash + 1 wraps to 0, and the name is empty.
            const std::string target = resolved(port);
            d.system = cx.root.shown(target);
            const size_t slash = target.rfind('/');
            const std::string name = target.substr(slash + 1);
            // The folder must be the /dev of the examined root, itself resolved, so a file named
            // ttyUSB0 elsewhere is not taken for an adapter.
            if (target.substr(0, slash) == resolved(cx.root.at("/dev")) && is_adapter_name(name)) {
                // Takes over what sysfs told about the adapter but keeps the path the user typed
                // for shown and node.
                for (const Device& a : all)
                    if (a.name == name) d = Device{port, port, a.system, a.name, a.sysfs, a.usb};
                // An adapter name that sysfs does not list keeps only its name: no driver, ids or
                // latency timer.
                if (d.name.empty()) d.name = name;
            }
            looked.push_back(d);
            *signOn = S_ISCHR(st.st_mode);
            // Only a character device can be signed on to; the other checks still run on the path.
            if (!*signOn) {
                notADevice = finding("sign-on to " + port + ": not tried, it is no device but a " +
                                         (S_ISDIR(st.st_mode) ? "folder" : "plain file"),
                                     {"give the instrument's device: 'q417cli ports' lists "
                                      "the serial devices"});
            }
        }
    }

    for (const Device& d : looked) {
        const DoctorCheck presence = presence_check(d);
        checks.push_back(presence);
        // The remaining checks need the node that was just found missing.
        if (presence.kind == Kind::kFinding) continue;
        checks.push_back(access_check(cx, d));
        if (std::optional<DoctorCheck> latency = latency_check(cx, d)) checks.push_back(*latency);
        checks.push_back(holder_check(cx, d));
    }
    if (notADevice) checks.push_back(*notADevice);
    for (DoctorCheck& c : naming_checks(cx, all, looked)) checks.push_back(c);
    checks.push_back(brltty_check(cx, all, portMissing));
    checks.push_back(modem_manager_check(cx, looked));
    return checks;
}

}  // namespace q417cli
