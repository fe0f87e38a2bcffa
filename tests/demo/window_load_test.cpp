// The window as it opens and closes before any library call, driven through
// its real widgets, and the toolkit behaviour its handlers rely on.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "demo_window.h"

using namespace demo_test;

// ---- The toolkit behaviour the handlers rely on -----------------------------------------

TEST(LineEditChange, RunsSynchronouslyAndOnlyWhenTheTextDiffers) {
    QLineEdit edit;
    int changes = 0;
    QObject::connect(&edit, &QLineEdit::textChanged, [&] { ++changes; });
    edit.setText(QStringLiteral("7"));
    EXPECT_EQ(changes, 1);
    // Setting equal text emits no signal. This is what stops a handler that restores its stored
    // text from calling itself forever.
    edit.setText(QStringLiteral("7"));
    EXPECT_EQ(changes, 1);
    edit.setText(QString());
    EXPECT_EQ(changes, 2);
    // Clearing a box that is already empty is no change either, so a handler that clears its box
    // cannot count on a nested run.
    edit.setText(QString());
    EXPECT_EQ(changes, 2);

    // A handler that sets its own box's text runs once more, nested.
    int depth = 0, maxDepth = 0;
    QObject::connect(&edit, &QLineEdit::textChanged, [&](const QString& text) {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        if (text == QLatin1String("bad")) edit.setText(QStringLiteral("good"));
        --depth;
    });
    // The handler runs for bad at depth 1 and sets good, which runs it at depth 2 before setText
    // returns. There the text no longer matches, so nothing further is set and the deepest level
    // is 2.
    edit.setText(QStringLiteral("bad"));
    EXPECT_EQ(edit.text(), QStringLiteral("good"));
    EXPECT_EQ(maxDepth, 2);
}

// ---- Window load -------------------------------------------------------------------------

TEST_F(DemoWindow, StartWithoutConfigurationFile) {
    // No configuration is written first, so the window reports the file error in a message box and
    // falls back to its defaults.
    open();
    ASSERT_EQ(answerer_.boxes().size(), 1u);
    EXPECT_EQ(answerer_.boxes()[0].title, QStringLiteral("Error ----"));
    EXPECT_TRUE(answerer_.boxes()[0].text.startsWith(QStringLiteral("File error Q417.CFG\n\n\n")));

    // The default 256 is over the limit and is rejected as it is loaded. Restoring 256 leaves the
    // text as it is, so there is one message here, not the two that follow a typed 300. The
    // leading line break is there even though the pane was empty.
    EXPECT_EQ(form_->messageText(), QStringLiteral("\r\ninvalid digital output entry"));
    // The form keeps its messages with \r\n, while the visible pane gives them back with \n alone.
    EXPECT_EQ(paneShown(), QStringLiteral("\ninvalid digital output entry"));
    EXPECT_EQ(box("EditDigOut")->text(), QStringLiteral("256"));
    EXPECT_EQ(rec().digOut, 256);
    EXPECT_EQ(box("EditCOM")->text(), QStringLiteral("1"));
    EXPECT_EQ(box("EditChan")->text(), QStringLiteral("7"));
    EXPECT_EQ(box("txtScanChan")->text(), QStringLiteral("7"));
    EXPECT_EQ(box("EditDigIn")->text(), QStringLiteral("255"));
    EXPECT_TRUE(w<QRadioButton>("CheckDAC1")->isChecked());
    EXPECT_FALSE(w<QRadioButton>("CheckDAC2")->isChecked());
    EXPECT_EQ(m().dacSelect, 1);
    EXPECT_EQ(button("BtnDigOut")->text(), QStringLiteral("Dig. Out"));
    EXPECT_EQ(rec().pollMode, 1);
    EXPECT_EQ(rec().wordCnt, 3);
    EXPECT_EQ(m().digInToken, 128);
    EXPECT_EQ(m().signedOn, 0);
    EXPECT_EQ(m().debugLevel, 0);
    EXPECT_EQ(m().skipChanChange, 0);
    EXPECT_EQ(enabledStates(), LoadStates());
    EXPECT_FALSE(m().lib.isLoaded());  // nothing is loaded at start
}

TEST_F(DemoWindow, StartWithGoodConfigurationFile) {
    writeConfig(ConfigText({}));
    open();
    // With a good file there is neither an error box nor a message, because the configured digital
    // output of 0 passes the limit check that the default fails.
    EXPECT_TRUE(answerer_.boxes().empty());
    EXPECT_EQ(form_->messageText(), QString());
    EXPECT_EQ(box("EditDigOut")->text(), QStringLiteral("0"));
    EXPECT_EQ(box("EditDigIn")->text(), QStringLiteral("0"));
    EXPECT_EQ(enabledStates(), LoadStates());
}

