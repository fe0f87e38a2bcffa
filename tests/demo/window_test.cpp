// The window driven through its real widgets, against the real library
// (loaded by the program with dlopen) and the virtual instrument on a pty.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "demo_window.h"

using namespace demo_test;

// ---- The toolkit behaviour the handlers rely on -----------------------------------------

TEST(LineEditChange, RunsSynchronouslyAndOnlyWhenTheTextDiffers) {
    QLineEdit edit;
    int changes = 0;
    // The lambda is connected in the same thread, so it runs inside setText and the counter can be
    // checked on the next line without an event loop.
    QObject::connect(&edit, &QLineEdit::textChanged, [&] { ++changes; });
    edit.setText(QStringLiteral("7"));
    EXPECT_EQ(changes, 1);
    edit.setText(QStringLiteral("7"));
    EXPECT_EQ(changes, 1);
    // A null string empties the box. Against "7" that is a change, but a second null string meets
    // an empty text and raises nothing.
    edit.setText(QString());
    EXPECT_EQ(changes, 2);
    edit.setText(QString());
    EXPECT_EQ(changes, 2);

    // A handler that sets its own box's text runs once more, nested.
    int depth = 0, maxDepth = 0;
    // This second handler joins the counting one on the same box, whose counter is no longer
    // looked at. The depth counter shows nesting: had the inner change been queued until the outer
    // one returned, the maximum would stay at 1.
    QObject::connect(&edit, &QLineEdit::textChanged, [&](const QString& text) {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        // Setting "bad" enters at depth 1, and setting "good" from inside enters again at depth 2.
        // The inner run finds no "bad", so the recursion ends there. Handlers that write a
        // correction into their own box need such an end.
        if (text == QLatin1String("bad")) edit.setText(QStringLiteral("good"));
        --depth;
    });
    edit.setText(QStringLiteral("bad"));
    EXPECT_EQ(edit.text(), QStringLiteral("good"));
    EXPECT_EQ(maxDepth, 2);
}

// ---- Window load -------------------------------------------------------------------------

TEST_F(DemoWindow, StartWithoutConfigurationFile) {
    open();
    // An assertion rather than an expectation, because the next lines index the first box and
    // would read past the end of an empty list.
    ASSERT_EQ(answerer_.boxes().size(), 1u);
    EXPECT_EQ(answerer_.boxes()[0].title, QStringLiteral("Error ----"));
    EXPECT_TRUE(answerer_.boxes()[0].text.startsWith(QStringLiteral("File error Q417.CFG\n\n\n")));

    // The stored message text separates lines with a carriage return and a line feed, while the
    // pane gives them back with a line feed alone, hence the two different expected strings.
    EXPECT_EQ(form_->messageText(), QStringLiteral("\r\ninvalid digital output entry"));
    EXPECT_EQ(paneShown(), QStringLiteral("\ninvalid digital output entry"));
    // The default 256 is one above the highest accepted output, 255, which is why loading leaves
    // the message. The box and the record still keep 256, and the message appears once.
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
    // The same value 128 is the token whose reply the digital input test cuts short.
    EXPECT_EQ(m().digInToken, 128);
    EXPECT_EQ(m().signedOn, 0);
    EXPECT_EQ(m().debugLevel, 0);
    EXPECT_EQ(m().skipChanChange, 0);
    EXPECT_EQ(enabledStates(), LoadStates());
    EXPECT_FALSE(m().lib.isLoaded());  // nothing is loaded at start
}

// The counterpart of the start without a file: with valid values loaded there is no message box,
// the pane stays empty, and the controls come up in the same enabled states.
TEST_F(DemoWindow, StartWithGoodConfigurationFile) {
    // The file has to be written before the window is opened, because the window takes its values
    // from it while loading.
    writeConfig(ConfigText({}));
    open();
    EXPECT_TRUE(answerer_.boxes().empty());
    EXPECT_EQ(form_->messageText(), QString());
    EXPECT_EQ(box("EditDigOut")->text(), QStringLiteral("0"));
    EXPECT_EQ(box("EditDigIn")->text(), QStringLiteral("0"));
    EXPECT_EQ(enabledStates(), LoadStates());
}

