// The memory backend under the library's protocol units: scripted arrivals
// on the virtual clock, hang-ups, stalls, the log and the busy-loop guard.
#include "port_memory.h"

#include <gtest/gtest.h>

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
