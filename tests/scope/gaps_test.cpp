// The window on a line that loses records: records cut short on their way
// (the virtual instrument sends only their first byte, which the library
// drops) leave their slots empty. Each record is drawn at its slot's time as
// the instrument's trace numbers it, whatever its clock's error; nothing is
// stroked across a gap; the lost count shown is the library's; the
// spectrum is of the newest stretch without a gap.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <map>

#include "plot_view.h"
#include "scope_fixture.h"
#include "strip_chart.h"

namespace scope_test {
namespace {

using q417sim::TracePacket;

const QRgb kTraceColor = qRgb(0, 0, 200);
const QRgb kGapColor = qRgb(230, 120, 0);
// Long against the four silences a record split on its way may have in it
// (about 12 ms at 9600 baud), so that a record's first byte alone is never
// joined to the next record; and 270 records in 9 s, more than the
// narrowest chart has columns.
constexpr double kInterval = 1.0 / 30;
constexpr double kSeconds = 9.0;

// What the instrument put on the line during the scan, in order: each
// record's count, or -1 for one cut short.
std::vector<int64_t> sent_records(const q417sim::VirtualInstrument& sim) {
    std::vector<int64_t> out;
    for (const TracePacket& p : sim.trace()) {
        if (p.dir != TracePacket::Dir::SimToHost || p.kind.rfind("record", 0) != 0) continue;
        out.push_back(p.bytes.size() == 3 ? p.bytes[0] | (p.bytes[1] << 8) | (p.bytes[2] << 16)
                                          : -1);
    }
    return out;
}

class ScopeGapsTest : public ScopeWindowTest {
  protected:
    // Cuts the record after the one just taken (and perhaps the next) short,
    // every `every` slots from slot 20 up to slot `until`.
    void cutRecords(int64_t every, int64_t until) {
        QObject::connect(&window_->connection(), &q417scope::InstrumentConnection::recordArrived,
                         window_.get(), [this, every, until](qint64 index, int32_t, double) {
                             if (index < nextCut_ || index >= until) return;
                             nextCut_ = index + every;
                             sim_->setCutReply(q417sim::kReplyScanRecord, 1);
                             QTimer::singleShot(40, window_.get(), [this] {
                                 sim_->setCutReply(q417sim::kReplyScanRecord, -1);
                             });
                         });
    }

    // Runs the scan for kSeconds at kInterval; false on a failure.
    bool runLossy(int64_t every, int64_t until) {
        openWindow();
        cutRecords(every, until);
        q417scope::ScopeOptions o = options(kSeconds);
        o.interval = kInterval;
        const int code = run(o);
        EXPECT_EQ(code, 0) << lastError_.toStdString();
        return code == 0;
    }

    // The history's records of the run with a gap before them.
    std::vector<size_t> gapsAfter() const {
        std::vector<size_t> out;
        const auto& h = window_->history();
        for (size_t i = window_->runStart() + 1; i < h.size(); ++i) {
            if (h.slot(i) > h.slot(i - 1) + 1) out.push_back(i);
        }
        return out;
    }

