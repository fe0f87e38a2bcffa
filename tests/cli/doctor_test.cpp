// `q417cli doctor` over a made-up system under Q417_DOCTOR_ROOT (sysfs,
// /proc, /dev, /etc and the udev rule folders laid out by the test): each
// finding with its fix and the exit status, a tree where all is well (whose
// device nodes are never opened, watched with inotify), a missing device;
// and with --port the sign-on to the virtual instrument on a pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "child_process.h"
#include "cli_fixture.h"
#include "file_opens.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;

struct Result {
    // Stays -1 when the child could not be started, which matches none of the exit statuses 0, 1
    // and 2 the tests expect.
    int status = -1;
    std::vector<std::string> lines;
    std::string err;
};

// Runs the doctor with the system under root.
Result doctor(const std::string& root, const std::vector<std::string>& args) {
    // The output files go beside root, not into it, so the doctor sees just the tree the test laid
    // out. root must therefore have a parent folder that belongs to the test. They are read after
    // wait(), once the child has written everything.
    Spawn s;
    s.argv = {Q417CLI_PATH, "doctor"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.cwd = root;
    s.stdoutFile = root + "/../out.txt";
    s.stderrFile = root + "/../err.txt";
    s.env = {"Q417_DOCTOR_ROOT=" + root};
    ChildProcess child;
    Result r;
    if (!child.start(s)) return r;
    r.status = child.wait(30000);
    r.lines = lines_of(read_file(s.stdoutFile));
    r.err = read_file(s.stderrFile);
    return r;
}

// Gives each test a temporary folder top_ with the made-up system in root_ below it. The helpers
// take paths as that system would name them, such as /etc/group, and put root_ in front.
class DoctorTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/q417doctor-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        top_ = templ;
        root_ = top_ + "/root";
        fs::create_directories(root_ + "/dev/serial/by-id");
        fs::create_directories(root_ + "/proc");
        fs::create_directories(root_ + "/sys/class/tty");
        gid_ = static_cast<long>(getegid());
    }
    void TearDown() override {
        // The error_code forms keep a failed clean-up from throwing out of TearDown. The owner's
        // permissions come back first, as removal needs them on the folder.
        std::error_code ec;
        fs::permissions(top_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(top_, ec);
    }

    // Makes the parent folders and replaces a file that is already there, which is how the latency
    // cases change the timer after wellSetUp(). The newline is added here, so text comes without
    // its last one.
    void file(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(root_ + path).parent_path());
        std::ofstream(root_ + path) << text << "\n";
    }
    // The target is stored as written, without root_ in front and without a check that it exists.
    // create_symlink throws when the name at the link's place is taken, so a tree has to be
    // cleared before it is laid out again.
    void link(const std::string& target, const std::string& at) {
        fs::create_directories(fs::path(root_ + at).parent_path());
        fs::create_symlink(target, root_ + at);
    }
    // A device node stand-in: a plain file of the test's group.
    void node(const std::string& name, unsigned mode = 0660) {
        // The mode is set with chmod because the umask would cut what creating the file gives. The
        // default 0660 is what the report prints as -rw-rw----.
        const std::string p = root_ + "/dev/" + name;
        std::ofstream(p).close();
        chmod(p.c_str(), mode);
    }
    // A USB-serial adapter as the kernel lays it out: the USB device usb1/1-N
    // with its ids and strings, its interface, the tty under it (a
    // usb-serial port for ttyUSB), the driver link and the node.
    struct Usb {
        // The cases fill this by position, so the field order matters. An empty serial, maker or
        // model means that adapter() writes no file for it, as for a device that does not report
        // that string.
        std::string vendor, product, serial, maker, model;
        std::string driver;
        const char* latency = nullptr;  // the latency_timer text, if any
    };
    // For ttyUSB0 on port 2 the tty folder is /sys/devices/usb1/1-2/1-2:1.0/ttyUSB0. The ids and
    // strings lie two levels above it, in 1-2, the USB device's own folder. Adapters in one tree
    // need different names and ports, or their files and links collide.
    void adapter(const std::string& name, int usbPort, const Usb& u) {
        const std::string dev = "usb1/1-" + std::to_string(usbPort);
        const std::string iface = dev + "/1-" + std::to_string(usbPort) + ":1.0";
        const std::string tty = iface + "/" + name;
        fs::create_directories(root_ + "/sys/devices/" + tty);
        file("/sys/devices/" + dev + "/idVendor", u.vendor);
        file("/sys/devices/" + dev + "/idProduct", u.product);
        if (!u.serial.empty()) file("/sys/devices/" + dev + "/serial", u.serial);
        if (!u.maker.empty()) file("/sys/devices/" + dev + "/manufacturer", u.maker);
        if (!u.model.empty()) file("/sys/devices/" + dev + "/product", u.model);
        // Relative to the folder that holds the link: three steps up from /sys/class/tty/ttyUSB0
        // is /sys, so the link stays inside the made-up tree.
        link("../../../devices/" + tty, "/sys/class/tty/" + name + "/device");
        fs::create_directories(root_ + "/sys/bus/usb-serial/drivers/" + u.driver);
        link("../../../../../../bus/usb-serial/drivers/" + u.driver,
             "/sys/devices/" + tty + "/driver");
        // Without a latency text there is neither a timer file nor an entry under
        // /sys/bus/usb-serial/devices. With one, the timer can also be reached by the path that
        // the doctor's fix line prints, through the link made here.
        if (u.latency != nullptr) {
            file("/sys/devices/" + tty + "/latency_timer", u.latency);
            link("../../../devices/" + tty, "/sys/bus/usb-serial/devices/" + name);
        }
        node(name);
    }
    // Who the doctor runs as: a user of its own, in the groups given.
    void identity(const std::string& user, long uid, const std::vector<long>& groups) {
        // These are the groups the running login holds, as the kernel tells them. Membership in
        // /etc/group is written separately by groups(), so a case can make the two disagree. The
        // uid appears four times for the real, effective, saved and file system ids, and the
        // passwd line gives it a name.
        std::string g;
        for (long x : groups) g += std::to_string(x) + " ";
        file("/proc/self/status", "Name:\tq417cli\nUid:\t" + std::to_string(uid) + "\t" +
                                      std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                                      std::to_string(uid) + "\nGid:\t4000\t4000\t4000\t4000\n" +
                                      "Groups:\t" + g);
        file("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n" + user + ":x:" +
                                std::to_string(uid) + ":4000::/home/" + user + ":/bin/bash");
    }
    void groups(const std::string& dialoutMembers) {
        // An empty member list leaves dialout with its number and nobody in it. Group 4000 is the
        // user's primary group from identity().
        file("/etc/group",
             "dialout:x:" + std::to_string(gid_) + ":" + dialoutMembers + "\nusers:x:4000:");
    }
    // The fd folder starts empty. A case adds one link per open file, named by its descriptor
    // number, with the path of the open file as target.
    void process(long pid, const std::string& comm) {
        file("/proc/" + std::to_string(pid) + "/comm", comm);
        fs::create_directories(root_ + "/proc/" + std::to_string(pid) + "/fd");
    }

    // A machine where all is well: an FTDI adapter with a serial number and a
    // low latency timer, a user in dialout, nothing in the way.
    void wellSetUp() {
        // The values here return in kWellReport and in the cases' fix lines, so a change to an id,
        // the serial number or the port has to be made there too.
        adapter("ttyUSB0", 2,
                {"0403", "6001", "A10K1234", "FTDI", "FT232R USB UART", "ftdi_sio", "1"});
        link("../../ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
        link("../../ttyUSB0", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
        identity("alice", 4001, {gid_});
        groups("alice");
        process(1, "systemd");
        // A process with something open that is not the adapter: it must not count as holding the
        // port.
        link("/dev/null", "/proc/1/fd/0");
    }

    std::string top_, root_;
    long gid_ = 0;
};

// The complete report in its order: the port's own checks, then brltty and ModemManager, then the
// verdict. Several cases below quote parts of it.
const std::vector<std::string> kWellReport = {
    "ok    /dev/ttyUSB0: present, driver ftdi_sio, FTDI FT232R USB UART (0403:6001, serial "
    "A10K1234)",
    "ok    /dev/ttyUSB0: you may open it (group dialout, -rw-rw----)",
    "ok    /dev/ttyUSB0: latency timer 1 ms",
    "ok    /dev/ttyUSB0: no other process holds it open",
    "ok    /dev/ttyUSB0: named /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0",
    "ok    brltty: not installed",
    "ok    ModemManager: not running",
    "All is well.",
};

TEST_F(DoctorTreeTest, AllWellOpensNoDeviceAndExitsZero) {
    wellSetUp();
    // The watch has to start after wellSetUp(), because node() itself opens the files in /dev
    // while making them.
    const int watch = watch_opens({root_ + "/dev"});

    const Result r = doctor(root_, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.lines, kWellReport);
    EXPECT_EQ(r.err, "");

    expect_no_file_opened(watch);
}

// Each case spoils the well set-up in one way: the doctor names it on the
// line given, with exactly these fix lines under it, and exits with status.
TEST_F(DoctorTreeTest, EachFindingWithItsFix) {
    // One vendor id is in small letters and the other, 10C4, in capitals: the doctor must find
    // both, and its report prints the second as 10c4.
    const std::string rule =
        "ACTION==\"add\", SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1a86\", "
        "ATTRS{idProduct}==\"7523\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\"\n"
        "ACTION==\"add\", SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"10C4\", "
        "ATTRS{idProduct}==\"ea60\", ENV{BRLTTY_BRAILLE_DRIVER}=\"sk\"";
    // No serial number, so two of these cannot be told apart by their ids, and no latency text, so
    // no latency timer is laid out for them.
    const Usb ch340 = {"1a86", "7523", "", "", "USB Serial", "ch341-uart", nullptr};
    const std::string brlttyLine =
        "FAIL  brltty: its udev rule /usr/lib/udev/rules.d/85-brltty.rules claims CH340 (1a86) "
        "and CP210x (10c4) adapters as braille displays: brltty takes such an adapter and its "
        "ttyUSB device goes";
    const std::string mmLine =
        "FAIL  ModemManager: running (pid 733): it probes serial devices as they appear, opens "
        "them and sends modem commands to whatever answers";
    const std::string mmStop =
        "      fix: sudo systemctl stop ModemManager (and 'sudo systemctl disable ModemManager' "
        "when no modem needs it)";
    struct Case {
        const char* name;
        // Runs after wellSetUp() and changes the tree through the fixture's helpers. The lambdas
        // hold references to the locals above, so they must not outlive this test.
        std::function<void()> spoil;
        std::vector<std::string> args;
        // The first entry is looked up in the report and the others must follow it directly. An @
        // here or in args stands for the tree's root, which is not known until the test runs.
        std::vector<std::string> says;  // consecutive lines of the report
        int status;
    };
    // The first two cases differ in /etc/group alone: the login lacks the group in both, but in
    // the second alice is listed as a member, so a new login is enough and usermod is not
    // suggested. For the latency timer, 16 ms fails and 2 ms passes; no case fixes the limit
    // between them.
    const Case cases[] = {
        {"NotInTheGroup",
         [&] { identity("alice", 4001, {4000}), groups(""); },
         {},
         {"FAIL  /dev/ttyUSB0: not permitted (group dialout, -rw-rw----): you (alice) are not in "
          "the group dialout",
          "      fix: sudo usermod -aG dialout \"$USER\", then log out and in again (or start a "
          "shell with 'newgrp dialout')"},
         1},
        {"JoinedButNotThisLogin",
         [&] { identity("alice", 4001, {4000}); },
         {},
         {"FAIL  /dev/ttyUSB0: not permitted yet (group dialout, -rw-rw----): you (alice) joined "
          "the group dialout, but this login does not have it",
          "      fix: log out and in again (or start a shell with 'newgrp dialout')"},
         1},
        {"OwnerOnlyMode",
         [&] { chmod((root_ + "/dev/ttyUSB0").c_str(), 0600); },
         {},
         {"FAIL  /dev/ttyUSB0: not permitted (group dialout, -rw-------): its mode lets only its "
          "owner open it",
          "      fix: sudo chgrp dialout /dev/ttyUSB0 && sudo chmod 660 /dev/ttyUSB0 (until it is "
          "plugged in again)",
          "      fix: for good, the udev rule SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", "
          "ATTRS{idProduct}==\"6001\", GROUP=\"dialout\", MODE=\"0660\" in "
          "/etc/udev/rules.d/99-q417-access.rules"},
         1},
        {"LatencyTimer16ms",
         [&] { file("/sys/devices/usb1/1-2/1-2:1.0/ttyUSB0/latency_timer", "16"); },
         {},
         {"FAIL  /dev/ttyUSB0: latency timer 16 ms: the adapter holds received bytes up to 16 "
          "ms, so scan records reach the host in bunches",
          "      fix: echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer (until "
          "it is unplugged)",
          "      fix: for good, the udev rule ACTION==\"add\", SUBSYSTEM==\"usb-serial\", "
          "DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\" in "
          "/etc/udev/rules.d/99-q417-latency.rules, then 'sudo udevadm control --reload' and "
          "plug the adapter in again"},
         1},
        {"LatencyTimer2msIsFine",
         [&] { file("/sys/devices/usb1/1-2/1-2:1.0/ttyUSB0/latency_timer", "2"); },
         {},
         {"ok    /dev/ttyUSB0: latency timer 2 ms"},
         0},
        {"HeldOpenByAnotherProgram",
         [&] {
             // Two open files, of which descriptor 3 is the port. The name minicom and the pid 812
             // must both turn up in the finding and in its fix.
             process(812, "minicom");
             link("/dev/pts/4", "/proc/812/fd/0");
             link("/dev/ttyUSB0", "/proc/812/fd/3");
         },
         {},
         {"FAIL  /dev/ttyUSB0: held open by minicom (pid 812): the port opens for one program at "
          "a time",
          "      fix: end minicom: close it, stop the service that runs it, or 'sudo kill 812'"},
         1},
        {"BrlttyClaimsTheCh340HereToo",
         [&] {
             // The CH340 on ttyUSB1 makes this a failure. The same rule with just the FTDI adapter
             // present, in the next case, is a note and leaves the exit status at 0.
             file("/usr/lib/udev/rules.d/85-brltty.rules", rule);
             file("/usr/bin/brltty", "");
             adapter("ttyUSB1", 3, ch340);
         },
         {},
         {brlttyLine, "      fix: sudo apt remove brltty (when no braille display needs it)",
          "      fix: or mask its rule: sudo ln -s /dev/null /etc/udev/rules.d/85-brltty.rules; "
          "sudo udevadm control --reload; then plug the adapter in again"},
         1},
        {"BrlttyWithNoSuchAdapterIsANote",
         [&] { file("/usr/lib/udev/rules.d/85-brltty.rules", rule); },
         {},
         {"note  brltty: its udev rule /usr/lib/udev/rules.d/85-brltty.rules claims CH340 (1a86) "
          "and CP210x (10c4) adapters as braille displays: brltty takes such an adapter and its "
          "ttyUSB device goes (no such adapter here)",
          "ok    ModemManager: not running", "All is well."},
         0},
        {"BrlttyRuleMasked",
         [&] {
             // udev lets a file in /etc replace one of the same name in /lib, and a link to
             // /dev/null there switches the rule off. The CH340 is plugged in, so the mask alone
             // keeps this from failing. The rule file is enough for "installed", as no brltty
             // program is laid out.
             file("/lib/udev/rules.d/85-brltty.rules", rule);
             link("/dev/null", "/etc/udev/rules.d/85-brltty.rules");
             adapter("ttyUSB1", 3, ch340);
         },
         {},
         {"ok    brltty: installed; no rule of its claims CH340 or CP210x adapters (masked: "
          "/etc/udev/rules.d/85-brltty.rules)"},
         0},
        {"ModemManagerProbesTheAdapter",
         [&] { process(733, "ModemManager"); },
         {},
         {mmLine, mmStop,
          "      fix: or keep it off the adapter: ACTION==\"add|change\", SUBSYSTEMS==\"usb\", "
          "ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", ENV{ID_MM_DEVICE_IGNORE}=\"1\" "
          "in /etc/udev/rules.d/99-q417-modemmanager.rules, then 'sudo udevadm control --reload' "
          "and plug the adapter in again"},
         1},
        {"ModemManagerToldToLeaveItAlone",
         [&] {
             // udev keeps what it knows of a character device under its major and minor number, so
             // 188:0 in the dev file leads to the record c188:0. The E: line in it is the property
             // that turns the ModemManager failure into an ok.
             process(733, "ModemManager");
             file("/sys/class/tty/ttyUSB0/dev", "188:0");
             file("/run/udev/data/c188:0", "S:serial/by-id/x\nE:ID_MM_DEVICE_IGNORE=1\nG:systemd");
         },
         {},
         {"ok    ModemManager: running (pid 733), told to leave ttyUSB0 alone "
          "(ID_MM_DEVICE_IGNORE)",
          "All is well."},
         0},
        {"TwoAdaptersWithoutSerialShareTheirById",
         [&] {
             // Takes the FTDI adapter out with its by-id and by-path names, leaving two CH340
             // adapters as the ones sysfs lists. remove_all does not follow the device link, so
             // the folders under /sys/devices stay.
             fs::remove_all(root_ + "/sys/class/tty/ttyUSB0");
             fs::remove(root_ + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
             fs::remove(root_ + "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
             adapter("ttyUSB1", 3, ch340);
             adapter("ttyUSB2", 4, ch340);
             // Both adapters would get this one by-id name, and it can lead to one of them only,
             // here ttyUSB2. The by-path names differ by USB port, 3 and 4, which is why the fix
             // offers those.
             link("../../ttyUSB2", "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0");
             link("../../ttyUSB1", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0");
             link("../../ttyUSB2", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:4:1.0-port0");
         },
         {},
         {"FAIL  ttyUSB1 and ttyUSB2: adapters without a serial number (1a86:7523) share one "
          "by-id name: /dev/serial/by-id/usb-1a86_USB_Serial-if00-port0 leads to ttyUSB2 alone",
          "      fix: name each adapter by the USB port it is plugged into:",
          "      fix: for ttyUSB1: --port /dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0",
          "      fix: for ttyUSB2: --port /dev/serial/by-path/pci-0000:00:14.0-usb-0:4:1.0-port0"},
         1},
        {"OneAdapterWithoutSerialIsANote",
         [&] {
             // The by-id name goes along with the serial number it was built from. The by-path
             // link stays, since the note has to offer it. With a single such adapter nothing is
             // ambiguous yet, hence status 0.
             fs::remove(root_ + "/sys/devices/usb1/1-2/serial");
             fs::remove(root_ + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
         },
         {},
         {"note  /dev/ttyUSB0: no serial number (0403:6001): a second adapter of its kind would "
          "take its by-id name; /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 names it "
          "by its USB port",
          "ok    brltty: not installed", "ok    ModemManager: not running", "All is well."},
         0},
        {"NoAdapterAtAll",
         [&] {
             // Both the sysfs entry and the node go, so neither place still shows an adapter. The
             // closing line counts the one finding, not its fix lines.
             fs::remove_all(root_ + "/sys/class/tty/ttyUSB0");
             fs::remove(root_ + "/dev/ttyUSB0");
         },
         {},
         {"FAIL  no USB-serial adapter found: no ttyUSB or ttyACM device in /dev",
          "      fix: plug the adapter in; 'sudo dmesg | tail' shows what the kernel made of it",
          "ok    brltty: not installed", "ok    ModemManager: not running",
          "1 finding to fix; run q417cli doctor again afterwards."},
         1},
        {"TheMissingPortIsNamedAndNotSignedOnTo",
         [] {},
         {"--port", "@/dev/ttyUSB7"},
         {"FAIL  @/dev/ttyUSB7: no such device",
          "      fix: plug the adapter in, or give the device it has: 'q417cli ports' lists the "
          "serial devices",
          "ok    brltty: not installed", "ok    ModemManager: not running",
          "1 finding to fix; run q417cli doctor again afterwards."},
         1},
        {"APortByItsByIdNameIsThatAdapter",
         [] {},
         {"--port", "@/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"},
         {"ok    @/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0: present, driver "
          "ftdi_sio, FTDI FT232R USB UART (0403:6001, serial A10K1234)",
          "ok    @/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0: you may open it "
          "(group dialout, -rw-rw----)"},
         1},
        {"APlainFileIsNotSignedOnTo",
         [] {},
         {"--port", "@/dev/ttyUSB0"},
         {"ok    @/dev/ttyUSB0: no other process holds it open",
          "FAIL  sign-on to @/dev/ttyUSB0: not tried, it is no device but a plain file",
          "      fix: give the instrument's device: 'q417cli ports' lists the serial devices"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh tree: what the last one spoiled would carry over, and
        // making the same links again would throw.
        fs::remove_all(root_);
        fs::create_directories(root_ + "/dev/serial/by-id");
        wellSetUp();
        c.spoil();
        // Copies, because the cases are const and the @ is replaced in place.
        std::vector<std::string> args = c.args, says = c.says;
        for (std::string& a : args)
            if (a[0] == '@') a = root_ + a.substr(1);
        for (std::string& s : says) {
            // A report line may hold several @, so this repeats until none is left. It ends
            // because root_ contains no @ itself: mkdtemp fills in letters and digits.
            for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, root_);
        }
        const Result r = doctor(root_, args);
        // The status covers the whole report, not just the quoted lines. The by-id port case
        // quotes two ok lines and still expects 1, because the name leads to a plain file, to
        // which no sign-on is tried.
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto first = std::find(r.lines.begin(), r.lines.end(), says[0]);
        ASSERT_NE(first, r.lines.end()) << testing::PrintToString(r.lines);
        // The slice is cut at the end of the report. If two lines are expected and the first is
        // found on the last line, got holds one line and the comparison fails without reading past
        // the end.
        const std::vector<std::string> got(
            first, first + static_cast<long>(std::min<size_t>(says.size(), r.lines.end() - first)));
        EXPECT_EQ(got, says) << testing::PrintToString(r.lines);
        // Findings belong on standard output, even when the exit status is 1.
        EXPECT_EQ(r.err, "");
        // No sign-on without a device given, nor to a missing one or a file.
        for (const std::string& line : r.lines)
            EXPECT_EQ(line.find(": version"), std::string::npos) << line;
    }
}

TEST_F(DoctorTreeTest, BadArgumentsExitTwoBeforeAnyCheck) {
    // Stray words, other commands, an option without its value, a line rate that is refused and an
    // option the doctor does not take. Status 2 keeps these apart from findings, which give 1.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"extra"}, {"read"}, {"ports"}, {"--port"}, {"--baud", "1234"}, {"-o", "x.csv"}}) {
        const Result r = doctor(root_, args);
        EXPECT_EQ(r.status, 2) << args[0];
        // The tree has no adapter in it, so a check that did run would have left a finding here.
        EXPECT_TRUE(r.lines.empty()) << args[0];
        EXPECT_NE(r.err.find("usage: q417cli"), std::string::npos) << r.err;
    }
    const Result r = doctor(root_, {"read"});
    EXPECT_NE(r.err.find("q417cli: doctor: checks the serial set-up; give it on its own (with "
                         "--port PATH to sign on too)"),
              std::string::npos)
        << r.err;
}

// With --port the doctor signs on through the library: the virtual instrument
// on a pseudo-terminal, the system around it an empty tree.
TEST_F(CliTest, DoctorSignsOnToThePortWithVersionAndCheckSum) {
    // 0x2A is 42, the decimal number the sign-on line must show.
    sim().setVersion(0x2A);
    const std::string root = path("root");
    // Left empty, so brltty and ModemManager are reported as absent whatever the test machine
    // runs. The port is the real path of the pseudo-terminal and lies outside this tree.
    fs::create_directories(root);
    Spawn s = cli({"doctor", "--port", sim().slavePath()});
    s.env = {"Q417_DOCTOR_ROOT=" + root};
    const Outcome o = run(s);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    const std::string pty = sim().slavePath();
    // The pseudo-terminal as stat shows it; without an /etc/group in the
    // tree its group is a number.
    struct stat st {};
    ASSERT_EQ(stat(pty.c_str(), &st), 0);
    std::string mode = "c";
    // Builds the text from the owner's read bit down to the others' execute bit, with the letter
    // chosen by (8 - bit) % 3. Mode 0620 gives crw--w----: bits 8 and 7 are the owner's r and w,
    // and bit 4 gives index 1, the group's w.
    for (int bit = 8; bit >= 0; --bit) mode += (st.st_mode >> bit) & 1 ? "rwx"[(8 - bit) % 3] : '-';
    const std::vector<std::string> expected = {
        "ok    " + pty +
            ": present, no USB-serial adapter (a pseudo-terminal or a serial port sysfs tells "
            "nothing about): the adapter checks do not apply",
        "ok    " + pty + ": you may open it (group " + std::to_string(st.st_gid) + ", " + mode +
            ")",
        "ok    " + pty + ": no other process holds it open",
        "ok    brltty: not installed",
        "ok    ModemManager: not running",
        "ok    sign-on to " + pty + " at 9600 baud: version 42, check sum OK",
        "All is well.",
    };
    EXPECT_EQ(lines_of(o.out), expected);
    // Shows that the doctor really opened the line and did not just report on it. The simulator
    // may notice the close a little after the process has ended, so the last check waits for it.
    EXPECT_GE(sim().state().hostOpens, 1u);
    EXPECT_TRUE(eventually([&] { return !sim().state().hostPresent; }, 10000));
}

TEST_F(CliTest, DoctorNamesASignOnThatFailsWithItsHint) {
    sim().setSilent(true);
    const std::string root = path("root");
    fs::create_directories(root);
    // A rate other than the 9600 of the test before, so the failure line shows that --baud reached
    // the sign-on.
    Spawn s = cli({"doctor", "--port", sim().slavePath(), "--baud", "4800"});
    s.env = {"Q417_DOCTOR_ROOT=" + root};
    const Outcome o = run(s);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const std::vector<std::string> lines = lines_of(o.out);
    // Fatal, because lines.end() - 4 would point before the start of a shorter report.
    ASSERT_GE(lines.size(), 4u) << o.out;
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    // The sign-on comes last, so its failure, two fixes and the count make up the final four
    // lines. Two fix lines still count as one finding.
    const std::vector<std::string> expected = {
        "FAIL  sign-on to " + sim().slavePath() +
            " at 4800 baud: failed (status 1, 10 failed sync tries): sync " + sim().slavePath() +
            ": no answer to the wake-up byte in 10 tries",
        "      fix: no proper answer from the instrument: check the cable and the instrument's "
        "power, and that --baud matches the line rate it is set to.",
        "      fix: q417cli --debug 2 --port " + sim().slavePath() +
            " info writes the exchange to debug.txt",
        "1 finding to fix; run q417cli doctor again afterwards.",
    };
    EXPECT_EQ(tail, expected);
}

}  // namespace
}  // namespace clitest
