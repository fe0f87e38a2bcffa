// The COM port listing of the Windows build, a pure text function: tested
// on Linux and on each Windows target (tests/windows).
#include "com_ports.h"

#include <gtest/gtest.h>

namespace q417host {
namespace {

// Checks which names count as COM ports, then compares the report on made-up device tables with
// its full expected text. The tables go in as arguments, so the results do not depend on the ports
// of the machine running the tests.
TEST(ComPorts, ComNames) {
    struct Case {
        const char* name;
        bool com;
        int number;
    };
    // Letter case is ignored, while number 0, a leading zero, trailing letters and COM99999 are
    // refused.
    const Case cases[] = {
        {"COM1", true, 1},      {"com12", true, 12}, {"CoM256", true, 256}, {"COM0", false, 0},
        {"COM", false, 0},      {"COMX", false, 0},  {"COM1A", false, 0},   {"LPT1", false, 0},
        {"NUL", false, 0},      {"ACOM1", false, 0}, {"COM01", false, 0},   {"", false, 0},
        {"COM99999", false, 0},
    };
    for (const Case& c : cases) {
        int n = 0;
        EXPECT_EQ(is_com_name(c.name, &n), c.com) << c.name;
        if (c.com) {
            EXPECT_EQ(n, c.number) << c.name;
        }
    }
}

TEST(ComPorts, ListedInNumberOrderWithTheWayToPortsBeyondSixteen) {
    // COM10 comes before COM3 here and com3 repeats COM3: the report must sort by number, not as
    // text, and list the pair once.
    const std::vector<DosDevice> devices = {
        {"COM10", "\\Device\\VCP0"},      {"LPT1", "\\Device\\Parallel0"},
        {"COM3", "\\Device\\Serial2"},    {"com3", "\\Device\\Serial2"},
        {"COM17", "\\Device\\USBSER000"}, {"COM2", ""},
        {"NUL", "\\Device\\Null"}};
    EXPECT_EQ(com_ports_report(devices),
              "COM ports (the device each name leads to):\n"
              "  COM2   (no device)\n"
              "  COM3   \\Device\\Serial2\n"
              "  COM10  \\Device\\VCP0\n"
              "  COM17  \\Device\\USBSER000  (beyond --com 16: --port \\\\.\\COM17)\n"
              "--com N opens \\\\.\\COM<N> for N 1..16; --port \\\\.\\COM<n> or a USB "
              "adapter's\ndevice name opens any other.\n");
    // rfind from position 0 tests only how the text starts, so the wording after that prefix is
    // free to change.
    const std::string none = com_ports_report({{"NUL", "\\Device\\Null"}});
    EXPECT_EQ(none.rfind("No COM ports found. A USB-serial adapter gets a COM<n> name", 0), 0u)
        << none;
}

}  // namespace
}  // namespace q417host
