// The instrument's side of every exchange, driven over a real pty.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "sim_fixture.h"

namespace simtest {
namespace {

using q417sim::SignalSource;
using q417sim::TracePacket;

// The instrument is told apart from a plain echo by its answer: a lone 0 comes back as 3, while
// other lone bytes come back unchanged. The trace kind and the counter show that it was taken as a
// sync and counted once.
TEST_F(SimTest, LoneZeroIsAnsweredWithThree) {
    startSim();
    EXPECT_EQ(host.exchange({0}, 1), Bytes{3});
    EXPECT_EQ(hostKinds(), std::vector<std::string>{"sync"});
    EXPECT_EQ(sim->state().syncAnswers, 1u);
}

TEST_F(SimTest, PacketAndLoneByteOfTheSameValueAreToldApart) {
    startSim();
    // A lone 1 is an echo test; 1 in a burst with its sum selects a channel.
    EXPECT_EQ(host.exchange({1}, 1), Bytes{1});
    host.sendPacket(1, 0x10);
    // The count runs from the start of the test: one lone byte plus the three bytes of the packet
    // (1, 0x10 and their sum 0x11) make 4. The packet gets no reply, so this wait is what makes
    // the state below safe to read.
    ASSERT_TRUE(waitTaken(4));
    EXPECT_EQ(sim->state().channel, 1);
    EXPECT_EQ(host.exchange({129}, 1), Bytes{129});  // lone, though a command byte
    EXPECT_EQ(hostKinds(), (std::vector<std::string>{"echo-test", "channel", "echo-test"}));
}

TEST_F(SimTest, BadSumsUnknownCommandsAndFragmentsAreTracedAndIgnored) {
    startSim();
    struct Case {
        Bytes bytes;
        const char* kind;
    };
    // The sums decide the kind. 1 + 0x10 is 0x11 and 134 + 1 is 135, so the first two rows fail. 5
    // + 3 is 8, and 200 + 100 is 300, which is 44 in a byte, so those two pass the sum and fail on
    // the command. The last row is a packet cut off before its sum.
    const Case cases[] = {
        {{1, 0x10, 0x12}, "bad-sum"}, {{134, 1, 134}, "bad-sum"}, {{5, 3, 8}, "unknown"},
        {{200, 100, 44}, "unknown"},  {{2, 7}, "incomplete"},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        host.send(c.bytes);
        sent += c.bytes.size();
        // Waiting for the running total keeps one case's bytes from joining the next case's burst,
        // which would change how both are split into packets.
        ASSERT_TRUE(waitTaken(sent));
        const auto p = lastPacket(c.kind);
        ASSERT_TRUE(p);
        // Some kinds occur in two rows, so the bytes are compared as well; otherwise the packet of
        // an earlier row could satisfy the lookup.
        EXPECT_EQ(p->bytes, c.bytes);
    }
    // Had the bad packets been obeyed, the first would have selected channel 1 and the fragment
    // would have set the outputs to 7.
    EXPECT_EQ(sim->state().channel, 0);
    EXPECT_EQ(sim->state().digitalOut, 0);
    // Nothing was answered, and the instrument still understands a command.
    EXPECT_EQ(host.exchange(packet(134, 1), 2), (Bytes{134, 0x11}));
    EXPECT_EQ(sim->simBytes(), (Bytes{134, 0x11}));
}

TEST_F(SimTest, SpeedCodeIsEchoedWhetherItComesWithTheLeadByteOrAfterIt) {
    startSim();
    ASSERT_EQ(host.exchange({0}, 1), Bytes{3});
    host.sendByte(136);
    host.sendByte(2);
    EXPECT_EQ(host.read(1, 2000), Bytes{2});
    EXPECT_EQ(sim->state().speedCode, 2);
    EXPECT_EQ(sim->state().protocolState, "speed-accepted");
    // Here both bytes go in one write, and the new code 0 replaces the 2 accepted just before.
    EXPECT_EQ(host.exchange({136, 0}, 1), Bytes{0});
    EXPECT_EQ(sim->state().speedCode, 0);
    // 136 with nothing after it is an echo test of that byte.
    EXPECT_EQ(host.exchange({136}, 1, 3000), Bytes{136});
}

TEST_F(SimTest, SignOnExchangeLoadsModeAndIntervalAndCalibrationReadsZeroAndReference) {
    startSim();
    syncAndSpeed(0);
    modeLoad(0x21, 0x30, 3, 100, 7);
    // The interval travels low byte first: 4799 is 0x12BF, so its packet is 0xBF, 0x12 with the
    // sum 0xD1.
    intervalLoad(4799);
    auto s = sim->state();
    EXPECT_EQ(s.modeRegHi, 0x21);
    EXPECT_EQ(s.modeRegMid, 0x30);
    EXPECT_EQ(s.convCycles, 3);
    EXPECT_EQ(s.rateReload, 100);
    EXPECT_EQ(s.divideBy, 7);

    // The second byte picks the input. 0x70 reads the zero level and 0x60 the reference, and the
    // pair gives a host the offset and the span it needs to scale later readings.
    host.sendPacket(1, 0x70);
    Bytes zero = host.exchange(packet(129, 1), 4);
    host.sendPacket(1, 0x60);
    Bytes ref = host.exchange(packet(129, 1), 4);
    host.sendPacket(1, 0x00);
    ASSERT_EQ(zero.size(), 4u);
    ASSERT_EQ(ref.size(), 4u);
    EXPECT_EQ(zero[0], 129);
    EXPECT_EQ(countOf(zero), 100u);
    EXPECT_EQ(ref[0], 129);
    // The offset of 100 counts is in both readings, so their difference is the pure span of
    // 8388608 counts, or 2 to the power 23.
    EXPECT_EQ(countOf(ref), 100u + 8388608u);

    // The whole sign-on as the instrument received it, 46 bytes: the lone 0, 136 with its code,
    // the 0 that opens the mode load, then packets of three. A change in the order or content of
    // the fixture's helpers shows up here.
    const Bytes expected = {0,   136, 0,    0,    0x21, 0x30, 0x51, 3, 100,  103,  7,   0,
                            7,   0,   0,    0,    0xBF, 0x12, 0xD1, 0, 1,    1,    1,   1,
                            2,   1,   1,    2,    1,    1,    2,    1, 0x70, 0x71, 129, 1,
                            130, 1,   0x60, 0x61, 129,  1,    130,  1, 0,    1};
    ASSERT_TRUE(waitTaken(expected.size()));
    EXPECT_EQ(sim->hostBytes(), expected);
    // The same value 0 is a sync at the start and a mode start after the speed code, where packets
    // follow it.
    EXPECT_EQ(hostKinds(), (std::vector<std::string>{
                               "sync", "speed-code", "mode-start", "mode", "mode", "mode", "mode",
                               "interval", "interval", "interval", "interval", "interval",
                               "channel", "conversion", "channel", "conversion", "channel"}));
    EXPECT_EQ(sim->state().channel, 0);
}

TEST_F(SimTest, LoneZeroAfterTheSpeedCodeWithNothingFollowingIsASync) {
    startSim();
    syncAndSpeed(0);
    // A host that starts its sign-on over finds the instrument at once.
    EXPECT_EQ(host.exchange({0}, 1), Bytes{3});
    EXPECT_EQ(sim->state().protocolState, "speed-accepted");
    // The repeated sync left the accepted speed in force, so the mode load can follow without
    // another 136.
    modeLoad(0, 0x30, 2, 96, 0);
}

TEST_F(SimTest, LoneByteDuringTheModeLoadDropsBackToIdleAndMeansWhatItMeansThere) {
    startSim();
    syncAndSpeed(0);
    host.sendByte(0);
    host.sendPacket(0, 0x30);
    host.sendPacket(2, 96);
    // Ten bytes are the sync, the two of the speed code, the opening 0 and two packets of three. A
    // full load has four mode packets, so the instrument is left waiting halfway through.
    ASSERT_TRUE(waitTaken(10));
    EXPECT_EQ(sim->state().protocolState, "mode-load");
    EXPECT_EQ(host.exchange({0}, 1), Bytes{3});
    EXPECT_EQ(sim->state().protocolState, "idle");
    EXPECT_EQ(host.exchange({42}, 1), Bytes{42});
}

TEST_F(SimTest, PolledConversionTakesTheProgrammedConversionTime) {
    startSim();
    syncAndSpeed(0);
    struct Case {
        uint8_t cycles, reload;
    };
    for (Case c : {Case{2, 96}, Case{10, 128}, Case{1, 1}}) {
        // The trace label packs both values into one number: 2 cycles with reload 96 shows as
        // 2096.
        SCOPED_TRACE(int(c.cycles) * 1000 + c.reload);
        // A mode load is accepted only after a speed code. The first pass has it from the top of
        // the test and later passes from the end of the loop, so this line acts only if the state
        // was lost.
        if (sim->state().protocolState != "speed-accepted") syncAndSpeed(0);
        modeLoad(0, 0x30, c.cycles, c.reload, 0);
        intervalLoad(4799);
        // Each cycle lasts 256 - reload ticks of 19200 per second. For 2 and 96 that is 2 x 160 /
        // 19200, about 16.7 ms; for 10 and 128 it is about 66.7 ms.
        const double expectUs = c.cycles * (256.0 - c.reload) / 19200.0 * 1e6;
        const auto t0 = std::chrono::steady_clock::now();
        Bytes r = host.exchange(packet(129, 1), 4, 3000);
        const int64_t tookMs = msSince(t0);
        ASSERT_EQ(r.size(), 4u);
        // The extra millisecond allows for both sides being whole milliseconds.
        EXPECT_GE(tookMs + 1, int64_t(expectUs / 1000));
        const auto req = lastPacket("conversion");
        const auto rep = lastPacket("reply:129");
        ASSERT_TRUE(req);
        ASSERT_TRUE(rep);
        // Measured from the last byte of the request to the first of the reply, so the time the
        // bytes themselves take is left out. The bounds are tight below, since an early reply is
        // wrong, and loose above, since a busy machine may delay one.
        const double gapUs = double(rep->firstUs - req->lastUs);
        EXPECT_GE(gapUs, expectUs - 1000);
        EXPECT_LE(gapUs, expectUs + 50000);
        syncAndSpeed(0);
    }
}

TEST_F(SimTest, ReadingsFollowTheSignalSourcesAndTheWordSize) {
    startSim();
    struct Case {
        SignalSource src;
        int wordSize;
        uint32_t expect;
    };
    // A reading is 100 + mV x 1677.7216, rounded and held within the word. 30 mV gives 50431.6, so
    // 50432 still fits two bytes, while -10 mV would fall below zero and reads 0. The ramp between
    // equal ends and the sine of zero amplitude are constant, so their readings do not depend on
    // when they are taken.
    const Case cases[] = {
        {SignalSource::constant(1000), 3, 1677822},  // 100 + 1000 x 1677.7216, rounded
        {SignalSource::constant(0), 3, 100},
        {SignalSource::constant(20000), 3, 16777215},  // clamped to 24 bits
        {SignalSource::constant(-10), 3, 0},
        {SignalSource::constant(30), 2, 50432},
        {SignalSource::constant(1000), 2, 65535},  // clamped to 16 bits
        {SignalSource::ramp(2500, 2500, 1), 3, 4194404},
        {SignalSource::sine(0, 50, 5000), 3, 8388708},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        sim->setSignal(1, c.src);
        sim->setWordSize(c.wordSize);
        // The channel sits in the high half of the byte: 0x10 selects channel 1, the one given the
        // source above.
        host.sendPacket(1, 0x10);
        // The reply is the command byte followed by the count, so its length changes with the word
        // size.
        Bytes r = host.exchange(packet(129, 1), size_t(c.wordSize) + 1);
        ASSERT_EQ(r.size(), size_t(c.wordSize) + 1);
        EXPECT_EQ(r[0], 129);
        EXPECT_EQ(countOf(r), c.expect);
    }
}

TEST_F(SimTest, SineAndNoiseStayWithinTheirBoundsAndVary) {
    startSim();
    SignalSource s = SignalSource::sine(1000, 7, 2000);
    s.noiseMv = 1;
    sim->setSignal(0, s);
    // Counts per millivolt, used below to turn a reading back into millivolts once the offset of
    // 100 is removed.
    const double cpm = 8388608.0 / 5000.0;
    double lo = 1e9, hi = -1e9;
    for (int i = 0; i < 20; ++i) {
        Bytes r = host.exchange(packet(129, 1), 4);
        ASSERT_EQ(r.size(), 4u);
        double mv = (double(countOf(r)) - 100) / cpm;
        // The sine swings 1000 mV either side of 2000 mV; the margin of 10 mV leaves room for the
        // noise.
        EXPECT_GE(mv, 1000 - 10);
        EXPECT_LE(mv, 3000 + 10);
        lo = std::min(lo, mv);
        hi = std::max(hi, mv);
    }
    EXPECT_GT(hi - lo, 100.0);  // twenty readings over most of a sine period
}

TEST_F(SimTest, CheckByteSumsEverythingSentSinceTheSpeedCodeOrTheLastCheck) {
    startSim();
    host.exchange(packet(134, 1), 2);  // before the speed code: not counted
    syncAndSpeed(0);
    uint32_t sum = 0;  // the echoed speed code 0 adds nothing
    // Only what the instrument sends is summed, so the request bytes are left out. Each kind of
    // reply counts, the echo of a lone byte included.
    for (uint8_t b : host.exchange(packet(134, 1), 2)) sum += b;
    for (uint8_t b : host.exchange(packet(129, 1), 4)) sum += b;
    for (uint8_t b : host.exchange({77}, 1)) sum += b;
    Bytes check = host.exchange(packet(135, 0), 2);
    ASSERT_EQ(check.size(), 2u);
    EXPECT_EQ(check[0], 135);
    EXPECT_EQ(check[1], uint8_t(sum + 135));
    // The host's comparison: its running sum, the reply included, is twice the check byte.
    EXPECT_EQ(uint8_t(sum + check[0] + check[1]), uint8_t(2 * check[1]));
    // Straight after a check, only the new 135 counts.
    EXPECT_EQ(host.exchange(packet(135, 0), 2), (Bytes{135, 135}));
    // A new speed code starts the sum over.
    host.exchange(packet(128, 76), 2);
    host.sendByte(136);
    host.sendByte(3);
    ASSERT_EQ(host.read(1, 2000), Bytes{3});
    // The echoed speed code is the first byte of the new sum: 3 + 135 is 138. The digital input
    // reply sent before it has dropped out.
    EXPECT_EQ(host.exchange(packet(135, 0), 2), (Bytes{135, 138}));
}

TEST_F(SimTest, DeviceCommandsSetOutputsAndAnswerWithTheirFrames) {
    q417sim::SimOptions o = fast();
    o.digitalInput = 200;
    o.version = 0x2A;
    startSim(o);
    host.sendPacket(2, 0xA5);
    // Packet 8 carries the low byte of an output and packet 9 the rest: 0x0C and 0xCC make 0x0CCC,
    // 3276. In 0xBF the low six bits, 0x3F, complete 0x3FFF, 16383, and the top bit directs it to
    // the second output.
    host.sendPacket(8, 0xCC);
    host.sendPacket(9, 0x0C);
    host.sendPacket(8, 0xFF);
    host.sendPacket(9, 0xBF);
    ASSERT_TRUE(waitTaken(15));
    auto s = sim->state();
    EXPECT_EQ(s.digitalOut, 0xA5);
    EXPECT_EQ(s.dacCounts[0], 3276);
    EXPECT_EQ(s.dacCounts[1], 16383);
    EXPECT_EQ(host.exchange(packet(128, 76), 2), (Bytes{128, 200}));
    // Unlike the reply to 128, this one ends with its own sum: 142 + 200 is 342, which is 86 in a
    // byte.
    EXPECT_EQ(host.exchange(packet(142, 76), 3), (Bytes{142, 200, 86}));
    EXPECT_EQ(host.exchange(packet(134, 1), 2), (Bytes{134, 0x2A}));
    sim->setDigitalInput(16);
    EXPECT_EQ(host.exchange(packet(142, 76), 3), (Bytes{142, 16, 158}));
}

// A reload works from idle, with no sync or speed code before it, and takes two packets where the
// sign-on load takes four. It ends in idle again, with the cycles and the reload value taken from
// the second packet.
TEST_F(SimTest, ModeReloadEchoesItsCommandAndThenTheModeBytes) {
    startSim();
    ASSERT_EQ(host.exchange(packet(132, 0), 1), Bytes{132});
    EXPECT_EQ(sim->state().protocolState, "mode-reload");
    host.sendPacket(0x21, 0x44);
    host.sendPacket(4, 128);
    EXPECT_EQ(host.read(3, 2000), (Bytes{0x21, 0x44, 4}));
    auto s = sim->state();
    EXPECT_EQ(s.protocolState, "idle");
    EXPECT_EQ(s.convCycles, 4);
    EXPECT_EQ(s.rateReload, 128);
}

TEST_F(SimTest, ScanTokensStreamRecordsAndStopIsEchoedAfterTheLast) {
    startSim();
    syncAndSpeed(0);
    modeLoad(0, 0x30, 2, 96, 0);
    intervalLoad(47);  // 48 ticks: 10 ms
    sim->setSignal(0, SignalSource::constant(1000));
    // The mode, interval and signal are set once and must survive each stop, since the next token
    // starts scanning with no new load.
    for (uint8_t token : {137, 139, 140, 141}) {
        SCOPED_TRACE(int(token));
        const size_t recordSize = (token == 140 || token == 141) ? 4 : 3;
        ASSERT_EQ(host.exchange(packet(token, 0), 1), Bytes{token});
        Bytes records = host.read(recordSize * 5, 3000);
        ASSERT_EQ(records.size(), recordSize * 5);
        for (size_t r = 0; r < 5; ++r) {
            Bytes one(records.begin() + long(r * recordSize),
                      records.begin() + long(r * recordSize + 3));
            // The count comes low byte first: 0x1999FE is 1677822, the reading for 1000 mV.
            EXPECT_EQ(one, (Bytes{0xFE, 0x99, 0x19}));  // 1677822
            if (recordSize == 4) {
                // The fourth byte numbers the records from 1, and starts over with each scan.
                EXPECT_EQ(records[r * recordSize + 3], uint8_t(r + 1));
            }
        }
        EXPECT_TRUE(sim->state().scanning);
        host.sendPacket(138, 0);
        // Whole records, then the echo, then silence.
        Bytes tail;
        for (;;) {
            Bytes b = host.read(1, 1000);
            ASSERT_EQ(b.size(), 1u);
            tail.push_back(b[0]);
            // 138 counts as the echo only where a record would begin. A record starts with 0xFE
            // here, so the two cannot be confused: after one more three-byte record the echo is
            // byte 4, and 4 % 3 is 1.
            if (tail.size() % recordSize == 1 && b[0] == 138) break;
        }
        EXPECT_EQ(tail.size() % recordSize, 1u);
        EXPECT_FALSE(sim->state().scanning);
        // At one record every 10 ms, a scan still running would have sent about ten in this time.
        EXPECT_TRUE(host.read(1, 100).empty());
    }
}

TEST_F(SimTest, ScanTicksRunAtTheRateOfTheAnnouncedSpeedCode) {
    startSim();
    struct Case {
        uint8_t code;
        uint32_t ticks;
        double intervalUs;
    };
    // 4800 / 2^code ticks per second; N ticks are loaded as N - 1.
    for (Case c : {Case{0, 95, 20000}, Case{1, 47, 20000}, Case{3, 29, 50000}}) {
        SCOPED_TRACE(int(c.code));
        syncAndSpeed(c.code);
        modeLoad(0, 0x30, 2, 96, 0);
        intervalLoad(c.ticks);
        // Records of the previous pass would otherwise be counted among the times collected below.
        sim->clearTrace();
        ASSERT_EQ(host.exchange(packet(137, 0), 1), Bytes{137});
        // Eleven records enclose ten intervals.
        ASSERT_EQ(host.read(3 * 11, 5000).size(), 33u);
        host.sendPacket(138, 0);
        ASSERT_TRUE(sim->waitUntil([&] { return !sim->state().scanning; }, 2000));
        std::vector<int64_t> times;
        for (const auto& p : sim->trace())
            if (p.kind == "record" && p.lastUs > 0) times.push_back(p.firstUs);
        ASSERT_GE(times.size(), 11u);
        // The tolerance applies to the whole span of ten intervals, so the jitter of single
        // records does not add up. A tick rate that ignored the code would miss by far: 48 ticks
        // at 4800 per second give 100 ms over the span, not 200.
        EXPECT_NEAR(double(times[10] - times[0]), 10 * c.intervalUs, 5000.0);
        // Drain the stop echo and any record that raced it.
        for (Bytes b = host.read(1, 500); !b.empty() && b[0] != 138; b = host.read(1, 500)) {
        }
        EXPECT_EQ(sim->state().speedCode, c.code);
    }
}

// A terminal in its default mode holds input until a line ends and treats the byte 3 as the
// interrupt key, so an answer sent too early would not reach the host. The instrument therefore
// takes the 0 but keeps its answer back until the port is raw.
TEST_F(SimTest, ReplyWaitsUntilTheHostHasPutThePortInRawMode) {
    sim = std::make_unique<q417sim::VirtualInstrument>(fast());
    ASSERT_TRUE(sim->start());
    ASSERT_TRUE(host.open(sim->slavePath(), B9600, /*raw=*/false));
    ASSERT_TRUE(sim->waitUntil([&] { return sim->state().hostPresent; }, 2000));
    host.sendByte(0);
    ASSERT_TRUE(waitTaken(1));
    EXPECT_FALSE(sim->state().hostRaw);
    ASSERT_TRUE(host.makeRaw());
    EXPECT_EQ(host.read(1, 2000), Bytes{3});
    // The 3 was not echoed back to the instrument by the tty.
    EXPECT_EQ(sim->hostBytes(), Bytes{0});
}

TEST_F(SimTest, PacingFollowsTheHostsLineSpeed) {
    q417sim::SimOptions o = fast();
    o.pacing = true;
    startSim(o, B2400);
    EXPECT_EQ(sim->state().hostBaud, 2400);
    syncAndSpeed(0);
    // Three packets in one write take 9 character times to arrive; a 2-byte
    // reply takes two to leave. At 2400 baud a character is 4.17 ms.
    Bytes burst = packet(128, 76);
    Bytes more = packet(2, 1);
    burst.insert(burst.end(), more.begin(), more.end());
    burst.insert(burst.end(), more.begin(), more.end());
    const auto t0 = std::chrono::steady_clock::now();
    Bytes r = host.exchange(burst, 2);
    EXPECT_EQ(r, (Bytes{128, 0}));
    // The request alone needs three character times, 12.5 ms, before it can be answered.
    EXPECT_GE(msSince(t0), 12);
    const auto in = lastPacket("digital-in");
    const auto out = lastPacket("reply:128");
    ASSERT_TRUE(in);
    ASSERT_TRUE(out);
    // From first to last byte a packet of three spans two character times and the reply of two
    // spans one, each less a small allowance for timer error.
    EXPECT_GE(in->lastUs - in->firstUs, 2 * 4166 - 100);
    EXPECT_GE(out->lastUs - out->firstUs, 4166 - 500);
}

TEST_F(SimTest, HostOpensAndClosesAreCounted) {
    startSim();
    EXPECT_EQ(sim->state().hostOpens, 1u);
    host.close();
    // The instrument notices the close in its own time, so the count is waited for. Opening again
    // before that could hide the close.
    ASSERT_TRUE(sim->waitUntil([&] { return sim->state().hostCloses == 1; }, 2000));
    EXPECT_FALSE(sim->state().hostPresent);
    ASSERT_TRUE(host.open(sim->slavePath()));
    ASSERT_TRUE(sim->waitUntil([&] { return sim->state().hostOpens == 2; }, 2000));
    EXPECT_EQ(host.exchange({0}, 1), Bytes{3});
}

TEST_F(SimTest, CreateLinkPointsAtTheSlaveAndStopRemovesIt) {
    startSim();
    TempDir dir;
    const std::string link = dir.path() + "/COM1";
    ASSERT_TRUE(sim->createLink(link));
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim->slavePath());
    HostSide second;
    // Two descriptors open on one terminal would compete for the replies, so the first is closed
    // before the second opens.
    host.close();
    ASSERT_TRUE(second.open(link));
    EXPECT_EQ(second.exchange({0}, 1), Bytes{3});
    second.close();
    sim->stop();
    struct stat st {};
    // lstat looks at the link itself. With stat, a link left dangling after the node vanished
    // would pass as removed.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

// The instrument's link never takes the place of something that is not its
// own, and only its own link is ever removed.
TEST_F(SimTest, CreateLinkRefusesAnExistingPathAndRemovesOnlyItsOwn) {
    startSim();
    TempDir dir;
    const std::string link = dir.path() + "/COM1";
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    int err = 0;
    EXPECT_FALSE(sim->createLink(link, &err));
    EXPECT_EQ(err, EEXIST);
    // A refused link is not remembered, so a later stop has nothing to remove at that path.
    EXPECT_EQ(sim->linkPath(), "");
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
    ASSERT_EQ(unlink(link.c_str()), 0);

    // Its own link, replaced while it ran, is left to whoever replaced it.
    ASSERT_TRUE(sim->createLink(link, &err));
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
    // The hang-up must leave the path alone, although the instrument did create a link there
    // earlier.
    sim->hangUp();
    // readlink does not end the text it writes, so the buffer is cleared to keep the remains of an
    // earlier target out of the comparison.
    std::memset(target, 0, sizeof target);
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/zero");
    // A replug does not take the path back from the user.
    EXPECT_FALSE(sim->replug());
    std::memset(target, 0, sizeof target);
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/zero");
    sim->stop();
    // access follows the link to /dev/zero, so success shows that the user's link outlived the
    // stop.
    EXPECT_EQ(access(link.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace simtest
