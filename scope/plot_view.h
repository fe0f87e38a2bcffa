// A small plot of one series against an even axis: the histogram of the
// counts as bars, the spectrum as a line. Drawn with QPainter, one stroke
// per pixel column at most.
#pragma once

#include <QWidget>
#include <vector>

namespace q417scope {

class PlotView : public QWidget {
    Q_OBJECT
  public:
    enum class Style { kBars, kLine };
    explicit PlotView(Style style, QString title, QWidget* parent = nullptr);

    // ys[i] is at x0 + i dx; unit names the x axis.
    void setSeries(std::vector<double> ys, double x0, double dx, QString unit);
    const std::vector<double>& series() const { return ys_; }
    double x0() const { return x0_; }
    double dx() const { return dx_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    Style style_;
    QString title_;
    QString unit_;
    std::vector<double> ys_;
    double x0_ = 0, dx_ = 1;
};

}  // namespace q417scope
