#include "scan_wait.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <cmath>

#include "scan_timing.h"

using q417host::kLongestLookMs;

ScanWait::ScanWait(int portFd, const DeviceParams& params) {
    const int baudCode = std::clamp<int>(params.baudCode, 0, 5);
    const double charMs = q417host::character_ms(baudCode);
    const int wordCnt = std::clamp<int>(params.wordCnt, 1, 4);
    recordMs_ = std::max(1, static_cast<int>(std::ceil(wordCnt * charMs)));
    longestMs_ = std::max(kLongestLookMs, recordMs_);

    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { timerWoke_ = true; });

    if (portFd >= 0) {
        notifier_ = new QSocketNotifier(static_cast<qintptr>(portFd), QSocketNotifier::Read, this);
        notifier_->setEnabled(false);
        // The notifier reports a port that holds data for as long as it does;
        // once it has woken the loop it stays off until a record has been taken.
        QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] {
            portWoke_ = true;
            notifier_->setEnabled(false);
        });
        watchPort_ = true;
        delayMs_ = recordMs_;
    } else {
        const double scanMs = params.scanInterval * 1000.0;
        const double look = std::isfinite(scanMs) ? scanMs / 4.0 : kLongestLookMs;
        delayMs_ = static_cast<int>(std::clamp(look, 1.0, double{kLongestLookMs}));
    }
}

ScanWait::~ScanWait() {
    if (notifier_) notifier_->setEnabled(false);
}

void ScanWait::recordTaken() {
    if (!notifier_) return;  // looks at its fixed pace
    timer_.stop();
    watchPort_ = true;
    delayMs_ = recordMs_;
}

void ScanWait::wait() {
    if (watchPort_) {
        portWoke_ = false;
        notifier_->setEnabled(true);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (portWoke_) {
            // A record has begun: look again once it can have arrived whole.
            watchPort_ = false;
            delayMs_ = recordMs_;
            timer_.start(delayMs_);
        }
        return;
    }
    if (!timer_.isActive()) timer_.start(delayMs_);
    timerWoke_ = false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Still no whole record (a stray byte, a port gone): look less often.
    if (timerWoke_ && notifier_) delayMs_ = std::min(delayMs_ * 2, longestMs_);
}
