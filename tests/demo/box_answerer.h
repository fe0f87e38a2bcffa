#ifndef Q417DEMO_TEST_BOX_ANSWERER_H
#define Q417DEMO_TEST_BOX_ANSWERER_H

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <vector>

// Answers every modal message box that the code under test opens: records
// what it shows and presses its OK button. While it lives, a timer looks for
// an open box every few milliseconds, inside the box's own event loop.
class BoxAnswerer : public QObject {
  public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        int buttonCount = 0;
        bool hasOkButton = false;
        bool owned = false;  // has a parent window
    };

    BoxAnswerer();

    const std::vector<Box>& boxes() const { return boxes_; }
    // Runs right before a box is answered (e.g. to close the window behind it).
    void setBeforeAnswer(std::function<void(const Box&)> hook) { beforeAnswer_ = std::move(hook); }

  private:
    void answer();

    QTimer timer_;
    std::vector<Box> boxes_;
    std::function<void(const Box&)> beforeAnswer_;
};

#endif
