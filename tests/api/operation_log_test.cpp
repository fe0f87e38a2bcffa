// The diagnostic log as the operations write it: opening levels, the record
// dump, the port-trace lines and the closing of the log at a failed sign-on.
#include "lib_fixture.h"

namespace q417test {
namespace {

// Adds nothing to the fixture, so these tests run with its own simulator options rather than
// overrides like those of the line tests.
class LogTest : public ApiTest {};

// The whole record as one dump prints it, with the fixture's values. Each dump opens with
// "entering SignOn", even one written by another operation, so counting that line counts dumps. A
// changed default in the record has to be changed here too.
const std::string kDump =
    "entering SignOn\n"
    "\nmodeRegHi: 0\nmodeRegMid: 128\nmodeRegLo: 2\npollChan: 7\nsubSample: 160\n"
    "divideBy: 0\ndacEnable: 0\ncomPort: 0\nscanInterval: 1.000000\nnumChannels: 1\n"
    "tScan: 0\nscanChan: 7\nlastDigInp: 255\nversion: 417\ndac1volts: 0.000000\n"
    "dac2volts: 0.000000\n\n";

// Both numbers belong to the match: comparing the count of this full line with the count of its
// first words shows whether any trace line reported something other than zero.
const char kTraceLine[] = "portStat.cbOutQue: 0, portStat.fTxim: 0\n";

TEST_F(LogTest, LevelZeroCreatesNoFile) {
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    ASSERT_TRUE(lib.unload());
    EXPECT_FALSE(debugExists());
}

TEST_F(LogTest, LevelOneEmptiesTheFileAndStartsWithTheDump) {
    {
        // The inner block closes this stream before the sign-on, so the old text is on disk when
        // the library opens the file.
        std::ofstream old(debugPath());
        old << "left over from an earlier run\n";
    }
    ASSERT_EQ(lib.SignOn(0, 1), 0);
    ASSERT_TRUE(lib.unload());  // the unload hook closes the log
    const std::string text = debugText();
    // Searching backwards from position 0 can only match at 0, so this is a "starts with" test
    // that does not scan the rest of the text.
    ASSERT_EQ(text.rfind(kDump + "COM opened\n", 0), 0u) << text.substr(0, 600);
    EXPECT_EQ(text.find("left over"), std::string::npos);
    EXPECT_EQ(text.find("portStat.cbOutQue"), std::string::npos);
    // One dump at the start and one after the mode load.
    EXPECT_EQ(count_of(text, "entering SignOn\n"), 2u);
    EXPECT_NE(text.find("\nCOMMPROP struct --\n"), std::string::npos);
    EXPECT_NE(text.find("in wait_char(...), milliseconds: 500.000000\n"), std::string::npos);
    // Mode echo: 3 x EchoTime, in single precision.
    EXPECT_NE(text.find("in wait_char(...), milliseconds: 3100.000000\n"), std::string::npos);
    // Polled conversions: WaitTime x 1.5 x 4.
    EXPECT_NE(text.find("in wait_char(...), milliseconds: 1880.000000\n"), std::string::npos);
    EXPECT_NE(text.find("\nEntering GetVoltage()\nGetVoltage()-> ChanChgFlg is NOT SET "),
              std::string::npos);
}

TEST_F(LogTest, LevelTwoTracesThePortAfterEverySingleByte) {
    ASSERT_EQ(lib.SignOn(0, 2), 0);
    ASSERT_TRUE(lib.unload());
    const std::string text = debugText();
    // Single bytes of a first-try sign-on: the sync 0, 136, the speed code
    // and the 0 before the mode load. Packets add no trace line.
    EXPECT_EQ(count_of(text, kTraceLine), 4u) << text;
    // The same number as the full lines above, so no trace line showed a nonzero queue or flag.
    EXPECT_EQ(count_of(text, "portStat.cbOutQue"), 4u);
    EXPECT_EQ(text.rfind(kDump, 0), 0u);
}

// Level 0 makes no file at all; level 3 makes one and leaves it empty, through a sign-on and a
// successful reading alike.
TEST_F(LogTest, OtherLevelsCreateAnEmptyFileAndWriteNothing) {
    ASSERT_EQ(lib.SignOn(0, 3), 0);
    EXPECT_EQ(lib.GetConversion(), 0);
    ASSERT_TRUE(lib.unload());
    ASSERT_TRUE(debugExists());
    EXPECT_EQ(debugText(), "");
}

TEST_F(LogTest, FailedSignOnEndsWithADumpAndClosesTheLog) {
    sim().setNeverSync(true);
    ASSERT_EQ(lib.SignOn(0, 1), 1);
    const std::string text = debugText();  // closed, so complete on disk
    // Without this check a shorter text would make the unsigned subtraction below wrap round, and
    // substr would throw instead of the test failing plainly.
    ASSERT_GE(text.size(), kDump.size());
    EXPECT_EQ(text.substr(text.size() - kDump.size()), kDump);
    EXPECT_EQ(text.rfind(kDump, 0), 0u);

    // The log is off: nothing is written by later operations.
    sim().setNeverSync(false);
    // The instrument would synchronise again by now, but the failed sign-on still makes GetVer and
    // GetConversion fail. ChangeAnalogOutput returns 0 all the same.
    EXPECT_EQ(lib.GetVer(), 3);
    EXPECT_EQ(lib.ChangeAnalogOutput(1), 0);
    EXPECT_EQ(lib.GetConversion(), 1);
    ASSERT_TRUE(lib.unload());
    EXPECT_EQ(debugText(), text);
}

TEST_F(LogTest, AfterAFailedSignOnOnlyANonzeroLevelReopensTheLog) {
    // Leaves the speed code without a single reply byte, so this sign-on fails at a later step
    // than one that never synchronises.
    sim().setCutReply(q417sim::kReplySpeedCode, 0);
    ASSERT_EQ(lib.SignOn(0, 1), 1);
    const std::string failed = debugText();
    sim().clearFaults();
    ASSERT_EQ(lib.SignOn(0, 0), 0);  // succeeds, but the log stays off
    EXPECT_EQ(debugText(), failed);
    ASSERT_EQ(lib.SignOn(0, 1), 0);
    ASSERT_TRUE(lib.unload());
    const std::string text = debugText();
    EXPECT_EQ(text.rfind(kDump + "COM opened\n", 0), 0u);
    // One opening and two dumps are what a single good sign-on writes: the reopening emptied the
    // file, and the text of the failed attempt is gone.
    EXPECT_EQ(count_of(text, "COM opened\n"), 1u);
    EXPECT_EQ(count_of(text, "entering SignOn\n"), 2u);
}

TEST_F(LogTest, SecondSignOnWithLevelTwoStartsAFreshFile) {
    ASSERT_EQ(lib.SignOn(0, 1), 0);
    ASSERT_EQ(lib.SignOn(0, 2), 0);
    ASSERT_TRUE(lib.unload());
    const std::string text = debugText();
    // Two sign-ons but one opening line: the nonzero level emptied the log that was still open,
    // and the four trace lines come from the second sign-on alone.
    EXPECT_EQ(count_of(text, "COM opened\n"), 1u);
    EXPECT_EQ(count_of(text, kTraceLine), 4u);
    EXPECT_EQ(text.rfind(kDump, 0), 0u);
}

TEST_F(LogTest, LevelZeroKeepsAnOpenLog) {
    ASSERT_EQ(lib.SignOn(0, 1), 0);
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    ASSERT_TRUE(lib.unload());
    // Both openings are in the file, so level 0 neither closed the log nor emptied it.
    EXPECT_EQ(count_of(debugText(), "COM opened\n"), 2u);
}

TEST_F(LogTest, AnalogOutputWritesItsValuesAndADump) {
    signOn(1);
    rec.dac1volts = 1.0f;
    ASSERT_EQ(lib.ChangeAnalogOutput(1), 0);
    rec.dac2volts = 5.1f;
    ASSERT_EQ(lib.ChangeAnalogOutput(3), 1);
    ASSERT_TRUE(lib.unload());
    const std::string text = debugText();
    const std::string dump1 =
        "entering SignOn\n"
        "\nmodeRegHi: 0\nmodeRegMid: 128\nmodeRegLo: 2\npollChan: 7\nsubSample: 160\n"
        "divideBy: 0\ndacEnable: 0\ncomPort: 0\nscanInterval: 1.000000\nnumChannels: 1\n"
        "tScan: 0\nscanChan: 7\nlastDigInp: 255\nversion: 417\ndac1volts: 1.000000\n"
        "dac2volts: 0.000000\n\n";
    // Differs from the first dump only in dac2volts: the refused 5.1 stays in the record as the
    // caller set it.
    const std::string dump2 =
        "entering SignOn\n"
        "\nmodeRegHi: 0\nmodeRegMid: 128\nmodeRegLo: 2\npollChan: 7\nsubSample: 160\n"
        "divideBy: 0\ndacEnable: 0\ncomPort: 0\nscanInterval: 1.000000\nnumChannels: 1\n"
        "tScan: 0\nscanChan: 7\nlastDigInp: 255\nversion: 417\ndac1volts: 1.000000\n"
        "dac2volts: 5.100000\n\n";
    // 3276 is 12 x 256 + 204, hence the bytes C and CC in hexadecimal. The second call returns 1
    // and has no byte lines after its count, yet it still writes its dump.
    const std::string expected = "DacToSet: 1,  NewCount: 3276.000000\nLowByte: CC\nHighByte: C\n" +
                                 dump1 + "DacToSet: 3,  NewCount: 16710.000000\n" + dump2;
    ASSERT_GE(text.size(), expected.size());
    // The sign-on's own text comes first, so only the end is compared. This also shows that the
    // unload adds nothing after the last dump.
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

TEST_F(LogTest, StartScanningBannerAndOutcome) {
    signOn(1);
    rec.scanInterval = 0.0;  // settle for one second only
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    ASSERT_TRUE(lib.unload());
    const std::string text = debugText();
    // 1033.333374 is 1033 1/3 as single precision holds it; computed in double precision it would
    // print as 1033.333333 and the comparison would fail.
    const std::string expected =
        "\n#############\nEntering StartScanning \n##############\n "
        "in wait_char(...), milliseconds: 1033.333374\n"
        "\nStartScanning()-> no error. returning 0 ";
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

TEST_F(LogTest, PolledReadingFailuresNameTheirCause) {
    signOn(1);
    // A reply cut after the echo and one data byte times out after the echo.
    sim().setCutReply(129, 2);
    EXPECT_EQ(lib.GetConversion(), 1);
    // A wrong echo.
    sim().setCutReply(129, -1);
    sim().setWrongFirstByte(129, 128);
    EXPECT_EQ(lib.GetConversion(), 1);
    ASSERT_TRUE(lib.unload());
    const std::string text = debugText();
    // WaitTime is about 313.33 ms, so WaitTime x 1.5 is 470, and a wordCnt of 3 gives 4 x 470 =
    // 1880.
    EXPECT_NE(text.find("WaitTime exceeded in GetSubConversion. (Q417->wordCnt+1)*(WaitTime * "
                        "1.5): 1880.000000\n"),
              std::string::npos);
    // Two bytes arrived, and the first is the right echo: 81 is hexadecimal for 129.
    EXPECT_NE(text.find("in wait_char(...) received: 2, cbuf[0]: 81\n"), std::string::npos);
    // The token printed is the byte that came back, 128, not the 129 that was sent.
    EXPECT_NE(text.find("command token echoed wrong! Token: 128\n"), std::string::npos);
}

TEST_F(LogTest, NoReplyAtAllShowsTheEarlierEcho) {
    signOn(1);
    sim().setSilent(true);
    EXPECT_EQ(lib.GetConversion(), 1);
    ASSERT_TRUE(lib.unload());
    const std::string text = debugText();
    // cbuf[0] still holds the echo of the last good reply.
    const std::string expected =
        "in wait_char(...) received: 0, cbuf[0]: 81\n"
        "command token echoed wrong! Token: 129\n";
    // The message prints the first buffer byte even when nothing was received, so it can name the
    // right token, 129, as echoed wrong. The count of 0 in the line before tells the two cases
    // apart.
    EXPECT_NE(text.find(expected), std::string::npos) << text.substr(text.size() - 400);
    EXPECT_STREQ(advice, "Consider lowering BAUD rate");
}

TEST_F(LogTest, ScanReadingLinesInTheSteadyState) {
    signOn(1);
    // With pollMode at 0, GetVoltage reads through GetOneScan instead of a polled conversion. No
    // scan is started here, and the silent instrument sends nothing: 0 bytes against the 3 of a
    // one-channel record.
    rec.pollMode = 0;
    rec.scanInterval = 0.0;
    rec.ChanChgFlg = 0;
    sim().setSilent(true);
    EXPECT_EQ(lib.GetVoltage(), 1);
    ASSERT_TRUE(lib.unload());
    const std::string text = debugText();
    const std::string expected =
        "\nEntering GetVoltage()\nGetVoltage()-> ChanChgFlg is NOT SET \n Entering GetOneScan()"
        "\nGetOneScan()-> Received(0) < ScanWords(3)\nGetVoltage()-> ScanError !=0 RETURNING "
        "ERROR ";
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

TEST_F(LogTest, QueueCountWithoutAPortLogsTheFailedStatusRequest) {
    signOn(1);
    // Closing the port leaves the log open, or the line expected below could not be written.
    lib.CloseDevice();
    EXPECT_EQ(lib.GetNumScansInBuffer(), -1);
    ASSERT_TRUE(lib.unload());
    const std::string text = debugText();
    // 9 is EBADF on Linux, the error for a descriptor that is not open. The doubled bracket is
    // part of the text the library writes.
    const std::string expected = "ClearCommError((...) failed. ErrVal: 9 \n";
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected)
        << text.substr(text.size() - std::min<size_t>(text.size(), 300));
}

}  // namespace
}  // namespace q417test
