// The scope's connection to the instrument, through the library's C
// interface and the host programs' sign-on and scan start (host/): sign-on,
// the start and the stop of a scan run on a worker thread (they wait on the line for up
// to seconds, and the window must not freeze); the scan itself is read on
// the window's thread, which sleeps in the event loop on a QSocketNotifier
// on the port's descriptor (GetPortHandle) and drains the whole records
// there with GetNumScansInBuffer and GetOneScan, never for long at one go,
// so that a stop wins over an instrument that never pauses. The library has no
// threads and one state per process: only one of the two threads calls it
// at any time (busy() says when the worker has it).
//
// A port that goes away during a scan (a USB-serial adapter pulled out) is
// waited for on the worker, under the same name, and signed on to again with
// the same settings; the scan then starts again into the same run, its slots
// placed on the run's time so that the outage is a gap and counts as lost
// (waitForPort).
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "q417link.h"
#include "record_format.h"
#include "run_slots.h"

namespace q417scope {

struct ConnectSettings {
    std::string port = "COM1";  // a device path or COM<n>
    int baudCode = 0;
    double interval = 1.0 / 60.0;
    int channel = 0;
    int wordSize = 3;
    long queueSize = 32767;  // the receive queue asked for, bytes
    // A run of set length (--seconds): a wait for a port that went away
    // ends once the run's time is over. 0: the wait lasts until a stop.
    double runSeconds = 0;
};

// A scan that started: the metadata its recording begins with (the port,
// the device it resolved to, the line rate, the interval the instrument
// runs, the channel, the version and the start command's time), and the
// full scale the statistics are held against.
struct RunInfo {
    q417host::ScanMetadata metadata;
    double fullScaleMv = 0;
};

class InstrumentConnection : public QObject {
    Q_OBJECT
  public:
    explicit InstrumentConnection(QObject* parent = nullptr);
    ~InstrumentConnection() override;

    // kWaitingForPort: the port went away during a scan; the worker waits
    // for it and starts the scan again (stop() ends the wait).
    enum class State { kIdle, kBusy, kSignedOn, kScanning, kWaitingForPort };
    State state() const { return state_; }
    bool busy() const { return state_ == State::kBusy || state_ == State::kWaitingForPort; }
    const DeviceParams& record() const { return rec_; }

    // Signs on (unless signed on with the same port and line rate) and
    // starts a scan; the result comes as scanStarted or failed.
    void connectAndScan(const ConnectSettings& settings);
    // Ends the scan, the device stays open: scanEnded("stopped"); ends a
    // wait for the port too.
    void stop();
    // Ends the scan on a new channel and starts another one.
    void changeChannel(int channel);
    // Ends any scan and closes the device; for the window's closing. Blocks
    // until a worker has finished.
    void shutDown();

    // The shortest interval the library allows at the settings signed on
    // with (CheckScanTime), or 0 when not signed on.
    double shortestInterval();

    // The records the library knows lost in this scan (GetScanSlot).
    long recordsLost() const { return static_cast<long>(slots_.lost()); }
    bool waitsOnPort() const { return notifier_ != nullptr; }

  Q_SIGNALS:
    void scanStarted(const RunInfo& info);
    // A whole record: its index in the scan (its slot: the scan intervals
    // since the start, so that a record lost leaves its index out), the
    // count and the millivolts.
    void recordArrived(qint64 index, int32_t count, double millivolts);
    // A sign-on or start that failed: the library's reason and a hint.
    void failed(const QString& reason, const QString& hint);
    // The scan ended: why ("stopped", the port's loss, an overflow), and
    // whether it is an error to show.
    void scanEnded(const QString& why, bool error);
    void busyChanged(bool busy);
    // The port went away during the scan and is waited for, or a try to
    // sign on to it again failed: what to show.
    void waitingForPort(const QString& text);
    // The scan goes on at the run's index `index`, gapSeconds of instrument
    // time after the last record before the port went away.
    void portBack(const QString& text, qint64 index, double gapSeconds);

  private:
    struct StartResult;
    void runOnWorker(std::function<void()> work, std::function<void()> done);
    StartResult startOnWorker(bool signOn);
    void finishStart(const StartResult& r);
    void beginWaiting();
    void endWaiting();
    void onPortReadable();
    void drain();
    void endScanWith(const QString& why, bool error, bool closeDevice);
    void setState(State s);
    // The wait for a port that went away.
    struct WaitResult;
    void waitForPort();
    WaitResult waitOnWorker();
    void finishWait(const WaitResult& r);
    void tellFromWorker(const QString& text);

    DeviceParams rec_{};
    ConnectSettings settings_;
    bool signedOn_ = false;
    std::string signedPort_;
    int signedBaud_ = -1;
    State state_ = State::kIdle;
    std::thread worker_;
    bool closing_ = false;  // shut down: the worker's results are dropped
    QSocketNotifier* notifier_ = nullptr;
    QTimer lookTimer_;  // look again: a begun record whole, or a fallback
    int recordMs_ = 4;
    int lookMs_ = 4;
    long taken_ = 0;
    q417host::RunSlots slots_{1.0};
    qint64 lastRecordMs_ = 0;
    int64_t runStartUs_ = 0;  // the run's first scan start, on GetScanSlot's clock
    std::chrono::steady_clock::time_point runStarted_;  // the same moment
    std::string portName_;                              // COM<n>
    std::string portPath_;     // the name the port is opened by, waited for
    std::string portDisplay_;  // "COM1 -> /dev/pts/3"
    std::atomic<bool> cancelWait_{false};
    // The wait started the scan again and its result is not yet taken: a
    // shut-down meanwhile stops that scan.
    std::atomic<bool> scanRestarted_{false};
};

}  // namespace q417scope

Q_DECLARE_METATYPE(q417scope::RunInfo)
