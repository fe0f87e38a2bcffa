// End-to-end figures of the library against the virtual instrument with line
// pacing on at 9600 baud: polled-conversion latency and the library's own
// overhead, a continuous scan at the shortest accepted interval, and the CPU
// the host spends waiting against a busy-poll loop doing the same wait.
//
//   link_bench [--conversions N] [--scan-seconds S]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_record.h"
#include "q417link.h"
#include "virtual_instrument.h"

namespace {

using q417sim::TracePacket;
using q417sim::VirtualInstrument;

// Adds user and system time of the calling thread alone, so work done on other threads of the
// process is not counted. Only the difference between two calls on the same thread means anything.
double thread_cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

// Takes its own copy because it sorts. The rank is rounded to the nearest index: for 300 values
// and p = 0.99, 0.99 * 299 + 0.5 = 296.51 gives index 296. An empty set yields 0.0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

// Integer division drops the fraction: 1041 us rather than 1041.67.
constexpr int64_t kCharUs = 10000000 / 9600;  // one 10-bit character at 9600 baud

// Low byte first: 1, 2, 3 becomes 1 + 512 + 196608 = 197121. A short packet gives -1, which no
// three-byte count can equal.
int32_t count_of(const std::vector<uint8_t>& b) {
    return b.size() < 3 ? -1 : b[0] + b[1] * 256 + b[2] * 65536;
}

}  // namespace

