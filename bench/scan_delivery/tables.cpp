/*
 * Prints the finished rows to stdout as Markdown tables. Rows and results are matched by index, so
 * both vectors must have the same length and order, and loops skip unwanted rows instead of
 * filtering them out. The slot and latency printers, like the delivery one, take the clean line
 * first and then the noisy one, leaving out a line that has no rows. Columns decides which
 * identifying columns a detailed table needs, while Grid turns rows into a compact table with the
 * intervals across. printNotes closes with failures and the totals of the clean line.
 */
#include "tables.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace scan_delivery {

namespace {

// The columns that tell rows apart: a clock or a start column only where
// the rows differ in it (or where a table is about it).
struct Columns {
    // Fixed by the constructor and read by header(), rule() and cells() alike, which keeps the
    // three in step.
    bool clock = false;
    bool start = false;

    // One row that differs from the first is enough to bring a column in. Callers pass the rows of
    // both lines, so the clean and the noisy table get the same columns. With no rows the loop
    // never runs, and front() is not called on an empty vector.
    Columns(const std::vector<Row>& rows, bool alwaysClock, bool alwaysStart)
        : clock(alwaysClock), start(alwaysStart) {
        for (const Row& r : rows) {
            clock = clock || r.clockPpm != rows.front().clockPpm;
            start = start || r.startNow != rows.front().startNow;
        }
    }
    // Ends on an open bar without a newline, so that the caller can append its own column titles;
    // rule() and cells() do likewise.
    std::string header() const {
        return std::string("| model | interval | host |") + (clock ? " clock |" : "") +
               (start ? " start |" : "");
    }
    // Needs one "---|" for each column of header(), and the caller one for each title it adds, or
    // the table does not render.
    std::string rule() const {
        return std::string("|---|---|---|") + (clock ? "---|" : "") + (start ? "---|" : "");
    }
    std::string cells(const Row& r) const {
        std::string text =
            "| " + r.model + " | " + intervalLabel(r.intervalS) + " | " + hostLabel(r.host) + " |";
        if (clock) text += " " + clockLabel(r.clockPpm) + " |";
        if (start) text += " " + startLabel(r.startNow) + " |";
        return text;
    }
};

std::string number(int64_t n) {
    return std::to_string(static_cast<long long>(n));
}

// A noisy row may meet no stray byte at all in a short run; a dash then stands in for a division
// by zero. Otherwise 9 readings over 180 strays give "0.05".
std::string perStray(int64_t n, int64_t strays) {
    if (strays == 0) return "–";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(n) / double(strays));
    return text;
}

// Outcome holds -1 where no latency was measured, and that shows as a dash. 12340 us gives "12.3".
std::string milliseconds(int64_t us) {
    if (us < 0) return "–";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", us / 1000.0);
    return text;
}

// Fills one cell and closes it; the caller adds empty cells for the rest of its columns. A start
// of -9 is Outcome's initial value, which a pty row keeps when sign-on failed and the scan was
// never started.
std::string didNotRun(const Outcome& r) {
    return std::string(" did not run (sign-on ") + (r.signedOn ? "ok" : "failed") + ", start " +
           number(r.startStatus) + ") |";
}

bool anyOn(const std::vector<Row>& rows, bool noisy) {
    return std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.noisy == noisy; });
}

const char* lineTitle(bool noisy) {
    return noisy ? "noisy line" : "clean line";
}

// The rate is the one asked for, not a count of what arrived; the strays column of the delivery
// table has that count.
std::string lineHeading(bool noisy, double strays) {
    if (!noisy) return lineTitle(false);
    char text[64];
    std::snprintf(text, sizeof text, "noisy line, stray bytes at %g per second", strays);
    return text;
}

// A grid: one line per model and host (and clock or start where the rows
// differ in them and the cell does not hold them), a column per interval.
struct Grid {
    // Lines and intervals keep the order in which they first came. The map alone would sort them
    // as text, with latency-timer:16 ahead of latency-timer:2, so it serves only for lookup.
    std::vector<std::string> lines, intervals;
    std::map<std::pair<std::string, std::string>, std::string> cells;

