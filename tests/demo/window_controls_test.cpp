// The channel, digital and analog controls of the window, against the real
// library and the virtual instrument on a pty.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include "demo_window.h"

using namespace demo_test;

// Drives the channel, digital and analog controls by typing and clicking, then checks the outcome
// in up to four places: the widget, the record from rec(), the form state from m() and the
// instrument state in sim_. A configuration must be written before open(), which reads it, and the
// instrument started before signOn(). The message pane grows through a test, so the comparison
// near the end of most tests checks the whole history of messages, in order and without extras.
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
    // The instrument takes the command from the pty in its own time, so its state is polled up to
    // a limit instead of being read once.
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().channel == 6; }, 2000));
    EXPECT_EQ(button("BtnChan")->text(), QStringLiteral("Chan."));
    EXPECT_EQ(painted(button("BtnChan")), ButtonFace());
    // The pane holds success from the sign-on, and later messages are appended to it, each on a
    // new line.
    EXPECT_EQ(form_->messageText(), QStringLiteral("success") + Lines({"channel changed"}));

    type("EditChan", QStringLiteral("7.0"));  // a number equal to 7
    EXPECT_EQ(button("BtnChan")->text(), QStringLiteral("Send"));
    // 5 is a number but not one of the channels 0, 1, 6 and 7. The entry is wiped, the button
    // returns to its idle caption and colour, and the stored channel stays at 6.
    type("EditChan", QStringLiteral("5"));
    EXPECT_EQ(box("EditChan")->text(), QString());
    EXPECT_EQ(button("BtnChan")->text(), QStringLiteral("Chan."));
    EXPECT_EQ(painted(button("BtnChan")), ButtonFace());
    // Emptying the box from its own change handler runs that handler again, nested. The flag has
    // to be back at zero afterwards, or it would still be raised when the user makes the next real
    // edit.
    EXPECT_EQ(m().skipChanChange, 0);
    EXPECT_EQ(rec().pollChan, 6);
    // The rejected entry left the box empty, so this press sends nothing and adds its own message
    // after the one for the rejection.
    click("BtnChan");
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success") +
                  Lines({"channel changed", "invalid channel entry", "No channel entered!!"}));

    // Not a number: rejected the same way; an already empty box raises no skip flag.
    type("EditChan", QStringLiteral("x"));
    EXPECT_EQ(box("EditChan")->text(), QString());
    EXPECT_EQ(m().skipChanChange, 0);
    // A valid entry straight after a rejection must be noticed; a skip flag left over from the
    // rejection would show up here.
    type("EditChan", QStringLiteral("1"));
    EXPECT_EQ(button("BtnChan")->text(), QStringLiteral("Send"));
}

// Covers both sides of the upper limit, then a negative and a fractional entry, which are accepted
// and converted.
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

    // One above the limit. Unlike the channel box, this one falls back to the stored 255. That
    // value is valid, so the nested change it causes adds no second message: the pane below has
    // one rejection for this entry.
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
    // The record keeps -5, while the instrument holds the low eight bits: 256 - 5 = 251.
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().digitalOut == 251; }, 2000));
    type("EditDigOut", QStringLiteral("3.5"));
    click("BtnDigOut");
    // 3.5 is rounded to a whole number, not cut off, which would give 3.
    EXPECT_EQ(rec().digOut, 4);
    EXPECT_EQ(
        form_->messageText(),
        QStringLiteral("success") + Lines({"Digital output changed", "invalid digital output entry",
                                           "Digital output changed", "Digital output changed"}));
}