// Channel 3 is not among the valid channels 0, 1, 6 and 7. The box is emptied and the message is
// written, but the record keeps the 3 from the file, so an empty box does not mean that the record
// holds a valid channel.
TEST_F(DemoWindow, ConfiguredInvalidPollChannelEmptiesTheChannelBox) {
    writeConfig(ConfigText({.pollChan = 3}));
    open();
    EXPECT_EQ(box("EditChan")->text(), QString());
    EXPECT_EQ(form_->messageText(), QStringLiteral("\r\ninvalid channel entry"));
    EXPECT_EQ(rec().pollChan, 3);
    // Emptying the box from code is itself a text change, and the skip flag belongs to that. It
    // must be back at 0 after loading, or the user's first entry would be passed over.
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
    // The trace puts the widget's name into a failure message; without it a wrong caption in this
    // loop could not be tied to its control.
    for (const auto& [name, caption] : captions) {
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
    // For these controls the name alone is checked. findChild gives null when no child has that
    // object name, so renaming a control in the window breaks the test here.
    for (const char* name : {"Text1", "Text2", "Text3", "Text4", "Text5", "lblScanInf"}) {
        EXPECT_NE(form_->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    }
    EXPECT_FALSE(w("Text5")->isEnabled());

    EXPECT_FALSE(w("LabelWait")->isVisible());
    EXPECT_FALSE(w("LabelConvWait")->isVisible());
    EXPECT_FALSE(w("Frame1")->isVisible());
    // The palette is read instead of the screen because both wait labels are still hidden at this
    // point.
    EXPECT_EQ(w("LabelWait")->palette().color(QPalette::WindowText), kRed);
    EXPECT_EQ(w("LabelConvWait")->palette().color(QPalette::WindowText), kRed);
    EXPECT_EQ(w("Label2")->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    EXPECT_EQ(w("lblScanInf")->palette().color(QPalette::WindowText), kBlue);
    EXPECT_EQ(shapeColor(), ButtonFace());
    EXPECT_EQ(painted(w("Shape1")), ButtonFace());
    EXPECT_EQ(painted(button("BtnChan")), ButtonFace());

    // 4400 x 5850 twips at the screen's logical resolution.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // A twip is 1/1440 inch. At 96 dots per inch the width is 4400 * 96 / 1440 = 293.33 and the
    // height 5850 * 96 / 1440 = 390, so the tolerance of one pixel covers the rounding to whole
    // pixels.
    EXPECT_NEAR(form_->width(), 4400 * screen->logicalDotsPerInchX() / 1440.0, 1.0);
    EXPECT_NEAR(form_->height(), 5850 * screen->logicalDotsPerInchY() / 1440.0, 1.0);
    // The frame lies over the whole second block.
    const QRect frame = w("Frame1")->geometry();
    // geometry() is relative to the parent widget, so this comparison has a meaning as long as the
    // frame and these controls share one parent. Here contains() asks for the whole rectangle, not
    // just an overlap.
    for (const char* name :
         {"BtnCOM", "EditChan", "BtnGetConversion", "EditAnalogOut", "txtScanChan", "Label6"}) {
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
            // Names go into a set, so several paints of one widget count once, while a paint of
            // another widget adds a second name and fails the comparison below.
            if (event->type() == QEvent::Paint) painted.insert(watched->objectName().toStdString());
            // Returning false passes the event on. Returning true would swallow the paint and
            // leave the widgets undrawn.
            return false;
        }
    } log;
    // Enabling the box can cause a repaint of its own. The events are processed before the filter
    // is installed, so that this paint does not enter the log.
    scanBox->setEnabled(true);
    QCoreApplication::processEvents();
    // A filter on the application sees the events of all widgets in this thread, which is what
    // makes a repaint of the form or a panel beneath the box visible to the test.
    qApp->installEventFilter(&log);
    for (const char* text : {"-.00050  ", "4.99999  "}) {
        SCOPED_TRACE(text);
        log.painted.clear();
        scanBox->setText(QString::fromLatin1(text));
        // The wait ends at the first paint. The further round of events then lets any other
        // pending repaint arrive before the set is compared, since a widget beneath might be
        // painted later than the box.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !log.painted.empty(); }, 5000));
        QCoreApplication::processEvents();
        EXPECT_EQ(log.painted, std::set<std::string>{"txtScanVoltage"});
        EXPECT_EQ(scanBox->text(), QString::fromLatin1(text));
    }
    // The grabs below paint widgets too, so the log is detached before them.
    qApp->removeEventFilter(&log);

    // The box's own fill and its copied panel give the pixels of the panel
    // showing through and the box drawn by the application's style.
    QStyle* own = scanBox->style();
    const bool fill = scanBox->autoFillBackground();
    // The sequence goes through the change in both directions. The final disabled round would show
    // a fill or panel copy left over from the enabled state.
    for (bool enabled : {false, true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        scanBox->setEnabled(enabled);
        for (const char* text : {"Scan Voltages", "1.23457  ", "-.00050  "}) {
            SCOPED_TRACE(text);
            scanBox->setText(QString::fromLatin1(text));
            // The grab is taken from the form and cut to the box, so the picture includes whatever
            // shows through at the corners. Grabbing the box by itself would leave that out.
            const QImage shown = form_->grab(scanBox->geometry()).toImage();
            scanBox->setAutoFillBackground(false);
            scanBox->setStyle(QApplication::style());
            const QImage direct = form_->grab(scanBox->geometry()).toImage();
            // The box's own style and fill have to be put back before the next round. Otherwise
            // the next first picture would already be the direct drawing, and the comparison would
            // hold whatever the box looked like.
            scanBox->setStyle(own);
            scanBox->setAutoFillBackground(fill);
            EXPECT_TRUE(shown == direct) << "the box looks different from its direct drawing";
        }
    }
}

// The library is loaded by the first call that needs it, not by opening the window, so closing
// here has to cope with a library that was never loaded.
TEST_F(DemoWindow, ClosingBeforeAnyLibraryCallReleasesNothing) {
    writeConfig(ConfigText({}));
    open();
    form_->close();
    EXPECT_FALSE(m().lib.isLoaded());
    EXPECT_TRUE(answerer_.boxes().empty());
    EXPECT_FALSE(LibraryResident());
}

// ---- Sign-on ----------------------------------------------------------------------------

TEST_F(DemoWindow, SignOnWithTheDeviceAbsent) {
    writeConfig(ConfigText({}));
    open();
    const std::string missing = dir_.filePath(QStringLiteral("no-such-tty")).toStdString();
    // Ports are counted from zero here, so 0 is the port the window shows as COM 1. The path lies
    // in the test's own temporary directory, where no such file exists, and the sign-on fails when
    // it tries to use the port.
    ASSERT_EQ(m().lib.SetPortDevice(0, missing.c_str()), 0);
    click("BtnSignOn");
    EXPECT_EQ(form_->messageText(), QStringLiteral("failed"));
    ASSERT_EQ(answerer_.boxes().size(), 1u);
    EXPECT_EQ(answerer_.boxes()[0].title, QStringLiteral("Error ----"));
    EXPECT_EQ(answerer_.boxes()[0].text,
              QStringLiteral("Sign-On error\nChange settings and try again"));
    EXPECT_EQ(answerer_.boxes()[0].icon, QMessageBox::NoIcon);
    EXPECT_EQ(answerer_.boxes()[0].buttonCount, 1);
    EXPECT_EQ(w<QLabel>("LabelWait")->text(), QStringLiteral("Signed on"));
    EXPECT_TRUE(w("LabelWait")->isVisible());
    EXPECT_EQ(w("LabelWait")->palette().color(QPalette::WindowText), kBlue);
    // After a failed sign-on the controls are back in the states they had at load, so the user can
    // change the port and press Sign On again.
    EXPECT_EQ(enabledStates(), LoadStates());
    EXPECT_EQ(m().signedOn, 0);
}

TEST_F(DemoWindow, SuccessfulSignOnReplacesThePaneAndEnablesTheControls) {
    open();  // no configuration: the defaults work with the instrument
    startSim();
    // The pane must hold the configuration message at this point. If it were empty, the comparison
    // after sign-on could not tell replacing the text from appending to it.
    ASSERT_FALSE(form_->messageText().isEmpty());
    signOn();
    EXPECT_EQ(paneShown(), QStringLiteral("success"));
    // The state fields signedOn and initDone use -1 for true and 0 for false, so a comparison with
    // 1 would fail.
    EXPECT_EQ(m().signedOn, -1);
    EXPECT_EQ(enabledStates(), SignedOnStates());
    EXPECT_EQ(w<QLabel>("LabelWait")->text(), QStringLiteral("Signed on"));
    EXPECT_EQ(w("LabelWait")->palette().color(QPalette::WindowText), kBlue);
    EXPECT_TRUE(answerer_.boxes().size() == 1u);  // only the configuration box
    // One open in total: neither opening the window nor starting the instrument touches the port a
    // second time.
    EXPECT_EQ(sim_->state().hostOpens, 1u);
}

// The first Get Conversion runs the initialisation. A second sign-on empties the pane but keeps
// initDone, so the next conversion adds no version, checksum or calibration lines and the pane
// reads just "success".
TEST_F(DemoWindow, SignOnTwiceKeepsTheInitialisationDone) {
    writeConfig(ConfigText({}));
    open();
    startSim();
    signOn();
    click("BtnGetConversion");
    ASSERT_EQ(m().initDone, -1);
    signOn();
    EXPECT_EQ(m().initDone, -1);
    click("BtnGetConversion");
    EXPECT_EQ(form_->messageText(), QStringLiteral("success"));
}

TEST_F(DemoWindow, MissingLibraryIsReportedAndSignOnFails) {
    writeConfig(ConfigText({}));
    const std::string missing = dir_.filePath(QStringLiteral("libq417link.so")).toStdString();
    open(missing.c_str());
    click("BtnSignOn");
    ASSERT_EQ(answerer_.boxes().size(), 1u);
    EXPECT_EQ(answerer_.boxes()[0].title, QStringLiteral("Error ----"));
    // The beginning of the text is compared and the rest left open, so the test does not depend on
    // how the reason for the failure is worded.
    EXPECT_TRUE(answerer_.boxes()[0].text.startsWith(QStringLiteral("The library ") +
                                                     QString::fromStdString(missing) +
                                                     QStringLiteral(" could not be loaded.")));
    // With no library at all the attempt stops at the pointer registration, before SignOn is
    // called. The progress text therefore stays in the pane, the wait label stays visible, and the
    // button stays disabled.
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("Signing on ...\r\nDynamic pointers initialization failed"));
    EXPECT_FALSE(button("BtnSignOn")->isEnabled());
    EXPECT_TRUE(w("LabelWait")->isVisible());
    form_->close();
}

TEST_F(DemoWindow, MissingFunctionIsReportedAndTheOperationFails) {
    writeConfig(ConfigText({}));
    open(Q417DEMO_PARTIAL_LINK_PATH);
    click("BtnSignOn");
    // This library loads and accepts the registration, so the attempt gets as far as SignOn. Two
    // boxes follow in order, first the missing function and then the ordinary sign-on error.
    // Unlike the case of the missing library, the button is enabled again.
    ASSERT_EQ(answerer_.boxes().size(), 2u);
    EXPECT_EQ(answerer_.boxes()[0].text, QStringLiteral("The library ") +
                                             QStringLiteral(Q417DEMO_PARTIAL_LINK_PATH) +
                                             QStringLiteral(" has no function SignOn."));
    EXPECT_EQ(answerer_.boxes()[1].text,
              QStringLiteral("Sign-On error\nChange settings and try again"));
    EXPECT_EQ(form_->messageText(), QStringLiteral("failed"));
    EXPECT_TRUE(button("BtnSignOn")->isEnabled());
    form_->close();
    // A library that could be used in part is still loaded, so closing has to release it like a
    // complete one.
    EXPECT_FALSE(m().lib.isLoaded());
}

TEST_F(DemoWindow, ComBoxSetsThePortNumber) {
    writeConfig(ConfigText({}));
    open();
    type("EditCOM", QStringLiteral("3"));
    click("BtnCOM");
    // The box counts ports from one and the record from zero, so 3 is stored as 2.
    EXPECT_EQ(rec().comPort, 2);
    EXPECT_EQ(form_->messageText(), Lines({"COM port changed"}));
    type("EditCOM", QStringLiteral("2.5"));
    click("BtnCOM");
    EXPECT_EQ(rec().comPort, 2);  // 1.5 goes to 2
    // Four ways to be refused: no number, nothing at all, a number with trailing text, and a
    // number that is too large. The stored port stays at 2 in all of them.
    for (const char* bad : {"abc", "", "3x", "40000"}) {
        SCOPED_TRACE(bad);
        type("EditCOM", QString::fromLatin1(bad));
        click("BtnCOM");
        // Each refusal appends a line to the pane, so the end of the text is compared and not the
        // whole.
        EXPECT_TRUE(form_->messageText().endsWith(QStringLiteral("\r\ninvalid COM port entry")));
        EXPECT_EQ(rec().comPort, 2);
    }
    EXPECT_FALSE(m().lib.isLoaded());
}

TEST_F(DemoWindow, ComBoxAcceptsADevicePath) {
    writeConfig(ConfigText({}));
    open();
    q417sim::SimOptions options;
    options.pacing = false;
    sim_ = std::make_unique<q417sim::VirtualInstrument>(options);
    ASSERT_TRUE(sim_->start());
    // The number is entered first to move the record to port 1. The device path entered afterwards
    // leaves that number alone and is tied to the port currently chosen, so the sign-on reaches
    // the instrument through port 1.
    type("EditCOM", QStringLiteral("2"));
    click("BtnCOM");
    type("EditCOM", QString::fromStdString(sim_->slavePath()));
    click("BtnCOM");
    EXPECT_EQ(form_->messageText(), Lines({"COM port changed", "COM port changed"}));
    EXPECT_EQ(rec().comPort, 1);
    signOn();
    EXPECT_EQ(sim_->state().hostOpens, 1u);
}

TEST_F(DemoWindow, ComNumberChoosesThePortOfTheNextSignOn) {
    writeConfig(ConfigText({}));
    open();
    q417sim::SimOptions options;
    options.pacing = false;
    sim_ = std::make_unique<q417sim::VirtualInstrument>(options);
    ASSERT_TRUE(sim_->start());
    // Only the third port leads to the instrument.
    ASSERT_EQ(m().lib.SetPortDevice(2, sim_->slavePath().c_str()), 0);
    const std::string missing = dir_.filePath(QStringLiteral("no-such-tty")).toStdString();
    // Port 0, the one chosen at the start, is made to lead nowhere. If the new number were not
    // used, the sign-on would fail here instead of quietly reaching some real port.
    ASSERT_EQ(m().lib.SetPortDevice(0, missing.c_str()), 0);
    type("EditCOM", QStringLiteral("3"));
    click("BtnCOM");
    EXPECT_EQ(rec().comPort, 2);
    signOn();
    EXPECT_EQ(sim_->state().hostOpens, 1u);
}

// ---- Get Conversion ---------------------------------------------------------------------

TEST_F(DemoWindow, FirstGetConversionInitialisesThenShowsTheVoltage) {
    writeConfig(ConfigText({.pollChan = 0, .dac2volts = 2.5}));
    open();
    q417sim::SimOptions options;
    // The signal is given in millivolts and the box shows volts: 1234.5678 becomes 1.2345678 and,
    // with five decimals, 1.23457.
    options.signals[0] = q417sim::SignalSource::constant(1234.5678);
    startSim(options);
    signOn();
    click("BtnGetConversion");
    // The whole pane is compared, so the order of the initialisation steps is fixed along with
    // their texts. A step added, dropped or moved shows up here.
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success") +
                  Lines({"Version: 17", "Checksum OK", "Q_417.dac1volts initialized",
                         "Q_417.dac2volts initialized", "Calibrating - please wait ....",
                         "System calibrated", "conversion succeeded"}));
    // The window uses the decimal sign of the system's locale, so the expected text is put
    // together with it. The two spaces at the end are part of the format.
    EXPECT_EQ(box("EditVoltage")->text(),
              QStringLiteral("1") + QLocale::system().decimalPoint() + QStringLiteral("23457  "));
    EXPECT_EQ(m().voltText, box("EditVoltage")->text());
    EXPECT_EQ(m().initDone, -1);
    EXPECT_EQ(rec().version, 17);
    // The initialisation itself writes 1.0 V for output 1 into the record, while output 2 keeps
    // the value from the file.
    EXPECT_EQ(rec().dac1volts, 1.0f);
    // The expected counts fit volts * 16383 / 5 cut to a whole number: 1.0 V gives 3276.6 and so
    // 3276, and 2.5 V gives 8191.5 and so 8191.
    EXPECT_EQ(sim_->state().dacCounts[0], 3276);  // 1.0 V
    EXPECT_EQ(sim_->state().dacCounts[1], 8191);  // 2.5 V from the file
    EXPECT_FALSE(w("LabelConvWait")->isVisible());
    EXPECT_TRUE(button("BtnGetConversion")->isEnabled());
    EXPECT_TRUE(button("BtnSignOn")->isEnabled());

    // A second one only updates the voltage box.
    sim_->setSignal(0, q417sim::SignalSource::constant(0.5));
    const QString pane = form_->messageText();
    click("BtnGetConversion");
    // The unchanged pane shows that the initialisation did not run a second time.
    EXPECT_EQ(form_->messageText(), pane);
    // 0.5 millivolts is 0.00050 volts. The format drops the zero before the decimal sign, so the
    // text starts with the sign itself.
    EXPECT_EQ(box("EditVoltage")->text(),
              QLocale::system().decimalPoint() + QStringLiteral("00050  "));
}

TEST_F(DemoWindow, NegativeVoltageStartsWithAMinusSign) {
    writeConfig(ConfigText({.pollChan = 0}));
    open();
    q417sim::SimOptions options;
    options.zeroCount = 4194304.0;  // room below the zero input
    options.signals[0] = q417sim::SignalSource::constant(-1234.5678);
    startSim(options);
    signOn();
    click("BtnGetConversion");
    EXPECT_EQ(box("EditVoltage")->text(),
              QStringLiteral("-1") + QLocale::system().decimalPoint() + QStringLiteral("23457  "));
}

TEST_F(DemoWindow, ChecksumFailureLeavesTheFailureState) {
    writeConfig(ConfigText({}));
    open();
    startSim();
    signOn();
    // The fault is set after the sign-on and concerns the checksum token 135 alone. The version is
    // therefore still read and reported before the sequence stops.
    sim_->setWrongFirstByte(135, 0);
    click("BtnGetConversion");
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success") + Lines({"Version: 17", "Failed to get initial Checksum"}));
    EXPECT_EQ(box("EditVoltage")->text(), QStringLiteral("No Voltage"));
    EXPECT_TRUE(w("LabelConvWait")->isVisible());
    EXPECT_EQ(m().initDone, 0);
    // The first list holds the enabled controls and the second the disabled ones. Get Conversion
    // is among the disabled, so the user goes on through Sign On, which stays available.
    auto expected =
        States({"BtnSignOn", "BtnDigOut", "EditDigOut", "BtnDigIn", "EditDigIn", "CheckDbgFile",
                "btnStartScan", "txtScanChan", "CheckDAC1", "CheckDAC2", "EditMsg"},
               {"BtnGetConversion", "EditVoltage", "BtnCOM", "EditCOM", "EditChan", "BtnChan",
                "BtnAnalogOut", "EditAnalogOut", "btnEndScan", "txtScanVoltage"});
    EXPECT_EQ(enabledStates(), expected);

    // The next sign-on enables Get Conversion again, which initialises once more.
    sim_->clearFaults();
    signOn();
    click("BtnGetConversion");
    EXPECT_TRUE(form_->messageText().endsWith(QStringLiteral("\r\nconversion succeeded")));
    EXPECT_TRUE(form_->messageText().contains(QStringLiteral("\r\nChecksum OK")));
    EXPECT_EQ(m().initDone, -1);
}

// ---- Scanning ---------------------------------------------------------------------------

TEST_F(DemoWindow, ScanRunsUntilEndScan) {
    writeConfig(ConfigText({.scanChan = 6, .scanInterval = 0.02}));
    open();
    startSim();
    signOn();
    std::set<QRgb> colours;
    bool checkedDuringScan = false;
    // The click does not return until the scan has ended, so the checks during the scan live in a
    // callback that runs while the scan loop processes events. It returns false to be called again
    // and true when it has finished. The last argument ends the scan if that does not happen.
    clickAndDrive(
        "btnStartScan",
        [&] {
            // Until End Scan is enabled the scan is still being prepared, and the states checked
            // below do not hold yet.
            if (!w("btnEndScan")->isEnabled()) return false;
            colours.insert(shapeColor().rgb());
            // Orange is what the loop shows while it waits for the next scan.
            if (form_->scanCounts().taken < 3 || !colours.count(kOrange.rgb())) return false;
            EXPECT_TRUE(w("Frame1")->isVisible());
            EXPECT_EQ(w<QLabel>("lblScanInf")->text(),
                      QStringLiteral("S C A N     I N    P R O G R E S S . . . . ."));
            EXPECT_FALSE(button("btnStartScan")->isEnabled());
            EXPECT_FALSE(button("BtnSignOn")->isEnabled());
            EXPECT_TRUE(box("txtScanVoltage")->isEnabled());
            EXPECT_TRUE(sim_->state().scanning);
            EXPECT_EQ(sim_->state().channel, 6);
            EXPECT_EQ(rec().pollMode, 0);
            // Set after the checks in the callback. Without it, a scan ended by the fallback would
            // pass although none of them had run.
            checkedDuringScan = true;
            endScan();
            return true;
        },
        [&] { endScan(); });
    EXPECT_TRUE(checkedDuringScan);
    EXPECT_TRUE(colours.count(kOrange.rgb()));
    EXPECT_EQ(box("txtScanVoltage")->text(),
              QStringLiteral("5") + QLocale::system().decimalPoint() + QStringLiteral("00000  "));
    EXPECT_EQ(form_->messageText(), QStringLiteral("success") + Lines({"Scan stopped"}));
    EXPECT_EQ(shapeColor(), ButtonFace());
    EXPECT_FALSE(w("Frame1")->isVisible());
    EXPECT_EQ(rec().pollMode, 1);
    EXPECT_FALSE(sim_->state().scanning);
    // The scan had switched the instrument to channel 6, and its end brings back the poll channel
    // 7. The instrument handles the command in its own time, so the test waits for the result for
    // up to two seconds.
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().channel == 7; }, 2000));  // pollChan
    EXPECT_EQ(m().initDone, -1);  // the scan ran the initialisation
    EXPECT_EQ(enabledStates(), SignedOnStates());
}

