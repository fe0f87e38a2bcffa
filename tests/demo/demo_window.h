// The window test fixture: the real window (offscreen) against the real
// library, loaded by the program with dlopen, and the virtual instrument on a pty.
#ifndef Q417DEMO_TEST_DEMO_WINDOW_H
#define Q417DEMO_TEST_DEMO_WINDOW_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "box_answerer.h"
#include "form1.h"
#include "scan_indicator.h"
#include "virtual_instrument.h"

// Failures show a QString as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace demo_test {

// Opaque colours with exact channel values, so a colour read back from the window can be compared
// by equality.
inline const QColor kRed(255, 0, 0);
inline const QColor kOrange(255, 128, 0);
inline const QColor kGreen(0, 255, 0);
inline const QColor kBlue(0, 0, 255);

// Read from the palette at each call because the button colour depends on the style and platform
// of the running application.
inline QColor ButtonFace() {
    return QApplication::palette().color(QPalette::Button);
}

// Holds just the settings that a test may vary; ConfigText() writes the others as fixed text.
struct ConfigValues {
    int pollChan = 7;
    int scanChan = 7;
    double scanInterval = 1.0;
    double dac2volts = 0.0;
    int avgCount = 1;
};

// Builds the seven configuration lines, each ended by CR LF. std::to_string writes a double with
// six decimals, so the default scanInterval makes the fifth line "0,0,0,1.000000,0,0"; smaller
// fractions are lost.
inline std::string ConfigText(const ConfigValues& v) {
    const std::string eol = "\r\n";
    return "0,128,2," + std::to_string(v.pollChan) + ",160,0 ; divider" + eol +
           "0,0,COM1,32767,0,1,1.0,120.0,128 ; reload mode byte" + eol + "0,0,0,0" + eol + "0,0," +
           std::to_string(v.scanChan) + eol + "0,0,0," + std::to_string(v.scanInterval) + ",0,0" +
           eol + "0.0," + std::to_string(v.dac2volts) + ",2,TEXT,0,0,0,0" + eol + "1.0," +
           std::to_string(v.avgCount) + ",96" + eol;
}

// The line break goes before each line, not after it: {"a", "b"} gives "\r\na\r\nb", and an empty
// list gives an empty text.
inline QString Lines(std::initializer_list<const char*> lines) {
    QString text;
    for (const char* line : lines) text += QStringLiteral("\r\n") + QString::fromUtf8(line);
    return text;
}

