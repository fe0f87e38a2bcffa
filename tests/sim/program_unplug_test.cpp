// The q417sim program's adapter and clock: SIGUSR1 and the --unplug schedule
// take the adapter off the bus and bring it back, and --clock-ppm sets the
// pace of the scan timer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "program_runner.h"

namespace simtest {
namespace {

std::string linkTarget(const std::string& link) {
    char target[256] = {};
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) return {};
    return target;
}

// Waits for the host's descriptor to see the port vanish: a hang-up, and a
// read that gives end of file or EIO.
bool seesHangUp(const HostSide& host, int timeoutMs) {
    pollfd p{host.fd(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1 || (p.revents & POLLHUP) == 0) return false;
    uint8_t b = 0;
    const ssize_t n = ::read(host.fd(), &b, 1);
    return n == 0 || (n < 0 && errno == EIO);
}

// Waits for the link to point at a node other than `before` that exists.
std::string waitRepointed(const std::string& link, const std::string& before) {
    std::string now;
    struct stat st {};
    waitFor(
        [&] {
            now = linkTarget(link);
            return !now.empty() && now != before && stat(link.c_str(), &st) == 0;
        },
        10000);
    return now != before ? now : std::string();
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// SIGUSR1 takes the adapter off the bus and the next one brings it back: the
// host's descriptor sees a hang-up, the link is re-pointed at a new node, and
// the instrument answers there.
TEST(Q417SimProgram, Sigusr1UnplugsAndReplugsTheAdapter) {
    TempDir dir;
    const std::string link = dir.path() + "/COM1";
    const std::string out = dir.path() + "/out.txt";
    pid_t pid = spawn({Q417SIM_PATH, "--link", link, "--no-pacing"}, out);
    ASSERT_GT(pid, 0);
    struct stat st {};
    ASSERT_TRUE(waitFor([&] { return lstat(link.c_str(), &st) == 0; }, 10000));
    const std::string first = linkTarget(link);
    HostSide host;
    ASSERT_TRUE(host.open(link));
    EXPECT_EQ(host.exchange({0}, 1, 3000), std::vector<uint8_t>{3});

    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    EXPECT_TRUE(seesHangUp(host, 10000));
    ASSERT_TRUE(
        waitFor([&] { return slurp(out).find("q417sim: unplugged " + first) != std::string::npos; },
                10000));
    EXPECT_EQ(linkTarget(link), first);

    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    const std::string second = waitRepointed(link, first);
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string text = slurp(out);
            return text.find("q417sim: replugged, serving " + second) != std::string::npos &&
                   text.find("q417sim: link " + link + " -> " + second) != std::string::npos;
        },
        10000))
        << slurp(out);
    HostSide again;
    ASSERT_TRUE(again.open(link));
    EXPECT_EQ(again.exchange({0}, 1, 3000), std::vector<uint8_t>{3});
    again.close();
    host.close();

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid, 10000), 0);
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

// The --unplug schedule takes the adapter away and brings it back at its
// times, once for each outage.
TEST(Q417SimProgram, TheUnplugScheduleTakesTheAdapterAwayAndBack) {
    TempDir dir;
    const std::string link = dir.path() + "/COM1";
    const std::string out = dir.path() + "/out.txt";
    pid_t pid =
        spawn({Q417SIM_PATH, "--link", link, "--no-pacing", "--unplug", "1.5:0.5,3:0.5"}, out);
    ASSERT_GT(pid, 0);
    struct stat st {};
    ASSERT_TRUE(waitFor([&] { return lstat(link.c_str(), &st) == 0; }, 10000));
    std::string node = linkTarget(link);
    HostSide host;
    for (int outage = 0; outage < 2; ++outage) {
        SCOPED_TRACE(outage);
        ASSERT_TRUE(host.open(link));
        EXPECT_EQ(host.exchange({0}, 1, 3000), std::vector<uint8_t>{3});
        EXPECT_TRUE(seesHangUp(host, 10000));
        const std::string next = waitRepointed(link, node);
        ASSERT_FALSE(next.empty());
        node = next;
    }
    ASSERT_TRUE(host.open(link));
    EXPECT_EQ(host.exchange({0}, 1, 3000), std::vector<uint8_t>{3});
    host.close();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid, 10000), 0);
    const std::string text = slurp(out);
    EXPECT_EQ(occurrences(text, "q417sim: unplugged "), 2u) << text;
    EXPECT_EQ(occurrences(text, "q417sim: replugged, serving "), 2u) << text;
}

// The line times that --trace prints, of the packets of this kind sent to
// the host, in milliseconds.
std::vector<double> tracedTimesMs(const std::string& text, const std::string& kind) {
    std::vector<double> times;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        double ms = 0;
        char arrow[3] = {}, name[32] = {};
        if (std::sscanf(line.c_str(), "%lf %2s %31s", &ms, arrow, name) == 3 &&
            std::string(arrow) == "<-" && name == kind)
            times.push_back(ms);
    }
    return times;
}

// --clock-ppm reaches the scan timer: a slow clock's records come that much
// less often than programmed, by the times of its own trace.
TEST(Q417SimProgram, TheClockPpmSetsThePaceOfTheScan) {
    TempDir dir;
    const std::string link = dir.path() + "/COM1";
    const std::string out = dir.path() + "/out.txt";
    pid_t pid = spawn({Q417SIM_PATH, "--link", link, "--clock-ppm", "-5000", "--trace"}, out);
    ASSERT_GT(pid, 0);
    struct stat st {};
    ASSERT_TRUE(waitFor([&] { return lstat(link.c_str(), &st) == 0; }, 10000));
    HostSide host;
    ASSERT_TRUE(host.open(link));
    using Bytes = std::vector<uint8_t>;
    ASSERT_EQ(host.exchange({0}, 1, 3000), Bytes{3});
    host.sendByte(136);
    ASSERT_EQ(host.exchange({0}, 1, 3000), Bytes{0});
    host.sendByte(0);
    host.sendPacket(0, 0x30);
    host.sendPacket(2, 96);
    host.sendPacket(0, 0);
    ASSERT_EQ(host.exchange(packet(0, 0), 3, 3000), (Bytes{0, 0x30, 2}));
    host.sendPacket(95, 0);  // 96 ticks at 4800 per second: 20 ms
    host.sendPacket(0, 1);
    for (int i = 0; i < 3; ++i) host.sendPacket(1, 1);
    ASSERT_EQ(host.exchange(packet(139, 0), 1, 3000), Bytes{139});
    constexpr size_t kRecords = 150;
    ASSERT_TRUE(
        waitFor([&] { return tracedTimesMs(slurp(out), "record").size() >= kRecords; }, 30000));
    host.sendPacket(138, 0);
    std::vector<double> times = tracedTimesMs(slurp(out), "record");
    times.resize(kRecords);
    double sumI = 0, sumT = 0, sumII = 0, sumIT = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        sumI += double(i);
        sumT += times[i];
        sumII += double(i) * double(i);
        sumIT += double(i) * times[i];
    }
    const double n = double(kRecords);
    const double spacingMs = (n * sumIT - sumI * sumT) / (n * sumII - sumI * sumI);
    EXPECT_NEAR(spacingMs, 20.0 * 1.005, 0.02);
    host.close();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid, 10000), 0);
}

}  // namespace
}  // namespace simtest
