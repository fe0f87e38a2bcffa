// Workflows of the window driven as a user drives them (keys, clicks, pasted
// text), against the real library and the virtual instrument: what reaches the
// wire, what the record stores, what the pane says.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLocale>
#include <QRadioButton>
#include <QTest>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "demo_window.h"
#include "number_text.h"

using namespace demo_test;

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t b : bytes) text += std::to_string(b) + " ";
    return text;
}

// The text of the voltage boxes with the system's decimal separator.
QString Volts(const char* digitsWithPoint) {
    QString text = QString::fromLatin1(digitsWithPoint);
    text.replace(QLatin1Char('.'), QLocale::system().decimalPoint());
    return text;
}

// The controls the scan frame lies over.
const std::vector<const char*> kCovered = {
    "BtnCOM",      "EditCOM",  "BtnDigOut",        "EditDigOut",  "BtnDigIn",     "EditDigIn",
    "BtnChan",     "EditChan", "BtnGetConversion", "EditVoltage", "BtnAnalogOut", "EditAnalogOut",
    "txtScanChan", "Label6"};

}  // namespace

// ---- Covered controls during a scan ---------------------------------------------------

TEST_F(DemoWindow, CoveredControlsAreOutOfReachOfKeysAndClicksDuringAScan) {
    writeConfig(ConfigText({.scanInterval = 0.02}));
    open();
    startSim();
    signOn();
    click("BtnGetConversion");
    ASSERT_EQ(m().initDone, -1);
    const QString voltage = box("EditVoltage")->text();
    const QString pane = form_->messageText();
    form_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));

    std::set<std::string> reached;
    std::vector<uint8_t> sentDuringTour;
    bool toured = false;
    clickAndDrive(
        "btnStartScan",
        [&] {
            if (!w("btnEndScan")->isEnabled() || form_->scanCounts().taken < 1) return false;
            sim_->clearTrace();
            // The mouse finds the frame wherever a covered control lies.
            for (const char* name : kCovered) {
                QWidget* control = w(name);
                EXPECT_FALSE(control->isVisible()) << name;
                QWidget* at = form_->childAt(control->geometry().center());
                EXPECT_TRUE(at == w("Frame1") || at == w("lblScanInf")) << name;
            }
            // Tab through the window, pressing Space and Enter wherever the focus lands
            // (End Scan excepted: it ends the tour below).
            for (int i = 0; i < 40; ++i) {
                QWidget* focus = QApplication::focusWidget();
                QTest::keyClick(focus ? focus : form_.get(), Qt::Key_Tab);
                focus = QApplication::focusWidget();
                if (!focus) continue;
                reached.insert(focus->objectName().toStdString());
                if (focus == w("btnEndScan")) continue;
                for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
                    QTest::keyClick(focus, key);
                }
            }
            sentDuringTour = sim_->hostBytes();
            toured = true;
            endScan();
            return true;
        },
        [&] { endScan(); });
    ASSERT_TRUE(toured);
    EXPECT_TRUE(sentDuringTour.empty()) << "sent during the scan: " << Hex(sentDuringTour);
    for (const char* name : kCovered) EXPECT_EQ(reached.count(name), 0u) << name;
    EXPECT_EQ(reached.count("btnEndScan"), 1u);  // the tour did go round the window
    EXPECT_EQ(form_->messageText(), pane + Lines({"Scan stopped"}));
    EXPECT_EQ(box("EditVoltage")->text(), voltage);
    EXPECT_EQ(m().initDone, -1);
    EXPECT_EQ(enabledStates(), SignedOnStates());
    for (const char* name : kCovered) EXPECT_TRUE(w(name)->isVisible()) << name;
}

