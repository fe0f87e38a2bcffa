// Form1's conversion and scan: Get Conversion with its first-time
// initialisation, Start Scan with the scan loop, End Scan and the scan
// channel box.
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <climits>

#include "form1.h"
#include "form1_parts.h"
#include "number_text.h"
#include "scan_wait.h"

using namespace form1;

// Until initDone is -1, a click first runs the whole initialisation, ending in a trial conversion,
// and then falls through to the ordinary conversion whose voltage is shown. A first successful
// click thus converts twice. The scope object keeps the library from being released while the
// handler is still running, even if the window is closed during a pump.
void Form1::onBtnGetConversionClick() {
    HandlerScope scope(*this);
    DeviceParams& p = m_.Q_417;
    applyState(WindowState::kConverting);
    labelConvWait_->show();
    // Pumping here lets the wait label appear before the library calls hold up the window. A false
    // result means the window is closing, so the handler stops at once, as it does after each
    // later pump.
    if (!pumpEvents()) return;

    if (m_.initDone != -1) {
        editVoltage_->setText(QStringLiteral("No Voltage"));
        m_.lastStatus = m_.lib.ClearVoltageArray();

        m_.lastStatus = m_.lib.GetVer();
        if (m_.lastStatus != 0)
            return conversionFailed(QStringLiteral("Failed to get version number"));
        AppendMsg(QStringLiteral("Version: ") + QString::number(p.version));
        if (!pumpEvents()) return;

        m_.lastStatus = m_.lib.GetCheckSum();
        if (m_.lastStatus != 0)
            return conversionFailed(QStringLiteral("Failed to get initial Checksum"));
        AppendMsg(QStringLiteral("Checksum OK"));
        if (!pumpEvents()) return;

        p.dac1volts = 1.0f;
        // The argument is the number of the DAC, counted as in dacSelect: 1 here, 2 in the next
        // step.
        m_.lastStatus = m_.lib.ChangeAnalogOutput(1);
        if (m_.lastStatus != 0)
            return conversionFailed(QStringLiteral("Q_417.dac1volts not initialized"));
        AppendMsg(QStringLiteral("Q_417.dac1volts initialized"));
        if (!pumpEvents()) return;

        m_.lastStatus = m_.lib.ChangeAnalogOutput(2);
        if (m_.lastStatus != 0)
            return conversionFailed(QStringLiteral("Q_417.dac2volts not initialized"));
        AppendMsg(QStringLiteral("Q_417.dac2volts initialized"));
        if (!pumpEvents()) return;

        m_.lastStatus = m_.lib.ClearVoltageArray();
        AppendMsg(QStringLiteral("Calibrating - please wait ...."));
        // The notice has to be painted now, because no events are handled while SysCal runs.
        if (!pumpEvents()) return;

        m_.lastStatus = m_.lib.SysCal();
        if (m_.lastStatus != 0)
            return conversionFailed(QStringLiteral("System calibration failed"));
        AppendMsg(QStringLiteral("System calibrated"));
        if (!pumpEvents()) return;

        m_.lastStatus = m_.lib.ClearVoltageArray();
        m_.lastStatus = m_.lib.GetConversion();
        labelConvWait_->hide();
        applyState(WindowState::kConverted);
        if (!pumpEvents()) return;
        if (m_.lastStatus != 0) return conversionFailed(QStringLiteral("conversion failed"));
        AppendMsg(QStringLiteral("conversion succeeded"));
        if (!pumpEvents()) return;
        // Set only after the trial conversion has succeeded; leaving earlier makes the next click
        // initialise again.
        m_.initDone = -1;
    }

    m_.lastStatus = m_.lib.GetConversion();
    labelConvWait_->hide();
    applyState(WindowState::kConverted);
    if (!pumpEvents()) return;
    if (m_.lastStatus != 0) return conversionFailed(QStringLiteral("conversion failed"));
    m_.voltText = voltage_text(p.millivolts);
    editVoltage_->setText(m_.voltText);
}

// Clearing initDone makes the next Get Conversion or Start Scan repeat its initialisation, even
// when it was an ordinary conversion that failed.
void Form1::conversionFailed(const QString& message) {
    AppendMsg(message);
    applyState(WindowState::kConversionFailed);
    m_.initDone = 0;
}

void Form1::onBtnStartScanClick() {
    HandlerScope scope(*this);
    DeviceParams& p = m_.Q_417;
    scanCounts_ = {};
    showFrame(true);
    // Neither Sign On nor a second Start Scan may run nested in this handler's
    // pumps: both would talk to the instrument while it starts or streams.
    applyState(WindowState::kScanStarting);
    lblScanInf_->setText(QStringLiteral("S t a r t i n g   S c a n . . . . ."));
    if (!pumpEvents()) return;

    if (m_.initDone == 0) {
        // Every result goes to lastStatus; none of them fails the scan.
        m_.lastStatus = m_.lib.ClearVoltageArray();
        m_.lastStatus = m_.lib.GetVer();
        m_.lastStatus = m_.lib.GetCheckSum();
        p.dac1volts = 1.0f;
        m_.lastStatus = m_.lib.ChangeAnalogOutput(1);
        m_.lastStatus = m_.lib.ClearVoltageArray();
        lblScanInf_->setText(QStringLiteral("C A L I B R A T I N G . . . . ."));
        // If the window closes during this pump, calibration is skipped and initDone stays 0.
        if (pumpEvents()) {
            m_.lastStatus = m_.lib.SysCal();
            m_.lastStatus = m_.lib.ClearVoltageArray();
            m_.lastStatus = m_.lib.GetConversion();
            labelConvWait_->hide();
            m_.initDone = -1;
        }
    }
    // Any pump above may have seen the window close, so the flag is tested again before the scan
    // starts.
    if (!closing_) runScan();
    showFrame(false);
    applyState(WindowState::kScanOver);
}

