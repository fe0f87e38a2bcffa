// The window against the virtual instrument: what the chart draws, the
// statistics and the spectrum of known signals, the recording beside
// q417cli's, and a scan that goes through pause, zoom, a channel change and
// the port's loss.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QWheelEvent>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "plot_view.h"
#include "scope_fixture.h"
#include "strip_chart.h"

namespace scope_test {
namespace {

// Plays known signals from a simulated instrument into a real window and compares what comes out
// with figures worked out from the signal or from the window's own history. A test that calls
// run() gets control back when the scan has ended or failed, so it can read the results at once.
// One that calls runFromOptions() with options(0) gets control back while records still arrive,
// and has to wait with waitFor() before each check. The history can hold more than one run, so
// runStart() and runRecords() mark out the current one. Tests that loop over cases drop the window
// before the instrument and build both anew.
const QRgb kTraceColor = qRgb(0, 0, 200);

// All figures are in millivolts, while the window gives its spread in microvolts; the tests
// multiply by 1000 to compare.
struct Reference {
    double mean = 0, lo = 0, hi = 0, stdMv = 0;
};

// The figures of the run's records, summed here.
Reference reference_of(const q417scope::TraceHistory& h, size_t first) {
    Reference r;
    // first has to lie below h.size(): n is the divisor of both means, and the unsigned difference
    // would wrap round for a larger first.
    const size_t n = h.size() - first;
    long double sum = 0;
    // The extremes start from a real record, not from the zeros of the struct, or a run that stays
    // near 1234 mV would report a minimum of 0.
    r.lo = r.hi = h.millivolts(first);
    for (size_t i = first; i < h.size(); ++i) {
        sum += h.millivolts(i);
        r.lo = std::min(r.lo, h.millivolts(i));
        r.hi = std::max(r.hi, h.millivolts(i));
    }
    r.mean = static_cast<double>(sum / n);
    // A second pass sums the squares about the finished mean. The divisor is n, not n - 1: with
    // 180 records and 500 uV of noise the two differ by about 1.4 uV, far more than the 1e-6 uV
    // the comparison allows.
    long double sq = 0;
    for (size_t i = first; i < h.size(); ++i) {
        sq += (h.millivolts(i) - r.mean) * (h.millivolts(i) - r.mean);
    }
    r.stdMv = std::sqrt(static_cast<double>(sq / n));
    return r;
}

// The rows of a CSV recording without its '#' metadata lines.
std::vector<std::string> rows_of(const std::string& path) {
    std::vector<std::string> rows;
    std::ifstream in(path);
    // The column header does not begin with '#', so it stays as row 0 and n records give n + 1
    // rows. A file that cannot be opened gives no rows, which the callers' size checks catch.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') rows.push_back(line);
    }
    return rows;
}

TEST_F(ScopeWindowTest, TheChartDrawsTheSineWhereItsRecordsPutIt) {
    struct Case {
        int width;   // 0: the window's; narrower than the records: one stroke per column
        bool fixed;  // a fixed range of 1000 .. 4000 mV set in the window, else autoscale
    };
    for (const Case& c : {Case{0, false}, Case{260, false}, Case{0, true}}) {
        const int width = c.width;
        SCOPED_TRACE(width + (c.fixed ? 1 : 0));
        q417sim::SimOptions sim;
        sim.signals[0] = q417sim::SignalSource::sine(1000.0, 0.5, 2500.0);
        startSim(sim);
        openWindow();
        if (width > 0) window_->chart()->setFixedWidth(width);
        if (c.fixed) {
            window_->findChild<QCheckBox*>(QStringLiteral("autoscale"))->setChecked(false);
            window_->findChild<QDoubleSpinBox*>(QStringLiteral("fixedMin"))->setValue(1000.0);
            window_->findChild<QDoubleSpinBox*>(QStringLiteral("fixedMax"))->setValue(4000.0);
        }
        ASSERT_EQ(run(options(4.0)), 0) << lastError_.toStdString();
        q417scope::StripChart* chart = window_->chart();
        chart->setView(0, 4.0);
        const QImage image = chart->grab().toImage();
        const QRect plot = chart->plotRect();
        const size_t n = window_->history().size();
        expectRunOfSlots(240);
        if (width > 0) {
            ASSERT_LT(plot.width(), static_cast<int>(n));
        } else {
            ASSERT_GT(plot.width(), static_cast<int>(n));
        }

        // The trace's highest and lowest pixels: where 3500 and 1500 mV lie.
        int top = image.height(), bottom = -1;
        std::vector<int> columnTop(image.width(), image.height());
        for (int x = plot.left(); x <= plot.right(); ++x) {
            for (int y = plot.top(); y <= plot.bottom(); ++y) {
                if (image.pixel(x, y) != kTraceColor) continue;
                columnTop[x] = std::min(columnTop[x], y);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
        if (c.fixed) {
            EXPECT_EQ(chart->yLo(), 1000.0);
            EXPECT_EQ(chart->yHi(), 4000.0);
            // 3500 mV a sixth of the height below the top.
            EXPECT_NEAR(chart->yForMv(3500.0), plot.top() + (plot.height() - 1) / 6.0, 1e-9);
        }
        EXPECT_NEAR(top, chart->yForMv(3500.0), 2.0);
        EXPECT_NEAR(bottom, chart->yForMv(1500.0), 2.0);
        // Each crest of the records is drawn at its own time, at the top.
        int crests = 0;
        const auto& h = window_->history();
        for (size_t i = 1; i + 1 < n; ++i) {
            if (h.millivolts(i) < 3499.0 || h.millivolts(i) < h.millivolts(i - 1) ||
                h.millivolts(i) < h.millivolts(i + 1)) {
                continue;
            }
            ++crests;
            const int x = static_cast<int>(
                std::lround(chart->xForTime(static_cast<double>(h.slot(i)) * chart->interval())));
            int best = image.height();
            for (int dx = -1; dx <= 1; ++dx) {
                if (x + dx >= plot.left() && x + dx <= plot.right()) {
                    best = std::min(best, columnTop[x + dx]);
                }
            }
            EXPECT_NEAR(best, chart->yForMv(3500.0), 2.0) << "crest at record " << i;
        }
        EXPECT_EQ(crests, 2);  // 4 s of a 0.5 Hz sine
        window_.reset();
        sim_.reset();
    }
}

// The noise is kept apart from the source because the test adds it to the signal and also chooses
// its checks by it.
struct StatsCase {
    const char* name;
    q417sim::SignalSource source;
    double noiseMv;
};

TEST_F(ScopeWindowTest, StatisticsOfTheRunMatchTheSumsOfItsRecords) {
    const std::vector<StatsCase> cases = {
        {"constant", q417sim::SignalSource::constant(1234.0), 0.0},
        {"noise", q417sim::SignalSource::constant(1234.0), 0.5},
        {"ramp", q417sim::SignalSource::ramp(0.0, 5000.0, 1.0), 0.0},
    };
    for (const StatsCase& c : cases) {
        SCOPED_TRACE(c.name);
        q417sim::SimOptions sim;
        sim.signals[0] = c.source;
        sim.signals[0].noiseMv = c.noiseMv;
        startSim(sim);
        openWindow();
        q417scope::ScopeOptions o = options(3.0);
        o.stats = true;
        ASSERT_EQ(run(o), 0) << lastError_.toStdString();
        const Reference r = reference_of(window_->history(), window_->runStart());
        const q417scope::ScanStatistics s = window_->runStatistics();
        const double fs = window_->fullScaleMv();
        EXPECT_NEAR(fs, 6000.0, 1.0);  // the calibration span of the instrument
        EXPECT_EQ(s.count, static_cast<long>(runRecords()));
        expectRunOfSlots(180);
        EXPECT_NEAR(s.meanMv, r.mean, 1e-9);
        EXPECT_EQ(s.minMv, r.lo);
        EXPECT_EQ(s.maxMv, r.hi);
        EXPECT_NEAR(s.stdUv, r.stdMv * 1000, 1e-6);
        EXPECT_NEAR(s.ppUv, (r.hi - r.lo) * 1000, 1e-6);
        // The JSON line carries the same figures.
        const QJsonObject json = QJsonDocument::fromJson(lastJson_.toUtf8()).object();
        EXPECT_EQ(json.value(QStringLiteral("count")).toInt(), s.count);
        EXPECT_NEAR(json.value(QStringLiteral("mean_mv")).toDouble(), r.mean, 1e-5);
        EXPECT_NEAR(json.value(QStringLiteral("std_uv")).toDouble(), r.stdMv * 1000,
                    1e-3 + 1e-8 * r.stdMv * 1000);
        EXPECT_NEAR(json.value(QStringLiteral("full_scale_mv")).toDouble(), fs, 1e-3);
        if (c.noiseMv > 0) {
            // Known noise: its rms and the resolutions it leaves.
            EXPECT_NEAR(s.stdUv, c.noiseMv * 1000, 0.15 * c.noiseMv * 1000);
            EXPECT_NEAR(s.effectiveBits, std::log2(fs / c.noiseMv), 0.25);
            EXPECT_NEAR(s.effectiveBits, std::log2(fs / r.stdMv), 1e-9);
            EXPECT_NEAR(s.noiseFreeBits, std::log2(fs / (r.hi - r.lo)), 1e-9);
            EXPECT_NEAR(json.value(QStringLiteral("effective_bits")).toDouble(), s.effectiveBits,
                        1e-6);
            EXPECT_LT(s.noiseFreeBits, s.effectiveBits - 2.0);
            EXPECT_NEAR(s.meanMv, 1234.0, 0.2);
        } else if (c.source.kind == q417sim::SignalSource::Kind::Constant) {
            EXPECT_NEAR(s.meanMv, 1234.0, 0.01);
            EXPECT_LT(s.ppUv, 2.0);  // a count or two of rounding
        } else {
            // Three periods of 60 records, a step of 5000 / 60 mV.
            const double step = 5000.0 / 60;
            EXPECT_LT(s.minMv, step + 1);
            EXPECT_GT(s.maxMv, 5000.0 - step - 1);
            EXPECT_NEAR(s.meanMv, 2500.0, step);
            EXPECT_NEAR(s.stdUv, 5000.0 / std::sqrt(12.0) * 1000,
                        0.05 * 5000.0 / std::sqrt(12.0) * 1000);
        }
        window_.reset();
        sim_.reset();
    }
}

TEST_F(ScopeWindowTest, TwoByteReadingsGiveTheSameMillivolts) {
    // 16-bit counts: 5000 mV at half the range.
    q417sim::SimOptions sim;
    sim.wordSize = 2;
    sim.countsPerMv = 32768.0 / 5000.0;
    sim.signals[0] = q417sim::SignalSource::constant(1234.0);
    startSim(sim);
    openWindow();
    q417scope::ScopeOptions o = options(1.0);
    o.wordSize = 2;
    ASSERT_EQ(run(o), 0) << lastError_.toStdString();
    const q417scope::ScanStatistics s = window_->runStatistics();
    EXPECT_EQ(s.count, static_cast<long>(runRecords()));
    expectRunOfSlots(60);
    EXPECT_NEAR(s.meanMv, 1234.0, 5000.0 / 32768.0);
    EXPECT_NEAR(window_->history().count(window_->runStart()),
                std::lround(100 + 1234.0 * sim.countsPerMv), 1);
}

TEST_F(ScopeWindowTest, TheSpectrumPeaksAtTheSineFrequency) {
    for (double hz : {5.0, 12.0}) {
        SCOPED_TRACE(hz);
        q417sim::SimOptions sim;
        sim.signals[0] = q417sim::SignalSource::sine(200.0, hz, 2500.0);
        startSim(sim);
        openWindow();
        ASSERT_EQ(run(options(4.0)), 0) << lastError_.toStdString();
        window_->analyse();
        const q417scope::PlotView* spectrum = window_->spectrumView();
        expectRunOfSlots(240);
        // Of the newest stretch without a gap: on a clean line all 240.
        size_t first = 0, last = 0;
        window_->spectrumRecords(&first, &last);
        EXPECT_EQ(last, window_->history().size());
        EXPECT_EQ(first, window_->history().stretchStart(0, last));
        ASSERT_GT(last - first, 120u);
        const std::vector<double>& m = spectrum->series();
        ASSERT_EQ(m.size(), (last - first) / 2 + 1);
        const size_t peak =
            static_cast<size_t>(std::max_element(m.begin() + 1, m.end()) - m.begin());
        EXPECT_NEAR(peak * spectrum->dx(), hz, spectrum->dx());
        EXPECT_NEAR(m[peak], 200.0, 40.0);
        // Half the scan rate (less half a step for an odd number of records).
        EXPECT_NEAR(spectrum->dx() * (m.size() - 1), 30.0, spectrum->dx() / 2 + 1e-6);
        window_.reset();
        sim_.reset();
    }
}

TEST_F(ScopeWindowTest, TheRecordingHoldsTheRowsQ417cliWrites) {
    // Two instruments alike, noise from the same seed: the same readings.
    q417sim::SimOptions sim;
    sim.signals[0] = q417sim::SignalSource::constant(1000.0);
    sim.signals[0].noiseMv = 0.3;
    // The command-line program gets an instrument of its own. On a shared one it would read a
    // later stretch of the noise, and the rows could not match.
    q417sim::VirtualInstrument cliSim(sim);
    ASSERT_TRUE(cliSim.start());
    startSim(sim);
    openWindow();
    const std::string ours = dir_.filePath(QStringLiteral("scope.csv")).toStdString();
    const std::string theirs = dir_.filePath(QStringLiteral("cli.csv")).toStdString();
    q417scope::ScopeOptions o = options(1.0);
    o.record = ours;
    ASSERT_EQ(run(o), 0) << lastError_.toStdString();

    clitest::ChildProcess cli;
    clitest::Spawn spawn;
    // The interval is 1/60 s, the rate at which the window scans in these tests, so one second
    // gives 60 records on both sides.
    spawn.argv = {Q417CLI_PATH,
                  "--port",
                  cliSim.slavePath(),
                  "--interval",
                  "0.016666666666666666",
                  "scan",
                  "--time",
                  "1",
                  "-o",
                  theirs};
    spawn.stderrFile = dir_.filePath(QStringLiteral("cli.err")).toStdString();
    ASSERT_TRUE(cli.start(spawn));
    ASSERT_EQ(cli.wait(30000), 0) << clitest::read_file(spawn.stderrFile);

    const std::vector<std::string> a = rows_of(ours), b = rows_of(theirs);
    // The size is checked first, since two empty recordings would compare equal.
    ASSERT_EQ(a.size(), 61u);  // the header and 60 records
    // The rows are compared as text, so the header and the number formats have to agree as well as
    // the readings.
    EXPECT_EQ(a, b);
    // The metadata lines name the same things in the same order.
    std::ifstream in(ours);
    std::string line;
    // Only the part before the first colon is kept, because values such as the start time and the
    // port change from run to run.
    std::vector<std::string> keys;
    while (std::getline(in, line) && line[0] == '#') keys.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(keys,
              (std::vector<std::string>{"# program", "# start", "# port", "# device", "# line_rate",
                                        "# interval_s", "# scan_channel", "# instrument_version"}));
}

TEST_F(ScopeWindowTest, TheScanGoesOnThroughPauseZoomDragAndThePortGoingAway) {
    q417sim::SimOptions sim;
    sim.signals[0] = q417sim::SignalSource::sine(500.0, 1.0, 2000.0);
    startSim(sim);
    // Through a link that goes with the adapter: a port waited for never
    // leads to a pty another instrument took meanwhile.
    const std::string link = dir_.filePath(QStringLiteral("instrument")).toStdString();
    ASSERT_TRUE(sim_->createLink(link));
    openWindow();
    q417scope::ScopeOptions o = options(0);
    o.port = link;
    std::string error;
    ASSERT_TRUE(window_->runFromOptions(o, &error)) << error;
    q417scope::StripChart* chart = window_->chart();
    ASSERT_TRUE(waitFor([&] { return runRecords() > 30; }));
    EXPECT_TRUE(window_->connection().waitsOnPort());  // sleeps on GetPortHandle's descriptor

    // Paused: the view stands still while the records keep coming.
    auto* pause = window_->findChild<QPushButton*>(QStringLiteral("pause"));
    QTest::mouseClick(pause, Qt::LeftButton);
    ASSERT_FALSE(chart->following());
    const double start = chart->viewStart();
    const size_t before = runRecords();
    ASSERT_TRUE(waitFor([&] { return runRecords() > before + 30; }));
    EXPECT_EQ(chart->viewStart(), start);

    // The wheel zooms the time axis about the mouse; a drag moves it.
    const double span = chart->viewSpan();
    const QPointF at(chart->plotRect().center());
    QWheelEvent wheel(at, chart->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(chart, &wheel);
    EXPECT_NEAR(chart->viewSpan(), span * 0.8, 1e-9);
    const double zoomedStart = chart->viewStart();
    const QPointF from(chart->plotRect().center()), to = from + QPointF(100, 0);
    QTest::mousePress(chart, Qt::LeftButton, Qt::NoModifier, from.toPoint());
    QMouseEvent drag(QEvent::MouseMove, to, chart->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(chart, &drag);
    QTest::mouseRelease(chart, Qt::LeftButton, Qt::NoModifier, to.toPoint());
    // Dragged to the right: earlier times come into view.
    EXPECT_NEAR(zoomedStart - chart->viewStart(), 100.0 / chart->plotRect().width() * span * 0.8,
                1e-6);
    // The cursor reads the record under the mouse.
    const QPoint over(static_cast<int>(chart->xForTime(0.5)), chart->plotRect().center().y());
    QTest::mouseMove(chart, over);
    const size_t index =
        static_cast<size_t>(std::lround(chart->timeForX(over.x()) / chart->interval()));
    EXPECT_TRUE(chart->cursorText().contains(QString::number(window_->history().count(index))))
        << chart->cursorText().toStdString();

    // Resumed: it follows the newest record again.
    QTest::mouseClick(pause, Qt::LeftButton);
    EXPECT_TRUE(chart->following());
    ASSERT_TRUE(waitFor([&] { return runRecords() > before + 60; }));
    // The lost count is the library's, and agrees with the slots the
    // records hold: the slots so far less the records. (On a clean line it
    // is 0 but where the instrument itself, starved of time on a loaded
    // machine, sent a record in pieces.)
    const auto& h = window_->history();
    EXPECT_EQ(window_->connection().recordsLost(),
              h.slot(h.size() - 1) - window_->runBase() + 1 - static_cast<int64_t>(runRecords()));

    // The port vanishes: the loss is shown, the port is waited for and the
    // window works meanwhile.
    sim_->hangUp();
    ASSERT_TRUE(waitFor([&] {
        return window_->connection().state() ==
               q417scope::InstrumentConnection::State::kWaitingForPort;
    }));
    EXPECT_TRUE(window_->statusIsError());
    EXPECT_TRUE(window_->statusText().contains(QStringLiteral("the port went away")))
        << window_->statusText().toStdString();
    const size_t kept = runRecords();
    chart->zoomBy(0.5, 1.0);
    window_->analyse();
    EXPECT_EQ(window_->statistics().count > 0, true);
    EXPECT_EQ(runRecords(), kept);

    // Back again, behind the same link: the scan goes on by itself.
    ASSERT_TRUE(sim_->replug());
    ASSERT_TRUE(waitFor(
        [&] {
            return window_->connection().state() ==
                       q417scope::InstrumentConnection::State::kScanning &&
                   runRecords() > kept + 10;
        },
        30000));
    EXPECT_TRUE(window_->statusText().contains(QStringLiteral("is back online")))
        << window_->statusText().toStdString();
    EXPECT_FALSE(window_->statusIsError());
}

TEST_F(ScopeWindowTest, AChannelChangeRestartsTheScanOnTheNewChannel) {
    q417sim::SimOptions sim;
    sim.signals[0] = q417sim::SignalSource::constant(1000.0);
    startSim(sim);
    openWindow();
    std::string error;
    ASSERT_TRUE(window_->runFromOptions(options(0), &error)) << error;
    ASSERT_TRUE(waitFor([&] { return runRecords() > 10; }));
    EXPECT_NEAR(window_->history().millivolts(window_->history().size() - 1), 1000.0, 0.1);
    auto* channel = window_->findChild<QComboBox*>(QStringLiteral("channel"));
    channel->setCurrentIndex(channel->findText(QStringLiteral("6")));  // the reference
    ASSERT_TRUE(waitFor([&] {
        const auto& h = window_->history();
        return window_->connection().state() == q417scope::InstrumentConnection::State::kScanning &&
               runRecords() > 10 && std::fabs(h.millivolts(h.size() - 1) - 5000.0) < 0.1;
    }));
    EXPECT_EQ(sim_->state().channel, 6);
    // The new run holds only readings of the new channel.
    for (size_t i = window_->runStart(); i < window_->history().size(); ++i) {
        ASSERT_NEAR(window_->history().millivolts(i), 5000.0, 0.1) << i;
    }
    QTest::mouseClick(window_->findChild<QPushButton*>(QStringLiteral("stop")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
        return window_->connection().state() == q417scope::InstrumentConnection::State::kSignedOn;
    }));
    EXPECT_FALSE(sim_->state().scanning);
    EXPECT_FALSE(window_->statusIsError());
}

TEST_F(ScopeWindowTest, ARecordingBegunDuringTheScanHoldsTheWholeRunAndTheChartExports) {
    q417sim::SimOptions sim;
    sim.signals[0] = q417sim::SignalSource::ramp(0.0, 1000.0, 1.0);
    startSim(sim);
    openWindow();
    const std::string csv = dir_.filePath(QStringLiteral("late.csv")).toStdString();
    std::string error;
    EXPECT_FALSE(window_->recordTo(csv, &error));  // no scan yet
    ASSERT_TRUE(window_->runFromOptions(options(0), &error)) << error;
    ASSERT_TRUE(waitFor([&] { return runRecords() > 30; }));
    ASSERT_TRUE(window_->recordTo(csv, &error)) << error;
    const size_t begun = runRecords();
    ASSERT_TRUE(waitFor([&] { return runRecords() > begun + 30; }));
    window_->connection().stop();
    ASSERT_TRUE(waitFor([&] {
        return window_->connection().state() == q417scope::InstrumentConnection::State::kSignedOn;
    }));
    const std::vector<std::string> rows = rows_of(csv);
    const auto& h = window_->history();
    ASSERT_EQ(rows.size(), 1 + runRecords());
    for (size_t i = 0; i < runRecords(); ++i) {
        long index = -1, count = -1;
        double t = 0, mv = 0;
        ASSERT_EQ(std::sscanf(rows[i + 1].c_str(), "%ld,%lf,%ld,%lf", &index, &t, &count, &mv), 4);
        EXPECT_EQ(index, static_cast<long>(i));
        EXPECT_EQ(count, h.count(window_->runStart() + i)) << i;
    }
    const QString png = dir_.filePath(QStringLiteral("chart.png"));
    ASSERT_TRUE(window_->exportChart(png));
    const QImage image(png);
    EXPECT_EQ(image.size(), window_->chart()->size());
    EXPECT_FALSE(window_->exportChart(QStringLiteral("/nonexistent/folder/chart.png")));
}

TEST_F(ScopeWindowTest, AnOverflowOfTheReceiveQueueIsShown) {
    startSim();
    openWindow();
    q417scope::ScopeOptions o = options(0);
    // Room for the second of records that comes during the start and for
    // about two seconds more.
    o.queueSize = 600;
    std::string error;
    ASSERT_TRUE(window_->runFromOptions(o, &error)) << error;
    ASSERT_TRUE(waitFor([&] { return runRecords() > 5; }));
    // The window stalls once, as a busy machine can make it: until the
    // instrument has sent more records than the small queue holds.
    bool stalled = false;
    QObject::connect(&window_->connection(), &q417scope::InstrumentConnection::recordArrived,
                     window_.get(), [&] {
                         if (stalled) return;
                         stalled = true;
                         const uint64_t from = sim_->state().recordsSent;
                         const uint64_t beyond = static_cast<uint64_t>(o.queueSize) / 3 + 30;
                         EXPECT_TRUE(sim_->waitUntil(
                             [&] { return sim_->state().recordsSent >= from + beyond; }, 10000));
                     });
    ASSERT_TRUE(waitFor([&] { return stalled; })) << window_->statusText().toStdString();
    ASSERT_TRUE(waitFor([&] {
        return window_->connection().state() == q417scope::InstrumentConnection::State::kSignedOn;
    })) << window_->statusText().toStdString()
        << " " << runRecords();
    EXPECT_TRUE(window_->statusIsError());
    EXPECT_TRUE(window_->statusText().contains(QStringLiteral("receive queue overflowed")))
        << window_->statusText().toStdString();
    EXPECT_FALSE(sim_->state().scanning);
    EXPECT_TRUE(window_->findChild<QPushButton*>(QStringLiteral("connect"))->isEnabled());
}

TEST_F(ScopeWindowTest, StopWinsOverAnInstrumentThatNeverPauses) {
    // Records back to back at the line's pace: the queue never runs empty.
    q417sim::SimOptions sim;
    sim.signals[0] = q417sim::SignalSource::constant(1250.0);
    sim.faults.floodScan = true;
    startSim(sim);
    openWindow();
    std::string error;
    ASSERT_TRUE(window_->runFromOptions(options(0), &error)) << error;
    ASSERT_TRUE(waitFor([&] { return runRecords() > 300; })) << window_->statusText().toStdString();
    ASSERT_TRUE(sim_->state().scanning);
    const int64_t clickedUs = q417sim::VirtualInstrument::nowUs();
    QTest::mouseClick(window_->findChild<QPushButton*>(QStringLiteral("stop")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
        return window_->connection().state() == q417scope::InstrumentConnection::State::kSignedOn;
    })) << window_->statusText().toStdString();
    EXPECT_FALSE(sim_->state().scanning);
    int64_t stopUs = -1;
    for (const auto& p : sim_->trace()) {
        const bool stop = p.dir == q417sim::TracePacket::Dir::HostToSim && p.kind == "scan-stop" &&
                          p.firstUs > clickedUs;
        if (stop && stopUs < 0) stopUs = p.firstUs;  // the first one after it
    }
    ASSERT_GT(stopUs, clickedUs);
    EXPECT_LT(stopUs - clickedUs, 3000000)
        << "the stop went out " << (stopUs - clickedUs) / 1000 << " ms after the click";
    EXPECT_FALSE(window_->statusIsError()) << window_->statusText().toStdString();
    EXPECT_TRUE(window_->statusText().startsWith(QStringLiteral("stopped after")))
        << window_->statusText().toStdString();
    for (size_t i = window_->runStart(); i < window_->history().size(); ++i)
        ASSERT_NEAR(window_->history().millivolts(i), 1250.0, 0.01) << i;
}

TEST_F(ScopeWindowTest, AFailedSignOnShowsTheLibrarysReasonAndTheHint) {
    struct Case {
        const char* name;
        bool silent;
        const char* reason;
        const char* hint;
    };
    for (const Case& c : {Case{"missing", false, "open /nonexistent/q417tty", "hint: "},
                          Case{"silent", true, "sync", "hint: no proper answer"}}) {
        SCOPED_TRACE(c.name);
        q417sim::SimOptions sim;
        sim.faults.silent = c.silent;
        startSim(sim);
        openWindow();
        q417scope::ScopeOptions o = options(1.0);
        if (!c.silent) o.port = "/nonexistent/q417tty";
        // The window goes on while the sign-on waits on the line.
        int ticks = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            if (window_->connection().busy()) ++ticks;
        });
        tick.start(20);
        EXPECT_EQ(run(o, 90000), 1);
        if (c.silent) {
            EXPECT_GT(ticks, 10);
        }
        EXPECT_TRUE(window_->statusIsError());
        EXPECT_TRUE(window_->statusText().contains(QString::fromLatin1(c.reason)))
            << window_->statusText().toStdString();
        EXPECT_TRUE(window_->statusText().contains(QString::fromLatin1(c.hint)))
            << window_->statusText().toStdString();
        EXPECT_EQ(lastError_, window_->statusText());
        window_.reset();
        sim_.reset();
    }
}

}  // namespace
}  // namespace scope_test
