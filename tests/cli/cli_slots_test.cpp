// q417cli's records at their true time: each row's index is the slot of the
// record the instrument sent (read off the instrument's own trace), so on a
// line with stray bytes a lost record is a missing index, the rows after it
// keep their times, nothing is invented, and the instrument's clock may run
// half a percent off the host's. --time ends at that slot time, not after
// as many records as it holds; the summary counts the records lost.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <regex>
#include <set>

#include "cli_fixture.h"

namespace clitest {
namespace {

constexpr double kInterval = 0.1;

// A record the instrument sent: its count and its slot as its time on the
// line says (the instrument sends slot k at k + 1 of its intervals after the
// start command).
struct Sent {
    long count = 0;
    int64_t slot = -1;
    int64_t lineUs = 0;
};

struct SentScan {
    int64_t startUs = -1;  // the start command reached the instrument
    int64_t stopUs = -1;   // the stop command did
    std::vector<Sent> records;
};

SentScan sent_scan(const std::vector<q417sim::TracePacket>& trace, double ppm) {
    using Dir = q417sim::TracePacket::Dir;
    const double intervalUs = kInterval * 1e6 * (1.0 - ppm / 1e6);
    SentScan s;
    for (const auto& p : trace) {
        if (p.dir == Dir::HostToSim && p.kind == "scan-start" && s.startUs < 0)
            s.startUs = p.lastUs;
        if (p.dir == Dir::HostToSim && p.kind == "scan-stop" && s.stopUs < 0) s.stopUs = p.lastUs;
        if (p.dir != Dir::SimToHost || p.kind != "record" || s.startUs < 0) continue;
        long count = 0;
        for (size_t k = p.bytes.size(); k-- > 0;) count = count * 256 + p.bytes[k];
        const double due = static_cast<double>(p.firstUs - s.startUs) / intervalUs;
        s.records.push_back({count, static_cast<int64_t>(std::lround(due)) - 1, p.lastUs});
    }
    return s;
}

struct Row {
    int64_t index = -1;
    std::string t;
    long count = 0;
};

std::vector<Row> parse_rows(const std::vector<std::string>& rows) {
    std::vector<Row> out;
    const std::regex row(R"((-?[0-9]+),([0-9]+\.[0-9]{6}),([0-9]+),-?[0-9]+\.[0-9]{6})");
    for (const std::string& r : rows) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(r, m, row)) << r;
        if (!m.empty()) out.push_back({std::stoll(m[1]), m[2], std::stol(m[3])});
    }
    return out;
}

struct SlotCase {
    const char* name;
    uint64_t strayEvery;  // records; 0: a clean line
    double clockPpm;
    std::vector<std::string> scan;
};

class TrueTime : public CliTest, public ::testing::WithParamInterface<SlotCase> {
  protected:
    q417sim::SimOptions simOptions() override {
        q417sim::SimOptions o = CliTest::simOptions();
        o.pacing = true;
        o.clockPpm = GetParam().clockPpm;
        // A count of its own for every record: 40 mV a second.
        o.signals[0] = q417sim::SignalSource::ramp(0.0, 4000.0, 100.0);
        return o;
    }
};

