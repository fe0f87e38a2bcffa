// Device commands: channel, digital output and input, analog outputs,
// version, check byte, converter mode reload and the echo test.
#include "lib_fixture.h"

namespace q417test {
namespace {

using Dir = q417sim::TracePacket::Dir;

// Every test here starts signed on, with an empty trace: the checks on hostBytes() and sentBytes()
// count from the end of the sign-on.
class CommandsTest : public ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so the failure has
        // to be asked for before the sign-on uses the port.
        if (!HasFatalFailure()) signOn();
    }
};

// pollMode picks the field that supplies the channel, pollChan when 1 and scanChan when 0. The
// code is the channel times 16: 7 gives 112, 6 gives 96. The third byte of a packet is the sum of
// the first two, 1 + 112 = 113.
TEST_F(CommandsTest, ChannelCodeFollowsPollMode) {
    rec.pollMode = 1;
    rec.pollChan = 7;
    rec.scanChan = 6;
    EXPECT_EQ(lib.SetChanCode(), 0);
    EXPECT_EQ(sentBytes(3), (Bytes{1, 112, 113}));
    sim().clearTrace();
    rec.pollMode = 0;
    EXPECT_EQ(lib.SetChanCode(), 0);
    EXPECT_EQ(sentBytes(3), packet(1, 96));
    EXPECT_EQ(sim().state().channel, 6);
}

TEST_F(CommandsTest, DigitalOutputSendsTheLowByte) {
    rec.digOut = 256;
    EXPECT_EQ(lib.SetDigOut(), 0);
    rec.digOut = 0x1A5;
    EXPECT_EQ(lib.SetDigOut(), 0);
    EXPECT_EQ(sentBytes(6), concat({packet(2, 0), packet(2, 0xA5)}));
    EXPECT_EQ(sim().state().digitalOut, 0xA5);
}

// The argument is itself the command byte. 128 is answered by echo and data, 142 by a check byte
// as well; any other value tried gives 4 before a byte is sent.
TEST_F(CommandsTest, DigitalInputTokens) {
    rec.lastDigInp = -1;
    EXPECT_EQ(lib.GetDigIn(0), 4);
    EXPECT_EQ(lib.GetDigIn(129), 4);
    EXPECT_TRUE(sim().hostBytes().empty());

    sim().setDigitalInput(0x5A);
    EXPECT_EQ(lib.GetDigIn(128), 0);
    EXPECT_EQ(rec.lastDigInp, 0x5A);
    EXPECT_EQ(sim().hostBytes(), packet(128, 76));
    EXPECT_EQ(sim().simBytes(), (Bytes{128, 0x5A}));

    sim().clearTrace();
    sim().setDigitalInput(200);
    EXPECT_EQ(lib.GetDigIn(142), 0);
    EXPECT_EQ(rec.lastDigInp, 200);
    // The check byte is the sum modulo 256: 142 + 200 = 342, less 256 is 86.
    EXPECT_EQ(sim().simBytes(), (Bytes{142, 200, 86}));
}

// Status 2 is a wrong echo, 3 a reply cut short. lastDigInp changes only on full success.
TEST_F(CommandsTest, DigitalInputFailuresKeepTheLastByte) {
    rec.lastDigInp = 33;
    sim().setDigitalInput(200);
    sim().setWrongFirstByte(128, 129);
    EXPECT_EQ(lib.GetDigIn(128), 2);
    sim().setWrongFirstByte(142, 128);
    EXPECT_EQ(lib.GetDigIn(142), 2);
    sim().clearFaults();
    // The data byte 200 does arrive here, but without its check byte the reading is not stored.
    sim().setCutReply(142, 2);
    EXPECT_EQ(lib.GetDigIn(142), 3);
    sim().setCutReply(128, 1);
    EXPECT_EQ(lib.GetDigIn(128), 3);
    EXPECT_EQ(rec.lastDigInp, 33);
}

struct DacCase {
    int16_t dac;
    float volts;
    Bytes wire;
    uint16_t count;
};

class AnalogOutput : public CommandsTest, public ::testing::WithParamInterface<DacCase> {};

