// The Linux port layer's system-console guard: the machine's console is told
// from sysfs (here a fake tree), so that no COM name is ever used on it. And
// the adapter's latency timer: its attribute's text, the hint, and what
// `info` shows for the device it signed on to.
#include "serial_ports.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace q417host {
namespace {

// Three kinds of evidence are set up, each the only one for its port: the kernel's list of active
// consoles for ttyS1, the port's own attribute for ttyS3, and the bare name for /dev/console,
// which neither of the other two mentions.
TEST(SerialPorts, TheSystemConsoleIsToldFromSysfs) {
    char templ[] = "/tmp/q417console-XXXXXX";
    // mkdtemp fills in the X's in place, so templ must be a writable array; from here on it holds
    // the real folder's name.
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string sys = std::string(templ) + "/sys";
    std::filesystem::create_directories(sys + "/class/tty/ttyS3");
    std::filesystem::create_directories(sys + "/class/tty/console");
    // ttyS1 stands second in the list and has no folder of its own under class/tty, so it is found
    // only if the line is split at blanks and read past its first name.
    std::ofstream(sys + "/class/tty/console/active") << "tty0 ttyS1\n";
    // ttyS3 is missing from the active list, so a check that reads only that list would miss it.
    std::ofstream(sys + "/class/tty/ttyS3/console") << "Y\n";
    PortRoots roots;
    roots.sys = sys;
    EXPECT_TRUE(is_system_console(roots, "/dev/ttyS1"));
    EXPECT_TRUE(is_system_console(roots, "/dev/ttyS3"));
    EXPECT_TRUE(is_system_console(roots, "/dev/console"));
    EXPECT_FALSE(is_system_console(roots, "/dev/ttyS0"));
    EXPECT_FALSE(is_system_console(roots, "/dev/ttyUSB0"));
    EXPECT_FALSE(is_system_console(roots, "/dev/pts/3"));
    // The last part equals the active console's name, but the path lies outside /dev, so a
    // comparison of the last part alone would wrongly say true.
    EXPECT_FALSE(is_system_console(roots, "/tmp/ttyS1"));
    std::filesystem::remove_all(templ);
}

// One text and the value expected from it. The name becomes part of the test's name, so it has to
// be unique and made of letters and digits.
struct LatencyText {
    const char* name;
    // A std::string and not a C string, because one case carries a zero byte within its length.
    std::string text;
    // Empty means the text is refused, which differs from 0: "0\n" is a valid timer of 0 ms.
    std::optional<int> ms;
};

class LatencyTimerText : public ::testing::TestWithParam<LatencyText> {};

TEST_P(LatencyTimerText, IsWholeMillisecondsAsTheDriverWritesThem) {
    EXPECT_EQ(parse_latency_timer(GetParam().text), GetParam().ms);
}

// Accepted are one to three digits up to 255, with blanks or line ends after them; a sign, a
// leading blank, a unit or a second number refuses the whole text. The Nul case gives its length
// of 3 explicitly: without it the string would end at the zero byte and become "16", which is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, LatencyTimerText,
    ::testing::Values(
        LatencyText{"Default", "16\n", 16}, LatencyText{"LowLatency", "1\n", 1},
        LatencyText{"Zero", "0\n", 0}, LatencyText{"Largest", "255\n", 255},
        LatencyText{"NoNewline", "16", 16}, LatencyText{"TrailingBlanks", "16 \r\n", 16},
        LatencyText{"Empty", "", std::nullopt}, LatencyText{"NewlineOnly", "\n", std::nullopt},
        LatencyText{"AboveAByte", "256\n", std::nullopt},
        LatencyText{"FourDigits", "1000\n", std::nullopt},
        LatencyText{"Huge", "99999999999999999999999\n", std::nullopt},
        LatencyText{"Negative", "-1\n", std::nullopt}, LatencyText{"Plus", "+16\n", std::nullopt},
        LatencyText{"LeadingBlank", " 16\n", std::nullopt},
        LatencyText{"Unit", "16ms\n", std::nullopt}, LatencyText{"Hex", "0x10\n", std::nullopt},
        LatencyText{"TwoNumbers", "1 6\n", std::nullopt},
        LatencyText{"SecondLine", "16\n17\n", std::nullopt},
        LatencyText{"Word", "sixteen\n", std::nullopt},
        LatencyText{"Nul", std::string("16\0", 3), std::nullopt},
        LatencyText{"Binary", std::string("\xff\xfe\x01", 3), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LatencyHint, OnlyForTimersAboveTwoMillisecondsWithOneRulePerDriver) {
    EXPECT_EQ(latency_hint({}), "");
    // 2 ms is the limit itself and still gives no hint; the smallest value that does is 3, used
    // for ttyUSB2 below.
    EXPECT_EQ(
        latency_hint({{"ttyUSB0", "ftdi_sio", 1, "/sys/a"}, {"ttyUSB1", "ftdi_sio", 2, "/sys/b"}}),
        "");
    // Of five ports the first, at 1 ms, is left out; the other four are listed in the order given,
    // each with its own echo command. There are only two udev rules: ttyUSB1 and ttyUSB3 share
    // ftdi_sio's, and ttyUSB2 has no driver name to match on, so it gets a command but no rule.
    EXPECT_EQ(
        latency_hint({{"ttyUSB0", "ftdi_sio", 1, "/sys/a"},
                      {"ttyUSB1", "ftdi_sio", 16, "/sys/b/latency_timer"},
                      {"ttyUSB2", "", 3, "/sys/c/latency_timer"},
                      {"ttyUSB3", "ftdi_sio", 255, "/sys/d/latency_timer"},
                      {"ttyUSB4", "other", 10, "/sys/e/latency_timer"}}),
        "the latency timer is above 2 ms on ttyUSB1 (16 ms), ttyUSB2 (3 ms), ttyUSB3 (255 "
        "ms), ttyUSB4 (10 ms):\n"
        "  the adapter holds the bytes it receives up to that long before it passes them on,\n"
        "  so scan records reach the host in bunches. Set it to 1 ms with\n"
        "    echo 1 | sudo tee /sys/b/latency_timer\n"
        "    echo 1 | sudo tee /sys/c/latency_timer\n"
        "    echo 1 | sudo tee /sys/d/latency_timer\n"
        "    echo 1 | sudo tee /sys/e/latency_timer\n"
        "  until the adapter is unplugged, and for good with the udev rule\n"
        "    ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
        "ATTR{latency_timer}=\"1\"\n"
        "    ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"other\", "
        "ATTR{latency_timer}=\"1\"\n"
        "  in /etc/udev/rules.d/99-q417-latency.rules, then 'sudo udevadm control --reload'\n"
        "  and plug the adapter in again.");
}

// What `info` adds for the device it signed on to, over a made-up /sys and
// /dev laid out as the kernel does: the tty's device is the usb-serial port.
class AdapterInfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/q417adapter-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        // Set only once the folder exists: if mkdtemp fails, root_ stays empty and TearDown
        // removes nothing.
        root_ = templ;
        roots_.sys = root_ + "/sys";
        roots_.dev = root_ + "/dev";
        // by-id and pts have to exist before the tests put links and files in them; neither a
        // symlink nor an ofstream makes its parent folders.
        std::filesystem::create_directories(roots_.dev + "/serial/by-id");
        std::filesystem::create_directories(roots_.dev + "/pts");
        std::filesystem::create_directories(root_ + "/work");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of TearDown. Symlinks are
        // removed themselves, not followed.
        std::filesystem::remove_all(root_, ec);
    }