TEST_F(DemoWindow, ScanIndicatorTurnsGreenWhileTakingAScan) {
    writeConfig(ConfigText({.scanInterval = 0.005}));
    open();
    startSim();
    signOn();
    bool sawGreen = false;
    // The green phase lasts the one pump between the count and the taking of
    // a record: a driver that looks at every pump sees it however busy the
    // machine is.
    clickAndDrive(
        "btnStartScan",
        [&] {
            if (!w("btnEndScan")->isEnabled()) return false;
            // The colour is noted before anything else is decided, because the green phase may be
            // gone at the next call.
            if (shapeColor() == kGreen) sawGreen = true;
            if (!sawGreen) return false;
            endScan();
            return true;
        },
        [&] { endScan(); }, 20000, 0);
    EXPECT_TRUE(sawGreen);
}

TEST_F(DemoWindow, DisplayRuleShowsOneScanInElevenAtTenMilliseconds) {
    writeConfig(ConfigText({.scanInterval = 0.005}));
    open();
    startSim();
    signOn();
    // The two intervals sit on either side of the rule's limit: at 0.01 s a reading is shown once
    // in eleven, while at 0.011 s all of them are shown.
    for (double interval : {0.01, 0.011}) {
        SCOPED_TRACE(interval);
        rec().scanInterval = interval;  // what the display rule looks at
        clickAndDrive(
            "btnStartScan",
            [&] {
                if (!w("btnEndScan")->isEnabled()) return false;
                // 34 is three times eleven plus one, so at least three readings have been shown at
                // the short interval and a single lucky display is not enough.
                if (form_->scanCounts().taken < 34) return false;
                endScan();
                return true;
            },
            [&] { endScan(); });
        // Read after the scan has returned, so both numbers are final. The second round expects
        // shown to equal taken, which holds only if the counters begin anew with each scan.
        const auto counts = form_->scanCounts();
        if (interval == 0.01) {
            // Whole-number division: 34 to 43 scans taken give 3 shown, and the 44th brings the
            // fourth.
            EXPECT_EQ(counts.shown, counts.taken / 11);
        } else {
            EXPECT_EQ(counts.shown, counts.taken);
        }
        // Catches a scan that the fallback ended early, for which the comparisons above could hold
        // with very few records, even none.
        EXPECT_GE(counts.taken, 34);
    }
}

