// The Linux port layer's system-console guard: the machine's console is told
// from sysfs (here a fake tree), so that no COM name is ever used on it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cli_ports.h"

namespace q417cli {
namespace {

// The fake tree marks a console in two ways: by a name listed in console/active, and by a Y in the
// tty's own console attribute. ttyS1 has only the first and ttyS3 only the second, so each way is
// tested by itself, while /dev/console has neither and must be recognised all the same.
TEST(CliPorts, TheSystemConsoleIsToldFromSysfs) {
    char templ[] = "/tmp/q417console-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string sys = std::string(templ) + "/sys";
    std::filesystem::create_directories(sys + "/class/tty/ttyS3");
    std::filesystem::create_directories(sys + "/class/tty/console");
    // ttyS1 comes second in the list, so looking at the first name alone would miss it.
    std::ofstream(sys + "/class/tty/console/active") << "tty0 ttyS1\n";
    std::ofstream(sys + "/class/tty/ttyS3/console") << "Y\n";
    PortRoots roots;
    roots.sys = sys;
    EXPECT_TRUE(is_system_console(roots, "/dev/ttyS1"));
    EXPECT_TRUE(is_system_console(roots, "/dev/ttyS3"));
    EXPECT_TRUE(is_system_console(roots, "/dev/console"));
    EXPECT_FALSE(is_system_console(roots, "/dev/ttyS0"));
    EXPECT_FALSE(is_system_console(roots, "/dev/ttyUSB0"));
    EXPECT_FALSE(is_system_console(roots, "/dev/pts/3"));
    // The last component is on the active list but the path is not under /dev, so the name alone
    // must not decide.
    EXPECT_FALSE(is_system_console(roots, "/tmp/ttyS1"));
    std::filesystem::remove_all(templ);
}

}  // namespace
}  // namespace q417cli
