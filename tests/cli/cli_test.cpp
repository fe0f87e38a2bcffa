// q417cli as a user runs it: the program against the virtual instrument on a
// pseudo-terminal, reached through a COM1 link in the test's own directory
// (or --port to the terminal). Arguments, the scan logger and its output,
// the progress line, info and failures (stopping early: cli_stop_test.cpp).
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>

#include "cli_fixture.h"
#include "q417_version.h"

namespace clitest {
namespace {
// ---- arguments ----

struct BadArgs {
    // Becomes the last part of the generated test's name, so it has to be unique in its list and
    // made of letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    // Compared right behind the prefix "q417cli: ", so it has to be the beginning of the message;
    // it may stop short of its end, as "--avg 0: not a count 1..102" could.
    const char* says;  // what the message names
};

// SetUp runs anew for each case, so the instrument's count of opens starts at zero and the
// directory holds no out.csv from another case.
class BadArguments : public CliTest, public ::testing::WithParamInterface<BadArgs> {};

TEST_P(BadArguments, AreRefusedBeforeThePortIsTouched) {
    const Outcome o = run(GetParam().args);
    // Status 2 is kept for a command line that is refused; a run that fails at the device ends
    // with 1, as the tests of failures further down expect.
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find(std::string("q417cli: ") + GetParam().says), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("usage: q417cli"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    // The count comes from the instrument's side of the terminal, so it shows that the refusal
    // came before any open, whatever the program's own messages say.
    EXPECT_EQ(sim().state().hostOpens, 0u);
    // The OutputWithoutScan case names this very file: a refused command line must not leave an
    // empty one behind.
    EXPECT_FALSE(std::filesystem::exists(path("out.csv")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadArguments,
    ::testing::Values(
        BadArgs{"BaudCode",
                {"--baud", "0", "version"},
                "--baud 0: not a line rate; use 9600, 4800, 2400, 1200, 600 or 300"},
        BadArgs{"BaudOther", {"--baud", "115200"}, "--baud 115200: not a line rate"},
        BadArgs{"Com17", {"--com", "17"}, "--com 17: not a port number 1..16"},
        BadArgs{"Avg0", {"--avg", "0"}, "--avg 0: not a count 1..102"},
        BadArgs{"IntervalZero", {"--interval", "0"}, "--interval 0: not an interval"},
        BadArgs{"IntervalTooLong",
                {"--interval", "20", "scan", "40"},
                "--interval 20: outside the scan timer's range at this line rate, 0.0166667 to "
                "13.6531 s"},
        BadArgs{"IntervalTooShortForTheLineRate",
                {"--baud", "300", "--interval", "0.05", "scan", "1"},
                "--interval 0.05: outside the scan timer's range at this line rate, 0.1 to "
                "436.9 s"},
        BadArgs{"Debug3", {"--debug", "3"}, "--debug 3: not a level 0, 1 or 2"},
        BadArgs{"Format", {"--format", "xml", "scan", "2"}, "--format xml: not a format"},
        BadArgs{"ScanWithoutAnEnd", {"scan"}, "scan: needs --samples N, --time SECONDS or"},
        BadArgs{"ScanZeroSamples", {"scan", "--samples", "0"}, "--samples 0: not a record count"},
        BadArgs{"ScanNegativeTime", {"scan", "--time", "-2"}, "--time -2: not a duration"},
        BadArgs{"ScanShorterThanAnInterval",
                {"scan", "--time", "0.5"},
                "scan --time 0.5: shorter than one scan interval (1 s)"},
        BadArgs{"ScanTwoEnds",
                {"scan", "--samples", "3", "--time", "2"},
                "--time: scan takes one of --samples, --time and --continuous"},
        BadArgs{"ScanTimeTwice",
                {"scan", "2", "--time", "3"},
                "scan 2: give the time once (scan SECONDS or scan --time SECONDS)"},
        BadArgs{
            "ScanOptionWithoutScan", {"--samples", "3", "version"}, "--samples: an option of scan"},
        BadArgs{"TwoScans", {"scan", "2", "scan", "3"}, "scan: one scan per run"},
        BadArgs{"Channel3", {"chan", "3"}, "chan 3: not a channel 0, 1, 6 or 7"},
        BadArgs{"ChannelMissing", {"scanchan"}, "scanchan: needs a channel"},
        BadArgs{"Dac3", {"dac", "3", "1"}, "dac 3: not an output 1 or 2"},
        BadArgs{"DacVolts", {"dac", "1", "6"}, "dac 1 6: not a voltage 0..5"},
        BadArgs{"Digout256", {"digout", "256"}, "digout 256: not a value 0..255"},
        BadArgs{"ReadCount", {"read", "x"}, "read x: not a count 1..1000000"},
        BadArgs{"UnknownCommand", {"version", "bogus"}, "bogus: unknown command"},
        BadArgs{"UnknownOption", {"--bogus"}, "--bogus: unknown option"},
        BadArgs{"OutputWithoutScan",
                {"-o", "out.csv", "version"},
                "-o out.csv: only a scan writes a file"},
        BadArgs{"OutputNotWritable",
                {"-o", "no/such/dir/out.csv", "scan", "2"},
                "-o no/such/dir/out.csv: No such file or directory"},
        BadArgs{"PortsWithOthers", {"ports", "version"}, "ports: lists the serial devices"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both options must answer by themselves: the instrument is there and would reply, but its count
// of opens has to stay at zero over the two runs.
TEST_F(CliTest, VersionAndHelpNeedNoInstrument) {
    Outcome o = run({"--version"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, std::string("q417cli ") + Q417_VERSION + "\n");
    o = run({"--help"});
    EXPECT_EQ(o.status, 0);
    // The help is searched for pieces and not compared whole, so its layout may change freely. An
    // option or command added to the program is covered here once its word is added to the list.
    for (const char* word : {"--com",
                             "--port",
                             "--baud RATE",
                             "--avg",
                             "--interval",
                             "--debug",
                             "--format",
                             "--output",
                             "--quiet",
                             "--version",
                             "info",
                             "ports",
                             "read [N]",
                             "chan C",
                             "scan --samples N",
                             "scan --time S",
                             "scan --continuous",
                             "scanchan C",
                             "cal",
                             "digout V",
                             "digin",
                             "dac OUT VOLTS",
                             "version",
                             "checksum",
                             "echo [N]",
                             "Exit status"})
        EXPECT_NE(o.out.find(word), std::string::npos) << word;
    EXPECT_EQ(sim().state().hostOpens, 0u);
}

// ---- the scan logger ----

TEST_F(CliTest, SamplesToACsvFileWithItsMetadata) {
    // With -o the records go to the file and with -q the sign-on message and the progress are
    // dropped, so both captured streams must be empty.
    const Outcome o = run({"--interval", "0.25", "-q", "scan", "--samples", "5", "-o", "out.csv"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");  // --quiet
    const std::string text = read_file(path("out.csv"));
    const std::vector<std::string> lines = lines_of(text);
    // Nine lines come before the data: eight of metadata, lines[0] to lines[7], and the column
    // header in lines[8]. Row i is therefore lines[9 + i]. The ASSERT also guards the indexing
    // below against a shorter file.
    ASSERT_EQ(lines.size(), 9u + 5u) << text;
    EXPECT_EQ(lines[0], std::string("# program: q417cli ") + Q417_VERSION);
    // The start time differs from run to run, so its form alone is checked: UTC with three
    // decimals of a second.
    EXPECT_TRUE(std::regex_match(lines[1],
                                 std::regex(R"(# start: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << lines[1];
    EXPECT_EQ(lines[2], "# port: COM1");
    // The port line keeps the name the user gave, while this one holds the terminal that the COM1
    // link leads to.
    EXPECT_EQ(lines[3], "# device: " + sim().slavePath());
    EXPECT_EQ(lines[4], "# line_rate: 9600");
    EXPECT_EQ(lines[5], "# interval_s: 0.25");
    EXPECT_EQ(lines[6], "# scan_channel: 0");
    EXPECT_EQ(lines[7], "# instrument_version: 17");
    EXPECT_EQ(lines[8], "index,t_s,count,millivolts");
    for (int i = 0; i < 5; ++i) {
        char expected[96];
        // The millivolts follow from the count: (2097252 - 100) * 5000 / 8388608 = 2097152 * 5000
        // / 8388608 = 1250 exactly, hence the zeros. The time is the index times the interval, so
        // row 4 reads 1.000000.
        std::snprintf(expected, sizeof expected, "%d,%.6f,%ld,1250.000000", i, i * 0.25,
                      k1250mVCount);
        EXPECT_EQ(lines[9 + i], expected);
    }
    // A scan that reaches its sample count by itself must still send the stop packet; the
    // instrument is not left streaming after the last record wanted.
    expectInstrumentStopped();
}

struct TimeCase {
    const char* name;
    std::vector<std::string> args;
    // The number of whole intervals that fit in the time asked for; a part of an interval left
    // over gives no record.
    size_t records;
};

class ScanTime : public CliTest, public ::testing::WithParamInterface<TimeCase> {};

// No -o is given, so the metadata, the header and the rows all arrive on standard output, which
// cli() directs to a file.
TEST_P(ScanTime, RecordsTheTimeOverTheIntervalTheInstrumentRuns) {
    const Outcome o = run(GetParam().args);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> rows = rows_of(o.out);
    ASSERT_EQ(rows.size(), GetParam().records) << o.out;
    // t_s counts whole intervals from the first record.
    const std::regex interval(R"(# interval_s: ([0-9.]+))");
    std::smatch m;
    // The interval is taken from the program's own metadata and not from the arguments, because
    // the instrument runs whole timer ticks: 0.0333 s is 159.84 ticks of 1/4800 s and becomes 160,
    // which is 0.033333... s.
    ASSERT_TRUE(std::regex_search(o.out, m, interval));
    const double seconds = std::stod(m[1]);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].substr(0, rows[i].find(',')), std::to_string(i));
        // The text from behind the first comma still holds the later columns; stod stops at the
        // next comma and so yields t_s alone.
        const double t = std::stod(rows[i].substr(rows[i].find(',') + 1));
        // The tolerance has to cover two roundings: t_s has six decimals, and the error of the
        // printed interval is multiplied by i, which reaches 11 in the TickAligned case.
        EXPECT_NEAR(t, double(i) * seconds, 1e-6);
    }
    expectInstrumentStopped();
}

// 0.55 s at 0.1 s is 5.5 intervals and gives 5 records. In TickAligned 0.4 s is 1920 ticks,
// exactly 12 times 160, so a quotient that came out a hair low and was cut off would give 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanTime,
    ::testing::Values(
        TimeCase{"QuarterSeconds", {"--interval", "0.25", "scan", "--time", "1"}, 4},
        TimeCase{"TimeAsAnArgument", {"--interval", "0.1", "scan", "0.55"}, 5},
        // 0.0333 s runs as 160 ticks of 1/4800 s: 0.0333... s.
        TimeCase{"TickAligned", {"--interval", "0.0333", "scan", "--time", "0.4"}, 12},
        TimeCase{"SlowerLine", {"--baud", "2400", "--interval", "0.5", "scan", "1.5"}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The metadata that CSV spreads over '#' lines is one object on the first line here, and each
// record is an object of its own: 1 + 3 lines.
TEST_F(CliTest, JsonLinesCarryTheSameKeys) {
    const Outcome o = run({"--interval", "0.2", "--format", "jsonl", "scan", "--samples", "3"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), 4u) << o.out;
    // The terminal's path is spliced into the pattern unescaped, so this holds for paths without
    // characters that are special in a regular expression. The braces are escaped because they
    // would otherwise be read as a repeat count.
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex("\\{\"program\":\"q417cli [0-9.]+\",\"start\":\"[0-9T:.Z-]+\",\"port\":\"COM1\","
                   "\"device\":\"" +
                   sim().slavePath() +
                   "\",\"line_rate\":9600,\"interval_s\":0.2,\"scan_channel\":0,"
                   "\"instrument_version\":17\\}")))
        << lines[0];
    for (int i = 0; i < 3; ++i) {
        char expected[128];
        std::snprintf(expected, sizeof expected,
                      "{\"index\":%d,\"t_s\":%.6f,\"count\":%ld,\"millivolts\":1250.000000}", i,
                      i * 0.2, k1250mVCount);
        EXPECT_EQ(lines[1 + i], expected);
    }
}

// C streams buffer a pipe in full blocks by default, so a program that did not flush after each
// record would show nothing here until it had written kilobytes or ended.
TEST_F(CliTest, APipeSeesEachRecordWhileTheScanRuns) {
    Spawn s = cli({"--interval", "0.25", "-q", "scan", "--continuous"});
    s.stdoutFile.clear();
    s.stdoutPipe = true;
    ChildProcess child;
    ASSERT_TRUE(child.start(s));
    std::string got;
    // One readStdout call may return just the header or nothing, so the pieces are added up until
    // both rows are there. The newline at the front of each search ties the index to the start of
    // a line; without it the row of index 10 could pass for index 0.
    ASSERT_TRUE(eventually(
        [&] {
            got += child.readStdout(100);
            return got.find("\n0,0.000000,") != std::string::npos &&
                   got.find("\n1,0.250000,") != std::string::npos;
        },
        10000))
        << got;
    // This has to come before the signal. running() also collects the exit status if the program
    // has ended, and wait() below then returns that stored status.
    EXPECT_TRUE(child.running());  // the records came while it still ran
    child.signal(SIGINT);
    // A continuous scan has no other end than a stop request, so an interrupt counts as success
    // and not as 130.
    EXPECT_EQ(child.wait(10000), 0);
    expectInstrumentStopped();
}

// ---- the progress line ----

class Terminal {
  public:
    Terminal() { ok_ = openpty(&master_, &slave_, nullptr, nullptr, nullptr) == 0; }
    ~Terminal() {
        // When openpty fails there is nothing to close; the test sees ok() false and gives up
        // before using the descriptors.
        if (ok_) {
            close(master_);
            close(slave_);
        }
    }
    bool ok() const { return ok_; }
    // Handed to the child through Spawn::stderrFd, which duplicates it onto descriptor 2. This
    // object still owns the original, so the caller must not close it.
    int slave() const { return slave_; }
    // Everything written to the terminal so far.
    std::string drain() {
        for (;;) {
            pollfd pfd{master_, POLLIN, 0};
            // A timeout of zero makes poll return at once, so drain takes what is waiting and
            // never blocks the test.
            if (poll(&pfd, 1, 0) <= 0) break;
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            text_.append(buf, static_cast<size_t>(n));
        }
        // Returns the whole text since the terminal was opened, not just the new part. A progress
        // line split between two reads is thus still found, and the sign-on message can be looked
        // for after later calls.
        return text_;
    }

  private:
    bool ok_ = false;
    int master_ = -1, slave_ = -1;
    std::string text_;
};

TEST_F(CliTest, ProgressLineOnATerminalWhileRecordingToAFile) {
    Terminal tty;
    ASSERT_TRUE(tty.ok());
    Spawn s = cli({"--interval", "0.1", "scan", "--continuous", "-o", "out.csv"});
    // start() prefers stderrFile over stderrFd, so without this the messages would go to the file
    // and the program would find no terminal on its standard error.
    s.stderrFile.clear();
    s.stderrFd = tty.slave();
    ChildProcess child;
    ASSERT_TRUE(child.start(s));
    // Each update begins with a carriage return and the escape sequence that erases to the end of
    // the line, so it overwrites the one before instead of scrolling the terminal.
    const std::regex line(
        R"(\r\x1b\[K([0-9]+) records  [0-9.]+/s  0 lost  [0-9.]+ s  last 1250\.0000 mV)");
    std::smatch m;
    ASSERT_TRUE(eventually(
        [&] {
            // The match refers into t, so t needs a name, and m[1] is read here while t is alive.
            // Once the lambda returns, m must not be used.
            const std::string t = tty.drain();
            return std::regex_search(t, m, line) && std::stol(m[1]) >= 2;
        },
        15000))
        << tty.drain();
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(10000), 0);
    EXPECT_NE(tty.drain().find("signed on to COM1 at 9600 baud"), std::string::npos);
}

// Standard error is a terminal here as in the test before, so its silence is due to -q and not to
// the output going to a file.
TEST_F(CliTest, QuietShowsNoProgress) {
    Terminal tty;
    ASSERT_TRUE(tty.ok());
    Spawn s = cli({"--interval", "0.1", "-q", "scan", "--samples", "5", "-o", "out.csv"});
    s.stderrFile.clear();
    s.stderrFd = tty.slave();
    ChildProcess child;
    ASSERT_TRUE(child.start(s));
    ASSERT_EQ(child.wait(20000), 0);
    // Read after the program has ended, so that nothing can still be on its way; Terminal holds
    // the slave open itself and the text would not be lost with the child.
    EXPECT_EQ(tty.drain(), "");
    EXPECT_EQ(rows_of(read_file(path("out.csv"))).size(), 5u);
}

// ---- info ----

// What `info` prints for the simulator's instrument at a 0.25 s interval.
std::vector<std::string> infoAtQuarterSecond(const std::string& device) {
    // The figures hang together with the rest of the fixture: the gain is 5000 / 8388608 mV, the
    // offset is the zero count inside k1250mVCount, and 0.25 s * 4800 ticks a second makes 1200
    // ticks.
    return {"port: COM1",
            "device: COM1 -> " + device,
            "line rate: 9600 baud",
            "version: 17",
            "checksum: OK",
            "offsetCount: 100",
            "gain: 0.000596046448 mV per count",
            "convRate: 120 conversions per second",
            "scan interval: 0.25 s (1200 ticks)"};
}

TEST_F(CliTest, InfoReportsInstrumentCalibrationTimingAndDevice) {
    const Outcome o = run({"--interval", "0.25", "info"});
    ASSERT_EQ(o.status, 0) << o.err;
    // The list is compared whole, so a line added to info has to be added to infoAtQuarterSecond
    // too, which the next test shares.
    EXPECT_EQ(lines_of(o.out), infoAtQuarterSecond(sim().slavePath()));
}

TEST_F(CliTest, InfoShowsNoAdapterDetailsForAPseudoTerminal) {
    // A made-up sysfs that gives the terminal's name a driver and a high
    // latency timer all the same: a terminal is no USB-serial adapter.
    const std::string sys = path("sys");
    // The last part of the terminal's path, for example 3 for /dev/pts/3; the entries below are
    // filed under it.
    const std::string name = std::filesystem::path(sim().slavePath()).filename();
    const std::string port = sys + "/devices/usb1/1-2/1-2:1.0/" + name;
    std::filesystem::create_directories(port);
    std::filesystem::create_directories(sys + "/class/tty/" + name);
    std::filesystem::create_directories(sys + "/bus/usb-serial/devices");
    std::filesystem::create_directories(sys + "/bus/usb-serial/drivers/ftdi_sio");
    // The links follow the layout of the real sysfs: the class entry and the bus entry both lead
    // to the port's directory, and the port's driver link leads to the driver.
    std::filesystem::create_symlink(port, sys + "/class/tty/" + name + "/device");
    std::filesystem::create_symlink(port, sys + "/bus/usb-serial/devices/" + name);
    std::filesystem::create_symlink(sys + "/bus/usb-serial/drivers/ftdi_sio", port + "/driver");
    // The temporary stream is closed at the end of the statement, so the value is in the file
    // before the program starts.
    std::ofstream(port + "/latency_timer") << "16\n";
    // Seen from /dev the terminal is pts/3, seen from /dev/pts it is just 3, the very name the
    // made-up entries carry. The output must be the same either way.
    for (const std::string& devRoot : {std::string("/dev"), std::string("/dev/pts")}) {
        Spawn s = cli({"--interval", "0.25", "info"});
        s.env = {"Q417_SYSFS_ROOT=" + sys, "Q417_DEV_ROOT=" + devRoot};
        const Outcome o = run(s);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(lines_of(o.out), infoAtQuarterSecond(sim().slavePath())) << devRoot;
        // The sign-on message must stand alone: no remark about the latency timer may follow it.
        EXPECT_EQ(o.err, "signed on to COM1 at 9600 baud\n") << devRoot;
    }
}

// ---- failures that say why ----

TEST_F(CliTest, MissingDeviceNamesItAndPointsToPorts) {
    // The name lies in the test's own directory, where nothing creates it. The open itself fails,
    // hence 0 failed sync tries in the message, against 10 for an instrument that is silent.
    const Outcome o = run({"--port", path("ttyUSB7"), "version"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("sign-on to COM1 failed (status 1, 0 failed sync tries): open " +
                         path("ttyUSB7") + ": No such file or directory"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("hint: no such device. 'q417cli ports' lists"), std::string::npos);
}

struct Permission {
    const char* name;
    const char* group;  // the device's group; null: the one it has
    mode_t mode;
    // What a run as root expects; for other users the test replaces it by the opening words about
    // the device's group.
    const char* hint;
};

class DeviceNotPermitted : public CliTest, public ::testing::WithParamInterface<Permission> {};

TEST_P(DeviceNotPermitted, SaysSoAndHowToGetAccess) {
    // Root opens any device node whatever its mode, so a root run drops to
    // the unprivileged user "nobody" (in no group) first, and the terminal's
    // slave is given the group and mode of the case. Anyone else runs as
    // themselves against their own terminal with no access at all.
    Spawn s = cli({"--port", sim().slavePath(), "version"});
    // The terminal is named by its own path and not through COM1: mkdtemp makes a directory that
    // its owner alone may enter, so for the unprivileged user the link itself would be out of
    // reach.
    const std::string slave = sim().slavePath();
    std::string hint = GetParam().hint;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
        gid_t gid = 0;
        if (GetParam().group != nullptr) {
            const group* g = getgrnam(GetParam().group);
            if (g == nullptr) GTEST_SKIP() << "no group " << GetParam().group;
            gid = g->gr_gid;
        }
        ASSERT_EQ(chown(slave.c_str(), 0, gid), 0);
        ASSERT_EQ(chmod(slave.c_str(), GetParam().mode), 0);
        // Put in front of the program's path, so setpriv is what start() executes, and it needs
        // its full path since execve does not search PATH. It then turns into the program, keeping
        // the pid and the exit status. The output files are opened before that, still as root.
        s.argv.insert(s.argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", "--"});
    } else {
        // An ordinary user cannot give a device to any group they like, so a case that names one
        // cannot be set up.
        if (GetParam().group != nullptr) GTEST_SKIP() << "needs root to give the device a group";
        ASSERT_EQ(chmod(slave.c_str(), 0), 0);
        hint = "hint: permission denied: the device belongs to the group '";
    }
    ChildProcess child;
    ASSERT_TRUE(child.start(s));
    EXPECT_EQ(child.wait(20000), 1);
    const std::string err = read_file(path("stderr.txt"));
    EXPECT_NE(err.find("open " + slave + ": Permission denied"), std::string::npos) << err;
    EXPECT_NE(err.find(hint), std::string::npos) << err;
    // The kernel refuses the open, so the instrument's side never sees a host.
    EXPECT_EQ(sim().state().hostOpens, 0u);
}

// With mode 0660 the group has access and joining it helps. With 0600 membership would change
// nothing, so the hint must turn to a udev rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceNotPermitted,
    ::testing::Values(
        Permission{"GroupDialout", "dialout", 0660,
                   "hint: permission denied: the device belongs to the group 'dialout'. Join it "
                   "with\n    sudo usermod -aG dialout \"$USER\"\n  then log out and in again"},
        Permission{"RootAlone", "root", 0600,
                   "is open to root alone. A udev rule can give it to the group dialout:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, DeviceInUseByAnotherProgram) {
    ChildProcess holder;
    Spawn first = cli({"--interval", "0.1", "scan", "--continuous", "-o", "held.csv"});
    // The second run truncates and writes stderr.txt, so the holder's messages need a file of
    // their own.
    first.stderrFile = path("holder.txt");
    ASSERT_TRUE(holder.start(first));
    // A row in the file proves that the holder has signed on and has the port. Without this wait
    // the second program might open it first.
    ASSERT_TRUE(
        eventually([&] { return rows_of(read_file(path("held.csv"))).size() >= 1; }, 15000));

    const Outcome o = run({"version"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("open COM1 -> " + sim().slavePath() + ": Device or resource busy"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("hint: the port is in use by another program"), std::string::npos);
    holder.signal(SIGINT);
    // The holder still ends normally: the refused attempt has not broken its scan.
    EXPECT_EQ(holder.wait(10000), 0);
}

TEST_F(CliTest, SilentInstrumentPointsToCablePowerAndLineRate) {
    // The terminal still opens, so the failure comes from the missing answers and the message
    // speaks of sync, not of open.
    sim().setSilent(true);
    const Outcome o = run({"version"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("sign-on to COM1 failed (status 1, 10 failed sync tries): sync COM1 -> " +
                         sim().slavePath() + ": no answer to the wake-up byte in 10 tries"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("hint: no proper answer from the instrument: check the cable and the "
                         "instrument's power, and that --baud matches"),
              std::string::npos)
        << o.err;
}

TEST_F(CliTest, FailedSignOnLeavesNoOutputFileBehind) {
    sim().setSilent(true);
    const Outcome o = run({"-q", "scan", "2", "-o", "out.csv"});
    EXPECT_EQ(o.status, 1);
    // The path is writable and the command line correct, so the sign-on is what fails; a user must
    // not find an empty record of a scan that never began.
    EXPECT_FALSE(std::filesystem::exists(path("out.csv")));
}

}  // namespace
}  // namespace clitest
