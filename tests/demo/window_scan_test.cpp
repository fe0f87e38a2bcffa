// Scanning through the window, against the real library and the virtual
// instrument on a pty: the loop, its indicator and display rule, its
// failures, and closing the window while the library is busy.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QLocale>
#include <QTimer>
#include <algorithm>
#include <set>
#include <vector>

#include "demo_window.h"

using namespace demo_test;

// Runs scans from StartScan to their end and checks what the window, the record and the instrument
// show during and after them. The StartScan click does not return until the scan is over, because
// the loop runs inside its handler and pumps events. The tests therefore act from a callback,
// which returns true once it has done its part, with a second callback that ends the scan as a
// fallback. After a scan that has started, pollMode must be back at 1 and the frame hidden,
// however the loop ended.
TEST_F(DemoWindow, ScanRunsUntilEndScan) {
    writeConfig(ConfigText({.scanChan = 6, .scanInterval = 0.02}));
    open();
    startSim();
    signOn();
    std::set<QRgb> colours;
    bool checkedDuringScan = false;
    clickAndDrive(
        "btnStartScan",
        [&] {
            // The scan initialises the instrument first; End Scan becomes enabled when the loop
            // can be stopped.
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
            // The instrument must agree with the window: it is scanning, and on channel 6 from
            // scanChan, not on the polling channel.
            EXPECT_TRUE(sim_->state().scanning);
            EXPECT_EQ(sim_->state().channel, 6);
            EXPECT_EQ(rec().pollMode, 0);
            checkedDuringScan = true;
            endScan();
            return true;
        },
        [&] { endScan(); });
    // The checks above sit in a callback and would be skipped without notice if its conditions
    // never came true.
    EXPECT_TRUE(checkedDuringScan);
    EXPECT_TRUE(colours.count(kOrange.rgb()));
    EXPECT_EQ(box("txtScanVoltage")->text(),
              QStringLiteral("5") + QLocale::system().decimalPoint() + QStringLiteral("00000  "));
    EXPECT_EQ(form_->messageText(), QStringLiteral("success") + Lines({"Scan stopped"}));
    EXPECT_EQ(shapeColor(), ButtonFace());
    EXPECT_FALSE(w("Frame1")->isVisible());
    EXPECT_EQ(rec().pollMode, 1);
    EXPECT_FALSE(sim_->state().scanning);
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
            if (shapeColor() == kGreen) sawGreen = true;
            // Keep looking until green has been seen; ending the scan earlier could miss it.
            if (!sawGreen) return false;
            endScan();
            return true;
        },
        [&] { endScan(); }, 20000, 0);
    EXPECT_TRUE(sawGreen);
}

// At an interval of 0.01 one scan in eleven is displayed, while at 0.011 every scan is. The two
// values lie on either side of the switch.
TEST_F(DemoWindow, DisplayRuleShowsOneScanInElevenAtTenMilliseconds) {
    writeConfig(ConfigText({.scanInterval = 0.005}));
    open();
    startSim();
    signOn();
    for (double interval : {0.01, 0.011}) {
        SCOPED_TRACE(interval);
        rec().scanInterval = interval;  // what the display rule looks at
        clickAndDrive(
            "btnStartScan",
            [&] {
                if (!w("btnEndScan")->isEnabled()) return false;
                // 34 is one more than three full groups of eleven, so at least 34 / 11 = 3 scans
                // are shown and the division is tested with a remainder.
                if (form_->scanCounts().taken < 34) return false;
                endScan();
                return true;
            },
            [&] { endScan(); });
        // The counts start afresh with each scan. Had the second run carried on from the first,
        // where most scans were not shown, shown could not equal taken.
        const auto counts = form_->scanCounts();
        // Comparing doubles exactly works here because both sides come from the same literal.
        if (interval == 0.01) {
            EXPECT_EQ(counts.shown, counts.taken / 11);
        } else {
            EXPECT_EQ(counts.shown, counts.taken);
        }
        EXPECT_GE(counts.taken, 34);
    }
}

TEST_F(DemoWindow, FailedScanStartShowsTheBoxAndLeavesPollModeZero) {
    writeConfig(ConfigText({}));
    open();
    startSim();
    signOn();
    // Initialises the instrument beforehand, so that the fault set next hits the start of the scan
    // and nothing earlier.
    click("BtnGetConversion");
    // 139 is the token that starts a scan; its reply is spoiled.
    sim_->setWrongFirstByte(139, 0);
    click("btnStartScan");
    ASSERT_EQ(answerer_.boxes().size(), 1u);
    EXPECT_EQ(answerer_.boxes()[0].text, QStringLiteral("There was an error starting the scan"));
    EXPECT_EQ(answerer_.boxes()[0].title, QString::fromLatin1(Form1::kProgramTitle));
    EXPECT_TRUE(answerer_.boxes()[0].owned);
    EXPECT_EQ(answerer_.boxes()[0].buttonCount, 1);
    // A scan that never started leaves pollMode at 0, unlike one that ran and ended, which sets it
    // back to 1.
    EXPECT_EQ(rec().pollMode, 0);
    EXPECT_FALSE(w("Frame1")->isVisible());
    EXPECT_TRUE(button("BtnSignOn")->isEnabled());
    EXPECT_TRUE(button("btnStartScan")->isEnabled());
    EXPECT_FALSE(button("btnEndScan")->isEnabled());
}

