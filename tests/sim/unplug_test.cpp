// The USB-serial adapter dropping off the bus while the instrument keeps its
// power: the host's descriptor sees a hang-up, the node vanishes, a new one
// comes back with the link re-pointed at it, and the instrument is as it
// was, a running scan included.
#include <sys/inotify.h>

#include <cstring>
#include <set>

#include "sim_fixture.h"

namespace simtest {
namespace {

using q417sim::TracePacket;

std::string linkTarget(const std::string& link) {
    char target[256] = {};
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) return {};
    return target;
}

// How the host's open descriptor sees the vanished port: poll says hang-up,
// a read gives end of file or EIO, a write fails.
void expectHungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_NE(p.revents & POLLHUP, 0) << "revents " << p.revents;
    uint8_t b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << std::strerror(errno);
    EXPECT_LT(::write(fd, &b, 1), 0);
}

std::vector<std::string> eventKinds(const std::vector<TracePacket>& trace) {
    std::vector<std::string> kinds;
    for (const TracePacket& p : trace)
        if (p.dir == TracePacket::Dir::Event) kinds.push_back(p.kind);
    return kinds;
}

class UnplugTest : public SimTest {
  protected:
    void SetUp() override { link = dir.path() + "/COM1"; }
    // The host opens the port by its link again, as a host that reconnects.
    void reopenByLink() {
        host.close();
        ASSERT_TRUE(host.open(link));
        ASSERT_TRUE(sim->waitUntil([&] { return sim->state().hostRaw; }, 2000));
    }

    TempDir dir;
    std::string link;
};

