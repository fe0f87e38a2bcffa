/*
 * Turns the command line into options, crosses the option lists into rows, and carries one row's
 * result between processes as text. parseOptions comes first and settles the defaults; rowsOf then
 * checks the list items and builds the rows. For a child process, rowArguments writes one row back
 * in the words those two functions read, and outcomeLine and parseOutcomeLine bring the result
 * home. Both of these go through forEachField, so writer and reader share one list of names. The
 * label functions at the end only make text for people to read.
 */
#include "rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "virtual_instrument.h"

namespace scan_delivery {

namespace {

using q417sim::Delivery;

// parseOutcomeLine looks for this tag anywhere in a child's output, so other text printed before
// it does no harm.
constexpr const char* kResultTag = "row-result";

// Empty items are dropped: "a,,b" gives a and b, and an empty text gives an empty list, which
// leaves rowsOf without rows.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= text.size()) {
        // Without a further comma find returns npos, which min cuts to the text's size. The last
        // item then ends there, and from becomes size + 1, which ends the loop.
        const size_t comma = std::min(text.find(',', from), text.size());
        if (comma > from) out.push_back(text.substr(from, comma - from));
        from = comma + 1;
    }
    return out;
}

// Seconds, or a fraction such as 1/60.
bool parseInterval(const std::string& text, double* seconds) {
    // For "1/60" the first strtod stops at the slash and the second moves end past the 60, so the
    // one check for trailing text below serves both forms. *seconds is written only on success.
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return false;
    if (*end == '/') {
        const char* from = end + 1;
        const double divisor = std::strtod(from, &end);
        if (end == from || divisor <= 0) return false;
        value /= divisor;
    }
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with zero and negative values.
    if (*end != '\0' || !(value > 0)) return false;
    *seconds = value;
    return true;
}

// Zero and negative numbers pass, since a clock may be slow. *value is written even on failure, so
// look at the result first.
bool parseNumber(const std::string& text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && std::isfinite(*value);
}

// Delivery::describe() without the packet size when it is the usual 62.
std::string modelLabel(const Delivery& d) {
    // Cuts at the last colon: a description latency-timer:16:62 becomes latency-timer:16.
    // Pass-through is left alone, having no packet size to cut. The short form is for the tables;
    // rowArguments hands on the full description.
    std::string text = d.describe();
    if (d.kind != Delivery::Kind::PassThrough && d.packetBytes == 62) {
        text.erase(text.rfind(':'));
    }
    return text;
}

// Virtual time makes an hour a row cheap (as long as a soak phase, at its
// noise); real time affords a few seconds a row, which need more noise to
// show anything.
double defaultSeconds(Backend b) {
    return b == Backend::kMemory ? 3600.0 : 10.0;
}
// With the default lengths a noisy row meets about 180 stray bytes in memory (3600 s at 0.05) and
// about 10 on the pty (10 s at 1).
double defaultStrays(Backend b) {
    return b == Backend::kMemory ? 0.05 : 1.0;
}

// Every figure of an outcome by its name, for the line a child prints.
template <class O, class F>
void forEachField(O& r, F field) {
    // O is a const Outcome when writing and a plain one when reading. A figure left out of this
    // list would keep its initial value in the parent whenever the row ran in a child.
    field("ran", r.ran);
    field("signed-on", r.signedOn);
    field("start", r.startStatus);
    field("stop", r.stopStatus);
    field("sent", r.sent);
    field("strays", r.strays);
    field("delivered", r.delivered);
    field("right", r.right);
    field("invented", r.invented);
    field("lost", r.lost);
    field("undelivered", r.undelivered);
    field("failures", r.failures);
    field("wrong-slots", r.wrongSlots);
    field("worst-slot-error", r.worstSlotError);
    field("lost-reported", r.lostReported);
    field("first-readings", r.firstReadings);
    field("first-median-us", r.firstMedianUs);
    field("first-max-us", r.firstMaxUs);
    field("later-readings", r.laterReadings);
    field("later-median-us", r.laterMedianUs);
    field("later-max-us", r.laterMaxUs);
}

}  // namespace

// Exits with 2, where main returns 1 for rows that did not scan. Callers rely on its not returning
// and go straight on after a failed check.
[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "usage: scan_delivery_bench [--memory | --pty] [--seconds S] [--strays R]\n"
        "         [--models M,...] [--intervals I,...] [--hosts blocking,polling]\n"
        "         [--lines clean,noisy] [--clocks PPM,...] [--starts now,classic]\n"
        "         [--tables delivery,slots,latency] [--jobs N] [--seed N] [--library PATH]\n"
        "  models: pass-through, latency-timer:MS[:BYTES], idle-flush:CHARS[:BYTES]\n"
        "  intervals in seconds, or a fraction such as 1/60\n"
        "  clocks: the instrument's scan timer, ppm fast (+) or slow (-), within +-%g\n",
        q417sim::kMaxClockPpm);
    std::exit(2);
}

