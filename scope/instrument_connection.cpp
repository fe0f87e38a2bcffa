/*
 * Runs an instrument's scan for the window: signs on, starts the scan, hands out records and waits
 * for the port when it goes away. Slow library calls run on one worker thread, whose result is
 * posted back to the window's thread; records are drained on the window's thread, only in state
 * kScanning. The two threads share rec_, settings_ and signedOn_ without a lock, so waiting on the
 * port is ended before work that stops the scan or closes the device begins. A run can span
 * several scans, with slots_ keeping one index through the breaks.
 */
#include "instrument_connection.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <algorithm>
#include <cmath>

#include "platform.h"
#include "port_wait.h"
#include "q417_version.h"
#include "scan_control.h"
#include "scan_statistics.h"
#include "scan_timing.h"
#include "scope_options.h"
#include "sign_on.h"

namespace q417scope {

namespace {

using q417host::kLongestLookMs;
// The longest the window's thread drains records at one go: an instrument
// that sends faster than they are taken must not keep the window's events
// (a click on Stop among them) waiting.
constexpr qint64 kLongestDrainMs = 50;
// The longest sleep of a wait for the port: a Stop or the window's closing
// ends the wait at least this soon.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// A sign-on that failed on a port that is there is tried again after a
// change along its path, or after this long.
constexpr auto kRetryAfter = std::chrono::milliseconds(1000);

}  // namespace

// Carries the outcome of a start from the worker to finishStart or finishWait. Unless ok is set,
// only reason and hint are meant for use.
struct InstrumentConnection::StartResult {
    bool ok = false;
    QString reason;
    QString hint;
    RunInfo info;
    int64_t startUs = 0;
    std::chrono::steady_clock::time_point started;
    std::string portName;  // COM<n>
    std::string portPath;  // the name it is opened by
    std::string display;   // "COM1 -> /dev/pts/3"
};

// The timer is single-shot because each look decides when the next one comes. It is precise
// because the delays are often a few milliseconds.
InstrumentConnection::InstrumentConnection(QObject* parent) : QObject(parent) {
    lookTimer_.setSingleShot(true);
    lookTimer_.setTimerType(Qt::PreciseTimer);
    connect(&lookTimer_, &QTimer::timeout, this, &InstrumentConnection::drain);
}

// The worker's closures use this object, and destroying a std::thread that is still joinable ends
// the program, so the join in shutDown must come before the members go.
InstrumentConnection::~InstrumentConnection() {
    shutDown();
}

// busy() is derived from state_, so it is read before and after the change, and listeners hear
// only of a real difference.
void InstrumentConnection::setState(State s) {
    const bool wasBusy = busy();
    state_ = s;
    if (wasBusy != busy()) Q_EMIT busyChanged(busy());
}

// Runs work on the worker and then done on the window's thread. Only one worker exists at a time:
// a previous one is joined first, which blocks if it is still running. The state turns busy before
// the thread starts, so calls that test the state are held off at once.
void InstrumentConnection::runOnWorker(std::function<void()> work, std::function<void()> done) {
    if (worker_.joinable()) worker_.join();
    setState(State::kBusy);
    worker_ = std::thread([this, work = std::move(work), done = std::move(done)] {
        work();
        // Back on the window's thread; a session deleted meanwhile has
        // joined this thread first, and the posted call goes with it.
        QMetaObject::invokeMethod(
            this,
            [this, done] {
                // The thread has nothing left to do after posting this call, so the join is short.
                // It also frees worker_ before done, which may itself start new work.
                if (worker_.joinable()) worker_.join();
                if (!closing_) done();
            },
            Qt::QueuedConnection);
    });
}

// Runs on the worker only. With signOn false the device already signed on is used again, as for a
// change of channel. A failure after the sign-on leaves signedOn_ true, so the caller can tell
// whether the device is still open.
InstrumentConnection::StartResult InstrumentConnection::startOnWorker(bool signOn) {
    StartResult r;
    int index = 0;
    std::string path;
    // A COM name is turned into an index, where 2 stands for COM3; any other name is taken as a
    // path.
    if (!com_port_index(settings_.port, &index)) path = settings_.port;
    const std::string portName = "COM" + std::to_string(index + 1);
    const q417host::platform::PortTarget target = q417host::platform::resolve_port(index, path);
    r.portName = portName;
    r.portPath = target.path;
    r.display = target.display;
    if (signOn) {
        // The old device is closed and the flag cleared before the new attempt, so a failed
        // sign-on leaves no claim to an open device.
        if (signedOn_) CloseDevice();
        signedOn_ = false;
        q417host::LinkSettings link;
        link.portIndex = index;
        link.baudCode = settings_.baudCode;
        link.interval = settings_.interval;
        link.wordCnt = settings_.wordSize;
        link.queueSize = settings_.queueSize;
        rec_ = q417host::sign_on_record(link);
        q417host::SignOnFailure failure;
        if (q417host::sign_on(&rec_, path, target.device, 0, &failure) != 0) {
            r.reason = QStringLiteral("sign-on to %1 failed (status %2)%3%4")
                           .arg(QString::fromStdString(portName))
                           .arg(failure.status)
                           .arg(failure.text.empty() ? QString() : QStringLiteral(": "))
                           .arg(QString::fromLocal8Bit(failure.text.c_str()));
            r.hint = QString::fromStdString(failure.hint);
            return r;
        }
        signedOn_ = true;
        signedPort_ = settings_.port;
        signedBaud_ = settings_.baudCode;
    }
    // The check works on a copy, so the message can quote the interval as it was asked for, next
    // to the limits the call returned.
    double wanted = settings_.interval, longest = 0, shortest = 0;
    if (CheckScanTime(&wanted, &longest, &shortest) != 0) {
        r.reason = QStringLiteral("the scan interval %1 s is outside %2 .. %3 s")
                       .arg(settings_.interval)
                       .arg(shortest, 0, 'g', 9)
                       .arg(longest, 0, 'g', 9);
        return r;
    }
    // Set at each start, not only at sign-on, which is what lets a channel change do without a new
    // sign-on.
    rec_.scanChan = static_cast<int16_t>(settings_.channel);
    const q417host::ScanStart start = q417host::start_scan(&rec_);
    if (start.versionStatus != 0) {
        r.reason = QStringLiteral("the version query failed (status %1)").arg(start.versionStatus);
        return r;
    }
    if (start.startStatus != 0) {
        r.reason = QStringLiteral("the scan start failed (status %1): %2")
                       .arg(start.startStatus)
                       .arg(QString::fromLatin1(q417host::scan_start_failure(start.startStatus)));
        return r;
    }
    r.info.metadata = q417host::scan_metadata(std::string("q417scope ") + Q417_VERSION, start, rec_,
                                              portName, target.device);
    r.info.fullScaleMv = full_scale_mv(rec_.rangeBits, rec_.gain);
    r.startUs = start.startUs;
    r.started = start.started;
    r.ok = true;
    return r;
}

// Ignored while busy or scanning. The sign-on is skipped when the device is still signed on at the
// same port and baud code. The result is held by a shared pointer because the two closures run on
// different threads, one after the other.
void InstrumentConnection::connectAndScan(const ConnectSettings& settings) {
    if (busy() || state_ == State::kScanning) return;
    settings_ = settings;
    const bool signOn =
        !signedOn_ || signedPort_ != settings.port || signedBaud_ != settings.baudCode;
    auto result = std::make_shared<StartResult>();
    runOnWorker([this, result, signOn] { *result = startOnWorker(signOn); },
                [this, result] { finishStart(*result); });
}

// Ends each start that connectAndScan or changeChannel made. The count, the slots and the start
// times are reset for a new run, which finishWait avoids because there the old run goes on. The
// state is set before scanStarted, so a listener that calls stop finds a scan to end.
void InstrumentConnection::finishStart(const StartResult& r) {
    if (!r.ok) {
        setState(signedOn_ ? State::kSignedOn : State::kIdle);
        Q_EMIT failed(r.reason, r.hint);
        return;
    }
    taken_ = 0;
    slots_ = q417host::RunSlots(r.info.metadata.intervalSeconds);
    runStartUs_ = r.startUs;
    runStarted_ = r.started;
    portName_ = r.portName;
    portPath_ = r.portPath;
    portDisplay_ = r.display;
    setState(State::kScanning);
    Q_EMIT scanStarted(r.info);
    beginWaiting();
}

// Chooses how to learn of new data. With a descriptor, a notifier wakes the drain and the timer is
// a fallback; without one, the timer alone looks.
void InstrumentConnection::beginWaiting() {
    const double charMs = q417host::character_ms(settings_.baudCode);
    // The time one record takes on the line, rounded up and at least 1 ms: three characters of
    // 1.04 ms each make 3.12, so 4 ms, and the first fallback look then comes after 7 ms.
    recordMs_ = std::max(1, static_cast<int>(std::ceil(settings_.wordSize * charMs)));
    lastRecordMs_ = QDateTime::currentMSecsSinceEpoch();
    intptr_t handle = -1;
    if (GetPortHandle(&handle) == 0 && handle >= 0) {
        notifier_ = new QSocketNotifier(static_cast<qintptr>(handle), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this,
                &InstrumentConnection::onPortReadable);
        lookMs_ = recordMs_ + 3;
    } else {
        // No descriptor to wait on: look a few times per interval.
        lookMs_ = static_cast<int>(std::clamp(settings_.interval * 250.0, 1.0, 20.0));
    }
    // Records may have come in before the notifier existed, so one look is made at once; it also
    // arms the timer.
    drain();
}

// The notifier is disabled at once but deleted later, because this can run inside a slot it
// called. Calling this twice does no harm.
void InstrumentConnection::endWaiting() {
    lookTimer_.stop();
    if (notifier_) {
        notifier_->setEnabled(false);
        notifier_->deleteLater();
        notifier_ = nullptr;
    }
}

void InstrumentConnection::onPortReadable() {
    // Data has begun to come: the notifier stays off until the library has
    // been asked again, once a record can have arrived whole.
    notifier_->setEnabled(false);
    // The wait between looks goes back to its short value, undoing the doubling that drain does
    // while nothing comes.
    lookMs_ = recordMs_ + 3;
    lookTimer_.start(recordMs_ + 1);
}

// Takes the queued records and arms the next look, unless the scan ends on the way. The state test
// matters because a timer or notifier event may still arrive after the scan has ended.
void InstrumentConnection::drain() {
    if (state_ != State::kScanning) return;
    const int32_t queued = GetNumScansInBuffer();
    if (queued < 0) {
        // A negative count means the scan is broken. This status marks a full queue, where the
        // port is still there and the scan is simply ended; any other is treated as a port that
        // went away.
        if (rec_.scanStatus == 3) {
            endScanWith(QStringLiteral("the receive queue overflowed: records came faster than "
                                       "they were read; %1 kept")
                            .arg(taken_),
                        true, false);
        } else {
            waitForPort();
        }
        return;
    }
    bool took = false;
    QElapsedTimer spent;
    spent.start();
    for (int32_t k = 0; k < queued; ++k) {
        // The test on k lets each pass take at least one record, so the drain moves on even when
        // the window is slow.
        if (k > 0 && spent.elapsed() >= kLongestDrainMs) {
            // The rest once the window's events have had their turn.
            if (notifier_) notifier_->setEnabled(false);
            // A delay of 0 runs the next pass as soon as pending events are handled. The notifier
            // stays off meanwhile and is turned on again at the end of a full pass.
            lookTimer_.start(0);
            return;
        }
        const int16_t st = GetOneScan();
        if (st == 2) {
            endScanWith(QStringLiteral("the receive queue overflowed: records came faster than "
                                       "they were read; %1 kept")
                            .arg(taken_),
                        true, false);
            return;
        }
        // A part-record: the library drops it, and the slot of the next
        // record tells what was lost.
        if (st != 0) break;
        q417host::RecordSlot slot;
        // When the library gives no slot for the record, one is worked out from the current time.
        // The index is asked for before the slot is placed, and is what listeners receive in place
        // of a running count, so lost records show as jumps.
        if (!q417host::record_slot(&slot)) {
            slot = slots_.following(q417host::platform::monotonic_us());
        }
        const int64_t index = slots_.indexOf(slot);
        slots_.place(slot);
        Gconv();
        ++taken_;
        took = true;
        Q_EMIT recordArrived(index, rec_.lastCount, rec_.millivolts);
        // A listener may have called stop or changeChannel, after which notifier_ is null and the
        // worker is using the library, so nothing below may run.
        if (state_ != State::kScanning) return;  // a slot ended the scan
    }
    if (notifier_) {
        // Sleep on the port; look again after a record's time all the same,
        // less often while nothing comes (a record's end may be in hand).
        notifier_->setEnabled(true);
        // With records of 4 ms, quiet looks come after 14, 28 and then 56 ms, up to the larger of
        // the longest look and a record's time; one record brings it back to 7.
        lookMs_ = took ? recordMs_ + 3 : std::min(lookMs_ * 2, std::max(kLongestLookMs, recordMs_));
        lookTimer_.start(lookMs_);
    } else {
        lookTimer_.start(lookMs_);
    }
}

// Waiting ends first, so the window's thread makes no more looks while the worker stops the scan.
// scanEnded comes only after that has finished, and the state then tells whether the device is
// still signed on.
void InstrumentConnection::endScanWith(const QString& why, bool error, bool closeDevice) {
    endWaiting();
    runOnWorker(
        [this, closeDevice] {
            if (closeDevice) {
                CloseDevice();
                signedOn_ = false;
                return;
            }
            q417host::stop_scan(&rec_);
        },
        [this, why, error] {
            setState(signedOn_ ? State::kSignedOn : State::kIdle);
            Q_EMIT scanEnded(why, error);
        });
}

// During a wait only the flag is set, as the worker is busy with the port; scanEnded then follows
// from finishWait. During a scan the end goes through endScanWith.
void InstrumentConnection::stop() {
    if (state_ == State::kWaitingForPort) {
        cancelWait_ = true;  // the worker sees it within a slice of its wait
        return;
    }
    if (state_ != State::kScanning) return;
    endScanWith(QStringLiteral("stopped after %1 records").arg(taken_), false, false);
}

// Without a scan the channel is only noted for the next start. During one, the worker stops it and
// starts another on the same sign-on.
void InstrumentConnection::changeChannel(int channel) {
    if (state_ == State::kWaitingForPort) return;  // the worker reads the settings
    if (state_ != State::kScanning) {
        settings_.channel = channel;
        return;
    }
    endWaiting();
    settings_.channel = channel;
    auto result = std::make_shared<StartResult>();
    runOnWorker(
        [this, result] {
            q417host::stop_scan(&rec_);
            *result = startOnWorker(false);
        },
        [this, result] {
            // The end of the old scan is told before the start of the new one, so listeners close
            // one run before they open the next. If the new start failed, finishStart reports that
            // after it.
            Q_EMIT scanEnded(QStringLiteral("channel changed to %1").arg(settings_.channel), false);
            finishStart(*result);
        });
}

// Both flags must be set before the join: cancelWait_ makes a waiting worker return, which
// otherwise could go on without limit, and closing_ keeps its posted result from being acted on. A
// second call finds nothing left to stop or close, so an explicit call before the destructor is
// allowed.
void InstrumentConnection::shutDown() {
    closing_ = true;
    cancelWait_ = true;
    if (worker_.joinable()) worker_.join();
    endWaiting();
    // A scan started again just before the wait's end was seen runs too.
    if (state_ == State::kScanning || scanRestarted_) q417host::stop_scan(&rec_);
    scanRestarted_ = false;
    if (signedOn_) CloseDevice();
    signedOn_ = false;
    state_ = State::kIdle;
}

// The end defaults to kStopped, so the early returns of the wait need to set nothing; start counts
// only with kBack.
struct InstrumentConnection::WaitResult {
    enum class End { kBack, kStopped, kTimeOver } end = End::kStopped;
    StartResult start;
};

void InstrumentConnection::waitForPort() {
    endWaiting();
    const QString tally = QStringLiteral("%1 records, %2 lost").arg(taken_).arg(recordsLost());
    // Cleared before the worker starts, since a Stop left over from an earlier wait would end this
    // one at once.
    cancelWait_ = false;
    auto result = std::make_shared<WaitResult>();
    runOnWorker([this, result] { *result = waitOnWorker(); },
                [this, result] { finishWait(*result); });
    // runOnWorker has just set kBusy, so the waiting state must come after it. Messages posted by
    // the worker cannot overtake this, as they run only once this thread is back in its event
    // loop.
    setState(State::kWaitingForPort);
    Q_EMIT waitingForPort(QStringLiteral("the port went away: %1 (%2) after %3; waiting for it to "
                                         "come back at %4 (Stop ends the wait)")
                              .arg(QString::fromStdString(portName_),
                                   QString::fromStdString(portDisplay_), tally,
                                   QString::fromStdString(portPath_)));
}

// Signals go out on the window's thread, so the text is posted there. The state is tested again on
// arrival, because the wait may have ended in the meantime.
void InstrumentConnection::tellFromWorker(const QString& text) {
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            if (!closing_ && state_ == State::kWaitingForPort) Q_EMIT waitingForPort(text);
        },
        Qt::QueuedConnection);
}

