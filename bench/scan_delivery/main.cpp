// Scan delivery: for each way a serial adapter hands bytes on to the host,
// each scan interval, each kind of host and each instrument clock, how many
// of the records the instrument sent came out right (a record sent, in
// order), how many readings were invented (never sent, or out of order), how
// many records were lost, on a clean line and on one with stray bytes at a
// rate; how many right readings GetScanSlot put at a wrong slot; and how
// long the records of the scan's first second took to reach the host
// against the later ones.
//
//   scan_delivery_bench [--memory | --pty] [--seconds S] [--strays R]
//                       [--models M,...] [--intervals I,...] [--hosts blocking,polling]
//                       [--lines clean,noisy] [--clocks PPM,...] [--starts now,classic]
//                       [--tables delivery,slots,latency] [--jobs N] [--seed N]
//                       [--library PATH]
//
// --memory (the default): the library's protocol units over the memory port
// backend on its virtual clock, so that the whole table with long scans
// takes seconds. --pty: the built library (loaded with dlopen) against the
// virtual instrument on a real pseudo-terminal, in real time, checked
// against the instrument's trace. The library keeps one state per process,
// so rows run in child processes of their own, --jobs at once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "rows.h"
#include "runners.h"
#include "tables.h"

using namespace scan_delivery;

namespace {

bool wants(const Options& o, const char* table) {
    return std::find(o.tables.begin(), o.tables.end(), table) != o.tables.end();
}

Outcome runRow(const Row& row, const Options& o) {
    return o.backend == Backend::kMemory ? runMemoryRow(row, o) : runPtyRow(row, o);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    const std::vector<Row> rows = rowsOf(o);
    if (rows.empty()) usage();
    if (o.row) {
        if (rows.size() != 1) usage();
        std::printf("%s\n", outcomeLine(runRow(rows[0], o)).c_str());
        std::fflush(stdout);
        return 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Outcome> results;
    if (o.backend == Backend::kMemory && o.jobs == 1) {
        for (const Row& row : rows) results.push_back(runRow(row, o));
    } else {
        results = runInChildren(o, rows);
    }
    const double wallS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::printf("## Scan delivery: %s, 9600 baud, 3-byte readings, %g s per row\n\n",
                o.backend == Backend::kMemory
                    ? "memory backend, virtual time"
                    : "the built library against q417sim on a pty, real time",
                o.seconds);
    if (wants(o, "delivery")) printDeliveryTables(rows, results, o.strays);
    if (wants(o, "slots")) printSlotTables(rows, results, o.strays);
    if (wants(o, "latency")) printLatencyTables(rows, results, o.strays);
    printNotes(rows, results);
    std::printf("- %zu row%s in %.1f s\n", rows.size(), rows.size() == 1 ? "" : "s", wallS);
    const bool allScanned =
        std::all_of(results.begin(), results.end(), [](const Outcome& r) { return r.scanned(); });
    return allScanned ? 0 : 1;
}
