// The host programs' Windows platform layer, compiled for the target and
// run under wine: names Windows takes for devices refused as output files,
// the wall clock and the UTC calendar, the paths COM names open, the hints
// for the system's error codes, and the COM port listing from the system's
// own DOS device names.
#include <gtest/gtest.h>
#include <windows.h>

#include <ctime>

#include "platform.h"

namespace q417host::platform {
namespace {

TEST(PlatformWindows, OutputNamesThatWindowsTakesForDevices) {
    struct Case {
        const char* path;
        const char* refusal;  // a word of the refusal, or "" for a file
    };
    const Case cases[] = {
        {"COM1.csv", "device COM1"},
        {"com9", "device COM9"},
        {"COM0.txt", "device COM0"},
        {"LPT3.log", "device LPT3"},
        {"data\\AUX.csv", "device AUX"},
        {"c:prn", "device PRN"},
        {"runs/com2 .csv", "device COM2"},
        {"COM\xC2\xB9.csv", "device COM"},
        {"\\\\.\\COM4", "a device path"},
        {"//./COM4", "a device path"},
        {"COM10.csv", ""},
        {"COMPANY.csv", ""},
        {"run.csv", ""},
        {"com1x.csv", ""},
        {"C:\\data\\COM1\\run.csv", ""},
        {"NUL", ""},
        {"\\\\?\\C:\\data\\run.csv", ""},
    };
    for (const Case& c : cases) {
        const std::string why = output_path_refusal(c.path);
        if (c.refusal[0] == '\0') {
            EXPECT_EQ(why, "") << c.path;
        } else {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << c.path << ": " << why;
        }
    }
}

TEST(PlatformWindows, WallClockAndUtcCalendar) {
    const int64_t before = std::time(nullptr);
    const WallTime now = wall_clock_now();
    const int64_t after = std::time(nullptr);
    EXPECT_GE(now.seconds, before - 1);
    EXPECT_LE(now.seconds, after + 1);
    EXPECT_GE(now.nanoseconds, 0);
    EXPECT_LT(now.nanoseconds, 1000000000L);
    // The calendar of the system's own conversion (times past the end of a
    // 32-bit time_t are among the shared cases of tests/host).
    std::tm t{};
    ASSERT_TRUE(utc_calendar(951782400, &t));  // a leap day
    EXPECT_EQ(t.tm_year, 100);
    EXPECT_EQ(t.tm_mon, 1);
    EXPECT_EQ(t.tm_mday, 29);
}

TEST(PlatformWindows, ComNamesOpenTheirDevicePaths) {
    const PortTarget first = resolve_port(0, "");
    EXPECT_EQ(first.device, "\\\\.\\COM1");
    EXPECT_EQ(first.display, "\\\\.\\COM1");
    EXPECT_FALSE(first.systemConsole);
    EXPECT_EQ(resolve_port(15, "").device, "\\\\.\\COM16");
    EXPECT_EQ(resolve_port(0, "\\\\.\\COM12").device, "\\\\.\\COM12");
}

TEST(PlatformWindows, HintsForTheSystemsErrorCodes) {
    struct Case {
        int32_t code;
        const char* says;  // "" for no hint
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, "no such port"},
        {ERROR_PATH_NOT_FOUND, "no such port"},
        {ERROR_ACCESS_DENIED, "in use by another program"},
        {ERROR_SHARING_VIOLATION, "in use by another program"},
        {ERROR_INVALID_FUNCTION, "\\\\.\\COM3 does not answer as a serial port"},
        {ERROR_INVALID_HANDLE, "does not answer as a serial port"},
        {ERROR_GEN_FAILURE, "a USB adapter unplugged"},
        {0, ""},
        {ERROR_NOT_ENOUGH_MEMORY, ""},
    };
    for (const Case& c : cases) {
        const std::string hint = system_error_hint(c.code, "\\\\.\\COM3");
        if (c.says[0] == '\0') {
            EXPECT_EQ(hint, "") << c.code;
        } else {
            EXPECT_NE(hint.find(c.says), std::string::npos) << c.code << ": " << hint;
        }
    }
}

// The prefix's COM1 .. COM16 (tests/windows/wine_ports.sh) and the machine's
// own ports past them: every one listed with its device, nothing opened.
TEST(PlatformWindows, PortsListsTheSystemsComNames) {
    const std::string listing = ports_listing();
    EXPECT_EQ(listing.rfind("COM ports (the device each name leads to):\n", 0), 0u) << listing;
    for (const char* name : {"  COM1   \\", "  COM2   \\", "  COM16  \\"})
        EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
    EXPECT_NE(listing.find("--com N opens \\\\.\\COM<N> for N 1..16"), std::string::npos);
    EXPECT_FALSE(stop_requested());
}

}  // namespace
}  // namespace q417host::platform
