// Get Conversion through the window, against the real library and the
// virtual instrument on a pty: the first one initialises, each shows the
// voltage.
#include <gtest/gtest.h>

#include <QLocale>

#include "demo_window.h"

using namespace demo_test;

// Presses Get Conversion and compares the message pane, the voltage box and the instrument's
// outputs. The first press after a sign-on initialises the instrument and then converts, while
// later presses convert without repeating that work. initDone tells the two apart: it is -1 once
// initialisation has succeeded and 0 before that or after a failure.
TEST_F(DemoWindow, FirstGetConversionInitialisesThenShowsTheVoltage) {
    writeConfig(ConfigText({.pollChan = 0, .dac2volts = 2.5}));
    open();
    q417sim::SimOptions options;
    // The signal is in millivolts and the box shows volts to five places: 1234.5678 / 1000 =
    // 1.2345678, shown as 1.23457 with two trailing blanks.
    options.signals[0] = q417sim::SignalSource::constant(1234.5678);
    startSim(options);
    signOn();
    click("BtnGetConversion");
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success") +
                  Lines({"Version: 17", "Checksum OK", "Q_417.dac1volts initialized",
                         "Q_417.dac2volts initialized", "Calibrating - please wait ....",
                         "System calibrated", "conversion succeeded"}));
    EXPECT_EQ(box("EditVoltage")->text(),
              QStringLiteral("1") + QLocale::system().decimalPoint() + QStringLiteral("23457  "));
    EXPECT_EQ(m().voltText, box("EditVoltage")->text());
    EXPECT_EQ(m().initDone, -1);
    EXPECT_EQ(rec().version, 17);
    EXPECT_EQ(rec().dac1volts, 1.0f);
    // 1 / 5 * 16383 = 3276.6, cut to 3276; likewise 2.5 V gives 8191.5, cut to 8191.
    EXPECT_EQ(sim_->state().dacCounts[0], 3276);  // 1.0 V
    EXPECT_EQ(sim_->state().dacCounts[1], 8191);  // 2.5 V from the file
    EXPECT_FALSE(w("LabelConvWait")->isVisible());
    EXPECT_TRUE(button("BtnGetConversion")->isEnabled());
    EXPECT_TRUE(button("BtnSignOn")->isEnabled());

    // A second one only updates the voltage box.
    sim_->setSignal(0, q417sim::SignalSource::constant(0.5));
    const QString pane = form_->messageText();
    click("BtnGetConversion");
    // An unchanged pane shows that neither the initialisation nor its messages ran again.
    EXPECT_EQ(form_->messageText(), pane);
    // 0.5 mV is 0.00050 V; below one volt the text starts at the decimal point, with no leading
    // zero.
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
    // Spoils the reply to token 135, which the checksum step depends on. The version line still
    // appears because that step comes earlier.
    sim_->setWrongFirstByte(135, 0);
    click("BtnGetConversion");
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success") + Lines({"Version: 17", "Failed to get initial Checksum"}));
    EXPECT_EQ(box("EditVoltage")->text(), QStringLiteral("No Voltage"));
    EXPECT_TRUE(w("LabelConvWait")->isVisible());
    EXPECT_EQ(m().initDone, 0);
    // The first list names the enabled controls, the second the disabled ones. Get Conversion
    // stays disabled and the wait label stays visible, so the user has to sign on again.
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
