// The command line's parts called directly: the argument forms it accepts,
// the scan-timer arithmetic it checks intervals with, the exact text of its
// records, and the COM port listing of the Windows build. Built for Linux
// and for each Windows target (tests/windows).
#include <gtest/gtest.h>

#include "cli_com_ports.h"
#include "cli_options.h"
#include "cli_output.h"
#include "cli_timing.h"

namespace q417cli {
namespace {

std::string parse(std::vector<std::string> args, Options* o) {
    args.insert(args.begin(), "q417cli");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parse_arguments(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(CliOptions, OptionsMayComeAnywhereAndInEitherForm) {
    Options o;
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

TEST(CliOptions, ScanEndsAndTheRecordCountOfATime) {
    struct Case {
        std::vector<std::string> args;
        ScanRequest::Mode mode;
        long samples;
    };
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
        ASSERT_NE(scan, nullptr);
        EXPECT_EQ(scan->scan.mode, c.mode);
        EXPECT_EQ(scan->scan.samples, c.samples) << c.args[1];
    }
}

TEST(CliTiming, IntervalsAsTheScanTimerRunsThem) {
    struct Case {
        double requested;
        int baudCode;
        double runs;
    };
    const Case cases[] = {
        {1.0, 0, 1.0},
        {0.1, 0, 0.1},
        {0.3333, 0, 1600.0 / 4800.0},
        {0.0001, 0, 1 / 4800.0},
        {0.00030, 0, 1 / 4800.0},
        {2.5, 1, 2.5},
        {1.0, 5, 1.0},
        {13.65, 0, 13.65},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(effective_interval(c.requested, c.baudCode), c.runs) << c.requested;
    EXPECT_DOUBLE_EQ(shortest_interval(0), 80.0 / 4800.0);
    EXPECT_DOUBLE_EQ(longest_interval(0), static_cast<double>(65535.0f / 4800.0f));
    EXPECT_DOUBLE_EQ(shortest_interval(5), 0.1);  // 3 bytes at 300 baud
}

TEST(CliOutput, CsvMetadataHeaderAndRows) {
    ScanMetadata m{"q417cli 9.8.7",
                   "2026-01-31T12:00:00.125Z",
                   "COM1",
                   "/dev/ttyUSB0",
                   4800,
                   1.0 / 60.0,
                   6,
                   17};
    EXPECT_EQ(metadata_text(Format::kCsv, m),
              "# program: q417cli 9.8.7\n# start: 2026-01-31T12:00:00.125Z\n# port: COM1\n"
              "# device: /dev/ttyUSB0\n# line_rate: 4800\n# interval_s: 0.0166666667\n"
              "# scan_channel: 6\n# instrument_version: 17\nindex,t_s,count,millivolts\n");
    EXPECT_EQ(record_line(Format::kCsv, {3, 0.05, 8388708, 4999.99940395}),
              "3,0.050000,8388708,4999.999404\n");
    EXPECT_EQ(record_line(Format::kCsv, {0, 0, 0, -0.0596}), "0,0.000000,0,-0.059600\n");
    // A device path with a line break stays on its comment line.
    m.device = "/tmp/odd\nname";
    EXPECT_NE(metadata_text(Format::kCsv, m).find("# device: /tmp/odd?name\n"), std::string::npos);
}

TEST(CliOutput, JsonLinesAndTheirEscapes) {
    ScanMetadata m{
        "q417cli 1", "2026-01-31T12:00:00.000Z", "COM2", "/tmp/a \"b\"\\c\x01", 9600, 0.25, 0, 17};
    EXPECT_EQ(metadata_text(Format::kJsonl, m),
              "{\"program\":\"q417cli 1\",\"start\":\"2026-01-31T12:00:00.000Z\",\"port\":\"COM2\","
              "\"device\":\"/tmp/a \\\"b\\\"\\\\c\\u0001\",\"line_rate\":9600,\"interval_s\":0.25,"
              "\"scan_channel\":0,\"instrument_version\":17}\n");
    EXPECT_EQ(record_line(Format::kJsonl, {1, 0.25, 2097252, 1250.0}),
              "{\"index\":1,\"t_s\":0.250000,\"count\":2097252,\"millivolts\":1250.000000}\n");
    EXPECT_EQ(json_string("tab\tcr\rnl\n"), "\"tab\\tcr\\rnl\\n\"");
}

TEST(CliOutput, TimesAndProgress) {
    EXPECT_EQ(iso8601_utc({0, 999999999}), "1970-01-01T00:00:00.999Z");
    EXPECT_EQ(iso8601_utc({1767225600, 5000000}), "2026-01-01T00:00:00.005Z");
    // Past the end of a 32-bit time_t (the 32-bit Windows C runtime's).
    EXPECT_EQ(iso8601_utc({2208988800LL, 250000000}), "2040-01-01T00:00:00.250Z");
    EXPECT_EQ(iso8601_utc({4102444799LL, 999000000}), "2099-12-31T23:59:59.999Z");
    EXPECT_EQ(progress_text(120, 2, 60.0, true, 1250.0),
              "120 records  2.00/s  2 lost  60.0 s  last 1250.0000 mV");
    EXPECT_EQ(progress_text(0, 0, 0.0, false, 0), "0 records  0.00/s  0 lost  0.0 s");
}

TEST(CliComPorts, ComNames) {
    struct Case {
        const char* name;
        bool com;
        int number;
    };
    const Case cases[] = {
        {"COM1", true, 1},      {"com12", true, 12}, {"CoM256", true, 256}, {"COM0", false, 0},
        {"COM", false, 0},      {"COMX", false, 0},  {"COM1A", false, 0},   {"LPT1", false, 0},
        {"NUL", false, 0},      {"ACOM1", false, 0}, {"COM01", false, 0},   {"", false, 0},
        {"COM99999", false, 0},
    };
    for (const Case& c : cases) {
        int n = 0;
        EXPECT_EQ(is_com_name(c.name, &n), c.com) << c.name;
        if (c.com) {
            EXPECT_EQ(n, c.number) << c.name;
        }
    }
}

TEST(CliComPorts, ListedInNumberOrderWithTheWayToPortsBeyondSixteen) {
    const std::vector<DosDevice> devices = {
        {"COM10", "\\Device\\VCP0"},      {"LPT1", "\\Device\\Parallel0"},
        {"COM3", "\\Device\\Serial2"},    {"com3", "\\Device\\Serial2"},
        {"COM17", "\\Device\\USBSER000"}, {"COM2", ""},
        {"NUL", "\\Device\\Null"}};
    EXPECT_EQ(com_ports_report(devices),
              "COM ports (the device each name leads to):\n"
              "  COM2   (no device)\n"
              "  COM3   \\Device\\Serial2\n"
              "  COM10  \\Device\\VCP0\n"
              "  COM17  \\Device\\USBSER000  (beyond --com 16: --port \\\\.\\COM17)\n"
              "--com N opens \\\\.\\COM<N> for N 1..16; --port \\\\.\\COM<n> or a USB "
              "adapter's\ndevice name opens any other.\n");
    const std::string none = com_ports_report({{"NUL", "\\Device\\Null"}});
    EXPECT_EQ(none.rfind("No COM ports found. A USB-serial adapter gets a COM<n> name", 0), 0u)
        << none;
}

}  // namespace
}  // namespace q417cli
