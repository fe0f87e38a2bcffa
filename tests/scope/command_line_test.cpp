// q417scope run as a script runs it: the exit status, the JSON line, the
// recording and the screenshot, and bad arguments refused before the port
// is touched.
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <set>

#include "child_process.h"
#include "scope_fixture.h"

namespace scope_test {
namespace {

// Runs the built program as a child process with its files in the fixture's temporary directory,
// so the tests see just what a script sees: status, output and files.
class ScopeProgramTest : public ScopeWindowTest {
  protected:
    // Runs q417scope with args to its end: the exit status.
    int runProgram(const std::vector<std::string>& args, int deadlineMs = 60000) {
        clitest::Spawn spawn;
        spawn.argv = {Q417SCOPE_PATH};
        spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
        // Relative names among the arguments, such as run.csv, land in the temporary directory,
        // where path() finds them.
        spawn.cwd = dir_.path().toStdString();
        spawn.stdoutFile = path("out.txt");
        spawn.stderrFile = path("err.txt");
        // Qt draws into memory with this platform, so no display is needed and screenshots still
        // work.
        spawn.env = {"QT_QPA_PLATFORM=offscreen"};
        clitest::ChildProcess child;
        // -2 is none of the statuses 0, 1 and 2 that the tests expect, so a program that did not
        // start cannot pass for one that ran.
        if (!child.start(spawn)) return -2;
        const int status = child.wait(deadlineMs);
        // Read only after the wait, when the program has written all it is going to write.
        out_ = clitest::read_file(spawn.stdoutFile);
        err_ = clitest::read_file(spawn.stderrFile);
        return status;
    }
    std::string path(const char* name) const {
        return dir_.filePath(QString::fromLatin1(name)).toStdString();
    }

    // Standard output and standard error of the latest run.
    std::string out_, err_;
};

TEST_F(ScopeProgramTest, BadArgumentsAreRefusedBeforeThePortIsTouched) {
    // The instrument is live and its port valid, so a bad argument that slipped through would show
    // as an opened port.
    startSim();
    const std::string port = sim_->slavePath();
    const std::vector<std::vector<std::string>> cases = {
        {"--port", port, "--baud", "1234", "--seconds", "1"},
        {"--port", port, "--channel", "5", "--seconds", "1"},
        {"--port", port, "--interval", "0", "--seconds", "1"},
        {"--port", port, "--interval", "0.0001", "--seconds", "1"},
        {"--port", port, "--seconds", "-2"},
        {"--port", port, "--seconds"},
        {"--port", port, "--stats"},
        {"--port", port, "--seconds", "1", "--record", "/nonexistent/folder/run.csv"},
        {"--port", port, "--seconds", "1", "--screenshot", "/nonexistent/folder/a.png"},
        {"--port", port, "--seconds", "1", "--record", "."},
        {"--port", port, "--unknown"},
        {"--seconds", "1"},
    };
    for (const auto& args : cases) {
        // Where the port comes first, the trace shows the option after it, such as --baud; a case
        // of two arguments shows its first.
        SCOPED_TRACE(args.size() > 2 ? args[2] : args[0]);
        EXPECT_EQ(runProgram(args), 2) << err_;
        EXPECT_NE(err_.find("usage: q417scope"), std::string::npos) << err_;
        EXPECT_EQ(out_, "");
    }
    // Checked once after the loop: the number of opens covers all the cases together.
    EXPECT_EQ(sim_->state().hostOpens, 0u);
}

// The arguments are well formed, so the status is 1 and not the 2 of a usage error. Although
// --stats is given, nothing goes to standard output, so a script never reads figures of a failed
// run.
TEST_F(ScopeProgramTest, AFailedSignOnExitsWithOneAndTheReason) {
    EXPECT_EQ(runProgram({"--port", "/nonexistent/q417tty", "--seconds", "1", "--stats"}), 1);
    EXPECT_NE(err_.find("open /nonexistent/q417tty"), std::string::npos) << err_;
    EXPECT_NE(err_.find("hint: no such device"), std::string::npos) << err_;
    EXPECT_EQ(out_, "");
}

TEST_F(ScopeProgramTest, ARunWritesItsStatisticsRecordingAndScreenshot) {
    q417sim::SimOptions sim;
    sim.signals[0] = q417sim::SignalSource::constant(2500.0);
    sim.signals[0].noiseMv = 0.2;
    startSim(sim);
    ASSERT_EQ(runProgram({"--port", sim_->slavePath(), "--seconds", "1.5", "--stats", "--record",
                          "run.csv", "--screenshot", "shot.png"}),
              0)
        << err_;
    // One JSON object on one line, with exactly these keys.
    ASSERT_EQ(std::count(out_.begin(), out_.end(), '\n'), 1) << out_;
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out_), &parse);
    ASSERT_EQ(parse.error, QJsonParseError::NoError) << out_;
    const QJsonObject json = doc.object();
    const QStringList keys = json.keys();
    // Compared as sets: a missing key fails as much as an extra one, while their order does not
    // matter.
    EXPECT_EQ(std::set<QString>(keys.begin(), keys.end()),
              (std::set<QString>{"count", "mean_mv", "min_mv", "max_mv", "pp_uv", "std_uv",
                                 "effective_bits", "noise_free_bits", "full_scale_mv"}));
    // 1.5 s at the default 1/60 s per record are 90 records.
    EXPECT_EQ(json.value(QStringLiteral("count")).toInt(), 90);
    EXPECT_NEAR(json.value(QStringLiteral("mean_mv")).toDouble(), 2500.0, 0.1);
    // The noise of 0.2 mV is 200 uV. On 6000 mV it gives log2(6000 / 0.2) = 14.9 bits, hence the
    // limit of 14 below.
    EXPECT_NEAR(json.value(QStringLiteral("std_uv")).toDouble(), 200.0, 50.0);
    EXPECT_GT(json.value(QStringLiteral("effective_bits")).toDouble(), 14.0);

