/*
 * Turns the command line into a ScopeOptions, or into a one-line reason for refusing it.
 * parse_scope_arguments first checks each argument on its own, then, once all are known, the rules
 * that join them: the interval against the line rate, and the options that need another one. The
 * timing limits come from q417host, through small wrappers that recordsWanted uses too. An empty
 * string means success, and only then is the caller's struct written.
 */
#include "scope_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "scan_timing.h"

namespace q417scope {

namespace {

bool parse_double(const std::string& text, double* out) {
    // Without this test an empty text would pass as 0: strtod would convert nothing and leave end
    // on the terminator, just as after a full match.
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be used up, so "1.5s" is refused at the s. strtod also accepts "inf" and
    // "nan", which the last test turns away. errno is cleared beforehand because strtod sets it on
    // a range error but never resets it.
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool parse_long(const std::string& text, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    *out = v;
    return true;
}

}  // namespace

long ScopeOptions::recordsWanted() const {
    const double run = effective_scan_interval(interval, baudCode);
    // Rounds up, so that the records cover the time asked for. The 1e-9 absorbs division error:
    // 600.0000000000001 gives 600 and not 601, while 600.5 gives 601. At least one record is
    // wanted, even for a time of 0.
    return std::max(1L, std::lround(std::ceil(seconds / run - 1e-9)));
}

bool com_port_index(const std::string& name, int* index) {
    if (name.size() < 4 || name.size() > 5) return false;
    if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
        (name[2] != 'M' && name[2] != 'm')) {
        return false;
    }
    long n = 0;
    // The index counts from 0: COM1 gives 0 and COM16 gives 15, while COM17 is refused. The test
    // for '0' turns away COM0 and forms such as COM01. *index is left alone on a refusal.
    if (name[3] == '0' || !parse_long(name.substr(3), &n) || n < 1 || n > 16) return false;
    *index = static_cast<int>(n - 1);
    return true;
}

double effective_scan_interval(double seconds, int baudCode) {
    return q417host::effective_interval(seconds, baudCode);
}
double shortest_scan_interval(int baudCode) {
    return q417host::shortest_interval(baudCode);
}
double longest_scan_interval(int baudCode) {
    return q417host::longest_interval(baudCode);
}

std::string parse_scope_arguments(int argc, const char* const* argv, ScopeOptions* options) {
    // Filled here and copied out only at a successful return, so a refused command line leaves
    // *options as it was. An option given twice keeps its last value.
    ScopeOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Takes the next argument whatever it looks like and moves i past it, so the loop does not
        // read it again as an option: in "--port --stats" the port is named --stats.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (name == "-h" || name == "--help") {
            o.help = true;
        } else if (name == "-V" || name == "--version") {
            o.version = true;
        } else if (name == "--stats") {
            o.stats = true;
        } else if (name == "--port" || name == "--baud" || name == "--interval" ||
                   name == "--channel" || name == "--word-size" || name == "--seconds" ||
                   name == "--record" || name == "--screenshot" || name == "--queue-size") {
            if (!value(&v)) return name + ": needs a value";
            if (name == "--port") {
                if (v.empty()) return "--port: needs a device path or COM<n>";
                o.port = v;
            } else if (name == "--baud") {
                long rate = 0;
                int code = -1;
                // Text that is no number leaves code at -1, so it gets the same message as a rate
                // without a code.
                if (parse_long(v, &rate)) code = q417host::baud_code_of(rate);
                if (code < 0) {
                    return "--baud " + v +
                           ": not a line rate; use 9600, 4800, 2400, 1200, 600 or 300";
                }
                o.lineRate = rate;
                o.baudCode = code;
            } else if (name == "--interval") {
                // Only the sign is checked here; the limits depend on the line rate, and --baud
                // may still follow.
                if (!parse_double(v, &o.interval) || o.interval <= 0) {
                    return "--interval " + v + ": not a positive number of seconds";
                }
                o.intervalGiven = true;
            } else if (name == "--channel") {
                long c = -1;
                if (!parse_long(v, &c) || (c != 0 && c != 1 && c != 6 && c != 7)) {
                    return "--channel " + v + ": use 0, 1, 6 (reference) or 7 (zero)";
                }
                o.channel = static_cast<int>(c);
            } else if (name == "--word-size") {
                long w = 0;
                if (!parse_long(v, &w) || (w != 2 && w != 3))
                    return "--word-size " + v + ": use 2 or 3";
                o.wordSize = static_cast<int>(w);
            } else if (name == "--queue-size") {
                if (!parse_long(v, &o.queueSize) || o.queueSize < 64 || o.queueSize > 32767) {
                    return "--queue-size " + v + ": use 64 .. 32767 bytes";
                }
            } else if (name == "--seconds") {
                // The upper bound keeps recordsWanted within a 32-bit long: 1e7 s at 1/60 s is 600
                // million records.
                if (!parse_double(v, &o.seconds) || o.seconds <= 0 || o.seconds > 1e7) {
                    return "--seconds " + v + ": not a positive number of seconds";
                }
            } else if (name == "--record") {
                if (v.empty()) return "--record: needs a file name";
                o.record = v;
            } else {
                // Takes whatever name is left from the list above, now --screenshot alone. A name
                // added to that list needs its own branch before this one, or its value becomes
                // the screenshot's file.
                if (v.empty()) return "--screenshot: needs a file name";
                o.screenshot = v;
            }
        } else {
            return "unknown argument '" + name + "'";
        }
    }
    // Help and version skip the joint checks below, so "--help --stats" is accepted without
    // --seconds. A bad argument anywhere on the line has already been refused in the loop.
    if (o.help || o.version) {
        *options = o;
        return "";
    }
    // The interval is held against the scan timer's limits at the line rate,
    // as the library holds it at sign-on.
    const double shortest = shortest_scan_interval(o.baudCode);
    const double longest = longest_scan_interval(o.baudCode);
    // Has to wait for the final line rate: the default is the shortest interval at that rate, not
    // a fixed number.
    if (!o.intervalGiven) o.interval = shortest;
    // The interval tested is the one that would really run, while the message quotes the one asked
    // for. The small margins keep rounding in the last digits from refusing an interval that lies
    // exactly on a limit.
    const double runs = effective_scan_interval(o.interval, o.baudCode);
    if (runs < shortest - 1e-12 || runs > longest + 1e-9) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "--interval %g: outside %.9g .. %.9g s at %ld baud",
                      o.interval, shortest, longest, o.lineRate);
        return buf;
    }
    // Together with the next two checks this makes --stats and --screenshot need a port as well,
    // since both need --seconds.
    if (o.seconds > 0 && o.port.empty()) return "--seconds: needs --port";
    if (o.stats && o.seconds <= 0) return "--stats: needs --seconds";
    if (!o.screenshot.empty() && o.seconds <= 0) return "--screenshot: needs --seconds";
    *options = o;
    return "";
}