// Loops until a scan runs again, Stop is pressed or the run's time is over. Each wait is cut into
// slices, so the flag and the end time are looked at again at least once per slice while waiting.
InstrumentConnection::WaitResult InstrumentConnection::waitOnWorker() {
    using Clock = std::chrono::steady_clock;
    using q417host::PortWaitEnd;
    WaitResult r;
    // The node that went away may linger (held open elsewhere) until a new
    // one takes its name: failing to sign on there is no news.
    const std::string goneNode = q417host::device_identity(portPath_);
    CloseDevice();
    signedOn_ = false;
    // A run of set length gets two intervals and a second on top: 60 s at an interval of 0.5 s may
    // wait until 62 s after its start. Without a set length the wait has no end of its own.
    const Clock::time_point runEnd =
        settings_.runSeconds > 0
            ? runStarted_ +
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                      settings_.runSeconds + 2 * slots_.interval() + 1.0))
            : Clock::time_point::max();
    q417host::PortWatch watch(portPath_);
    QString told;
    const auto tell = [&](const QString& why) {
        // The same reason is told once, not at each retry. One held back because the old node is
        // still there is not remembered, so it can be told when a new node fails in the same way.
        if (why == told) return;
        if (!goneNode.empty() && q417host::device_identity(portPath_) == goneNode) return;
        told = why;
        tellFromWorker(why + QStringLiteral("; waiting for %1 to come back (Stop ends the wait)")
                                 .arg(QString::fromStdString(portName_)));
    };
    bool afterFailure = false;
    Clock::time_point retryAt;
    for (;;) {
        if (cancelWait_) return r;
        const Clock::time_point now = Clock::now();
        if (now >= runEnd) {
            r.end = WaitResult::End::kTimeOver;
            return r;
        }
        const Clock::time_point until = std::min(runEnd, now + kWaitSlice);
        // After a failure the port may still be present, so waiting for presence would return at
        // once and retry without pause. The loop instead waits for a change or the retry time,
        // whichever is first.
        if (afterFailure) {
            if (now >= retryAt) {
                afterFailure = false;
            } else if (watch.waitForChange(std::min(until, retryAt)) == PortWaitEnd::kPresent) {
                afterFailure = false;
            }
            continue;
        }
        const PortWaitEnd end = watch.waitUntilPresent(until);
        if (end == PortWaitEnd::kStopped) return r;
        if (end == PortWaitEnd::kDeadline) continue;
        // Set before the attempt, so each path that fails below can simply continue and will find
        // the pause in place.
        afterFailure = true;
        retryAt = Clock::now() + kRetryAfter;
        int index = 0;
        std::string path;
        if (!com_port_index(settings_.port, &index)) path = settings_.port;
        const q417host::platform::PortTarget target = q417host::platform::resolve_port(index, path);
        if (target.systemConsole) {
            tell(
                QStringLiteral("%1 leads to %2, the system console")
                    .arg(QString::fromStdString(portPath_), QString::fromStdString(target.device)));
            continue;
        }
        StartResult start = startOnWorker(true);
        if (!start.ok) {
            // The sign-on may have worked and only the scan start failed; the device is then open
            // and must be closed before the next attempt signs on afresh.
            if (signedOn_) CloseDevice();
            signedOn_ = false;
            tell(start.reason);
            continue;
        }
        r.end = WaitResult::End::kBack;
        r.start = start;
        // Until finishWait runs, the state still says waiting, so this flag alone tells shutDown
        // that there is a scan to stop.
        scanRestarted_ = true;
        return r;
    }
}