    const std::vector<std::string> lines = clitest::lines_of(clitest::read_file(path("run.csv")));
    // Eight lines of metadata, the column names, then 90 rows; the names are therefore at index 8.
    ASSERT_EQ(lines.size(), 8u + 1 + 90);
    EXPECT_EQ(lines[8], "index,t_s,count,millivolts");
    // The last row is index 89, at 89 / 60 = 1.483333 s.
    EXPECT_EQ(lines.back().rfind("89,1.483333,", 0), 0u) << lines.back();
    const QImage shot(QString::fromStdString(path("shot.png")));
    // An image that could not be loaded has width 0, so this also fails when the file is missing.
    EXPECT_GT(shot.width(), 600);
    EXPECT_GT(shot.height(), 400);
}

// The port waited for, through a link that goes with the adapter, does not
// come back before the run's time is over.
TEST_F(ScopeProgramTest, APortLostForTheRestOfTheRunExitsWithOne) {
    startSim();
    ASSERT_TRUE(sim_->createLink(path("instrument")));
    // Started directly, since runProgram returns only at the program's end and the port has to go
    // while the scan runs.
    clitest::Spawn spawn;
    spawn.argv = {Q417SCOPE_PATH, "--port", path("instrument"), "--seconds", "3"};
    spawn.stdoutFile = path("out.txt");
    spawn.stderrFile = path("err.txt");
    spawn.env = {"QT_QPA_PLATFORM=offscreen"};
    clitest::ChildProcess child;
    ASSERT_TRUE(child.start(spawn));
    // More than 20 records prove that the scan is under way; at 60 a second that is early in the 3
    // s asked for.
    ASSERT_TRUE(sim_->waitUntil([&] { return sim_->state().recordsSent > 20; }, 30000));
    sim_->hangUp();
    EXPECT_EQ(child.wait(30000), 1);
    EXPECT_NE(clitest::read_file(spawn.stderrFile).find("port stopped answering"),
              std::string::npos)
        << clitest::read_file(spawn.stderrFile);
}

}  // namespace
}  // namespace scope_test