    int64_t nextCut_ = 20;
};

// Whether the image has a pixel of colour within dx columns and dy rows
// of (x, y).
bool pixel_near(const QImage& image, double x, double y, int dx, int dy, QRgb colour) {
    const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
    for (int px = cx - dx; px <= cx + dx; ++px) {
        for (int py = cy - dy; py <= cy + dy; ++py) {
            if (px >= 0 && py >= 0 && px < image.width() && py < image.height() &&
                image.pixel(px, py) == colour) {
                return true;
            }
        }
    }
    return false;
}

TEST_F(ScopeGapsTest, EachRecordIsDrawnAtItsSlotAndNothingIsStrokedAcrossAGap) {
    struct Case {
        const char* name;
        q417sim::Delivery delivery;
        double clockPpm;
    };
    for (const Case& c :
         {Case{"uart, clock fast", q417sim::Delivery::passThrough(), 4000.0},
          Case{"1 ms adapter, clock slow", q417sim::Delivery::latencyTimer(1), -4000.0}}) {
        SCOPED_TRACE(c.name);
        nextCut_ = 20;
        q417sim::SimOptions sim;
        // A slow ramp: every record's count its own.
        sim.signals[0] = q417sim::SignalSource::ramp(0.0, 5000.0, 600.0);
        sim.delivery = c.delivery;
        sim.clockPpm = c.clockPpm;
        startSim(sim);
        ASSERT_TRUE(runLossy(37, 1000));
        const auto& h = window_->history();
        const size_t run0 = window_->runStart();
        ASSERT_GT(runRecords(), 200u);

        // Every reading is a record the instrument sent, at the place the
        // trace gives it; the records cut short are the slots left out.
        const std::vector<int64_t> sent = sent_records(*sim_);
        std::map<int64_t, int64_t> placeOf;
        for (size_t k = 0; k < sent.size(); ++k) {
            if (sent[k] >= 0) placeOf[sent[k]] = static_cast<int64_t>(k);
        }
        for (size_t i = run0; i < h.size(); ++i) {
            const auto it = placeOf.find(h.count(i));
            ASSERT_NE(it, placeOf.end()) << "reading " << i - run0 << " is no record sent";
            EXPECT_EQ(h.slot(i) - window_->runBase(), it->second) << "reading " << i - run0;
        }
        const int64_t lastSlot = h.slot(h.size() - 1) - window_->runBase();
        EXPECT_LT(lastSlot, std::lround(kSeconds / window_->chart()->interval()));
        // The records lost: those sent up to the last one taken that the
        // window does not hold. Every one cut short is among them (and on a
        // loaded machine perhaps one the instrument, starved of time, sent
        // in pieces).
        std::vector<bool> held(static_cast<size_t>(lastSlot) + 1, false);
        for (size_t i = run0; i < h.size(); ++i) {
            held[static_cast<size_t>(h.slot(i) - window_->runBase())] = true;
        }
        int64_t cut = 0, lost = 0;
        for (int64_t k = 0; k <= lastSlot; ++k) {
            cut += sent[static_cast<size_t>(k)] < 0 ? 1 : 0;
            lost += held[static_cast<size_t>(k)] ? 0 : 1;
        }
        ASSERT_GE(cut, 4);
        EXPECT_GE(lost, cut);
        EXPECT_EQ(lastSlot + 1 - static_cast<int64_t>(runRecords()), lost);

        // The lost count shown is the library's, and the records it knows
        // lost are the ones that never came.
        EXPECT_EQ(window_->connection().recordsLost(), lost);
        auto* counts = window_->findChild<QLabel*>(QStringLiteral("counts"));
        const QString shown = QStringLiteral("%1 records, %2 lost").arg(runRecords()).arg(lost);
        EXPECT_TRUE(waitFor([&] { return counts->text() == shown; }))
            << counts->text().toStdString();

        // Close up to a gap: the records beside it at their slots' times,
        // nothing drawn between them, the gap marked at the foot.
        q417scope::StripChart* chart = window_->chart();
        const double iv = chart->interval();
        const std::vector<size_t> gaps = gapsAfter();
        int64_t missing = 0;
        for (size_t g : gaps) missing += h.slot(g) - h.slot(g - 1) - 1;
        EXPECT_EQ(missing, lost);
        ASSERT_FALSE(gaps.empty());
        const size_t b = gaps[gaps.size() / 2], a = b - 1;
        chart->setView((static_cast<double>(h.slot(a)) - 4) * iv,
                       static_cast<double>(h.slot(b) - h.slot(a) + 8) * iv);
        QImage image = chart->grab().toImage();
        QRect plot = chart->plotRect();
        for (size_t j = a - 3; j <= b + 3 && j < h.size(); ++j) {
            EXPECT_TRUE(pixel_near(image, chart->xForTime(static_cast<double>(h.slot(j)) * iv),
                                   chart->yForMv(h.millivolts(j)), 1, 2, kTraceColor))
                << "record " << j - run0 << " is not drawn at its slot " << h.slot(j);
        }
        const double xa = chart->xForTime(static_cast<double>(h.slot(a)) * iv);
        const double xb = chart->xForTime(static_cast<double>(h.slot(b)) * iv);
        ASSERT_GT(xb - xa, 40.0);
        for (int x = static_cast<int>(xa) + 2; x <= static_cast<int>(xb) - 2; ++x) {
            for (int y = plot.top(); y <= plot.bottom(); ++y) {
                ASSERT_NE(image.pixel(x, y), kTraceColor) << "a stroke across the gap at " << x;
            }
        }
        EXPECT_TRUE(std::any_of(chart->gapMarks().begin(), chart->gapMarks().end(), [&](double m) {
            return std::fabs(m - (xa + xb) / 2) <= 1.0;
        })) << "the gap is not marked midway";
        EXPECT_TRUE(pixel_near(image, (xa + xb) / 2, plot.bottom() - 2, 1, 1, kGapColor));
        // The mouse over the gap finds no record there.
        const QPointF over((xa + xb) / 2, plot.center().y());
        QMouseEvent move(QEvent::MouseMove, over, chart->mapToGlobal(over), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(chart, &move);
        EXPECT_TRUE(chart->cursorText().contains(QStringLiteral("no record: a gap")))
            << chart->cursorText().toStdString();

        // The whole run in the narrowest chart, one stroke per column: each
        // gap marked in its column, and no mark elsewhere.
        chart->setFixedWidth(chart->minimumWidth());
        QApplication::processEvents();
        chart->setView(0, static_cast<double>(lastSlot + 1) * iv);
        image = chart->grab().toImage();
        plot = chart->plotRect();
        ASSERT_GT(runRecords(), static_cast<size_t>(plot.width()));
        for (size_t g : gaps) {
            const double x0 = chart->xForTime(static_cast<double>(h.slot(g - 1)) * iv);
            const double x1 = chart->xForTime(static_cast<double>(h.slot(g)) * iv);
            const bool marked =
                std::any_of(chart->gapMarks().begin(), chart->gapMarks().end(),
                            [&](double m) { return m >= x0 - 1.5 && m <= x1 + 1.5; });
            EXPECT_TRUE(marked) << "the gap before record " << g - run0 << " is not marked";
            EXPECT_TRUE(pixel_near(image, (x0 + x1) / 2, plot.bottom() - 2, 2, 1, kGapColor));
        }
        for (double m : chart->gapMarks()) {
            const bool nearGap = std::any_of(gaps.begin(), gaps.end(), [&](size_t g) {
                return m >= chart->xForTime(static_cast<double>(h.slot(g - 1)) * iv) - 1.5 &&
                       m <= chart->xForTime(static_cast<double>(h.slot(g)) * iv) + 1.5;
            });
            EXPECT_TRUE(nearGap) << "a mark at " << m << " where no record is missing";
        }
        window_.reset();
        sim_.reset();
    }
}

TEST_F(ScopeGapsTest, TheSpectrumIsOfTheNewestStretchWithoutAGap) {
    q417sim::SimOptions sim;
    sim.signals[0] = q417sim::SignalSource::sine(200.0, 5.0, 2500.0);
    startSim(sim);
    // Records lost in the first half only.
    ASSERT_TRUE(runLossy(23, 120));
    const auto& h = window_->history();
    const std::vector<size_t> gaps = gapsAfter();
    ASSERT_GE(gaps.size(), 3u);
    auto* note = window_->findChild<QLabel*>(QStringLiteral("spectrumNote"));
    ASSERT_NE(note, nullptr);
    const q417scope::PlotView* spectrum = window_->spectrumView();

    // The statistics of every record of the run; the spectrum of those
    // after the last gap, none of them across it.
    auto* scope = window_->findChild<QComboBox*>(QStringLiteral("statsScope"));
    auto* lastN = window_->findChild<QSpinBox*>(QStringLiteral("statsLast"));
    scope->setCurrentIndex(1);
    lastN->setValue(static_cast<int>(runRecords()));
    window_->analyse();
    EXPECT_EQ(window_->statistics().count, static_cast<long>(runRecords()));
    size_t first = 0, last = 0;
    window_->spectrumRecords(&first, &last);
    EXPECT_EQ(first, gaps.back());
    EXPECT_EQ(last, h.size());
    for (size_t i = first + 1; i < last; ++i) ASSERT_EQ(h.slot(i), h.slot(i - 1) + 1) << i;
    const size_t m = last - first;
    ASSERT_GT(m, 100u);
    ASSERT_EQ(spectrum->series().size(), m / 2 + 1);
    EXPECT_NEAR(spectrum->dx(), 1.0 / (static_cast<double>(m) * window_->chart()->interval()),
                1e-9);
    const std::vector<double>& mag = spectrum->series();
    const size_t peak =
        static_cast<size_t>(std::max_element(mag.begin() + 1, mag.end()) - mag.begin());
    EXPECT_NEAR(static_cast<double>(peak) * spectrum->dx(), 5.0, spectrum->dx());
    EXPECT_NEAR(mag[peak], 200.0, 40.0);
    const QString since =
        QString::number(static_cast<double>(h.slot(first)) * window_->chart()->interval(), 'f', 3);
    EXPECT_EQ(note->text(), QStringLiteral("of the %1 records since the gap at %2 s "
                                           "(the newest stretch without one)")
                                .arg(m)
                                .arg(since));

    // The last records alone, all after the gap: all of them.
    lastN->setValue(static_cast<int>(m / 2));
    window_->analyse();
    window_->spectrumRecords(&first, &last);
    EXPECT_EQ(last - first, m / 2);
    EXPECT_EQ(spectrum->series().size(), m / 2 / 2 + 1);
    EXPECT_TRUE(note->text().startsWith(QStringLiteral("of the %1 records from ").arg(m / 2)))
        << note->text().toStdString();
}

}  // namespace
}  // namespace scope_test