    // A USB tty served by driver; latency: the attribute's text, null for none.
    void adapter(const std::string& name, const std::string& driver, const char* latency) {
        namespace fs = std::filesystem;
        // For ttyUSB0 this is usb1/1-ttyUSB0/1-ttyUSB0:1.0/ttyUSB0; the port's name is in every
        // folder below usb1, so several adapters can share one tree.
        const std::string port = "usb1/1-" + name + "/1-" + name + ":1.0/" + name;
        const std::string portDir = roots_.sys + "/devices/" + port;
        fs::create_directories(portDir);
        fs::create_directories(roots_.sys + "/class/tty/" + name);
        // A relative target counts from the folder that holds the link: three steps up from
        // class/tty/<name> is the sys root.
        fs::create_symlink("../../../devices/" + port,
                           roots_.sys + "/class/tty/" + name + "/device");
        fs::create_directories(roots_.sys + "/bus/usb-serial/drivers/" + driver);
        fs::create_symlink("../../../../../../bus/usb-serial/drivers/" + driver,
                           portDir + "/driver");
        fs::create_directories(roots_.sys + "/bus/usb-serial/devices");
        // Through this link the path shown in the hint,
        // bus/usb-serial/devices/<name>/latency_timer, reaches the attribute written in portDir.
        fs::create_symlink("../../../devices/" + port,
                           roots_.sys + "/bus/usb-serial/devices/" + name);
        // No file at all and a file with unusable text are different cases, so null writes nothing
        // while "garbage" is written as it stands.
        if (latency != nullptr) std::ofstream(portDir + "/latency_timer") << latency << "\n";
        // An empty regular file stands in for the device node, so that links to it lead to
        // something that exists.
        std::ofstream(roots_.dev + "/" + name).close();
    }

    std::string root_;
    PortRoots roots_;
};

