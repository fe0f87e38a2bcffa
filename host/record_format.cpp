#include "cli_output.h"

#include <cstdio>

namespace q417cli {

namespace {

// A metadata value on a CSV comment line: one line, whatever the text holds.
std::string one_line(const std::string& text) {
    std::string out;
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

std::string metadata_text(Format format, const ScanMetadata& m) {
    const std::string interval = number("%.9g", m.intervalSeconds);
    if (format == Format::kJsonl) {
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

std::string record_line(Format format, const ScanRecord& r) {
    char buf[160];
    if (format == Format::kJsonl) {
        std::snprintf(buf, sizeof buf,
                      "{\"index\":%ld,\"t_s\":%.6f,\"count\":%ld,\"millivolts\":%.6f}\n", r.index,
                      r.seconds, r.count, r.millivolts);
    } else {
        std::snprintf(buf, sizeof buf, "%ld,%.6f,%ld,%.6f\n", r.index, r.seconds, r.count,
                      r.millivolts);
    }
    return buf;
}

std::string broker_metadata(const ScanMetadata& m, const std::string& host) {
    std::string json = metadata_text(Format::kJsonl, m);
    // "...}\n" -> "...,"host":"..."}"
    json.resize(json.size() - 2);
    return json + ",\"host\":" + json_string(host) + "}";
}

std::string run_file_name(const std::string& port, const platform::WallTime& start, Format format,
                          int clash) {
    std::string base = port;
    const size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    for (char& c : base) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!keep) c = '_';
    }
    if (base.empty() || base == "." || base == "..") base = "port";
    std::tm utc{};
    platform::utc_calendar(start.seconds, &utc);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    // Appended piece by piece: GCC 12 sees a false overlap in one long sum.
    std::string name = base;
    name += '-';
    name += stamp;
    if (clash > 0) {
        name += '-';
        name += std::to_string(clash);
    }
    name += format == Format::kJsonl ? ".jsonl" : ".csv";
    return name;
}

std::string iso8601_utc(const platform::WallTime& t) {
    std::tm utc{};
    platform::utc_calendar(t.seconds, &utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  t.nanoseconds / 1000000L);
    return buf;
}

std::string progress_text(long records, long lost, double elapsedSeconds, bool haveLast,
                          double lastMillivolts) {
    const double rate = elapsedSeconds > 0 ? static_cast<double>(records) / elapsedSeconds : 0.0;
    char buf[160];
    if (haveLast) {
        std::snprintf(buf, sizeof buf, "%ld records  %.2f/s  %ld lost  %.1f s  last %.4f mV",
                      records, rate, lost, elapsedSeconds, lastMillivolts);
    } else {
        std::snprintf(buf, sizeof buf, "%ld records  %.2f/s  %ld lost  %.1f s", records, rate, lost,
                      elapsedSeconds);
    }
    return buf;
}

}  // namespace q417cli
