// Each injectable fault, seen from the host's end of the line.
#include <sys/stat.h>

#include "sim_fixture.h"

namespace simtest {
namespace {

using q417sim::TracePacket;

// How long a test listens for a reply that must not come, once the instrument
// has provably taken in the request.
constexpr int kNoReplyMs = 300;

TEST_F(SimTest, SilentInstrumentTakesEverythingInAndAnswersNothing) {
    q417sim::SimOptions o = fast();
    o.faults.silent = true;
    startSim(o);
    host.sendByte(0);
    ASSERT_TRUE(waitTaken(1));
    host.sendPacket(134, 1);
    ASSERT_TRUE(waitTaken(4));
    EXPECT_TRUE(host.read(1, kNoReplyMs).empty());
    EXPECT_EQ(hostKinds(), (std::vector<std::string>{"sync", "version"}));
    sim->setSilent(false);
    EXPECT_EQ(host.exchange({0}, 1), Bytes{3});
}

TEST_F(SimTest, NeverSyncWithholdsOnlyTheThree) {
    startSim();
    sim->setNeverSync(true);
    for (int i = 0; i < 3; ++i) {
        host.sendByte(0);
        ASSERT_TRUE(waitTaken(size_t(i) + 1));
    }
    EXPECT_TRUE(host.read(1, kNoReplyMs).empty());
    EXPECT_EQ(host.exchange({9}, 1), Bytes{9});
    EXPECT_EQ(sim->state().syncAnswers, 0u);
}

TEST_F(SimTest, WrongSpeedEchoForTheNextKAttemptsThenRight) {
    startSim();
    sim->setWrongSpeedEchoes(2);
    ASSERT_EQ(host.exchange({0}, 1), Bytes{3});
    EXPECT_EQ(host.exchange({136, 0}, 1), Bytes{1});
    EXPECT_EQ(host.exchange({136, 0}, 1), Bytes{1});
    EXPECT_EQ(host.exchange({136, 0}, 1), Bytes{0});
    EXPECT_EQ(sim->faults().wrongSpeedEchoes, 0);
}

TEST_F(SimTest, ModeEchoFaultReplacesOneByte) {
    startSim();
    sim->setModeEchoFault(1, 0x55);
    syncAndSpeed(0);
    host.sendByte(0);
    host.sendPacket(0x21, 0x30);
    host.sendPacket(2, 96);
    host.sendPacket(0, 0);
    host.sendPacket(0, 0);
    EXPECT_EQ(host.read(3, 2000), (Bytes{0x21, 0x55, 2}));
    EXPECT_EQ(sim->state().modeRegMid, 0x30);  // what the host set is still known
}

TEST_F(SimTest, PerReplyFaultsBendOnlyTheirOwnReply) {
    startSim();
    struct Case {
        const char* name;
        int key;
        q417sim::ReplyFault fault;
        Bytes request;
        Bytes expect;
    };
    const Case cases[] = {
        {"wrong version echo", 134, {0x99, -1, 0}, packet(134, 1), {0x99, 0x11}},
        {"wrong sync answer", q417sim::kReplySync, {4, -1, 0}, {0}, {4}},
        {"wrong echo-test byte", q417sim::kReplyEchoTest, {7, -1, 0}, {50}, {7}},
        {"wrong scan echo", 139, {0x12, 1, 0}, packet(139, 0), {0x12}},
        {"conversion cut after 2", 129, {-1, 2, 0}, packet(129, 1), {129, 100}},
        {"digital input cut after 1", 142, {-1, 1, 0}, packet(142, 76), {142}},
        {"check cut to nothing", 135, {-1, 0, 0}, packet(135, 0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->setReplyFault(c.key, c.fault);
        const size_t before = sim->hostBytes().size();
        host.send(c.request);
        ASSERT_TRUE(waitTaken(before + c.request.size()));
        // Read one byte more than the fault lets through: it must not come.
        EXPECT_EQ(host.read(c.expect.size() + 1, kNoReplyMs), c.expect);
        sim->clearFaults();
        host.sendPacket(138, 0);  // stops the scan case; echoed in all cases
        ASSERT_EQ(host.read(1, 2000), Bytes{138});
    }
    // Faults cleared: a normal answer again.
    EXPECT_EQ(host.exchange(packet(134, 1), 2), (Bytes{134, 0x11}));
}

TEST_F(SimTest, DelayedReplyLeavesLate) {
    startSim();
    sim->setReplyDelay(134, 400);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host.exchange(packet(134, 1), 2, 3000), (Bytes{134, 0x11}));
    EXPECT_GE(msSince(t0), 400);
    const auto req = lastPacket("version");
    const auto rep = lastPacket("reply:134");
    ASSERT_TRUE(req);
    ASSERT_TRUE(rep);
    EXPECT_GE(rep->firstUs - req->lastUs, 400000);
    sim->setReplyDelay(134, 0);
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(host.exchange(packet(134, 1), 2, 3000), (Bytes{134, 0x11}));
    EXPECT_LT(msSince(t1), 400);
}

// The records of a running scan take the per-reply faults under their own
// key; the trace shows each record as it went out.
TEST_F(SimTest, ScanRecordFaultsBendEveryRecord) {
    startSim();
    syncAndSpeed(0);
    modeLoad(0, 0x30, 2, 96, 0);
    intervalLoad(47);                                          // 48 ticks: 10 ms
    sim->setSignal(0, q417sim::SignalSource::constant(1000));  // 0xFE 0x99 0x19
    ASSERT_EQ(host.exchange(packet(139, 0), 1), Bytes{139});
    ASSERT_EQ(host.read(3, 1000), (Bytes{0xFE, 0x99, 0x19}));
    // Records made before a fault was set may still wait in the host's queue.
    auto dropQueued = [&] { host.read(4096, 30); };

    sim->setReplyFault(q417sim::kReplyScanRecord, {0x42, -1, 0});
    dropQueued();
    EXPECT_EQ(host.read(3, 1000), (Bytes{0x42, 0x99, 0x19}));

    sim->setReplyFault(q417sim::kReplyScanRecord, {-1, 1, 0});
    dropQueued();
    EXPECT_EQ(host.read(3, 1000), (Bytes{0xFE, 0xFE, 0xFE}));
    const auto cut = lastPacket("record");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->bytes, Bytes{0xFE});

    sim->setReplyFault(q417sim::kReplyScanRecord, {-1, 0, 0});
    dropQueued();
    EXPECT_TRUE(host.read(1, kNoReplyMs).empty());
    EXPECT_TRUE(sim->state().scanning);

    sim->setReplyFault(q417sim::kReplyScanRecord, {-1, -1, 400});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host.read(3, 2000), (Bytes{0xFE, 0x99, 0x19}));
    EXPECT_GE(msSince(t0), 390);
    sim->clearFaults();
    host.sendPacket(138, 0);
    Bytes tail = host.read(4096, 1000);
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.back(), 138);
}

