// Polled readings and the running average in millivolts.
#include <thread>

#include "lib_fixture.h"

namespace q417test {
namespace {

using Dir = q417sim::TracePacket::Dir;

// Each test signs on, sets the count the simulated instrument will give for its zero input, calls
// the library, and compares the status, the record, the advice text and the bytes on the line.
// Faults and reply delays are keyed by the request code, 129 for a conversion. The averaging tests
// all rest on one rule: millivolts is the sum over avgCount readings, less offsetCount, times
// gain.
class ReadingsTest : public ApiTest {
  protected:
    // Counts from the last clearing of the trace, so a test that checks a later call on its own
    // clears the trace first.
    size_t conversionsRequested() { return packetsOf(Dir::HostToSim, "conversion").size(); }

    // Runs `change` on the instrument as soon as the first conversion request
    // of the next exchange has been taken, while its reply is held back.
    std::thread afterFirstConversion(std::function<void()> change) {
        // The held reply keeps the library inside its first reading long enough for the thread to
        // act before the second request. The caller must join the thread before the test ends,
        // since it uses the fixture.
        sim().setReplyDelay(129, 150);
        return std::thread([this, change] {
            sim().waitUntil([this] { return conversionsRequested() >= 1; }, 5000);
            change();
        });
    }
};

// `zeroCount` is what the instrument is set to, `count` what the record must then hold, and
// `reply` the whole answer with its echo byte in front.
struct CountCase {
    int wordSize;
    double zeroCount;
    int32_t count;
    Bytes reply;
};

class PolledCount : public ReadingsTest, public ::testing::WithParamInterface<CountCase> {};

// For example 0x34, 0x12, 0x05 is 52 + 18 x 256 + 5 x 65536 = 332340. With a word of two bytes the
// reply ends after the second data byte.
TEST_P(PolledCount, DataBytesAreLeastSignificantFirst) {
    signOn();
    const CountCase& c = GetParam();
    sim().setWordSize(c.wordSize);
    // Both sides must agree on the word size, since it decides how many bytes follow the echo.
    rec.wordCnt = static_cast<int16_t>(c.wordSize);
    sim().setZeroCount(c.zeroCount);  // the zero input reads exactly this count
    ASSERT_EQ(lib.GetConversion(), 0);
    EXPECT_EQ(rec.lastCount, c.count);
    EXPECT_EQ(sim().hostBytes(), packet(129, 1));
    EXPECT_EQ(sim().simBytes(), c.reply);
    EXPECT_STREQ(advice, "");
}

INSTANTIATE_TEST_SUITE_P(Replies, PolledCount,
                         ::testing::Values(CountCase{3, 4660, 4660, {129, 0x34, 0x12, 0x00}},
                                           CountCase{
                                               3, 16777215, 16777215, {129, 0xFF, 0xFF, 0xFF}},
                                           CountCase{2, 4660, 4660, {129, 0x34, 0x12}},
                                           CountCase{3, 332340, 332340, {129, 0x34, 0x12, 0x05}}),
                         [](const auto& info) {
                             // The word size has to be in the name: 4660 is tried with both sizes,
                             // and test names must differ.
                             return "bytes" + std::to_string(info.param.wordSize) + "_count" +
                                    std::to_string(info.param.count);
                         });

TEST_F(ReadingsTest, WrongEchoGivesTheAdviceAndKeepsTheCount) {
    signOn();
    const int32_t before = rec.lastCount;
    sim().setWrongFirstByte(129, 128);
    sim().setZeroCount(5000);
    EXPECT_EQ(lib.GetConversion(), 1);
    EXPECT_EQ(lib.GetVoltage(), 1);
    EXPECT_EQ(rec.lastCount, before);
    EXPECT_STREQ(advice, "Consider lowering BAUD rate");
    EXPECT_EQ(std::strlen(advice), 27u);
}

TEST_F(ReadingsTest, WithoutAnAdviceBufferOnlyTheStatusTells) {
    signOn();
    ASSERT_EQ(lib.SetPtrs(&rec, 0, nullptr), 1);
    sim().setWrongFirstByte(129, 128);
    EXPECT_EQ(lib.GetConversion(), 1);
    EXPECT_STREQ(advice, "");
}

TEST_F(ReadingsTest, ReplyCutAfterTheEchoFailsWithoutAdvice) {
    signOn();
    const int32_t before = rec.lastCount;
    // Two bytes still go out, the echo and one data byte. The echo is right, so there is no
    // advice, and the call fails only once its wait for the rest has run out.
    sim().setCutReply(129, 2);
    sim().setZeroCount(7777);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lib.GetConversion(), 1);
    // Deadlines count whole milliseconds, so a wait may end up to 1 ms early.
    EXPECT_GE(elapsed_ms(start), 1880 - 1);
    EXPECT_EQ(rec.lastCount, before);
    EXPECT_STREQ(advice, "");
}

// A stale 129 left from an earlier reply must not pass for this reply's echo, or the advice would
// be missing.
TEST_F(ReadingsTest, NoReplyAtAllGivesTheAdviceWhateverTheBufferHeld) {
    signOn();  // the last reply of the calibration began with the echo
    sim().setCutReply(129, 0);
    EXPECT_EQ(lib.GetConversion(), 1);
    EXPECT_STREQ(advice, "Consider lowering BAUD rate");
}

// The restart fills all four entries with the second reading, hence 4 x 1010 = 4040. After that
// 1014 gives 3 x 1010 + 1014 = 4044. The fifth step pushes out 1014, the first single reading, and
// leaves 1020 + 1030 + 1040 + 1000 = 4090, which shows the ring wrapping round.
TEST_F(ReadingsTest, RunningAverageRestartsThenReplacesOldestFirst) {
    signOn();
    rec.avgCount = 4;
    rec.offsetCount = 0;
    rec.gain = 1.0;
    ASSERT_EQ(lib.ClearVoltageArray(), 0);
    EXPECT_EQ(rec.ChanChgFlg, 1);

    // The restart takes two readings, 1000 then 1010, and keeps the second.
    sim().setZeroCount(1000);
    std::thread change = afterFirstConversion([this] { sim().setZeroCount(1010); });
    const int16_t status = lib.GetVoltage();
    change.join();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(conversionsRequested(), 2u);
    EXPECT_EQ(rec.lastCount, 1010);
    EXPECT_EQ(rec.ChanChgFlg, 0);
    EXPECT_EQ(double(rec.millivolts), 4040.0);
    sim().setReplyDelay(129, 0);

    // Then one reading per call, each replacing the oldest entry.
    const struct {
        double count;
        double millivolts;
    } steps[] = {{1014, 4044}, {1020, 4054}, {1030, 4074}, {1040, 4104}, {1000, 4090}};
    for (const auto& step : steps) {
        sim().clearTrace();
        sim().setZeroCount(step.count);
        ASSERT_EQ(lib.GetVoltage(), 0);
        EXPECT_EQ(conversionsRequested(), 1u);
        EXPECT_EQ(double(rec.millivolts), step.millivolts) << step.count;
    }
}

TEST_F(ReadingsTest, FailedSecondRestartReadingLeavesTheAverageAlone) {
    signOn();
    rec.avgCount = 4;
    rec.offsetCount = 0;
    rec.gain = 1.0;
    // No average of counts can be negative with this offset and gain, so -7 still standing shows
    // that nothing was written.
    rec.millivolts = -7.0;
    ASSERT_EQ(lib.ClearVoltageArray(), 0);
    sim().setZeroCount(1000);
    std::thread change = afterFirstConversion([this] { sim().setCutReply(129, 0); });
    const int16_t status = lib.GetVoltage();
    change.join();
    EXPECT_EQ(status, 1);
    // The flag stays set after the failure, so the next call starts over with two readings and
    // fills the ring: 4 x 1200 = 4800.
    EXPECT_EQ(rec.ChanChgFlg, 1);
    EXPECT_EQ(double(rec.millivolts), -7.0);

    sim().clearFaults();
    sim().clearTrace();
    sim().setZeroCount(1200);
    ASSERT_EQ(lib.GetVoltage(), 0);
    EXPECT_EQ(conversionsRequested(), 2u);
    EXPECT_EQ(double(rec.millivolts), 4800.0);
}

// (1100 - 100) x 0.5 = 500 holds only if one reading makes up the whole sum; four entries would
// give 2150.
TEST_F(ReadingsTest, SingleReadingAverageIsTheLatestCount) {
    signOn();
    rec.offsetCount = 100;
    rec.gain = 0.5;
    sim().setZeroCount(1100);
    ASSERT_EQ(lib.GetVoltage(), 0);
    EXPECT_EQ(double(rec.millivolts), 500.0);
}

TEST_F(ReadingsTest, GconvScalesTheLatestCountWithoutTouchingTheAverage) {
    signOn();
    rec.avgCount = 4;
    rec.offsetCount = 0;
    rec.gain = 1.0;
    ASSERT_EQ(lib.ClearVoltageArray(), 0);
    sim().setZeroCount(1000);
    ASSERT_EQ(lib.GetVoltage(), 0);  // ring 1000 x 4
    sim().clearTrace();

    rec.lastCount = 1000;
    rec.offsetCount = 3000;
    rec.gain = 0.5;
    // Gconv stands the latest count in for every entry, (4 x 1000 - 3000) x 0.5 = 500, and sends
    // nothing to the instrument.
    lib.Gconv();
    EXPECT_EQ(double(rec.millivolts), 500.0);
    EXPECT_TRUE(sim().hostBytes().empty());

    // The ring and its sum are as they were: one more reading of 2000 gives
    // (1000 x 3 + 2000 - 3000) x 0.5.
    sim().setZeroCount(2000);
    ASSERT_EQ(lib.GetVoltage(), 0);
    EXPECT_EQ(double(rec.millivolts), 1000.0);

    // Clearing keeps lastCount, which Gconv goes on using.
    ASSERT_EQ(lib.ClearVoltageArray(), 0);
    EXPECT_EQ(rec.lastCount, 2000);
    lib.Gconv();
    EXPECT_EQ(double(rec.millivolts), (4.0 * 2000 - 3000) * 0.5);
}

}  // namespace
}  // namespace q417test
