// Scan delivery: for each way a serial adapter hands bytes on to the host,
// each scan interval and each kind of host, how many of the records the
// instrument sent came out right (a record sent, in order), how many readings
// were invented (never sent, or out of order), how many records were lost,
// on a clean line and on one with stray bytes at a rate.
//
//   scan_delivery_bench [--memory | --pty] [--seconds S] [--strays R]
//                       [--models M,...] [--intervals I,...] [--hosts blocking,polling]
//                       [--lines clean,noisy] [--jobs N] [--seed N] [--library PATH]
//
// --memory (the default): the library's protocol units over the memory port
// backend on its virtual clock (q417test::run_scan), so that the whole table
// with long scans takes seconds. --pty: the built library (loaded with
// dlopen) against the virtual instrument on a real pseudo-terminal, in real
// time, checked against the instrument's trace. The library keeps one state
// per process, so rows run in child processes of their own (this program
// again, with --row), --jobs at once.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter_model.h"
#include "bench_record.h"
#include "loaded_library.h"
#include "q417link.h"
#include "scan_session.h"
#include "virtual_instrument.h"

// spawnRow hands this on unchanged, so a row's child process runs with the same environment as its
// parent.
extern char** environ;

namespace {

using q417sim::Delivery;

enum class Backend { kMemory, kPty };
enum class HostKind { kBlocking, kPolling };
// Shared by both back ends: it sets the polling host in run_scan, the sleep in runPtyRow and the
// text of hostLabel, so the printed period stays the one that was used.
constexpr int kPollPeriodMs = 5;  // as the demo polls GetNumScansInBuffer

// Filled by parseOptions. Zero can stand for "not given" in seconds, strays and jobs because the
// command line refuses values that are not positive, so a zero seen after parsing can only be the
// initial one.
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
    int jobs = 0;  // 0: the back end's default
    uint64_t seed = 417;
    std::string library = Q417LINK_PATH;
    bool row = false;  // run the one row given and print its outcome
};

// One combination of line, model, interval and host. The interval is kept twice: as the user's
// text, which spawnRow passes on so that the child parses the same fraction, and as seconds for
// the run and the labels.
struct Row {
    std::string model;
    Delivery delivery;
    std::string interval;
    double intervalS = 0;
    HostKind host = HostKind::kBlocking;
    bool noisy = false;
};

// What one run of a row yields. The defaults describe a row that never ran, so a child that fails
// or prints nothing usable is reported with them. The -9 in a status means that the call was not
// reached: a failed sign-on on the pty shows as start -9.
struct Outcome {
    bool ran = false;
    int signedOn = 0, startStatus = -9, stopStatus = -9;
    // For a pty row, classify keeps two sums: right + invented = delivered, and right + lost +
    // undelivered = sent.
    size_t sent = 0, strays = 0, delivered = 0, right = 0, invented = 0, lost = 0;
    size_t undelivered = 0, failures = 0;
};

// Empty pieces are dropped, so "a,,b" gives a and b, and an empty text gives an empty list. When
// no comma is left, the end of the text serves as one; from then becomes size + 1, which ends the
// loop.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t comma = std::min(text.find(',', from), text.size());
        if (comma > from) out.push_back(text.substr(from, comma - from));
        from = comma + 1;
    }
    return out;
}

// Seconds, or a fraction such as 1/60.
bool parseInterval(const std::string& text, double* seconds) {
    char* end = nullptr;
    // For "1/60" this stops at the slash with value 1, the divisor is read as 60 and the result is
    // 0.01666... The same end pointer is used for both numbers, so the last check below covers
    // whatever follows either of them.
    double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return false;
    if (*end == '/') {
        const char* from = end + 1;
        const double divisor = std::strtod(from, &end);
        // Nothing after the slash, or a divisor of zero or less, is refused before the division.
        // The caller's variable is written only on success.
        if (end == from || divisor <= 0) return false;
        value /= divisor;
    }
    // Trailing text such as "1s" is refused. The test is written as a negation so that a NaN fails
    // it too.
    if (*end != '\0' || !(value > 0)) return false;
    *seconds = value;
    return true;
}

