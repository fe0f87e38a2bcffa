// Form1: the window's load and closing, the message pane, the button marks
// and colours, the window's states (window_states.h), and the Sign On,
// Debug file and COM handlers. The layout is in form1_layout.cpp, the
// conversion and the scan in form1_scan.cpp, the channel, digital and
// analog controls in form1_entries.cpp.
#include "form1.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>

#include "form1_parts.h"
#include "number_text.h"
#include "scan_indicator.h"

using namespace form1;

// The count drops first, so zero means that no other scoped handler is still on the stack. If the
// window was closed while handlers were nested, the release that closeEvent put off happens here,
// after the handler's body has finished or returned early.
Form1::HandlerScope::~HandlerScope() {
    if (--form_.handlerDepth_ == 0 && form_.closing_) form_.releaseLibrary();
}

// The order matters. connectHandlers uses the control pointers that buildControls fills in, and
// load relies on the connections: checking DAC-1 there sets m_.dacSelect through the toggled
// handler.
Form1::Form1(std::optional<std::string> programDir, QWidget* parent) : QWidget(parent) {
    buildControls();
    connectHandlers();
    load(programDir);
}

// Covers a window that is destroyed with the library still loaded, for example one that never
// received a close event.
Form1::~Form1() {
    if (m_.lib.isLoaded()) releaseLibrary();
}

// Reads the configuration into the record and then copies the record into the boxes. The handlers
// are already connected, so each setText on a connected box also runs that box's checks on the
// configured value.
void Form1::load(const std::optional<std::string>& programDir) {
    if (programDir) {
        m_.ReadConfigFile(*programDir);
    } else {
        m_.ReadConfigFile();
    }
    DeviceParams& p = m_.Q_417;
    txtScanChan_->setText(QString::number(p.scanChan));
    // The record counts ports from 0 and the box from 1: comPort 0 is shown as 1. onBtnComClick
    // subtracts the 1 again.
    editCom_->setText(QString::number(static_cast<int>(p.comPort) + 1));
    editChan_->setText(QString::number(p.pollChan));
    editDigOut_->setText(QString::number(p.digOut));
    editDigIn_->setText(QString::number(p.lastDigInp));
    m_.digInToken = 128;
    p.pollMode = 1;
    p.wordCnt = 3;
    m_.signedOn = 0;
    // Switching the button on emits toggled, which sets m_.dacSelect to 1.
    checkDac1_->setChecked(true);
    m_.debugLevel = 0;
    m_.skipChanChange = 0;
}

void Form1::closeEvent(QCloseEvent* event) {
    // A handler pumping events right now ends its work first (a scan is
    // stopped properly); the library goes when the outermost handler returns.
    closing_ = true;
    // Ends a scan loop that is on the stack below this event; runScan then still stops the scan
    // before its handler returns.
    m_.scanRunning = 0;
    // With a scoped handler still running, the release is left to the outermost HandlerScope,
    // since that handler may go on to call the library while it unwinds.
    if (handlerDepth_ == 0) releaseLibrary();
    event->accept();
}

// Looks the handle up afresh for this one release and clears it afterwards, so libHandle keeps no
// value that refers to a released library. When nothing is loaded, release receives a null handle.
void Form1::releaseLibrary() {
    m_.libHandle = m_.lib.isLoaded() ? m_.lib.lookUpLoadedHandle() : nullptr;
    m_.lib.release(m_.libHandle);
    m_.libHandle = nullptr;
}

// Other handlers may run inside this call, so state read before it can have changed afterwards. On
// false, callers return or leave their loop without starting new work; a running scan is still
// stopped on the way out.
bool Form1::pumpEvents() {
    QCoreApplication::processEvents();
    return !closing_;
}

void Form1::AppendMsg(const QString& text) {
    setMsg(msgText_ + QStringLiteral("\r\n") + text);
}

// Keeps the text with its original line ends in msgText_ and shows a converted copy, replacing the
// pane's whole content.
void Form1::setMsg(const QString& text) {
    msgText_ = text;
    QString shown = text;
    // CR LF pairs must go first. Replacing single CRs first would turn each pair into two line
    // feeds and add an empty line.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    editMsg_->setPlainText(shown);
    // Scrolls to the end so that the newest message is in view after the content has been
    // replaced.
    editMsg_->verticalScrollBar()->setValue(editMsg_->verticalScrollBar()->maximum());
}