TEST_F(DemoWindow, NoSecondScanOrSignOnWhileAScanStarts) {
    writeConfig(ConfigText({.scanInterval = 0.02}));
    open();
    startSim();
    signOn();
    // Clicked again from inside the start's first pumps, Start Scan and Sign On do nothing.
    bool clickedDuringStart = false;
    clickAndDrive(
        "btnStartScan",
        [&] {
            if (!clickedDuringStart) {
                EXPECT_FALSE(w("btnEndScan")->isEnabled());  // still starting
                EXPECT_FALSE(button("btnStartScan")->isEnabled());
                EXPECT_FALSE(button("BtnSignOn")->isEnabled());
                click("btnStartScan");
                click("BtnSignOn");
                clickedDuringStart = true;
            }
            if (!w("btnEndScan")->isEnabled() || form_->scanCounts().taken < 1) return false;
            endScan();
            return true;
        },
        [&] { endScan(); });
    EXPECT_TRUE(clickedDuringStart);
    const auto bytes = sim_->hostBytes();
    const std::vector<uint8_t> start{139, 0, 139};
    auto first = std::search(bytes.begin(), bytes.end(), start.begin(), start.end());
    ASSERT_NE(first, bytes.end());
    EXPECT_EQ(std::search(first + 1, bytes.end(), start.begin(), start.end()), bytes.end());
    EXPECT_EQ(sim_->state().hostOpens, 1u);  // no second sign-on
    EXPECT_EQ(form_->messageText(), QStringLiteral("success") + Lines({"Scan stopped"}));
    EXPECT_EQ(enabledStates(), SignedOnStates());
}

// ---- Number entry -----------------------------------------------------------------------

// One way of filling a box, and what the box and the record hold afterwards.
struct EntryCase {
    const char* name;
    std::function<void(DemoWindow&)> enter;  // runs on a box that has just been emptied
    double stored;                           // the record's value afterwards
    const char* boxText;
    int messages;  // lines appended to the pane while entering
};

class BoxEntry : public DemoWindow {
  protected:
    void runCases(const char* boxName, const std::vector<EntryCase>& cases,
                  const std::function<void()>& before, const std::function<double()>& stored) {
        writeConfig(ConfigText({}));
        open();
        startSim();
        signOn();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            before();
            clear(boxName);
            const QString pane = form_->messageText();
            c.enter(*this);
            EXPECT_EQ(stored(), c.stored);
            EXPECT_EQ(box(boxName)->text(), QString::fromLatin1(c.boxText));
            EXPECT_EQ(form_->messageText().mid(pane.size()).count(QStringLiteral("\r\n")),
                      c.messages)
                << form_->messageText().mid(pane.size()).toStdString();
        }
    }
    std::function<void(DemoWindow&)> keys(const char* boxName, const char* typed) {
        return [this, boxName, typed](DemoWindow&) { keyIn(boxName, typed); };
    }
    std::function<void(DemoWindow&)> pasted(const char* boxName, const char* text) {
        return [this, boxName, text](DemoWindow&) { paste(boxName, QString::fromLatin1(text)); };
    }
};

TEST_F(BoxEntry, AnalogOutputStoresExactlyWhatIsTyped) {
    const char* b = "EditAnalogOut";
    const std::vector<EntryCase> cases = {
        {".5", keys(b, ".5"), 0.5, ".5", 0},
        {"-0.25", keys(b, "-0.25"), -0.25, "-0.25", 0},
        {"1e-3", keys(b, "1e-3"), double{1e-3f}, "1e-3", 0},
        {"5.", keys(b, "5."), 5.0, "5.", 0},
        {"cleared and retyped", keys(b, "3\b4"), 4.0, "4", 0},
        {"emptied", keys(b, ""), 1.0, "", 0},
        {"lone sign", keys(b, "-"), 1.0, "-", 0},
        {"open exponent", keys(b, "2e-"), 2.0, "2e-", 0},
        {"over 5", keys(b, "6"), 1.0, "1", 1},
        {"pasted abc", pasted(b, "abc"), 1.0, "1", 1},
        {"pasted 2,5", pasted(b, "2,5"), 1.0, "1", 1},
        {"pasted beyond single precision", pasted(b, "-1e40"), 1.0, "1", 1},
    };
    // Each case starts from 1 V stored for DAC-1.
    runCases(
        b, cases, [&] { type(b, QStringLiteral("1")); },
        [&] { return static_cast<double>(rec().dac1volts); });
}

