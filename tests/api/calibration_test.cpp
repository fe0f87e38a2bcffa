// Offset and full-scale calibration on the internal inputs, and the system
// calibration sequence that switches between them.
#include <thread>

#include "lib_fixture.h"

namespace q417test {
namespace {

using Dir = q417sim::TracePacket::Dir;

const Bytes kConversion = packet(129, 1);

class CalibrationTest : public ApiTest {
  protected:
    size_t conversionsRequested() { return packetsOf(Dir::HostToSim, "conversion").size(); }
    size_t channelPackets() { return packetsOf(Dir::HostToSim, "channel").size(); }

    // Feeds the zero input one count per conversion: counts[0] for the first
    // request, counts[k] from the k-th request on. Each reply is held back so
    // the next count is in place before the next request arrives.
    std::thread feedCounts(std::vector<double> counts) {
        sim().setReplyDelay(129, 120);
        sim().setZeroCount(counts[0]);
        return std::thread([this, counts] {
            for (size_t k = 1; k < counts.size(); ++k) {
                if (!sim().waitUntil([&] { return conversionsRequested() >= k; }, 10000)) return;
                sim().setZeroCount(counts[k]);
            }
        });
    }
};

TEST_F(CalibrationTest, SystemCalibrationPacketsAndFigures) {
    signOn();
    rec.pollChan = 0;
    rec.offsetCount = 0;
    rec.gain = 1.0;
    ASSERT_EQ(lib.SysCal(), 0);
    const Bytes expected = concat({packet(1, 0x70), kConversion, kConversion, packet(1, 0x60),
                                   kConversion, kConversion, Bytes{0x01, 0x00, 0x01}});
    EXPECT_EQ(sentBytes(expected.size()), expected);
    EXPECT_EQ(rec.offsetCount, 100);
    EXPECT_EQ(double(rec.gain), 0.0005960464477539062);
    EXPECT_EQ(double(rec.rangeBits), 23.263033746511255);
    EXPECT_EQ(rec.pollMode, 1);
    EXPECT_EQ(sim().state().channel, 0);
}

TEST_F(CalibrationTest, OffsetIsTheSumAfterADiscardedReading) {
    signOn();  // the instrument is left on channel 7, the zero input
    rec.avgCount = 4;
    std::thread feed = feedCounts({50, 10, 11, 9, 10});
    const int16_t status = lib.OffsetCal();
    feed.join();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(conversionsRequested(), 5u);
    EXPECT_EQ(rec.offsetCount, 40);
}

struct SpanCase {
    int32_t span;
    int16_t status;
    double gain;       // expected afterwards (the earlier 1.0 when refused)
    double rangeBits;  // expected afterwards (the earlier 0.0 when refused)
};

class Span : public CalibrationTest, public ::testing::WithParamInterface<SpanCase> {};

TEST_P(Span, AcceptsAtLeastAThousandCountsEitherWay) {
    signOn();
    rec.gain = 1.0;
    rec.rangeBits = 0.0;
    rec.offsetCount = 20000;
    sim().setZeroCount(20000.0 + GetParam().span);
    EXPECT_EQ(lib.FullScaleCal(), GetParam().status);
    EXPECT_EQ(double(rec.gain), GetParam().gain);
    EXPECT_EQ(double(rec.rangeBits), GetParam().rangeBits);
    EXPECT_EQ(rec.pollMode, 1);
}

INSTANTIATE_TEST_SUITE_P(Spans, Span,
                         ::testing::Values(SpanCase{1000, 0, 5.0, 10.228818400589988},
                                           SpanCase{-1000, 0, -5.0, 10.228818400589988},
                                           SpanCase{999, 4, 1.0, 0.0}, SpanCase{-999, 4, 1.0, 0.0},
                                           SpanCase{0, 1, 1.0, 0.0}),
                         [](const auto& info) {
                             const int32_t s = info.param.span;
                             return (s < 0 ? "minus" : "plus") + std::to_string(s < 0 ? -s : s);
                         });

TEST_F(CalibrationTest, FailedReadingsKeepTheEarlierFigures) {
    signOn();
    rec.offsetCount = 123;
    rec.gain = 2.0;
    rec.rangeBits = 3.0;
    rec.pollMode = 0;
    sim().setCutReply(129, 0);
    EXPECT_EQ(lib.OffsetCal(), 1);
    EXPECT_EQ(rec.pollMode, 0);
    EXPECT_EQ(lib.FullScaleCal(), 2);
    EXPECT_EQ(rec.pollMode, 0);
    EXPECT_EQ(lib.SysCal(), 2);
    EXPECT_EQ(rec.pollMode, 0);
    EXPECT_EQ(rec.offsetCount, 123);
    EXPECT_EQ(double(rec.gain), 2.0);
    EXPECT_EQ(double(rec.rangeBits), 3.0);
    // The instrument stays on the reference: no working-channel packet.
    const std::vector<Bytes> channels = packetsOf(Dir::HostToSim, "channel");
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels.back(), packet(1, 0x60));
}

TEST_F(CalibrationTest, FailedZeroReadingStillCalibratesTheReference) {
    signOn();
    rec.avgCount = 4;
    rec.offsetCount = 100;
    // The third of the four zero readings (the fourth request) gets no reply;
    // the fault is gone once the reference is selected.
    sim().setReplyDelay(129, 120);
    std::thread faults([this] {
        sim().waitUntil([&] { return conversionsRequested() >= 3; }, 10000);
        sim().setCutReply(129, 0);
        sim().waitUntil([&] { return channelPackets() >= 2; }, 20000);
        sim().setCutReply(129, -1);
    });
    const int16_t status = lib.SysCal();
    faults.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rec.offsetCount, 100);
    EXPECT_EQ(double(rec.gain), 5000.0 / (4.0 * 8388708 - 100));
    ASSERT_TRUE(sim().waitUntil([&] { return channelPackets() >= 3; }, 2000));
    const std::vector<Bytes> channels = packetsOf(Dir::HostToSim, "channel");
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[1], packet(1, 0x60));
    EXPECT_EQ(conversionsRequested(), 4u + 5u);
}

TEST_F(CalibrationTest, ScanModeIsRestoredAndItsChannelSelected) {
    signOn();
    rec.pollMode = 0;
    rec.scanChan = 1;
    ASSERT_EQ(lib.SysCal(), 0);
    EXPECT_EQ(rec.pollMode, 0);
    const Bytes expected = concat({packet(1, 0x70), kConversion, kConversion, packet(1, 0x60),
                                   kConversion, kConversion, packet(1, 16)});
    EXPECT_EQ(sentBytes(expected.size()), expected);
    EXPECT_EQ(sim().state().channel, 1);
}

TEST_F(CalibrationTest, ChangedChannelFlagCostsOneMoreConversion) {
    signOn();
    rec.ChanChgFlg = 1;
    ASSERT_EQ(lib.SysCal(), 0);
    EXPECT_EQ(conversionsRequested(), 5u);
    EXPECT_EQ(rec.ChanChgFlg, 0);
    EXPECT_EQ(rec.offsetCount, 100);
}

}  // namespace
}  // namespace q417test
