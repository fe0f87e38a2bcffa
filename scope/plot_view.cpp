/*
 * Draws one series as bars or as a line, with its title, its maximum and both ends of the x axis.
 * setSeries stores new values and asks for a repaint; paintEvent later reads them and scales them
 * to the widget's current size. Each pixel column shows the largest value that falls in it, so a
 * narrow peak survives in a long series.
 */
#include "plot_view.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace q417scope {

PlotView::PlotView(Style style, QString title, QWidget* parent)
    : QWidget(parent), style_(style), title_(std::move(title)) {
    setMinimumSize(200, 120);
}

void PlotView::setSeries(std::vector<double> ys, double x0, double dx, QString unit) {
    ys_ = std::move(ys);
    x0_ = x0;
    dx_ = dx;
    unit_ = std::move(unit);
    update();
}

void PlotView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    const QColor text = palette().color(QPalette::WindowText);
    const QRect r = rect().adjusted(6, 20, -6, -18);
    p.setPen(text);
    p.drawText(QRect(6, 2, width() - 12, 16), Qt::AlignLeft | Qt::AlignVCenter, title_);
    if (ys_.empty() || r.width() < 2 || r.height() < 2) return;
    const double top = *std::max_element(ys_.begin(), ys_.end());
    // The largest value lands on the top row, since bottom() is top() + height() - 1. With no
    // positive value the scale is 0 and the plot lies flat on the baseline.
    const double scale = top > 0 ? (r.height() - 1) / top : 0;
    const double n = static_cast<double>(ys_.size());
    p.setPen(style_ == Style::kBars ? QColor(0, 120, 0) : QColor(150, 0, 150));
    // The line's first stroke starts from the baseline.
    double prevY = r.bottom();
    for (int x = 0; x < r.width(); ++x) {
        const size_t a = static_cast<size_t>(std::floor(x * n / r.width()));
        // A column covers at least one value: 1000 values over 250 columns give 4 each, while 50
        // over 200 repeat each value in 4 columns.
        const size_t b = std::max(a + 1, static_cast<size_t>(std::floor((x + 1) * n / r.width())));
        double hi = 0;
        for (size_t i = a; i < b && i < ys_.size(); ++i) hi = std::max(hi, ys_[i]);
        const double y = r.bottom() - hi * scale;
        if (style_ == Style::kBars) {
            if (hi > 0)
                p.drawLine(QPointF(r.left() + x + 0.5, r.bottom()), QPointF(r.left() + x + 0.5, y));
        } else {
            p.drawLine(QPointF(r.left() + x - 0.5, prevY), QPointF(r.left() + x + 0.5, y));
        }
        prevY = y;
    }
    p.setPen(text);
    // Bars end at the upper edge of the last bin, a line at its last point.
    const double xEnd = x0_ + dx_ * (style_ == Style::kBars ? n : n - 1);
    p.drawText(QRect(6, height() - 16, width() - 12, 14), Qt::AlignLeft,
               QString::number(x0_, 'g', 8) + QLatin1Char(' ') + unit_);
    p.drawText(QRect(6, height() - 16, width() - 12, 14), Qt::AlignRight,
               QString::number(xEnd, 'g', 8) + QLatin1Char(' ') + unit_);
    p.drawText(QRect(6, 2, width() - 12, 16), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("max %1").arg(top, 0, 'g', 5));
}

}  // namespace q417scope
