#include "cli_scan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli_mqtt.h"
#include "cli_progress.h"
#include "cli_reconnect.h"
#include "platform.h"
#include "q417_version.h"
#include "record_format.h"
#include "run_slots.h"
#include "scan_control.h"
#include "scan_timing.h"

namespace q417cli {

namespace {

namespace platform = q417host::platform;
using Clock = std::chrono::steady_clock;

// After a stop request the records queued by then are written for at most
// this long before the instrument is told to stop.
constexpr std::chrono::milliseconds kStopDrainTime{500};

enum class ScanEnd { kDone, kSignal, kOverflow, kPortFailed, kOutputFailed, kStalled, kBroker };

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// One scan from its start on: the records taken, each written as it comes,
// and the sleeps between them.
class ScanRun {
  public:
    ScanRun(Run& run, const ScanRequest& request, const q417host::ScanStart& start);

    // Writes the metadata (and the broker's) and readies the waits; false
    // when the output failed.
    bool begin(const q417host::ScanMetadata& meta);
    // Until the request is met or something ends the scan.
    ScanEnd record();
    // What arrived before a stop request: the complete records queued at
    // the request, and no more.
    void drainAfterStop();
    // Stops the instrument and says how the scan ended.
    Result finish(ScanEnd end);
    // --reconnect: waits for the port that went away, starts the scan
    // again and records on, the new scan's records placed in the run's
    // time.
    ScanEnd reconnect();

  private:
    // --samples N: N records written. --time S: a record at or past S came,
    // or the instrument's time has passed S by more than an interval and a
    // second (the last records were lost).
    bool targetMet() const;
    // The instrument's time now, as a record's t_s would read it: from the
    // last record's time and how long ago it came; before the first, from
    // the start (the first record comes an interval after it).
    double instrumentSeconds() const;
    // The records lost: the slots before the last record written that no
    // record filled; once --time's span is over, every slot of it that none
    // filled.
    int64_t lost(ScanEnd end) const;
    // Places the record GetOneScan took in the run's time and, unless it
    // lies at or past --time's end, converts and writes it; false when the
    // output failed.
    bool emit();
    // One record is overdue: takes what there is of it, waiting out its own
    // deadline; a part-record is dropped and counted.
    ScanEnd takeOverdue();
    // Takes the records queued, as far as the request goes.
    ScanEnd takeQueued(int32_t queued);
    void sleep();
    // No sleep outlasts the point where a record is overdue, nor (for the
    // broker's batches and reconnections) a second.
    int waitMsUntil(Clock::time_point t) const;
    void showProgress(bool force = false);
    // The sleeps' starting point, at the start of a scan.
    void armWaits();
    // Where waiting for the port ends: --time's end, as targetMet sees it.
    Clock::time_point runEnd() const;

    Run& run_;
    DeviceParams& rec_;
    const ScanRequest::Mode mode_;
    const int64_t samples_;    // kSamples: the records to write
    const int64_t slotLimit_;  // kTime: the records with an index below it are written
    const double seconds_;     // kTime: the instrument time asked for
    const Clock::time_point runStarted_;
    const int64_t runStartUs_;
    Clock::time_point started_;  // of the scan now running
    bool portGone_ = false;      // waiting for the port: no device to stop
    const double interval_;      // the interval the instrument runs
    Progress progress_;
    q417host::RunSlots slots_;
    bool limitReached_ = false;
    q417host::ScanMetadata meta_;
    bool haveLast_ = false;
    double lastMv_ = 0;
    int writeErrno_ = 0;

