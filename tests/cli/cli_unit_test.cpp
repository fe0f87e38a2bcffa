// The command line's parts called directly: the argument forms it accepts
// and its progress line. Built for Linux and for each Windows target
// (tests/windows).
#include <gtest/gtest.h>

#include "cli_options.h"
#include "cli_progress.h"

namespace q417cli {
namespace {

// Returns the parser's error text, empty on success. args is taken by value so the program name
// can go in front. That insertion must come before the c_str() loop, since argv holds pointers
// into these strings.
std::string parse(std::vector<std::string> args, Options* o) {
    args.insert(args.begin(), "q417cli");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parse_arguments(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(CliOptions, OptionsMayComeAnywhereAndInEitherForm) {
    Options o;
    // The numbers 3 and 1 belong to read and chan, while 4, 2400 and 2 are option values. Line
    // rate 2400 also has to set baudCode to 2.
    ASSERT_EQ(parse({"read", "3", "--avg", "4", "--baud=2400", "chan", "1", "--com", "2"}, &o), "");
    EXPECT_EQ(o.avg, 4);
    EXPECT_EQ(o.lineRate, 2400);
    EXPECT_EQ(o.baudCode, 2);
    EXPECT_EQ(o.com, 2);
    ASSERT_EQ(o.commands.size(), 2u);
    EXPECT_EQ(o.commands[0].name, "read");
    EXPECT_EQ(o.commands[0].number, 3);
    EXPECT_EQ(o.commands[1].name, "chan");
    EXPECT_EQ(o.commands[1].number, 1);
}

TEST(CliOptions, OptionalCountsAndTheDefaultCommands) {
    Options o;
    ASSERT_EQ(parse({"read", "echo", "5", "version"}, &o), "");
    ASSERT_EQ(o.commands.size(), 3u);
    EXPECT_EQ(o.commands[0].number, 1);  // read without a count reads once
    EXPECT_EQ(o.commands[1].number, 5);
    // The same Options is parsed into again: three commands, not six, shows that each parse
    // replaces the earlier list.
    ASSERT_EQ(parse({"--com", "3"}, &o), "");
    ASSERT_EQ(o.commands.size(), 3u);
    EXPECT_EQ(o.commands[0].name, "version");
    EXPECT_EQ(o.commands[1].name, "checksum");
    EXPECT_EQ(o.commands[2].name, "read");
    EXPECT_EQ(o.commands[2].number, 3);
    EXPECT_TRUE(o.needsInstrument());
    ASSERT_EQ(parse({"ports"}, &o), "");
    EXPECT_FALSE(o.needsInstrument());
}

TEST(CliOptions, ReconnectIsAFlagOffByDefault) {
    Options o;
    ASSERT_EQ(parse({"scan", "--continuous"}, &o), "");
    EXPECT_FALSE(o.reconnect);
    Options r;
    ASSERT_EQ(parse({"scan", "--continuous", "--reconnect"}, &r), "");
    EXPECT_TRUE(r.reconnect);
    Options bad;
    EXPECT_EQ(parse({"--reconnect=yes", "scan", "--continuous"}, &bad),
              "--reconnect: takes no value");
}

TEST(CliOptions, ScanEndsAndTheRecordCountOfATime) {
    struct Case {
        std::vector<std::string> args;
        ScanRequest::Mode mode;
        long samples;
    };
    // A time turns into whole records: 2 s at 0.1 s gives 20, and 1 s at 0.3 s gives 3, the part
    // record dropped. Without --interval, 5 s gives 5. The interval may follow the scan, so the
    // count has to wait for the last argument.
    const Case cases[] = {
        {{"scan", "--samples", "7"}, ScanRequest::Mode::kSamples, 7},
        {{"scan", "--continuous"}, ScanRequest::Mode::kContinuous, 0},
        {{"scan", "5"}, ScanRequest::Mode::kTime, 5},
        {{"--interval", "0.1", "scan", "--time=2"}, ScanRequest::Mode::kTime, 20},
        {{"scan", "--time", "2.5", "--interval", "0.5"}, ScanRequest::Mode::kTime, 5},
        // 0.0333 s runs as 160 ticks, 1/30 s: 0.4 s holds 12 of them.
        {{"--interval", "0.0333", "scan", "0.4"}, ScanRequest::Mode::kTime, 12},
        {{"--interval", "0.3", "scan", "1"}, ScanRequest::Mode::kTime, 3},
    };
    for (const Case& c : cases) {
        Options o;
        ASSERT_EQ(parse(c.args, &o), "") << c.args[1];
        const Command* scan = o.scanCommand();
        // Must be fatal: the next lines dereference scan.
        ASSERT_NE(scan, nullptr);
        EXPECT_EQ(scan->scan.mode, c.mode);
        EXPECT_EQ(scan->scan.samples, c.samples) << c.args[1];
    }
}

TEST(CliProgress, TheLineOfRecordsRateLostTimeAndLastReading) {
    // The rate counts received records alone: 120 in 60 s is 2.00/s, the 2 lost left out. The
    // second call covers zero elapsed time, which must print 0.00, and no reading yet, which drops
    // the "last" part.
    EXPECT_EQ(progress_text(120, 2, 60.0, true, 1250.0),
              "120 records  2.00/s  2 lost  60.0 s  last 1250.0000 mV");
    EXPECT_EQ(progress_text(0, 0, 0.0, false, 0), "0 records  0.00/s  0 lost  0.0 s");
}

}  // namespace
}  // namespace q417cli
