// Sign-on: synchronisation, speed code, mode load, scan interval and the
// closing calibration, with every failure exit and the state between calls.
#include <cstring>
#include <thread>

#include "lib_fixture.h"

namespace q417test {
namespace {

using Dir = q417sim::TracePacket::Dir;

class SignOnTest : public ApiTest {};

const Bytes kConversion = packet(129, 1);

// Everything a full sign-on sends after the speed code has been echoed, for
// the default record (scan interval 1.0 s, one-reading average, pollChan 7).
Bytes mode_load_and_calibration() {
    return concat({{0},
                   packet(0, 128),
                   packet(2, 96),
                   packet(0, 0),
                   packet(0, 0),
                   packet(191, 18),
                   packet(0, 1),
                   packet(1, 1),
                   packet(1, 1),
                   packet(1, 1),
                   packet(1, 0x70),
                   kConversion,
                   kConversion,
                   packet(1, 0x60),
                   kConversion,
                   kConversion,
                   packet(1, 0x70)});
}

TEST_F(SignOnTest, HealthyInstrumentSignsOnFirstTry) {
    rec.syncTries = 99;
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    EXPECT_EQ(rec.syncTries, 0);
    EXPECT_EQ(sim().state().hostOpens, 1u);
    EXPECT_TRUE(sim().state().hostPresent);
    const Bytes expected = concat({{0}, {136, 0}, mode_load_and_calibration()});
    EXPECT_EQ(sentBytes(expected.size()), expected);
    // Replies: the 3, the speed code, the mode echo, two zero and two
    // reference conversions.
    EXPECT_EQ(sim().simBytes(), concat({{3},
                                        {0},
                                        {0, 128, 2},
                                        {129, 100, 0, 0},
                                        {129, 100, 0, 0},
                                        {129, 0x64, 0x00, 0x80},
                                        {129, 0x64, 0x00, 0x80}}));

    EXPECT_DOUBLE_EQ(double(rec.scanInterval), 1.0);
    EXPECT_EQ(rec.intervalLo, 191);
    EXPECT_EQ(rec.intervalMid, 18);
    EXPECT_EQ(rec.intervalHi, 0);
    EXPECT_EQ(rec.rateReload, 96);
    EXPECT_FLOAT_EQ(rec.convRate, 120.0f);
    EXPECT_EQ(rec.offsetCount, 100);
    EXPECT_EQ(double(rec.gain), 5000.0 / 8388608.0);
    EXPECT_EQ(double(rec.rangeBits), 23.263033746511255);
    EXPECT_EQ(rec.pollMode, 1);
    EXPECT_EQ(sim().state().channel, 7);
}

TEST_F(SignOnTest, OutOfRangeDivisorComesBackRepairedAndIntervalAligned) {
    rec.subSample = 100;
    rec.rateReload = 0;
    rec.scanInterval = 0.00030;  // 1.44 ticks
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    EXPECT_EQ(rec.subSample, 160);
    EXPECT_EQ(rec.rateReload, 96);
    EXPECT_DOUBLE_EQ(double(rec.scanInterval), 1.0 / 4800.0);
    EXPECT_EQ(rec.intervalLo, 0);
    EXPECT_EQ(sim().state().intervalTicks, 0u);
}

TEST_F(SignOnTest, InstrumentThatNeverAnswersGetsTenTries) {
    sim().setNeverSync(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lib.SignOn(0, 0), 1);
    EXPECT_GE(elapsed_ms(start), 10 * 200 + 200 - 1);  // whole-millisecond deadlines
    EXPECT_EQ(rec.syncTries, 10);
    EXPECT_EQ(sim().hostBytes(), Bytes(10, 0));
    EXPECT_TRUE(sim().waitUntil([&] { return !sim().state().hostPresent; }, 2000));
    EXPECT_EQ(sim().state().hostOpens, 1u);
}

TEST_F(SignOnTest, TryWithoutAnyByteCountsAsFailed) {
    // The first three tries get no answer at all; the fourth is answered.
    sim().setCutReply(q417sim::kReplySync, 0);
    std::thread answer([this] {
        sim().waitForHostBytes(3, 5000);
        sim().clearFaults();
    });
    const int16_t status = lib.SignOn(0, 0);
    answer.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rec.syncTries, 3);
    const Bytes host = sentBytes(7);
    ASSERT_GE(host.size(), 7u);
    EXPECT_EQ(Bytes(host.begin(), host.begin() + 7), (Bytes{0, 0, 0, 0, 136, 0, 0}));
}

struct SpeedCase {
    int wrongEchoes;
    int status;
};

class WrongSpeedCode : public SignOnTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(WrongSpeedCode, ReopensThePortAtMostFourTimes) {
    sim().setWrongSpeedEchoes(GetParam().wrongEchoes);
    EXPECT_EQ(lib.SignOn(0, 0), GetParam().status);
    // Four attempts, each on a freshly opened port: synchronisation and the
    // speed code again every time. (The instrument cannot see a close that
    // is followed at once by the next open, so the openings are counted by
    // what each one sends.)
    const Bytes attempt = {0, 136, 0};
    Bytes four;
    for (int i = 0; i < 4; ++i) four.insert(four.end(), attempt.begin(), attempt.end());
    const Bytes host = sim().hostBytes();
    ASSERT_GE(host.size(), four.size());
    EXPECT_EQ(Bytes(host.begin(), host.begin() + 12), four);
    if (GetParam().status != 0) {
        EXPECT_EQ(host.size(), four.size());
        EXPECT_TRUE(sim().waitUntil([&] { return !sim().state().hostPresent; }, 2000));
    } else {
        EXPECT_TRUE(sim().state().hostPresent);
    }
}

INSTANTIATE_TEST_SUITE_P(Attempts, WrongSpeedCode,
                         ::testing::Values(SpeedCase{3, 0}, SpeedCase{4, 1}), [](const auto& info) {
                             return "wrong" + std::to_string(info.param.wrongEchoes);
                         });

TEST_F(SignOnTest, NoSpeedCodeEchoFailsWithoutReopening) {
    sim().setCutReply(q417sim::kReplySpeedCode, 0);
    EXPECT_EQ(lib.SignOn(0, 0), 1);
    EXPECT_EQ(sim().hostBytes(), (Bytes{0, 136, 0}));
    EXPECT_TRUE(sim().waitUntil([&] { return !sim().state().hostPresent; }, 2000));
    EXPECT_EQ(sim().state().hostOpens, 1u);
}

TEST_F(SignOnTest, ModeEchoOffByOneByteKeepsThePortAndTheInterval) {
    sim().setModeEchoFault(1, 129);
    rec.scanInterval = 0.00030;
    rec.intervalLo = rec.intervalMid = rec.intervalHi = 7;
    EXPECT_EQ(lib.SignOn(0, 0), 1);
    EXPECT_DOUBLE_EQ(double(rec.scanInterval), 0.00030);
    EXPECT_EQ(rec.intervalLo, 7);
    EXPECT_EQ(rec.intervalMid, 7);
    EXPECT_EQ(rec.intervalHi, 7);
    // Nothing after the mode packets: no interval, no calibration.
    EXPECT_EQ(
        sim().hostBytes(),
        concat({{0}, {136, 0}, {0}, packet(0, 128), packet(2, 96), packet(0, 0), packet(0, 0)}));
    EXPECT_TRUE(sim().state().hostPresent);
    EXPECT_EQ(sim().state().hostCloses, 0u);

    // baudSynced went back to 0: the next sign-on starts over with a fresh port.
    sim().clearFaults();
    sim().clearTrace();
    EXPECT_EQ(lib.SignOn(0, 0), 0);
    const Bytes again = sim().hostBytes();
    ASSERT_GE(again.size(), 3u);
    EXPECT_EQ(Bytes(again.begin(), again.begin() + 3), (Bytes{0, 136, 0}));
    EXPECT_DOUBLE_EQ(double(rec.scanInterval), 1.0 / 4800.0);
}

TEST_F(SignOnTest, FieldWiderThanAByteNeverMatchesItsEcho) {
    rec.modeRegMid = 128 + 256;  // the low byte 128 goes out and is echoed
    EXPECT_EQ(lib.SignOn(0, 0), 1);
    EXPECT_EQ(sim().state().modeRegMid, 128);
    EXPECT_TRUE(sim().state().hostPresent);
}

TEST_F(SignOnTest, SynchroniseOnlyThenFullSignOnSendsOnlyTheModeLoad) {
    ASSERT_EQ(lib.SignOn(1, 0), 0);
    EXPECT_EQ(sim().hostBytes(), (Bytes{0, 136, 0}));
    EXPECT_TRUE(sim().state().hostPresent);
    EXPECT_EQ(rec.rateReload, 96);

    sim().clearTrace();
    // Whatever the arguments: the debug level is not looked at either.
    ASSERT_EQ(lib.SignOn(1, 2), 0);
    EXPECT_EQ(sentBytes(mode_load_and_calibration().size()), mode_load_and_calibration());
    EXPECT_EQ(sim().state().hostOpens, 1u);
    EXPECT_FALSE(debugExists());

    // Signed on: the next call starts from the beginning again.
    sim().clearTrace();
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    const Bytes expected = concat({{0}, {136, 0}, mode_load_and_calibration()});
    EXPECT_EQ(sentBytes(expected.size()), expected);
}

TEST_F(SignOnTest, SynchronisedThenClosedFailsOnceThenStartsOver) {
    ASSERT_EQ(lib.SignOn(1, 0), 0);
    sim().clearTrace();
    lib.CloseDevice();
    EXPECT_EQ(sim().hostBytes(), concat({packet(138, 0), {0}}));
    ASSERT_TRUE(sim().waitUntil([&] { return sim().state().hostCloses == 1; }, 2000));

    sim().clearTrace();
    // The mode load goes to no port: every send and the echo fail.
    EXPECT_EQ(lib.SignOn(0, 0), 1);
    EXPECT_TRUE(sim().hostBytes().empty());
    EXPECT_EQ(sim().state().hostOpens, 1u);

    EXPECT_EQ(lib.SignOn(0, 0), 0);
    EXPECT_EQ(sim().state().hostOpens, 2u);
}

TEST_F(SignOnTest, PortThatDoesNotOpenFails) {
    const std::string missing = dir_ + "/no-such-port";
    ASSERT_EQ(lib.SetPortDevice(0, missing.c_str()), 0);
    EXPECT_EQ(lib.SignOn(0, 0), 1);
    EXPECT_EQ(sim().state().hostOpens, 0u);
}

TEST_F(SignOnTest, PortResolvesThroughAComLinkInTheCurrentDirectory) {
    ASSERT_TRUE(sim().createLink(dir_ + "/COM3"));
    ASSERT_EQ(lib.SetPortDevice(0, nullptr), 0);
    rec.comPort = 2;
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    EXPECT_EQ(sim().state().hostOpens, 1u);
}

TEST_F(SignOnTest, CloseDeviceStopsAndReleasesThePort) {
    signOn();
    lib.CloseDevice();
    EXPECT_EQ(sim().hostBytes(), concat({packet(138, 0), {0}}));
    EXPECT_TRUE(sim().waitUntil([&] { return sim().state().hostCloses == 1; }, 2000));

    sim().clearTrace();
    lib.CloseDevice();  // no port open: nothing is sent
    EXPECT_TRUE(sim().hostBytes().empty());
    EXPECT_EQ(sim().state().hostOpens, 1u);
}

TEST_F(SignOnTest, CloseDeviceBeforeAnySignOnSendsNothing) {
    lib.CloseDevice();
    EXPECT_TRUE(sim().hostBytes().empty());
    EXPECT_EQ(sim().state().hostOpens, 0u);
}

}  // namespace
}  // namespace q417test
