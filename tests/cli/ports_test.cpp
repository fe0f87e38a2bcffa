// `q417cli ports` over a made-up /sys and /dev: what it lists, in which
// order, where the COM<n> names lead, the adapters' latency timers, and that
// it opens none of the device nodes (watched with inotify while it runs).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <filesystem>

#include "child_process.h"
#include "file_opens.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;

class PortsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char templ[] = "/tmp/q417ports-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
        sys_ = root_ + "/sys";
        dev_ = root_ + "/dev";
        work_ = root_ + "/work";
        // The child starts in this directory, so it must exist even for tests that put no COM link
        // in it.
        fs::create_directories(work_);
        // Made for every test, because an inotify watch can only be added to a folder that already
        // exists.
        fs::create_directories(dev_ + "/serial/by-id");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing out of the teardown.
        fs::remove_all(root_, ec);
    }

    // The text gets a closing newline, as sysfs attributes have, so an empty text still gives a
    // file of one newline rather than an empty one.
    void file(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text << "\n";
    }
    // The target is stored as given and need not exist. A relative one is resolved from the folder
    // holding the link, not from the test's directory. An entry already at that name makes
    // create_symlink throw.
    void link(const std::string& target, const std::string& at) {
        fs::create_directories(fs::path(at).parent_path());
        fs::create_symlink(target, at);
    }
    // A device node stand-in: a plain file nobody may open but its owner.
    void node(const std::string& name) {
        const std::string p = dev_ + "/" + name;
        std::ofstream(p).close();
        chmod(p.c_str(), 0600);
    }
    // A tty in sysfs whose device lies at devices/<devicePath>, served by
    // driver (empty: none).
    void tty(const std::string& name, const std::string& devicePath, const std::string& driver) {
        fs::create_directories(sys_ + "/class/tty/" + name);
        // Without a device path there is no device link, and the driver argument is ignored.
        if (devicePath.empty()) return;
        fs::create_directories(sys_ + "/devices/" + devicePath);
        link("../../../devices/" + devicePath, sys_ + "/class/tty/" + name + "/device");
        if (driver.empty()) return;
        fs::create_directories(sys_ + "/bus/drivers/" + driver);
        // The driver link has to climb out of devicePath and then out of devices/ to reach the
        // sysfs root: one step more than the path has parts, which is two plus one per slash. For
        // "pnp0/00:00" that gives "../../../bus/drivers/serial".
        std::string up = "../../";
        for (char c : devicePath) up += c == '/' ? "../" : "";
        link(up + "bus/drivers/" + driver, sys_ + "/devices/" + devicePath + "/driver");
    }

    // Watches the /dev tree for opens of anything but a directory.
    int watchDevOpens() { return watch_opens({dev_, dev_ + "/serial/by-id"}); }
    // `q417cli ports` in the work directory over the made-up tree.
    std::string ports() {
        Spawn s;
        s.argv = {Q417CLI_PATH, "ports"};
        s.cwd = work_;
        s.stdoutFile = root_ + "/out.txt";
        s.stderrFile = root_ + "/err.txt";
        s.env = {"Q417_SYSFS_ROOT=" + sys_, "Q417_DEV_ROOT=" + dev_};
        ChildProcess child;
        EXPECT_TRUE(child.start(s));
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failure the output so far is still returned, with the child's
        // error text in the message.
        EXPECT_EQ(child.wait(20000), 0) << read_file(root_ + "/err.txt");
        return read_file(root_ + "/out.txt");
    }

    std::string root_, sys_, dev_, work_;
};