TEST_F(BoxEntry, DigitalOutputSendsExactlyWhatIsTyped) {
    const char* b = "EditDigOut";
    auto thenSend = [this](std::function<void(DemoWindow&)> enter) {
        return [this, enter](DemoWindow& t) {
            enter(t);
            click("BtnDigOut");
        };
    };
    const std::vector<EntryCase> cases = {
        // "Digital output changed" is the one line appended by a good send.
        {"-5", thenSend(keys(b, "-5")), -5, "-5", 1},
        {"2.5e1", thenSend(keys(b, "2.5e1")), 25, "2.5e1", 1},
        {"5.", thenSend(keys(b, "5.")), 5, "5.", 1},
        {"cleared and retyped", thenSend(keys(b, "3\b4")), 4, "4", 1},
        {"emptied, then sent", thenSend(keys(b, "")), 9, "", 1},
        {"lone sign, then sent", thenSend(keys(b, "-")), 9, "-", 1},
        {"256 typed", keys(b, "256"), 9, "9", 1},
        {"pasted abc", pasted(b, "abc"), 9, "9", 1},
        {"pasted 2,5", pasted(b, "2,5"), 9, "9", 1},
    };
    // Each case starts from 9 sent.
    runCases(
        b, cases,
        [&] {
            type(b, QStringLiteral("9"));
            click("BtnDigOut");
        },
        [&] { return static_cast<double>(rec().digOut); });
    // What went out for the last good sends: 4, then 9 again for each start.
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().digitalOut == 9; }, 2000));
}

TEST_F(BoxEntry, ChannelIsTakenOnlyFromAChannelNumber) {
    const char* b = "EditChan";
    auto thenSend = [this](std::function<void(DemoWindow&)> enter) {
        return [this, enter](DemoWindow& t) {
            enter(t);
            click("BtnChan");
        };
    };
    const std::vector<EntryCase> cases = {
        {"1e0", thenSend(keys(b, "1e0")), 1, "1e0", 1},  // "channel changed"
        {"7.", thenSend(keys(b, "7.")), 7, "7.", 1},     // "channel changed"
        {"cleared and retyped", thenSend(keys(b, "6\b1")), 1, "1", 1},
        {"lone sign", thenSend(keys(b, "-")), 0, "-", 1},   // "No channel entered!!"
        {"lone point", thenSend(keys(b, ".")), 0, ".", 1},  // "No channel entered!!"
        {"5", keys(b, "5"), 0, "", 1},                      // "invalid channel entry"
        {"pasted abc", pasted(b, "abc"), 0, "", 1},
        {"pasted 2,5", pasted(b, "2,5"), 0, "", 1},
    };
    // Each case starts from channel 0 sent.
    runCases(
        b, cases,
        [&] {
            type(b, QStringLiteral("0"));
            click("BtnChan");
        },
        [&] { return static_cast<double>(rec().pollChan); });
    EXPECT_EQ(m().skipChanChange, 0);
}

TEST_F(BoxEntry, ScanChannelTakesOnlyAChannelText) {
    const char* b = "txtScanChan";
    const std::vector<EntryCase> cases = {
        {"6", keys(b, "6"), 6, "6", 0},
        {"emptied", keys(b, ""), 1, "", 0},
        {"lone sign", keys(b, "-"), 1, "1", 0},
        {".5", keys(b, ".5"), 1, "1", 0},  // '.' puts the 1 back, '5' makes 15, put back too
        {"pasted abc", pasted(b, "abc"), 1, "1", 0},
        {"pasted 2,5", pasted(b, "2,5"), 1, "1", 0},
    };
    // Each case starts from scan channel 1.
    runCases(
        b, cases, [&] { type(b, QStringLiteral("1")); },
        [&] { return static_cast<double>(rec().scanChan); });
}

// ---- Readings ---------------------------------------------------------------------------

TEST_F(DemoWindow, ReadingThatRoundsToZeroKeepsItsMinusSign) {
    writeConfig(ConfigText({.pollChan = 0}));
    open();
    q417sim::SimOptions options;
    options.zeroCount = 4194304.0;  // room below the zero input
    options.signals[0] = q417sim::SignalSource::constant(-0.004);
    startSim(options);
    signOn();
    click("BtnGetConversion");
    ASSERT_LT(double{rec().millivolts}, 0.0);
    EXPECT_GT(double{rec().millivolts}, -0.005);
    EXPECT_EQ(box("EditVoltage")->text(), Volts("-.00000  "));
    EXPECT_EQ(m().voltText, box("EditVoltage")->text());
}