TEST_F(SimTest, GarbageArrivesUnaskedAndIsTraced) {
    startSim();
    sim->setGarbageRate(500);
    Bytes junk = host.read(20, 5000);
    EXPECT_EQ(junk.size(), 20u);
    sim->setGarbageRate(0);
    ASSERT_TRUE(sim->waitUntil([&] { return lastPacket("garbage").has_value(); }, 1000));
    size_t traced = 0;
    for (const auto& p : sim->trace())
        if (p.kind == "garbage") ++traced;
    EXPECT_GE(traced, 20u);
    EXPECT_TRUE(sim->hostBytes().empty());
}

TEST_F(SimTest, FloodingScanFillsTheHostsReceiveQueue) {
    startSim();
    syncAndSpeed(0);
    modeLoad(0, 0x30, 2, 96, 0);
    intervalLoad(4799);  // one record a second, if it kept to it
    sim->setFloodScan(true);
    ASSERT_EQ(host.exchange(packet(139, 0), 1), Bytes{139});
    // Far more than one interval's worth piles up without the host reading.
    ASSERT_TRUE(sim->waitUntil([&] { return host.queued() >= 4000; }, 5000));
    EXPECT_GE(sim->state().recordsSent, 1000u);
}

TEST_F(SimTest, FloodingAtTheLineSpeedStillKeepsToTheLineSpeed) {
    q417sim::SimOptions o = fast();
    o.pacing = true;
    startSim(o, B9600);
    syncAndSpeed(0);
    sim->setFloodScan(true);
    ASSERT_EQ(host.exchange(packet(139, 0), 1), Bytes{139});
    const auto t0 = std::chrono::steady_clock::now();
    Bytes got = host.read(480, 5000);
    const int64_t ms = msSince(t0);
    ASSERT_EQ(got.size(), 480u);
    // 480 bytes at 960 bytes per second: half a second, far above one record
    // per programmed second.
    EXPECT_GE(ms, 450);
    EXPECT_LE(ms, 2000);
}

