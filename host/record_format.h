// What a scan record looks like on file, for every host program that writes
// one (q417cli, q417scope): the run's metadata, the header and one line per
// record, in CSV or JSON Lines. Pure text functions; the caller decides where
// the text goes.
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"

namespace q417host {

enum class RecordFormat { kCsv, kJsonl };

struct ScanMetadata {
    std::string program;  // "q417cli 1.2.0"
    std::string start;    // ISO 8601 UTC, e.g. 2026-01-31T12:00:00.125Z
    std::string port;     // COM1
    std::string device;   // /dev/ttyUSB0
    long lineRate = 0;    // baud
    double intervalSeconds = 0;
    int scanChannel = 0;
    int instrumentVersion = 0;
};

struct ScanRecord {
    int64_t index = 0;   // the record's slot: scan intervals since the start
    double seconds = 0;  // index x effective interval
    long count = 0;
    double millivolts = 0;
};

// The record at index (its slot: the scan intervals since the start, so a
// lost record leaves its index out) of a scan run at intervalSeconds: its
// time is index x interval, instrument time since the scan started.
ScanRecord scan_record(int64_t index, double intervalSeconds, long count, double millivolts);

// The metadata and, for CSV, the header row: every line ends with '\n'.
std::string metadata_text(RecordFormat format, const ScanMetadata& m);
std::string record_line(RecordFormat format, const ScanRecord& r);

// ISO 8601 in UTC with milliseconds.
std::string iso8601_utc(const platform::WallTime& t);

// A JSON string literal for text (quotes and escapes included).
std::string json_string(const std::string& text);

}  // namespace q417host
