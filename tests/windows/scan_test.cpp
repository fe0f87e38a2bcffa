// Scans through the ways a serial adapter hands bytes on to the host, with
// q417link.dll loaded by file name: every record the instrument sent comes
// out once, in order, at its own slot, and none is invented; only those the
// stop drains may be missing. Each instrument (tests/windows/wine_ports.sh) ramps input 0,
// so that no two records of a scan are alike:
//   COM5  latency-timer:16, as most USB adapters deliver by default
//   COM6  pass-through, as a built-in UART
//   COM8  idle-flush:4
#include <cmath>
#include <tuple>

#include "win_support.h"

namespace q417win {
namespace {

struct Adapter {
    const char* name;
    int com;
    double holdS;  // the longest it keeps a byte before handing it on
};

struct Interval {
    const char* name;
    double seconds;
    size_t records;  // to take: a few seconds of scanning
};

enum class HostKind { kBlocking, kPolling };

constexpr double kCharS = 10.0 / 9600;

const Adapter kAdapters[] = {
    {"LatencyTimer16", 5, 0.016},
    {"PassThrough", 6, 0.0},
    {"IdleFlush4", 8, 4 * kCharS},
};

const Interval kIntervals[] = {
    {"Shortest", 1.0 / 60, 180},  // at 9600 baud: the conversion time
    {"QuarterSecond", 0.25, 12},
};

using ScanParams = std::tuple<Adapter, Interval, HostKind>;

void PrintTo(const Adapter& a, std::ostream* os) {
    *os << a.name << " on COM" << a.com;
}
void PrintTo(const Interval& i, std::ostream* os) {
    *os << i.seconds << " s";
}
void PrintTo(HostKind h, std::ostream* os) {
    *os << (h == HostKind::kBlocking ? "blocking" : "polling");
}

// A record's bytes in the trace ("8F 3A 12") as the count GetOneScan makes
// of them.
int32_t count_of_record(const std::string& hex) {
    std::istringstream in(hex);
    int32_t count = 0;
    int shift = 0;
    for (std::string byte; in >> byte; shift += 8) count |= std::stoi(byte, nullptr, 16) << shift;
    return count;
}

std::string around(const std::vector<int32_t>& v, size_t at) {
    std::string out;
    for (size_t i = at < 3 ? 0 : at - 3; i < v.size() && i < at + 4; ++i)
        out += (i == at ? " [" : " ") + std::to_string(v[i]) + (i == at ? "]" : "");
    return out;
}

class ScanBehindAdapter : public ::testing::TestWithParam<ScanParams> {
  protected:
    void SetUp() override {
        ASSERT_FALSE(state_dir().empty()) << "run through wine-run (Q417_WINE_STATE)";
        ASSERT_TRUE(lib.load()) << "LoadLibrary(q417link.dll): " << GetLastError();
        rec = default_record();
        ASSERT_EQ(lib.SetPtrs(&rec, 0, nullptr), 1);
    }
    void TearDown() override { lib.unload(); }