TEST_F(DemoWindow, SecondGetConversionShowsANewReading) {
    writeConfig(ConfigText({.pollChan = 0}));
    open();
    q417sim::SimOptions options;
    options.signals[0] = q417sim::SignalSource::ramp(0.0, 5000.0, 50.0);  // 0.1 mV a ms
    startSim(options);
    signOn();
    click("BtnGetConversion");
    const QString first = box("EditVoltage")->text();
    const double firstMv = rec().millivolts;
    const QString pane = form_->messageText();
    click("BtnGetConversion");
    const double secondMv = rec().millivolts;
    EXPECT_GT(secondMv, firstMv + 1.0);  // the polled exchanges take over 10 ms
    EXPECT_NE(box("EditVoltage")->text(), first);
    EXPECT_EQ(box("EditVoltage")->text(), voltage_text(secondMv));
    EXPECT_EQ(form_->messageText(), pane);
}

TEST_F(DemoWindow, RunningAverageRestartsAfterAChannelChange) {
    writeConfig(ConfigText({.pollChan = 0, .avgCount = 4}));
    open();
    q417sim::SimOptions options;
    options.signals[0] = q417sim::SignalSource::constant(1000.0);
    options.signals[1] = q417sim::SignalSource::constant(3000.0);
    startSim(options);
    signOn();
    for (int i = 0; i < 3; ++i) click("BtnGetConversion");  // the ring holds channel 0
    EXPECT_EQ(box("EditVoltage")->text(), Volts("1.00000  "));
    type("EditChan", QStringLiteral("1"));
    click("BtnChan");
    ASSERT_TRUE(form_->messageText().endsWith(QStringLiteral("\r\nchannel changed")));
    click("BtnGetConversion");
    // Averaged with three readings of channel 0 it would read 1.50000.
    EXPECT_EQ(box("EditVoltage")->text(), Volts("3.00000  "));
    EXPECT_EQ(rec().ChanChgFlg, 0);
}

// ---- Scanning ---------------------------------------------------------------------------

TEST_F(DemoWindow, EndScanStopsALongIntervalScanAtOnce) {
    writeConfig(ConfigText({.scanInterval = 10.0}));
    open();
    startSim();
    signOn();
    QElapsedTimer sinceEndScan;
    int takenAtEndScan = -1;
    uint64_t sentAtEndScan = 0;
    clickAndDrive(
        "btnStartScan",
        [&] {
            // The loop runs (the start waited one interval and a second) and waits
            // for the next record, ten seconds away.
            if (!w("btnEndScan")->isEnabled()) return false;
            takenAtEndScan = form_->scanCounts().taken;
            sentAtEndScan = sim_->state().recordsSent;
            sinceEndScan.start();
            endScan();
            return true;
        },
        [&] { endScan(); }, 40000);
    const qint64 stoppedAfterMs = sinceEndScan.elapsed();
    EXPECT_LT(stoppedAfterMs, 5000);  // the stop, not the next record
    EXPECT_EQ(form_->scanCounts().taken, takenAtEndScan);
    EXPECT_EQ(sim_->state().recordsSent, sentAtEndScan);
    EXPECT_FALSE(sim_->state().scanning);
    EXPECT_EQ(form_->messageText(), QStringLiteral("success") + Lines({"Scan stopped"}));
    EXPECT_EQ(enabledStates(), SignedOnStates());
}

TEST_F(DemoWindow, PortGoneDuringAScan) {
    writeConfig(ConfigText({.scanInterval = 0.02}));
    open();
    startSim();
    signOn();
    // The adapter is pulled out while the loop runs. The loop takes what the
    // receive queue still holds, then either a failed read ends it or End Scan
    // does, pressed a little later; the stop is reported as not echoed.
    QTimer endScanLater;
    endScanLater.setSingleShot(true);
    QObject::connect(&endScanLater, &QTimer::timeout, [&] {
        if (button("btnEndScan")->isEnabled()) endScan();
    });
    clickAndDrive(
        "btnStartScan",
        [&] {
            if (!w("btnEndScan")->isEnabled() || form_->scanCounts().taken < 2) return false;
            sim_->hangUp();
            endScanLater.start(300);
            return true;
        },
        [&] { endScan(); });
    endScanLater.stop();
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success\r\nEnd-scan token not echoed\r\n\r\nScan stopped"));
    EXPECT_EQ(rec().pollMode, 1);
    EXPECT_FALSE(w("Frame1")->isVisible());
    EXPECT_EQ(shapeColor(), ButtonFace());
    EXPECT_EQ(enabledStates(), SignedOnStates());
}

// ---- Failures ---------------------------------------------------------------------------

struct SignOnFault {
    const char* name;
    std::function<void(q417sim::VirtualInstrument&)> apply;
};