// RTLD_NOLOAD makes dlopen a pure query: it gives a handle only if the library is already in the
// process. A successful query still adds a reference, so dlclose must take it back or the check
// itself would keep the library loaded.
inline bool LibraryResident() {
    void* handle = dlopen(Q417LINK_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// A test calls writeConfig() before open(), since the window reads the file while it loads, and
// startSim() and signOn() after open(), since both use form_. GoogleTest builds a new fixture for
// each test, so no directory, window or instrument carries over.
class DemoWindow : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // The window goes first, so the instrument's end of the pty still exists while the form is
    // being destroyed.
    void TearDown() override {
        form_.reset();
        sim_.reset();
    }

    // Without the Text flag the bytes reach the disk unchanged, CR LF included. The QFile closes
    // at the end of the function, so the content is complete when open() reads it.
    void writeConfig(const std::string& text) {
        QFile file(dir_.filePath(QStringLiteral("Q417.cfg")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.data(), static_cast<qint64>(text.size()));
    }

    // Builds the window (its load reads the configuration in the temp dir).
    void open(const char* libraryPath = Q417LINK_PATH) {
        form_ = std::make_unique<Form1>(dir_.path().toStdString());
        // Set before the window is shown, so handlers run from then on see the chosen path.
        form_->module().lib.setLibraryPath(libraryPath);
        form_->show();
        // Processes events until the window is exposed, and fails the test if that does not happen
        // within Qt's timeout.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
    }

    // Pacing is switched off whatever the caller passes; the other options are kept. The device
    // path is handed to port 0 of the window's own library object, so open() must have run.
    void startSim(q417sim::SimOptions options = {}) {
        options.pacing = false;
        sim_ = std::make_unique<q417sim::VirtualInstrument>(options);
        ASSERT_TRUE(sim_->start());
        ASSERT_EQ(form_->module().lib.SetPortDevice(0, sim_->slavePath().c_str()), 0);
    }

    // Signs on through the button, as a user would, and takes the message text as proof of
    // success.
    void signOn() {
        click("BtnSignOn");
        ASSERT_EQ(form_->messageText(), QStringLiteral("success"));
    }

    // Searches the whole widget tree by object name and type, so a control of another type counts
    // as missing too. The failure is recorded without ending the test, because a function that
    // returns a value cannot use ASSERT, and null is returned.
    template <typename T = QWidget>
    T* w(const char* name) {
        T* widget = form_->findChild<T*>(QString::fromLatin1(name));
        if (!widget) ADD_FAILURE() << "no control " << name;
        return widget;
    }
    QLineEdit* box(const char* name) { return w<QLineEdit>(name); }
    QPushButton* button(const char* name) { return w<QPushButton>(name); }

    // The click is delivered synchronously: the button's handler has finished when this returns.
    void click(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }

    // Replaces a box's text the way a user does: select everything, type.
    void type(const char* name, const QString& text) {
        QLineEdit* edit = box(name);
        edit->setFocus();
        edit->selectAll();
        // Typing no characters would leave the selected text in place, so an empty text needs a
        // key of its own.
        if (text.isEmpty()) {
            QTest::keyClick(edit, Qt::Key_Backspace);
        } else {
            // The first key replaces the selection and each key is an edit of its own: "1e5"
            // passes through "1" and "1e", which the box's handlers get to see.
            QTest::keyClicks(edit, text);
        }
    }

    // Keys into a box as they come, from where its cursor is; '\b' is Backspace.
    void keyIn(const char* name, const std::string& keys) {
        QLineEdit* edit = box(name);
        edit->setFocus();
        // In an empty box that accepts digits, "12\b3" goes through "1", "12" and "1" to "13".
        for (char c : keys) {
            if (c == '\b') {
                QTest::keyClick(edit, Qt::Key_Backspace);
            } else {
                QTest::keyClick(edit, c);
            }
        }
    }
    // Empties a box as a user does: select everything, Backspace.
    void clear(const char* name) { type(name, QString()); }
    // Pastes text over a box's whole content with Ctrl+V.
    void paste(const char* name, const QString& text) {
        QLineEdit* edit = box(name);
        edit->setFocus();
        edit->selectAll();
        // The whole text arrives as one edit, so unlike in type() no partly typed text occurs.
        QApplication::clipboard()->setText(text);
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    }

    // What a control really paints: a pixel just inside its border corner, away from the caption.
    QColor painted(QWidget* widget) {
        // grab() renders the widget, so the colour includes what the style makes of it and not
        // just what a property says.
        const QImage image = widget->grab().toImage();
        return image.pixelColor(2, 2);
    }

    // A missing control and one of the wrong class both end in an invalid QColor, which equals
    // none of the colours above.
    QColor shapeColor() {
        auto* shape = dynamic_cast<ScanIndicator*>(w("Shape1"));
        if (!shape) ADD_FAILURE() << "Shape1 is no scan indicator";
        return shape ? shape->color() : QColor();
    }

    // toPlainText() separates lines with "\n" alone, unlike the "\r\n" that Lines() builds.
    QString paneShown() { return w<QPlainTextEdit>("EditMsg")->toPlainText(); }

    // Clicks a button whose handler runs on (a scan) and calls `during` every
    // few ms (every pump: 0) from inside the handler's event pumps until it
    // returns true. At the deadline the test fails and `rescue` ends the
    // handler.
    void clickAndDrive(const char* name, const std::function<bool()>& during,
                       const std::function<void()>& rescue, int deadlineMs = 20000,
                       int everyMs = 2) {
        QTimer timer;
        QElapsedTimer clock;
        clock.start();
        bool done = false;
        // click() below blocks until the handler returns, so this runs only when the handler
        // itself processes events. A handler that never does so is not stopped by the deadline
        // either.
        QObject::connect(&timer, &QTimer::timeout, [&] {
            // The timer goes on firing while the handler finishes; this keeps during() and
            // rescue() from being called again.
            if (done) return;
            // Asked before the clock is looked at, so a condition met late still counts as met.
            if (during()) {
                done = true;
            } else if (clock.elapsed() > deadlineMs) {
                ADD_FAILURE() << "deadline passed while " << name << " was running";
                // Set before rescue(), so a timeout that arrives during the rescue does nothing
                // and the check at the end adds no second failure.
                done = true;
                rescue();
            }
        });
        // Must start before the click, which does not return until the handler is done.
        timer.start(everyMs);
        click(name);
        timer.stop();
        EXPECT_TRUE(done) << name << " returned before the test had done its part";
    }

    void endScan() { click("btnEndScan"); }

    // The enabled state of the controls that the window's state tables list.
    std::map<std::string, bool> enabledStates() {
        std::map<std::string, bool> states;
        for (const char* name :
             {"BtnSignOn",     "BtnCOM",        "EditCOM",          "CheckDbgFile", "CheckDAC1",
              "CheckDAC2",     "EditMsg",       "BtnGetConversion", "EditVoltage",  "BtnDigOut",
              "EditDigOut",    "BtnDigIn",      "EditDigIn",        "BtnChan",      "EditChan",
              "BtnAnalogOut",  "EditAnalogOut", "btnStartScan",     "txtScanChan",  "btnEndScan",
              "txtScanVoltage"}) {
            // isEnabled() gives the effective state: a control inside a disabled parent counts as
            // disabled.
            states[name] = w(name)->isEnabled();
        }
        return states;
    }
    // Maps compare equal only if their names match too, so both lists together must cover the 21
    // names of enabledStates(). A name in both lists ends up disabled.
    static std::map<std::string, bool> States(std::initializer_list<const char*> enabled,
                                              std::initializer_list<const char*> disabled) {
        std::map<std::string, bool> states;
        for (const char* name : enabled) states[name] = true;
        for (const char* name : disabled) states[name] = false;
        return states;
    }
    // Before sign-on the 7 controls for the port, the debug file, the DACs and messages are
    // enabled; the 14 for measuring and scanning are not.
    static std::map<std::string, bool> LoadStates() {
        return States(
            {"BtnSignOn", "BtnCOM", "EditCOM", "CheckDbgFile", "CheckDAC1", "CheckDAC2", "EditMsg"},
            {"BtnGetConversion", "EditVoltage", "BtnDigOut", "EditDigOut", "BtnDigIn", "EditDigIn",
             "BtnChan", "EditChan", "BtnAnalogOut", "EditAnalogOut", "btnStartScan", "txtScanChan",
             "btnEndScan", "txtScanVoltage"});
    }
    // Signing on locks the port and debug file controls and frees the measuring ones. btnEndScan
    // and txtScanVoltage stay disabled, as no scan is running.
    static std::map<std::string, bool> SignedOnStates() {
        return States({"BtnSignOn", "CheckDAC1", "CheckDAC2", "EditMsg", "BtnGetConversion",
                       "EditVoltage", "BtnDigOut", "EditDigOut", "BtnDigIn", "EditDigIn", "BtnChan",
                       "EditChan", "BtnAnalogOut", "EditAnalogOut", "btnStartScan", "txtScanChan"},
                      {"BtnCOM", "EditCOM", "CheckDbgFile", "btnEndScan", "txtScanVoltage"});
    }

    Module1& m() { return form_->module(); }
    // Refers into the form, so a reference kept from before another open() is no longer valid.
    DeviceParams& rec() { return form_->module().Q_417; }

    // Members are destroyed in reverse order, so the directory outlives the window that was given
    // its path.
    QTemporaryDir dir_;
    BoxAnswerer answerer_;
    std::unique_ptr<q417sim::VirtualInstrument> sim_;
    std::unique_ptr<Form1> form_;
};

}  // namespace demo_test

#endif
