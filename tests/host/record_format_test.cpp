// The record format every host program writes: the exact text of the
// metadata, the header and the records in CSV and JSON Lines, and the start
// time. Built for Linux and for each Windows target (tests/windows).
#include "record_format.h"

#include <gtest/gtest.h>

namespace q417host {
namespace {

TEST(RecordFormat, CsvMetadataHeaderAndRows) {
    ScanMetadata m{"q417cli 9.8.7",
                   "2026-01-31T12:00:00.125Z",
                   "COM1",
                   "/dev/ttyUSB0",
                   4800,
                   1.0 / 60.0,
                   6,
                   17};
    EXPECT_EQ(metadata_text(RecordFormat::kCsv, m),
              "# program: q417cli 9.8.7\n# start: 2026-01-31T12:00:00.125Z\n# port: COM1\n"
              "# device: /dev/ttyUSB0\n# line_rate: 4800\n# interval_s: 0.0166666667\n"
              "# scan_channel: 6\n# instrument_version: 17\nindex,t_s,count,millivolts\n");
    EXPECT_EQ(record_line(RecordFormat::kCsv, {3, 0.05, 8388708, 4999.99940395}),
              "3,0.050000,8388708,4999.999404\n");
    EXPECT_EQ(record_line(RecordFormat::kCsv, {0, 0, 0, -0.0596}), "0,0.000000,0,-0.059600\n");
    // A device path with a line break stays on its comment line.
    m.device = "/tmp/odd\nname";
    EXPECT_NE(metadata_text(RecordFormat::kCsv, m).find("# device: /tmp/odd?name\n"),
              std::string::npos);
}

TEST(RecordFormat, JsonLinesAndTheirEscapes) {
    ScanMetadata m{
        "q417cli 1", "2026-01-31T12:00:00.000Z", "COM2", "/tmp/a \"b\"\\c\x01", 9600, 0.25, 0, 17};
    EXPECT_EQ(metadata_text(RecordFormat::kJsonl, m),
              "{\"program\":\"q417cli 1\",\"start\":\"2026-01-31T12:00:00.000Z\",\"port\":\"COM2\","
              "\"device\":\"/tmp/a \\\"b\\\"\\\\c\\u0001\",\"line_rate\":9600,\"interval_s\":0.25,"
              "\"scan_channel\":0,\"instrument_version\":17}\n");
    EXPECT_EQ(record_line(RecordFormat::kJsonl, {1, 0.25, 2097252, 1250.0}),
              "{\"index\":1,\"t_s\":0.250000,\"count\":2097252,\"millivolts\":1250.000000}\n");
    EXPECT_EQ(json_string("tab\tcr\rnl\n"), "\"tab\\tcr\\rnl\\n\"");
}

TEST(RecordFormat, StartTimesInUtcWithMilliseconds) {
    EXPECT_EQ(iso8601_utc({0, 999999999}), "1970-01-01T00:00:00.999Z");
    EXPECT_EQ(iso8601_utc({1767225600, 5000000}), "2026-01-01T00:00:00.005Z");
    // Past the end of a 32-bit time_t (the 32-bit Windows C runtime's).
    EXPECT_EQ(iso8601_utc({2208988800LL, 250000000}), "2040-01-01T00:00:00.250Z");
    EXPECT_EQ(iso8601_utc({4102444799LL, 999000000}), "2099-12-31T23:59:59.999Z");
}

TEST(RecordFormat, ARecordsTimeIsItsIndexTimesTheInterval) {
    const ScanRecord r = scan_record(600, 1.0 / 60.0, 8388708, 2500.5);
    EXPECT_EQ(r.index, 600);
    EXPECT_DOUBLE_EQ(r.seconds, 10.0);
    EXPECT_EQ(r.count, 8388708);
    EXPECT_EQ(r.millivolts, 2500.5);
    EXPECT_EQ(record_line(RecordFormat::kCsv, scan_record(7, 0.25, 1, 2.0)),
              "7,1.750000,1,2.000000\n");
}

}  // namespace
}  // namespace q417host
