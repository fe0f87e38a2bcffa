/*
 * Keeps one pixmap of a line edit's panel and paints from it, while a request that fails an early
 * condition goes straight to the base style. The pixmap and the look it was drawn for are replaced
 * together, so comparing looks decides whether it can be reused.
 */
#include "panel_cache_style.h"

#include <QPaintDevice>
#include <QPainter>
#include <QStyleOptionFrame>
#include <QWidget>

void PanelCacheStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                    QPainter* painter, const QWidget* widget) const {
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    if (element != PE_PanelLineEdit || !frame || !widget || !widget->autoFillBackground() ||
        !painter->transform().isIdentity() || option->rect.isEmpty()) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const Look look{option->rect.size(), option->state, option->palette.cacheKey(),
                    frame->lineWidth, painter->device()->devicePixelRatioF()};
    if (panel_.isNull() || !(look == look_)) {
        // At ratio 1.5 a 100 by 20 panel gets 150 by 30 pixels.
        panel_ = QPixmap(option->rect.size() * look.ratio);
        panel_.setDevicePixelRatio(look.ratio);
        panel_.fill(widget->palette().color(widget->backgroundRole()));
        QPainter cache(&panel_);
        QStyleOptionFrame at(*frame);
        at.rect.moveTopLeft(QPoint(0, 0));
        QProxyStyle::drawPrimitive(element, &at, &cache, widget);
        look_ = look;
    }
    painter->drawPixmap(option->rect.topLeft(), panel_);
}