// Channel 3 is not valid, so loading it goes through the same rejection as typing it. The box is
// emptied, but the record keeps 3 until a valid channel is sent. The skip flag must be clear
// again, or it would still be raised at the user's first edit.
TEST_F(DemoWindow, ConfiguredInvalidPollChannelEmptiesTheChannelBox) {
    writeConfig(ConfigText({.pollChan = 3}));
    open();
    EXPECT_EQ(box("EditChan")->text(), QString());
    EXPECT_EQ(form_->messageText(), QStringLiteral("\r\ninvalid channel entry"));
    EXPECT_EQ(rec().pollChan, 3);
    EXPECT_EQ(m().skipChanChange, 0);
}

TEST_F(DemoWindow, ControlsCaptionsColoursAndSize) {
    writeConfig(ConfigText({}));
    open();
    EXPECT_EQ(form_->windowTitle(), QStringLiteral("Form1"));
    const std::vector<std::pair<const char*, const char*>> captions = {
        {"BtnSignOn", "Sign On"},       {"BtnCOM", "COM:"},
        {"BtnDigOut", "Dig. Out"},      {"BtnDigIn", "Dig. In"},
        {"BtnChan", "Chan."},           {"BtnGetConversion", "Get Conversion"},
        {"BtnAnalogOut", "Analog Out"}, {"btnStartScan", "StartScan"},
        {"btnEndScan", "EndScan"}};
    for (const auto& [name, caption] : captions) {
        // Names the control in a failure message, which would otherwise give just the line shared
        // by the whole loop.
        SCOPED_TRACE(name);
        EXPECT_EQ(button(name)->text(), QString::fromLatin1(caption));
    }
    const std::vector<std::pair<const char*, const char*>> labels = {
        {"LabelWait", "Please Wait ..."},
        {"Label2", "Valid channels are: 0, 1, 6, 7"},
        {"Label6", "ScanChan:"},
        {"LabelConvWait", "Please Wait"},
        {"Label3", "Last Modified: 6-21-06"}};
    for (const auto& [name, caption] : labels) {
        SCOPED_TRACE(name);
        EXPECT_EQ(w<QLabel>(name)->text(), QString::fromLatin1(caption));
    }
    EXPECT_TRUE(w<QLabel>("Label1")->text().contains(QStringLiteral("Sample Application")));
    EXPECT_TRUE(w<QLabel>("Label1")->text().contains(QStringLiteral("Q417")));
    EXPECT_EQ(w<QCheckBox>("CheckDbgFile")->text(), QStringLiteral("Debug file"));
    EXPECT_FALSE(w<QCheckBox>("CheckDbgFile")->isChecked());
    EXPECT_EQ(w<QRadioButton>("CheckDAC1")->text(), QStringLiteral("DAC-1"));
    EXPECT_EQ(w<QRadioButton>("CheckDAC2")->text(), QStringLiteral("DAC-2"));
    EXPECT_EQ(box("txtScanVoltage")->text(), QStringLiteral("Scan Voltages"));
    EXPECT_EQ(box("txtScanVoltage")->font().pointSize(), 12);
    EXPECT_TRUE(w<QPlainTextEdit>("EditMsg")->isReadOnly());
    EXPECT_TRUE(box("EditDigIn")->isReadOnly());
    for (const char* name : {"Text1", "Text2", "Text3", "Text4", "Text5", "lblScanInf"}) {
        // These have no fixed text to compare, so their presence under the expected object name is
        // enough.
        EXPECT_NE(form_->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    }
    EXPECT_FALSE(w("Text5")->isEnabled());

    // The window is open at this point, so a false result comes from the labels and the frame
    // being hidden themselves, not from a hidden parent.
    EXPECT_FALSE(w("LabelWait")->isVisible());
    EXPECT_FALSE(w("LabelConvWait")->isVisible());
    EXPECT_FALSE(w("Frame1")->isVisible());
    EXPECT_EQ(w("LabelWait")->palette().color(QPalette::WindowText), kRed);
    EXPECT_EQ(w("LabelConvWait")->palette().color(QPalette::WindowText), kRed);
    EXPECT_EQ(w("Label2")->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    EXPECT_EQ(w("lblScanInf")->palette().color(QPalette::WindowText), kBlue);
    EXPECT_EQ(shapeColor(), ButtonFace());
    EXPECT_EQ(painted(w("Shape1")), ButtonFace());
    EXPECT_EQ(painted(button("BtnChan")), ButtonFace());

    // 4400 x 5850 twips at the screen's logical resolution.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // A twip is 1/1440 inch. At 96 dots per inch the width is 4400 * 96 / 1440 = 293.3 pixels and
    // the height 390; the tolerance of one pixel allows for rounding.
    EXPECT_NEAR(form_->width(), 4400 * screen->logicalDotsPerInchX() / 1440.0, 1.0);
    EXPECT_NEAR(form_->height(), 5850 * screen->logicalDotsPerInchY() / 1440.0, 1.0);
    // The frame lies over the whole second block.
    const QRect frame = w("Frame1")->geometry();
    for (const char* name :
         {"BtnCOM", "EditChan", "BtnGetConversion", "EditAnalogOut", "txtScanChan", "Label6"}) {
        // geometry() is relative to the parent, so this comparison is meaningful as long as the
        // frame and these controls share one.
        EXPECT_TRUE(frame.contains(w(name)->geometry())) << name;
    }
}

// A new reading repaints the scan voltage box and nothing beneath it (the
// scan writes one per record), and the box looks as it does on its panel.
TEST_F(DemoWindow, ScanVoltageBoxRepaintsAloneAndShowsItsPanelAtTheCorners) {
    writeConfig(ConfigText({}));
    open();
    QLineEdit* scanBox = box("txtScanVoltage");
    struct PaintLog : QObject {
        std::set<std::string> painted;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint) painted.insert(watched->objectName().toStdString());
            // Returning false lets the event go on to its widget; the filter just records who was
            // painted.
            return false;
        }
    } log;
    // Enabling the box causes a repaint of its own. It is worked off before the filter goes in, so
    // that the log holds paints caused by the new text alone.
    scanBox->setEnabled(true);
    QCoreApplication::processEvents();
    // Installed on the application, the filter sees the paint events of all widgets, including any
    // beneath the box.
    qApp->installEventFilter(&log);
    for (const char* text : {"-.00050  ", "4.99999  "}) {
        SCOPED_TRACE(text);
        log.painted.clear();
        scanBox->setText(QString::fromLatin1(text));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !log.painted.empty(); }, 5000));
        // The wait ends at the first paint, so a further pass is needed to catch other widgets
        // painted late.
        QCoreApplication::processEvents();
        EXPECT_EQ(log.painted, std::set<std::string>{"txtScanVoltage"});
        EXPECT_EQ(scanBox->text(), QString::fromLatin1(text));
    }
    // The grabs below paint widgets as well, and the log is no longer wanted for them.
    qApp->removeEventFilter(&log);

    // The box's own fill and its copied panel give the pixels of the panel
    // showing through and the box drawn by the application's style.
    QStyle* own = scanBox->style();
    const bool fill = scanBox->autoFillBackground();
    // Going back to disabled after enabled catches a panel picture kept from the previous state.
    for (bool enabled : {false, true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        scanBox->setEnabled(enabled);
        for (const char* text : {"Scan Voltages", "1.23457  ", "-.00050  "}) {
            SCOPED_TRACE(text);
            scanBox->setText(QString::fromLatin1(text));
            // The grab is made from the form, not the box, so that it includes whatever shows
            // through at the corners.
            const QImage shown = form_->grab(scanBox->geometry()).toImage();
            // With the fill off and the application's style in place, the box is drawn directly
            // over the panel, which gives the reference picture.
            scanBox->setAutoFillBackground(false);
            scanBox->setStyle(QApplication::style());
            const QImage direct = form_->grab(scanBox->geometry()).toImage();
            scanBox->setStyle(own);
            scanBox->setAutoFillBackground(fill);
            EXPECT_TRUE(shown == direct) << "the box looks different from its direct drawing";
        }
    }
}

// The library is loaded on demand, so a window closed this early must neither load it on the way
// out nor report an error about releasing it.
TEST_F(DemoWindow, ClosingBeforeAnyLibraryCallReleasesNothing) {
    writeConfig(ConfigText({}));
    open();
    form_->close();
    EXPECT_FALSE(m().lib.isLoaded());
    EXPECT_TRUE(answerer_.boxes().empty());
    EXPECT_FALSE(LibraryResident());
}