int main(int argc, char** argv) {
    int conversions = 300;
    double scanSeconds = 60.0;
    // Options are read in pairs, so a last option without a value is ignored and its default
    // stays.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--conversions") == 0) conversions = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--scan-seconds") == 0) scanSeconds = std::atof(argv[i + 1]);
    }

    q417sim::SimOptions options;
    options.pacing = true;
    // Distinct readings, so every delivered record can be matched to one sent.
    options.signals[0] = q417sim::SignalSource::ramp(0.0, 4900.0, 7.0);
    VirtualInstrument sim(options);
    if (!sim.start()) {
        std::fprintf(stderr, "the virtual instrument did not start\n");
        return 1;
    }
    DeviceParams rec;
    q417bench::init_record(rec);
    // Port 0 must lead to the simulator's terminal before SignOn opens it. The calls below take no
    // record argument: they work on rec through the pointer handed over here, so rec has to
    // outlive them.
    SetPortDevice(0, sim.slavePath().c_str());
    SetPtrs(&rec, 0, nullptr);
    if (SignOn(0, 0) != 0) {
        std::fprintf(stderr, "sign-on failed\n");
        return 1;
    }

    // ---- polled conversions ----
    std::vector<double> wall, span, overhead;
    double convCpu = 0.0, convWall = 0.0;
    for (int i = 0; i < conversions; ++i) {
        // Emptied before each call, so the packets found afterwards belong to this conversion
        // alone.
        sim.clearTrace();
        const double cpu0 = thread_cpu_ms();
        const int64_t t0 = VirtualInstrument::nowUs();
        const int16_t st = GetConversion();
        const int64_t t1 = VirtualInstrument::nowUs();
        convCpu += thread_cpu_ms() - cpu0;
        convWall += (t1 - t0) / 1000.0;
        if (st != 0) {
            std::fprintf(stderr, "conversion %d failed\n", i);
            return 1;
        }
        int64_t requestFirst = -1, replyLast = -1;
        for (const TracePacket& p : sim.trace()) {
            if (p.dir == TracePacket::Dir::HostToSim && p.kind == "conversion")
                requestFirst = p.firstUs;
            if (p.dir == TracePacket::Dir::SimToHost && p.kind == "reply:129") replyLast = p.lastUs;
        }
        // A call whose request or reply is absent from the trace is left out of the percentiles,
        // though its time stays in convCpu and convWall. The report therefore prints wall.size(),
        // not the number asked for.
        if (requestFirst < 0 || replyLast < 0) continue;
        wall.push_back((t1 - t0) / 1000.0);
        // The sim stamps a received byte when its last bit is in, one
        // character time after its first bit reached the line.
        span.push_back((replyLast - (requestFirst - kCharUs)) / 1000.0);
        // Subtracted call by call, since the difference of two medians is not the median of the
        // differences.
        overhead.push_back(wall.back() - span.back());
    }

    // ---- continuous scan at the shortest accepted interval ----
    double requested = 0.0, longest = 0.0, shortest = 0.0;
    // The first call serves only to obtain the shortest interval, so its status is ignored; the
    // second must accept that interval.
    CheckScanTime(&requested, &longest, &shortest);
    requested = shortest;
    if (CheckScanTime(&requested, &longest, &shortest) != 0 || SignOn(0, 0) != 0) {
        std::fprintf(stderr, "could not program the shortest interval\n");
        return 1;
    }
    rec.pollMode = 0;
    SetChanCode();
    ClearVoltageArray();
    // The comparison further down pairs reading 0 with the first record in the trace, so nothing
    // older may remain there.
    sim.clearTrace();
    if (StartScanning(139, 0) != 0) {
        std::fprintf(stderr, "scan did not start\n");
        return 1;
    }
    std::vector<int32_t> delivered;
    // Room is set aside up front so the measured loop need not reallocate: 60 s at 1/60 s gives
    // 3600 + 200 entries.
    delivered.reserve(static_cast<size_t>(scanSeconds / rec.scanInterval) + 200);
    int failures = 0;
    const double scanCpu0 = thread_cpu_ms();
    const int64_t scanStart = VirtualInstrument::nowUs();
    const int64_t scanEnd = scanStart + static_cast<int64_t>(scanSeconds * 1e6);
    int32_t maxQueued = 0;
    while (VirtualInstrument::nowUs() < scanEnd) {
        const int32_t queued = GetNumScansInBuffer();
        // Sampled once per turn before the read, so this is the deepest queue the loop saw, not
        // necessarily the true peak.
        maxQueued = std::max(maxQueued, queued);
        // GetOneScan itself sleeps in the kernel until the next record.
        if (GetOneScan() != 0) {
            // Nothing is stored on a failure, because lastCount would not stand for a new reading.
            ++failures;
            continue;
        }
        delivered.push_back(rec.lastCount);
    }
    // Taken before StopScanning, which keeps the cost of draining the queue out of the scan's
    // figure.
    const double scanCpu = thread_cpu_ms() - scanCpu0;
    const double scanWall = (VirtualInstrument::nowUs() - scanStart) / 1000.0;
    const int16_t stop = StopScanning();
    rec.pollMode = 1;

    std::vector<TracePacket> trace = sim.trace();
    int64_t stopArrived = -1;
    for (const TracePacket& p : trace)
        if (p.dir == TracePacket::Dir::HostToSim && !p.bytes.empty() && p.bytes[0] == 138)
            stopArrived = p.firstUs;
    std::vector<int32_t> sentBeforeStop;
    size_t sentTotal = 0;
    for (const TracePacket& p : trace) {
        if (p.dir != TracePacket::Dir::SimToHost || p.kind != "record") continue;
        ++sentTotal;
        // Without a stop packet in the trace, every record counts as sent before the stop.
        if (stopArrived < 0 || p.firstUs < stopArrived) sentBeforeStop.push_back(count_of(p.bytes));
    }
    // The readings need only be a prefix of the records sent. The size test comes first because
    // std::equal would otherwise read past the end of the shorter vector.
    const bool inOrder = delivered.size() <= sentBeforeStop.size() &&
                         std::equal(delivered.begin(), delivered.end(), sentBeforeStop.begin());
    if (!inOrder) {
        // Where the readings part from the records, for the report.
        size_t i = 0;
        while (i < delivered.size() && i < sentBeforeStop.size() &&
               delivered[i] == sentBeforeStop[i])
            ++i;
        std::fprintf(stderr, "readings part from the records sent at reading %zu:", i);
        // Shows up to two readings before the mismatch and four from it on, as delivered/sent: for
        // i = 5, readings 3 to 8.
        for (size_t k = i >= 2 ? i - 2 : 0; k < i + 4 && k < delivered.size(); ++k)
            std::fprintf(stderr, " %06x/%06x", unsigned(delivered[k]),
                         k < sentBeforeStop.size() ? unsigned(sentBeforeStop[k]) : 0u);
        std::fprintf(stderr, "\n");
    }

    // ---- the same wait done by spinning ----
    const double busyCpu0 = thread_cpu_ms();
    const int64_t busyStart = VirtualInstrument::nowUs();
    while (VirtualInstrument::nowUs() < busyStart + 2000000) {
        GetNumScansInBuffer();  // what a spinning host loop does between records
    }
    // The loop spins for 2,000,000 us, so halving gives CPU ms per second.
    const double busyCpuPerS = (thread_cpu_ms() - busyCpu0) / 2.0;
    CloseDevice();
    sim.stop();

    std::printf("## q417link against the virtual instrument, 9600 baud, line pacing on\n\n");
    std::printf("Polled conversions (GetConversion, wordCnt 3, %zu calls):\n\n", wall.size());
    std::printf("| figure | median ms | p99 ms |\n|---|---|---|\n");
    std::printf("| call wall time | %.3f | %.3f |\n", percentile(wall, 0.5),
                percentile(wall, 0.99));
    std::printf("| exchange on the line (sim trace) | %.3f | %.3f |\n", percentile(span, 0.5),
                percentile(span, 0.99));
    std::printf("| library overhead | %.3f | %.3f |\n", percentile(overhead, 0.5),
                percentile(overhead, 0.99));
    std::printf("| library overhead, p90 | %.3f | |\n", percentile(overhead, 0.9));
    // Seven characters of 10 bits at 9600 baud take 7.292 ms; with 16.667 ms of conversion that
    // makes 23.958.
    std::printf("| physical minimum (3 out + 16.67 conv + 4 back) | 23.958 | |\n\n");
    std::printf("Continuous scan at the shortest accepted interval (%.6f s) for %.0f s:\n\n",
                rec.scanInterval, scanSeconds);
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| records sent before the stop reached the sim | %zu |\n", sentBeforeStop.size());
    std::printf("| records delivered by GetOneScan | %zu |\n", delivered.size());
    std::printf("| delivered records equal to those sent, in order | %s |\n",
                inOrder ? "yes" : "NO");
    std::printf("| records sent in all (the rest drained by StopScanning) | %zu |\n", sentTotal);
    std::printf("| GetOneScan failures | %d |\n", failures);
    std::printf("| most readings queued at once | %d |\n", maxQueued);
    std::printf("| StopScanning status | %d |\n", stop);
    std::printf("| host CPU during the scan | %.1f ms in %.1f s (%.3f ms/s) |\n\n", scanCpu,
                scanWall / 1000.0, scanCpu / (scanWall / 1000.0));
    std::printf("CPU per second of waiting:\n\n| loop | CPU ms per s |\n|---|---|\n");
    std::printf("| scan loop (library waits in poll) | %.3f |\n", scanCpu / (scanWall / 1000.0));
    std::printf("| conversion loop | %.3f |\n", convCpu / (convWall / 1000.0));
    std::printf("| busy-poll loop, same wait | %.1f |\n", busyCpuPerS);
    std::printf("| ratio scan loop / busy loop | %.3f%% |\n",
                100.0 * (scanCpu / (scanWall / 1000.0)) / busyCpuPerS);
    // One record may still be under way when the loop ends, so 3601 sent and 3600 delivered
    // passes, while 3602 sent does not. Were more delivered than sent, the unsigned difference
    // would wrap to a huge value and also count as lost. Status 2 sets this apart from the 1 of a
    // run that broke off.
    const bool lost = sentBeforeStop.size() - delivered.size() > 1 || !inOrder || failures != 0;
    return lost ? 2 : 0;
}