    // A second value for the same line and interval is joined to the first, so rows that differ
    // only in something the line does not name share a cell, as "0 / 3". The values stand in the
    // order they were added.
    void add(const std::string& line, const std::string& interval, const std::string& cell) {
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
        if (std::find(intervals.begin(), intervals.end(), interval) == intervals.end()) {
            intervals.push_back(interval);
        }
        // Creates an empty text at first use, which is how the next step knows to leave out the
        // slash.
        std::string& c = cells[{line, interval}];
        c += (c.empty() ? "" : " / ") + cell;
    }
    // The leading text brings the title and the first two column heads. Each line holds a bar of
    // its own between model and host and so fills two columns, which is why the rule starts with
    // two.
    void print(const std::string& leading) const {
        if (lines.empty()) return;
        std::printf("%s", leading.c_str());
        for (const std::string& i : intervals) std::printf(" %s |", i.c_str());
        std::printf("\n|---|---|");
        for (size_t i = 0; i < intervals.size(); ++i) std::printf("---|");
        std::printf("\n");
        for (const std::string& line : lines) {
            std::printf("| %s |", line.c_str());
            for (const std::string& i : intervals) {
                const auto it = cells.find({line, i});
                // A combination that was never added still prints an empty cell; otherwise the
                // later ones would slide under the wrong interval.
                std::printf(" %s |", it == cells.end() ? "" : it->second.c_str());
            }
            std::printf("\n");
        }
    }
};

// One line per row of the given kind. The figures per stray byte appear only for the noisy line,
// and the title, the rule, the normal cells and the cells of a failed row must all agree on that.
void printDeliveryTable(const std::vector<Row>& rows, const std::vector<Outcome>& results,
                        bool noisy) {
    const Columns cols(rows, false, false);
    std::printf("%s sent | right | invented | lost | strays |%s\n", cols.header().c_str(),
                noisy ? " invented per stray | lost per stray |" : "");
    std::printf("%s---|---|---|---|---|%s\n", cols.rule().c_str(), noisy ? "---|---|" : "");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        if (row.noisy != noisy) continue;
        const Outcome& r = results[i];
        std::printf("%s", cols.cells(row).c_str());
        if (!r.scanned()) {
            // The message takes the place of "sent", followed by four empty cells, and two more on
            // the noisy line.
            std::printf("%s | | | |%s\n", didNotRun(r).c_str(), noisy ? " | |" : "");
            continue;
        }
        std::printf(" %lld | %lld | %lld | %lld | %lld |", static_cast<long long>(r.sent),
                    static_cast<long long>(r.right), static_cast<long long>(r.invented),
                    static_cast<long long>(r.lost), static_cast<long long>(r.strays));
        if (noisy) {
            std::printf(" %s | %s |", perStray(r.invented, r.strays).c_str(),
                        perStray(r.lost, r.strays).c_str());
        }
        std::printf("\n");
    }
}

// Each cell holds two figures, as "0.05 / 0.10": invented, then lost.
void printPerStray(const std::vector<Row>& rows, const std::vector<Outcome>& results) {
    const Columns cols(rows, false, false);
    Grid grid;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const Outcome& r = results[i];
        if (!row.noisy) continue;
        std::string line = row.model + " | " + hostLabel(row.host);
        // The slash in a cell already parts invented from lost, so rows that differ in clock or
        // start get lines of their own here.
        if (cols.clock) line += ", " + clockLabel(row.clockPpm);
        if (cols.start) line += ", " + startLabel(row.startNow);
        grid.add(line, intervalLabel(row.intervalS),
                 r.scanned() ? perStray(r.invented, r.strays) + " / " + perStray(r.lost, r.strays)
                             : "–");
    }
    grid.print("\nInvented / lost readings per stray byte:\n\n| model | host |");
}