    ScratchDir dir;  // before the library, so the library goes first
    Library lib;
    DeviceParams rec{};
};

TEST_P(ScanBehindAdapter, EveryRecordComesOutOnceInOrder) {
    const auto& [adapter, interval, host] = GetParam();
    Trace trace(adapter.com);
    rec.comPort = static_cast<int16_t>(adapter.com - 1);
    rec.scanInterval = interval.seconds;
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    double requested = interval.seconds, longest = 0, shortest = 0;
    ASSERT_EQ(lib.CheckScanTime(&requested, &longest, &shortest), 0);
    EXPECT_DOUBLE_EQ(shortest, 1.0 / 60);
    rec.pollMode = 0;
    ASSERT_EQ(lib.SetChanCode(), 0);
    ASSERT_EQ(lib.ClearVoltageArray(), 0);

    trace.mark();
    // The polling host starts without the settle delay.
    const auto startedAt = now_ms();
    if (host == HostKind::kBlocking) {
        ASSERT_EQ(lib.StartScanning(139, 0), 0);
    } else {
        ASSERT_EQ(lib.StartScanningNow(139, 0), 0);
        EXPECT_LT(now_ms() - startedAt, static_cast<int64_t>(interval.seconds * 1000) + 1000);
    }
    int64_t slot = -1, arrivalUs = 0, lost = -1;
    EXPECT_EQ(lib.GetScanSlot(&slot, &arrivalUs, &lost), 1) << "before the first record";
    std::vector<int32_t> got;
    std::vector<int64_t> slots;
    std::vector<int> failures;  // statuses other than 0
    int64_t lastArrivalUs = 0;
    auto take = [&] {
        const int16_t status = lib.GetOneScan();
        if (status == 0) {
            got.push_back(rec.lastCount);
            EXPECT_EQ(lib.GetScanSlot(&slot, &arrivalUs, &lost), 0);
            slots.push_back(slot);
            EXPECT_EQ(lost, 0);
            EXPECT_GE(arrivalUs, lastArrivalUs);
            lastArrivalUs = arrivalUs;
        } else {
            failures.push_back(status);
        }
    };
    const int64_t deadline =
        now_ms() + static_cast<int64_t>(interval.records * interval.seconds * 1000) + 10000;
    while (got.size() < interval.records && now_ms() < deadline) {
        if (host == HostKind::kBlocking) {
            take();
            continue;
        }
        const int32_t queued = lib.GetNumScansInBuffer();
        if (queued < 0) {
            ADD_FAILURE() << "GetNumScansInBuffer: " << queued;
            break;
        }
        if (queued > 0) {
            take();
        } else {
            Sleep(5);
        }
    }
    const int32_t queuedAtStop = lib.GetNumScansInBuffer();
    const int64_t lastLook = now_ms();
    EXPECT_EQ(lib.StopScanning(), 0);
    const int64_t stopped = now_ms();
    EXPECT_EQ(lib.GetNumScansInBuffer(), 0);

    // The instrument's trace lists every record before the stop's echo.
    ASSERT_TRUE(trace.await("<-", "reply:138", {"8A"}, 5000));
    std::vector<int32_t> sent;
    for (const std::string& hex : trace.packets("<-", "record"))
        sent.push_back(count_of_record(hex));

    std::string statuses;
    for (int status : failures) statuses += " " + std::to_string(status);
    EXPECT_TRUE(failures.empty()) << "GetOneScan statuses:" << statuses;
    for (size_t i = 1; i < sent.size(); ++i) {
        ASSERT_NE(sent[i], sent[i - 1]) << "the instrument's ramp stood still at record " << i;
    }
    ASSERT_LE(got.size(), sent.size()) << "more readings than records sent";
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], sent[i])
            << "reading " << i << " of " << got.size() << ", " << sent.size()
            << " sent\n  read:" << around(got, i) << "\n  sent:" << around(sent, i);
        EXPECT_EQ(slots[i], static_cast<int64_t>(i)) << "each record at its own slot";
    }
    EXPECT_GE(got.size(), interval.records);
    // What was queued at the last look, what came until the stop reached the
    // instrument, what the adapter held, and a record on its way.
    ASSERT_GE(queuedAtStop, 0);
    const double openS = adapter.holdS + static_cast<double>(stopped - lastLook) / 1000;
    const size_t drainable = static_cast<size_t>(queuedAtStop) +
                             static_cast<size_t>(std::ceil(openS / interval.seconds)) + 2;
    std::printf("%zu read, %zu sent, %zu left to the stop (at most %zu)\n", got.size(), sent.size(),
                sent.size() - got.size(), drainable);
    EXPECT_LE(sent.size() - got.size(), drainable)
        << queuedAtStop << " queued at the last look, " << stopped - lastLook
        << " ms from it to the end of the stop";
}

std::string case_name(const ::testing::TestParamInfo<ScanParams>& info) {
    const auto& [adapter, interval, host] = info.param;
    return std::string(adapter.name) + "_" + interval.name + "_" +
           (host == HostKind::kBlocking ? "Blocking" : "PollingEvery5ms");
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, ScanBehindAdapter,
    ::testing::Combine(::testing::ValuesIn(kAdapters), ::testing::ValuesIn(kIntervals),
                       ::testing::Values(HostKind::kBlocking, HostKind::kPolling)),
    case_name);

}  // namespace
}  // namespace q417win
