// Soak: a continuous scan at the shortest accepted interval against the
// q417sim program (line pacing on, 9600 baud) for a long time, first on a
// clean line, then with a little line noise. For each phase it reports the
// records the instrument sent against those the library delivered, what was
// lost or delivered although never sent, the readings GetScanSlot put at a
// wrong slot and the records it counted lost, the failures by status, and
// this process's resident memory and open descriptors at the start and the
// end.
//
//   soak_bench [--seconds S] [--garbage-rate R] [--phase clean|noisy|both]
//              [--delivery MODEL] [--sim PATH] [--seed N]
//
// S is the length of each phase (default 3600); R the noise of the second
// phase in random bytes per second (default 0.05, about one byte every 20 s);
// MODEL how the host's serial adapter hands the bytes on (q417sim --delivery:
// pass-through, the default, or latency-timer:16 as most USB adapters do).
// The simulator runs as its own process in a temporary directory with a COM1
// link there, and its --trace output is the record of what it sent.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter_model.h"
#include "bench_record.h"
#include "q417link.h"
#include "scan_scoring.h"

extern char** environ;

namespace {

struct Options {
    double seconds = 3600.0;
    double garbageRate = 0.05;
    std::string phase = "both";
    q417sim::Delivery delivery;
    std::string sim;
    unsigned seed = 417;
};

struct Resources {
    long rssKb = 0;
    int fds = 0;
};

Resources resources() {
    Resources r;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) r.rssKb = std::atol(line.c_str() + 6);
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++r.fds;
        }
        closedir(d);
        --r.fds;  // the directory stream itself
    }
    return r;
}

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// CLOCK_MONOTONIC, as the simulator's trace and GetScanSlot keep time.
int64_t monotonicUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

// One reading as the scan loop writes it down.
struct Taken {
    int32_t count;
    int64_t atUs;       // when GetOneScan returned it
    int64_t arrivalUs;  // when its last byte reached the port (GetScanSlot)
    int64_t slot;
};

// One line of the simulator's trace: time, direction, kind, bytes.
struct TraceLine {
    double ms = 0;
    bool toHost = false;
    std::string kind;
    std::vector<int> bytes;
};

bool parseTrace(const std::string& line, TraceLine* t) {
    std::istringstream in(line);
    std::string dir;
    if (!(in >> t->ms >> dir >> t->kind)) return false;
    if (dir != "<-" && dir != "->") return false;
    t->toHost = dir == "<-";
    t->bytes.clear();
    std::string hex;
    while (in >> hex) t->bytes.push_back(static_cast<int>(std::strtol(hex.c_str(), nullptr, 16)));
    return true;
}

