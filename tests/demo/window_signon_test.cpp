// Signing on through the window, against the real library (loaded by the
// program with dlopen) and the virtual instrument on a pty: the port it
// takes, and what it shows when the library or the device is missing.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <memory>
#include <string>

#include "demo_window.h"

using namespace demo_test;

// Drives the demo window through its Sign On and COM controls, then compares what the user sees
// (message pane, message boxes, enabled controls) with the flags and record behind the window. A
// test that writes a configuration does so before open(), and leaving it out adds one message box
// to the count. Ports are pointed at a device after open() but before the sign-on, because the
// sign-on is what opens the device. The simulator's hostOpens count then shows whether the
// instrument was really reached.
TEST_F(DemoWindow, SignOnWithTheDeviceAbsent) {
    writeConfig(ConfigText({}));
    open();
    const std::string missing = dir_.filePath(QStringLiteral("no-such-tty")).toStdString();
    ASSERT_EQ(m().lib.SetPortDevice(0, missing.c_str()), 0);
    click("BtnSignOn");
    EXPECT_EQ(form_->messageText(), QStringLiteral("failed"));
    ASSERT_EQ(answerer_.boxes().size(), 1u);
    EXPECT_EQ(answerer_.boxes()[0].title, QStringLiteral("Error ----"));
    EXPECT_EQ(answerer_.boxes()[0].text,
              QStringLiteral("Sign-On error\nChange settings and try again"));
    EXPECT_EQ(answerer_.boxes()[0].icon, QMessageBox::NoIcon);
    EXPECT_EQ(answerer_.boxes()[0].buttonCount, 1);
    // The label reads the same, in the same blue, after a failed sign-on as after a good one, so
    // the pane and signedOn are what tell the two apart.
    EXPECT_EQ(w<QLabel>("LabelWait")->text(), QStringLiteral("Signed on"));
    EXPECT_TRUE(w("LabelWait")->isVisible());
    EXPECT_EQ(w("LabelWait")->palette().color(QPalette::WindowText), kBlue);
    EXPECT_EQ(enabledStates(), LoadStates());
    EXPECT_EQ(m().signedOn, 0);
}

TEST_F(DemoWindow, SuccessfulSignOnReplacesThePaneAndEnablesTheControls) {
    open();  // no configuration: the defaults work with the instrument
    startSim();
    // The pane must hold some text beforehand, or the check that "success" replaces it would prove
    // nothing.
    ASSERT_FALSE(form_->messageText().isEmpty());
    signOn();
    EXPECT_EQ(paneShown(), QStringLiteral("success"));
    // The flags use -1 for true and 0 for false, so compare with -1 and not with 1.
    EXPECT_EQ(m().signedOn, -1);
    EXPECT_EQ(enabledStates(), SignedOnStates());
    EXPECT_EQ(w<QLabel>("LabelWait")->text(), QStringLiteral("Signed on"));
    EXPECT_EQ(w("LabelWait")->palette().color(QPalette::WindowText), kBlue);
    EXPECT_TRUE(answerer_.boxes().size() == 1u);  // only the configuration box
    EXPECT_EQ(sim_->state().hostOpens, 1u);
}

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
    // An exact match: had the second sign-on cleared initDone, this conversion would have appended
    // the initialisation lines (version, checksum, calibration) after "success".
    EXPECT_EQ(form_->messageText(), QStringLiteral("success"));
}

TEST_F(DemoWindow, MissingLibraryIsReportedAndSignOnFails) {
    writeConfig(ConfigText({}));
    const std::string missing = dir_.filePath(QStringLiteral("libq417link.so")).toStdString();
    open(missing.c_str());
    click("BtnSignOn");
    // One box only: when the library cannot be loaded, the handler stops before the "Sign-On
    // error" box that a failed sign-on brings up.
    ASSERT_EQ(answerer_.boxes().size(), 1u);
    EXPECT_EQ(answerer_.boxes()[0].title, QStringLiteral("Error ----"));
    EXPECT_TRUE(answerer_.boxes()[0].text.startsWith(QStringLiteral("The library ") +
                                                     QString::fromStdString(missing) +
                                                     QStringLiteral(" could not be loaded.")));
    EXPECT_EQ(form_->messageText(),
              QStringLiteral("Signing on ...\r\nDynamic pointers initialization failed"));
    // Sign On was disabled when the click began and stays so here, unlike after a failed sign-on,
    // which enables it again.
    EXPECT_FALSE(button("BtnSignOn")->isEnabled());
    EXPECT_TRUE(w("LabelWait")->isVisible());
    form_->close();
}

