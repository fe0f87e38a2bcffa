// What a scan writes: the metadata, the header and one line per record, in
// CSV or JSON Lines, and the one-line progress display. Pure text functions;
// the program decides where the text goes and flushes it line by line.
#pragma once

#include <string>

#include "cli_options.h"
#include "cli_platform.h"

namespace q417cli {

struct ScanMetadata {
    std::string program;  // "q417cli 1.1.0"
    std::string start;    // ISO 8601 UTC, e.g. 2026-01-31T12:00:00.125Z
    std::string port;     // COM1
    std::string device;   // /dev/ttyUSB0
    long lineRate = 0;    // baud
    double intervalSeconds = 0;
    int scanChannel = 0;
    int instrumentVersion = 0;
};

struct ScanRecord {
    long index = 0;
    double seconds = 0;  // index x effective interval
    long count = 0;
    double millivolts = 0;
};

// The metadata and, for CSV, the header row: every line ends with '\n'.
std::string metadata_text(Format format, const ScanMetadata& m);
std::string record_line(Format format, const ScanRecord& r);

// The metadata as the broker's PREFIX/meta holds it: the JSON Lines
// metadata object with the host name added (no newline).
std::string broker_metadata(const ScanMetadata& m, const std::string& host);

// The name of a run's file in --output-dir: the port's last path part and
// the UTC start time, e.g. ttyUSB0-20261226T031500Z.csv, and "-N" before
// the extension for the N-th clash within the same second.
std::string run_file_name(const std::string& port, const platform::WallTime& start, Format format,
                          int clash);

// ISO 8601 in UTC with milliseconds.
std::string iso8601_utc(const platform::WallTime& t);

// "12 records  1.00/s  0 lost  12.0 s  last 1250.0000 mV" (no line control).
std::string progress_text(long records, long lost, double elapsedSeconds, bool haveLast,
                          double lastMillivolts);

// A JSON string literal for text (quotes and escapes included).
std::string json_string(const std::string& text);

}  // namespace q417cli