TEST_F(SimTest, AScanThatStopsFloodingGoesOnAtItsInterval) {
    q417sim::SimOptions o = fast();
    o.pacing = true;
    startSim(o, B9600);
    syncAndSpeed(0);
    modeLoad(0, 0x30, 2, 96, 0);
    intervalLoad(479);  // 480 ticks: 100 ms
    sim->setFloodScan(true);
    ASSERT_EQ(host.exchange(packet(139, 0), 1), Bytes{139});
    // Half a second of flood: 160 records where the interval makes 5.
    ASSERT_EQ(host.read(480, 2000).size(), 480u);
    sim->setFloodScan(false);
    host.read(4096, 20);  // what the flood still had on the line
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host.read(30, 2000).size(), 30u);
    // Ten records at 100 ms, the first within one interval.
    EXPECT_LE(msSince(t0), 1100);
    EXPECT_GE(msSince(t0), 850);
}

TEST_F(SimTest, HostAtAnotherSpeedThanAFixedLineGetsGarbage) {
    q417sim::SimOptions o = fast();
    o.lineBaud = 4800;
    startSim(o, B9600);
    Bytes r = host.exchange({0}, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0], 3);
    const auto garbled = lastPacket("garbled");
    ASSERT_TRUE(garbled);
    EXPECT_EQ(garbled->bytes, Bytes{0});
    // At the instrument's speed the same host is understood.
    ASSERT_TRUE(host.makeRaw(B4800));
    ASSERT_TRUE(sim->waitUntil([&] { return sim->state().hostBaud == 4800; }, 2000));
    EXPECT_EQ(host.exchange({0}, 1), Bytes{3});
}

TEST_F(SimTest, HangUpLooksLikeAnUnplugAndReplugServesANewPort) {
    startSim();
    TempDir dir;
    const std::string link = dir.path() + "/COM1";
    ASSERT_TRUE(sim->createLink(link));
    signOn();
    sim->setDigitalInput(5);

    sim->hangUp();
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    EXPECT_FALSE(sim->state().pluggedIn);
    // Once hangUp() has returned, the host's next write fails and its next
    // read sees the hang-up rather than data or a time-out.
    EXPECT_FALSE(host.sendByte(0));
    EXPECT_TRUE(host.read(1, 2000).empty());
    EXPECT_TRUE(host.hungUp());
    host.close();

    ASSERT_TRUE(sim->replug());
    EXPECT_TRUE(sim->state().pluggedIn);
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim->slavePath());
    ASSERT_TRUE(host.open(link));
    EXPECT_EQ(host.exchange({0}, 1), Bytes{3});
    EXPECT_EQ(sim->state().protocolState, "idle");
    signOn();
    EXPECT_EQ(host.exchange(packet(128, 76), 2), (Bytes{128, 5}));
}

}  // namespace
}  // namespace simtest
