/*
 * Draws the scan history as a scrolling, zoomable trace with a grid, gap marks and a cursor. The
 * view is a start and a span in seconds; while following, the start is derived from the newest
 * record, and a drag or setView() freezes it. Each paint finds the records in view, settles the
 * value range from them and then maps time and millivolts to pixels, so the range has to be set
 * before anything is placed vertically. Changes to the view are announced by signals, which let
 * the owner refresh what depends on it.
 */
#include "strip_chart.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace q417scope {

namespace {

// The margins around the plot: the value labels on the left, the unit of
// the value axis above them, the time labels below.
constexpr int kLeft = 64, kRight = 8, kTop = 24, kBottom = 22;
const QColor kTrace(0, 0, 200);
const QColor kGrid(220, 220, 220);
const QColor kCursor(200, 0, 0);
const QColor kGap(230, 120, 0);
constexpr int kGapMark = 6;  // pixels tall, at the foot of the plot

// A tidy step for about `count` grid lines over span.
double grid_step(double span, int count) {
    // A zero, negative or NaN span gets a step of 1, which keeps log10() away from it and the grid
    // loops moving forward.
    if (!(span > 0)) return 1;
    const double raw = span / count;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        // Example: a span of 60 for 8 lines gives raw 7.5 and p 1; 1, 2 and 5 are too small, so
        // the step is 10. A span of 10 gives 1.25 and a step of 2.
        if (raw <= m * p) return m * p;
    }
    return 10 * p;
}

}  // namespace

