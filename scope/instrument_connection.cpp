#include "scan_session.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "cli_output.h"
#include "cli_platform.h"
#include "scan_statistics.h"
#include "scope_options.h"
#include "sign_on_hint.h"

namespace q417scope {

namespace {

// The link settings of every sign-on, those of q417cli, so that a recording
// of either program holds the same readings.
constexpr int kSubSample = 160;
constexpr int kConvCycles = 2;
// The longest sleep between two looks at a port that gives no whole record.
constexpr int kLongestLookMs = 50;
// The longest the window's thread drains records at one go: an instrument
// that sends faster than they are taken must not keep the window's events
// (a click on Stop among them) waiting.
constexpr qint64 kLongestDrainMs = 50;

}  // namespace

struct ScanSession::StartResult {
    bool ok = false;
    QString reason;
    QString hint;
    RunInfo info;
};

ScanSession::ScanSession(QObject* parent) : QObject(parent) {
    lookTimer_.setSingleShot(true);
    lookTimer_.setTimerType(Qt::PreciseTimer);
    connect(&lookTimer_, &QTimer::timeout, this, &ScanSession::drain);
}

ScanSession::~ScanSession() {
    shutDown();
}

void ScanSession::setState(State s) {
    const bool wasBusy = busy();
    state_ = s;
    if (wasBusy != busy()) Q_EMIT busyChanged(busy());
}

void ScanSession::runOnWorker(std::function<void()> work, std::function<void()> done) {
    if (worker_.joinable()) worker_.join();
    setState(State::kBusy);
    worker_ = std::thread([this, work = std::move(work), done = std::move(done)] {
        work();
        // Back on the window's thread; a session deleted meanwhile has
        // joined this thread first, and the posted call goes with it.
        QMetaObject::invokeMethod(
            this,
            [this, done] {
                if (worker_.joinable()) worker_.join();
                if (!closing_) done();
            },
            Qt::QueuedConnection);
    });
}

ScanSession::StartResult ScanSession::startOnWorker(bool signOn) {
    StartResult r;
    int index = 0;
    std::string path;
    if (!com_port_index(settings_.port, &index)) path = settings_.port;
    r.info.portName = "COM" + std::to_string(index + 1);
    const q417cli::platform::PortTarget target = q417cli::platform::resolve_port(index, path);
    r.info.device = target.device;
    if (signOn) {
        if (signedOn_) CloseDevice();
        signedOn_ = false;
        rec_ = DeviceParams{};
        rec_.comPort = static_cast<int16_t>(index);
        rec_.scanInterval = settings_.interval;
        rec_.subSample = kSubSample;
        rec_.wordCnt = static_cast<int16_t>(settings_.wordSize);
        rec_.gain = 1.0;
        rec_.convCycles = kConvCycles;
        rec_.modeRegLo = 2;
        rec_.modeRegMid = 128;
        rec_.adModeMid = 128;
        rec_.baudCode = static_cast<int16_t>(settings_.baudCode);
        rec_.avgCount = 1;
        rec_.pollMode = 1;
        rec_.inQueueSize = static_cast<int32_t>(settings_.queueSize);
        // A path is bound to the port index; a COM<n> name is left to the
        // library's own lookup (a link in the current directory).
        SetPortDevice(static_cast<int16_t>(index), path.empty() ? nullptr : path.c_str());
        SetPtrs(&rec_, 0, nullptr);
        const int16_t st = SignOn(0, 0);
        if (st != 0) {
            char text[1024] = "";
            const int32_t code = GetLastFailure(text, sizeof text);
            CloseDevice();
            r.reason = QStringLiteral("sign-on to %1 failed (status %2)%3%4")
                           .arg(QString::fromStdString(r.info.portName))
                           .arg(st)
                           .arg(text[0] ? QStringLiteral(": ") : QString())
                           .arg(QString::fromLocal8Bit(text));
            r.hint = QString::fromStdString(q417cli::sign_on_hint(code, text, r.info.device));
            return r;
        }
        signedOn_ = true;
        signedPort_ = settings_.port;
        signedBaud_ = settings_.baudCode;
        ClearVoltageArray();
    }
    double wanted = settings_.interval, longest = 0, shortest = 0;
    if (CheckScanTime(&wanted, &longest, &shortest) != 0) {
        r.reason = QStringLiteral("the scan interval %1 s is outside %2 .. %3 s")
                       .arg(settings_.interval)
                       .arg(shortest, 0, 'g', 9)
                       .arg(longest, 0, 'g', 9);
        return r;
    }
    const int16_t ver = GetVer();
    if (ver != 0) {
        r.reason = QStringLiteral("the version query failed (status %1)").arg(ver);
        return r;
    }
    r.info.version = rec_.version;
    rec_.pollMode = 0;
    rec_.scanChan = static_cast<int16_t>(settings_.channel);
    SetChanCode();
    ClearVoltageArray();
    rec_.scanStatus = 0;
    r.info.startIso = q417cli::iso8601_utc(q417cli::platform::wall_clock_now());
    const int16_t st = StartScanning(139, 0);
    if (st != 0) {
        // The start may have reached the instrument although its echo did not.
        StopScanning();
        rec_.pollMode = 1;
        SetChanCode();
        r.reason = QStringLiteral("the scan start failed (status %1): %2")
                       .arg(st)
                       .arg(st == 2 ? QStringLiteral("no echo of the start token")
                                    : QStringLiteral("a wrong echo of the start token"));
        return r;
    }
    r.info.lineRate = 9600L >> settings_.baudCode;
    r.info.interval = rec_.scanInterval;
    r.info.channel = rec_.scanChan;
    r.info.fullScaleMv = full_scale_mv(rec_.rangeBits, rec_.gain);
    r.ok = true;
    return r;
}

void ScanSession::connectAndScan(const ConnectSettings& settings) {
    if (busy() || state_ == State::kScanning) return;
    settings_ = settings;
    const bool signOn =
        !signedOn_ || signedPort_ != settings.port || signedBaud_ != settings.baudCode;
    auto result = std::make_shared<StartResult>();
    runOnWorker([this, result, signOn] { *result = startOnWorker(signOn); },
                [this, result] { finishStart(*result); });
}

void ScanSession::finishStart(const StartResult& r) {
    if (!r.ok) {
        setState(signedOn_ ? State::kSignedOn : State::kIdle);
        Q_EMIT failed(r.reason, r.hint);
        return;
    }
    taken_ = 0;
    lost_ = 0;
    setState(State::kScanning);
    Q_EMIT scanStarted(r.info);
    beginWaiting();
}

void ScanSession::beginWaiting() {
    const double charMs = 10.0 * 1000.0 / static_cast<double>(9600 >> settings_.baudCode);
    recordMs_ = std::max(1, static_cast<int>(std::ceil(settings_.wordSize * charMs)));
    lastRecordMs_ = QDateTime::currentMSecsSinceEpoch();
    intptr_t handle = -1;
    if (GetPortHandle(&handle) == 0 && handle >= 0) {
        notifier_ = new QSocketNotifier(static_cast<qintptr>(handle), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &ScanSession::onPortReadable);
        lookMs_ = recordMs_ + 3;
    } else {
        // No descriptor to wait on: look a few times per interval.
        lookMs_ = static_cast<int>(std::clamp(settings_.interval * 250.0, 1.0, 20.0));
    }
    drain();
}

void ScanSession::endWaiting() {
    lookTimer_.stop();
    if (notifier_) {
        notifier_->setEnabled(false);
        notifier_->deleteLater();
        notifier_ = nullptr;
    }
}

void ScanSession::onPortReadable() {
    // Data has begun to come: the notifier stays off until the library has
    // been asked again, once a record can have arrived whole.
    notifier_->setEnabled(false);
    lookMs_ = recordMs_ + 3;
    lookTimer_.start(recordMs_ + 1);
}

void ScanSession::drain() {
    if (state_ != State::kScanning) return;
    const int32_t queued = GetNumScansInBuffer();
    if (queued < 0) {
        if (rec_.scanStatus == 3) {
            endScanWith(QStringLiteral("the receive queue overflowed: records came faster than "
                                       "they were read; %1 kept")
                            .arg(taken_),
                        true, false);
        } else {
            endScanWith(QStringLiteral("the port stopped answering (unplugged?); %1 records kept")
                            .arg(taken_),
                        true, true);
        }
        return;
    }
    bool took = false;
    QElapsedTimer spent;
    spent.start();
    for (int32_t k = 0; k < queued; ++k) {
        if (k > 0 && spent.elapsed() >= kLongestDrainMs) {
            // The rest once the window's events have had their turn.
            if (notifier_) notifier_->setEnabled(false);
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
        if (st != 0) {
            ++lost_;
            break;
        }
        Gconv();
        ++taken_;
        took = true;
        Q_EMIT recordArrived(rec_.lastCount, rec_.millivolts);
        if (state_ != State::kScanning) return;  // a slot ended the scan
    }
    if (notifier_) {
        // Sleep on the port; look again after a record's time all the same,
        // less often while nothing comes (a record's end may be in hand).
        notifier_->setEnabled(true);
        lookMs_ = took ? recordMs_ + 3 : std::min(lookMs_ * 2, std::max(kLongestLookMs, recordMs_));
        lookTimer_.start(lookMs_);
    } else {
        lookTimer_.start(lookMs_);
    }
}

void ScanSession::endScanWith(const QString& why, bool error, bool closeDevice) {
    endWaiting();
    runOnWorker(
        [this, closeDevice] {
            if (closeDevice) {
                CloseDevice();
                signedOn_ = false;
                return;
            }
            bool confirmed = false;
            for (int tries = 0; tries < 3 && !confirmed; ++tries) confirmed = StopScanning() == 0;
            rec_.pollMode = 1;
            SetChanCode();
        },
        [this, why, error] {
            setState(signedOn_ ? State::kSignedOn : State::kIdle);
            Q_EMIT scanEnded(why, error);
        });
}

void ScanSession::stop() {
    if (state_ != State::kScanning) return;
    endScanWith(QStringLiteral("stopped after %1 records").arg(taken_), false, false);
}

void ScanSession::changeChannel(int channel) {
    if (state_ != State::kScanning) {
        settings_.channel = channel;
        return;
    }
    endWaiting();
    settings_.channel = channel;
    auto result = std::make_shared<StartResult>();
    runOnWorker(
        [this, result] {
            for (int tries = 0; tries < 3 && StopScanning() != 0; ++tries) {
            }
            rec_.pollMode = 1;
            SetChanCode();
            *result = startOnWorker(false);
        },
        [this, result] {
            Q_EMIT scanEnded(QStringLiteral("channel changed to %1").arg(settings_.channel), false);
            finishStart(*result);
        });
}

void ScanSession::shutDown() {
    closing_ = true;
    if (worker_.joinable()) worker_.join();
    endWaiting();
    if (state_ == State::kScanning) {
        for (int tries = 0; tries < 3 && StopScanning() != 0; ++tries) {
        }
        rec_.pollMode = 1;
        SetChanCode();
    }
    if (signedOn_) CloseDevice();
    signedOn_ = false;
    state_ = State::kIdle;
}

double ScanSession::shortestInterval() {
    if (!signedOn_ || busy()) return 0;
    double wanted = rec_.scanInterval, longest = 0, shortest = 0;
    const double kept = rec_.scanInterval;
    CheckScanTime(&wanted, &longest, &shortest);
    rec_.scanInterval = kept;
    return shortest;
}

}  // namespace q417scope
