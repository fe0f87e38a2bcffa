// The rows of scan_delivery_bench: what a row runs (a delivery model, an
// interval, a host, a line, the instrument's clock, how the scan starts),
// what it measured, and the options that choose the rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapter_model.h"
#include "scan_scoring.h"

namespace scan_delivery {

enum class Backend { kMemory, kPty };
enum class HostKind { kBlocking, kPolling };
constexpr int kPollPeriodMs = 5;  // as the demo polls GetNumScansInBuffer

struct Options {
    Backend backend = Backend::kMemory;
    double seconds = 0;  // 0: the back end's default
    double strays = 0;   // 0: the back end's default
    std::vector<std::string> models = {"pass-through",     "latency-timer:1", "latency-timer:2",
                                       "latency-timer:4",  "latency-timer:8", "latency-timer:16",
                                       "latency-timer:32", "idle-flush:4",    "idle-flush:16"};
    std::vector<std::string> intervals = {"1/60", "0.05", "0.1", "1"};
    std::vector<std::string> hosts = {"blocking", "polling"};
    std::vector<std::string> lines = {"clean", "noisy"};
    std::vector<std::string> clocks = {"0"};  // the instrument's timer, ppm off the host's
    std::vector<std::string> starts = {"now"};
    std::vector<std::string> tables = {"delivery", "slots", "latency"};
    int jobs = 0;  // 0: the back end's default
    uint64_t seed = 417;
    std::string library;
    bool row = false;  // run the one row given and print its outcome
};

struct Row {
    std::string model;
    q417sim::Delivery delivery;
    std::string interval;
    double intervalS = 0;
    HostKind host = HostKind::kBlocking;
    bool noisy = false;
    double clockPpm = 0;
    bool startNow = true;  // StartScanningNow; else the classic StartScanning
};

// What a row measured. Latencies are from a record's last byte on the line
// to when GetOneScan returned it; the first second holds the records the
// instrument sent within a second of its first one.
struct Outcome {
    bool ran = false;
    bool signedOn = false;
    int64_t startStatus = -9, stopStatus = -9;
    int64_t sent = 0, strays = 0, delivered = 0, right = 0, invented = 0, lost = 0;
    int64_t undelivered = 0, failures = 0;
    int64_t wrongSlots = 0, worstSlotError = 0;
    int64_t lostReported = 0;  // GetScanSlot's count after the last reading
    int64_t firstReadings = 0, firstMedianUs = -1, firstMaxUs = -1;
    int64_t laterReadings = 0, laterMedianUs = -1, laterMaxUs = -1;

    bool scanned() const { return ran && signedOn && startStatus == 0; }
    // The counts, slots and latencies of a scan's score.
    void takeScore(const q417test::ScanScore& s);
};

Options parseOptions(int argc, char** argv);
std::vector<Row> rowsOf(const Options& o);
[[noreturn]] void usage();

// A row's outcome as one line of text a child process prints, and back.
std::string outcomeLine(const Outcome& r);
bool parseOutcomeLine(const std::string& text, Outcome* r);
// The options that make a child run just this row.
std::vector<std::string> rowArguments(const Options& o, const Row& row);

std::string intervalLabel(double s);
std::string hostName(HostKind h);
std::string hostLabel(HostKind h);
std::string clockLabel(double ppm);
std::string startLabel(bool now);

}  // namespace scan_delivery