class SignOnFailure : public DemoWindow, public ::testing::WithParamInterface<SignOnFault> {
  protected:
    void expectFailed(size_t boxesBefore) {
        EXPECT_EQ(form_->messageText(), QStringLiteral("failed"));
        ASSERT_EQ(answerer_.boxes().size(), boxesBefore + 1);
        EXPECT_EQ(answerer_.boxes().back().title, QStringLiteral("Error ----"));
        EXPECT_EQ(answerer_.boxes().back().text,
                  QStringLiteral("Sign-On error\nChange settings and try again"));
        EXPECT_EQ(w<QLabel>("LabelWait")->text(), QStringLiteral("Signed on"));
        EXPECT_EQ(w("LabelWait")->palette().color(QPalette::WindowText), kBlue);
        EXPECT_TRUE(w("LabelWait")->isVisible());
    }
};

TEST_P(SignOnFailure, ReportsAndKeepsTheControlsAsTheyWere) {
    writeConfig(ConfigText({}));
    open();
    startSim();
    // Before any good sign-on: only Sign On comes back.
    GetParam().apply(*sim_);
    click("BtnSignOn");
    expectFailed(0);
    EXPECT_EQ(enabledStates(), LoadStates());
    EXPECT_EQ(m().signedOn, 0);

    // After a good one the signed-on controls stay as they are.
    sim_->clearFaults();
    sim_->setSignal(6, q417sim::SignalSource::constant(5000.0));
    signOn();
    GetParam().apply(*sim_);
    click("BtnSignOn");
    expectFailed(1);
    EXPECT_EQ(enabledStates(), SignedOnStates());
    EXPECT_EQ(m().signedOn, -1);
}

INSTANTIATE_TEST_SUITE_P(
    LaterSteps, SignOnFailure,
    ::testing::Values(
        // The mode echo that precedes the interval load comes back wrong.
        SignOnFault{"ModeAndIntervalLoad",
                    [](q417sim::VirtualInstrument& sim) { sim.setModeEchoFault(1, 0x55); }},
        // The calibration's readings stop after their echo.
        SignOnFault{"CalibrationReading",
                    [](q417sim::VirtualInstrument& sim) { sim.setCutReply(129, 1); }},
        // The reference input reads almost the zero input: no usable span.
        SignOnFault{"CalibrationSpan",
                    [](q417sim::VirtualInstrument& sim) {
                        sim.setSignal(6, q417sim::SignalSource::constant(0.1));
                    }}),
    [](const ::testing::TestParamInfo<SignOnFault>& info) { return info.param.name; });

TEST_F(DemoWindow, DigInWithoutAnAnswer) {
    writeConfig(ConfigText({}));
    open();
    q417sim::SimOptions options;
    options.digitalInput = 0x21;
    startSim(options);
    signOn();
    click("BtnDigIn");
    ASSERT_EQ(box("EditDigIn")->text(), QStringLiteral("33"));
    sim_->setDigitalInput(0x42);
    sim_->setSilent(true);
    click("BtnDigIn");
    // No echo within the time-out: status 3.
    EXPECT_EQ(
        form_->messageText(),
        QStringLiteral("success") + Lines({"Digital input read", "Digital input failed! Err: 3"}));
    EXPECT_EQ(box("EditDigIn")->text(), QStringLiteral("33"));
    EXPECT_EQ(rec().lastDigInp, 33);
    EXPECT_EQ(enabledStates(), SignedOnStates());
    EXPECT_EQ(button("BtnDigOut")->text(), QStringLiteral("Dig. Out"));
}

// The failure texts of Get Conversion and Dig. In, each provoked by the instrument.
struct FailureCase {
    const char* name;
    std::function<void(q417sim::VirtualInstrument&)> before;  // after sign-on
    // Called every few ms while the click runs; may bend the instrument mid-way.
    std::function<void(DemoWindow&, q417sim::VirtualInstrument&)> during;
    const char* button;
    std::vector<const char*> paneLines;  // after "success"
    bool conversionFailure;              // leaves the Get Conversion failure state
    bool waitLabelShown;
};

class FailureText : public DemoWindow, public ::testing::WithParamInterface<FailureCase> {
  public:
    QString paneText() const { return form_->messageText(); }
};