// From here the state speaks for the scan again. Without a restart the result is kIdle, not
// kSignedOn, because the worker closed the device when the wait began.
void InstrumentConnection::finishWait(const WaitResult& r) {
    scanRestarted_ = false;
    if (r.end != WaitResult::End::kBack) {
        setState(State::kIdle);
        if (r.end == WaitResult::End::kTimeOver) {
            // A run of set length whose time ran out: it did not get its
            // records, as when no wait was made.
            Q_EMIT scanEnded(
                QStringLiteral("the port stopped answering (unplugged?); %1 records kept")
                    .arg(taken_),
                true);
        } else {
            Q_EMIT scanEnded(QStringLiteral("stopped after %1 records").arg(taken_), false);
        }
        return;
    }
    portDisplay_ = r.start.display;
    // The last index is read before beginScan moves the slots on. The new scan's start is given
    // relative to the run's first start, so the outage is counted as time and the gap is the
    // difference of the two indices in seconds.
    const int64_t before = slots_.lastIndex();
    const int64_t at = slots_.beginScan(r.start.startUs - runStartUs_);
    const double gap = slots_.seconds(at) - slots_.seconds(before);
    setState(State::kScanning);
    if (cancelWait_) {
        // A Stop came as the scan started again.
        endScanWith(QStringLiteral("stopped after %1 records").arg(taken_), false, false);
        return;
    }
    Q_EMIT portBack(
        QStringLiteral("%1 is back online (%2): the scan goes on at index %3, %4 s "
                       "after the last record")
            .arg(QString::fromStdString(portName_), QString::fromStdString(r.start.display))
            .arg(at)
            .arg(gap, 0, 'f', 3),
        at, gap);
    beginWaiting();
}

// Returns 0 when there is no answer: not signed on, or the worker may be using rec_. The record's
// interval is put back after the check, so that asking does not change it.
double InstrumentConnection::shortestInterval() {
    if (!signedOn_ || busy()) return 0;
    double wanted = rec_.scanInterval, longest = 0, shortest = 0;
    const double kept = rec_.scanInterval;
    CheckScanTime(&wanted, &longest, &shortest);
    rec_.scanInterval = kept;
    return shortest;
}

}  // namespace q417scope