std::string intervalLabel(double s) {
    char text[32];
    // 1/60 has no exact double, so it is recognised within a tolerance. A rounded 0.0166667 gives
    // 1.000002 here, falls outside it and is labelled in milliseconds.
    if (std::fabs(s * 60.0 - 1.0) < 1e-9) return "1/60 s";
    if (s < 1.0) {
        std::snprintf(text, sizeof text, "%g ms", s * 1000.0);
    } else {
        std::snprintf(text, sizeof text, "%g s", s);
    }
    return text;
}

// The bare word that rowsOf accepts, since spawnRow passes it back through --hosts; hostLabel is
// for the tables only and would be refused there.
std::string hostName(HostKind h) {
    return h == HostKind::kBlocking ? "blocking" : "polling";
}

std::string hostLabel(HostKind h) {
    return h == HostKind::kBlocking ? "blocking"
                                    : "polling " + std::to_string(kPollPeriodMs) + " ms";
}

// Delivery::describe() without the packet size when it is the usual 62.
std::string modelLabel(const Delivery& d) {
    // The label must remain something Delivery::parse accepts, because spawnRow sends it to the
    // child as --models. Cutting from the last colon removes only the packet size: a text ending
    // in "16:62" keeps the 16.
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
// With the default durations this aims at about 0.05 * 3600 = 180 stray bytes in a memory row and
// 1.0 * 10 = 10 in a pty row.
double defaultStrays(Backend b) {
    return b == Backend::kMemory ? 0.05 : 1.0;
}

// ---- the memory backend: virtual time ----

Outcome runMemoryRow(const Row& row, const Options& o) {
    q417test::ScanCase c;
    c.delivery = row.delivery;
    c.intervalS = row.intervalS;
    c.host = row.host == HostKind::kBlocking ? q417test::Host::blocking()
                                             : q417test::Host::polling(kPollPeriodMs);
    c.seconds = o.seconds;
    // A clean row gets a rate of zero whatever --strays says, so one set of options can serve both
    // kinds of line.
    c.straysPerSecond = row.noisy ? o.strays : 0.0;
    c.seed = o.seed;
    const q417test::ScanOutcome s = q417test::run_scan(c);
    Outcome out;
    out.ran = true;
    out.signedOn = s.signedOn ? 1 : 0;
    out.startStatus = s.startStatus;
    out.stopStatus = s.stopStatus;
    out.sent = s.sent;
    out.strays = s.strays;
    out.delivered = s.delivered;
    out.right = s.right;
    out.invented = s.invented;
    out.lost = s.lost;
    out.undelivered = s.undelivered;
    out.failures = s.failures;
    return out;
}

// ---- the pty back end: the built library against q417sim in real time ----

struct SentRecord {
    int64_t lineUs;  // when its last byte was on the line
    uint32_t count;
};
struct Reading {
    uint32_t count;
    int64_t atUs;  // when GetOneScan returned it
};

// As q417test::run_scan tells them: a reading is right when it is a record
// already on the line and later than the last right one; the records skipped
// between right ones are lost, those after the last right one undelivered.
void classify(const std::vector<SentRecord>& sent, const std::vector<Reading>& got, Outcome* out) {
    // A multimap, because two records may carry the same count; the time and order tests below
    // then choose between them.
    std::unordered_multimap<uint32_t, size_t> byCount;
    for (size_t k = 0; k < sent.size(); ++k) byCount.emplace(sent[k].count, k);
    // Index of the last record matched, -1 before the first. It only grows, so a record is matched
    // at most once and a repeated reading of it counts as invented, unless a later record has the
    // same count.
    int64_t last = -1;
    for (const Reading& r : got) {
        int64_t match = -1;
        auto [from, to] = byCount.equal_range(r.count);
        for (auto it = from; it != to; ++it) {
            const auto k = static_cast<int64_t>(it->second);
            // Of the records with this count, take the earliest that is after the last match and
            // was complete on the line when the reading was returned. A record whose last byte
            // came later cannot be the source of the reading, so an equal count there is no match.
            if (k > last && sent[it->second].lineUs <= r.atUs && (match < 0 || k < match)) {
                match = k;
            }
        }
        if (match >= 0) {
            ++out->right;
            // Records skipped since the last match. With counts 10, 11, 12, 13 sent and 10, 12, 99
            // read in time, 10 matches index 0, 12 matches index 2 and adds 2 - 0 - 1 = 1 lost,
            // and 99 is invented.
            out->lost += static_cast<size_t>(match - last - 1);
            last = match;
        } else {
            ++out->invented;
        }
    }
    out->delivered = got.size();
    out->sent = sent.size();
    // Everything after the last match. In the example above that is 4 - (2 + 1) = 1; with no match
    // at all, last is -1 and every record sent is undelivered.
    out->undelivered = sent.size() - static_cast<size_t>(last + 1);
}

// Runs the library against the simulator for o.seconds of real time and collects readings as the
// host sees them. Only afterwards does it rebuild what was sent from the simulator's trace and
// compare the two. An early return leaves ran false; a failed sign-on or start still goes through
// the closing calls and the trace.
Outcome runPtyRow(const Row& row, const Options& o) {
    using q417sim::TracePacket;
    using q417sim::VirtualInstrument;
    Outcome out;
    q417test::LoadedLibrary lib;
    if (!lib.load(o.library)) {
        std::fprintf(stderr, "cannot load %s: %s\n", o.library.c_str(), dlerror());
        return out;
    }
    q417sim::SimOptions simOptions;
    simOptions.pacing = true;
    simOptions.seed = static_cast<unsigned>(o.seed);
    simOptions.delivery = row.delivery;
    // A ramp that does not come round again within the run: every record's
    // count is its own.
    simOptions.signals[0] = q417sim::SignalSource::ramp(0.0, 4900.0, 2.0 * (o.seconds + 30.0));
    VirtualInstrument sim(simOptions);
    if (!sim.start()) {
        std::fprintf(stderr, "the virtual instrument did not start\n");
        return out;
    }
    out.ran = true;
    DeviceParams rec;
    q417bench::init_record(rec);
    // Set before SetPtrs and StartScanning, so the interval is in the record by the time scanning
    // starts.
    rec.scanInterval = row.intervalS;
    lib.SetPortDevice(0, sim.slavePath().c_str());
    // The library works on this record from here on: take() reads lastCount from it after each
    // GetOneScan, so rec has to stay alive until the device is closed.
    lib.SetPtrs(&rec, 0, nullptr);
    out.signedOn = lib.SignOn(0, 0) == 0 ? 1 : 0;
    if (out.signedOn != 0) {
        rec.pollMode = 0;
        lib.SetChanCode();
        lib.ClearVoltageArray();
        out.startStatus = lib.StartScanning(139, 0);
    }
    std::vector<Reading> got;
    if (out.startStatus == 0) {
        // Noise begins only after a successful start and ends before StopScanning, so the rate set
        // here does not touch the sign-on, start and stop exchanges.
        if (row.noisy) sim.setGarbageRate(o.strays);
        // One GetOneScan call, shared by both kinds of host. A reading is stored only on status 0;
        // any other status counts as a failure and is returned so that the loop can react to it.
        auto take = [&] {
            const int16_t status = lib.GetOneScan();
            if (status == 0) {
                got.push_back(
                    {static_cast<uint32_t>(rec.lastCount) & 0xFFFFFFu, VirtualInstrument::nowUs()});
            } else {
                ++out.failures;
            }
            return status;
        };
        const int64_t endUs = VirtualInstrument::nowUs() + static_cast<int64_t>(o.seconds * 1e6);
        while (VirtualInstrument::nowUs() < endUs) {
            // The end time is checked only between calls, so a blocking host may finish a call
            // that is still waiting when the time is up.
            if (row.host == HostKind::kBlocking) {
                if (take() == 2) break;  // the receive queue overflowed
            } else if (lib.GetNumScansInBuffer() > 0) {
                // A polling host sleeps only when the buffer is empty. After a reading it asks
                // again at once, so records that arrived together are taken without a pause
                // between them.
                if (take() == 2) break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollPeriodMs));
            }
        }
        sim.setGarbageRate(0.0);
        out.stopStatus = lib.StopScanning();
    }
    rec.pollMode = 1;
    lib.CloseDevice();
    lib.SetPortDevice(0, nullptr);

    const std::vector<TracePacket> trace = sim.trace();
    sim.stop();
    // Stays at the maximum if the trace holds no scan-stop after a scan-start; then no record is
    // excluded for being late.
    int64_t stopUs = INT64_MAX;
    bool scanning = false;
    for (const TracePacket& p : trace) {
        if (p.dir != TracePacket::Dir::HostToSim) continue;
        if (p.kind == "scan-start") scanning = true;
        // A scan-stop counts only once a scan-start has been seen, so one sent before scanning
        // does not cut the run short. The first that follows sets the limit.
        if (scanning && p.kind == "scan-stop" && p.lastUs > 0) {
            stopUs = p.lastUs;
            break;
        }
    }
    std::vector<SentRecord> sent;
    for (const TracePacket& p : trace) {
        if (p.dir != TracePacket::Dir::SimToHost) continue;
        if (p.kind == "garbage") ++out.strays;
        // Records that began after the stop command's last byte are not counted as sent, since the
        // host had already ended the scan. One that began before it counts even if it finished
        // later.
        if (p.kind == "record" && p.bytes.size() == 3 && p.firstUs > 0 && p.firstUs <= stopUs) {
            sent.push_back(
                {p.lastUs, static_cast<uint32_t>(p.bytes[0] | p.bytes[1] << 8 | p.bytes[2] << 16)});
        }
    }
    classify(sent, got, &out);
    return out;
}