// The ranges and defaults in this text are written out by hand, so a change to a check or default
// above has to be repeated here.
std::string scope_help_text() {
    return "Usage: q417scope [OPTION]...\n"
           "Shows the scan of the Q417 data-acquisition instrument as a live strip chart in\n"
           "millivolts, with statistics, a histogram of the counts and a spectrum; records\n"
           "the scan to CSV in q417cli's format and saves the chart as PNG. Without --port\n"
           "it opens with the connect panel. Every argument is checked before the port is\n"
           "touched.\n"
           "\n"
           "Options:\n"
           "  --port PATH        the instrument's device (e.g. /dev/serial/by-id/usb-...) or\n"
           "                     COM<n>, a link in the current directory; signs on and scans\n"
           "                     at once\n"
           "  --baud RATE        line rate 9600, 4800, 2400, 1200, 600 or 300 (default 9600)\n"
           "  --interval S       scan interval in seconds (default: the shortest the line\n"
           "                     rate allows, 1/60 s at 9600 baud)\n"
           "  --channel N        scan channel 0, 1, 6 (reference) or 7 (zero) (default 0)\n"
           "  --word-size N      data bytes per reading, 2 or 3 (default 3)\n"
           "  --seconds S        stop after S seconds of instrument time (record slots x\n"
           "                     interval), write the recording and the screenshot, exit\n"
           "  --record FILE      record the scan to FILE as CSV, as q417cli writes it\n"
           "  --screenshot FILE  with --seconds: a PNG of the whole window at the end\n"
           "  --stats            with --seconds: the statistics of the whole run as one JSON\n"
           "                     object on standard output (count, mean_mv, min_mv, max_mv,\n"
           "                     pp_uv, std_uv, effective_bits, noise_free_bits,\n"
           "                     full_scale_mv)\n"
           "  -h, --help         show this text and exit\n"
           "  -V, --version      show the version and exit\n"
           "\n"
           "Exit status:\n"
           "  0    success\n"
           "  1    the sign-on, the scan, the port or an output failed (the cause is printed)\n"
           "  2    a bad argument\n"
           "\n"
           "Examples:\n"
           "  q417sim --link ./COM1 --signal 0=sine:1000:0.5:2500 &\n"
           "  q417scope --port ./COM1\n"
           "  q417scope --port ./COM1 --seconds 10 --record run.csv --stats\n";
}

}  // namespace q417scope
