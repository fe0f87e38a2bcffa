/*
 * Runs one scan of the library against a simulated instrument on a virtual clock and scores what
 * came out. The case configures the line, the instrument and the device record; then the host
 * signs on, starts the stream, takes readings in the manner of its kind and stops. The library and
 * this code share the device record by pointer: settings go in through it and each count comes
 * back in it. The instrument's own list of records is read after the stop and compared with the
 * readings.
 */
#include "scan_session.h"

#include <cstdio>

#include "demo_record.h"
#include "port_memory.h"
#include "q417link.h"

namespace q417test {

namespace memport = q417::memport;

std::string Host::describe() const {
    switch (kind) {
        case Kind::kBlocking:
            return "blocking";
        case Kind::kPolling:
            return "polling every " + std::to_string(periodMs) + " ms";
        case Kind::kLate:
            return "looking every " + std::to_string(periodMs) + " ms";
        case Kind::kBursty:
            return "blocking for " + std::to_string(records) + " records, then away " +
                   std::to_string(periodMs) + " ms";
    }
    return "?";
}

std::string ScanCase::describe() const {
    char text[256];
    // snprintf cuts the text to fit, and the seed stands last, so it is the first to go if the
    // delivery's description is very long. The cast is there because uint64_t is not unsigned long
    // long on every platform.
    std::snprintf(text, sizeof text,
                  "%s, interval %.4f s, wordCnt %d, token %d, host %s, %.1f s, %.2f strays/s, "
                  "clock %+.0f ppm, seed %llu",
                  delivery.describe().c_str(), intervalS, wordCnt, token, host.describe().c_str(),
                  seconds, straysPerSecond, clockPpm, static_cast<unsigned long long>(seed));
    return text;
}

std::string ScanOutcome::describe() const {
    char text[320];
    std::snprintf(
        text, sizeof text,
        "signed on %d, start %d, stop %d: sent %zu, strays %zu, delivered %zu, right %zu, "
        "invented %zu, lost %zu, undelivered %zu, failures %zu, wrong slots %zu",
        signedOn ? 1 : 0, startStatus, stopStatus, sent, strays, delivered, right, invented, lost,
        undelivered, failures, wrongSlots);
    return text;
}

ScanOutcome run_scan(const ScanCase& c) {
    ScanOutcome out;
    memport::fresh_library();
    memport::set_delivery(c.delivery);
    MemoryInstrumentOptions options;
    options.wordSize = c.wordCnt;
    options.straysPerSecond = c.straysPerSecond;
    options.seed = c.seed;
    options.clockPpm = c.clockPpm;
    // Ten seconds beyond the time spent taking: a 5 s case gives 15000000 us.
    options.scanHorizonUs = static_cast<int64_t>((c.seconds + 10.0) * 1e6);
    options.garbledRecordBytes = c.garbledRecordBytes;
    options.lostRecordBytes = c.lostRecordBytes;
    options.delayedRecordsUs = c.delayedRecordsUs;
    options.stalledRecordsUs = c.stalledRecordsUs;
    options.straysAfterRecordsUs = c.straysAfterRecordsUs;
    MemoryInstrument instrument(options);
    memport::mark_line_errors(!c.errorsInMaskOnly);

    DeviceParams rec = q417support::demo_record();
    // The instrument's options got the same value, so both ends agree on it. This and the interval
    // are set before SignOn, which programs the interval.
    rec.wordCnt = static_cast<int16_t>(c.wordCnt);
    rec.scanInterval = c.intervalS;
    SetPtrs(&rec, 0, nullptr);
    out.signedOn = SignOn(0, 0) == 0;
    // The statuses keep their -9 here and the score stays all zero, which tells a failed sign-on
    // from a scan that delivered nothing.
    if (!out.signedOn) {
        memport::unload();
        return out;
    }
    rec.pollMode = 0;
    SetChanCode();
    ClearVoltageArray();
    out.startStatus = c.startNow ? StartScanningNow(c.token, 0) : StartScanning(c.token, 0);

    std::vector<TakenReading> got;
    auto take = [&] {
        // A failed call adds no reading, so got and out.slots stay the same length. The count is
        // copied at once because rec is reused for the next record, and lostReported ends up with
        // the value from the last reading.
        if (GetOneScan() == 0) {
            int64_t slot = TakenReading::kNoSlot;
            if (GetScanSlot(&slot, nullptr, &out.lostReported) != 0) slot = TakenReading::kNoSlot;
            got.push_back({static_cast<uint32_t>(rec.lastCount), memport::now_us(), slot});
            out.slots.push_back(slot);
        } else {
            ++out.failures;
        }
    };
    // Measured after the start returns, so time spent signing on and starting is not taken from
    // c.seconds.
    const int64_t endUs = memport::now_us() + static_cast<int64_t>(c.seconds * 1e6);
    if (out.startStatus == 0) {
        switch (c.host.kind) {
            case Host::Kind::kBlocking:
                while (memport::now_us() < endUs) take();
                break;
            case Host::Kind::kPolling:
                while (memport::now_us() < endUs) {
                    // The clock is advanced only when nothing is queued; a backlog is taken record
                    // by record without a pause. The -1 of a closed port counts as empty.
                    if (GetNumScansInBuffer() > 0) {
                        take();
                    } else {
                        memport::advance_us(int64_t{c.host.periodMs} * 1000);
                    }
                }
                break;
            case Host::Kind::kLate:
                while (memport::now_us() < endUs) {
                    memport::advance_us(int64_t{c.host.periodMs} * 1000);
                    // The queue is counted once per look, so records arriving meanwhile wait for
                    // the next one. At 1/60 s and a 50 ms period, about three are taken each time.
                    for (int32_t n = GetNumScansInBuffer(); n > 0; --n) take();
                }
                break;
            case Host::Kind::kBursty:
                while (memport::now_us() < endUs) {
                    // The end is checked between bursts only, so a burst begun just before endUs
                    // is still taken in full.
                    for (int n = 0; n < c.host.records; ++n) take();
                    memport::advance_us(int64_t{c.host.periodMs} * 1000);
                }
                break;
        }
    }
    out.stopStatus = StopScanning();

    std::vector<SentRecord> sent;
    sent.reserve(instrument.records().size());
    for (const MemoryInstrument::Record& r : instrument.records())
        sent.push_back({r.count, r.lineUs});
    // The cast assigns just the ScanScore part, leaving the statuses, failures and slots gathered
    // above untouched.
    static_cast<ScanScore&>(out) = score_scan(sent, got);
    out.strays = instrument.strays().size();
    memport::unload();
    return out;
}

}  // namespace q417test
