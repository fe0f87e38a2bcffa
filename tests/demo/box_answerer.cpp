/*
 * Every 5 ms a timer looks for a visible modal message box, records it, runs the hook, then closes
 * it; this needs a running event loop.
 */
#include "box_answerer.h"

#include <QAbstractButton>
#include <QApplication>

BoxAnswerer::BoxAnswerer() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { answer(); });
    timer_.start();
}

void BoxAnswerer::answer() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    Box seen;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    seen.buttonCount = static_cast<int>(box->buttons().size());
    seen.hasOkButton = box->button(QMessageBox::Ok) != nullptr;
    seen.owned = box->parentWidget() != nullptr;
    boxes_.push_back(seen);
    if (beforeAnswer_) beforeAnswer_(seen);
    if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
        ok->click();
    } else {
        // Without an OK button, rejecting still ends the box's loop and unblocks its caller.
        box->reject();
    }
}