// Here 0 means "not given" for seconds, strays and jobs, and the checks refuse an explicit 0, so
// the two can't be confused. Apart from the table names, list items are checked later, in rowsOf.
Options parseOptions(int argc, char** argv) {
    Options o;
    o.library = Q417LINK_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            // Takes the next argument and moves i past it, so the loop does not read the value as
            // an option.
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--memory") {
            o.backend = Backend::kMemory;
        } else if (a == "--pty") {
            o.backend = Backend::kPty;
        } else if (a == "--seconds") {
            o.seconds = std::atof(value().c_str());
            // atof gives 0 for text that is no number, so this refuses that too, and NaN with it.
            if (!(o.seconds > 0)) usage();
        } else if (a == "--strays") {
            o.strays = std::atof(value().c_str());
            if (!(o.strays > 0)) usage();
        } else if (a == "--models") {
            o.models = split(value());
        } else if (a == "--intervals") {
            o.intervals = split(value());
        } else if (a == "--hosts") {
            o.hosts = split(value());
        } else if (a == "--lines") {
            o.lines = split(value());
        } else if (a == "--clocks") {
            o.clocks = split(value());
        } else if (a == "--starts") {
            o.starts = split(value());
        } else if (a == "--tables") {
            o.tables = split(value());
        } else if (a == "--jobs") {
            o.jobs = std::atoi(value().c_str());
            if (o.jobs < 1) usage();
        } else if (a == "--seed") {
            o.seed = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a == "--library") {
            o.library = value();
        } else if (a == "--row") {
            // Left out of the usage text: rowArguments passes it to a child, and main then insists
            // on exactly one row.
            o.row = true;
        } else {
            usage();
        }
    }
    // Checked here because main only asks whether a table's name is in the list; a misspelled one
    // would just print nothing.
    for (const std::string& t : o.tables) {
        if (t != "delivery" && t != "slots" && t != "latency") usage();
    }
    // Filled in after the loop because the defaults depend on the back end, and --pty may come
    // after the other options.
    if (o.seconds == 0) o.seconds = defaultSeconds(o.backend);
    if (o.strays == 0) o.strays = defaultStrays(o.backend);
    if (o.jobs == 0) {
        // Virtual time needs no company; real time runs rows side by side.
        o.jobs = o.backend == Backend::kMemory ? 1 : 8;
    }
    return o;
}

// The full product of the lists, lines outermost and starts innermost; the default lists give 2 x
// 9 x 4 x 2 x 1 x 1 = 144 rows. This order is also the order of the printed tables. A bad item
// ends the program before a single row has run.
std::vector<Row> rowsOf(const Options& o) {
    std::vector<Row> rows;
    for (const std::string& line : o.lines) {
        if (line != "clean" && line != "noisy") usage();
        for (const std::string& model : o.models) {
            Delivery d;
            if (!Delivery::parse(model, &d)) {
                std::fprintf(stderr, "bad model: %s\n", model.c_str());
                usage();
            }
            for (const std::string& interval : o.intervals) {
                double s = 0;
                if (!parseInterval(interval, &s)) {
                    std::fprintf(stderr, "bad interval: %s\n", interval.c_str());
                    usage();
                }
                for (const std::string& host : o.hosts) {
                    if (host != "blocking" && host != "polling") usage();
                    for (const std::string& clock : o.clocks) {
                        double ppm = 0;
                        // parseNumber has to come first: a NaN would pass the range check, as its
                        // comparison is false.
                        if (!parseNumber(clock, &ppm) || std::fabs(ppm) > q417sim::kMaxClockPpm) {
                            std::fprintf(stderr, "bad clock: %s\n", clock.c_str());
                            usage();
                        }
                        for (const std::string& start : o.starts) {
                            if (start != "now" && start != "classic") usage();
                            Row row;
                            row.model = modelLabel(d);
                            row.delivery = d;
                            // Kept as typed, so that a child parses the same "1/60" and arrives at
                            // the same double.
                            row.interval = interval;
                            row.intervalS = s;
                            row.host =
                                host == "blocking" ? HostKind::kBlocking : HostKind::kPolling;
                            row.noisy = line == "noisy";
                            row.clockPpm = ppm;
                            row.startNow = start == "now";
                            rows.push_back(row);
                        }
                    }
                }
            }
        }
    }
    return rows;
}

