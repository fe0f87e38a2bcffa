// A row on a pseudo-terminal: the built library (loaded with dlopen, as a
// host program loads it) against q417sim::VirtualInstrument in this
// process, in real time, checked against the instrument's trace. The trace
// and the readings share one clock (CLOCK_MONOTONIC), so a record's latency
// runs from its last byte on the line to when GetOneScan returned it.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_record.h"
#include "loaded_library.h"
#include "runners.h"
#include "virtual_instrument.h"

namespace scan_delivery {

namespace {

using q417sim::TracePacket;
using q417sim::VirtualInstrument;

// The records the instrument began sending before the stop reached it, as
// its trace has them.
std::vector<q417test::SentRecord> recordsSent(const std::vector<TracePacket>& trace,
                                              int64_t* strays) {
    int64_t stopUs = INT64_MAX;
    bool scanning = false;
    for (const TracePacket& p : trace) {
        if (p.dir != TracePacket::Dir::HostToSim) continue;
        if (p.kind == "scan-start") scanning = true;
        if (scanning && p.kind == "scan-stop" && p.lastUs > 0) {
            stopUs = p.lastUs;
            break;
        }
    }
    std::vector<q417test::SentRecord> sent;
    for (const TracePacket& p : trace) {
        if (p.dir != TracePacket::Dir::SimToHost) continue;
        if (p.kind == "garbage") ++*strays;
        if (p.kind == "record" && p.bytes.size() == 3 && p.firstUs > 0 && p.firstUs <= stopUs) {
            sent.push_back(
                {static_cast<uint32_t>(p.bytes[0] | p.bytes[1] << 8 | p.bytes[2] << 16), p.lastUs});
        }
    }
    return sent;
}

}  // namespace

Outcome runPtyRow(const Row& row, const Options& o) {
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
    simOptions.clockPpm = row.clockPpm;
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
    rec.scanInterval = row.intervalS;
    lib.SetPortDevice(0, sim.slavePath().c_str());
    lib.SetPtrs(&rec, 0, nullptr);
    out.signedOn = lib.SignOn(0, 0) == 0;
    if (out.signedOn) {
        rec.pollMode = 0;
        lib.SetChanCode();
        lib.ClearVoltageArray();
        out.startStatus = row.startNow ? lib.StartScanningNow(139, 0) : lib.StartScanning(139, 0);
    }
    std::vector<q417test::TakenReading> got;
    if (out.startStatus == 0) {
        if (row.noisy) sim.setGarbageRate(o.strays);
        auto take = [&] {
            const int16_t status = lib.GetOneScan();
            if (status == 0) {
                const int64_t atUs = VirtualInstrument::nowUs();
                int64_t slot = q417test::TakenReading::kNoSlot;
                if (lib.GetScanSlot(&slot, nullptr, &out.lostReported) != 0) {
                    slot = q417test::TakenReading::kNoSlot;
                }
                got.push_back({static_cast<uint32_t>(rec.lastCount) & 0xFFFFFFu, atUs, slot});
            } else {
                ++out.failures;
            }
            return status;
        };
        const int64_t endUs = VirtualInstrument::nowUs() + static_cast<int64_t>(o.seconds * 1e6);
        while (VirtualInstrument::nowUs() < endUs) {
            if (row.host == HostKind::kBlocking) {
                if (take() == 2) break;  // the receive queue overflowed
            } else if (lib.GetNumScansInBuffer() > 0) {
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
    const std::vector<q417test::SentRecord> sent = recordsSent(trace, &out.strays);
    out.takeScore(q417test::score_scan(sent, got));
    return out;
}

}  // namespace scan_delivery