// Sets two counts of lost records side by side: the one from scoring the readings against what was
// sent, and the one the library itself gave through GetScanSlot. The clock column is shown even
// when the rows share one clock.
void printSlotTable(const std::vector<Row>& rows, const std::vector<Outcome>& results, bool noisy) {
    const Columns cols(rows, true, false);
    std::printf(
        "%s right | wrong slots | farthest off (slots) | lost | lost (GetScanSlot) | invented |\n",
        cols.header().c_str());
    std::printf("%s---|---|---|---|---|---|\n", cols.rule().c_str());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        if (row.noisy != noisy) continue;
        const Outcome& r = results[i];
        std::printf("%s", cols.cells(row).c_str());
        if (!r.scanned()) {
            std::printf("%s | | | | |\n", didNotRun(r).c_str());
            continue;
        }
        std::printf(" %lld | %lld | %lld | %lld | %lld | %lld |\n", static_cast<long long>(r.right),
                    static_cast<long long>(r.wrongSlots), static_cast<long long>(r.worstSlotError),
                    static_cast<long long>(r.lost), static_cast<long long>(r.lostReported),
                    static_cast<long long>(r.invented));
    }
}

// The clock is left out of the line on purpose: rows that differ only in it fall into one cell, as
// "0 / 2 / 1" under a title ending in "at clocks 0 ppm / +50 ppm / -50 ppm".
void printSlotGrid(const std::vector<Row>& rows, const std::vector<Outcome>& results, bool noisy,
                   double strays) {
    const Columns cols(rows, false, false);
    Grid grid;
    std::vector<double> clocks;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const Outcome& r = results[i];
        if (row.noisy != noisy) continue;
        // Gathers the clocks in row order. rowsOf goes through them in the same order for each
        // line and interval, so the title's clocks match the values in a cell.
        if (std::find(clocks.begin(), clocks.end(), row.clockPpm) == clocks.end()) {
            clocks.push_back(row.clockPpm);
        }
        std::string line = row.model + " | " + hostLabel(row.host);
        // The start must be named in the line, or its rows would join the cell and the values
        // would no longer match the clocks.
        if (cols.start) line += ", " + startLabel(row.startNow);
        // A row that did not scan still adds a dash, which keeps the values after it at their
        // clock's place.
        grid.add(line, intervalLabel(row.intervalS), r.scanned() ? number(r.wrongSlots) : "–");
    }
    std::string at;
    for (double c : clocks) at += (at.empty() ? "" : " / ") + clockLabel(c);
    grid.print("\nRight readings at a wrong slot, " + lineHeading(noisy, strays) +
               (clocks.size() > 1 ? ", at clocks " + at : "") + ":\n\n| model | host |");
}

// The start column is shown even if the rows share one start. A window without readings has a
// count of 0 and dashes for its median and maximum.
void printLatencyTable(const std::vector<Row>& rows, const std::vector<Outcome>& results,
                       bool noisy) {
    const Columns cols(rows, false, true);
    std::printf("%s first second: records | median | max | later: records | median | max |\n",
                cols.header().c_str());
    std::printf("%s---|---|---|---|---|---|\n", cols.rule().c_str());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        if (row.noisy != noisy) continue;
        const Outcome& r = results[i];
        std::printf("%s", cols.cells(row).c_str());
        if (!r.scanned()) {
            std::printf("%s | | | | |\n", didNotRun(r).c_str());
            continue;
        }
        std::printf(" %lld | %s | %s | %lld | %s | %s |\n", static_cast<long long>(r.firstReadings),
                    milliseconds(r.firstMedianUs).c_str(), milliseconds(r.firstMaxUs).c_str(),
                    static_cast<long long>(r.laterReadings), milliseconds(r.laterMedianUs).c_str(),
                    milliseconds(r.laterMaxUs).c_str());
    }
}

}  // namespace

