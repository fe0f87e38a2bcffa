#ifndef Q417DEMO_SCAN_WAIT_H
#define Q417DEMO_SCAN_WAIT_H

#include <QObject>
#include <QTimer>

#include "q417link.h"

class QSocketNotifier;

// The scan loop's sleep between records. A wait ends when the port has data,
// when a record that has begun to arrive should be complete, or when window
// events (the user's clicks and keys among them) arrive; those events are
// processed as a pump processes them. The loop itself asks the library
// whether a record waits, so the results are those of a loop that never
// sleeps.
class ScanWait : public QObject {
  public:
    // portFd: a descriptor open on the scanning port, or -1 when none is known;
    // then the wait looks again a few times per scan interval. The record gives
    // the line speed, the record size and the scan interval.
    ScanWait(int portFd, const DeviceParams& params);
    ~ScanWait() override;
    ScanWait(const ScanWait&) = delete;
    ScanWait& operator=(const ScanWait&) = delete;

    // The loop took a record: the next wait is for the port's next data.
    void recordTaken();
    // Sleeps until one of the reasons above, processing what arrives.
    void wait();

  private:
    QSocketNotifier* notifier_ = nullptr;
    QTimer timer_;
    bool watchPort_ = false;  // next wait: on the port rather than on the timer
    bool portWoke_ = false;
    bool timerWoke_ = false;
    int recordMs_ = 1;   // time for one record to cross the line
    int longestMs_ = 1;  // the longest sleep between two looks
    int delayMs_ = 1;
};

#endif
