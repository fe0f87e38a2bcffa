/*
 * Builds the text of a scan log, a metadata block and then one line per record, as CSV or JSON
 * Lines. Both formats carry the same values but guard text differently: JSON escapes it, while CSV
 * swaps control characters for '?' so that a value can't leave its comment line. Nothing is kept
 * between calls, so the caller has to keep the order and pass the same format throughout.
 */
#include "record_format.h"

#include <cstdio>

namespace q417host {

namespace {

// A metadata value on a CSV comment line: one line, whatever the text holds.
std::string one_line(const std::string& text) {
    std::string out;
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // pass as below 0x20 and turn into '?'.
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    return out;
}

std::string number(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

ScanRecord scan_record(int64_t index, double intervalSeconds, long count, double millivolts) {
    // Slot 3 at 0.5 s gives 1.5 s. Multiplying, instead of adding up intervals, keeps rounding
    // errors from growing over a long run.
    return {index, static_cast<double>(index) * intervalSeconds, count, millivolts};
}

std::string metadata_text(RecordFormat format, const ScanMetadata& m) {
    const std::string interval = number("%.9g", m.intervalSeconds);
    if (format == RecordFormat::kJsonl) {
        return "{\"program\":" + json_string(m.program) + ",\"start\":" + json_string(m.start) +
               ",\"port\":" + json_string(m.port) + ",\"device\":" + json_string(m.device) +
               ",\"line_rate\":" + std::to_string(m.lineRate) + ",\"interval_s\":" + interval +
               ",\"scan_channel\":" + std::to_string(m.scanChannel) +
               ",\"instrument_version\":" + std::to_string(m.instrumentVersion) + "}\n";
    }
    return "# program: " + one_line(m.program) + "\n# start: " + one_line(m.start) +
           "\n# port: " + one_line(m.port) + "\n# device: " + one_line(m.device) +
           "\n# line_rate: " + std::to_string(m.lineRate) + "\n# interval_s: " + interval +
           "\n# scan_channel: " + std::to_string(m.scanChannel) +
           "\n# instrument_version: " + std::to_string(m.instrumentVersion) +
           "\nindex,t_s,count,millivolts\n";
}

std::string record_line(RecordFormat format, const ScanRecord& r) {
    char buf[160];
    if (format == RecordFormat::kJsonl) {
        // int64_t is long on some platforms and long long on others; the cast makes the index
        // match %lld on both.
        std::snprintf(buf, sizeof buf,
                      "{\"index\":%lld,\"t_s\":%.6f,\"count\":%ld,\"millivolts\":%.6f}\n",
                      static_cast<long long>(r.index), r.seconds, r.count, r.millivolts);
    } else {
        std::snprintf(buf, sizeof buf, "%lld,%.6f,%ld,%.6f\n", static_cast<long long>(r.index),
                      r.seconds, r.count, r.millivolts);
    }
    return buf;
}

std::string iso8601_utc(const platform::WallTime& t) {
    std::tm utc{};
    platform::utc_calendar(t.seconds, &utc);
    char buf[64];
    // tm counts years from 1900 and months from 0. The division cuts off instead of rounding, so
    // 999999999 ns gives 999, not a four-digit 1000.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  t.nanoseconds / 1000000L);
    return buf;
}

}  // namespace q417host