// The grid per stray byte follows the noisy table only, as a clean line has nothing to divide by.
void printDeliveryTables(const std::vector<Row>& rows, const std::vector<Outcome>& results,
                         double strays) {
    if (anyOn(rows, false)) {
        std::printf("### Clean line\n\n");
        printDeliveryTable(rows, results, false);
    }
    if (anyOn(rows, true)) {
        std::printf("\n### Noisy line: stray bytes at %g per second\n\n", strays);
        printDeliveryTable(rows, results, true);
        printPerStray(rows, results);
    }
    std::printf("\n");
}

void printSlotTables(const std::vector<Row>& rows, const std::vector<Outcome>& results,
                     double strays) {
    for (const bool noisy : {false, true}) {
        if (!anyOn(rows, noisy)) continue;
        std::printf("### Slots, %s\n\n", lineHeading(noisy, strays).c_str());
        printSlotTable(rows, results, noisy);
        printSlotGrid(rows, results, noisy, strays);
        std::printf("\n");
    }
}

void printLatencyTables(const std::vector<Row>& rows, const std::vector<Outcome>& results,
                        double strays) {
    for (const bool noisy : {false, true}) {
        if (!anyOn(rows, noisy)) continue;
        std::printf(
            "### Latency, %s: a record's last byte on the line to GetOneScan's return, ms\n\n",
            lineHeading(noisy, strays).c_str());
        printLatencyTable(rows, results, noisy);
        std::printf("\n");
    }
}

// The totals cover the clean line alone, where no stray bytes are asked for and so none can
// explain an invented or lost reading. Failures are listed for both lines.
void printNotes(const std::vector<Row>& rows, const std::vector<Outcome>& results) {
    int64_t mostUndelivered = 0, cleanRows = 0, cleanInvented = 0, cleanLost = 0;
    int64_t cleanWrongSlots = 0, cleanLostReported = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Outcome& r = results[i];
        // Rows that never ran would only add zeros and raise the row count. One that ran but did
        // not start its scan is still counted.
        if (!r.ran) continue;
        if (!rows[i].noisy) {
            ++cleanRows;
            cleanInvented += r.invented;
            cleanLost += r.lost;
            cleanWrongSlots += r.wrongSlots;
            cleanLostReported += r.lostReported;
            // The largest value of a single row, not a sum, as the note says "at most".
            mostUndelivered = std::max(mostUndelivered, r.undelivered);
        }
        // The stop status counts only once the scan has started; before that a pty row still has
        // its initial -9, which would read as a failed stop.
        if (r.failures != 0 || (r.startStatus == 0 && r.stopStatus != 0)) {
            std::printf("- %s, %s, %s, %s, %s, %s: %lld GetOneScan failures, StopScanning %lld\n",
                        rows[i].model.c_str(), intervalLabel(rows[i].intervalS).c_str(),
                        hostLabel(rows[i].host).c_str(), lineTitle(rows[i].noisy),
                        clockLabel(rows[i].clockPpm).c_str(), startLabel(rows[i].startNow).c_str(),
                        static_cast<long long>(r.failures), static_cast<long long>(r.stopStatus));
        }
    }
    // With only noisy rows chosen there are no clean totals to report, and the failures have been
    // printed by now.
    if (cleanRows == 0) return;
    std::printf(
        "- clean line, %lld row%s: %lld readings invented, %lld records lost, %lld readings at a "
        "wrong slot and %lld records counted lost by GetScanSlot in all\n",
        static_cast<long long>(cleanRows), cleanRows == 1 ? "" : "s",
        static_cast<long long>(cleanInvented), static_cast<long long>(cleanLost),
        static_cast<long long>(cleanWrongSlots), static_cast<long long>(cleanLostReported));
    std::printf(
        "- on the clean line, sent less right less lost are the records still on their way "
        "when the host stopped, which StopScanning drains: at most %lld in a row\n",
        static_cast<long long>(mostUndelivered));
}

}  // namespace scan_delivery