TEST_P(AnalogOutput, CountBytesAndOutputSelect) {
    const DacCase& c = GetParam();
    // The output not under test holds 3 V, so a count taken from the wrong field would show.
    rec.dac1volts = c.dac == 1 ? c.volts : 3.0f;
    rec.dac2volts = c.dac == 2 ? c.volts : 3.0f;
    EXPECT_EQ(lib.ChangeAnalogOutput(c.dac), 0);
    EXPECT_EQ(sentBytes(c.wire.size()), c.wire);
    EXPECT_EQ(sim().state().dacCounts[c.dac - 1], c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Volts, AnalogOutput,
    ::testing::Values(DacCase{1, 1.0f, concat({packet(8, 0xCC), packet(9, 0x0C)}), 3276},
                      DacCase{2, 2.5f, concat({packet(8, 0xFF), packet(9, 0x9F)}), 8191},
                      DacCase{1, 5.0f, concat({packet(8, 0xFF), packet(9, 0x3F)}), 16383},
                      DacCase{2, 5.0f, concat({packet(8, 0xFF), packet(9, 0xBF)}), 16383},
                      DacCase{1, 5.1f, concat({packet(8, 0xFF), packet(9, 0x3F)}), 16383},
                      DacCase{1, 0.0f, concat({packet(8, 0x01), packet(9, 0x00)}), 1},
                      DacCase{2, -1.0f, concat({packet(8, 0x01), packet(9, 0x80)}), 1}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so a negative voltage is
        // spelled out: dac2_minus1000mV.
        const int millivolts = static_cast<int>(info.param.volts * 1000.0f);
        return "dac" + std::to_string(info.param.dac) + "_" +
               (millivolts < 0 ? "minus" + std::to_string(-millivolts)
                               : std::to_string(millivolts)) +
               "mV";
    });

TEST_F(CommandsTest, AnalogOutputSelectorMustBeOneOrTwo) {
    EXPECT_EQ(lib.ChangeAnalogOutput(3), 1);
    EXPECT_EQ(lib.ChangeAnalogOutput(0), 1);
    EXPECT_TRUE(sim().hostBytes().empty());
}

TEST_F(CommandsTest, VersionExchange) {
    sim().setVersion(0x2A);
    // 417 does not fit in a byte, so it can't be mistaken for a version that was read.
    rec.version = 417;
    EXPECT_EQ(lib.GetVer(), 0);
    EXPECT_EQ(rec.version, 0x2A);
    EXPECT_EQ(sim().hostBytes(), packet(134, 1));
    EXPECT_EQ(sim().simBytes(), (Bytes{134, 0x2A}));

    rec.version = 417;
    sim().setCutReply(134, 0);
    EXPECT_EQ(lib.GetVer(), 3);
    sim().setCutReply(134, 1);
    EXPECT_EQ(lib.GetVer(), 1);
    sim().clearFaults();
    // Last, as the version byte of a wrongly echoed reply stays unread.
    sim().setWrongFirstByte(134, 133);
    EXPECT_EQ(lib.GetVer(), 2);
    EXPECT_EQ(rec.version, 417);
}

// The first call settles whatever the sign-on left in the two sums, so the exact bytes can be
// predicted from here on.
TEST_F(CommandsTest, CheckByteCoversEverythingReceivedSinceTheLastCheck) {
    EXPECT_EQ(lib.GetCheckSum(), 0);
    sim().clearTrace();
    // Nothing received in between: only 135, 135 agrees.
    EXPECT_EQ(lib.GetCheckSum(), 0);
    EXPECT_EQ(sim().simBytes(), (Bytes{135, 135}));

    sim().clearTrace();
    // 332340 is 0x051234, sent low byte first. The reply sums to 129 + 52 + 18 + 5 = 204, and the
    // echo of 135 brings it to 339, which is 83 modulo 256.
    sim().setZeroCount(332340);
    ASSERT_EQ(lib.GetConversion(), 0);
    EXPECT_EQ(lib.GetCheckSum(), 0);
    EXPECT_EQ(sim().simBytes(), (Bytes{129, 0x34, 0x12, 0x05, 135, 83}));
}

TEST_F(CommandsTest, CheckByteFailures) {
    sim().setWrongFirstByte(135, 134);
    EXPECT_EQ(lib.GetCheckSum(), 2);
    sim().clearFaults();
    sim().setCutReply(135, 1);
    EXPECT_EQ(lib.GetCheckSum(), 3);
    sim().clearFaults();
    // Both sides restarted their sums at every exit: agreement again.
    EXPECT_EQ(lib.GetCheckSum(), 0);
}

TEST_F(CommandsTest, CheckByteDisagreesAfterBytesTheInstrumentDidNotCount) {
    ASSERT_EQ(lib.GetCheckSum(), 0);
    sim().clearTrace();
    // Line noise reaches the host but is no reply of the instrument's.
    sim().setGarbageRate(400.0);
    ASSERT_TRUE(
        sim().waitUntil([&] { return !packetsOf(Dir::SimToHost, "garbage").empty(); }, 3000));
    sim().setGarbageRate(0.0);
    // Summed after the rate is back at zero, so no further noise joins the trace behind the total.
    unsigned noise = 0;
    for (const Bytes& b : packetsOf(Dir::SimToHost, "garbage"))
        for (uint8_t x : b) noise += x;
    // The stop's drain reads the noise and the echo of 138 into the sum.
    EXPECT_EQ(lib.StopScanning(), 0);
    // The echo of 138 counts on both sides and cancels out, leaving the noise as the difference.
    // Noise such as 200 and 56 adds up to 256 and goes unnoticed, hence the case for 0.
    EXPECT_EQ(lib.GetCheckSum(), noise % 256 != 0 ? 1 : 0);
}

TEST_F(CommandsTest, ModeReloadSendsTwoPacketsAndRederivesTiming) {
    rec.adModeMid = 130;
    rec.subSample = 128;  // the timing derived afterwards gives rateReload 128
    EXPECT_EQ(lib.SendADMode(), 0);
    // The last packet still carries the reload value 96; 128 is derived after the exchange and
    // shows up in rec alone.
    EXPECT_EQ(sim().hostBytes(), concat({packet(132, 0), packet(0, 130), packet(2, 96)}));
    EXPECT_EQ(rec.modeRegMid, 130);
    EXPECT_EQ(rec.rateReload, 128);
    EXPECT_FLOAT_EQ(rec.convRate, 150.0f);
    EXPECT_EQ(sim().state().modeRegMid, 130);
}

// echoIndex counts from 0 and names the echoed byte to replace by echoValue; -1 leaves the echo
// intact.
struct ModeCase {
    int16_t modeRegHi;
    int echoIndex;
    int echoValue;
    int16_t status;
};

class ModeEcho : public CommandsTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeEcho, FirstByteIsComparedInItsLowFiveBits) {
    rec.modeRegHi = GetParam().modeRegHi;
    sim().setModeEchoFault(GetParam().echoIndex, static_cast<uint8_t>(GetParam().echoValue));
    EXPECT_EQ(lib.SendADMode(), GetParam().status);
}