QColor Form1::buttonFace() const {
    return QApplication::palette().color(QPalette::Button);
}

// Records the colour as a property on every button, but paints it just on those marked graphical.
// The style sheet is rebuilt in full each time, so the pressed and disabled looks have to be part
// of it.
void Form1::setBackColor(QPushButton* button, const QColor& color) {
    button->setProperty("backColor", color);
    if (!button->property("graphical").toBool()) return;  // standard style shows no colour
    const QColor text = QApplication::palette().color(QPalette::ButtonText);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid "
                       "#707070; padding: 1px; }"
                       "QPushButton:pressed { border: 2px inset #505050; }"
                       "QPushButton:disabled { color: #8a8a8a; }")
            .arg(color.name(), text.name()));
}

void Form1::showFrame(bool shown) {
    // The frame hides the block it covers, for the keyboard too: a covered
    // control leaves the focus chain and takes no keys or clicks. Its enabled
    // state is kept, so the block comes back as it was.
    frame1_->setVisible(shown);
    for (QWidget* widget : covered_) widget->setVisible(!shown);
}

// Marks a value that was entered but not yet sent. The click handlers, or a rejected entry, put
// the normal caption back.
void Form1::markButton(QPushButton* button) {
    button->setText(QStringLiteral("Send"));
    setBackColor(button, kRed);
}

void Form1::setShapeColor(const QColor& color) {
    shape1_->setColor(color);
}

void Form1::applyState(WindowState state) {
    for (size_t i = 0; i < kControlCount; ++i) {
        const Enable e = enable_in(state, static_cast<Control>(i));
        if (e != Enable::kKeep) stateControls_[i]->setEnabled(e == Enable::kOn);
    }
}

// ---- Sign-on, Debug file, COM ----------------------------------------------------------

void Form1::onBtnSignOnClick() {
    HandlerScope scope(*this);
    m_.scanRunning = 0;
    labelWait_->show();
    setMsg(QStringLiteral("Signing on ..."));
    applyState(WindowState::kSigningOn);
    if (!pumpEvents()) return;

    m_.lastStatus = m_.lib.SetPtrs(&m_.Q_417, 0, nullptr);
    if (m_.lastStatus == 0) {
        AppendMsg(QStringLiteral("Dynamic pointers initialization failed"));
        return;
    }
    AppendMsg(QStringLiteral("Dynamic pointers initialized"));

    m_.signOnMode = 0;
    m_.lastStatus = m_.lib.SignOn(m_.signOnMode, m_.debugLevel);
    if (m_.lastStatus == 0) {
        setMsg(QStringLiteral("success"));
        applyState(WindowState::kSignedOn);
        m_.signedOn = -1;
    } else {
        setMsg(QStringLiteral("failed"));
        Module1::ShowErrorBox(QStringLiteral("Sign-On error\nChange settings and try again"));
        applyState(WindowState::kSignOnFailed);
        if (!pumpEvents()) return;
    }
    labelWait_->setText(QStringLiteral("Signed on"));
    set_text_color(labelWait_, kBlue);
}

// The level is just stored here; it reaches the library as an argument of the next SignOn.
void Form1::onCheckDbgFileClick() {
    m_.debugLevel = checkDbgFile_->isChecked() ? 2 : 0;
}

void Form1::onBtnComClick() {
    const QString text = editCom_->text().trimmed();
    if (text.startsWith(QLatin1Char('/'))) {
        // A device path binds the current port number to that device.
        if (m_.lib.SetPortDevice(m_.Q_417.comPort, text.toLocal8Bit().constData()) == 0) {
            AppendMsg(QStringLiteral("COM port changed"));
        } else {
            AppendMsg(QStringLiteral("invalid COM port entry"));
        }
        return;
    }
    const auto number = parse_strict_number(box_text(editCom_));
    const auto port = number ? round_to_int16(*number - 1.0) : std::nullopt;
    if (!port) {
        AppendMsg(QStringLiteral("invalid COM port entry"));
        return;
    }
    m_.Q_417.comPort = *port;
    AppendMsg(QStringLiteral("COM port changed"));
}