TEST_F(AdapterInfoTest, DriverAndLatencyTimerOfTheUsbSerialDeviceBehindAnyName) {
    adapter("ttyUSB0", "ftdi_sio", "16");
    adapter("ttyUSB1", "ftdi_sio", "1");
    adapter("ttyUSB2", "cp210x", nullptr);
    adapter("ttyUSB3", "ftdi_sio", "garbage");
    adapter("ttyACM0", "cdc_acm", nullptr);
    std::filesystem::create_symlink("../../ttyUSB0",
                                    roots_.dev + "/serial/by-id/usb-FTDI_FT232R-if00-port0");
    // COM1 reaches the adapter in two hops, through the by-id link and then to ttyUSB0, and it
    // lies outside the fake /dev itself.
    std::filesystem::create_symlink(roots_.dev + "/serial/by-id/usb-FTDI_FT232R-if00-port0",
                                    root_ + "/work/COM1");
    // The hint names ttyUSB0 whichever name was asked for, so all three of its names below expect
    // this same text.
    const std::string hint16 =
        "the latency timer is above 2 ms on ttyUSB0 (16 ms):\n"
        "  the adapter holds the bytes it receives up to that long before it passes them on,\n"
        "  so scan records reach the host in bunches. Set it to 1 ms with\n"
        "    echo 1 | sudo tee " +
        roots_.sys +
        "/bus/usb-serial/devices/ttyUSB0/latency_timer\n"
        "  until the adapter is unplugged, and for good with the udev rule\n"
        "    ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
        "ATTR{latency_timer}=\"1\"\n"
        "  in /etc/udev/rules.d/99-q417-latency.rules, then 'sudo udevadm control --reload'\n"
        "  and plug the adapter in again.";
    struct Case {
        std::string device, lines, hint;
    };
    // The driver line does not depend on the timer: ttyUSB2 has no attribute and ttyUSB3 an
    // unreadable one, and both keep their driver but show no timer and no hint. ttyUSB1 shows its
    // 1 ms, which is too low for a hint.
    const Case cases[] = {
        {roots_.dev + "/ttyUSB0", "driver: ftdi_sio\nlatency timer: 16 ms\n", hint16},
        {roots_.dev + "/serial/by-id/usb-FTDI_FT232R-if00-port0",
         "driver: ftdi_sio\nlatency timer: 16 ms\n", hint16},
        {root_ + "/work/COM1", "driver: ftdi_sio\nlatency timer: 16 ms\n", hint16},
        {roots_.dev + "/ttyUSB1", "driver: ftdi_sio\nlatency timer: 1 ms\n", ""},
        {roots_.dev + "/ttyUSB2", "driver: cp210x\n", ""},
        {roots_.dev + "/ttyUSB3", "driver: ftdi_sio\n", ""},
        {roots_.dev + "/ttyACM0", "driver: cdc_acm\n", ""},
    };
    for (const Case& c : cases) {
        const AdapterInfo info = adapter_info(roots_, c.device);
        EXPECT_EQ(info.lines, c.lines) << c.device;
        EXPECT_EQ(info.hint, c.hint) << c.device;
    }
}

TEST_F(AdapterInfoTest, NothingForDevicesThatAreNoUsbSerialPortUnderDev) {
    // Every one of these names has a latency timer in sysfs all the same.
    adapter("ttyUSB0", "ftdi_sio", "16");
    // Laid out in sysfs just like a real adapter, so only its name can rule it out.
    adapter("ttyS0", "serial", "16");
    // Gives /dev/pts/3 a namesake in sysfs: a lookup by the last part of the path alone would
    // report this adapter for a pseudo-terminal.
    adapter("3", "ftdi_sio", "16");
    std::ofstream(roots_.dev + "/pts/3").close();
    std::filesystem::create_directories(root_ + "/elsewhere");
    std::ofstream(root_ + "/elsewhere/ttyUSB0").close();
    // The counterpart of COM1 in the test above: this link ends outside the fake /dev, at a file
    // that merely shares the adapter's name.
    std::filesystem::create_symlink(root_ + "/elsewhere/ttyUSB0", root_ + "/work/COM2");
    // The last path begins with the text of roots_.dev but its ".." steps lead to
    // elsewhere/ttyUSB0, so comparing the start of the unresolved path would let it through. The
    // list's type is deduced from its elements, which must therefore all be std::string; hence the
    // explicit constructions.
    for (const std::string& device :
         {roots_.dev + "/pts/3", roots_.dev + "/ttyS0", root_ + "/elsewhere/ttyUSB0",
          root_ + "/work/COM2", roots_.dev + "/ttyUSB9", std::string(), std::string("ttyUSB0"),
          roots_.dev + "/../dev/pts/../../elsewhere/ttyUSB0"}) {
        const AdapterInfo info = adapter_info(roots_, device);
        EXPECT_EQ(info.lines, "") << device;
        EXPECT_EQ(info.hint, "") << device;
    }
}

}  // namespace
}  // namespace q417host