// 0x21 and 0xE1 both have 1 in their low five bits and agree; 0x22 has 2 and is refused with
// status 1.
INSTANTIATE_TEST_SUITE_P(Echoes, ModeEcho,
                         ::testing::Values(ModeCase{0x21, -1, 0, 0}, ModeCase{0x21, 0, 0xE1, 0},
                                           ModeCase{0x21, 0, 0x22, 1}, ModeCase{0, 1, 127, 1},
                                           ModeCase{0, 2, 3, 1}),
                         [](const auto& info) {
                             return "hi" + std::to_string(info.param.modeRegHi) + "_byte" +
                                    std::to_string(info.param.echoIndex + 1) + "_" +
                                    std::to_string(info.param.echoValue);
                         });

// Status 2 is a mode echo cut short, 3 a wrong echo of 132, and 4 no echo of 132 at all.
TEST_F(CommandsTest, ModeReloadFailures) {
    sim().setCutReply(q417sim::kReplyModeEcho, 2);
    EXPECT_EQ(lib.SendADMode(), 2);
    sim().clearFaults();
    sim().setWrongFirstByte(132, 131);
    rec.adModeMid = 140;
    rec.modeRegMid = 128;
    EXPECT_EQ(lib.SendADMode(), 3);
    EXPECT_EQ(rec.modeRegMid, 128);  // not copied before the echo of 132
    sim().clearFaults();
    sim().setCutReply(132, 0);
    EXPECT_EQ(lib.SendADMode(), 4);
}

// A lone 0 is the sync request, so the test bytes run from 2 to 255 and then go on at 1. The 255
// values repeat after 255 calls, which is why call 256 sends 2 again.
TEST_F(CommandsTest, EchoTestSequenceSkipsZero) {
    rec.echoCount = 0;
    std::vector<uint8_t> sent;
    for (int i = 0; i < 256; ++i) {
        // Cleared on each round so that the trace holds just the one byte of this call.
        sim().clearTrace();
        ASSERT_EQ(lib.EchoTest(), 0) << i;
        const Bytes host = sim().hostBytes();
        ASSERT_EQ(host.size(), 1u);
        sent.push_back(host[0]);
    }
    EXPECT_EQ(sent[0], 2);
    EXPECT_EQ(sent[1], 3);
    EXPECT_EQ(sent[253], 255);
    EXPECT_EQ(sent[254], 1);
    EXPECT_EQ(sent[255], 2);
    EXPECT_EQ(rec.echoCount, 256);
}

TEST_F(CommandsTest, EchoTestFailuresStillAdvanceTheSequence) {
    rec.echoCount = 5;
    sim().setWrongFirstByte(q417sim::kReplyEchoTest, 9);
    EXPECT_EQ(lib.EchoTest(), 1);
    sim().clearFaults();
    sim().setCutReply(q417sim::kReplyEchoTest, 0);
    EXPECT_EQ(lib.EchoTest(), 2);
    sim().clearFaults();
    EXPECT_EQ(lib.EchoTest(), 0);
    // The echo that never came is fenced off with the lone byte 0x55 before
    // the next test; the test bytes themselves run on unbroken.
    EXPECT_EQ(sim().hostBytes(), (Bytes{2, 3, 0x55, 4}));
    // Only the test that succeeded is counted, 5 to 6, while all three used up a byte. The byte
    // sequence does not follow echoCount: it began at 2 although the count stood at 5.
    EXPECT_EQ(rec.echoCount, 6);
}

}  // namespace
}  // namespace q417test