TEST_P(TrueTime, EachRowAtTheSlotOfTheRecordSentAndEveryGapALostRecord) {
    const SlotCase& c = GetParam();
    std::vector<std::string> args = {"--interval", "0.1", "-o", "out.csv", "scan"};
    args.insert(args.end(), c.scan.begin(), c.scan.end());
    const bool timed = c.scan[0] == "--time";
    const int64_t slots = timed ? std::llround(std::stod(c.scan[1]) / kInterval) : -1;
    const size_t samples = timed ? 0 : std::stoul(c.scan[1]);
    ChildProcess child;
    ASSERT_TRUE(child.start(cli(args)));
    // A stray byte on the line right after every few records while the
    // scan streams (the record before it is then lost), none near its end,
    // so that the sign-on, the start and the stop see a clean line.
    if (c.strayEvery > 0) {
        const uint64_t quietFrom = timed ? static_cast<uint64_t>(slots) - 3 : samples;
        for (uint64_t k = 2; k < quietFrom; k += c.strayEvery) {
            ASSERT_TRUE(sim().waitUntil([&] { return sim().state().recordsSent >= k; }, 20000))
                << read_file(path("stderr.txt"));
            sim().injectBytes({0xA5});
        }
    }
    ASSERT_EQ(child.wait(60000), 0) << read_file(path("stderr.txt"));
    const std::string err = read_file(path("stderr.txt"));
    std::smatch said;
    ASSERT_TRUE(std::regex_search(err, said,
                                  std::regex(R"(scan done: ([0-9]+) records?, ([0-9]+) lost\n)")))
        << err;

    const SentScan sent = sent_scan(sim().trace(), c.clockPpm);
    ASSERT_GE(sent.startUs, 0);
    ASSERT_GT(sent.stopUs, sent.startUs);
    std::map<long, const Sent*> byCount;
    for (size_t k = 0; k < sent.records.size(); ++k) {
        // The trace's times place the records one interval apart, in order.
        ASSERT_EQ(sent.records[k].slot, static_cast<int64_t>(k));
        ASSERT_TRUE(byCount.emplace(sent.records[k].count, &sent.records[k]).second);
    }

    const std::vector<Row> rows = parse_rows(rows_of(read_file(path("out.csv"))));
    ASSERT_FALSE(rows.empty());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const auto it = byCount.find(r.count);
        ASSERT_NE(it, byCount.end()) << "row " << i << ": count " << r.count << " never sent";
        EXPECT_EQ(r.index, it->second->slot) << "row " << i;
        char t[32];
        std::snprintf(t, sizeof t, "%.6f", static_cast<double>(r.index) * kInterval);
        EXPECT_EQ(r.t, t) << "row " << i;
        if (i > 0) {
            EXPECT_GT(r.index, rows[i - 1].index) << "row " << i;
        } else {
            EXPECT_GE(r.index, 0);
        }
    }
    EXPECT_EQ(std::stoul(said[1]), rows.size());
    const int64_t lost = std::stoll(said[2]);
    const int64_t gaps = rows.back().index + 1 - static_cast<int64_t>(rows.size());
    if (timed) {
        // Every slot of the time asked for, and none after it: the rows
        // and the lost records fill the span. The scan went on until the
        // span's last slot was sent, and not long after.
        EXPECT_LT(rows.back().index, slots);
        EXPECT_EQ(static_cast<int64_t>(rows.size()) + lost, slots);
        ASSERT_GE(sent.records.size(), static_cast<size_t>(slots));
        EXPECT_GE(sent.stopUs, sent.records[static_cast<size_t>(slots) - 1].lineUs);
        EXPECT_LT(sent.stopUs - sent.records[static_cast<size_t>(slots) - 1].lineUs, 3000000);
    } else {
        EXPECT_EQ(rows.size(), samples);
        EXPECT_EQ(lost, gaps);
    }
    if (c.strayEvery > 0) {
        EXPECT_GT(lost, 0) << "the stray bytes cost no record";
    } else {
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(gaps, 0);  // a clean line: the indices run 0, 1, 2, ...
    }
    expectInstrumentStopped();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrueTime,
    ::testing::Values(SlotCase{"CleanLineFastClock", 0, 5000.0, {"--samples", "30"}},
                      SlotCase{"CleanLineSlowClockForTime", 0, -5000.0, {"--time", "3"}},
                      SlotCase{"StrayBytesSlowClock", 4, -5000.0, {"--samples", "40"}},
                      SlotCase{"StrayBytesFastClockForTime", 4, 5000.0, {"--time", "4"}},
                      SlotCase{"StrayBytesEveryOtherForTime", 2, 0.0, {"--time", "4"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clitest