TEST_F(DemoWindow, FailedScanStartShowsTheBoxAndLeavesPollModeZero) {
    writeConfig(ConfigText({}));
    open();
    startSim();
    signOn();
    // A conversion first gets the initialisation out of the way. Pressing Start Scan then goes
    // straight to the start token 139, which is the one made to fail.
    click("BtnGetConversion");
    sim_->setWrongFirstByte(139, 0);
    click("btnStartScan");
    ASSERT_EQ(answerer_.boxes().size(), 1u);
    EXPECT_EQ(answerer_.boxes()[0].text, QStringLiteral("There was an error starting the scan"));
    EXPECT_EQ(answerer_.boxes()[0].title, QString::fromLatin1(Form1::kProgramTitle));
    EXPECT_TRUE(answerer_.boxes()[0].owned);
    EXPECT_EQ(answerer_.boxes()[0].buttonCount, 1);
    // pollMode goes to 0 for the scan before the start is known to have worked. The return to 1
    // belongs to the end of a running scan, which this path does not reach.
    EXPECT_EQ(rec().pollMode, 0);
    EXPECT_FALSE(w("Frame1")->isVisible());
    EXPECT_TRUE(button("BtnSignOn")->isEnabled());
    EXPECT_TRUE(button("btnStartScan")->isEnabled());
    EXPECT_FALSE(button("btnEndScan")->isEnabled());
}

