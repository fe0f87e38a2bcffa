// The open port's handle for hosts that sleep on it: what it names, when
// there is none, and a scan read by waiting on it as the header says.
#include <poll.h>
#include <sys/stat.h>

#include <cstdint>

#include "lib_fixture.h"

namespace q417test {
namespace {

using Dir = q417sim::TracePacket::Dir;

class PortHandleTest : public ApiTest {
  protected:
    q417sim::SimOptions simOptions() override {
        q417sim::SimOptions o;  // paced: records come on the interval
        o.signals[0] = q417sim::SignalSource::ramp(0.0, 4000.0, 30.0);
        return o;
    }

    intptr_t handle() {
        intptr_t h = 12345;
        const int16_t status = lib.GetPortHandle(&h);
        EXPECT_EQ(status == 0, h != -1) << "status " << status << ", handle " << h;
        return h;
    }
};

TEST_F(PortHandleTest, NoneWithoutAnOpenPortNorForANullPointer) {
    EXPECT_EQ(handle(), -1);  // registered, never signed on
    EXPECT_EQ(lib.GetPortHandle(nullptr), 1);
    signOn();
    EXPECT_EQ(lib.GetPortHandle(nullptr), 1);
    lib.CloseDevice();
    EXPECT_EQ(handle(), -1);
}

TEST_F(PortHandleTest, IsTheDescriptorOpenOnThePortUntilTheClose) {
    signOn();
    const intptr_t h = handle();
    ASSERT_GE(h, 0);
    struct stat open {
    }, device{};
    ASSERT_EQ(fstat(static_cast<int>(h), &open), 0);
    ASSERT_EQ(stat(sim().slavePath().c_str(), &device), 0);
    EXPECT_TRUE(S_ISCHR(open.st_mode));
    EXPECT_EQ(open.st_rdev, device.st_rdev);
    EXPECT_EQ(handle(), h);  // the same while the port stays open
    lib.CloseDevice();
    EXPECT_EQ(handle(), -1);
    // A later sign-on has a port again.
    signOn();
    EXPECT_GE(handle(), 0);
}

// A host that sleeps on the descriptor whenever no whole record waits, for at
// most a record's time on the line and a few milliseconds, gets every record
// in order.
TEST_F(PortHandleTest, AHostWaitingOnItGetsEveryRecord) {
    rec.scanInterval = 0.05;
    signOn();
    rec.pollMode = 0;
    rec.scanInterval = 0.0;  // a short settle
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    pollfd port{static_cast<int>(handle()), POLLIN, 0};
    ASSERT_GE(port.fd, 0);
    // Twice the records the start's settle of a second lets queue up, so
    // that the host must wait for the later ones.
    constexpr int kRecords = 40;
    constexpr int kLookAgainMs = 3 * 2 + 5;  // three characters at 9600 baud, and a margin
    std::vector<int32_t> counts;
    int sleptOnThePort = 0;
    const auto start = std::chrono::steady_clock::now();
    while (static_cast<int>(counts.size()) < kRecords && elapsed_ms(start) < 10000) {
        if (lib.GetNumScansInBuffer() > 0) {
            ASSERT_EQ(lib.GetOneScan(), 0);
            counts.push_back(rec.lastCount);
            continue;
        }
        const int ready = poll(&port, 1, kLookAgainMs);
        ASSERT_GE(ready, 0);
        ASSERT_EQ(port.revents & (POLLNVAL | POLLERR), 0);
        if (ready == 1 && (port.revents & POLLIN) != 0) ++sleptOnThePort;
    }
    EXPECT_EQ(lib.StopScanning(), 0);
    ASSERT_EQ(counts.size(), static_cast<size_t>(kRecords));
    // The host woke for the port's data, not only on its own time-outs.
    EXPECT_GT(sleptOnThePort, 0);
    const std::vector<Bytes> sent = packetsOf(Dir::SimToHost, "record");
    ASSERT_GE(sent.size(), counts.size());
    for (size_t i = 0; i < counts.size(); ++i) {
        const Bytes& b = sent[i];
        ASSERT_EQ(b.size(), 3u);
        EXPECT_EQ(counts[i], b[0] | (b[1] << 8) | (b[2] << 16)) << "record " << i;
    }
}

}  // namespace
}  // namespace q417test
