// q417cli's scan when it must end early: a stop request (SIGINT, SIGTERM)
// stops the instrument and keeps every record that came, also against an
// instrument that sends records back to back; a receive queue that
// overflows is reported with the records kept.
#include <gtest/gtest.h>

#include <regex>

#include "cli_fixture.h"

namespace clitest {
namespace {

// ---- stopping by signal ----

struct StopCase {
    const char* name;
    int sig;
    std::vector<std::string> scan;
    int status;
};

class StopSignal : public CliTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopSignal, StopsTheInstrumentAndKeepsEveryRecordThatCame) {
    std::vector<std::string> args = {"--interval", "0.1", "-o", "out.csv", "scan"};
    args.insert(args.end(), GetParam().scan.begin(), GetParam().scan.end());
    ChildProcess child;
    ASSERT_TRUE(child.start(cli(args)));
    // Records reach the file one by one while the scan runs.
    ASSERT_TRUE(eventually([&] { return rows_of(read_file(path("out.csv"))).size() >= 3; }, 15000))
        << read_file(path("stderr.txt"));
    const uint64_t sentBefore = sim().state().recordsSent;
    child.signal(GetParam().sig);
    EXPECT_EQ(child.wait(10000), GetParam().status) << read_file(path("stderr.txt"));

    const std::string text = read_file(path("out.csv"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');  // no half-written line
    const std::vector<std::string> rows = rows_of(text);
    EXPECT_GE(rows.size(), sentBefore);
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].substr(0, rows[i].find(',')), std::to_string(i));
    expectInstrumentStopped();
    EXPECT_TRUE(eventually([&] { return !sim().state().hostPresent; }, 5000));
    // The instrument is idle: the next program signs on at once.
    const Outcome next = run({"version"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, "version 17\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopSignal,
    ::testing::Values(StopCase{"ContinuousByCtrlC", SIGINT, {"--continuous"}, 0},
                      StopCase{"ContinuousByTerm", SIGTERM, {"--continuous"}, 0},
                      StopCase{"SamplesCutShortByCtrlC", SIGINT, {"--samples", "100000"}, 130},
                      StopCase{"TimeCutShortByTerm", SIGTERM, {"--time", "10000"}, 143}),
    [](const auto& info) { return std::string(info.param.name); });

// An instrument that sends records back to back at the line's pace: the
// receive queue never runs empty, yet a stop request ends the scan at once.
class TalkativeInstrument : public CliTest, public ::testing::WithParamInterface<StopCase> {
  protected:
    q417sim::SimOptions simOptions() override {
        q417sim::SimOptions o = CliTest::simOptions();
        o.pacing = true;
        o.faults.floodScan = true;
        return o;
    }
};

TEST_P(TalkativeInstrument, LosesToAStopRequest) {
    std::vector<std::string> args = {"--interval", "0.1", "-o", "out.csv", "scan"};
    args.insert(args.end(), GetParam().scan.begin(), GetParam().scan.end());
    ChildProcess child;
    ASSERT_TRUE(child.start(cli(args)));
    // Hundreds of records a second: the flood is on.
    ASSERT_TRUE(
        eventually([&] { return rows_of(read_file(path("out.csv"))).size() >= 300; }, 20000))
        << read_file(path("stderr.txt"));
    ASSERT_TRUE(sim().state().scanning);
    const uint64_t sentBefore = sim().state().recordsSent;
    const int64_t requestedUs = q417sim::VirtualInstrument::nowUs();
    child.signal(GetParam().sig);
    EXPECT_EQ(child.wait(15000), GetParam().status) << read_file(path("stderr.txt"));

    // The stop packet went out soon after the request (the drain before it
    // takes half a second at most; some 0.2 s here, the bound below leaves
    // room for a loaded machine), and the instrument streams no more.
    expectInstrumentStopped();
    int64_t stopUs = -1;
    for (const auto& p : sim().trace()) {
        const bool stop = p.dir == q417sim::TracePacket::Dir::HostToSim && p.kind == "scan-stop" &&
                          p.firstUs > requestedUs;
        if (stop && stopUs < 0) stopUs = p.firstUs;  // the first one after it
    }
    ASSERT_GT(stopUs, requestedUs);
    EXPECT_LT(stopUs - requestedUs, 3000000)
        << "the stop went out " << (stopUs - requestedUs) / 1000 << " ms after";
    const uint64_t sentAtTheEnd = sim().state().recordsSent;
    EXPECT_TRUE(eventually([&] { return !sim().state().hostPresent; }, 5000));
    EXPECT_EQ(sim().state().recordsSent, sentAtTheEnd);

    // The file is whole: its header, then one well-formed row per record in
    // order, each line ended; it holds what came before the request (but
    // for the last record or two still on their way to the host's queue)
    // and nothing the instrument did not send. Records that ignore the
    // interval have no slot of their own: the indices start at 0 and never
    // run back.
    const std::string text = read_file(path("out.csv"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("\nindex,t_s,count,millivolts\n"), std::string::npos);
    const std::vector<std::string> rows = rows_of(text);
    const std::regex row(R"(([0-9]+),([0-9]+\.[0-9]{6}),2097252,1250\.000000)");
    long before = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(rows[i], m, row)) << rows[i];
        const long index = std::stol(m[1]);
        if (i == 0) {
            EXPECT_EQ(index, 0);
        }
        ASSERT_GE(index, before) << rows[i];
        char t[32];
        std::snprintf(t, sizeof t, "%.6f", static_cast<double>(index) * 0.1);
        EXPECT_EQ(m[2], t) << rows[i];
        before = index;
    }
    EXPECT_GE(rows.size() + 2, sentBefore);
    EXPECT_LE(rows.size(), sentAtTheEnd);
    EXPECT_NE(read_file(path("stderr.txt")).find("q417cli: scan stopped by SIG"),
              std::string::npos);

    // The instrument is idle: the next program signs on at once.
    const Outcome next = run({"version"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, "version 17\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TalkativeInstrument,
    ::testing::Values(StopCase{"ContinuousByCtrlC", SIGINT, {"--continuous"}, 0},
                      StopCase{"ContinuousByTerm", SIGTERM, {"--continuous"}, 0},
                      StopCase{"SamplesCutShortByCtrlC", SIGINT, {"--samples", "100000"}, 130},
                      StopCase{"SamplesCutShortByTerm", SIGTERM, {"--samples", "100000"}, 143}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- overflow ----

class FloodedCli : public CliTest {
  protected:
    q417sim::SimOptions simOptions() override {
        q417sim::SimOptions o = CliTest::simOptions();
        o.faults.floodScan = true;
        return o;
    }
};

TEST_F(FloodedCli, OverflowIsReportedWithTheRecordsKept) {
    const Outcome o = run({"scan", "--continuous", "-o", "out.csv"});
    EXPECT_EQ(o.status, 1) << o.err;
    const std::regex said(
        R"(q417cli: the receive queue overflowed: the instrument sent records faster than they were read; ([0-9]+) records? kept in out.csv)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.err, m, said)) << o.err;
    const std::string text = read_file(path("out.csv"));
    EXPECT_EQ(rows_of(text).size(), std::stoul(m[1]));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("index,t_s,count,millivolts\n"), std::string::npos);
    expectInstrumentStopped();
}

}  // namespace
}  // namespace clitest