TEST_P(FailureText, IsShownAndLeavesItsState) {
    const FailureCase& c = GetParam();
    writeConfig(ConfigText({}));
    open();
    startSim();
    signOn();
    if (c.before) c.before(*sim_);
    if (c.during) {
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { c.during(*this, *sim_); });
        timer.start(1);
        click(c.button);
        timer.stop();
    } else {
        click(c.button);
    }
    QString expected = QStringLiteral("success");
    for (const char* line : c.paneLines)
        expected += QStringLiteral("\r\n") + QString::fromLatin1(line);
    EXPECT_EQ(form_->messageText(), expected);
    EXPECT_EQ(w("LabelConvWait")->isVisible(), c.waitLabelShown);
    if (c.conversionFailure) {
        EXPECT_EQ(m().initDone, 0);
        EXPECT_EQ(
            enabledStates(),
            States({"BtnSignOn", "BtnDigOut", "EditDigOut", "BtnDigIn", "EditDigIn", "CheckDbgFile",
                    "btnStartScan", "txtScanChan", "CheckDAC1", "CheckDAC2", "EditMsg"},
                   {"BtnGetConversion", "EditVoltage", "BtnCOM", "EditCOM", "EditChan", "BtnChan",
                    "BtnAnalogOut", "EditAnalogOut", "btnEndScan", "txtScanVoltage"}));
    } else {
        EXPECT_EQ(enabledStates(), SignedOnStates());
    }
}

namespace {

const std::vector<const char*> kInitLines = {
    "Version: 17", "Checksum OK", "Q_417.dac1volts initialized", "Q_417.dac2volts initialized",
    "Calibrating - please wait ...."};

std::vector<const char*> InitThen(std::initializer_list<const char*> more) {
    std::vector<const char*> lines = kInitLines;
    lines.insert(lines.end(), more);
    return lines;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    ByTheInstrument, FailureText,
    ::testing::Values(
        FailureCase{"VersionNotAnswered",
                    [](q417sim::VirtualInstrument& sim) { sim.setCutReply(134, 0); },
                    nullptr,
                    "BtnGetConversion",
                    {"Failed to get version number"},
                    true,
                    true},
        FailureCase{"CalibrationSpanTooSmall",
                    [](q417sim::VirtualInstrument& sim) {
                        sim.setSignal(6, q417sim::SignalSource::constant(0.1));
                    },
                    nullptr, "BtnGetConversion", InitThen({"System calibration failed"}), true,
                    true},
        // The instrument stops answering conversions once the calibration is done.
        FailureCase{"FirstConversionNotAnswered", nullptr,
                    [](DemoWindow& t, q417sim::VirtualInstrument& sim) {
                        auto& self = static_cast<FailureText&>(t);
                        if (self.paneText().endsWith(QStringLiteral("System calibrated")))
                            sim.setCutReply(129, 1);
                    },
                    "BtnGetConversion", InitThen({"System calibrated", "conversion failed"}), true,
                    false},
        FailureCase{"DigInWrongEcho",
                    [](q417sim::VirtualInstrument& sim) { sim.setWrongFirstByte(128, 0); },
                    nullptr,
                    "BtnDigIn",
                    {"Digital input failed! Err: 2"},
                    false,
                    false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(DemoWindow, ReadingFailureAfterTheInitialisation) {
    writeConfig(ConfigText({}));
    open();
    startSim();
    signOn();
    click("BtnGetConversion");
    ASSERT_EQ(m().initDone, -1);
    const QString pane = form_->messageText();
    const QString voltage = box("EditVoltage")->text();
    sim_->setCutReply(129, 1);
    click("BtnGetConversion");
    EXPECT_EQ(form_->messageText(), pane + Lines({"conversion failed"}));
    EXPECT_EQ(box("EditVoltage")->text(), voltage);
    EXPECT_FALSE(w("LabelConvWait")->isVisible());
    EXPECT_EQ(m().initDone, 0);
    EXPECT_FALSE(button("BtnGetConversion")->isEnabled());
    EXPECT_FALSE(button("BtnChan")->isEnabled());
    EXPECT_TRUE(button("BtnSignOn")->isEnabled());
    EXPECT_TRUE(w("CheckDbgFile")->isEnabled());

    // The next sign-on and Get Conversion initialise again.
    sim_->clearFaults();
    signOn();
    click("BtnGetConversion");
    EXPECT_EQ(m().initDone, -1);
    EXPECT_TRUE(form_->messageText().endsWith(QStringLiteral("\r\nconversion succeeded")));
}