// ---- rows in child processes ----

constexpr const char* kResultTag = "row-result";

// The other half of parseResult: the order of the fields here must match the order read there. A
// new Outcome field has to be added to both, and to the expected number of values.
void printResult(const Outcome& r) {
    std::printf("%s %d %d %d %d %zu %zu %zu %zu %zu %zu %zu %zu\n", kResultTag, r.ran ? 1 : 0,
                r.signedOn, r.startStatus, r.stopStatus, r.sent, r.strays, r.delivered, r.right,
                r.invented, r.lost, r.undelivered, r.failures);
    std::fflush(stdout);
}

bool parseResult(const std::string& text, Outcome* r) {
    // The tag is searched for rather than expected at the start, so other output ahead of it on
    // the child's stdout does no harm.
    const size_t at = text.find(kResultTag);
    if (at == std::string::npos) return false;
    int ran = 0;
    const int n = std::sscanf(text.c_str() + at + std::strlen(kResultTag),
                              " %d %d %d %d %zu %zu %zu %zu %zu %zu %zu %zu", &ran, &r->signedOn,
                              &r->startStatus, &r->stopStatus, &r->sent, &r->strays, &r->delivered,
                              &r->right, &r->invented, &r->lost, &r->undelivered, &r->failures);
    r->ran = ran != 0;
    // A line cut short gives fewer than 12 values and is refused. Some fields may already be
    // written by then, which is why the caller resets the whole Outcome.
    return n == 12;
}