// The default of 256 is itself above the limit of 255. Typing 300 is rejected and puts 256 back,
// which runs the handler again and is rejected too, giving the second message. Putting 256 back
// once more changes no text, so the recursion ends there.
TEST_F(DemoWindow, DigitalOutputFromTheDefaultsRejectsTwice) {
    open();  // defaults: digOut 256
    startSim();
    signOn();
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
    // 0x5A is 5 * 16 + 10 = 90, the decimal text expected in the box.
    options.digitalInput = 0x5A;
    startSim(options);
    signOn();
    click("BtnDigIn");
    EXPECT_EQ(box("EditDigIn")->text(), QStringLiteral("90"));
    EXPECT_EQ(form_->messageText(), QStringLiteral("success") + Lines({"Digital input read"}));

    sim_->setDigitalInput(0x11);
    // 128 is the digital input token (digInToken), so the next read fails although the input has
    // changed to 0x11, which is 17. The box and the record must keep 90 from the last good read.
    sim_->setCutReply(128, 0);
    click("BtnDigIn");
    EXPECT_NE(m().lastStatus, 0);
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
    // The voltage enters the record as it is typed, whereas the channel waits for its button.
    EXPECT_EQ(rec().dac1volts, 5.0f);
    // Just over the limit of 5, so the stored value is put back. As 5 is valid, this adds a single
    // message.
    type("EditAnalogOut", QStringLiteral("5.01"));
    EXPECT_EQ(box("EditAnalogOut")->text(), QStringLiteral("5"));
    EXPECT_EQ(rec().dac1volts, 5.0f);
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Analog Out"));

    QTest::mouseClick(w<QRadioButton>("CheckDAC2"), Qt::LeftButton);
    // The selection decides which of the two stored voltages an edit changes and a rejection
    // restores, so dac1volts must stay at 5 from here on.
    EXPECT_EQ(m().dacSelect, 2);
    type("EditAnalogOut", QStringLiteral("2.5"));
    EXPECT_EQ(rec().dac2volts, 2.5f);  // at once, before Analog Out is pressed
    EXPECT_EQ(rec().dac1volts, 5.0f);
    type("EditAnalogOut", QStringLiteral("6"));
    EXPECT_EQ(box("EditAnalogOut")->text(), QStringLiteral("2.5"));
    EXPECT_EQ(rec().dac2volts, 2.5f);
    EXPECT_EQ(rec().dac1volts, 5.0f);
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Analog Out"));

    type("EditAnalogOut", QStringLiteral("2.5"));  // unchanged text: no change runs
    type("EditAnalogOut", QStringLiteral("2"));
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Send"));
    click("BtnAnalogOut");
    // Five volts correspond to 16383 counts and the fraction is dropped: 2 / 5 * 16383 = 6553.2
    // gives 6553. Index 1 is the second output.
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().dacCounts[1] == 6553; }, 2000));
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Analog Out"));
    // The standard-style button shows no background colour.
    EXPECT_NE(painted(button("BtnAnalogOut")), kRed);

    // Set directly because the two radio buttons cannot select a third output.
    m().dacSelect = 3;  // an output the library refuses
    click("BtnAnalogOut");
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("NOT sent"));
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success") +
                  Lines({"invalid analog output entry", "invalid analog output entry",
                         "DAC change succeeded", "DAC change failed"}));
}

// The configured 10 V is above the limit, so restoring it after the rejected 6 is rejected as
// well, hence two messages. The text must read 10, not an exponent form, and the record keeps its
// out-of-range value.
TEST_F(DemoWindow, AnalogBoxRestoresTheStoredValueAsPlainDecimal) {
    writeConfig(ConfigText({.dac2volts = 10.0}));
    open();
    startSim();
    signOn();
    QTest::mouseClick(w<QRadioButton>("CheckDAC2"), Qt::LeftButton);
    type("EditAnalogOut", QStringLiteral("6"));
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
    // With dacSelect still at 3 the typed value goes to dac1volts, so selecting output 1
    // afterwards sends 3 V without retyping.
    EXPECT_EQ(rec().dac1volts, 3.0f);
    m().dacSelect = 1;
    click("BtnAnalogOut");
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Analog Out"));
    // 3 / 5 * 16383 = 9829.8, cut to 9829.
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().dacCounts[0] == 9829; }, 2000));
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("success") + Lines({"DAC change failed", "DAC change succeeded"}));
}

// Without a sign-on the change handler must neither touch the record nor offer Send, even though
// the text itself would be valid.
TEST_F(DemoWindow, AnalogBoxStoresNothingBeforeSignOn) {
    writeConfig(ConfigText({}));
    open();
    QLineEdit* edit = box("EditAnalogOut");
    edit->setEnabled(true);  // reachable only after sign-on; the rule still holds
    type("EditAnalogOut", QStringLiteral("3"));
    EXPECT_EQ(rec().dac1volts, 0.0f);
    EXPECT_EQ(button("BtnAnalogOut")->text(), QStringLiteral("Analog Out"));
}

TEST_F(DemoWindow, DebugFileBoxSetsTheLevel) {
    writeConfig(ConfigText({}));
    open();
    QTest::mouseClick(w<QCheckBox>("CheckDbgFile"), Qt::LeftButton);
    // The box switches between two levels, 2 when ticked and 0 when not, and needs no sign-on or
    // instrument.
    EXPECT_EQ(m().debugLevel, 2);
    QTest::mouseClick(w<QCheckBox>("CheckDbgFile"), Qt::LeftButton);
    EXPECT_EQ(m().debugLevel, 0);
}