TEST_F(PortsTest, ListsByIdThenUsbAcmAndRealUartsWithoutOpeningAny) {
    // Two USB adapters, a few without sysfs detail, a CDC modem, the
    // console UART, an empty 8250 slot and a second real UART.
    tty("ttyUSB0", "usb1/1-2/1-2:1.0/ttyUSB0", "ftdi_sio");
    // The product and manufacturer sit on the USB device, two levels above the directory the tty's
    // device link leads to, so the listing has to look further up to find them.
    file(sys_ + "/devices/usb1/1-2/product", "FT232R USB UART");
    file(sys_ + "/devices/usb1/1-2/manufacturer", "FTDI");
    // Made before ttyUSB2, and sorting before it as text, yet expected after it: the order goes by
    // number.
    tty("ttyUSB10", "", "");
    tty("ttyUSB2", "", "");
    tty("ttyACM0", "usb1/1-3/1-3:1.0", "cdc_acm");
    tty("ttyS0", "pnp0/00:00", "serial");
    file(sys_ + "/class/tty/ttyS0/type", "4");
    tty("ttyS1", "platform/serial8250", "serial8250");
    // Type 0 marks a slot with no UART behind it, so ttyS1 must stay out of the listing although
    // it has a driver and a node.
    file(sys_ + "/class/tty/ttyS1/type", "0");
    tty("ttyS2", "pnp0/00:01", "serial");
    file(sys_ + "/class/tty/ttyS2/type", "4");
    // A virtual console: it has a node but no device link, and must not be listed.
    tty("tty5", "", "");
    file(sys_ + "/class/tty/console/active", "tty0 ttyS0");
    for (const char* n :
         {"ttyUSB0", "ttyUSB2", "ttyUSB10", "ttyACM0", "ttyS0", "ttyS1", "ttyS2", "tty5"})
        node(n);
    link("../../ttyUSB0", dev_ + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0");
    // COM2 is a link here, COM4 a link to nothing; COM1 and COM3 fall back to
    // ttyS0 (the console) and ttyS2.
    link(dev_ + "/ttyUSB0", work_ + "/COM2");
    link(dev_ + "/ttyUSB9", work_ + "/COM4");

    const int watch = watchDevOpens();
    const std::string out = ports();

    // The whole output is compared, including the trailing spaces that pad names to the longest,
    // ttyUSB10. COM1 is still the suggested link although it already leads to ttyS0, because no
    // entry of that name exists in the work directory.
    const std::vector<std::string> expected = {
        "Serial devices:",
        "  " + dev_ + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0 -> " + dev_ +
            "/ttyUSB0",
        "  " + dev_ + "/ttyUSB0   FTDI FT232R USB UART, driver ftdi_sio",
        "  " + dev_ + "/ttyUSB2   ",
        "  " + dev_ + "/ttyUSB10  ",
        "  " + dev_ + "/ttyACM0   driver cdc_acm",
        "  " + dev_ + "/ttyS0     UART, driver serial, the system console, not for the instrument",
        "  " + dev_ + "/ttyS2     UART, driver serial",
        "COM names here (" + work_ + "):",
        "  COM1   " + dev_ + "/ttyS0 (the system console, not for the instrument)",
        "  COM2   ./COM2 -> " + dev_ + "/ttyUSB0",
        "  COM3   " + dev_ + "/ttyS2",
        "  COM4   ./COM4 -> " + dev_ + "/ttyUSB9 (missing)",
        "Other COM<n> names lead nowhere. Use --port PATH, or make the name here:",
        "  ln -s " + dev_ + "/ttyUSB0 COM1",
    };
    EXPECT_EQ(lines_of(out), expected);
    expect_no_file_opened(watch);
}

TEST_F(PortsTest, ShowsTheLatencyTimerWhereTheDriverHasOneAndHowToLowerIt) {
    // Adapters as the kernel lays them out: the tty's device is the
    // usb-serial port, which ftdi_sio gives a latency_timer attribute, also
    // listed on the usb-serial bus.
    struct Adapter {
        const char* name;
        const char* driver;
        const char* latency;  // the attribute's text; null: no attribute
        bool onTheBus;        // also listed under bus/usb-serial/devices
    };
    // Only 16, 1 and 8 are expected to show a timer; "sixteen", "256" and the empty text give no
    // latency line and no hint. ttyUSB7 has no attribute here, which leaves the name free for the
    // link made after the loop.
    const Adapter adapters[] = {
        {"ttyUSB0", "ftdi_sio", "16", true},   {"ttyUSB1", "ftdi_sio", "1", false},
        {"ttyUSB2", "cp210x", nullptr, true},  {"ttyUSB3", "ftdi_sio", "sixteen", true},
        {"ttyUSB4", "ftdi_sio", "256", true},  {"ttyUSB5", "ftdi_sio", "", true},
        {"ttyUSB6", "ftdi_sio", "8", true},    {"ttyUSB7", "ftdi_sio", nullptr, true},
        {"ttyUSB8", "pl2303", nullptr, false},
    };
    for (const Adapter& a : adapters) {
        // Adding 6 skips "ttyUSB" and leaves the number, so ttyUSB3 lies at
        // usb1/1-3/1-3:1.0/ttyUSB3.
        const std::string port =
            std::string("usb1/1-") + (a.name + 6) + "/1-" + (a.name + 6) + ":1.0/" + a.name;
        tty(a.name, port, a.driver);
        if (a.latency != nullptr) file(sys_ + "/devices/" + port + "/latency_timer", a.latency);
        // ttyUSB1 is left off the bus but its timer is still expected, so the bus listing cannot
        // be the only way to find it.
        if (a.onTheBus)
            link("../../../devices/" + port, sys_ + "/bus/usb-serial/devices/" + a.name);
        node(a.name);
    }
    // A latency_timer that leads out of sysfs to a device node: never read.
    link(dev_ + "/ttyUSB7", sys_ + "/devices/usb1/1-7/1-7:1.0/ttyUSB7/latency_timer");
    tty("ttyACM0", "usb1/1-9/1-9:1.0", "cdc_acm");
    node("ttyACM0");
    // An open through the latency_timer link would show up here as an open of ttyUSB7.
    const int watch = watchDevOpens();

    const std::string out = ports();
    const std::string bus = sys_ + "/bus/usb-serial/devices/";
    // Two spaces of indent, the slash, seven characters of name and two of gap make the 12, which
    // puts the timer under the description.
    const std::string column(dev_.size() + 12, ' ');
    const std::vector<std::string> expected = {
        "Serial devices:",
        "  " + dev_ + "/ttyUSB0  driver ftdi_sio",
        column + "latency timer 16 ms",
        "  " + dev_ + "/ttyUSB1  driver ftdi_sio",
        column + "latency timer 1 ms",
        "  " + dev_ + "/ttyUSB2  driver cp210x",
        "  " + dev_ + "/ttyUSB3  driver ftdi_sio",
        "  " + dev_ + "/ttyUSB4  driver ftdi_sio",
        "  " + dev_ + "/ttyUSB5  driver ftdi_sio",
        "  " + dev_ + "/ttyUSB6  driver ftdi_sio",
        column + "latency timer 8 ms",
        "  " + dev_ + "/ttyUSB7  driver ftdi_sio",
        "  " + dev_ + "/ttyUSB8  driver pl2303",
        "  " + dev_ + "/ttyACM0  driver cdc_acm",
        "COM names here (" + work_ + "):",
        "  no COM<n> name leads to a device here.",
        "Other COM<n> names lead nowhere. Use --port PATH, or make the name here:",
        "  ln -s " + dev_ + "/ttyUSB0 COM1",
        "Hint: the latency timer is above 2 ms on ttyUSB0 (16 ms), ttyUSB6 (8 ms):",
        "  the adapter holds the bytes it receives up to that long before it passes them on,",
        "  so scan records reach the host in bunches. Set it to 1 ms with",
        "    echo 1 | sudo tee " + bus + "ttyUSB0/latency_timer",
        "    echo 1 | sudo tee " + bus + "ttyUSB6/latency_timer",
        "  until the adapter is unplugged, and for good with the udev rule",
        "    ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
        "ATTR{latency_timer}=\"1\"",
        "  in /etc/udev/rules.d/99-q417-latency.rules, then 'sudo udevadm control --reload'",
        "  and plug the adapter in again.",
    };
    EXPECT_EQ(lines_of(out), expected);
    expect_no_file_opened(watch);
}

TEST_F(PortsTest, NoHintWhenEveryTimerIsLow) {
    tty("ttyUSB0", "usb1/1-2/1-2:1.0/ttyUSB0", "ftdi_sio");
    // The limit itself: the hint is for timers above 2 ms, so 2 is shown but not complained about.
    file(sys_ + "/devices/usb1/1-2/1-2:1.0/ttyUSB0/latency_timer", "2");
    node("ttyUSB0");
    const std::string out = ports();
    EXPECT_NE(out.find("  " + dev_ + "/ttyUSB0  driver ftdi_sio\n" +
                       std::string(dev_.size() + 12, ' ') + "latency timer 2 ms\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Hint"), std::string::npos) << out;
    EXPECT_EQ(out.find("udev"), std::string::npos) << out;
}

TEST_F(PortsTest, TheSuggestedLinkNamesTheFirstFreeComName) {
    tty("ttyUSB0", "usb1/1-2/1-2:1.0/ttyUSB0", "ftdi_sio");
    node("ttyUSB0");
    struct Case {
        const char* name;
        // Three ways a name can be taken: a link to the present adapter, a plain file, and a link
        // to a node that does not exist.
        std::vector<int> links, files, broken;  // COM<n> entries here already
        std::vector<std::string> says;          // the closing lines
    };
    const std::string ln = "  ln -s " + dev_ + "/ttyUSB0 ";
    const std::string other =
        "Other COM<n> names lead nowhere. Use --port PATH, or make the name here:";
    // The lowest unused number is suggested, and only the taken names below it are mentioned: with
    // 1 to 4 and 6 taken it is COM5, and COM6 goes unsaid. COM1 needs no --com line. With all
    // sixteen taken, a single line replaces the suggestion.
    const Case cases[] = {
        {"NoneHere", {}, {}, {}, {other, ln + "COM1"}},
        {"Com1Taken",
         {1},
         {},
         {},
         {other, ln + "COM2", "  and reach it with --com 2 (COM1 is taken here)"}},
        {"Com1FileCom2Broken",
         {},
         {1},
         {2},
         {other, ln + "COM3", "  and reach it with --com 3 (COM1 and COM2 are taken here)"}},
        {"FourTakenAndTheSixth",
         {1, 3},
         {2},
         {4, 6},
         {other, ln + "COM5", "  and reach it with --com 5 (COM1 to COM4 are taken here)"}},
        {"AGapBeforeTheTaken", {2, 3}, {}, {}, {other, ln + "COM1"}},
        {"AllSixteen",
         {1, 2, 3, 4, 5, 6, 7, 8},
         {9, 10, 11, 12},
         {13, 14, 15, 16},
         {"Every name COM1 to COM16 is taken here: use --port PATH."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied between cases, since names left from the last one would count as taken and make
        // link() throw.
        fs::remove_all(work_);
        fs::create_directories(work_);
        const auto com = [&](int n) { return work_ + "/COM" + std::to_string(n); };
        for (int n : c.links) link(dev_ + "/ttyUSB0", com(n));
        for (int n : c.files) std::ofstream(com(n)) << "a file\n";
        for (int n : c.broken) link(dev_ + "/ttyUSB9", com(n));
        const std::vector<std::string> lines = lines_of(ports());
        // Guards the iterator arithmetic below, which would start before the first line if the
        // output were shorter than the expected ending.
        ASSERT_GE(lines.size(), c.says.size());
        const std::vector<std::string> tail(lines.end() - static_cast<long>(c.says.size()),
                                            lines.end());
        EXPECT_EQ(tail, c.says);
    }
}

TEST_F(PortsTest, NothingPresentSaysWhereAdaptersAppear) {
    // A tty known to sysfs but with neither a device link nor a node, so the class folder is not
    // empty and still nothing counts as a serial device.
    fs::create_directories(sys_ + "/class/tty/tty1");
    const std::string out = ports();
    EXPECT_NE(out.find("No serial devices found. A USB-serial adapter shows up as " + dev_ +
                       "/ttyUSB<n> or " + dev_ + "/ttyACM<n> once it is plugged in."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("no COM<n> name leads to a device here."), std::string::npos) << out;
}

}  // namespace
}  // namespace clitest