std::string selfPath() {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // An empty string on failure; posix_spawn then has no program to start and spawnRow reports
    // false.
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

// A running row. The struct has no destructor: runInChildren closes fd and waits for pid once the
// output has ended. The row index leads the outcome back to its place, as children may finish in
// any order.
struct Child {
    pid_t pid = -1;
    int fd = -1;
    size_t row = 0;
    std::string output;
};

bool spawnRow(const Options& o, const Row& row, Child* child) {
    char seconds[32], strays[32];
    // 17 significant digits bring a double through text unchanged, so the child runs with exactly
    // the parent's value.
    std::snprintf(seconds, sizeof seconds, "%.17g", o.seconds);
    std::snprintf(strays, sizeof strays, "%.17g", o.strays);
    // With --row the child runs its row itself and prints the result, so it does not start
    // children in turn. The parent's defaults are already resolved and are passed as explicit
    // values.
    std::vector<std::string> args = {selfPath(),
                                     o.backend == Backend::kMemory ? "--memory" : "--pty", "--row"};
    auto option = [&](const char* name, std::string value) {
        args.push_back(name);
        args.push_back(std::move(value));
    };
    option("--models", row.model);
    option("--intervals", row.interval);
    option("--hosts", hostName(row.host));
    option("--lines", row.noisy ? "noisy" : "clean");
    option("--seconds", seconds);
    option("--strays", strays);
    option("--seed", std::to_string(o.seed));
    option("--library", o.library);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn. The null that follows ends the list, as posix_spawn requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps the child from holding pipe ends it has no use for. The copy made on
    // descriptor 1 below does not inherit the flag and stays open as the child's stdout.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write end: while it is open, read never reports the end of the
    // output and the row would never be finished.
    close(fds[1]);
    if (!spawned) {
        close(fds[0]);
        return false;
    }
    child->pid = pid;
    child->fd = fds[0];
    return true;
}

// Runs every row in children, jobs at once; a row's outcome is what its
// child printed (not ran if it printed nothing).
std::vector<Outcome> runInChildren(const Options& o, const std::vector<Row>& rows) {
    // One default Outcome per row, in the order of rows. A row that cannot be started keeps it and
    // appears as not run.
    std::vector<Outcome> results(rows.size());
    std::vector<Child> running;
    size_t next = 0, done = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (done < rows.size()) {
        // Fills the free places before each wait. A failed start takes no place and counts as done
        // at once; otherwise done would never reach the number of rows.
        while (next < rows.size() && running.size() < static_cast<size_t>(o.jobs)) {
            Child c;
            c.row = next;
            if (spawnRow(o, rows[next], &c)) {
                running.push_back(c);
            } else {
                std::fprintf(stderr, "row %zu did not start\n", next + 1);
                ++done;
            }
            ++next;
        }
        // All the starts in this round may have failed. A poll without descriptors and without a
        // timeout would never return, so go back to the loop condition instead.
        if (running.empty()) continue;
        // Read while they run: a child must never block on a full pipe.
        std::vector<pollfd> fds;
        // Built anew each round in the order of running, so that index i means the same child in
        // both vectors.
        for (const Child& c : running) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (size_t i = 0; i < running.size();) {
            Child& c = running[i];
            char buf[4096];
            ssize_t n = 0;
            if (fds[i].revents != 0) n = read(c.fd, buf, sizeof buf);
            if (n > 0) c.output.append(buf, static_cast<size_t>(n));
            // Nothing to read yet, or data just read: the child stays for another round. Only a
            // read that returns no data falls through to the finish, so output left in the pipe
            // after the child has exited is still collected.
            if (fds[i].revents == 0 || n > 0) {
                ++i;
                continue;
            }
            close(c.fd);
            int status = 0;
            // Collects the exited child so that it does not remain a zombie. Its exit status is
            // not used; the printed result decides.
            waitpid(c.pid, &status, 0);
            Outcome& r = results[c.row];
            if (!parseResult(c.output, &r)) r = Outcome{};
            ++done;
            const Row& row = rows[c.row];
            std::fprintf(
                stderr, "  [%zu/%zu, %.0f s] %s, %s, %s, %s: sent %zu, right %zu\n", done,
                rows.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                row.model.c_str(), intervalLabel(row.intervalS).c_str(),
                hostLabel(row.host).c_str(), row.noisy ? "noisy" : "clean", r.sent, r.right);
            // Erased from both vectors to keep the indexes in step. i does not advance, because
            // the next child has moved into this place; c is not valid from here on.
            running.erase(running.begin() + static_cast<long>(i));
            fds.erase(fds.begin() + static_cast<long>(i));
        }
    }
    return results;
}

// ---- the tables ----

std::string perStray(size_t n, size_t strays) {
    // A dash instead of a division by zero when no stray byte was sent, as in a row that was short
    // or had a low rate.
    if (strays == 0) return "–";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(n) / double(strays));
    return text;
}