// Runs one scan from start to stop. The loop handles window events itself, which is how End Scan
// and closing the window reach it. pollMode is set before each SetChanCode call: 0 for the scan, 1
// once it is over.
void Form1::runScan() {
    DeviceParams& p = m_.Q_417;
    p.pollMode = 0;
    m_.lib.SetChanCode();
    m_.lib.ClearVoltageArray();

    if (m_.lib.StartScanning(139, 0) != 0) {
        QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kProgramTitle),
                        QStringLiteral("There was an error starting the scan"), QMessageBox::Ok,
                        this);
        box.setTextFormat(Qt::PlainText);
        // exec runs its own event loop and returns when the box is dismissed. No scan has started,
        // so StopScanning is not called on this path.
        box.exec();
        applyState(WindowState::kScanStartFailed);
        return;
    }

    lblScanInf_->setText(QStringLiteral("S C A N     I N    P R O G R E S S . . . . ."));
    // The result can be ignored because the loop condition tests closing_ itself.
    pumpEvents();

    applyState(WindowState::kScanning);
    m_.scanRunning = 1;
    p.pollMode = 0;
    setShapeColor(kOrange);

    int16_t displayCounter = 0;
    {
        // The enclosing block ends the waiter's life before StopScanning is called.
        ScanWait waiter(scanPortDescriptor(), p);
        // A window that is closing ends the loop too; the scan is still stopped below.
        while (m_.scanRunning == 1 && !closing_) {
            bool took = false;
            if (m_.lib.GetNumScansInBuffer() > 0) {
                setShapeColor(kGreen);
                if (!pumpEvents()) break;
                // A non-zero result ends the loop, but the scan is still stopped in the usual way
                // below.
                if (m_.lib.GetOneScan() != 0) break;
                // Gconv has to come between taking the scan and reading millivolts for the
                // display.
                m_.lib.Gconv();
                took = true;
                waiter.recordTaken();
                ++scanCounts_.taken;
                bool show = true;
                // At intervals of 0.01 or less only every eleventh scan is shown: the counter must
                // pass 10, and is then reset. Of 25 scans, the 11th and 22nd reach the box. At
                // longer intervals each scan is shown.
                if (p.scanInterval <= 0.01) {
                    ++displayCounter;
                    show = displayCounter > 10;
                    if (show) displayCounter = 0;
                }
                if (show) {
                    m_.voltText = voltage_text(p.millivolts);
                    // The same text again would change nothing on the screen.
                    if (txtScanVoltage_->text() != m_.voltText)
                        txtScanVoltage_->setText(m_.voltText);
                    // Counts a reading as shown even if its text equalled the one already in the
                    // box.
                    ++scanCounts_.shown;
                }
            }
            setShapeColor(kOrange);
            // With a record just taken another may wait already; otherwise
            // sleep until the port has data or the user acts.
            if (took) {
                QCoreApplication::processEvents();
            } else {
                waiter.wait();
            }
        }
    }

    setShapeColor(buttonFace());
    lblScanInf_->setText(QStringLiteral("E n d i n g   S c a n . . . . ."));
    if (!closing_) pumpEvents();

    // Each way out of the loop leads here: End Scan, a closing window or a failed GetOneScan. The
    // message ends in its own CR LF and AppendMsg puts another before the next text, which leaves
    // an empty line between the two.
    if (m_.lib.StopScanning() != 0) {
        AppendMsg(QStringLiteral("End-scan token not echoed\r\n"));
    }
    AppendMsg(QStringLiteral("Scan stopped"));

    p.pollMode = 1;
    applyState(WindowState::kScanStopped);
    m_.lib.SetChanCode();
}

int Form1::scanPortDescriptor() {
    const intptr_t handle = m_.lib.PortHandle();
    // The range is checked before the cast, so a handle too large for an int gives -1 instead of a
    // cut-off number.
    return handle >= 0 && handle <= INT_MAX ? static_cast<int>(handle) : -1;
}

void Form1::onBtnEndScanClick() {
    // Only the flag changes here. This handler runs nested in the scan loop's event processing,
    // and the loop stops when it next tests its condition.
    m_.scanRunning = 0;
}

void Form1::onTxtScanChanChange() {
    const QString text = txtScanChan_->text();
    // An empty box is accepted so that the user can delete the old digit before typing a new one;
    // scanChan keeps its value meanwhile.
    if (text.isEmpty()) return;
    if (text == QLatin1String("0") || text == QLatin1String("1") || text == QLatin1String("6") ||
        text == QLatin1String("7")) {
        m_.Q_417.scanChan = static_cast<int16_t>(text.toInt());
        return;
    }
    // With 6 stored, typing 65 puts 6 back. This setText runs the handler again, which accepts the
    // 6 and returns.
    txtScanChan_->setText(QString::number(m_.Q_417.scanChan));
}