TEST_F(DemoWindow, UnechoedStopTokenIsReportedAndTheScanStillEnds) {
    // The 2.5 V is there for the last check: output 2 staying at 0 counts shows that the scan's
    // initialisation does not send the configured value.
    writeConfig(ConfigText({.scanInterval = 0.02, .dac2volts = 2.5}));
    open();
    startSim();
    signOn();
    // 138 is the token that stops a scan. Its spoiled echo must be reported without keeping the
    // loop running.
    sim_->setWrongFirstByte(138, 0);
    clickAndDrive(
        "btnStartScan",
        [&] {
            if (!w("btnEndScan")->isEnabled() || form_->scanCounts().taken < 1) return false;
            endScan();
            return true;
        },
        [&] { endScan(); });
    // The warning ends with a line break of its own and the next message begins with one, which
    // leaves an empty line between them.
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
    QTimer timer;
    QElapsedTimer clock;
    clock.start();
    // The loop pumps events, so this timer fires inside the blocking click. It keeps a loop that
    // fails to end from hanging the test, and the flag then makes the test fail.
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
    const std::vector<uint8_t> start{139, 0, 139};
    // The start command must appear as three consecutive bytes in what the host sent. Together
    // with recordsSent this proves that the read failed, not the start.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), start.begin(), start.end()), bytes.end());
    EXPECT_GT(sim_->state().recordsSent, 0u);
    EXPECT_EQ(m().scanRunning, 1);  // left as it was: End Scan was never pressed
    // The very first read failed, so no scan was counted, yet the closing steps below are the same
    // as after End Scan.
    EXPECT_EQ(form_->scanCounts().taken, 0);
    EXPECT_EQ(form_->messageText(), QStringLiteral("success") + Lines({"Scan stopped"}));
    EXPECT_FALSE(sim_->state().scanning);
    EXPECT_EQ(rec().pollMode, 1);
    EXPECT_FALSE(w("Frame1")->isVisible());
    EXPECT_EQ(enabledStates(), SignedOnStates());
}

// An invalid scan channel puts the stored one back, here 1. An empty box is left empty and the
// record keeps the last valid channel, 6. Neither case writes a message, unlike the polling
// channel box.
TEST_F(DemoWindow, ScanChannelBox) {
    writeConfig(ConfigText({.scanChan = 1}));
    open();
    startSim();
    signOn();
    type("txtScanChan", QStringLiteral("3"));
    EXPECT_EQ(box("txtScanChan")->text(), QStringLiteral("1"));
    EXPECT_EQ(rec().scanChan, 1);
    type("txtScanChan", QStringLiteral("6"));
    EXPECT_EQ(rec().scanChan, 6);
    type("txtScanChan", QString());
    EXPECT_EQ(box("txtScanChan")->text(), QString());
    EXPECT_EQ(rec().scanChan, 6);
    EXPECT_EQ(form_->messageText(), QStringLiteral("success"));
}

TEST_F(DemoWindow, ClosingDuringAScanStopsItThenReleasesTheLibrary) {
    writeConfig(ConfigText({.scanInterval = 0.02}));
    open();
    startSim();
    signOn();
    // The port may have been closed before, so the later check looks for an increase and not for a
    // fixed count.
    const uint64_t closesBefore = sim_->state().hostCloses;
    clickAndDrive(
        "btnStartScan",
        [&] {
            if (!w("btnEndScan")->isEnabled() || form_->scanCounts().taken < 2) return false;
            // Called from within the scan loop, whose handler is still on the stack and will
            // return into code that uses the library. Closing can therefore just end the scan; the
            // release has to wait until the loop has finished.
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
    const std::vector<uint8_t> stop{138, 0, 138};
    // The stop command went out before the library was released, so the instrument is not left
    // scanning.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), stop.begin(), stop.end()), bytes.end());
    EXPECT_TRUE(sim_->waitUntil([&] { return sim_->state().hostCloses > closesBefore; }, 2000));
}

TEST_F(DemoWindow, ClosingAfterSignOnUnloadsTheLibrary) {
    writeConfig(ConfigText({}));
    open();
    startSim();
    signOn();
    // Without this the later check that the library is gone would pass even if it had never been
    // loaded.
    ASSERT_TRUE(LibraryResident());
    const uint64_t closesBefore = sim_->state().hostCloses;
    form_->close();
    EXPECT_FALSE(m().lib.isLoaded());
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
    // The timer fires the first time events are pumped, so the window closes while Get Conversion
    // is under way. Passing the form as context drops the call if the form is destroyed first.
    QTimer::singleShot(0, form_.get(), [&] { form_->close(); });
    click("BtnGetConversion");
    EXPECT_FALSE(m().lib.isLoaded());
    EXPECT_FALSE(LibraryResident());
    // The initialisation was cut short, so it does not count as done, and the pane gets no
    // version, failure or conversion message after success.
    EXPECT_EQ(m().initDone, 0);
    EXPECT_EQ(form_->messageText(), QStringLiteral("success"));
}
