// The failure report of a sign-on (GetLastFailure): which step failed, on
// which device, and the system's reason, for each way a first contact fails.
#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <regex>

#include "lib_fixture.h"

namespace q417test {
namespace {

// Provokes first contacts that fail at a chosen step and checks the text and error code that
// GetLastFailure then gives. A table-driven test arranges one fault per case, signs on, and
// matches the whole report against a pattern. The plain tests cover what a table row can't: a lock
// held elsewhere, clearing of the report, small or absent buffers, and the unchanged log. The
// order is the same throughout: arrange the fault, call SignOn, then read the report, which
// describes the latest sign-on.
class FailureTest : public ApiTest {
  protected:
    // The report as text, and its system error code.
    std::string report(int32_t* code = nullptr) {
        char text[512];
        // Filling with a non-zero byte makes the terminator check below mean something: a zero
        // found there was written by the call, not left over in the buffer.
        std::memset(text, 'x', sizeof text);
        const int32_t c = lib.GetLastFailure(text, sizeof text);
        if (code != nullptr) *code = c;
        EXPECT_NE(std::memchr(text, '\0', sizeof text), nullptr);
        return text;
    }
};

struct FailureCase {
    const char* name;
    // Runs after the fixture's set-up and before SignOn, so it can either redirect port 0 to
    // another path or bend the instrument's replies.
    std::function<void(Library&, const std::string& dir, q417sim::VirtualInstrument&)> arrange;
    int16_t status;
    int32_t code;
    // Used as a regular expression, so literal parentheses need escaping; "<dir>" is replaced as
    // well, by the test's directory.
    const char* pattern;  // the whole text; "<pts>" stands for the sim's terminal
};

// Kept apart from FailureTest so that the TEST_F tests below run once each and need no parameter.
class SignOnFailure : public FailureTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SignOnFailure, SaysWhichStepFailedOnWhichDeviceAndWhy) {
    const FailureCase& c = GetParam();
    c.arrange(lib, dir_, sim());
    EXPECT_EQ(lib.SignOn(0, 0), c.status);
    int32_t code = -1;
    const std::string text = report(&code);
    EXPECT_EQ(code, c.code) << text;
    std::string pattern = c.pattern;
    const std::string pts = sim().slavePath();
    // The search restarts from the beginning after each replacement, which ends only because the
    // inserted path doesn't itself contain the placeholder.
    for (size_t at = pattern.find("<pts>"); at != std::string::npos; at = pattern.find("<pts>"))
        pattern.replace(at, 5, pts);
    for (size_t at = pattern.find("<dir>"); at != std::string::npos; at = pattern.find("<dir>"))
        pattern.replace(at, 5, dir_);
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text << "\n  vs " << pattern;
}

// Each name becomes the test's suffix, so it must be unique and made of characters allowed in a
// test name. Status 1 covers the steps from open to mode, 4 the calibration; the code is non-zero
// only for the open cases, where errno has a reason to give.
INSTANTIATE_TEST_SUITE_P(
    Steps, SignOnFailure,
    ::testing::Values(
        FailureCase{"MissingDevice",
                    [](Library& lib, const std::string& dir, q417sim::VirtualInstrument&) {
                        lib.SetPortDevice(0, (dir + "/ttyUSB9").c_str());
                    },
                    1, ENOENT, "open <dir>/ttyUSB9: No such file or directory"},
        FailureCase{"DanglingComLink",
                    [](Library& lib, const std::string& dir, q417sim::VirtualInstrument&) {
                        // With no device set, the sign-on falls back to COM1 in the working
                        // directory. The link exists but its target doesn't, so the report has to
                        // show both names.
                        lib.SetPortDevice(0, nullptr);
                        ASSERT_EQ(symlink((dir + "/gone").c_str(), "COM1"), 0);
                    },
                    1, ENOENT, "open COM1 -> <dir>/gone: No such file or directory"},
        FailureCase{"NotASerialDevice",
                    [](Library& lib, const std::string& dir, q417sim::VirtualInstrument&) {
                        // The temporary stream closes at the end of this statement, so the file is
                        // complete before the sign-on opens it. It exists, so the failure comes
                        // from the terminal check and not from a missing path.
                        std::ofstream(dir + "/plain") << "not a tty";
                        lib.SetPortDevice(0, (dir + "/plain").c_str());
                    },
                    1, ENOTTY, "open <dir>/plain: Not a serial device \\(not a terminal\\)"},
        FailureCase{"SilentInstrument",
                    [](Library&, const std::string&, q417sim::VirtualInstrument& sim) {
                        sim.setSilent(true);
                    },
                    1, 0, "sync <pts>: no answer to the wake-up byte in 10 tries"},
        FailureCase{"NoSpeedEcho",
                    [](Library&, const std::string&, q417sim::VirtualInstrument& sim) {
                        // 900 ms is well past the 500 ms wait, so the echo counts as missing
                        // although the instrument does send it.
                        sim.setReplyDelay(q417sim::kReplySpeedCode, 900);
                    },
                    1, 0, "speed <pts>: no echo of the speed code within 500 ms"},
        FailureCase{"WrongSpeedEcho",
                    [](Library&, const std::string&, q417sim::VirtualInstrument& sim) {
                        // One wrong echo for each of the 4 attempts in the expected text, so no
                        // attempt gets a good one.
                        sim.setWrongSpeedEchoes(4);
                    },
                    1, 0, "speed <pts>: the speed code 0 came back as [0-9]+ in 4 attempts"},
        FailureCase{"WrongModeEcho",
                    [](Library&, const std::string&, q417sim::VirtualInstrument& sim) {
                        // Byte 1 of the echo becomes 7 in place of 128, while its neighbours 0 and
                        // 2 stay right.
                        sim.setModeEchoFault(1, 7);
                    },
                    1, 0, "mode <pts>: mode echo 0 7 2, expected 0 128 2"},
        FailureCase{"NoModeEcho",
                    [](Library&, const std::string&, q417sim::VirtualInstrument& sim) {
                        sim.setCutReply(q417sim::kReplyModeEcho, 1);
                    },
                    1, 0, "mode <pts>: no mode echo \\(1 of 3 bytes\\)"},
        FailureCase{"CalibrationSpanTooSmall",
                    [](Library&, const std::string&, q417sim::VirtualInstrument& sim) {
                        sim.setCountsPerMv(0.1);  // 500 counts for 5000 mV
                    },
                    4, 0,
                    "calibration <pts>: the span between the zero and reference inputs is below "
                    "1000 counts"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(FailureTest, PortInUseByAnotherHolder) {
    // Another program holding the device: an open descriptor with the lock
    // every well-behaved serial program takes.
    const int holder = open(sim().slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // flock locks belong to the open file description, so this one conflicts with the library's
    // own open even within one process. LOCK_NB makes a lock already taken fail the test instead
    // of hanging it.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(lib.SignOn(0, 0), 1);
    int32_t code = 0;
    EXPECT_EQ(report(&code), "open " + sim().slavePath() + ": Device or resource busy");
    EXPECT_EQ(code, EBUSY);
    // Closing the only descriptor drops the lock; the sign-on that follows shows that the refused
    // attempt left nothing behind to block a retry.
    close(holder);
    EXPECT_EQ(lib.SignOn(0, 0), 0);
}

TEST_F(FailureTest, EmptyBeforeAnyFailureAndClearedByTheNextSignOn) {
    int32_t code = -1;
    EXPECT_EQ(report(&code), "");
    EXPECT_EQ(code, 0);
    sim().setSilent(true);
    ASSERT_EQ(lib.SignOn(0, 0), 1);
    // Only the text is checked: a silent instrument is reported with code 0, so the code can't
    // tell this failure from no failure.
    EXPECT_NE(report(), "");
    sim().setSilent(false);
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    EXPECT_EQ(report(&code), "");
    EXPECT_EQ(code, 0);
}

TEST_F(FailureTest, TextIsCutToTheCallersBufferAndNeverWrittenPastIt) {
    lib.SetPortDevice(0, (dir_ + "/absent").c_str());
    ASSERT_EQ(lib.SignOn(0, 0), 1);
    const std::string full = "open " + dir_ + "/absent: No such file or directory";

    char small[12];
    std::memset(small, '#', sizeof small);
    // Size 8 leaves room for 7 characters and the terminator at index 7, so index 8 is the first
    // byte that must keep its '#'. The error code comes back whole however short the text is cut.
    EXPECT_EQ(lib.GetLastFailure(small, 8), ENOENT);
    EXPECT_EQ(std::string(small), full.substr(0, 7));
    EXPECT_EQ(small[8], '#');  // beyond the size given: untouched

    char one = '#';
    // A size of 1 has room for the terminator alone.
    EXPECT_EQ(lib.GetLastFailure(&one, 1), ENOENT);
    EXPECT_EQ(one, '\0');
    char none = '#';
    // Zero and negative sizes write nothing, not even a terminator, yet still return the code.
    EXPECT_EQ(lib.GetLastFailure(&none, 0), ENOENT);
    EXPECT_EQ(lib.GetLastFailure(&none, -5), ENOENT);
    EXPECT_EQ(none, '#');
    // A null buffer is accepted even with a positive size, which lets a caller ask for the code
    // alone.
    EXPECT_EQ(lib.GetLastFailure(nullptr, 100), ENOENT);
    // Reading doesn't use the report up: after five cut or empty reads the full text is still
    // there.
    EXPECT_EQ(report(), full);
}

TEST_F(FailureTest, StatusRecordAndLogOfAFailedSignOnAreUnchanged) {
    // The report comes on top: the same failure reads the same in the
    // status, the record and debug.txt whether or not anyone asks for it.
    lib.SetPortDevice(0, (dir_ + "/absent").c_str());
    ASSERT_EQ(lib.SignOn(0, 1), 1);
    const std::string log = debugText();
    // Port 0 appears as COM 1 in the log, and 2 is the value of ENOENT.
    EXPECT_NE(log.find("COM: 1 not opened\n error code: 2"), std::string::npos) << log;
    // The device path belongs to the report only; the log must not gain it.
    EXPECT_EQ(log.find("absent"), std::string::npos);
    // The open failed, so the sign-on never reached the synchronisation step that counts tries.
    EXPECT_EQ(rec.syncTries, 0);
}

}  // namespace
}  // namespace q417test