void Outcome::takeScore(const q417test::ScanScore& s) {
    sent = static_cast<int64_t>(s.sent);
    delivered = static_cast<int64_t>(s.delivered);
    right = static_cast<int64_t>(s.right);
    invented = static_cast<int64_t>(s.invented);
    lost = static_cast<int64_t>(s.lost);
    undelivered = static_cast<int64_t>(s.undelivered);
    wrongSlots = static_cast<int64_t>(s.wrongSlots);
    worstSlotError = s.worstSlotError;
    // No record was seen on the line, so there is no first second to measure from; the latencies
    // stay at -1, which the tables print as a dash.
    if (s.firstLineUs < 0) return;
    // With the first record at 2,500,000 us, the first window runs to 3,500,000 us and the later
    // one from there with no upper end.
    const int64_t secondUs = s.firstLineUs + 1000000;
    const q417test::LatencySummary first = q417test::summarize_latency(s, s.firstLineUs, secondUs);
    const q417test::LatencySummary later = q417test::summarize_latency(s, secondUs, INT64_MAX);
    firstReadings = static_cast<int64_t>(first.readings);
    firstMedianUs = first.medianUs;
    firstMaxUs = first.maxUs;
    laterReadings = static_cast<int64_t>(later.readings);
    laterMedianUs = later.medianUs;
    laterMaxUs = later.maxUs;
}

// Gives a line such as "row-result ran=1 signed-on=1 start=0 ..." without a newline, which main
// adds. Flags are written as 0 or 1.
std::string outcomeLine(const Outcome& r) {
    std::string text = kResultTag;
    forEachField(r, [&](const char* name, const auto& v) {
        text += " " + std::string(name) + "=" + std::to_string(static_cast<long long>(v));
    });
    return text;
}

// False if the tag or any field is missing. The fields that were found have been stored by then,
// so don't use *r after a failure.
bool parseOutcomeLine(const std::string& text, Outcome* r) {
    const size_t at = text.find(kResultTag);
    if (at == std::string::npos) return false;
    // If no newline follows, npos - at is still larger than what remains, and substr stops at the
    // end of the text.
    const std::string line = text.substr(at, text.find('\n', at) - at);
    bool all = true;
    forEachField(*r, [&](const char* name, auto& v) {
        // The space and the equals sign make the match exact: " lost=" does not find "
        // lost-reported=".
        const std::string key = " " + std::string(name) + "=";
        const size_t from = line.find(key);
        if (from == std::string::npos) {
            all = false;
            return;
        }
        v = static_cast<std::remove_reference_t<decltype(v)>>(
            std::strtoll(line.c_str() + from + key.size(), nullptr, 10));
    });
    return all;
}

// Each list option gets a single value, so the child's rowsOf builds exactly one row. The seed
// goes along too, so the row runs with the same one as it would here.
std::vector<std::string> rowArguments(const Options& o, const Row& row) {
    char seconds[32], strays[32], ppm[32];
    // 17 significant digits bring a double back unchanged: 0.05 is sent as 0.050000000000000003
    // and reads back as the same value.
    std::snprintf(seconds, sizeof seconds, "%.17g", o.seconds);
    std::snprintf(strays, sizeof strays, "%.17g", o.strays);
    std::snprintf(ppm, sizeof ppm, "%.17g", row.clockPpm);
    return {o.backend == Backend::kMemory ? "--memory" : "--pty",
            "--row",
            "--models",
            row.delivery.describe(),
            "--intervals",
            row.interval,
            "--hosts",
            hostName(row.host),
            "--lines",
            row.noisy ? "noisy" : "clean",
            "--clocks",
            ppm,
            "--starts",
            row.startNow ? "now" : "classic",
            "--seconds",
            seconds,
            "--strays",
            strays,
            "--seed",
            std::to_string(o.seed),
            "--library",
            o.library};
}

std::string intervalLabel(double s) {
    char text[32];
    // Compared with a tolerance because the interval is a rounded double; a typed 0.0166666666667
    // gets this label too. Others read as "50 ms" for 0.05 or "2 s" for 2.
    if (std::fabs(s * 60.0 - 1.0) < 1e-9) return "1/60 s";
    if (s < 1.0) {
        std::snprintf(text, sizeof text, "%g ms", s * 1000.0);
    } else {
        std::snprintf(text, sizeof text, "%g s", s);
    }
    return text;
}

// These words go back into --hosts in a child, so they must stay the ones rowsOf accepts;
// hostLabel is free to change.
std::string hostName(HostKind h) {
    return h == HostKind::kBlocking ? "blocking" : "polling";
}

std::string hostLabel(HostKind h) {
    return h == HostKind::kBlocking ? "blocking"
                                    : "polling " + std::to_string(kPollPeriodMs) + " ms";
}

// A sign is shown except at zero: "+50 ppm", "-50 ppm", "0 ppm". Fractions are rounded away.
std::string clockLabel(double ppm) {
    char text[32];
    std::snprintf(text, sizeof text, ppm == 0 ? "%.0f ppm" : "%+.0f ppm", ppm);
    return text;
}

std::string startLabel(bool now) {
    return now ? "StartScanningNow" : "StartScanning";
}

}  // namespace scan_delivery