TEST_F(DemoWindow, UnechoedStopTokenIsReportedAndTheScanStillEnds) {
    writeConfig(ConfigText({.scanInterval = 0.02, .dac2volts = 2.5}));
    open();
    startSim();
    signOn();
    // 138 is the stop token. The scan can start and deliver records as usual, and the wrong echo
    // is met when it is ended.
    sim_->setWrongFirstByte(138, 0);
    clickAndDrive(
        "btnStartScan",
        [&] {
            if (!w("btnEndScan")->isEnabled() || form_->scanCounts().taken < 1) return false;
            endScan();
            return true;
        },
        [&] { endScan(); });
    // The token message ends with a line break and "Scan stopped" begins with one, which gives the
    // empty line between them.
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success\r\nEnd-scan token not echoed\r\n\r\nScan stopped"));
    EXPECT_EQ(paneShown(), QStringLiteral("success\nEnd-scan token not echoed\n\nScan stopped"));
    EXPECT_EQ(rec().pollMode, 1);
    EXPECT_FALSE(w("Frame1")->isVisible());
    EXPECT_EQ(shapeColor(), ButtonFace());
    EXPECT_EQ(enabledStates(), SignedOnStates());
    // The scan's own initialisation sets output 1 to 1.0 V and leaves output 2 alone.
    EXPECT_EQ(m().initDone, -1);
    EXPECT_EQ(sim_->state().dacCounts[0], 3276);
    // The file asks for 2.5 V on output 2, which Get Conversion would have sent as 8191. After a
    // scan's initialisation the output is still at 0.
    EXPECT_EQ(sim_->state().dacCounts[1], 0);
}