void printTable(const std::vector<Row>& rows, const std::vector<Outcome>& results, bool noisy) {
    // Two more columns on the noisy table, so the header, the rule below it, the normal rows and
    // the rows that did not run must all change together.
    std::printf("| model | interval | host | sent | right | invented | lost | strays |%s\n",
                noisy ? " invented per stray | lost per stray |" : "");
    std::printf("|---|---|---|---|---|---|---|---|%s\n", noisy ? "---|---|" : "");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        if (row.noisy != noisy) continue;
        const Outcome& r = results[i];
        std::printf("| %s | %s | %s |", row.model.c_str(), intervalLabel(row.intervalS).c_str(),
                    hostLabel(row.host).c_str());
        if (!r.ran || r.signedOn == 0 || r.startStatus != 0) {
            // The message takes the "sent" cell and the empty cells fill the other four, or six on
            // a noisy line, so the table keeps its shape.
            std::printf(" did not run (sign-on %s, start %d) | | | | |%s\n",
                        r.signedOn != 0 ? "ok" : "failed", r.startStatus, noisy ? " | |" : "");
            continue;
        }
        std::printf(" %zu | %zu | %zu | %zu | %zu |", r.sent, r.right, r.invented, r.lost,
                    r.strays);
        if (noisy) {
            std::printf(" %s | %s |", perStray(r.invented, r.strays).c_str(),
                        perStray(r.lost, r.strays).c_str());
        }
        std::printf("\n");
    }
}

