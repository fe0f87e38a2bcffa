// The live strip chart: millivolts against instrument time in seconds, each
// record at its slot's time (slot x interval), the value axis marked with
// its unit and every label kept inside the widget, drawn with QPainter from
// the history's per-column extremes, so a frame costs the same for a minute
// of history and for an hour. Records lost leave a gap that nothing is
// drawn across, marked at the foot of the plot where it is narrower than a
// column. It follows the newest record unless paused; the wheel zooms the
// time axis about the mouse, a drag moves it (and pauses), the mouse shows
// time, mV and count (or that the slot under it is empty).
#pragma once

#include <QWidget>
#include <vector>

#include "trace_history.h"

namespace q417scope {

class StripChart : public QWidget {
    Q_OBJECT
  public:
    explicit StripChart(const TraceHistory* history, QWidget* parent = nullptr);

    void setInterval(double seconds) { interval_ = seconds > 0 ? seconds : interval_; }
    double interval() const { return interval_; }

    // Following the newest record (not paused).
    bool following() const { return following_; }
    void setFollowing(bool on);
    // The time axis: from viewStart() over viewSpan() seconds.
    double viewSpan() const { return spanS_; }
    double viewStart() const;
    void setView(double startS, double spanS);
    // Zooms by factor (< 1 in) about the time at anchorS.
    void zoomBy(double factor, double anchorS);

    void setAutoscale(bool on);
    void setFixedRange(double loMv, double hiMv);
    bool autoscale() const { return autoscale_; }

    // The records the time axis shows, [first, last).
    void visibleRecords(size_t* first, size_t* last) const;
    // The plot area inside the axes, and where a value lands in it.
    QRect plotRect() const;
    double yForMv(double mv) const;
    double xForTime(double seconds) const;
    double timeForX(double x) const;
    // The vertical range of the last frame.
    double yLo() const { return yLo_; }
    double yHi() const { return yHi_; }

    // The texts of the last frame beside the axes and where they lie: under
    // the time axis from left to right, and beside the value axis with its
    // unit ("mV") first.
    struct AxisText {
        QString text;
        QRectF rect;
    };
    const std::vector<AxisText>& timeLabels() const { return timeLabels_; }
    const std::vector<AxisText>& valueLabels() const { return valueLabels_; }

    // Where the last frame marked gaps: x of each mark at the plot's foot.
    const std::vector<double>& gapMarks() const { return gapMarks_; }

    long framesDrawn() const { return frames_; }
    QString cursorText() const { return cursorText_; }

  Q_SIGNALS:
    void followingChanged(bool following);
    void viewChanged();
    void cursorMoved(const QString& text);

  protected:
    void paintEvent(QPaintEvent*) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent*) override;

  private:
    double latestTime() const;
    void clampView();
    void updateRange(size_t first, size_t last);
    void updateCursor(double x);

    const TraceHistory* history_;
    double interval_ = 1.0 / 60.0;
    bool following_ = true;
    double spanS_ = 20.0;
    double startS_ = 0;  // while not following
    bool autoscale_ = true;
    double fixedLo_ = 0, fixedHi_ = 5000;
    double yLo_ = 0, yHi_ = 1;
    bool dragging_ = false;
    double dragX_ = 0, dragStart_ = 0;
    double cursorX_ = -1;
    QString cursorText_;
    long frames_ = 0;
    // Reused between frames: the trace's strokes, its records that stand
    // alone between gaps, and where gaps are marked.
    std::vector<QLineF> strokes_;
    std::vector<QPointF> dots_;
    std::vector<double> gapMarks_;
    std::vector<AxisText> timeLabels_, valueLabels_;
};

}  // namespace q417scope
