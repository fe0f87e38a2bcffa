// The memory backend under the library's protocol units: scripted arrivals
// on the virtual clock, the adapter's delivery, line errors and lost bytes,
// hang-ups, stalls, the log and the busy-loop guard.
#include "port_memory.h"

#include <gtest/gtest.h>

#include <ostream>
#include <utility>
#include <vector>

#include "port.h"
#include "q417link.h"

namespace memport = q417::memport;

namespace {

using Bytes = std::vector<uint8_t>;

class MemoryPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        memport::fresh_library();
        rec_ = DeviceParams{};
        rec_.wordCnt = 3;
        rec_.avgCount = 1;
        rec_.pollMode = 1;
        rec_.subSample = 160;
        rec_.convCycles = 2;
        rec_.inQueueSize = 32767;
        SetPtrs(&rec_, 0, nullptr);
    }
    void TearDown() override {
        memport::on_write(nullptr);
        memport::unload();
    }

    // Answers the wake-up byte and echoes the speed code, 2 ms later.
    static void answerSync() {
        memport::on_write([last = -1](const uint8_t* data, size_t n) mutable {
            if (n == 1 && last == 136) {
                memport::feed_after(2000, {data[0]});
            } else if (n == 1 && data[0] == 0) {
                memport::feed_after(2000, {3});
            }
            last = n == 1 ? data[0] : -1;
        });
    }

    DeviceParams rec_{};
};

TEST_F(MemoryPortTest, SynchronisesOnTheVirtualClock) {
    answerSync();
    EXPECT_EQ(SignOn(1, 0), 0);
    EXPECT_EQ(memport::written(), (Bytes{0, 136, 0}));
    EXPECT_TRUE(memport::is_open());
    EXPECT_EQ(memport::baud(), 9600);
    EXPECT_EQ(rec_.syncTries, 0);
    // 200 ms after the purge, 200 ms after the wake-up, 200 ms before the
    // speed code and the echo 2 ms after it.
    EXPECT_EQ(memport::now_us(), 602000);
    ASSERT_EQ(memport::writes().size(), 3u);
    EXPECT_EQ(memport::writes()[1].atUs, 600000);
}

