#ifndef Q417DEMO_FORM1_PARTS_H
#define Q417DEMO_FORM1_PARTS_H

#include <QColor>
#include <QLineEdit>
#include <QPalette>
#include <QWidget>
#include <string>

// What the units of Form1 share: the window's colours, a label's text
// colour and a box's text.
namespace form1 {

inline const QColor kRed(255, 0, 0);
inline const QColor kOrange(255, 128, 0);
inline const QColor kGreen(0, 255, 0);
inline const QColor kBlue(0, 0, 255);
inline const QColor kDarkGreen(0, 128, 0);
inline const QColor kDarkGrey(64, 64, 64);
inline const QColor kWhite(255, 255, 255);
inline const QColor kLightGrey(224, 224, 224);

inline void set_text_color(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

inline std::string box_text(const QLineEdit* box) {
    return box->text().toStdString();
}

}  // namespace form1

#endif
