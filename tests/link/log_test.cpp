/*
 * Checks the text the library writes to debug.txt, byte for byte where it is fixed. Every test
 * moves into its own temporary directory and registers a record with known values, then opens the
 * log at some level, makes library calls and reads the file back. The log has to be closed before
 * its contents are compared, and the state is reset before the directory goes. The port tests run
 * over a pseudo-terminal and show which calls leave a trace at which level.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "link_internal.h"
#include "pty_pair.h"

namespace {

// Each test runs in a fresh directory, since debug.txt lands in the current one.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/q417-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        // These values come back in kDump, so a change here needs the same change there.
        record_.comPort = 0;
        record_.scanInterval = 1.0;
        record_.modeRegMid = 128;
        record_.modeRegLo = 2;
        record_.pollChan = 7;
        record_.subSample = 160;
        record_.scanChan = 7;
        record_.lastDigInp = 255;
        record_.version = 417;
        record_.dac1volts = 1.0f;
        record_.dac2volts = 2.5f;
        record_.inQueueSize = 32767;
        record_.wordCnt = 3;
        SetPtrs(&record_, 0, nullptr);
    }
    void TearDown() override {
        q417::reset_link_state();  // closes the log before its folder goes
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    // A missing file also reads as an empty string. Where that difference matters, tests call
    // exists() as well.
    std::string contents() const {
        std::ifstream in(dir_ / "debug.txt", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool exists() const { return std::filesystem::exists(dir_ / "debug.txt"); }

    std::filesystem::path dir_, old_;
    DeviceParams record_{};
};

// What DumpParams writes for the record filled in SetUp. Fields not set there print as 0, and
// floating-point values carry six decimals, so 2.5 appears as 2.500000.
const char kDump[] =
    "entering SignOn\n"
    "\nmodeRegHi: 0\nmodeRegMid: 128\nmodeRegLo: 2\npollChan: 7\nsubSample: 160\ndivideBy: "
    "0\ndacEnable: 0\ncomPort: 0\nscanInterval: 1.000000\nnumChannels: 0\ntScan: 0\nscanChan: "
    "7\nlastDigInp: 255\nversion: 417\ndac1volts: 1.000000\ndac2volts: 2.500000\n\n";

TEST_F(LogTest, LevelsSetTheFlags) {
    struct Case {
        uint8_t start, level, flags;
        bool fileExpected;
    };
    // Level 1 gives flags 1 and level 2 gives flags 3. Higher levels leave the flags as they were,
    // as with 7 on a start value of 1, yet still create the file.
    const Case cases[] = {
        {0, 1, 1, true}, {0, 2, 3, true}, {0, 3, 0, true}, {1, 7, 1, true}, {3, 255, 3, true}};
    for (const Case& c : cases) {
        // Closing and deleting first makes the existence check speak for this case alone, not for
        // a file left by the one before.
        q417::log_shutdown();
        std::filesystem::remove(dir_ / "debug.txt");
        q417::state.dbgFlags = c.start;
        q417::log_open(c.level);
        EXPECT_EQ(q417::state.dbgFlags, c.flags) << int(c.level);
        EXPECT_EQ(exists(), c.fileExpected);
    }
    q417::log_shutdown();
    std::filesystem::remove(dir_ / "debug.txt");
    // Level 0 is the one level here that creates no file.
    q417::log_open(0);
    EXPECT_FALSE(exists());
    EXPECT_FALSE(q417::log_on());
}

TEST_F(LogTest, DumpAndMessagesAreWrittenExactly) {
    {
        // Opening the log must empty an existing file; appended output would fail the exact
        // comparison below.
        std::ofstream old(dir_ / "debug.txt");
        old << "stale text from an earlier run";
    }
    q417::log_open(1);
    q417::DumpParams();
    q417::log_msg("\n#############\nEntering StartScanning \n##############\n ");
    q417::log_msg("DacToSet: %d,  NewCount: %f\n", 1, 3276.0);
    q417::log_close();
    EXPECT_EQ(contents(), std::string(kDump) +
                              "\n#############\nEntering StartScanning \n##############\n "
                              "DacToSet: 1,  NewCount: 3276.000000\n");
    // log_close clears the flags too, so later messages are dropped instead of reaching a closed
    // file.
    EXPECT_EQ(q417::state.dbgFlags, 0);
    // Once closed, nothing more is written and closing again does nothing.
    q417::log_msg("late");
    q417::DumpParams();
    q417::log_close();
    EXPECT_EQ(contents().find("late"), std::string::npos);
}

TEST_F(LogTest, FlagsWithoutAFileWriteNothing) {
    q417::log_open(3);  // file created, flags stay 0
    q417::log_msg("hidden");
    q417::DumpParams();
    q417::log_shutdown();
    EXPECT_TRUE(exists());
    EXPECT_EQ(contents(), "");
}

TEST_F(LogTest, LongMessagesStopAtTheBufferEnd) {
    q417::log_open(1);
    const std::string huge(5000, 'x');
    q417::log_msg("%s", huge.c_str());
    q417::log_close();
    // The message is cut to the buffer size less one, which leaves room for the terminator. The
    // rest is lost, not written in a second piece.
    EXPECT_EQ(contents(), std::string(q417::kDbgBufSize - 1, 'x'));
}

TEST_F(LogTest, FailedOpenIsLogged) {
    SetPortDevice(0, (dir_ / "missing").c_str());
    q417::log_open(1);
    EXPECT_EQ(q417::open_port(), 1);
    q417::log_close();
    // The message counts ports from one, so index 0 shows as COM 1. Code 2 is ENOENT, since the
    // path does not exist.
    EXPECT_EQ(contents(), "COM: 1 not opened\n error code: 2");
    SetPortDevice(0, nullptr);
}

TEST_F(LogTest, PortSetUpWaitsAndSendsAreTraced) {
    q417test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SetPortDevice(0, pty.slavePath().c_str());
    q417::log_open(1);
    ASSERT_EQ(q417::open_port(), 0);
    ASSERT_EQ(q417::send_byte(0), 0);  // nothing held, queues empty: no status lines
    pty.write({7, 9});
    // Three bytes are asked for and two sent, so the wait runs out and writes both its timeout
    // line and the partial count.
    EXPECT_EQ(q417::wait_char(3, 150.0f), 1);
    q417::log_close();
    const std::string text = contents();
    const std::string opened =
        "COM opened\n"
        "\nCOMMPROP struct --\nwPacketLength: 0\ndwMaxTxQueue: 1000\ndwMaxRxQueue: "
        "1000\ndwSettableParams: 7F\ndwCurrentTxQueue: 1000\ndwCurrentRxQueue: "
        "1000\ndcb.fAbortOnError: 0\ndcb.StopBits: 0\n\n"
        "\nDCB struct --\ndcb.fBinary: 1\ndcb.fParity: 0\ndcb.fOutxCtsFlow: 0\ndcb.fOutxDsrFlow: "
        "0\ndcb.fDtrControl: 1\ndcb.fDsrSensitivity: 0\ndcb.fTXContinueOnXoff: 1\ndcb.fOutX: "
        "0\ndcb.fInX: 0\ndcb.fErrorChar: 0\ndcb.fNull: 0\ndcb.fRtsControl: 0\ndcb.fAbortOnError: "
        "0\ndcb.fRtsControl: 0\n\n";
    ASSERT_EQ(text.substr(0, opened.size()), opened);
    const std::string rest = text.substr(opened.size());
    // The number of wake-ups varies; everything else is fixed.
    const std::string head =
        "in wait_char(...), milliseconds: 150.000000\n"
        "in wait_char(...) TimedOut, RecTries: ";
    const std::string tail = ".000000\nin wait_char(...) received: 2, cbuf[0]: 7\n";
    // The text between head and tail must hold at least one character. Without this check the
    // length subtractions below could wrap around.
    ASSERT_GT(rest.size(), head.size() + tail.size()) << rest;
    EXPECT_EQ(rest.substr(0, head.size()), head);
    EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail);
    // What remains is the number of tries, which depends on timing, so it is checked only for
    // being digits.
    const std::string tries = rest.substr(head.size(), rest.size() - head.size() - tail.size());
    EXPECT_FALSE(tries.empty());
    EXPECT_EQ(tries.find_first_not_of("0123456789"), std::string::npos) << rest;
    q417::close_port();
    SetPortDevice(0, nullptr);
}

TEST_F(LogTest, PortTraceFollowsEverySingleByte) {
    q417test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SetPortDevice(0, pty.slavePath().c_str());
    ASSERT_EQ(q417::open_port(), 0);
    // The log is opened after the port, which keeps the set-up text out of the file. Only the two
    // single bytes then leave a line each.
    q417::log_open(2);
    ASSERT_EQ(q417::send_byte(136), 0);
    ASSERT_EQ(q417::send_byte(0), 0);
    ASSERT_EQ(q417::send_packet(1, 0x70), 0);  // packets add no status line
    q417::log_close();
    EXPECT_EQ(contents(),
              "portStat.cbOutQue: 0, portStat.fTxim: 0\nportStat.cbOutQue: 0, portStat.fTxim: 0\n");
    q417::close_port();
    SetPortDevice(0, nullptr);
}

TEST_F(LogTest, WaitingInputShowsInTheSendStatusLines) {
    q417test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SetPortDevice(0, pty.slavePath().c_str());
    ASSERT_EQ(q417::open_port(), 0);
    pty.write({3, 3});
    q417::port_wait_readable(q417::state.portHandles[0], 2000);
    // The input must already be counted before the log opens and the byte is sent, because the
    // status line appears only when bytes are waiting.
    do {
        q417::poll_port();
    } while (q417::state.portStat.cbInQue == 0);
    q417::log_open(1);
    ASSERT_EQ(q417::send_byte(0), 0);
    q417::log_close();
    EXPECT_EQ(contents(), "got cbInQue\n");
    q417::close_port();
    SetPortDevice(0, nullptr);
}

TEST_F(LogTest, NoPortMeansStatusRequestsFail) {
    q417::log_open(1);
    q417::poll_port();
    q417::log_close();
    // With no port open the status request fails with 9, which is EBADF.
    EXPECT_EQ(contents(), "ClearCommError((...) failed. ErrVal: 9 \n");
}

}  // namespace