TEST_F(DemoWindow, FailedScanReadEndsTheLoopWithoutEndScan) {
    writeConfig(ConfigText({.scanInterval = 0.02}));
    open();
    startSim();
    signOn();
    // With a receive queue this small the first waiting scan counts as an overflow
    // for the scan read, which then fails.
    rec().inQueueSize = 11;
    bool rescued = false;
    // A plain timer in place of the driver used elsewhere, because the loop has to end with nobody
    // pressing End Scan. It fires while the scan loop processes events and steps in after ten
    // seconds, so a hanging loop fails the test instead of blocking it.
    QTimer timer;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!rescued && clock.elapsed() > 10000) {
            rescued = true;  // the loop should have ended by itself long ago
            endScan();
        }
    });
    timer.start(2);
    click("btnStartScan");
    timer.stop();
    EXPECT_FALSE(rescued);
    // The scan had started and the instrument had sent records.
    const auto bytes = sim_->hostBytes();
    // The start command goes out as the token, a zero and the token again. std::search returns the
    // end of the bytes when this sequence is absent.
    const std::vector<uint8_t> start{139, 0, 139};
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), start.begin(), start.end()), bytes.end());
    EXPECT_GT(sim_->state().recordsSent, 0u);
    EXPECT_EQ(m().scanRunning, 1);  // left as it was: End Scan was never pressed
    // The very first read failed, so no record was counted although the instrument had sent some.
    EXPECT_EQ(form_->scanCounts().taken, 0);
    EXPECT_EQ(form_->messageText(), QStringLiteral("success") + Lines({"Scan stopped"}));
    // Leaving the loop after an error still goes through the ordinary end of a scan: the
    // instrument is stopped, pollMode returns to 1, and the controls are enabled.
    EXPECT_FALSE(sim_->state().scanning);
    EXPECT_EQ(rec().pollMode, 1);
    EXPECT_FALSE(w("Frame1")->isVisible());
    EXPECT_EQ(enabledStates(), SignedOnStates());
}

TEST_F(DemoWindow, ScanChannelBox) {
    writeConfig(ConfigText({.scanChan = 1}));
    open();
    startSim();
    signOn();
    // Channel 3 is invalid, and the box goes back to the stored 1. The poll channel box is emptied
    // in the same case.
    type("txtScanChan", QStringLiteral("3"));
    EXPECT_EQ(box("txtScanChan")->text(), QStringLiteral("1"));
    EXPECT_EQ(rec().scanChan, 1);
    type("txtScanChan", QStringLiteral("6"));
    EXPECT_EQ(rec().scanChan, 6);
    // An empty box is accepted as an unfinished entry: it is neither refilled nor stored, and the
    // record keeps 6.
    type("txtScanChan", QString());
    EXPECT_EQ(box("txtScanChan")->text(), QString());
    EXPECT_EQ(rec().scanChan, 6);
    // The pane is unchanged, so this box refuses a channel without writing a message.
    EXPECT_EQ(form_->messageText(), QStringLiteral("success"));
}

TEST_F(DemoWindow, ClosingDuringAScanStopsItThenReleasesTheLibrary) {
    writeConfig(ConfigText({.scanInterval = 0.02}));
    open();
    startSim();
    signOn();
    // Closes are compared with the number before the window is closed, since signing on may
    // already have closed the port once.
    const uint64_t closesBefore = sim_->state().hostCloses;
    clickAndDrive(
        "btnStartScan",
        [&] {
            if (!w("btnEndScan")->isEnabled() || form_->scanCounts().taken < 2) return false;
            // close() is called from inside the scan loop and returns while that loop is still on
            // the call stack. Releasing the library at this moment would leave the loop calling
            // into unloaded code, so the release has to wait for the scan's end.
            form_->close();
            EXPECT_TRUE(m().lib.isLoaded());  // still in use by the running scan
            return true;
        },
        [&] { endScan(); });
    EXPECT_TRUE(form_->messageText().endsWith(QStringLiteral("\r\nScan stopped")));
    EXPECT_FALSE(m().lib.isLoaded());
    EXPECT_FALSE(LibraryResident());
    EXPECT_FALSE(sim_->state().scanning);
    const auto bytes = sim_->hostBytes();
    // The stop command has the same shape as the start command. Finding it in the bytes shows that
    // the instrument was told to stop before the port was closed.
    const std::vector<uint8_t> stop{138, 0, 138};
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), stop.begin(), stop.end()), bytes.end());
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().hostCloses > closesBefore; }, 2000));
}

TEST_F(DemoWindow, ClosingAfterSignOnUnloadsTheLibrary) {
    writeConfig(ConfigText({}));
    open();
    startSim();
    signOn();
    ASSERT_TRUE(LibraryResident());
    const uint64_t closesBefore = sim_->state().hostCloses;
    form_->close();
    EXPECT_FALSE(m().lib.isLoaded());
    // The handle is cleared together with the library, so nothing is left that could be released
    // twice.
    EXPECT_EQ(m().libHandle, nullptr);
    EXPECT_FALSE(LibraryResident());
    // The unload hook closed the port.
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().hostCloses > closesBefore; }, 2000));
}