TEST_F(UnplugTest, TheHostSeesAHangUpAndTheReplugServesANewNode) {
    startSim();
    ASSERT_TRUE(sim->createLink(link));
    signOn();
    sim->setDigitalInput(5);
    const std::string before = sim->slavePath();

    ASSERT_TRUE(sim->unplug());
    EXPECT_FALSE(sim->state().pluggedIn);
    expectHungUp(host.fd());
    // The node is gone with the adapter; the link stays where it pointed.
    struct stat st {};
    EXPECT_NE(stat(before.c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(linkTarget(link), before);
    EXPECT_FALSE(sim->unplug());

    // The host still holds its dead descriptor, as a logger would.
    ASSERT_TRUE(sim->replug());
    EXPECT_TRUE(sim->state().pluggedIn);
    const std::string after = sim->slavePath();
    EXPECT_NE(after, before);
    EXPECT_EQ(linkTarget(link), after);
    EXPECT_EQ(stat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // The instrument kept its state: the host signs on again and finds the
    // registers as it left them.
    reopenByLink();
    EXPECT_EQ(sim->state().protocolState, "idle");
    signOn();
    EXPECT_EQ(host.exchange(packet(128, 76), 2), (Bytes{128, 5}));
    EXPECT_EQ(eventKinds(sim->trace()), (std::vector<std::string>{"unplug", "replug"}));
}

// A replugged adapter gets a node of its own even when nobody held the old
// one, whose number the system could hand out again.
TEST_F(UnplugTest, TheNewNodeIsNeverTheVanishedOne) {
    startSim();
    std::set<std::string> seen{sim->slavePath()};
    host.close();
    for (int i = 0; i < 5; ++i) {
        const std::string before = sim->slavePath();
        ASSERT_TRUE(sim->unplug());
        ASSERT_TRUE(sim->replug());
        EXPECT_NE(sim->slavePath(), before);
        seen.insert(sim->slavePath());
    }
    EXPECT_GE(seen.size(), 2u);
    ASSERT_TRUE(host.open(sim->slavePath()));
    ASSERT_TRUE(sim->waitUntil([&] { return sim->state().hostRaw; }, 2000));
    EXPECT_EQ(host.exchange({0}, 1), Bytes{3});
}

// The link is re-pointed by renaming a new one over it: the path never goes
// missing, and nothing is left beside it.
TEST_F(UnplugTest, TheLinkIsRepointedInOneStep) {
    startSim();
    ASSERT_TRUE(sim->createLink(link));
    ASSERT_TRUE(sim->unplug());

    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, dir.path().c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO), 0);
    ASSERT_TRUE(sim->replug());
    std::vector<std::pair<uint32_t, std::string>> events;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            events.emplace_back(e->mask, e->len > 0 ? std::string(e->name) : std::string());
            off += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    ::close(in);
    bool movedIn = false;
    for (const auto& [mask, name] : events) {
        if (name == "COM1") {
            EXPECT_EQ(mask & (IN_DELETE | IN_CREATE), 0u) << "COM1 went missing";
            movedIn = movedIn || (mask & IN_MOVED_TO) != 0;
        }
    }
    EXPECT_TRUE(movedIn);
    EXPECT_EQ(linkTarget(link), sim->slavePath());
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().filename(), "COM1");
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// What stands at the link's path while the adapter is away decides the
// replug: a link that is gone is made again; the user's own path is left
// alone, and the new node serves all the same.
TEST_F(UnplugTest, AReplugLeavesTheUsersPathAlone) {
    startSim();
    ASSERT_TRUE(sim->createLink(link));
    ASSERT_TRUE(sim->unplug());
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_TRUE(sim->replug());
    EXPECT_EQ(linkTarget(link), sim->slavePath());

    ASSERT_TRUE(sim->unplug());
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    int err = 0;
    EXPECT_FALSE(sim->replug(&err));
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(linkTarget(link), "/dev/null");
    EXPECT_TRUE(sim->state().pluggedIn);
    ASSERT_TRUE(host.open(sim->slavePath()));
    ASSERT_TRUE(sim->waitUntil([&] { return sim->state().hostRaw; }, 2000));
    EXPECT_EQ(host.exchange({0}, 1), Bytes{3});
    sim->stop();
    EXPECT_EQ(linkTarget(link), "/dev/null");
}

// Stopped while the adapter is away, the instrument removes its link, which
// points at the vanished node.
TEST_F(UnplugTest, AStopWhileUnpluggedRemovesTheLink) {
    startSim();
    ASSERT_TRUE(sim->createLink(link));
    ASSERT_TRUE(sim->unplug());
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    sim->stop();
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    EXPECT_FALSE(sim->replug());
}

// The instrument scans on its own timer while its adapter is away: the
// records of the outage are lost, and those after the replug come on the
// same schedule, with no command from the host.
TEST_F(UnplugTest, AScanRunsOnAcrossTheOutage) {
    startSim();
    ASSERT_TRUE(sim->createLink(link));
    signOn(239);  // 240 ticks at 4800 per second: 50 ms
    constexpr int64_t kIntervalUs = 50000;
    // Token 141 adds each record's number, counted from the start, to it.
    ASSERT_EQ(host.exchange(packet(141, 0), 1), Bytes{141});
    Bytes before;
    for (int i = 0; i < 3; ++i) {
        const Bytes r = host.read(4, 2000);
        ASSERT_EQ(r.size(), 4u);
        before.push_back(r[3]);
    }
    EXPECT_EQ(uint8_t(before[1] - before[0]), 1);
    EXPECT_EQ(uint8_t(before[2] - before[1]), 1);

    ASSERT_TRUE(sim->unplug());
    expectHungUp(host.fd());
    auto lostRecords = [&] {
        size_t n = 0;
        for (const TracePacket& p : sim->trace())
            if (p.kind == "record(lost)") ++n;
        return n;
    };
    ASSERT_TRUE(sim->waitUntil([&] { return lostRecords() >= 5; }, 5000));
    EXPECT_TRUE(sim->state().scanning);
    ASSERT_TRUE(sim->replug());
    reopenByLink();

    Bytes after;
    for (int i = 0; i < 3; ++i) {
        const Bytes r = host.read(4, 2000);
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[0], 100);  // the zero count of 0 mV
        after.push_back(r[3]);
    }
    EXPECT_GE(uint8_t(after[0] - before[2]), 6) << "the outage's records came through";
    EXPECT_EQ(uint8_t(after[1] - after[0]), 1);
    EXPECT_EQ(uint8_t(after[2] - after[1]), 1);

    // On the line, every record keeps the schedule of the scan's start.
    int64_t firstUs = -1;
    uint8_t firstNumber = 0;
    size_t delivered = 0;
    for (const TracePacket& p : sim->trace()) {
        if (p.kind != "record" || p.lastUs <= 0 || p.bytes.size() != 4) continue;
        if (firstUs < 0) {
            firstUs = p.firstUs;
            firstNumber = p.bytes[3];
        }
        const int64_t offUs = p.firstUs - firstUs - uint8_t(p.bytes[3] - firstNumber) * kIntervalUs;
        EXPECT_LT(std::abs(offUs), 20000) << "record " << int(p.bytes[3]);
        ++delivered;
    }
    EXPECT_GE(delivered, 6u);

    host.sendPacket(138, 0);
    ASSERT_TRUE(sim->waitUntil([&] { return !sim->state().scanning; }, 2000));
}

// A hang-up stops the instrument with its port, also while the adapter is
// away: the scan stops, and the replug after it starts afresh.
TEST_F(UnplugTest, AHangUpAfterAnUnplugStillStopsTheInstrument) {
    startSim();
    signOn(239);
    ASSERT_EQ(host.exchange(packet(139, 0), 1), Bytes{139});
    ASSERT_TRUE(sim->unplug());
    EXPECT_TRUE(sim->state().scanning);
    sim->hangUp();
    EXPECT_FALSE(sim->state().scanning);
    ASSERT_TRUE(sim->replug());
    EXPECT_FALSE(sim->state().scanning);
    ASSERT_TRUE(host.open(sim->slavePath()));
    ASSERT_TRUE(sim->waitUntil([&] { return sim->state().hostRaw; }, 2000));
    EXPECT_EQ(host.exchange({0}, 1), Bytes{3});
}

}  // namespace
}  // namespace simtest