TEST_F(DemoWindow, MissingFunctionIsReportedAndTheOperationFails) {
    writeConfig(ConfigText({}));
    open(Q417DEMO_PARTIAL_LINK_PATH);
    click("BtnSignOn");
    // This library loads but lacks SignOn, so two boxes come in order: first the missing function,
    // then the ordinary sign-on failure, which also gives the button back.
    ASSERT_EQ(answerer_.boxes().size(), 2u);
    EXPECT_EQ(answerer_.boxes()[0].text, QStringLiteral("The library ") +
                                             QStringLiteral(Q417DEMO_PARTIAL_LINK_PATH) +
                                             QStringLiteral(" has no function SignOn."));
    EXPECT_EQ(answerer_.boxes()[1].text,
              QStringLiteral("Sign-On error\nChange settings and try again"));
    EXPECT_EQ(form_->messageText(), QStringLiteral("failed"));
    EXPECT_TRUE(button("BtnSignOn")->isEnabled());
    form_->close();
    // Closing the window unloads the library, so this check has to follow close().
    EXPECT_FALSE(m().lib.isLoaded());
}

TEST_F(DemoWindow, ComBoxSetsThePortNumber) {
    writeConfig(ConfigText({}));
    open();
    type("EditCOM", QStringLiteral("3"));
    click("BtnCOM");
    // The box counts ports from 1 and the record from 0, so 3 is stored as 2.
    EXPECT_EQ(rec().comPort, 2);
    EXPECT_EQ(form_->messageText(), Lines({"COM port changed"}));
    type("EditCOM", QStringLiteral("2.5"));
    click("BtnCOM");
    EXPECT_EQ(rec().comPort, 2);  // 1.5 goes to 2
    // Text, an empty box, trailing letters and a number that is too large are all refused alike,
    // and the stored port stays at 2.
    for (const char* bad : {"abc", "", "3x", "40000"}) {
        SCOPED_TRACE(bad);
        type("EditCOM", QString::fromLatin1(bad));
        click("BtnCOM");
        EXPECT_TRUE(form_->messageText().endsWith(QStringLiteral("\r\ninvalid COM port entry")));
        EXPECT_EQ(rec().comPort, 2);
    }
    // Entering port numbers only changes the record; it does not load the library.
    EXPECT_FALSE(m().lib.isLoaded());
}

TEST_F(DemoWindow, ComBoxAcceptsADevicePath) {
    writeConfig(ConfigText({}));
    open();
    q417sim::SimOptions options;
    options.pacing = false;
    sim_ = std::make_unique<q417sim::VirtualInstrument>(options);
    ASSERT_TRUE(sim_->start());
    type("EditCOM", QStringLiteral("2"));
    click("BtnCOM");
    type("EditCOM", QString::fromStdString(sim_->slavePath()));
    click("BtnCOM");
    EXPECT_EQ(form_->messageText(), Lines({"COM port changed", "COM port changed"}));
    // The path leaves the port number alone: the 1 comes from the "2" entered before, and the
    // sign-on on that port now reaches the instrument.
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
    // Port 0 leads nowhere, so a sign-on that ignored the number entered below could not reach the
    // instrument.
    ASSERT_EQ(m().lib.SetPortDevice(0, missing.c_str()), 0);
    type("EditCOM", QStringLiteral("3"));
    click("BtnCOM");
    EXPECT_EQ(rec().comPort, 2);
    signOn();
    EXPECT_EQ(sim_->state().hostOpens, 1u);
}
