// What one frame of the strip chart costs to draw with a minute and with an
// hour of history (3,600 and 216,000 records at 60 records/s, a noisy sine),
// QPainter over the min/max pyramid (q417scope's StripChart) beside a Qt
// Charts QLineSeries holding the same records, each rendered into an image
// of the same size, the whole history in view. Built only where Qt Charts is
// installed (qt6-charts-dev).
//
//   chart_draw_bench [--frames N (40)]
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QImage>
#include <QLineSeries>
#include <QPainter>
#include <QValueAxis>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "strip_chart.h"
#include "trace_history.h"

namespace {

constexpr int kWidth = 1000, kHeight = 300;

double ms_per_frame(QWidget& widget, int frames) {
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    widget.render(&image);  // first frame: layout and caches
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) widget.render(&image);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count() / frames;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 40;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::max(1, std::atoi(argv[i + 1]));
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("one frame of %d x %d px, the whole history in view, mean of %d frames\n\n", kWidth,
                kHeight, frames);
    std::printf("| history | QPainter + min/max pyramid, ms | Qt Charts QLineSeries, ms |\n");
    std::printf("|---|---|---|\n");
    for (long n : {3600L, 216000L}) {
        q417scope::TraceHistory history;
        QList<QPointF> points;
        points.reserve(n);
        for (long i = 0; i < n; ++i) {
            const double t = i / 60.0;
            const double mv =
                2500 + 1000 * std::sin(2 * std::numbers::pi * 0.5 * t) + 0.2 * std::sin(i * 1.7);
            history.append(static_cast<int32_t>(mv * 1677.7216), mv);
            points.append(QPointF(t, mv));
        }
        q417scope::StripChart strip(&history);
        strip.setInterval(1.0 / 60);
        strip.resize(kWidth, kHeight);
        strip.setView(0, n / 60.0);
        const double ours = ms_per_frame(strip, frames);

        auto* series = new QLineSeries;
        series->replace(points);
        auto* chart = new QChart;
        chart->addSeries(series);
        chart->legend()->hide();
        auto* x = new QValueAxis;
        auto* y = new QValueAxis;
        x->setRange(0, n / 60.0);
        y->setRange(1400, 3600);
        chart->addAxis(x, Qt::AlignBottom);
        chart->addAxis(y, Qt::AlignLeft);
        series->attachAxis(x);
        series->attachAxis(y);
        QChartView view(chart);
        view.resize(kWidth, kHeight);
        const double charts = ms_per_frame(view, std::max(1, frames / 4));
        std::printf("| %ld records | %.2f | %.2f |\n", n, ours, charts);
    }
    return 0;
}
