// What the window's picture says, drawn by the real widgets (offscreen) over
// a recording loaded into the history: the spreads of the statistics in the
// unit their size suits, the note that the resolutions hold for a steady
// input, the chart's axes with their units and every label inside the chart.
#include <QComboBox>
#include <QLabel>
#include <QSpinBox>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "scope_fixture.h"
#include "strip_chart.h"

namespace scope_test {
namespace {

// A recording of n records at 1/60 s alternating between a and b mV.
std::string write_recording(const QTemporaryDir& dir, const char* name, size_t n, double a,
                            double b) {
    // The name becomes a file in dir, so recordings written into the same directory need different
    // names, or the later one replaces the earlier.
    const std::string path = dir.filePath(QString::fromLatin1(name)).toStdString();
    std::ofstream out(path);
    out << "# interval_s: 0.0166666667\nindex,t_s,count,millivolts\n";
    for (size_t i = 0; i < n; ++i) {
        // Even records hold a and odd ones b, so an even n gives equal halves: the mean is the
        // midpoint and every reading lies half of |b - a| from it.
        const double mv = i % 2 ? b : a;
        char row[128];
        std::snprintf(row, sizeof row, "%zu,%.6f,%ld,%.6f\n", i, i / 60.0,
                      std::lround(100 + mv * kCountsPerMv), mv);
        out << row;
    }
    // The stream is flushed and closed as out goes out of scope here, so a caller can load the
    // file as soon as it has the path.
    return path;
}

// The line of the statistics that begins with what.
std::string statistics_line(const QString& text, const std::string& what) {
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const std::string s = line.toStdString();
        if (s.rfind(what, 0) == 0) return s;
    }
    // A missing line comes back empty, so the caller's comparison fails and shows the text it
    // expected.
    return "";
}

// Each case loads 600 alternating readings into a fresh window and compares the statistics label's
// text. The expected deviation divides by n: for 12.345 mV it is 6.1725 mV, where n - 1 would give
// about 6.178.
TEST_F(ScopeWindowTest, SpreadsAreWrittenInTheUnitTheirSizeSuits) {
    struct Case {
        const char* name;
        double a, b;         // the two readings, mV
        const char* pp;      // peak to peak: b - a
        const char* stdDev;  // standard deviation: half of it
    };
    // The unit must follow the rounded value: 999.99999 mV reads 1.0000 V, not 1000.000 mV, while
    // its half, 499.999995 mV, stays in millivolts as 500.00. The 1.20 µV case needs the
    // millivolts column, since its rounded counts differ by 2, which is only 1.19 µV.
    const Case cases[] = {
        {"steady", 1234.5, 1234.5, "0.00 \u00B5V", "0.00 \u00B5V"},
        {"microvolts", 1000.0, 1000.0012, "1.20 \u00B5V", "0.60 \u00B5V"},
        {"hundredsOfMicrovolts", 1000.0, 1000.5, "500.00 \u00B5V", "250.00 \u00B5V"},
        {"millivolts", 1000.0, 1012.345, "12.345 mV", "6.1725 mV"},
        {"roundedToAVolt", 1000.0, 1999.99999, "1.0000 V", "500.00 mV"},
        {"aTwoVoltSwing", 1500.0, 3500.8, "2.0008 V", "1.0004 V"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openWindow();
        std::string error;
        ASSERT_TRUE(window_->preload(write_recording(dir_, c.name, 600, c.a, c.b), &error))
            << error;
        window_->findChild<QComboBox*>(QStringLiteral("statsScope"))->setCurrentIndex(1);
        // As many as were written, so both readings weigh the same.
        window_->findChild<QSpinBox*>(QStringLiteral("statsLast"))->setValue(600);
        window_->analyse();
        const QString text = window_->findChild<QLabel*>(QStringLiteral("statistics"))->text();
        EXPECT_EQ(statistics_line(text, "count "), "count 600");
        EXPECT_EQ(statistics_line(text, "peak-peak "), std::string("peak-peak ") + c.pp);
        EXPECT_EQ(statistics_line(text, "std dev "), std::string("std dev ") + c.stdDev);
        // Destroyed before the next openWindow(), which builds the new window before its
        // assignment would release the old one.
        window_.reset();
    }
}

TEST_F(ScopeWindowTest, TheResolutionsSayTheyHoldForASteadyInput) {
    openWindow();
    const auto* stats = window_->findChild<QLabel*>(QStringLiteral("statistics"));
    const auto* note = window_->findChild<QLabel*>(QStringLiteral("resolutionNote"));
    ASSERT_NE(note, nullptr);
    // Qt reports a widget visible only when its parents are shown too, which openWindow() has seen
    // to.
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), QStringLiteral("Resolutions hold for a steady input only."));
    for (const QLabel* l : {stats, note}) {
        EXPECT_TRUE(l->toolTip().contains(QStringLiteral("only while the input holds still")))
            << l->toolTip().toStdString();
        EXPECT_TRUE(l->toolTip().contains(QStringLiteral("Effective resolution")));
    }
}