// The noisy rows again, each model and host on one line with a column per
// interval: invented and lost readings per stray byte.
void printPerStray(const std::vector<Row>& rows, const std::vector<Outcome>& results) {
    std::vector<std::string> lines, intervals;
    std::map<std::string, double> intervalSeconds;
    std::map<std::pair<std::string, std::string>, std::string> cells;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const Outcome& r = results[i];
        if (!row.noisy) continue;
        // The key already contains the separator between the model and host cells, so it is
        // printed below as two columns.
        const std::string line = row.model + " | " + hostLabel(row.host);
        const std::string interval = intervalLabel(row.intervalS);
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
        // emplace succeeds only the first time a label is seen, so columns follow the order of the
        // rows instead of the map's sorted order.
        if (intervalSeconds.emplace(interval, row.intervalS).second) intervals.push_back(interval);
        cells[{line, interval}] =
            r.ran && r.startStatus == 0
                ? perStray(r.invented, r.strays) + " / " + perStray(r.lost, r.strays)
                : "–";
    }
    if (lines.empty()) return;
    std::printf("\nInvented / lost readings per stray byte:\n\n| model | host |");
    for (const std::string& i : intervals) std::printf(" %s |", i.c_str());
    std::printf("\n|---|---|");
    for (size_t i = 0; i < intervals.size(); ++i) std::printf("---|");
    std::printf("\n");
    for (const std::string& line : lines) {
        std::printf("| %s |", line.c_str());
        // operator[] gives an empty cell for a combination that has no row.
        for (const std::string& i : intervals) std::printf(" %s |", cells[{line, i}].c_str());
        std::printf("\n");
    }
}

// Whatever a row did besides readings: GetOneScan failures, a stop not
// echoed, and the records still on their way when the host stopped.
void printNotes(const std::vector<Row>& rows, const std::vector<Outcome>& results) {
    size_t mostUndelivered = 0, cleanRows = 0, cleanInvented = 0, cleanLost = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Outcome& r = results[i];
        if (!r.ran) continue;
        if (!rows[i].noisy) {
            ++cleanRows;
            cleanInvented += r.invented;
            cleanLost += r.lost;
            mostUndelivered = std::max(mostUndelivered, r.undelivered);
        }
        // A failed stop is noted only if scanning had started; without a start, stopStatus is
        // still -9 and would say nothing.
        if (r.failures != 0 || (r.startStatus == 0 && r.stopStatus != 0)) {
            std::printf("- %s, %s, %s, %s: %zu GetOneScan failures, StopScanning %d\n",
                        rows[i].model.c_str(), intervalLabel(rows[i].intervalS).c_str(),
                        hostLabel(rows[i].host).c_str(), rows[i].noisy ? "noisy" : "clean",
                        r.failures, r.stopStatus);
        }
    }
    if (cleanRows == 0) return;
    std::printf("- clean line, %zu row%s: %zu readings invented and %zu records lost in all\n",
                cleanRows, cleanRows == 1 ? "" : "s", cleanInvented, cleanLost);
    std::printf(
        "- on the clean line, sent less right less lost are the records still on their way "
        "when the host stopped, which StopScanning drains: at most %zu in a row\n",
        mostUndelivered);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: scan_delivery_bench [--memory | --pty] [--seconds S] [--strays R]\n"
                 "         [--models M,...] [--intervals I,...] [--hosts blocking,polling]\n"
                 "         [--lines clean,noisy] [--jobs N] [--seed N] [--library PATH]\n"
                 "  models: pass-through, latency-timer:MS[:BYTES], idle-flush:CHARS[:BYTES]\n"
                 "  intervals in seconds, or a fraction such as 1/60\n");
    std::exit(2);
}