StripChart::StripChart(const TraceHistory* history, QWidget* parent)
    : QWidget(parent), history_(history) {
    setMinimumSize(320, 200);
    // Move events have to arrive with no button pressed, or the cursor readout would work only
    // during a drag.
    setMouseTracking(true);
    // Qt then does not clear the background, so paintEvent() has to fill the whole widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

double StripChart::latestTime() const {
    return static_cast<double>(history_->nextSlot()) * interval_;
}

// With the newest time at 75 s and a span of 60 s the view starts at 15 s. Until the history is
// longer than the span it starts at 0 and fills from the left.
double StripChart::viewStart() const {
    if (following_) return std::max(0.0, latestTime() - spanS_);
    return startS_;
}

void StripChart::setFollowing(bool on) {
    if (on == following_) return;
    // Taken while following_ is still true: afterwards viewStart() would return the old startS_
    // and the picture would jump.
    if (!on) startS_ = viewStart();
    following_ = on;
    update();
    Q_EMIT followingChanged(on);
    Q_EMIT viewChanged();
}

// At 0.1 s per slot and 4 s of history the span stays within 1 to 20 s. The start may move until
// time 0 or the newest time reaches the middle of the view. The inner max() keeps the bounds in
// order, as std::clamp requires, when ten slots are longer than the upper limit.
void StripChart::clampView() {
    const double shortest = 10 * interval_;
    const double longest = std::max(latestTime(), 10.0) * 2;
    spanS_ = std::clamp(spanS_, shortest, std::max(shortest, longest));
    startS_ = std::clamp(startS_, -spanS_ / 2, std::max(0.0, latestTime() - spanS_ / 2));
}

void StripChart::setView(double startS, double spanS) {
    if (!std::isfinite(startS) || !std::isfinite(spanS)) return;
    if (following_) {
        following_ = false;
        Q_EMIT followingChanged(false);
    }
    startS_ = startS;
    spanS_ = spanS;
    clampView();
    update();
    Q_EMIT viewChanged();
}

void StripChart::zoomBy(double factor, double anchorS) {
    if (!(factor > 0) || !std::isfinite(factor)) return;
    const double start = viewStart();
    const double newSpan = spanS_ * factor;
    if (following_) {
        // The newest record stays at the right edge.
        spanS_ = newSpan;
        clampView();
        update();
        Q_EMIT viewChanged();
        return;
    }
    // Keeps the anchor under the same pixel: start 10, span 8 and anchor 14 with factor 0.5 give
    // start 12 and span 4, the anchor at the middle both times. clampView() may still shift the
    // result at the limits.
    startS_ = anchorS - (anchorS - start) * factor;
    spanS_ = newSpan;
    clampView();
    update();
    Q_EMIT viewChanged();
}

void StripChart::setAutoscale(bool on) {
    autoscale_ = on;
    update();
}

void StripChart::setFixedRange(double loMv, double hiMv) {
    // An empty or reversed range would make yForMv() divide by zero or turn the chart upside down,
    // so the previous one stays.
    if (!(hiMv > loMv)) return;
    fixedLo_ = loMv;
    fixedHi_ = hiMv;
    update();
}

// The result is [first, last), rounded outwards to whole slots. At 0.5 s per slot a view from 2 s
// to 3 s gives slots 4 and 7, so the records of slots 4 to 6.
void StripChart::visibleRecords(size_t* first, size_t* last) const {
    const double t0 = viewStart();
    const double t1 = t0 + spanS_;
    // Slots as far as the history's reach, so that a view far off either
    // end stays within what an int64 holds.
    const double reach = static_cast<double>(history_->nextSlot());
    *first = history_->firstAtOrAfter(
        static_cast<int64_t>(std::clamp(std::floor(t0 / interval_), 0.0, reach)));
    *last = history_->firstAtOrAfter(
        static_cast<int64_t>(std::clamp(std::ceil(t1 / interval_) + 1, 0.0, reach)));
}

QRect StripChart::plotRect() const {
    // At least one pixel each way, as the width is a divisor in timeForX() and in the records per
    // column.
    return QRect(kLeft, kTop, std::max(1, width() - kLeft - kRight),
                 std::max(1, height() - kTop - kBottom));
}

double StripChart::yForMv(double mv) const {
    const QRect r = plotRect();
    // Height less one puts yHi_ on the top pixel row and yLo_ on the bottom one.
    return r.top() + (yHi_ - mv) / (yHi_ - yLo_) * (r.height() - 1);
}

double StripChart::xForTime(double seconds) const {
    const QRect r = plotRect();
    return r.left() + (seconds - viewStart()) / spanS_ * r.width();
}

// The inverse of xForTime(); both have to use the same width, or the cursor and the zoom anchor
// would drift off the trace.
double StripChart::timeForX(double x) const {
    const QRect r = plotRect();
    return viewStart() + (x - r.left()) / r.width() * spanS_;
}

void StripChart::updateRange(size_t first, size_t last) {
    if (!autoscale_) {
        yLo_ = fixedLo_;
        yHi_ = fixedHi_;
        return;
    }
    const Extremes e = history_->extremes(first, last);
    if (!e.any) {
        yLo_ = 0;
        yHi_ = 1;
        return;
    }
    // Readings from 100 to 200 mV give a range of 95 to 205. The floor of 0.001 keeps a flat trace
    // from giving a range of zero height, by which yForMv() would divide.
    const double margin = std::max((e.hi - e.lo) * 0.05, 0.001);
    yLo_ = e.lo - margin;
    yHi_ = e.hi + margin;
}

void StripChart::paintEvent(QPaintEvent*) {
    ++frames_;
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    const QRect r = plotRect();
    p.fillRect(r, Qt::white);
    size_t first = 0, last = 0;
    visibleRecords(&first, &last);
    updateRange(first, last);

    // Grid and labels.
    p.setPen(kGrid);
    const double t0 = viewStart();
    const double tStep = grid_step(spanS_, 8);
    const double yStep = grid_step(yHi_ - yLo_, 6);
    const QColor text = palette().color(QPalette::WindowText);
    timeLabels_.clear();
    valueLabels_.clear();
    const QFontMetricsF metrics(font());
    // Starts at the first multiple of the step inside the view, so that grid lines stay on round
    // times while the chart scrolls.
    for (double t = std::ceil(t0 / tStep) * tStep; t <= t0 + spanS_; t += tStep) {
        const double x = xForTime(t);
        p.setPen(kGrid);
        p.drawLine(QPointF(x, r.top()), QPointF(x, r.bottom()));
        p.setPen(text);
        // Centred under its grid line, but moved in where it would run past
        // the widget's edge.
        const QString label = QString::number(t, 'g', 6) + QStringLiteral(" s");
        const double w = metrics.horizontalAdvance(label) + 2;
        const double left = std::clamp(x - w / 2, 0.0, std::max(0.0, width() - w));
        QRectF drawn;
        p.drawText(QRectF(left, r.bottom() + 2, w, kBottom - 2), Qt::AlignHCenter | Qt::AlignTop,
                   label, &drawn);
        timeLabels_.push_back({label, drawn});
    }
    QRectF unitRect;
    p.drawText(QRectF(0, 0, kLeft - 4, 16), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("mV"),
               &unitRect);
    valueLabels_.push_back({QStringLiteral("mV"), unitRect});
    for (double v = std::ceil(yLo_ / yStep) * yStep; v <= yHi_; v += yStep) {
        const double y = yForMv(v);
        p.setPen(kGrid);
        p.drawLine(QPointF(r.left(), y), QPointF(r.right(), y));
        p.setPen(text);
        const QString label = QString::number(v, 'g', 7);
        QRectF drawn;
        p.drawText(QRectF(0, y - 8, kLeft - 4, 16), Qt::AlignRight | Qt::AlignVCenter, label,
                   &drawn);
        valueLabels_.push_back({label, drawn});
    }

    // The trace: a line through the records where they are fewer than the
    // columns, else one stroke per column from its lowest to its highest
    // reading (joined to the column before). Each record at its slot's
    // time; nothing is drawn across a gap (a record alone between two gaps
    // is a dot), and every gap is marked at the foot of the plot, so that
    // one narrower than a column shows too.
    p.setClipRect(r);
    strokes_.clear();
    dots_.clear();
    gapMarks_.clear();
    if (last > first) {
        const TraceHistory& h = *history_;
        auto at = [&](size_t i) {
            return QPointF(xForTime(static_cast<double>(h.slot(i)) * interval_),
                           yForMv(h.millivolts(i)));
        };
        const double perColumn = static_cast<double>(last - first) / r.width();
        if (perColumn <= 1.0) {
            // Starts from the first visible record and joins it to the one before, so the line
            // runs in from the left edge; the clip cuts off what lies outside. Record 0 has none
            // before it.
            for (size_t i = std::max<size_t>(first, 1); i < last; ++i) {
                if (h.joined(i)) {
                    strokes_.emplace_back(at(i - 1), at(i));
                } else if (h.slot(i) > h.slot(i - 1) + 1) {
                    // Halfway between the two records on either side of the missing slots.
                    gapMarks_.push_back((at(i - 1).x() + at(i).x()) / 2);
                }
            }
            for (size_t i = first; i < last; ++i) {
                // For the newest record i + 1 equals the history's size, so joined() has to accept
                // that index.
                if (!h.joined(i) && !h.joined(i + 1)) dots_.push_back(at(i));
            }
        } else {
            for (int x = 0; x < r.width(); ++x) {
                // A column takes the slots from a up to but not including b, and b is computed
                // just as the next column's a, so no record falls between two columns.
                const double a = std::floor(timeForX(r.left() + x) / interval_);
                const double b = std::floor(timeForX(r.left() + x + 1) / interval_);
                const double reach = static_cast<double>(h.nextSlot());
                const size_t i0 = std::clamp(
                    h.firstAtOrAfter(static_cast<int64_t>(std::clamp(a, 0.0, reach))), first, last);
                const size_t i1 = std::clamp(
                    h.firstAtOrAfter(static_cast<int64_t>(std::clamp(b, 0.0, reach))), first, last);
                if (i1 <= i0) continue;
                // Takes in the last reading of the column before: readings of 10 to 12 after a 7
                // give a stroke from 7 to 12, which leaves no break in a steep trace.
                const bool joinsBefore = i0 > first && h.joined(i0);
                const Extremes e = h.extremes(joinsBefore ? i0 - 1 : i0, i1);
                const double px = r.left() + x + 0.5;
                strokes_.emplace_back(QPointF(px, yForMv(e.hi)), QPointF(px, yForMv(e.lo)));
                // Looks from one record back, so that a gap lying just between two columns is
                // marked too.
                if (h.gapWithin(i0 > 0 ? i0 - 1 : 0, i1 - 1)) gapMarks_.push_back(px);
            }
        }
        p.setPen(QPen(kTrace, 1));
        p.drawLines(strokes_.data(), static_cast<int>(strokes_.size()));
        p.drawPoints(dots_.data(), static_cast<int>(dots_.size()));
        p.setPen(QPen(kGap, 1));
        for (double gx : gapMarks_) {
            p.drawLine(QPointF(gx, r.bottom() - kGapMark + 1), QPointF(gx, r.bottom()));
        }
    }
    // leaveEvent() sets cursorX_ to -1, which is left of the plot and so draws no line.
    if (cursorX_ >= r.left() && cursorX_ <= r.right()) {
        p.setPen(QPen(kCursor, 1, Qt::DashLine));
        p.drawLine(QPointF(cursorX_, r.top()), QPointF(cursorX_, r.bottom()));
    }
    p.setClipping(false);
    p.setPen(text);
    p.drawRect(r.adjusted(0, 0, -1, -1));
}

void StripChart::updateCursor(double x) {
    cursorX_ = x;
    const double t = timeForX(x);
    // Snaps to the nearest slot: at 0.5 s per slot, 1.3 s is 2.6 slots and reads the record of
    // slot 3, shown as 1.5 s.
    const double slot = std::round(t / interval_);
    const TraceHistory& h = *history_;
    // Compared as doubles before the cast, so that a time far outside the history is never
    // converted to a slot number.
    const bool within = !h.empty() && slot >= static_cast<double>(h.slot(0)) &&
                        slot < static_cast<double>(h.nextSlot());
    const size_t i = within ? h.recordAt(static_cast<int64_t>(slot)) : h.size();
    if (i < h.size()) {
        cursorText_ = QStringLiteral("t %1 s   %2 mV   count %3")
                          .arg(static_cast<double>(h.slot(i)) * interval_, 0, 'f', 4)
                          .arg(h.millivolts(i), 0, 'f', 4)
                          .arg(h.count(i));
    } else if (within) {
        cursorText_ = QStringLiteral("t %1 s   no record: a gap").arg(slot * interval_, 0, 'f', 4);
    } else {
        cursorText_ = QStringLiteral("t %1 s").arg(t, 0, 'f', 4);
    }
    update();
    Q_EMIT cursorMoved(cursorText_);
}

void StripChart::wheelEvent(QWheelEvent* event) {
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0) return;
    // One notch is 120 units: a notch up shrinks the span to 0.8 of itself, two to 0.64, and a
    // notch down widens it to 1.25.
    zoomBy(std::pow(0.8, steps), timeForX(event->position().x()));
    event->accept();
}

void StripChart::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    dragging_ = true;
    dragX_ = event->position().x();
    // Later moves are measured from this start and dragX_, not from the previous move, so rounding
    // does not add up over a long drag.
    dragStart_ = viewStart();
}

void StripChart::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_ && (event->buttons() & Qt::LeftButton)) {
        const double dx = event->position().x() - dragX_;
        // Moves below one pixel are ignored, so a plain click does not end following. With 60 s
        // across 600 pixels, dragging 100 to the right starts the view 10 s earlier.
        if (std::fabs(dx) >= 1) setView(dragStart_ - dx / plotRect().width() * spanS_, spanS_);
    }
    // Comes after setView(), so that the readout uses the moved view.
    updateCursor(event->position().x());
}

void StripChart::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) dragging_ = false;
}

void StripChart::leaveEvent(QEvent*) {
    cursorX_ = -1;
    update();
}

}  // namespace q417scope
