#ifndef Q417DEMO_PANEL_CACHE_STYLE_H
#define Q417DEMO_PANEL_CACHE_STYLE_H

#include <QPalette>
#include <QPixmap>
#include <QProxyStyle>
#include <QSize>

// The application's style for a text box that gets a new text many times a
// second: the box's panel (face and frame) is drawn once for each look of the
// box into a pixmap and copied from there at every repaint. The box must fill
// its background (autoFillBackground): the pixmap starts from that fill, so
// the copy gives the pixels a direct drawing gives. Everything else is drawn
// by the application's style as it is.
class PanelCacheStyle : public QProxyStyle {
  public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

  private:
    struct Look {
        QSize size;
        QStyle::State state;
        qint64 paletteKey = 0;
        int lineWidth = 0;
        qreal ratio = 0.0;
        bool operator==(const Look&) const = default;
    };
    mutable Look look_;
    mutable QPixmap panel_;
};

#endif