TEST_F(DemoWindow, ClosingDuringGetConversionEndsItBeforeTheRelease) {
    writeConfig(ConfigText({}));
    open();
    startSim();
    signOn();
    // The zero timer is queued before the click and runs the first time the conversion lets events
    // through, so the close arrives in the middle of the operation. Passing the form as context
    // drops the call if the form is gone by then.
    QTimer::singleShot(0, form_.get(), [&] { form_->close(); });
    click("BtnGetConversion");
    EXPECT_FALSE(m().lib.isLoaded());
    EXPECT_FALSE(LibraryResident());
    EXPECT_EQ(m().initDone, 0);
    // Not even the version line was added, so the conversion stopped at its first step after the
    // close and left initDone at 0.
    EXPECT_EQ(form_->messageText(), QStringLiteral("success"));
}

// ---- Channel, digital and analog controls -----------------------------------------------

TEST_F(DemoWindow, ChannelBoxMarksSendsAndRejects) {
    writeConfig(ConfigText({}));
    open();
    startSim();
    signOn();
    type("EditChan", QStringLiteral("6"));
    EXPECT_EQ(button("BtnChan")->text(), QStringLiteral("Send"));
    EXPECT_EQ(painted(button("BtnChan")), kRed);
    EXPECT_EQ(rec().pollChan, 7);  // stored only when Chan. is pressed
    click("BtnChan");
    EXPECT_EQ(rec().pollChan, 6);
    EXPECT_EQ(rec().ChanChgFlg, 1);
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().channel == 6; }, 2000));
    EXPECT_EQ(button("BtnChan")->text(), QStringLiteral("Chan."));
    EXPECT_EQ(painted(button("BtnChan")), ButtonFace());
    EXPECT_EQ(form_->messageText(), QStringLiteral("success") + Lines({"channel changed"}));

    type("EditChan", QStringLiteral("7.0"));  // a number equal to 7
    // The entry is judged by its numeric value and not by its text, so "7.0" is as good as "7".
    EXPECT_EQ(button("BtnChan")->text(), QStringLiteral("Send"));
    // A refused channel empties the box, takes the red mark off the button and leaves the stored 6
    // alone. The emptying is a text change of its own, and the skip flag has to be back at 0 when
    // it is over.
    type("EditChan", QStringLiteral("5"));
    EXPECT_EQ(box("EditChan")->text(), QString());
    EXPECT_EQ(button("BtnChan")->text(), QStringLiteral("Chan."));
    EXPECT_EQ(painted(button("BtnChan")), ButtonFace());
    EXPECT_EQ(m().skipChanChange, 0);
    EXPECT_EQ(rec().pollChan, 6);
    // Pressing the button with an empty box sends nothing and adds a message of its own after the
    // refusal.
    click("BtnChan");
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success") +
                  Lines({"channel changed", "invalid channel entry", "No channel entered!!"}));

    // Not a number: rejected the same way; an already empty box raises no skip flag.
    type("EditChan", QStringLiteral("x"));
    EXPECT_EQ(box("EditChan")->text(), QString());
    EXPECT_EQ(m().skipChanChange, 0);
    // The next valid entry marks the button again, which shows that the two refusals left no skip
    // flag behind.
    type("EditChan", QStringLiteral("1"));
    EXPECT_EQ(button("BtnChan")->text(), QStringLiteral("Send"));
}

TEST_F(DemoWindow, DigitalOutputLimits) {
    writeConfig(ConfigText({}));
    open();
    startSim();
    signOn();
    type("EditDigOut", QStringLiteral("255"));
    EXPECT_EQ(button("BtnDigOut")->text(), QStringLiteral("Send"));
    EXPECT_EQ(painted(button("BtnDigOut")), kRed);
    click("BtnDigOut");
    EXPECT_EQ(rec().digOut, 255);
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().digitalOut == 255; }, 2000));
    EXPECT_EQ(button("BtnDigOut")->text(), QStringLiteral("Dig. Out"));
    EXPECT_EQ(painted(button("BtnDigOut")), ButtonFace());

    // 256 is refused and the stored 255 is written back. That is a valid value, so the nested
    // change passes without a second message and the button loses its mark.
    type("EditDigOut", QStringLiteral("256"));
    EXPECT_EQ(box("EditDigOut")->text(), QStringLiteral("255"));
    EXPECT_EQ(button("BtnDigOut")->text(), QStringLiteral("Dig. Out"));
    EXPECT_EQ(painted(button("BtnDigOut")), ButtonFace());

    // -5: typed as 5 with the sign put in front (a lone sign is not a number).
    type("EditDigOut", QStringLiteral("5"));
    box("EditDigOut")->setCursorPosition(0);
    QTest::keyClick(box("EditDigOut"), Qt::Key_Minus);
    EXPECT_EQ(box("EditDigOut")->text(), QStringLiteral("-5"));
    click("BtnDigOut");
    EXPECT_EQ(rec().digOut, -5);
    // The instrument takes eight bits, so -5 arrives as 256 - 5 = 251, while the record keeps the
    // signed number.
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().digitalOut == 251; }, 2000));
    type("EditDigOut", QStringLiteral("3.5"));
    click("BtnDigOut");
    // A fraction is rounded, not cut off: 3.5 is stored as 4.
    EXPECT_EQ(rec().digOut, 4);
    EXPECT_EQ(
        form_->messageText(),
        QStringLiteral("success") + Lines({"Digital output changed", "invalid digital output entry",
                                           "Digital output changed", "Digital output changed"}));
}

TEST_F(DemoWindow, DigitalOutputFromTheDefaultsRejectsTwice) {
    open();  // defaults: digOut 256
    startSim();
    signOn();
    // 300 is refused and the stored 256 is written back. This differs from 300, so the handler
    // runs again and refuses 256 too. Writing 256 once more changes nothing, which ends the chain
    // after two messages.
    type("EditDigOut", QStringLiteral("300"));
    EXPECT_EQ(box("EditDigOut")->text(), QStringLiteral("256"));
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success") +
                  Lines({"invalid digital output entry", "invalid digital output entry"}));
    EXPECT_EQ(rec().digOut, 256);
}

