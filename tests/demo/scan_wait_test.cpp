// The scan loop's sleep and the search for the port's descriptor, on real
// descriptors (a pipe, a pseudo-terminal) and the real event loop.
#include "scan_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

DeviceParams ScanParams(double scanInterval) {
    DeviceParams p{};
    p.baudCode = 0;  // 9600 baud: a 3-byte record crosses the line in about 3 ms
    p.wordCnt = 3;
    p.scanInterval = scanInterval;
    return p;
}

// A wait that no wake reason ends is ended by this timer, which tells so.
class Guard {
  public:
    Guard() {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] { fired_ = true; });
        timer_.start(10000);
    }
    bool fired() const { return fired_; }

  private:
    QTimer timer_;
    bool fired_ = false;
};

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    void put() const { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    void drain() const {
        char buffer[16];
        const int flags = fcntl(fds[0], F_GETFL);
        fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
        while (read(fds[0], buffer, sizeof buffer) > 0) {
        }
        fcntl(fds[0], F_SETFL, flags);
    }
};

}  // namespace

TEST(ScanWait, SleepsUntilThePortHasData) {
    Pipe port;
    ScanWait waiter(port.fds[0], ScanParams(10.0));
    Guard guard;
    std::atomic<bool> written{false};
    // Written from another thread: nothing but the data itself can end the wait.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        written = true;
        port.put();
    });
    waiter.wait();
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_FALSE(guard.fired());
}

TEST(ScanWait, ABegunRecordIsLookedAtAgainWithoutNewData) {
    Pipe port;
    ScanWait waiter(port.fds[0], ScanParams(10.0));
    Guard guard;
    port.put();     // the first byte of a record
    waiter.wait();  // woken by it
    EXPECT_FALSE(guard.fired());
    // The byte stays unread, as a record's first byte does; the next waits end
    // after the record's time on the line (and then less often), not at the
    // next interval ten seconds away.
    for (int i = 0; i < 4; ++i) {
        waiter.wait();
        EXPECT_FALSE(guard.fired()) << "wait " << i;
    }
    // Once a record has been taken, the wait is for the port again.
    port.drain();
    waiter.recordTaken();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        written = true;
        port.put();
    });
    waiter.wait();
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_FALSE(guard.fired());
}

TEST(ScanWait, WithoutADescriptorItLooksAFewTimesPerInterval) {
    ScanWait waiter(-1, ScanParams(0.02));
    Guard guard;
    for (int i = 0; i < 3; ++i) {
        waiter.wait();
        EXPECT_FALSE(guard.fired()) << "wait " << i;
    }
}
