// q417cli --reconnect against the virtual instrument's adapter pulled out
// and plugged back in (its pty vanishes, a new one comes up behind the same
// link), with a real broker: the records of both stretches, the gap between
// them as long as the outage and the sign-on after it, nothing the
// instrument did not deliver, the messages in order on stderr and on the
// status topic; a new node behind a by-id link that vanishes and comes back
// with it; a stop while waiting; a port that never comes back; and without
// --reconnect the run fails as it always did.
#include <errno.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "broker.h"
#include "delivered_records.h"
#include "lab_fixture.h"

namespace labtest {
namespace {

namespace fs = std::filesystem;
using clitest::read_file;
using q417sim::TracePacket;

constexpr double kInterval = 0.05;

struct Row {
    long index = 0;
    double t = 0;
    long count = 0;
};

std::vector<Row> rows_of(const std::string& csvPath) {
    std::vector<Row> rows;
    for (const std::string& line : csv_rows(read_file(csvPath))) {
        Row r;
        if (std::sscanf(line.c_str(), "%ld,%lf,%ld", &r.index, &r.t, &r.count) == 3)
            rows.push_back(r);
    }
    return rows;
}

using Delivered = q417test::DeliveredRecord;
using q417test::delivered_records;

int64_t event_us(const std::vector<TracePacket>& trace, const std::string& kind) {
    for (const TracePacket& p : trace)
        if (p.dir == TracePacket::Dir::Event && p.kind == kind) return p.firstUs;
    return -1;
}

// Each row matched, in order, to a record the instrument delivered: its
// arrival, or -1 for a row that matches none (a record invented).
std::vector<int64_t> match_rows(const std::vector<Row>& rows,
                                const std::vector<Delivered>& delivered) {
    std::vector<int64_t> at;
    size_t k = 0;
    for (const Row& r : rows) {
        while (k < delivered.size() && delivered[k].count != r.count) ++k;
        at.push_back(k < delivered.size() ? delivered[k++].hostUs : -1);
    }
    return at;
}

// The texts, in this order, among the lines (other lines between them).
bool in_order(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& p : parts) {
        at = text.find(p, at);
        if (at == std::string::npos) return false;
        at += p.size();
    }
    return true;
}

std::vector<std::string> statuses(const Subscriber& sub, const std::string& prefix) {
    return sub.payloads(prefix + "/status");
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// What the first stretch holds: the count q417cli's "after N records" says.
long records_before(const std::string& err) {
    const std::string mark = ") after ";
    const size_t at = err.find(mark);
    return at == std::string::npos ? -1 : std::strtol(err.c_str() + at + mark.size(), nullptr, 10);
}

class ReconnectTest : public LabTest {
  protected:
    void TearDown() override {
        broker_.reset();
        LabTest::TearDown();
    }
    void startBroker() {
        broker_ = std::make_unique<Broker>(dir_ + "/broker");
        ASSERT_TRUE(broker_->start()) << broker_->log();
    }
    std::string subscriberId(const std::string& what) const {
        return "sub-" + what + "-" + std::to_string(getpid()) + "-" +
               std::to_string(broker_->port());
    }
    // An instrument whose channel 0 ramps, so that every record's count
    // tells which one it is.
    std::string addRampInstrument(const std::string& name) {
        const std::string folder = addInstrument(name);
        sim().setSignal(0, q417sim::SignalSource::ramp(0.0, 4000.0, 30.0));
        return folder;
    }
    std::vector<std::string> scanArgs(const std::vector<std::string>& before,
                                      const std::vector<std::string>& scan) const {
        std::vector<std::string> args = {"--interval", "0.05"};
        args.insert(args.end(), before.begin(), before.end());
        args.insert(args.end(), {"-o", "run.csv", "scan"});
        args.insert(args.end(), scan.begin(), scan.end());
        return args;
    }
    bool rowsReach(const std::string& folder, size_t n, int timeoutMs = 30000) {
        return eventually([&] { return rows_of(folder + "/run.csv").size() >= n; }, timeoutMs);
    }
    bool errHas(const std::string& folder, const std::string& text, int timeoutMs = 30000) {
        return eventually(
            [&] { return read_file(folder + "/stderr.txt").find(text) != std::string::npos; },
            timeoutMs);
    }
    // link, a new link renamed over it, now leads to target.
    static void repoint(const std::string& link, const std::string& target) {
        const std::string fresh = link + ".new";
        fs::create_symlink(target, fresh);
        fs::rename(fresh, link);
    }
    // The adapter off the bus, and the COM1 link pointing at a node that is
    // gone for good. (A link left at the vanished pty would lead to whatever
    // pty takes its number next: another test's instrument.)
    void unplug(const std::string& folder) {
        repoint(folder + "/COM1", folder + "/vanished-node");
        ASSERT_TRUE(sim().unplug());
    }
    // The adapter back under a new node, and the link pointing at it.
    void replug(const std::string& folder) {
        int linkError = 0;
        sim().replug(&linkError);  // leaves the link the test took over alone
        ASSERT_EQ(linkError, EEXIST);
        repoint(folder + "/COM1", sim().slavePath());
    }
    // The adapter off the bus while the instrument's timer runs on for
    // `intervals` records.
    void unplugFor(uint64_t intervals, const std::string& folder) {
        const uint64_t sent = sim().state().recordsSent;
        unplug(folder);
        ASSERT_TRUE(errHas(folder, "q417cli: waiting for COM1 to come back"));
        ASSERT_TRUE(
            sim().waitUntil([&] { return sim().state().recordsSent >= sent + intervals; }, 30000));
    }
    // The file is whole: metadata, header, each row a complete line.
    static void expectComplete(const std::string& path) {
        const std::string text = read_file(path);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.rfind("# program: q417cli", 0), 0u) << text.substr(0, 80);
        EXPECT_NE(text.find("index,t_s,count,millivolts\n"), std::string::npos);
        // One header only: the scan started again adds none.
        EXPECT_EQ(text.find("index,t_s"), text.rfind("index,t_s"));
    }
    std::unique_ptr<Broker> broker_;
};

TEST_F(ReconnectTest, TheLoggerRecordsOnAcrossAnUnplugAndAReplug) {
    startBroker();
    const std::string folder = addRampInstrument("a");
    Subscriber sub(subscriberId("replug"), broker_->port(), "lab/a/#");
    ASSERT_TRUE(sub.waitSubscribed(10000));
    clitest::ChildProcess cli;
    ASSERT_TRUE(cli.start(this->cli(
        folder, scanArgs({"--reconnect", "--mqtt", broker_->url("lab/a")}, {"--continuous"}))));
    ASSERT_TRUE(rowsReach(folder, 20));
    const std::string firstNode = sim().slavePath();
    unplugFor(40, folder);  // 2 s of the instrument's time
    ASSERT_TRUE(eventually(
        [&] { return has(statuses(sub, "lab/a"), "waiting: the port went away"); }, 10000));
    replug(folder);
    ASSERT_NE(sim().slavePath(), firstNode);
    ASSERT_TRUE(errHas(folder, "q417cli: COM1 is back online"));
    const size_t atReturn = rows_of(folder + "/run.csv").size();
    ASSERT_TRUE(rowsReach(folder, atReturn + 20));
    cli.signal(SIGTERM);
    ASSERT_EQ(cli.wait(20000), 0) << read_file(folder + "/stderr.txt");
    const std::string err = read_file(folder + "/stderr.txt");

    // The messages, in order, on stderr and on the status topic.
    EXPECT_TRUE(
        in_order(err, {"signed on to COM1",
                       "q417cli: the port went away: COM1 (COM1 -> " + firstNode + ") after ",
                       "q417cli: waiting for COM1 to come back at COM1",
                       "q417cli: COM1 is back online (COM1 -> " + sim().slavePath() +
                           "): the scan goes on at index ",
                       "q417cli: scan stopped by SIGTERM"}))
        << err;
    ASSERT_TRUE(eventually([&] { return has(statuses(sub, "lab/a"), "stopped"); }, 10000));
    const std::vector<std::string> told = statuses(sub, "lab/a");
    EXPECT_EQ(told, (std::vector<std::string>{"online", "waiting: the port went away", "online",
                                              "stopped"}));

    // Both stretches, every index once and rising, one gap between them.
    expectComplete(folder + "/run.csv");
    const std::vector<Row> rows = rows_of(folder + "/run.csv");
    const long before = records_before(err);
    ASSERT_GE(before, 20) << err;
    ASSERT_GE(rows.size(), static_cast<size_t>(before) + 20);
    for (size_t k = 1; k < rows.size(); ++k) {
        if (k != static_cast<size_t>(before)) {
            EXPECT_EQ(rows[k].index, rows[k - 1].index + 1) << k;
        }
        EXPECT_NEAR(rows[k].t, static_cast<double>(rows[k].index) * kInterval, 1e-6);
    }
    const Row& last = rows[static_cast<size_t>(before) - 1];
    const Row& first = rows[static_cast<size_t>(before)];
    EXPECT_NE(err.find("goes on at index " + std::to_string(first.index) + ","), std::string::npos)
        << err;
    // The slots of the gap count as lost, as the line's losses would.
    EXPECT_NE(err.find("scan stopped by SIGTERM after " + std::to_string(rows.size()) +
                       " records, " + std::to_string(first.index - last.index - 1) + " lost"),
              std::string::npos)
        << err;

    // Nothing invented: every row is a record the instrument delivered, in
    // order; and the gap is as long as the time between the two records
    // each side of it, which spans the outage.
    const std::vector<TracePacket> trace = sim().trace();
    const std::vector<int64_t> arrived = match_rows(rows, delivered_records(trace));
    for (size_t k = 0; k < rows.size(); ++k)
        ASSERT_GE(arrived[k], 0) << "row " << k << " index " << rows[k].index << " count "
                                 << rows[k].count << " was never delivered";
    const double gap = first.t - last.t;
    const double between = static_cast<double>(arrived[static_cast<size_t>(before)] -
                                               arrived[static_cast<size_t>(before) - 1]) /
                           1e6;
    const double outage =
        static_cast<double>(event_us(trace, "replug") - event_us(trace, "unplug")) / 1e6;
    EXPECT_NEAR(gap, between, kInterval / 2 + 0.2) << "outage " << outage;
    EXPECT_GE(gap + kInterval, outage);
    EXPECT_LT(gap, outage + 15.0);

    // The broker has every record of the file.
    ASSERT_TRUE(eventually(
        [&] {
            return received_records(sub.payloads("lab/a/records")).records.size() >= rows.size();
        },
        10000));
    const Received got = received_records(sub.payloads("lab/a/records"));
    std::vector<std::string> expected;
    for (const std::string& row : csv_rows(read_file(folder + "/run.csv")))
        expected.push_back(csv_row_as_json(row));
    EXPECT_EQ(got.records, expected);
    expectInstrumentStopped();
}

// A by-id link that udev takes away with the adapter and makes again,
// pointing at the node the adapter now has, in folders made anew.
TEST_F(ReconnectTest, AReplugUnderANewNodeBehindTheSameLink) {
    const std::string folder = addRampInstrument("b");
    const std::string byId = folder + "/serial/by-id/usb-Q417_adapter-if00-port0";
    fs::create_directories(fs::path(byId).parent_path());
    fs::create_symlink(sim().slavePath(), byId);
    clitest::ChildProcess cli;
    ASSERT_TRUE(
        cli.start(this->cli(folder, scanArgs({"--reconnect", "--port", byId}, {"--continuous"}))));
    ASSERT_TRUE(rowsReach(folder, 20));
    const std::string firstNode = sim().slavePath();
    fs::remove_all(folder + "/serial");
    ASSERT_TRUE(sim().unplug());
    ASSERT_TRUE(errHas(folder, "q417cli: waiting for COM1 to come back at " + byId));
    ASSERT_TRUE(sim().replug());
    const std::string secondNode = sim().slavePath();
    ASSERT_NE(secondNode, firstNode);
    fs::create_directories(fs::path(byId).parent_path());
    fs::create_symlink(secondNode, byId);
    ASSERT_TRUE(errHas(folder, "q417cli: COM1 is back online (" + byId + " -> " + secondNode));
    const size_t atReturn = rows_of(folder + "/run.csv").size();
    ASSERT_TRUE(rowsReach(folder, atReturn + 20));
    cli.signal(SIGINT);
    ASSERT_EQ(cli.wait(20000), 0) << read_file(folder + "/stderr.txt");

    expectComplete(folder + "/run.csv");
    const std::vector<Row> rows = rows_of(folder + "/run.csv");
    const long before = records_before(read_file(folder + "/stderr.txt"));
    ASSERT_GE(before, 20);
    ASSERT_GT(rows.size(), static_cast<size_t>(before));
    int gaps = 0;
    for (size_t k = 1; k < rows.size(); ++k) {
        ASSERT_GT(rows[k].index, rows[k - 1].index);
        if (rows[k].index != rows[k - 1].index + 1) ++gaps;
    }
    EXPECT_EQ(gaps, 1);
    EXPECT_GT(rows[static_cast<size_t>(before)].index,
              rows[static_cast<size_t>(before) - 1].index + 1);
    const std::vector<int64_t> arrived = match_rows(rows, delivered_records(sim().trace()));
    for (size_t k = 0; k < rows.size(); ++k) ASSERT_GE(arrived[k], 0) << "row " << k;
}

TEST_F(ReconnectTest, AStopWhileWaitingEndsTheRunCleanly) {
    startBroker();
    const std::string folder = addRampInstrument("c");
    Subscriber sub(subscriberId("stop"), broker_->port(), "lab/c/#");
    ASSERT_TRUE(sub.waitSubscribed(10000));
    clitest::ChildProcess cli;
    ASSERT_TRUE(cli.start(this->cli(
        folder, scanArgs({"--reconnect", "--mqtt", broker_->url("lab/c")}, {"--continuous"}))));
    ASSERT_TRUE(rowsReach(folder, 10));
    unplug(folder);
    ASSERT_TRUE(errHas(folder, "q417cli: waiting for COM1 to come back"));
    ASSERT_TRUE(eventually(
        [&] { return has(statuses(sub, "lab/c"), "waiting: the port went away"); }, 10000));
    cli.signal(SIGTERM);
    ASSERT_EQ(cli.wait(20000), 0) << read_file(folder + "/stderr.txt");
    const std::string err = read_file(folder + "/stderr.txt");
    EXPECT_NE(err.find("q417cli: scan stopped by SIGTERM after "), std::string::npos) << err;
    EXPECT_EQ(err.find("back online"), std::string::npos) << err;
    EXPECT_EQ(err.find("did not confirm"), std::string::npos) << err;
    ASSERT_TRUE(eventually([&] { return has(statuses(sub, "lab/c"), "stopped"); }, 10000));
    EXPECT_EQ(statuses(sub, "lab/c").back(), "stopped");
    expectComplete(folder + "/run.csv");
    const std::vector<Row> rows = rows_of(folder + "/run.csv");
    EXPECT_EQ(static_cast<long>(rows.size()), records_before(err));
    for (size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(rows[k].index, static_cast<long>(k));
}

// The instrument gone for good (its pty closed, the link removed): the wait
// goes on until a stop request or, for scan --time, the run's time is over.
TEST_F(ReconnectTest, APortThatNeverComesBackIsWaitedForUntilASignal) {
    const std::string folder = addRampInstrument("d");
    clitest::ChildProcess cli;
    ASSERT_TRUE(cli.start(this->cli(folder, scanArgs({"--reconnect"}, {"--samples", "100000"}))));
    ASSERT_TRUE(rowsReach(folder, 10));
    sim().stop();
    ASSERT_TRUE(errHas(folder, "q417cli: waiting for COM1 to come back"));
    EXPECT_TRUE(cli.running());
    cli.signal(SIGINT);
    // A scan of a set length cut short, as without --reconnect: 130.
    ASSERT_EQ(cli.wait(20000), 130) << read_file(folder + "/stderr.txt");
    const std::string err = read_file(folder + "/stderr.txt");
    EXPECT_NE(err.find("q417cli: scan stopped by SIGINT after "), std::string::npos) << err;
    EXPECT_NE(err.find(" of 100000, 0 lost"), std::string::npos) << err;
    expectComplete(folder + "/run.csv");
    EXPECT_EQ(static_cast<long>(rows_of(folder + "/run.csv").size()), records_before(err));
}

TEST_F(ReconnectTest, TheRunsTimeEndsTheWaitForAPortThatNeverComesBack) {
    const std::string folder = addRampInstrument("e");
    const Outcome o = [&] {
        clitest::ChildProcess cli;
        Outcome out;
        if (!cli.start(this->cli(folder, scanArgs({"--reconnect"}, {"--time", "3"})))) return out;
        if (!rowsReach(folder, 5)) return out;
        unplug(folder);
        out.status = cli.wait(30000);
        out.err = read_file(folder + "/stderr.txt");
        return out;
    }();
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(in_order(o.err, {"q417cli: waiting for COM1", "scan done: "})) << o.err;
    expectComplete(folder + "/run.csv");
    for (const Row& r : rows_of(folder + "/run.csv")) EXPECT_LT(r.t, 3.0);
}

TEST_F(ReconnectTest, WithoutReconnectAVanishedPortFailsTheRun) {
    startBroker();
    const std::string folder = addRampInstrument("f");
    Subscriber sub(subscriberId("plain"), broker_->port(), "lab/f/#");
    ASSERT_TRUE(sub.waitSubscribed(10000));
    clitest::ChildProcess cli;
    ASSERT_TRUE(cli.start(
        this->cli(folder, scanArgs({"--mqtt", broker_->url("lab/f")}, {"--continuous"}))));
    ASSERT_TRUE(rowsReach(folder, 10));
    unplug(folder);
    ASSERT_EQ(cli.wait(20000), 1);
    const std::string err = read_file(folder + "/stderr.txt");
    EXPECT_NE(err.find("q417cli: the port stopped answering during the scan; "), std::string::npos)
        << err;
    EXPECT_EQ(err.find("waiting"), std::string::npos) << err;
    ASSERT_TRUE(eventually(
        [&] { return has(statuses(sub, "lab/f"), "failed: the port stopped answering"); }, 10000));
    EXPECT_FALSE(has(statuses(sub, "lab/f"), "waiting: the port went away"));
    expectComplete(folder + "/run.csv");
    // The replugged adapter is not signed on to again.
    replug(folder);
    EXPECT_EQ(sim().state().hostOpens, 1u);
}

}  // namespace
}  // namespace labtest