TEST_F(DemoWindow, DigitalInput) {
    writeConfig(ConfigText({}));
    open();
    q417sim::SimOptions options;
    // 0x5A is 90 in decimal, the form in which the box shows it.
    options.digitalInput = 0x5A;
    startSim(options);
    signOn();
    click("BtnDigIn");
    EXPECT_EQ(box("EditDigIn")->text(), QStringLiteral("90"));
    EXPECT_EQ(form_->messageText(), QStringLiteral("success") + Lines({"Digital input read"}));

    // The input is changed to 17 before the failing read. The 90 still found afterwards is
    // therefore the old value that was kept, and not a new reading.
    sim_->setDigitalInput(0x11);
    sim_->setCutReply(128, 0);
    click("BtnDigIn");
    EXPECT_NE(m().lastStatus, 0);
    // The single "Digital input read" comes from the first press. The failed one adds its error
    // line with the status code instead.
    EXPECT_EQ(form_->messageText(), QStringLiteral("success") + Lines({"Digital input read"}) +
                                        QStringLiteral("\r\nDigital input failed! Err: ") +
                                        QString::number(m().lastStatus));
    EXPECT_EQ(box("EditDigIn")->text(), QStringLiteral("90"));
    EXPECT_EQ(rec().lastDigInp, 90);
}

TEST_F(DemoWindow, AnalogOutputLimitsAndSelection) {
    writeConfig(ConfigText({.dac2volts = 1.5}));
    open();
    startSim();
    signOn();
    type("EditAnalogOut", QStringLiteral("5"));
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Send"));
    EXPECT_EQ(rec().dac1volts, 5.0f);
    // 5 is the highest accepted value. 5.01 is refused, the stored 5 returns to the box, and the
    // button loses its mark because nothing new is waiting to be sent.
    type("EditAnalogOut", QStringLiteral("5.01"));
    EXPECT_EQ(box("EditAnalogOut")->text(), QStringLiteral("5"));
    EXPECT_EQ(rec().dac1volts, 5.0f);
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Analog Out"));

    QTest::mouseClick(w<QRadioButton>("CheckDAC2"), Qt::LeftButton);
    EXPECT_EQ(m().dacSelect, 2);
    type("EditAnalogOut", QStringLiteral("2.5"));
    EXPECT_EQ(rec().dac2volts, 2.5f);  // at once, before Analog Out is pressed
    EXPECT_EQ(rec().dac1volts, 5.0f);
    // The value put back is that of the selected output, 2.5, and not the 5 of output 1. Mixing up
    // the two fields would show in the box or in the records checked next.
    type("EditAnalogOut", QStringLiteral("6"));
    EXPECT_EQ(box("EditAnalogOut")->text(), QStringLiteral("2.5"));
    EXPECT_EQ(rec().dac2volts, 2.5f);
    EXPECT_EQ(rec().dac1volts, 5.0f);
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Analog Out"));

    type("EditAnalogOut", QStringLiteral("2.5"));  // unchanged text: no change runs
    type("EditAnalogOut", QStringLiteral("2"));
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Send"));
    click("BtnAnalogOut");
    // 2 V gives 2 * 16383 / 5 = 6553.2, cut to 6553.
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().dacCounts[1] == 6553; }, 2000));
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Analog Out"));
    // The standard-style button shows no background colour.
    EXPECT_NE(painted(button("BtnAnalogOut")), kRed);

    m().dacSelect = 3;  // an output the library refuses
    click("BtnAnalogOut");
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("NOT sent"));
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success") +
                  Lines({"invalid analog output entry", "invalid analog output entry",
                         "DAC change succeeded", "DAC change failed"}));
}

TEST_F(DemoWindow, AnalogBoxRestoresTheStoredValueAsPlainDecimal) {
    writeConfig(ConfigText({.dac2volts = 10.0}));
    open();
    startSim();
    signOn();
    QTest::mouseClick(w<QRadioButton>("CheckDAC2"), Qt::LeftButton);
    // The stored 10 V from the file lies above the limit itself. Typing 6 is refused, 10 is
    // written back and refused in turn, and writing it again changes no text, so there are two
    // messages.
    type("EditAnalogOut", QStringLiteral("6"));
    // Plain decimal notation matters because the restored text is read as a number again, and the
    // user sees "10" and not an exponent.
    EXPECT_EQ(box("EditAnalogOut")->text(), QStringLiteral("10"));
    EXPECT_EQ(rec().dac2volts, 10.0f);
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success") +
                  Lines({"invalid analog output entry", "invalid analog output entry"}));
}

TEST_F(DemoWindow, AnalogOutNotSentUntilTheBoxIsEditedAgain) {
    writeConfig(ConfigText({}));
    open();
    startSim();
    signOn();
    type("EditAnalogOut", QStringLiteral("2"));
    m().dacSelect = 3;  // an output the library refuses
    click("BtnAnalogOut");
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("NOT sent"));
    type("EditAnalogOut", QStringLiteral("3"));
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Send"));
    // The selection is still 3 here and the value went to output 1, so the box treats a selection
    // other than 2 as output 1. The library, by contrast, refuses to send for 3.
    EXPECT_EQ(rec().dac1volts, 3.0f);
    m().dacSelect = 1;
    click("BtnAnalogOut");
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Analog Out"));
    // 3 V gives 9829.8, cut to 9829. The edit made while the selection was invalid is the value
    // that reaches the instrument.
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().dacCounts[0] == 9829; }, 2000));
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success") + Lines({"DAC change failed", "DAC change succeeded"}));
}

TEST_F(DemoWindow, AnalogBoxStoresNothingBeforeSignOn) {
    writeConfig(ConfigText({}));
    open();
    QLineEdit* edit = box("EditAnalogOut");
    edit->setEnabled(true);  // reachable only after sign-on; the rule still holds
    type("EditAnalogOut", QStringLiteral("3"));
    // Before the sign-on the change handler leaves both the record and the button's caption as
    // they were, even for a valid number.
    EXPECT_EQ(rec().dac1volts, 0.0f);
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Analog Out"));
}

TEST_F(DemoWindow, DebugFileBoxSetsTheLevel) {
    writeConfig(ConfigText({}));
    open();
    QTest::mouseClick(w<QCheckBox>("CheckDbgFile"), Qt::LeftButton);
    // The box switches between level 2 and level 0, with no level 1 in between.
    EXPECT_EQ(m().debugLevel, 2);
    QTest::mouseClick(w<QCheckBox>("CheckDbgFile"), Qt::LeftButton);
    EXPECT_EQ(m().debugLevel, 0);
}
