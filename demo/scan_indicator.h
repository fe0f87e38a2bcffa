#ifndef Q417DEMO_SCAN_INDICATOR_H
#define Q417DEMO_SCAN_INDICATOR_H

#include <QColor>
#include <QWidget>

// The scan indicator: a filled rectangle without a border. The scan loop sets
// its colour twice per record, so a colour costs one fill and nothing else.
class ScanIndicator : public QWidget {
  public:
    explicit ScanIndicator(QWidget* parent = nullptr);

    QColor color() const { return color_; }
    // Repaints only when the colour changes.
    void setColor(const QColor& color);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor color_;
};

#endif