// Waits until the trace file shows a packet of this kind sent to the host.
bool traceShows(const std::string& path, const std::string& kind, double timeoutS) {
    std::ifstream in(path);
    std::string line, partial;
    const double until = now() + timeoutS;
    for (;;) {
        while (std::getline(in, line)) {
            if (in.eof()) {  // the rest of this line is still to come
                partial += line;
                break;
            }
            TraceLine t;
            if (parseTrace(partial + line, &t) && t.toHost && t.kind == kind) return true;
            partial.clear();
        }
        if (now() >= until) return false;
        in.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct PhaseResult {
    std::string name;
    std::string delivery;
    double rate = 0;
    double seconds = 0;
    size_t sentBeforeStop = 0, sentInAll = 0, garbageBytes = 0;
    size_t delivered = 0, matched = 0, notSent = 0, lost = 0, undrained = 0;
    size_t wrongSlots = 0;
    int64_t worstSlotError = 0;
    int64_t lostReported = 0;  // GetScanSlot's count after the last reading
    q417test::LatencySummary firstSecond, later;
    std::map<int, size_t> failures;  // GetOneScan status -> count
    size_t overflows = 0;
    int stopStatus = -9;
    int signOnTries = 0;
    Resources start, end, closed;  // scan started; stopped; device closed
    double cpu = 0;
    bool ok = false;
    std::string error;
};

pid_t spawnSim(const Options& o, double rate, const std::string& dir, const std::string& out) {
    // A ramp that does not come round within the phase: every record's
    // count is its own.
    char ramp[64];
    std::snprintf(ramp, sizeof ramp, "0=ramp:0:4900:%g", 2.0 * o.seconds + 60.0);
    std::vector<std::string> args = {o.sim,         "--link",
                                     dir + "/COM1", "--trace",
                                     "--seed",      std::to_string(o.seed),
                                     "--signal",    ramp,
                                     "--delivery",  o.delivery.describe()};
    if (rate > 0) {
        char r[32];
        std::snprintf(r, sizeof r, "%g", rate);
        args.push_back("--garbage");
        args.push_back(r);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

PhaseResult runPhase(const Options& o, const std::string& name, double rate) {
    PhaseResult res;
    res.name = name;
    res.delivery = o.delivery.describe();
    res.rate = rate;
    char tmpl[] = "/tmp/q417-soak-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        res.error = "no temporary directory";
        return res;
    }
    const std::string dir = tmpl;
    const std::string link = dir + "/COM1";
    const std::string traceFile = dir + "/sim-trace.txt";
    const std::string deliveredFile = dir + "/delivered.bin";

    const pid_t sim = spawnSim(o, rate, dir, traceFile);
    if (sim < 0) {
        res.error = "q417sim did not start (" + o.sim + ")";
        return res;
    }
    struct stat st {};
    for (int i = 0; i < 200 && lstat(link.c_str(), &st) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    auto finish = [&] {
        kill(sim, SIGTERM);
        int status = 0;
        waitpid(sim, &status, 0);
    };
    if (lstat(link.c_str(), &st) != 0) {
        res.error = "q417sim made no COM1 link";
        finish();
        return res;
    }

    DeviceParams rec;
    q417bench::init_record(rec);
    SetPortDevice(0, link.c_str());
    SetPtrs(&rec, 0, nullptr);
    // Line noise may spoil a sign-on; a host tries again.
    int16_t signedOn = 1;
    for (res.signOnTries = 1; res.signOnTries <= 5; ++res.signOnTries) {
        if ((signedOn = SignOn(0, 0)) == 0) break;
    }
    double requested = 0.0, longest = 0.0, shortest = 0.0;
    if (signedOn == 0) {
        CheckScanTime(&requested, &longest, &shortest);
        requested = shortest;
        if (CheckScanTime(&requested, &longest, &shortest) != 0) signedOn = 1;
    }
    // The new interval reaches the instrument at the next sign-on.
    for (int tries = 1; signedOn == 0 && tries <= 5; ++tries) {
        if (SignOn(0, 0) == 0) break;
        if (tries == 5) signedOn = 1;
    }
    if (signedOn != 0) {
        res.error = "sign-on failed";
        finish();
        return res;
    }
    rec.pollMode = 0;
    SetChanCode();
    ClearVoltageArray();
    const int64_t startSentUs = monotonicUs();
    if (StartScanning(139, 0) != 0) {
        res.error = "the scan did not start";
        finish();
        return res;
    }

    res.start = resources();
    FILE* delivered = std::fopen(deliveredFile.c_str(), "wb");
    const double cpu0 = cpuSeconds();
    const double t0 = now();
    const double end = t0 + o.seconds;
    double nextReport = t0 + 60.0;
    while (now() < end) {
        const int32_t queued = GetNumScansInBuffer();
        if (queued < 0) ++res.overflows;
        const int16_t st1 = GetOneScan();
        if (st1 != 0) {
            ++res.failures[st1];
            if (st1 == 2) break;  // the receive queue overflowed: the scan is spoilt
            continue;
        }
        ++res.delivered;
        Taken t{rec.lastCount, monotonicUs(), -1, q417test::TakenReading::kNoSlot};
        if (GetScanSlot(&t.slot, &t.arrivalUs, &res.lostReported) != 0) {
            t.slot = q417test::TakenReading::kNoSlot;
        }
        std::fwrite(&t, sizeof t, 1, delivered);
        if (now() >= nextReport) {
            nextReport += 60.0;
            const Resources r = resources();
            std::fprintf(stderr, "  %s: %.0f s, %zu records, RSS %ld kB, %d descriptors\n",
                         name.c_str(), now() - t0, res.delivered, r.rssKb, r.fds);
        }
    }
    res.seconds = now() - t0;
    res.cpu = cpuSeconds() - cpu0;
    std::fclose(delivered);
    res.stopStatus = StopScanning();
    res.end = resources();
    rec.pollMode = 1;
    CloseDevice();
    res.closed = resources();
    SetPortDevice(0, nullptr);
    // The simulator prints its trace in order and on a timer of its own:
    // once the echo of the stop is there, so is every record before it.
    if (!traceShows(traceFile, "reply:138", 5.0)) {
        std::fprintf(stderr, "  %s: the trace shows no echo of the stop\n", name.c_str());
    }
    finish();

    // What the instrument sent, from its trace, which counts from the
    // simulator's start.
    double stopMs = -1, startMs = -1;
    std::ifstream trace(traceFile);
    std::string line;
    std::vector<TraceLine> records;
    while (std::getline(trace, line)) {
        TraceLine t;
        if (!parseTrace(line, &t)) continue;
        if (!t.toHost && t.kind == "scan-start" && startMs < 0) startMs = t.ms;
        if (!t.toHost && t.kind == "scan-stop") stopMs = t.ms;
        if (t.toHost && t.kind == "garbage") ++res.garbageBytes;
        if (t.toHost && t.kind == "record" && t.bytes.size() >= 3) records.push_back(t);
    }
    res.sentInAll = records.size();
    for (const TraceLine& t : records) {
        if (stopMs < 0 || t.ms < stopMs) ++res.sentBeforeStop;
    }
    auto sentOn = [&](double traceStartUs) {
        std::vector<q417test::SentRecord> sent;
        for (size_t k = 0; k < res.sentBeforeStop; ++k) {
            const TraceLine& t = records[k];
            sent.push_back(
                {static_cast<uint32_t>(t.bytes[0] + t.bytes[1] * 256 + t.bytes[2] * 65536),
                 static_cast<int64_t>(traceStartUs + 1000.0 * t.ms)});
        }
        return sent;
    };

    std::vector<q417test::TakenReading> got;
    std::vector<int64_t> arrivals;
    {
        std::ifstream in(deliveredFile, std::ios::binary);
        Taken t{};
        while (in.read(reinterpret_cast<char*>(&t), sizeof t)) {
            got.push_back({static_cast<uint32_t>(t.count), t.atUs, t.slot});
            arrivals.push_back(t.arrivalUs);
        }
    }
    // Delivered against sent, in order (scan_scoring.h). The ramp does not
    // come round within a phase, so a count names the record that carried
    // it. The trace goes on this process's clock in two steps: first as
    // early as it can be (the start packet cannot have reached the
    // simulator before this process sent it), then as late as the records
    // allow (no record's last byte reached the port before it was on the
    // line), which leaves it within the quickest record's way to the port.
    const double earliestUs = static_cast<double>(startSentUs) - 1000.0 * startMs;
    q417test::ScanScore score = q417test::score_scan(sentOn(earliestUs), got);
    double latestUs = INFINITY;
    for (size_t j = 0; j < score.rightReadings.size(); ++j) {
        const int64_t arrival = arrivals[score.rightReadings[j]];
        if (arrival < 0) continue;
        const double lineUs = static_cast<double>(score.recordLineUs[j]) - earliestUs;
        latestUs = std::fmin(latestUs, static_cast<double>(arrival) - lineUs);
    }
    if (std::isfinite(latestUs) && latestUs > earliestUs) {
        score = q417test::score_scan(sentOn(latestUs), got);
    }
    res.matched = score.right;
    res.notSent = score.invented;
    res.lost = score.lost;
    res.undrained = score.undelivered;
    res.wrongSlots = score.wrongSlots;
    res.worstSlotError = score.worstSlotError;
    if (score.firstLineUs >= 0) {
        const int64_t secondUs = score.firstLineUs + 1000000;
        res.firstSecond = q417test::summarize_latency(score, score.firstLineUs, secondUs);
        res.later = q417test::summarize_latency(score, secondUs, INT64_MAX);
    }
    std::filesystem::remove_all(dir);
    res.ok = true;
    return res;
}

void print(const PhaseResult& r) {
    std::printf("\n### %s line (garbage %g bytes/s, delivery %s)\n\n", r.name.c_str(), r.rate,
                r.delivery.c_str());
    if (!r.ok) {
        std::printf("FAILED: %s\n", r.error.c_str());
        return;
    }
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| delivery (q417sim --delivery) | %s |\n", r.delivery.c_str());
    std::printf("| scan time | %.1f s |\n", r.seconds);
    std::printf("| sign-on tries | %d |\n", r.signOnTries);
    std::printf("| records sent by the sim before the stop reached it | %zu |\n", r.sentBeforeStop);
    std::printf("| records sent in all (the rest drained by StopScanning) | %zu |\n", r.sentInAll);
    std::printf("| garbage bytes injected | %zu |\n", r.garbageBytes);
    std::printf("| records delivered by GetOneScan | %zu |\n", r.delivered);
    std::printf("| delivered and equal to a record sent, in order | %zu |\n", r.matched);
    std::printf("| delivered but never sent, or out of order (read across a stray byte) | %zu |\n",
                r.notSent);
    std::printf("| lost (sent before the last one delivered right, never delivered) | %zu |\n",
                r.lost);
    std::printf("| records counted lost by GetScanSlot | %lld |\n",
                static_cast<long long>(r.lostReported));
    std::printf("| delivered right but at a wrong slot (GetScanSlot) | %zu |\n", r.wrongSlots);
    std::printf("| farthest a slot was off | %lld |\n", static_cast<long long>(r.worstSlotError));
    std::printf(
        "| sent after the last one delivered right (on a clean line: still on their way when the "
        "host stopped, drained by StopScanning) | %zu |\n",
        r.undrained);
    auto latency = [](const q417test::LatencySummary& l) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f ms / %.1f ms", l.medianUs / 1000.0,
                      l.maxUs / 1000.0);
        return l.readings == 0 ? std::string("none") : std::string(text);
    };
    std::printf(
        "| latency, a record's last byte on the line to GetOneScan's return, median / max: "
        "records of the first second | %s |\n",
        latency(r.firstSecond).c_str());
    std::printf("| ... later records | %s |\n", latency(r.later).c_str());
    std::string failures;
    for (auto [status, n] : r.failures) {
        failures += std::to_string(n) + " x " + std::to_string(status) + "; ";
    }
    std::printf("| GetOneScan failures | %s |\n", failures.empty() ? "none" : failures.c_str());
    std::printf("| GetNumScansInBuffer overflow reports | %zu |\n", r.overflows);
    std::printf("| StopScanning status | %d |\n", r.stopStatus);
    std::printf("| host CPU | %.2f s (%.2f ms per s) |\n", r.cpu, 1000.0 * r.cpu / r.seconds);
    std::printf("| RSS at start / end of the scan | %ld kB / %ld kB |\n", r.start.rssKb,
                r.end.rssKb);
    std::printf(
        "| open descriptors at start / end of the scan / after CloseDevice | %d / %d / %d |\n",
        r.start.fds, r.end.fds, r.closed.fds);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seconds") {
            o.seconds = std::atof(value().c_str());
        } else if (a == "--garbage-rate") {
            o.garbageRate = std::atof(value().c_str());
        } else if (a == "--phase") {
            o.phase = value();
        } else if (a == "--delivery") {
            if (!q417sim::Delivery::parse(value(), &o.delivery)) {
                std::fprintf(stderr,
                             "bad --delivery (pass-through, latency-timer:MS[:BYTES] or "
                             "idle-flush:CHARS[:BYTES])\n");
                return 2;
            }
        } else if (a == "--sim") {
            o.sim = value();
        } else if (a == "--seed") {
            o.seed = static_cast<unsigned>(std::atol(value().c_str()));
        } else {
            std::fprintf(stderr,
                         "usage: soak_bench [--seconds S] [--garbage-rate R] "
                         "[--phase clean|noisy|both] [--delivery MODEL] [--sim PATH] "
                         "[--seed N]\n");
            return 2;
        }
    }
    if (o.sim.empty()) {
        // Beside this program in the build.
        char self[4096] = {};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        o.sim = (n > 0 ? std::filesystem::path(self).parent_path() : std::filesystem::path("."))
                    .append("q417sim")
                    .string();
    }
    std::printf(
        "## Soak: continuous scan at the shortest accepted interval, 9600 baud, pacing on, "
        "delivery %s\n",
        o.delivery.describe().c_str());
    bool lostOnCleanLine = false;
    bool failed = false;
    if (o.phase == "clean" || o.phase == "both") {
        const PhaseResult r = runPhase(o, "clean", 0.0);
        print(r);
        failed |= !r.ok;
        lostOnCleanLine = r.ok && (r.lost != 0 || r.notSent != 0 || r.wrongSlots != 0);
    }
    if (o.phase == "noisy" || o.phase == "both") {
        const PhaseResult r = runPhase(o, "noisy", o.garbageRate);
        print(r);
        failed |= !r.ok;
    }
    std::fflush(stdout);
    return failed ? 1 : (lostOnCleanLine ? 2 : 0);
}