TEST_F(MemoryPortTest, RepliesArriveWhenScheduledAndHangUpsEndWaits) {
    answerSync();
    ASSERT_EQ(SignOn(1, 0), 0);
    memport::on_write(nullptr);
    memport::clear_written();

    // The version's two bytes, one character apart, 30 ms after the request.
    memport::on_write([](const uint8_t*, size_t) { memport::feed_after(30000, {134, 42}, 1042); });
    const int64_t t0 = memport::now_us();
    EXPECT_EQ(GetVer(), 0);
    EXPECT_EQ(rec_.version, 42);
    EXPECT_EQ(memport::written(), (Bytes{134, 1, 135}));
    EXPECT_EQ(memport::now_us() - t0, 31042);

    // Bytes that arrive between calls wait in the queue.
    memport::on_write(nullptr);
    memport::feed({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(memport::queued(), 6u);
    EXPECT_EQ(GetNumScansInBuffer(), 2);

    memport::hang_up();
    EXPECT_EQ(memport::queued(), 0u);
    EXPECT_EQ(GetNumScansInBuffer(), -1);
    EXPECT_EQ(GetVer(), 3);
    EXPECT_EQ(SignOn(1, 0), 1);  // the device has gone: it does not open
    memport::replug();
    answerSync();
    EXPECT_EQ(SignOn(1, 0), 0);
}

TEST_F(MemoryPortTest, StalledWritesTimeOutOnTheVirtualClock) {
    answerSync();
    ASSERT_EQ(SignOn(1, 0), 0);
    memport::stall_writes(true);
    memport::clear_written();
    const int64_t t0 = memport::now_us();
    EXPECT_EQ(SetDigOut(), 1);
    EXPECT_TRUE(memport::written().empty());
    EXPECT_EQ(memport::now_us() - t0, 3000000);
    memport::stall_writes(false);
    EXPECT_EQ(SetDigOut(), 0);
}

TEST_F(MemoryPortTest, AFrameTakenInPiecesGoesOutWhole) {
    answerSync();
    ASSERT_EQ(SignOn(1, 0), 0);
    memport::clear_written();
    memport::set_write_chunk(1);
    EXPECT_EQ(SetDigOut(), 0);
    EXPECT_EQ(memport::written(), (Bytes{2, 0, 2}));
    EXPECT_EQ(memport::writes().size(), 3u);
}

TEST_F(MemoryPortTest, OverrunLosesBytesBeyondTheQueue) {
    answerSync();
    ASSERT_EQ(SignOn(1, 0), 0);
    memport::feed(Bytes(5000, 0x55));
    EXPECT_EQ(memport::queued(), 4096u);
    EXPECT_EQ(GetNumScansInBuffer(), -1);  // more than the queue less 10 bytes
    EXPECT_EQ(rec_.scanStatus, 3);
}

TEST_F(MemoryPortTest, TheLogIsKeptInMemoryAndCanBeRefused) {
    answerSync();
    ASSERT_EQ(SignOn(1, 1), 0);
    EXPECT_EQ(memport::log_name(), "debug.txt");
    EXPECT_TRUE(memport::log_is_open());
    EXPECT_EQ(memport::log_text().rfind("entering SignOn\n", 0), 0u);
    EXPECT_NE(memport::log_text().find("COM opened\n"), std::string::npos);
    memport::fresh_library();
    EXPECT_FALSE(memport::log_is_open());
    SetPtrs(&rec_, 0, nullptr);
    memport::refuse_log_file(true);
    answerSync();
    EXPECT_EQ(SignOn(1, 1), 0);  // no log, and the sign-on goes on
    EXPECT_TRUE(memport::log_text().empty());
    EXPECT_FALSE(memport::log_is_open());
}

// A peer that floods faster than anyone reads, with backend calls that take
// a microsecond: every drain of the sign-on meets its limit, and the
// sign-on gives up within its documented worst case.
TEST_F(MemoryPortTest, AFloodThatNeverFallsSilentEndsTheSignOnInTime) {
    memport::set_call_cost_us(1);
    memport::on_write([](const uint8_t*, size_t) {
        if (memport::scheduled() == 0)
            memport::stream(memport::now_us(), 1, 100000000, {0x55, 0xAA});
    });
    memport::stream(0, 1, 100000000, {0x55, 0xAA});
    EXPECT_EQ(SignOn(1, 0), 1);
    // Four openings of 200 + 3100 + 10 x 300 + 200 + 250 + 500 ms, and their sends.
    EXPECT_LE(memport::now_us(), 4 * (7250 + 13 * 3000) * 1000LL);
    EXPECT_GT(memport::stats().bytesRead, 100000u);
}

// A scan host that falls behind its stream (every backend call takes 30 ms,
// as on a loaded machine) sees the bytes of one record in two status calls
// far apart. Only a silence the host saw on the line splits records: each
// record taken is one the instrument sent, in order, none skipped.
TEST_F(MemoryPortTest, AScanHostThatFallsBehindTakesOnlyWholeRecords) {
    answerSync();
    ASSERT_EQ(SignOn(1, 0), 0);
    memport::on_write(nullptr);
    rec_.pollMode = 0;
    rec_.scanInterval = 0.1;
    constexpr int kRecords = 40;
    const int64_t start = memport::now_us() + 1000;
    for (int k = 0; k < kRecords; ++k) {
        const uint8_t b = static_cast<uint8_t>(k + 1);
        memport::feed_at(start + k * 100000LL, {b, b, b}, 1042);
    }
    memport::set_call_cost_us(30000);
    std::vector<int32_t> taken;
    std::vector<int> statuses;
    for (int i = 0; i < kRecords; ++i) {
        const int status = GetOneScan();
        statuses.push_back(status);
        if (status == 0) taken.push_back(rec_.lastCount);
    }
    memport::set_call_cost_us(0);
    std::vector<int32_t> sent;
    for (int k = 1; k <= kRecords; ++k) sent.push_back(k * (1 + 256 + 65536));
    EXPECT_EQ(taken, sent);
    EXPECT_EQ(statuses, std::vector<int>(kRecords, 0));
}

// Behind a USB adapter's 16 ms latency timer the reply reaches the host at
// the tick after its last byte came off the line, and the call returns then.
TEST_F(MemoryPortTest, RepliesBehindALatencyTimerArriveAtItsTick) {
    memport::set_delivery(q417sim::Delivery::latencyTimer(16));
    answerSync();
    ASSERT_EQ(SignOn(1, 0), 0);
    memport::on_write([](const uint8_t*, size_t) { memport::feed_after(30000, {134, 42}, 1042); });
    const int64_t t0 = memport::now_us();
    EXPECT_EQ(GetVer(), 0);
    EXPECT_EQ(rec_.version, 42);
    const int64_t lastOffTheLine = t0 + 31042;
    EXPECT_EQ(memport::now_us(), (lastOffTheLine + 15999) / 16000 * 16000);
}

// The port opened directly, as the library's units use it.
class MemoryPortLineTest : public ::testing::Test {
  protected:
    void SetUp() override { open(); }
    void TearDown() override {
        if (port_.valid()) q417::port_close(port_);
    }

    void open() {
        if (port_.valid()) q417::port_close(port_);
        memport::fresh_library();
        ASSERT_TRUE(q417::port_open(port_, "COM1", nullptr));
    }

    // Takes every byte queued, each with port_read_byte's result.
    std::vector<std::pair<int, uint8_t>> readAll() {
        std::vector<std::pair<int, uint8_t>> got;
        uint8_t b = 0;
        for (int rc; (rc = q417::port_read_byte(port_, &b, nullptr)) > 0;) got.emplace_back(rc, b);
        return got;
    }

    uint32_t errorMask() {
        q417::PortStatus status;
        uint32_t mask = 0;
        EXPECT_TRUE(q417::port_status(port_, &status, &mask, nullptr));
        return mask;
    }

    q417::PortHandle port_;
};

struct Wake {
    int64_t atUs;
    size_t bytes;
    bool operator==(const Wake&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Wake& w) {
    return os << w.bytes << " at " << w.atUs << " us";
}

// Bytes come off the line at set times; a blocking wait wakes when each
// packet reaches the host (not before, and not for bytes the adapter still
// holds), and the bytes enter the queue then.
TEST_F(MemoryPortLineTest, EachDeliveryModelHandsBytesOnWhenTheirPacketGoes) {
    using q417sim::Delivery;
    Delivery phased = Delivery::latencyTimer(16);
    phased.phaseUs = 5000;
    struct Case {
        const char* name;
        Delivery delivery;
        const char* settings;  // nullptr: as opened, 9600 baud
        std::vector<int64_t> lineUs;
        std::vector<Wake> wakes;
    };
    const std::vector<Case> cases = {
        {"pass-through",
         Delivery::passThrough(),
         nullptr,
         {1000, 2042, 3084},
         {{1000, 1}, {2042, 1}, {3084, 1}}},
        {"16 ms timer",
         Delivery::latencyTimer(16),
         nullptr,
         {1000, 2042, 3084, 17000},
         {{16000, 3}, {32000, 1}}},
        {"1 ms timer",
         Delivery::latencyTimer(1),
         nullptr,
         {1000, 2042, 3084},
         {{1000, 1}, {3000, 1}, {4000, 1}}},
        {"timer from its phase", phased, nullptr, {1000, 6000}, {{5000, 1}, {21000, 1}}},
        {"a full packet goes at once",
         Delivery::latencyTimer(16, 4),
         nullptr,
         {1000, 2042, 3084, 4126, 5168, 6210},
         {{4126, 4}, {16000, 2}}},
        {"idle for 4 characters",
         Delivery::idleFlush(4),
         nullptr,
         {1000, 2042, 3084, 20000},
         {{3084 + 4 * 1042, 3}, {20000 + 4 * 1042, 1}}},
        // At 1200 baud a character takes 8333 us: bytes that far apart are
        // back to back, one packet.
        {"idle at the configured speed",
         Delivery::idleFlush(4),
         "COM1:1200,n,8,1",
         {1000, 9333, 17666},
         {{17666 + 4 * 8333, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        if (c.settings != nullptr) {
            ASSERT_EQ(q417::port_configure(port_, c.settings, nullptr),
                      q417::PortConfigure::kApplied);
        }
        memport::set_delivery(c.delivery);
        for (size_t i = 0; i < c.lineUs.size(); ++i)
            memport::feed_at(c.lineUs[i], {static_cast<uint8_t>(i + 1)});
        std::vector<Wake> wakes;
        std::vector<uint8_t> bytes;
        while (q417::port_wait_readable(port_, 1000)) {
            const auto got = readAll();
            wakes.push_back({memport::now_us(), got.size()});
            for (const auto& [rc, b] : got) bytes.push_back(b);
        }
        EXPECT_EQ(wakes, c.wakes);
        std::vector<uint8_t> sent(c.lineUs.size());
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i + 1);
        EXPECT_EQ(bytes, sent);
        EXPECT_EQ(memport::held(), 0u);
    }
}

TEST_F(MemoryPortLineTest, AWaitShorterThanTheTimerSleepsItsTimeAndWakesNoEarlier) {
    memport::set_delivery(q417sim::Delivery::latencyTimer(16));
    memport::feed_at(1000, {0x42});
    EXPECT_FALSE(q417::port_wait_readable(port_, 10));
    EXPECT_EQ(memport::now_us(), 10000);
    EXPECT_EQ(memport::held(), 1u);
    EXPECT_EQ(memport::queued(), 0u);
    EXPECT_TRUE(q417::port_wait_readable(port_, 10));
    EXPECT_EQ(memport::now_us(), 16000);
    EXPECT_EQ(readAll(), (std::vector<std::pair<int, uint8_t>>{{1, 0x42}}));
}

// What the adapter holds is gone once the driver lets go of its buffers;
// the adapter hands on what comes later as before.
TEST_F(MemoryPortLineTest, HeldBytesAreLostOnPurgeCloseAndHangUp) {
    enum class Action { kPurge, kCloseAndReopen, kHangUp };
    for (Action action : {Action::kPurge, Action::kCloseAndReopen, Action::kHangUp}) {
        SCOPED_TRACE(static_cast<int>(action));
        open();
        memport::set_delivery(q417sim::Delivery::latencyTimer(16));
        memport::feed_at(1000, {1, 2, 3}, 1042);
        memport::feed_at(20000, {4});
        memport::advance_us(5000);
        ASSERT_EQ(memport::held(), 3u);
        switch (action) {
            case Action::kPurge:
                EXPECT_TRUE(q417::port_purge(port_));
                break;
            case Action::kCloseAndReopen:
                q417::port_close(port_);
                ASSERT_TRUE(q417::port_open(port_, "COM1", nullptr));
                break;
            case Action::kHangUp:
                memport::hang_up();
                break;
        }
        EXPECT_EQ(memport::held(), 0u);
        memport::advance_us(16000 - memport::now_us());
        EXPECT_EQ(memport::queued(), 0u);
        if (action == Action::kHangUp) {
            EXPECT_TRUE(q417::port_gone(port_));
            EXPECT_EQ(memport::scheduled(), 0u);
            continue;
        }
        EXPECT_TRUE(q417::port_wait_readable(port_, 100));
        EXPECT_EQ(memport::now_us(), 32000);
        EXPECT_EQ(readAll(), (std::vector<std::pair<int, uint8_t>>{{1, 4}}));
    }
}

// A byte received with a framing or parity error, or a break, between two
// good ones, behind a latency timer: marked by the port, or plain with the
// error in the mask of the first status request after it entered the queue.
TEST_F(MemoryPortLineTest, LineErrorsAreMarkedOrShowInTheErrorMask) {
    using memport::LineError;
    struct Case {
        LineError kind;
        uint8_t sent;
        uint8_t read;
        uint32_t bit;
    };
    const Case cases[] = {
        {LineError::kFraming, 0x5A, 0x5A, q417::kPortErrFrame},
        {LineError::kParity, 0x33, 0x33, q417::kPortErrParity},
        {LineError::kBreak, 0x77, 0x00, q417::kPortErrBreak},
    };
    for (const Case& c : cases) {
        for (bool marking : {true, false}) {
            SCOPED_TRACE(testing::Message() << "bit " << c.bit << (marking ? " marked" : " plain"));
            open();
            memport::set_delivery(q417sim::Delivery::latencyTimer(16));
            if (!marking) memport::mark_line_errors(false);
            EXPECT_EQ(q417::port_marks_line_errors(port_), marking);
            memport::feed_at(1000, {0x11});
            memport::feed_line_error_at(2042, c.sent, c.kind);
            memport::feed_at(3084, {0x22});
            memport::advance_us(5000);
            EXPECT_EQ(errorMask(), 0u) << "still in the adapter";
            ASSERT_TRUE(q417::port_wait_readable(port_, 100));
            EXPECT_EQ(memport::now_us(), 16000);
            EXPECT_EQ(errorMask(), marking ? 0u : c.bit);
            EXPECT_EQ(errorMask(), 0u) << "cleared by asking";
            const std::vector<std::pair<int, uint8_t>> want = {
                {1, 0x11}, {marking ? 2 : 1, c.read}, {1, 0x22}};
            EXPECT_EQ(readAll(), want);
        }
    }
}

TEST_F(MemoryPortLineTest, BytesTheReceiverLosesAreReportedAsAnOverrun) {
    memport::set_delivery(q417sim::Delivery::latencyTimer(16));
    memport::lose_at(2042, 2);
    memport::feed_at(1000, {1, 2, 3, 4, 5}, 1042);
    memport::advance_us(1500);
    EXPECT_EQ(errorMask(), 0u);
    memport::advance_us(6000 - memport::now_us());
    EXPECT_EQ(memport::held(), 3u) << "lost before the adapter";
    EXPECT_EQ(errorMask(), q417::kPortErrOverrun);
    EXPECT_EQ(errorMask(), 0u);
    ASSERT_TRUE(q417::port_wait_readable(port_, 100));
    EXPECT_EQ(readAll(), (std::vector<std::pair<int, uint8_t>>{{1, 1}, {1, 4}, {1, 5}}));

    // A lost byte does not wake a wait; the next one that arrives does.
    memport::set_delivery(q417sim::Delivery::passThrough());
    memport::lose_at(20000, 1);
    memport::feed_at(20000, {6});
    memport::feed_at(25000, {7});
    ASSERT_TRUE(q417::port_wait_readable(port_, 100));
    EXPECT_EQ(memport::now_us(), 25000);
    EXPECT_EQ(readAll(), (std::vector<std::pair<int, uint8_t>>{{1, 7}}));
    EXPECT_EQ(errorMask(), q417::kPortErrOverrun);
}

// The queue's limit applies as the packet enters it, not as its bytes come
// off the line.
TEST_F(MemoryPortLineTest, APacketBeyondTheQueueOverflowsItAsItEnters) {
    memport::set_rx_queue_size(8);
    memport::set_delivery(q417sim::Delivery::latencyTimer(16));
    memport::feed_at(1000, Bytes(20, 0x55), 100);
    memport::advance_us(15000);
    EXPECT_EQ(memport::held(), 20u);
    EXPECT_EQ(errorMask(), 0u);
    memport::advance_us(1000);
    EXPECT_EQ(memport::queued(), 8u);
    EXPECT_EQ(errorMask(), q417::kPortErrRxOver);
    EXPECT_EQ(errorMask(), 0u);
}

TEST_F(MemoryPortLineTest, AResetPassesBytesOnAsTheyComeAndMarksErrorsAgain) {
    memport::set_delivery(q417sim::Delivery::latencyTimer(16));
    memport::mark_line_errors(false);
    memport::lose_at(0, 5);
    open();
    EXPECT_TRUE(q417::port_marks_line_errors(port_));
    memport::feed_at(1000, {1});
    memport::feed_line_error_at(2000, 9, memport::LineError::kParity);
    ASSERT_TRUE(q417::port_wait_readable(port_, 100));
    EXPECT_EQ(memport::now_us(), 1000);
    EXPECT_EQ(readAll(), (std::vector<std::pair<int, uint8_t>>{{1, 1}}));
    ASSERT_TRUE(q417::port_wait_readable(port_, 100));
    EXPECT_EQ(memport::now_us(), 2000);
    EXPECT_EQ(readAll(), (std::vector<std::pair<int, uint8_t>>{{2, 9}}));
    EXPECT_EQ(errorMask(), 0u);
}

TEST(MemoryPortGuard, AbortsALoopThatNeverLetsTheClockMove) {
    EXPECT_DEATH(
        {
            memport::reset();
            memport::set_busy_limit(1000);
            for (int i = 0; i < 2000; ++i) (void)q417::monotonic_ms();
        },
        "without the clock moving");
}

}  // namespace
