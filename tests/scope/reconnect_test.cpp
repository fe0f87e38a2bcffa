// The window across its USB-serial adapter pulled out and plugged back in:
// the virtual instrument's pty vanishes while its timer runs on, a new one
// comes up, and the link the scope was given is pointed at it. The scan goes
// on into the same run: the records of both stretches at their slots, the
// outage a gap of its length counted as lost, the status line telling what
// goes on; and a Stop or the window's closing ends the wait cleanly.
//
// The test owns the link: while the adapter is off it points at a node that
// is gone for good, so that a scope waiting on it never opens a pty that
// another test's instrument took meanwhile.
#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "delivered_records.h"
#include "scope_fixture.h"

namespace scope_test {
namespace {

namespace fs = std::filesystem;
using q417scope::InstrumentConnection;
using q417sim::TracePacket;

constexpr double kInterval = 0.05;

using Delivered = q417test::DeliveredRecord;
using q417test::delivered_records;

int64_t event_us(const std::vector<TracePacket>& trace, const char* kind) {
    for (const TracePacket& p : trace)
        if (p.dir == TracePacket::Dir::Event && p.kind == kind) return p.firstUs;
    return -1;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ScopeReconnectTest : public ScopeWindowTest {
  protected:
    // An instrument whose channel 0 ramps slowly, so that every record's
    // count tells which one it is, scanned by the window through the link.
    void startScan() {
        q417sim::SimOptions sim;
        sim.signals[0] = q417sim::SignalSource::ramp(0.0, 4000.0, 30.0);
        startSim(sim);
        link_ = dir_.filePath(QStringLiteral("adapter")).toStdString();
        fs::create_symlink(sim_->slavePath(), link_);
        openWindow();
        q417scope::ScopeOptions o = options(0);
        o.port = link_;
        o.interval = kInterval;
        std::string error;
        ASSERT_TRUE(window_->runFromOptions(o, &error)) << error;
        ASSERT_TRUE(waitFor([&] { return runRecords() >= 20; }));
    }
    // The link, a new link renamed over it, now leads to target.
    void repoint(const std::string& target) {
        const std::string fresh = link_ + ".new";
        fs::create_symlink(target, fresh);
        fs::rename(fresh, link_);
    }
    // The adapter off the bus; the window waits for it.
    void unplug() {
        repoint(dir_.filePath(QStringLiteral("vanished-node")).toStdString());
        ASSERT_TRUE(sim_->unplug());
        ASSERT_TRUE(
            waitFor([&] { return state() == InstrumentConnection::State::kWaitingForPort; }));
    }
    void replug() {
        ASSERT_TRUE(sim_->replug());
        repoint(sim_->slavePath());
    }
    InstrumentConnection::State state() { return window_->connection().state(); }
    bool statusHas(const QString& text) { return window_->statusText().contains(text); }
    void clickStop() {
        auto* stop = window_->findChild<QPushButton*>(QStringLiteral("stop"));
        ASSERT_NE(stop, nullptr);
        ASSERT_TRUE(stop->isEnabled());
        QTest::mouseClick(stop, Qt::LeftButton);
    }

    std::string link_;
};

TEST_F(ScopeReconnectTest, TheScanGoesOnIntoTheSameRunWithTheOutageAsAGap) {
    startScan();
    const std::string recording = dir_.filePath(QStringLiteral("run.csv")).toStdString();
    std::string error;
    ASSERT_TRUE(window_->recordTo(recording, &error)) << error;
    QSignalSpy back(&window_->connection(), &InstrumentConnection::portBack);
    const std::string firstNode = sim_->slavePath();

    const uint64_t sent = sim_->state().recordsSent;
    unplug();
    const size_t before = runRecords();
    EXPECT_TRUE(window_->statusIsError());
    EXPECT_TRUE(statusHas(QStringLiteral("the port went away: COM1 (%1 -> %2) after %3 records, ")
                              .arg(QString::fromStdString(link_), QString::fromStdString(firstNode))
                              .arg(before)))
        << window_->statusText().toStdString();
    EXPECT_TRUE(statusHas(QStringLiteral("; waiting for it to come back at %1 (Stop ends the wait)")
                              .arg(QString::fromStdString(link_))))
        << window_->statusText().toStdString();
    // 2 s of the instrument's time with the adapter off the bus.
    ASSERT_TRUE(waitFor([&] { return sim_->state().recordsSent >= sent + 40; }, 30000));
    EXPECT_EQ(runRecords(), before);
    EXPECT_EQ(state(), InstrumentConnection::State::kWaitingForPort);

    replug();
    ASSERT_NE(sim_->slavePath(), firstNode);
    ASSERT_TRUE(waitFor([&] { return back.size() == 1; }, 30000))
        << window_->statusText().toStdString();
    EXPECT_EQ(state(), InstrumentConnection::State::kScanning);
    EXPECT_FALSE(window_->statusIsError());
    EXPECT_TRUE(statusHas(
        QStringLiteral("COM1 is back online (%1 -> %2): the scan goes on at "
                       "index ")
            .arg(QString::fromStdString(link_), QString::fromStdString(sim_->slavePath()))))
        << window_->statusText().toStdString();
    ASSERT_TRUE(waitFor([&] { return runRecords() >= before + 20; }));
    clickStop();
    ASSERT_TRUE(waitFor([&] { return state() == InstrumentConnection::State::kSignedOn; }));
    EXPECT_TRUE(statusHas(QStringLiteral("stopped after %1 records").arg(runRecords())))
        << window_->statusText().toStdString();

    // Both stretches in one run, each record at its slot, one gap between
    // them where the scan went on.
    const auto& h = window_->history();
    const size_t first = window_->runStart() + before;  // the first record after the outage
    ASSERT_LT(first, h.size());
    for (size_t i = window_->runStart() + 1; i < h.size(); ++i) {
        ASSERT_GT(h.slot(i), h.slot(i - 1)) << "record " << i;
    }
    const int64_t resumedAt = back.at(0).at(1).toLongLong();
    EXPECT_EQ(h.slot(first) - window_->runBase(), resumedAt);
    const int64_t gapSlots = h.slot(first) - h.slot(first - 1);
    EXPECT_NEAR(back.at(0).at(2).toDouble(), static_cast<double>(gapSlots) * kInterval, 1e-9);

    // Nothing invented: every record is one the instrument delivered, in
    // order; the gap is as long as the time between the records each side
    // of it, which spans the outage.
    const std::vector<TracePacket> trace = sim_->trace();
    const std::vector<Delivered> delivered = delivered_records(trace);
    std::vector<int64_t> arrived;
    size_t k = 0;
    for (size_t i = window_->runStart(); i < h.size(); ++i) {
        while (k < delivered.size() && delivered[k].count != h.count(i)) ++k;
        ASSERT_LT(k, delivered.size())
            << "record " << i << " count " << h.count(i) << " was never delivered";
        arrived.push_back(delivered[k++].hostUs);
    }
    const double gap = static_cast<double>(gapSlots) * kInterval;
    const double between = static_cast<double>(arrived[before] - arrived[before - 1]) / 1e6;
    const double outage =
        static_cast<double>(event_us(trace, "replug") - event_us(trace, "unplug")) / 1e6;
    EXPECT_NEAR(gap, between, kInterval / 2 + 0.2) << "outage " << outage;
    EXPECT_GE(gap + kInterval, outage);
    EXPECT_LT(gap, outage + 15.0);

    // The lost count holds the outage's slots: the slots of the run less
    // its records.
    const int64_t lost = window_->connection().recordsLost();
    EXPECT_EQ(lost,
              h.slot(h.size() - 1) - window_->runBase() + 1 - static_cast<int64_t>(runRecords()));
    EXPECT_GE(lost, gapSlots - 1);
    ASSERT_TRUE(waitFor([&] {
        return window_->findChild<QLabel*>(QStringLiteral("counts"))
            ->text()
            .startsWith(QStringLiteral("%1 records, %2 lost").arg(runRecords()).arg(lost));
    }));

    // The recording holds the same run: one header, the gap in its indexes.
    const std::string csv = read_file(recording);
    EXPECT_EQ(csv.find("index,t_s"), csv.rfind("index,t_s"));
    EXPECT_NE(csv.find("\n" + std::to_string(h.slot(first - 1) - window_->runBase()) + ","),
              std::string::npos);
    EXPECT_NE(csv.find("\n" + std::to_string(resumedAt) + ","), std::string::npos);
    EXPECT_EQ(csv.find("\n" + std::to_string(resumedAt - 1) + ","), std::string::npos);
}

// A Stop, or the window's closing, while the port is waited for: the wait
// ends, the device is left closed, and the adapter plugged back in is not
// signed on to again.
TEST_F(ScopeReconnectTest, AStopOrTheWindowsClosingEndsTheWaitCleanly) {
    for (const bool closeWindow : {false, true}) {
        SCOPED_TRACE(closeWindow ? "closing the window" : "Stop");
        startScan();
        unplug();
        const size_t kept = runRecords();
        if (closeWindow) {
            window_->close();
            EXPECT_EQ(state(), InstrumentConnection::State::kIdle);
        } else {
            clickStop();
            ASSERT_TRUE(waitFor([&] { return state() == InstrumentConnection::State::kIdle; }));
            EXPECT_FALSE(window_->statusIsError());
            EXPECT_TRUE(statusHas(QStringLiteral("stopped after %1 records").arg(kept)))
                << window_->statusText().toStdString();
            auto* connect = window_->findChild<QPushButton*>(QStringLiteral("connect"));
            EXPECT_TRUE(connect->isEnabled());
        }
        EXPECT_EQ(runRecords(), kept);
        // The wait is over (its worker joined): nothing opens the new node.
        replug();
        QCoreApplication::processEvents();
        EXPECT_EQ(sim_->state().hostOpens, 1u);
        window_.reset();
        sim_.reset();
        fs::remove(link_);
    }
}

}  // namespace
}  // namespace scope_test