TEST_F(ScopeWindowTest, TheAxesCarryTheirUnitsAndKeepEveryLabelInside) {
    struct Case {
        int width;  // 0: the window's
        double start, span;
        const char* lastLabel;
    };
    // The last label is the tick at start + span, as in 0.5 + 3.5 = 4 s. The cases that keep the
    // window's width come first, because a fixed width stays on the chart for the cases after it.
    const Case cases[] = {{0, 0.0, 4.0, "4 s"},
                          {0, 0.0, 2.5, "2.5 s"},
                          {0, 1.0, 3.0, "4 s"},
                          {400, 0.0, 4.0, "4 s"},
                          {330, 0.5, 3.5, "4 s"}};
    openWindow();
    std::string error;
    // 240 records at 1/60 s fill the 4 s that the views reach; the last is at 239/60 = 3.98 s.
    ASSERT_TRUE(window_->preload(write_recording(dir_, "axes.csv", 240, 1000.0, 4000.0), &error))
        << error;
    q417scope::StripChart* chart = window_->chart();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.start) + "+" +
                     std::to_string(c.span));
        if (c.width > 0) chart->setFixedWidth(c.width);
        chart->setView(c.start, c.span);
        // grab() paints at once, without waiting for the event loop, so whatever the chart lays
        // out while painting matches this view before the labels are read.
        const QImage image = chart->grab().toImage();
        const QRectF inside(chart->rect());
        const auto& times = chart->timeLabels();
        // Fatal, because back() on an empty list is undefined.
        ASSERT_GE(times.size(), 2u);
        EXPECT_EQ(times.back().text.toStdString(), c.lastLabel);
        for (size_t i = 0; i < times.size(); ++i) {
            const QRectF& r = times[i].rect;
            // An empty rectangle would make the overlap check below mean nothing.
            EXPECT_FALSE(r.isEmpty()) << times[i].text.toStdString();
            EXPECT_TRUE(inside.contains(r))
                << times[i].text.toStdString() << " at " << r.left() << ".." << r.right()
                << " in a chart " << chart->width() << " wide";
            if (i > 0) {
                // Neighbours may touch but not overlap; checking each pair in turn also proves the
                // left to right order.
                EXPECT_LE(times[i - 1].rect.right(), r.left()) << times[i].text.toStdString();
            }
        }
        // The value axis names its unit above its numbers, clear of them.
        const auto& values = chart->valueLabels();
        ASSERT_GE(values.size(), 2u);
        EXPECT_EQ(values.front().text, QStringLiteral("mV"));
        for (const auto& v : values) {
            EXPECT_TRUE(inside.contains(v.rect)) << v.text.toStdString();
            EXPECT_LE(v.rect.right(), chart->plotRect().left()) << v.text.toStdString();
            // The unit label is told apart by its address, so v has to stay a reference; a copy
            // would be compared with the original and fail.
            if (&v != &values.front()) {
                EXPECT_FALSE(v.rect.intersects(values.front().rect)) << v.text.toStdString();
            }
        }
        EXPECT_LE(values.front().rect.bottom(), chart->plotRect().top());
    }
}

}  // namespace
}  // namespace scope_test