// Any unknown or invalid option ends the program through usage(), so a returned Options has its
// seconds, strays and jobs set and positive.
Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--memory") {
            o.backend = Backend::kMemory;
        } else if (a == "--pty") {
            o.backend = Backend::kPty;
        } else if (a == "--seconds") {
            o.seconds = std::atof(value().c_str());
            // atof gives 0 for text that is not a number, so this refuses that as well as zero,
            // negative values and NaN.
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
        } else if (a == "--jobs") {
            o.jobs = std::atoi(value().c_str());
            if (o.jobs < 1) usage();
        } else if (a == "--seed") {
            o.seed = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a == "--library") {
            o.library = value();
        } else if (a == "--row") {
            o.row = true;
        } else {
            usage();
        }
    }
    // Resolved after the loop because the defaults depend on the back end, and --pty may come
    // after the other options.
    if (o.seconds == 0) o.seconds = defaultSeconds(o.backend);
    if (o.strays == 0) o.strays = defaultStrays(o.backend);
    if (o.jobs == 0) {
        // Virtual time needs no company; real time runs rows side by side.
        o.jobs = o.backend == Backend::kMemory ? 1 : 8;
    }
    return o;
}

// Every combination, with the line kind outermost and the host innermost; the tables and the
// progress numbers follow this order. Names are checked here, before a row has run, so a typing
// error does not cost a long run.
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
                    rows.push_back({modelLabel(d), d, interval, s,
                                    host == "blocking" ? HostKind::kBlocking : HostKind::kPolling,
                                    line == "noisy"});
                }
            }
        }
    }
    return rows;
}

Outcome runRow(const Row& row, const Options& o) {
    return o.backend == Backend::kMemory ? runMemoryRow(row, o) : runPtyRow(row, o);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    const std::vector<Row> rows = rowsOf(o);
    if (o.row) {
        // A child prints one result line, so its options must come down to exactly one row.
        if (rows.size() != 1) usage();
        printResult(runRow(rows[0], o));
        return 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Outcome> results;
    // Rows of the memory back end can share this process. The pty back end always goes through
    // children, even with one job, because the library's state would carry over from row to row.
    if (o.backend == Backend::kMemory && o.jobs == 1) {
        for (const Row& row : rows) results.push_back(runRow(row, o));
    } else {
        results = runInChildren(o, rows);
    }
    const double wallS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const bool memory = o.backend == Backend::kMemory;
    std::printf("## Scan delivery: %s, 9600 baud, 3-byte readings, %g s per row\n\n",
                memory ? "memory backend, virtual time"
                       : "the built library against q417sim on a pty, real time",
                o.seconds);
    bool anyClean = false, anyNoisy = false;
    // The conditional yields the variable itself, so each row sets the flag of its own kind, and a
    // table is printed only if it has rows.
    for (const Row& r : rows) (r.noisy ? anyNoisy : anyClean) = true;
    if (anyClean) {
        std::printf("### Clean line\n\n");
        printTable(rows, results, false);
    }
    if (anyNoisy) {
        std::printf("\n### Noisy line: stray bytes at %g per second\n\n", o.strays);
        printTable(rows, results, true);
        printPerStray(rows, results);
    }
    std::printf("\n");
    printNotes(rows, results);
    std::printf("- %zu row%s in %.1f s\n", rows.size(), rows.size() == 1 ? "" : "s", wallS);
    size_t failed = 0;
    // The exit status tells only whether every row signed on and started. Invented or lost
    // readings are results to be read in the tables and do not make the run fail.
    for (const Outcome& r : results) failed += (!r.ran || r.signedOn == 0 || r.startStatus != 0);
    return failed == 0 ? 0 : 1;
}
