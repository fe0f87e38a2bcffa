// The wait for a port that went away: it ends as soon as the path leads to a
// device again, however the device comes back (a node made in its folder,
// missing folders made, a link renamed over the old one, the target of a
// stale link made), woken by the folders' events rather than by its
// re-check period (set far beyond the tests' deadline here); a change of the
// node's attributes ends waitForChange; a stop request ends every wait; and
// with nothing happening the wait looks once per period and ends at its
// deadline.
#include "port_wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform.h"

namespace {

namespace fs = std::filesystem;
using q417host::PortWaitEnd;
using q417host::PortWatch;
using Clock = std::chrono::steady_clock;

constexpr int kNever = 3600 * 1000;  // a re-check period no test lasts

class PortWaitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/q417portwait-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static void touch(const std::string& p) {
        FILE* f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr) << p;
        std::fclose(f);
    }
    std::string dir_;
};

Clock::time_point in_ms(int ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

struct Comeback {
    const char* name;
    std::string watched;                                 // relative to the folder
    std::function<void(const std::string& dir)> before;  // the state while it is away
    std::function<void(const std::string& dir)> back;    // how it comes back
};

TEST_F(PortWaitTest, EndsWhenThePathLeadsToADeviceAgain) {
    const Comeback cases[] = {
        {"a node made in its folder", "ttyUSB0", [](const std::string&) {},
         [](const std::string& d) {
             FILE* f = std::fopen((d + "/ttyUSB0").c_str(), "w");
             if (f != nullptr) std::fclose(f);
         }},
        {"missing folders made, then the link in them", "serial/by-id/usb-q417",
         [](const std::string& d) {
             FILE* f = std::fopen((d + "/ttyUSB1").c_str(), "w");
             if (f != nullptr) std::fclose(f);
         },
         [](const std::string& d) {
             fs::create_directories(d + "/serial/by-id");
             fs::create_symlink("../../ttyUSB1", d + "/serial/by-id/usb-q417");
         }},
        {"a new link renamed over the stale one", "COM1",
         [](const std::string& d) {
             fs::create_symlink(d + "/pts/0", d + "/COM1");  // a vanished node
             fs::create_directories(d + "/pts");
         },
         [](const std::string& d) {
             FILE* f = std::fopen((d + "/pts/1").c_str(), "w");
             if (f != nullptr) std::fclose(f);
             fs::create_symlink(d + "/pts/1", d + "/COM1.new");
             fs::rename(d + "/COM1.new", d + "/COM1");
         }},
        {"the target of a stale link made in a folder of its own", "COM2",
         [](const std::string& d) {
             fs::create_directories(d + "/dev");
             fs::create_symlink("dev/ttyACM0", d + "/COM2");
         },
         [](const std::string& d) {
             FILE* f = std::fopen((d + "/dev/ttyACM0").c_str(), "w");
             if (f != nullptr) std::fclose(f);
         }},
    };
    for (const Comeback& c : cases) {
        SCOPED_TRACE(c.name);
        c.before(dir_);
        PortWatch watch(path(c.watched), kNever);
        EXPECT_FALSE(watch.present());
        // Nothing there yet: the wait ends at its deadline.
        EXPECT_EQ(watch.waitUntilPresent(in_ms(20)), PortWaitEnd::kDeadline);
        std::thread replug([&] { c.back(dir_); });
        EXPECT_EQ(watch.waitUntilPresent(in_ms(30000)), PortWaitEnd::kPresent);
        replug.join();
        EXPECT_TRUE(watch.present());
    }
}

TEST_F(PortWaitTest, OtherNamesInTheFoldersAreNoCauseToLook) {
    PortWatch watch(path("ttyUSB0"), kNever);
    std::thread others([&] {
        for (int k = 0; k < 50; ++k) touch(path("other" + std::to_string(k)));
    });
    EXPECT_EQ(watch.waitUntilPresent(in_ms(200)), PortWaitEnd::kDeadline);
    others.join();
    EXPECT_EQ(watch.looks(), 0);
}

TEST_F(PortWaitTest, AChangedNodeEndsTheWaitForAChange) {
    touch(path("ttyUSB0"));
    chmod(path("ttyUSB0").c_str(), 0600);
    PortWatch watch(path("ttyUSB0"), kNever);
    EXPECT_TRUE(watch.present());
    EXPECT_EQ(watch.waitUntilPresent(in_ms(30000)), PortWaitEnd::kPresent);  // at once
    EXPECT_EQ(watch.waitForChange(in_ms(20)), PortWaitEnd::kDeadline);
    // As when udev hands the node to its group; a change before the wait
    // has armed its watches is not one it can see, so the changes go on
    // until the wait has ended.
    std::atomic<bool> ended{false};
    std::thread udev([&] {
        for (mode_t mode = 0660; !ended; mode ^= 0020) {
            chmod(path("ttyUSB0").c_str(), mode);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(watch.waitForChange(in_ms(30000)), PortWaitEnd::kPresent);
    ended = true;
    udev.join();
    EXPECT_EQ(watch.looks(), 1);
}

TEST_F(PortWaitTest, WithNothingHappeningItLooksOncePerPeriod) {
    PortWatch watch(path("ttyUSB0"), 50);
    const auto start = Clock::now();
    EXPECT_EQ(watch.waitUntilPresent(start + std::chrono::milliseconds(400)),
              PortWaitEnd::kDeadline);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
    // One look per 50 ms period: none comes early, and the looks go on
    // without any event.
    EXPECT_LE(watch.looks(), 8);
    EXPECT_GE(watch.looks(), 1);
}

TEST_F(PortWaitTest, AStopRequestEndsTheWait) {
    q417host::platform::install_stop_handlers();
    PortWatch watch(path("ttyUSB0"), kNever);
    std::thread stopper([] { kill(getpid(), SIGTERM); });
    const auto start = Clock::now();
    EXPECT_EQ(watch.waitUntilPresent(in_ms(30000)), PortWaitEnd::kStopped);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    stopper.join();
    // A stop request that came before the wait ends it at once, too.
    EXPECT_EQ(watch.waitForChange(in_ms(30000)), PortWaitEnd::kStopped);
}

}  // namespace