    // One record per interval. Where the port's descriptor can be slept on,
    // the program sleeps on it until bytes arrive, so that the library sees
    // each record as it comes: one it counts off is taken at once. One it
    // hands out only once the silence after it is proven is looked for
    // again once the rest of the record can be in (the library then waits
    // out the silence itself), and then after twice as long each time
    // (behind an adapter the silence lasts longer), for half an interval at
    // most; then the program sleeps
    // on the descriptor again. No look waits for a fixed time after the
    // last record was taken: one late look would make every later record as
    // late. Else it naps a quarter of an interval, at most 20 ms. A stop
    // request ends every sleep at once.
    int napMs_ = 1;
    intptr_t port_ = -1;
    int restMs_ = 0;     // the time the rest of a record takes once its first byte is in
    int recheckMs_ = 0;  // bytes came and no record of them yet: the next look's delay
    Clock::time_point recheckUntil_;
    Clock::time_point lastRecordAt_;
    double overdue_ = 0;
};

bool progress_shown(const Run& run) {
    using platform::is_terminal;
    using platform::Stream;
    return !run.opt.quiet && is_terminal(Stream::kErr) &&
           (run.output.file != stdout || !is_terminal(Stream::kOut));
}

ScanRun::ScanRun(Run& run, const ScanRequest& request, const q417host::ScanStart& start)
    : run_(run),
      rec_(run.rec),
      mode_(request.mode),
      samples_(request.mode == ScanRequest::Mode::kSamples ? request.samples : -1),
      slotLimit_(request.mode == ScanRequest::Mode::kTime ? request.samples : -1),
      seconds_(request.seconds),
      runStarted_(start.started),
      runStartUs_(start.startUs),
      started_(start.started),
      interval_(run.rec.scanInterval),
      progress_(progress_shown(run)),
      slots_(run.rec.scanInterval) {}

bool ScanRun::targetMet() const {
    switch (mode_) {
        case ScanRequest::Mode::kSamples:
            return slots_.records() >= samples_;
        case ScanRequest::Mode::kTime:
            return limitReached_ || instrumentSeconds() > seconds_ + interval_ + 1.0;
        default:
            return false;
    }
}

double ScanRun::instrumentSeconds() const {
    if (!slots_.scanHasRecords()) {
        return slots_.seconds(slots_.scanOffset()) + seconds_since(started_) - interval_;
    }
    return slots_.seconds(slots_.lastIndex()) + seconds_since(lastRecordAt_);
}

int64_t ScanRun::lost(ScanEnd end) const {
    if (mode_ == ScanRequest::Mode::kTime && end == ScanEnd::kDone)
        return std::max(slots_.lost(), slotLimit_ - slots_.records());
    return slots_.lost();
}

bool ScanRun::begin(const q417host::ScanMetadata& meta) {
    meta_ = meta;
    const bool written = write_line(run_.output, q417host::metadata_text(run_.opt.format, meta));
    if (!written) writeErrno_ = errno;
    if (run_.mqtt != nullptr) run_.mqtt->publish_meta(broker_metadata(meta, platform::host_name()));
    armWaits();
    return written;
}

void ScanRun::armWaits() {
    napMs_ = std::max(1, std::min(20, static_cast<int>(interval_ * 250.0)));
    if (!platform::waits_on_port() || GetPortHandle(&port_) != 0) port_ = -1;
    restMs_ = static_cast<int>(std::ceil(rec_.wordCnt * q417host::character_ms(rec_.baudCode))) + 1;
    lastRecordAt_ = Clock::now();
    recheckMs_ = 0;
    overdue_ = interval_ + 1.0;
}

Clock::time_point ScanRun::runEnd() const {
    if (mode_ != ScanRequest::Mode::kTime) return Clock::time_point::max();
    return runStarted_ + seconds(seconds_ + 2 * interval_ + 1.0);
}

ScanEnd ScanRun::reconnect() {
    progress_.finish();
    portGone_ = true;
    const std::string tally =
        std::to_string(slots_.records()) + " records, " + std::to_string(slots_.lost()) + " lost";
    q417host::ScanStart start;
    switch (wait_for_port_and_restart(run_, tally, runEnd(), &start)) {
        case Reconnect::kStopped:
            return ScanEnd::kSignal;
        case Reconnect::kTimeOver:
            return ScanEnd::kDone;
        case Reconnect::kBroker:
            return ScanEnd::kBroker;
        case Reconnect::kBack:
            break;
    }
    portGone_ = false;
    started_ = start.started;
    const int64_t before = slots_.lastIndex();
    const int64_t at = slots_.beginScan(start.startUs - runStartUs_);
    announce_back(run_, at, slots_.seconds(at) - slots_.seconds(before));
    armWaits();
    return record();
}

bool ScanRun::emit() {
    q417host::RecordSlot slot;
    if (!q417host::record_slot(&slot)) slot = slots_.following(platform::monotonic_us());
    recheckMs_ = 0;
    const int64_t index = slots_.indexOf(slot);
    if (slotLimit_ >= 0 && index >= slotLimit_) {
        limitReached_ = true;  // at or past the end of --time: not written
        return true;
    }
    slots_.place(slot);
    if (slotLimit_ >= 0 && index + 1 >= slotLimit_) limitReached_ = true;
    Gconv();
    const q417host::ScanRecord r =
        q417host::scan_record(index, interval_, rec_.lastCount, rec_.millivolts);
    if (!write_line(run_.output, q417host::record_line(run_.opt.format, r))) {
        writeErrno_ = errno;
        return false;
    }
    if (run_.mqtt != nullptr) {
        std::string json = q417host::record_line(q417host::RecordFormat::kJsonl, r);
        json.pop_back();  // the newline
        run_.mqtt->record(json);
    }
    haveLast_ = true;
    lastMv_ = rec_.millivolts;
    return true;
}

int ScanRun::waitMsUntil(Clock::time_point t) const {
    const auto limit = std::min(t, lastRecordAt_ + seconds(overdue_));
    const double ms = std::chrono::duration<double, std::milli>(limit - Clock::now()).count();
    return std::max(0, std::min(1000, static_cast<int>(std::ceil(ms))));
}

void ScanRun::showProgress(bool force) {
    progress_.update(static_cast<long>(slots_.records()), static_cast<long>(slots_.lost()),
                     seconds_since(runStarted_), haveLast_, lastMv_, force);
}

ScanEnd ScanRun::takeOverdue() {
    const int16_t st = GetOneScan();
    if (st == 0) {
        lastRecordAt_ = Clock::now();
        return emit() ? ScanEnd::kDone : ScanEnd::kOutputFailed;
    }
    if (st == 2) return ScanEnd::kOverflow;
    // A part-record: the library drops it, and the slots of the records
    // after it count it lost.
    return seconds_since(lastRecordAt_) > 3 * overdue_ ? ScanEnd::kStalled : ScanEnd::kDone;
}

ScanEnd ScanRun::takeQueued(int32_t queued) {
    for (int32_t k = 0; k < queued && !targetMet(); ++k) {
        if (platform::stop_requested()) break;  // the drain after the request takes the rest
        const int16_t st = GetOneScan();
        if (st == 2) return ScanEnd::kOverflow;
        if (st != 0) break;  // a part-record, dropped
        lastRecordAt_ = Clock::now();
        if (!emit()) return ScanEnd::kOutputFailed;
    }
    return ScanEnd::kDone;
}

void ScanRun::sleep() {
    if (port_ < 0) {
        platform::sleep_ms(napMs_);
    } else if (recheckMs_ > 0 && Clock::now() < recheckUntil_) {
        platform::wait_for_port(-1, std::min(recheckMs_, waitMsUntil(recheckUntil_)));
        recheckMs_ *= 2;
    } else if (platform::wait_for_port(port_, waitMsUntil(Clock::time_point::max()))) {
        recheckMs_ = restMs_;
        recheckUntil_ = Clock::now() + seconds(std::max(interval_ / 2, restMs_ / 1000.0));
    } else {
        recheckMs_ = 0;
    }
}

ScanEnd ScanRun::record() {
    for (;;) {
        if (targetMet()) return ScanEnd::kDone;
        if (platform::stop_requested()) return ScanEnd::kSignal;
        if (run_.mqtt != nullptr) {
            if (!run_.mqtt->fatal().empty()) return ScanEnd::kBroker;
            run_.mqtt->tick();
        }
        const int32_t queued = GetNumScansInBuffer();
        if (queued < 0) return rec_.scanStatus == 3 ? ScanEnd::kOverflow : ScanEnd::kPortFailed;
        ScanEnd end = ScanEnd::kDone;
        if (queued > 0) {
            end = takeQueued(queued);
            showProgress();
        } else if (seconds_since(lastRecordAt_) > overdue_) {
            end = takeOverdue();
        } else {
            showProgress();
            sleep();
        }
        if (end != ScanEnd::kDone) return end;
    }
}

void ScanRun::drainAfterStop() {
    // An instrument that never pauses (or a line faster than the host
    // reads) keeps the queue full for ever, so the drain is bounded in time
    // as well: the stop always wins.
    const auto drainEnd = Clock::now() + kStopDrainTime;
    for (int32_t left = GetNumScansInBuffer(); left > 0 && !targetMet() && Clock::now() < drainEnd;
         --left) {
        if (GetOneScan() != 0 || !emit()) break;
    }
}

Result ScanRun::finish(ScanEnd end) {
    const bool stopConfirmed = portGone_ || q417host::stop_scan(&rec_);
    showProgress(true);
    progress_.finish();
    if (!stopConfirmed && end != ScanEnd::kPortFailed) {
        std::fprintf(stderr, "q417cli: the instrument did not confirm the end of the scan\n");
    }
    const long long records = slots_.records(), lost = this->lost(end);
    if (run_.mqtt != nullptr) {
        run_.mqtt->publish_meta(
            broker_metadata(meta_, platform::host_name(), RunTally{records, lost}));
    }

    const std::string kept = std::to_string(records) + " record" + (records == 1 ? "" : "s");
    const std::string lostText = std::to_string(lost) + " lost";
    const char* tally = lostText.c_str();
    const std::string& outName = run_.output.name;
    switch (end) {
        case ScanEnd::kDone:
            if (!run_.opt.quiet) std::fprintf(stderr, "scan done: %s, %s\n", kept.c_str(), tally);
            return Result::kOk;
        case ScanEnd::kSignal: {
            if (!run_.opt.quiet) {
                std::string of;
                if (mode_ == ScanRequest::Mode::kSamples) {
                    of = " of " + std::to_string(samples_);
                } else if (mode_ == ScanRequest::Mode::kTime) {
                    char buf[96];
                    std::snprintf(buf, sizeof buf, " in %.6g s of %.6g s",
                                  slots_.seconds(slots_.lastIndex() + 1), seconds_);
                    of = buf;
                }
                std::fprintf(stderr, "q417cli: scan stopped by %s after %s%s, %s\n",
                             platform::stop_name(), kept.c_str(), of.c_str(), tally);
            }
            return mode_ == ScanRequest::Mode::kContinuous ? Result::kEndedBySignal
                                                           : Result::kStopped;
        }
        case ScanEnd::kBroker:
            run_.failure = "the broker refused the logger: " + run_.mqtt->fatal();
            std::fprintf(stderr, "q417cli: broker %s: %s; %s kept in %s, %s\n",
                         run_.mqtt->broker().c_str(), run_.mqtt->fatal().c_str(), kept.c_str(),
                         outName.c_str(), tally);
            return Result::kFailed;
        case ScanEnd::kOverflow:
            run_.failure = "the receive queue overflowed";
            std::fprintf(stderr,
                         "q417cli: the receive queue overflowed: the instrument sent records "
                         "faster than they were read; %s kept in %s, %s\n",
                         kept.c_str(), outName.c_str(), tally);
            return Result::kFailed;
        case ScanEnd::kPortFailed:
            run_.failure = "the port stopped answering";
            std::fprintf(stderr,
                         "q417cli: the port stopped answering during the scan; %s kept, %s\n",
                         kept.c_str(), tally);
            return Result::kFailed;
        case ScanEnd::kOutputFailed:
            run_.failure = "cannot write to " + outName + ": " + std::strerror(writeErrno_);
            std::fprintf(stderr, "q417cli: cannot write to %s: %s; %s written, %s\n",
                         outName.c_str(), std::strerror(writeErrno_), kept.c_str(), tally);
            return Result::kFailed;
        case ScanEnd::kStalled:
            run_.failure = "no record from the instrument";
            std::fprintf(stderr,
                         "q417cli: no record from the instrument for %.1f s; %s kept, %s (check "
                         "the cable and the instrument's power)\n",
                         seconds_since(lastRecordAt_), kept.c_str(), tally);
            return Result::kFailed;
    }
    return Result::kFailed;
}

// The file of an --output-dir run takes the start's time for its name, as
// its metadata does.
void settle_run_file(Run& run, const q417host::ScanStart& start) {
    RunFile* runFile = run.output.runFile;
    if (runFile == nullptr) return;
    const std::string warning = runFile->settle(start.startWall);
    if (!warning.empty()) std::fprintf(stderr, "q417cli: --output-dir: %s\n", warning.c_str());
    run.output.file = runFile->file();
    run.output.name = runFile->path();
    if (!run.opt.quiet) std::fprintf(stderr, "recording to %s\n", run.output.name.c_str());
}

}  // namespace

Result run_scan(Run& run, const ScanRequest& request) {
    const q417host::ScanStart start = q417host::start_scan(&run.rec);
    if (start.versionStatus != 0) return failed(run, "version query", start.versionStatus);
    if (start.startStatus != 0) {
        run.failure = "scan start failed";
        std::fprintf(stderr, "q417cli: scan start failed (status %d): %s\n", start.startStatus,
                     q417host::scan_start_failure(start.startStatus));
        return Result::kFailed;
    }
    settle_run_file(run, start);
    const q417host::ScanMetadata meta = q417host::scan_metadata(
        std::string("q417cli ") + Q417_VERSION, start, run.rec, run.portName, run.device);

    ScanRun scan(run, request, start);
    ScanEnd end = scan.begin(meta) ? scan.record() : ScanEnd::kOutputFailed;
    while (end == ScanEnd::kPortFailed && run.opt.reconnect) end = scan.reconnect();
    if (end == ScanEnd::kSignal) scan.drainAfterStop();
    return scan.finish(end);
}

}  // namespace q417cli
