#include "scan_indicator.h"

#include <QPaintEvent>
#include <QPainter>

ScanIndicator::ScanIndicator(QWidget* parent) : QWidget(parent) {
    // The fill covers every pixel: nothing beneath needs painting first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ScanIndicator::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void ScanIndicator::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), color_);
}
