/*
 * Builds the demo's one window in code and turns its clicks and edits into calls on the data
 * acquisition library. The record m_.Q_417 is the meeting point: handlers store channels and
 * output values in it, and library calls leave readings there for the handlers to show. A session
 * starts with Sign On, which enables the other controls; the first conversion or scan then runs a
 * setup sequence whose completion is remembered in m_.initDone. Long handlers run on the GUI
 * thread and process window events between steps, so other handlers, even the close event, can run
 * nested inside them. Disabled buttons, HandlerScope and closing_ keep that nesting in order and
 * hold back the library's release until the outermost scoped handler ends.
 */
#include "form1.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <climits>

#include "number_text.h"
#include "panel_cache_style.h"
#include "scan_indicator.h"
#include "scan_wait.h"

namespace {

// Red marks a value not yet sent and the two wait labels. During a scan the indicator is orange
// while waiting and green while a record is being taken.
const QColor kRed(255, 0, 0);
const QColor kOrange(255, 128, 0);
const QColor kGreen(0, 255, 0);
const QColor kBlue(0, 0, 255);
const QColor kDarkGreen(0, 128, 0);
const QColor kDarkGrey(64, 64, 64);
const QColor kWhite(255, 255, 255);
const QColor kLightGrey(224, 224, 224);

// Positions and sizes in twips (1/1440 inch).
struct Twips {
    int x, y, w, h;
};

// The window size is in twips as well: at 96 dpi 4400 by 5850 twips become 293 by 390 pixels.
constexpr int kFormWidthTwips = 4400;
constexpr int kFormHeightTwips = 5850;

// Adding 0.5 before the truncating cast rounds non-negative values to the nearest pixel. At 96
// dpi, 100 twips give 6.67, then 7.17, and so 7 pixels.
int ToPixels(int twips, double dpi) {
    return static_cast<int>(twips * dpi / 1440.0 + 0.5);
}

// Labels draw their text with the WindowText role. Starting from the widget's own palette leaves
// its other colours as they were.
void SetTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// Gives the box's content as UTF-8 bytes, the form in which the number parsers take it.
std::string Text(const QLineEdit* box) {
    return box->text().toStdString();
}

}  // namespace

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

// Creates each control as a child of the form, which owns and deletes it. Siblings created later
// lie on top of earlier ones, so the creation order is also the stacking order. The form's font is
// set before the children exist and is inherited by them.
void Form1::buildControls() {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    QFont formFont = font();
    // The layout is measured for a narrow 8-point face; a condensed face
    // keeps every caption inside its control.
    formFont.setPointSize(8);
    formFont.setStretch(QFont::Condensed);
    setFont(formFont);

    // Without a primary screen, 96 dpi is assumed, and the window is not centred at the end.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpiX = screen ? screen->logicalDotsPerInchX() : 96.0;
    const double dpiY = screen ? screen->logicalDotsPerInchY() : 96.0;
    auto place = [&](QWidget* widget, const char* name, Twips t) {
        widget->setObjectName(QString::fromLatin1(name));
        widget->setGeometry(ToPixels(t.x, dpiX), ToPixels(t.y, dpiY), ToPixels(t.w, dpiX),
                            ToPixels(t.h, dpiY));
    };
    auto panel = [&](const char* name, Twips t, const QColor& color, bool enabled) {
        auto* box = new QLineEdit(this);
        place(box, name, t);
        box->setReadOnly(true);
        box->setFocusPolicy(Qt::NoFocus);
        box->setEnabled(enabled);
        box->setStyleSheet(QStringLiteral("QLineEdit { background-color: %1; border: 1px solid "
                                          "#a0a0a0; }")
                               .arg(color.name()));
        return box;
    };
    // The "graphical" property has to be set before setBackColor runs, because setBackColor reads
    // it to decide whether the button gets a style sheet.
    auto graphicalButton = [&](const char* name, const QString& caption, Twips t) {
        auto* button = new QPushButton(caption, this);
        place(button, name, t);
        button->setProperty("graphical", true);
        setBackColor(button, buttonFace());
        return button;
    };
    auto textBox = [&](const char* name, Twips t) {
        auto* box = new QLineEdit(this);
        place(box, name, t);
        return box;
    };
    auto label = [&](const char* name, const QString& caption, Twips t) {
        auto* text = new QLabel(caption, this);
        place(text, name, t);
        return text;
    };

    // Background panels first, so every control lies on top of them.
    panel("Text2", {60, 60, 4280, 1740}, kWhite, true);
    QWidget* text3 = panel("Text3", {60, 2120, 4280, 480}, kLightGrey, true);
    QWidget* text1 = panel("Text1", {60, 2660, 2500, 480}, kLightGrey, true);
    QWidget* text4 = panel("Text4", {2620, 2660, 1720, 480}, kLightGrey, true);
    panel("Text5", {60, 3680, 4280, 620}, buttonFace(), false);

    btnSignOn_ = graphicalButton("BtnSignOn", QStringLiteral("Sign On"), {120, 120, 900, 1140});

    editMsg_ = new QPlainTextEdit(this);
    place(editMsg_, "EditMsg", {1080, 120, 3200, 1620});
    editMsg_->setReadOnly(true);
    editMsg_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The selection stays visible while the pane has no focus.
    QPalette msgPalette = editMsg_->palette();
    msgPalette.setColor(QPalette::Inactive, QPalette::Highlight,
                        msgPalette.color(QPalette::Active, QPalette::Highlight));
    msgPalette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                        msgPalette.color(QPalette::Active, QPalette::HighlightedText));
    editMsg_->setPalette(msgPalette);

    labelWait_ = label("LabelWait", QStringLiteral("Please Wait ..."), {120, 1300, 940, 440});
    labelWait_->setWordWrap(true);
    SetTextColor(labelWait_, kRed);
    labelWait_->hide();

    label2_ =
        label("Label2", QStringLiteral("Valid channels are: 0, 1, 6, 7"), {1080, 1830, 3260, 250});
    SetTextColor(label2_, kDarkGreen);

    // Second block, first row.
    btnCom_ = new QPushButton(QStringLiteral("COM:"), this);
    place(btnCom_, "BtnCOM", {100, 2180, 480, 360});
    editCom_ = textBox("EditCOM", {590, 2180, 420, 360});
    btnDigOut_ = graphicalButton("BtnDigOut", QStringLiteral("Dig. Out"), {1030, 2180, 700, 360});
    editDigOut_ = textBox("EditDigOut", {1740, 2180, 440, 360});
    btnDigIn_ = new QPushButton(QStringLiteral("Dig. In"), this);
    place(btnDigIn_, "BtnDigIn", {2200, 2180, 620, 360});
    editDigIn_ = textBox("EditDigIn", {2830, 2180, 440, 360});
    editDigIn_->setReadOnly(true);
    btnChan_ = graphicalButton("BtnChan", QStringLiteral("Chan."), {3290, 2180, 560, 360});
    editChan_ = textBox("EditChan", {3860, 2180, 440, 360});

    // Second row.
    btnGetConversion_ = graphicalButton("BtnGetConversion", QStringLiteral("Get Conversion"),
                                        {100, 2720, 1200, 360});
    editVoltage_ = textBox("EditVoltage", {1320, 2720, 1200, 360});
    btnAnalogOut_ = new QPushButton(QStringLiteral("Analog Out"), this);
    place(btnAnalogOut_, "BtnAnalogOut", {2660, 2720, 960, 360});
    // Not graphical: setBackColor records a colour for this button but does not paint it, so an
    // unsent value shows in the caption alone.
    btnAnalogOut_->setProperty("graphical", false);
    btnAnalogOut_->setProperty("backColor", buttonFace());
    editAnalogOut_ = textBox("EditAnalogOut", {3640, 2720, 660, 360});

    // Third row.
    label6_ = label("Label6", QStringLiteral("ScanChan:"), {100, 3230, 760, 300});
    txtScanChan_ = textBox("txtScanChan", {880, 3200, 440, 360});

    // The frame that covers the whole second block while a scan runs.
    frame1_ = new QFrame(this);
    place(frame1_, "Frame1", {60, 2120, 4280, 1480});
    frame1_->setFrameShape(QFrame::Box);
    frame1_->setAutoFillBackground(true);
    // A child of the frame, so its position is relative to the frame and it appears and disappears
    // with it.
    lblScanInf_ = new QLabel(frame1_);
    lblScanInf_->setObjectName(QStringLiteral("lblScanInf"));
    lblScanInf_->setGeometry(0, 0, frame1_->width(), frame1_->height());
    lblScanInf_->setAlignment(Qt::AlignCenter);
    SetTextColor(lblScanInf_, kBlue);
    frame1_->hide();

    // Scan row.
    btnStartScan_ =
        graphicalButton("btnStartScan", QStringLiteral("StartScan"), {100, 3740, 900, 500});
    btnEndScan_ = graphicalButton("btnEndScan", QStringLiteral("EndScan"), {1040, 3740, 900, 500});
    txtScanVoltage_ = textBox("txtScanVoltage", {1980, 3740, 2320, 500});
    // The copy keeps the condensed face inherited from the form; only the size changes.
    QFont bigFont = txtScanVoltage_->font();
    bigFont.setPointSize(12);
    txtScanVoltage_->setFont(bigFont);
    txtScanVoltage_->setText(QStringLiteral("Scan Voltages"));
    // The box lies on the Text5 panel, whose face shows through only at the
    // box's rounded corners. Filling the box with that face first leaves every
    // pixel as it was and makes the box opaque, so a new reading repaints the
    // box alone rather than the window and the panel beneath it as well.
    QPalette scanPalette = txtScanVoltage_->palette();
    scanPalette.setBrush(QPalette::All, QPalette::Button, buttonFace());
    txtScanVoltage_->setPalette(scanPalette);
    txtScanVoltage_->setBackgroundRole(QPalette::Button);
    txtScanVoltage_->setAutoFillBackground(true);
    // Each reading repaints the box: its panel is copied, not drawn again.
    auto* scanStyle = new PanelCacheStyle;
    // QWidget::setStyle does not take ownership of the style. The parent makes the box delete it,
    // so the style lasts as long as the box that uses it.
    scanStyle->setParent(txtScanVoltage_);
    txtScanVoltage_->setStyle(scanStyle);

    // Bottom row.
    labelConvWait_ = label("LabelConvWait", QStringLiteral("Please Wait"), {100, 4420, 900, 300});
    SetTextColor(labelConvWait_, kRed);
    labelConvWait_->hide();
    checkDbgFile_ = new QCheckBox(QStringLiteral("Debug file"), this);
    place(checkDbgFile_, "CheckDbgFile", {1040, 4400, 1140, 320});
    checkDac1_ = new QRadioButton(QStringLiteral("DAC-1"), this);
    place(checkDac1_, "CheckDAC1", {2200, 4400, 760, 320});
    checkDac2_ = new QRadioButton(QStringLiteral("DAC-2"), this);
    place(checkDac2_, "CheckDAC2", {2980, 4400, 760, 320});

    shape1_ = new ScanIndicator(this);
    place(shape1_, "Shape1", {3800, 4380, 500, 360});
    setShapeColor(buttonFace());

    label1_ = label("Label1", QStringLiteral("Q417 24-bit Data Acquisition - Sample Application"),
                    {100, 4900, 4240, 420});
    label1_->setWordWrap(true);
    SetTextColor(label1_, kDarkGrey);
    label3_ = label("Label3", QStringLiteral("Last Modified: 6-21-06"), {100, 5380, 4240, 300});

    // Puts the frame above the controls created after it as well, so showing it needs no further
    // restacking.
    frame1_->raise();
    // What the frame covers: the second block with its background panels.
    covered_ = {
        text3,        text1,         text4,          btnCom_,  editCom_,    btnDigOut_,
        editDigOut_,  btnDigIn_,     editDigIn_,     btnChan_, editChan_,   btnGetConversion_,
        editVoltage_, btnAnalogOut_, editAnalogOut_, label6_,  txtScanChan_};

    // These controls wait for a later state. Sign On enables most of them, while EndScan and the
    // scan voltage box are enabled by runScan for the length of a scan. The COM controls and the
    // debug box stay usable, as their values are needed before signing on.
    for (QWidget* w : std::initializer_list<QWidget*>{
             btnDigOut_, editDigOut_, btnDigIn_, editDigIn_, btnChan_, editChan_, btnGetConversion_,
             editVoltage_, btnAnalogOut_, editAnalogOut_, txtScanChan_, btnStartScan_, btnEndScan_,
             txtScanVoltage_}) {
        w->setEnabled(false);
    }

    resize(ToPixels(kFormWidthTwips, dpiX), ToPixels(kFormHeightTwips, dpiY));
    // Comes after resize, because rect() must already have the final size for the centre to be
    // right.
    if (screen) move(screen->availableGeometry().center() - rect().center());
}

// The edit boxes use textChanged, which is emitted for setText calls as well as for typing. A
// change handler that corrects its own box therefore runs again, nested, before setText returns;
// the handlers below are written with that in mind.
void Form1::connectHandlers() {
    connect(btnSignOn_, &QPushButton::clicked, this, [this] { onBtnSignOnClick(); });
    connect(checkDbgFile_, &QCheckBox::toggled, this, [this] { onCheckDbgFileClick(); });
    // EditCOM's change handler does nothing.
    connect(btnCom_, &QPushButton::clicked, this, [this] { onBtnComClick(); });
    connect(btnGetConversion_, &QPushButton::clicked, this, [this] { onBtnGetConversionClick(); });
    connect(btnStartScan_, &QPushButton::clicked, this, [this] { onBtnStartScanClick(); });
    connect(btnEndScan_, &QPushButton::clicked, this, [this] { onBtnEndScanClick(); });
    connect(txtScanChan_, &QLineEdit::textChanged, this, [this] { onTxtScanChanChange(); });
    connect(editChan_, &QLineEdit::textChanged, this, [this] { onEditChanChange(); });
    connect(btnChan_, &QPushButton::clicked, this, [this] { onBtnChanClick(); });
    connect(editDigOut_, &QLineEdit::textChanged, this, [this] { onEditDigOutChange(); });
    connect(btnDigOut_, &QPushButton::clicked, this, [this] { onBtnDigOutClick(); });
    connect(btnDigIn_, &QPushButton::clicked, this, [this] { onBtnDigInClick(); });
    // Both radio buttons emit toggled when the choice moves. Only the one that was switched on
    // writes dacSelect, so the order of the two signals does not matter.
    connect(checkDac1_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) m_.dacSelect = 1;
    });
    connect(checkDac2_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) m_.dacSelect = 2;
    });
    connect(editAnalogOut_, &QLineEdit::textChanged, this, [this] { onEditAnalogOutChange(); });
    connect(btnAnalogOut_, &QPushButton::clicked, this, [this] { onBtnAnalogOutClick(); });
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

// The separator goes in front of the new text, so text appended to an empty pane starts with a
// blank line.
void Form1::appendMsg(const QString& text) {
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

// ---- Sign-on, Debug file, COM ----------------------------------------------------------

void Form1::onBtnSignOnClick() {
    // Keeps the library loaded until this handler is done, even if the window is closed during one
    // of the pumps below.
    HandlerScope scope(*this);
    m_.scanRunning = 0;
    labelWait_->show();
    setMsg(QStringLiteral("Signing on ..."));
    // Disabled before events are processed, so a second click cannot start another sign-on inside
    // this one.
    btnSignOn_->setEnabled(false);
    // Lets the label and the message appear before the library calls occupy the GUI thread.
    if (!pumpEvents()) return;

    // Hands the library the address of the record that the form reads and writes. Unlike SignOn
    // and the calls after it, SetPtrs reports failure with 0.
    m_.lastStatus = m_.lib.SetPtrs(&m_.Q_417, 0, nullptr);
    if (m_.lastStatus == 0) {
        appendMsg(QStringLiteral("Dynamic pointers initialization failed"));
        return;
    }
    appendMsg(QStringLiteral("Dynamic pointers initialized"));

    m_.signOnMode = 0;
    m_.lastStatus = m_.lib.SignOn(m_.signOnMode, m_.debugLevel);
    if (m_.lastStatus == 0) {
        setMsg(QStringLiteral("success"));
        btnGetConversion_->setEnabled(true);
        editVoltage_->setEnabled(true);
        // The port and the debug level are inputs to signing on, so their controls are locked once
        // it has succeeded.
        btnCom_->setEnabled(false);
        editCom_->setEnabled(false);
        for (QWidget* w : std::initializer_list<QWidget*>{
                 btnDigOut_, editDigOut_, btnDigIn_, editDigIn_, btnSignOn_, editChan_, btnChan_,
                 btnAnalogOut_, editAnalogOut_}) {
            w->setEnabled(true);
        }
        checkDbgFile_->setEnabled(false);
        // -1 stands for true in signedOn, initDone and skipChanChange. From here on the change
        // handlers mark edited values as unsent.
        m_.signedOn = -1;
        btnStartScan_->setEnabled(true);
        txtScanChan_->setEnabled(true);
    } else {
        setMsg(QStringLiteral("failed"));
        Module1::ShowErrorBox(QStringLiteral("Sign-On error\nChange settings and try again"));
        btnSignOn_->setEnabled(true);
        if (!pumpEvents()) return;
    }
    labelWait_->setText(QStringLiteral("Signed on"));
    SetTextColor(labelWait_, kBlue);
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
            appendMsg(QStringLiteral("COM port changed"));
        } else {
            appendMsg(QStringLiteral("invalid COM port entry"));
        }
        return;
    }
    // Text that is no number and a result outside the 16-bit range both leave port empty, and
    // comPort keeps its value. An entry of 3 gives 3 - 1 = 2, which is stored.
    const auto number = ParseStrictNumber(Text(editCom_));
    const auto port = number ? RoundToInt16(*number - 1.0) : std::nullopt;
    if (!port) {
        appendMsg(QStringLiteral("invalid COM port entry"));
        return;
    }
    m_.Q_417.comPort = *port;
    appendMsg(QStringLiteral("COM port changed"));
}

// ---- Conversion and scan ---------------------------------------------------------------

void Form1::onBtnGetConversionClick() {
    HandlerScope scope(*this);
    DeviceParams& p = m_.Q_417;
    btnGetConversion_->setEnabled(false);
    btnSignOn_->setEnabled(false);
    labelConvWait_->show();
    if (!pumpEvents()) return;

    if (m_.initDone != -1) {
        editVoltage_->setText(QStringLiteral("No Voltage"));
        // ClearVoltageArray's status is not tested in this handler; the next library call
        // overwrites it.
        m_.lastStatus = m_.lib.ClearVoltageArray();

        m_.lastStatus = m_.lib.GetVer();
        if (m_.lastStatus != 0)
            return conversionFailed(QStringLiteral("Failed to get version number"));
        appendMsg(QStringLiteral("Version: ") + QString::number(p.version));
        if (!pumpEvents()) return;

        m_.lastStatus = m_.lib.GetCheckSum();
        if (m_.lastStatus != 0)
            return conversionFailed(QStringLiteral("Failed to get initial Checksum"));
        appendMsg(QStringLiteral("Checksum OK"));
        if (!pumpEvents()) return;

        // ChangeAnalogOutput receives just the DAC number, so the voltage must be in the record
        // before the call. This replaces a DAC-1 value entered earlier.
        p.dac1volts = 1.0f;
        m_.lastStatus = m_.lib.ChangeAnalogOutput(1);
        if (m_.lastStatus != 0)
            return conversionFailed(QStringLiteral("Q_417.dac1volts not initialized"));
        appendMsg(QStringLiteral("Q_417.dac1volts initialized"));
        if (!pumpEvents()) return;

        m_.lastStatus = m_.lib.ChangeAnalogOutput(2);
        if (m_.lastStatus != 0)
            return conversionFailed(QStringLiteral("Q_417.dac2volts not initialized"));
        appendMsg(QStringLiteral("Q_417.dac2volts initialized"));
        if (!pumpEvents()) return;

        m_.lastStatus = m_.lib.ClearVoltageArray();
        appendMsg(QStringLiteral("Calibrating - please wait ...."));
        if (!pumpEvents()) return;

        m_.lastStatus = m_.lib.SysCal();
        if (m_.lastStatus != 0)
            return conversionFailed(QStringLiteral("System calibration failed"));
        appendMsg(QStringLiteral("System calibrated"));
        if (!pumpEvents()) return;

        m_.lastStatus = m_.lib.ClearVoltageArray();
        m_.lastStatus = m_.lib.GetConversion();
        labelConvWait_->hide();
        btnGetConversion_->setEnabled(true);
        btnSignOn_->setEnabled(true);
        if (!pumpEvents()) return;
        if (m_.lastStatus != 0) return conversionFailed(QStringLiteral("conversion failed"));
        appendMsg(QStringLiteral("conversion succeeded"));
        if (!pumpEvents()) return;
        // Set after every step has succeeded, so a failure or a close along the way leaves the
        // setup to be done again.
        m_.initDone = -1;
    }

    m_.lastStatus = m_.lib.GetConversion();
    labelConvWait_->hide();
    btnGetConversion_->setEnabled(true);
    btnSignOn_->setEnabled(true);
    if (!pumpEvents()) return;
    if (m_.lastStatus != 0) return conversionFailed(QStringLiteral("conversion failed"));
    // GetConversion returns a status; the reading itself arrives in the record.
    m_.voltText = VoltageText(p.millivolts);
    editVoltage_->setText(m_.voltText);
}

// Puts the controls into a state where Sign On is the way back to conversions: Get Conversion, the
// channel and the analog output are disabled, while the digital controls and the scan stay
// available. Callers return straight after it.
void Form1::conversionFailed(const QString& message) {
    appendMsg(message);
    btnGetConversion_->setEnabled(false);
    editVoltage_->setEnabled(false);
    btnSignOn_->setEnabled(true);
    // Makes the next conversion or scan run the setup sequence again.
    m_.initDone = 0;
    btnCom_->setEnabled(false);
    editCom_->setEnabled(false);
    btnDigOut_->setEnabled(true);
    editDigOut_->setEnabled(true);
    btnDigIn_->setEnabled(true);
    editDigIn_->setEnabled(true);
    editChan_->setEnabled(false);
    btnChan_->setEnabled(false);
    btnAnalogOut_->setEnabled(false);
    checkDbgFile_->setEnabled(true);
    editAnalogOut_->setEnabled(false);
    btnStartScan_->setEnabled(true);
    txtScanChan_->setEnabled(true);
}

void Form1::onBtnStartScanClick() {
    HandlerScope scope(*this);
    DeviceParams& p = m_.Q_417;
    // The counts describe a single run and start again from zero.
    scanCounts_ = {};
    showFrame(true);
    // Neither Sign On nor a second Start Scan may run nested in this handler's
    // pumps: both would talk to the instrument while it starts or streams.
    btnStartScan_->setEnabled(false);
    btnSignOn_->setEnabled(false);
    lblScanInf_->setText(QStringLiteral("S t a r t i n g   S c a n . . . . ."));
    if (!pumpEvents()) return;

    // A scan can be started without an earlier conversion, so the setup is done here if it is
    // still due. Once it has run, a later Get Conversion skips it too, because both handlers share
    // initDone.
    if (m_.initDone == 0) {
        // Every result goes to lastStatus; none of them fails the scan.
        m_.lastStatus = m_.lib.ClearVoltageArray();
        m_.lastStatus = m_.lib.GetVer();
        m_.lastStatus = m_.lib.GetCheckSum();
        p.dac1volts = 1.0f;
        m_.lastStatus = m_.lib.ChangeAnalogOutput(1);
        m_.lastStatus = m_.lib.ClearVoltageArray();
        lblScanInf_->setText(QStringLiteral("C A L I B R A T I N G . . . . ."));
        // A window closed during this pump skips calibration and leaves initDone at 0; the test
        // below then skips the scan as well.
        if (pumpEvents()) {
            m_.lastStatus = m_.lib.SysCal();
            m_.lastStatus = m_.lib.ClearVoltageArray();
            m_.lastStatus = m_.lib.GetConversion();
            labelConvWait_->hide();
            m_.initDone = -1;
        }
    }
    // runScan enables Start Scan again on both of its exits, so just the frame and Sign On are
    // left to restore here.
    if (!closing_) runScan();
    showFrame(false);
    btnSignOn_->setEnabled(true);
}

void Form1::runScan() {
    DeviceParams& p = m_.Q_417;
    // pollMode has to be set before SetChanCode, which takes no argument. The end of the scan does
    // the same in reverse, setting pollMode to 1 and calling SetChanCode again.
    p.pollMode = 0;
    m_.lib.SetChanCode();
    m_.lib.ClearVoltageArray();

    if (m_.lib.StartScanning(139, 0) != 0) {
        QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kProgramTitle),
                        QStringLiteral("There was an error starting the scan"), QMessageBox::Ok,
                        this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        btnStartScan_->setEnabled(true);
        return;
    }

    lblScanInf_->setText(QStringLiteral("S C A N     I N    P R O G R E S S . . . . ."));
    // The result is not used: scanning has already started, so even a closing window must go on to
    // StopScanning below.
    pumpEvents();

    btnEndScan_->setEnabled(true);
    txtScanVoltage_->setEnabled(true);
    btnStartScan_->setEnabled(false);
    btnSignOn_->setEnabled(false);
    // A close during the pump above has set this flag to 0, and this line overwrites it. That is
    // why the loop tests closing_ as well.
    m_.scanRunning = 1;
    p.pollMode = 0;
    setShapeColor(kOrange);

    // Thins out the display of fast scans. With an interval of 0.01 or less, ten records are taken
    // without being shown and the eleventh is shown and resets the counter, so 33 records give 3
    // updates. Slower scans show each record.
    int16_t displayCounter = 0;
    {
        // The inner block destroys the waiter before StopScanning is called. The descriptor is
        // fetched after StartScanning has succeeded.
        ScanWait waiter(scanPortDescriptor(), p);
        // A window that is closing ends the loop too; the scan is still stopped below.
        while (m_.scanRunning == 1 && !closing_) {
            bool took = false;
            if (m_.lib.GetNumScansInBuffer() > 0) {
                setShapeColor(kGreen);
                // Lets the green indicator appear before the record is taken. If End Scan is
                // clicked here, this record is still processed and the loop ends at its next test;
                // a close leaves at once.
                if (!pumpEvents()) break;
                // A failed read ends the loop but not the function, so the scan is still stopped
                // in the normal way.
                if (m_.lib.GetOneScan() != 0) break;
                // Must follow GetOneScan and come before millivolts is read for display.
                m_.lib.Gconv();
                took = true;
                waiter.recordTaken();
                ++scanCounts_.taken;
                bool show = true;
                if (p.scanInterval <= 0.01) {
                    ++displayCounter;
                    show = displayCounter > 10;
                    if (show) displayCounter = 0;
                }
                if (show) {
                    m_.voltText = VoltageText(p.millivolts);
                    // The same text again would change nothing on the screen.
                    if (txtScanVoltage_->text() != m_.voltText)
                        txtScanVoltage_->setText(m_.voltText);
                    // Counts display turns, including those where the text was already the same.
                    ++scanCounts_.shown;
                }
            }
            setShapeColor(kOrange);
            // With a record just taken another may wait already; otherwise
            // sleep until the port has data or the user acts.
            if (took) {
                // The return value of pumpEvents is not needed, as the loop condition tests
                // closing_ itself.
                QCoreApplication::processEvents();
            } else {
                waiter.wait();
            }
        }
    }

    setShapeColor(buttonFace());
    lblScanInf_->setText(QStringLiteral("E n d i n g   S c a n . . . . ."));
    if (!closing_) pumpEvents();

    // A failure is just reported; the controls and the polling mode are restored either way. The
    // line end inside this message leaves a blank line before "Scan stopped".
    if (m_.lib.StopScanning() != 0) {
        appendMsg(QStringLiteral("End-scan token not echoed\r\n"));
    }
    appendMsg(QStringLiteral("Scan stopped"));

    p.pollMode = 1;
    btnEndScan_->setEnabled(false);
    txtScanVoltage_->setEnabled(false);
    btnStartScan_->setEnabled(true);
    m_.lib.SetChanCode();
}

// Narrows the library's handle to an int. A negative handle, or one above INT_MAX that the cast
// could not represent, becomes -1.
int Form1::scanPortDescriptor() {
    const intptr_t handle = m_.lib.PortHandle();
    return handle >= 0 && handle <= INT_MAX ? static_cast<int>(handle) : -1;
}

// Runs nested inside runScan's event processing. It just lowers the flag; the loop notices at its
// next test, and runScan does the actual stopping.
void Form1::onBtnEndScanClick() {
    m_.scanRunning = 0;
}

void Form1::onTxtScanChanChange() {
    const QString text = txtScanChan_->text();
    // An emptied box is left alone so that a new digit can be typed; scanChan keeps its last value
    // meanwhile.
    if (text.isEmpty()) return;
    // The text itself is compared, so a single digit is required. With 1 in the box, typing a 0
    // after it gives 10, which is rejected, and the box returns to 1.
    if (text == QLatin1String("0") || text == QLatin1String("1") || text == QLatin1String("6") ||
        text == QLatin1String("7")) {
        m_.Q_417.scanChan = static_cast<int16_t>(text.toInt());
        return;
    }
    // Runs this handler again if the text changes. A valid stored channel is simply stored once
    // more, and a box that already shows the stored number emits no signal, so this cannot loop.
    txtScanChan_->setText(QString::number(m_.Q_417.scanChan));
}

// ---- Channel, digital and analog controls ----------------------------------------------

void Form1::onEditChanChange() {
    // Set by the rejection below, just before it empties the box. The nested call caused by that
    // setText ends here and resets the flag, so the next real edit is checked again.
    if (m_.skipChanChange == -1) {
        m_.skipChanChange = 0;
        return;
    }
    const NumberEntry entry = ReadNumberEntry(Text(editChan_));
    // Text that can still become a number (an emptied box, a lone sign) is
    // left alone until it is one.
    if (entry.kind == NumberEntry::Kind::NoValueYet) return;
    const double number = entry.value;
    if (entry.kind == NumberEntry::Kind::Number &&
        (number == 0 || number == 1 || number == 6 || number == 7)) {
        if (m_.signedOn == -1) markButton(btnChan_);
        return;
    }
    appendMsg(QStringLiteral("invalid channel entry"));
    m_.skipChanChange = -1;
    editChan_->setText(QString());
    setBackColor(btnChan_, buttonFace());
    btnChan_->setText(QStringLiteral("Chan."));
}

void Form1::onBtnChanClick() {
    // The box holds a valid channel or text that is no number yet (its
    // change handler empties anything else); the latter counts as empty.
    const NumberEntry entry = ReadNumberEntry(Text(editChan_));
    const auto channel =
        entry.kind == NumberEntry::Kind::Number ? RoundToInt16(entry.value) : std::nullopt;
    if (!channel) {
        appendMsg(QStringLiteral("No channel entered!!"));
        return;
    }
    // The channel and the change flag must be in the record before SetChanCode is called, since it
    // takes no argument.
    m_.Q_417.pollChan = *channel;
    m_.Q_417.ChanChgFlg = 1;
    m_.lib.SetChanCode();
    setBackColor(btnChan_, buttonFace());
    btnChan_->setText(QStringLiteral("Chan."));
    appendMsg(QStringLiteral("channel changed"));
    m_.lastStatus = m_.lib.ClearVoltageArray();
}

void Form1::onEditDigOutChange() {
    const NumberEntry entry = ReadNumberEntry(Text(editDigOut_));
    if (entry.kind == NumberEntry::Kind::NoValueYet) return;
    // Beyond the 32-bit range the value could not be stored: rejected as well.
    if (entry.kind == NumberEntry::Kind::NotANumber || entry.value > 255 ||
        !RoundToInt32(entry.value)) {
        appendMsg(QStringLiteral("invalid digital output entry"));
        // Restoring the stored value runs this handler again, and when signed on that nested call
        // marks the button as unsent. The caption and colour must therefore be reset after
        // setText, not before. With 12 stored, typing 300 brings back 12, the nested call sets
        // "Send", and the next two lines undo it.
        editDigOut_->setText(QString::number(m_.Q_417.digOut));
        btnDigOut_->setText(QStringLiteral("Dig. Out"));
        setBackColor(btnDigOut_, buttonFace());
        return;
    }
    if (m_.signedOn == -1) markButton(btnDigOut_);
}

void Form1::onBtnDigOutClick() {
    const NumberEntry entry = ReadNumberEntry(Text(editDigOut_));
    const auto value =
        entry.kind == NumberEntry::Kind::Number ? RoundToInt32(entry.value) : std::nullopt;
    if (!value) {
        // No value typed yet: nothing is stored or sent.
        appendMsg(QStringLiteral("invalid digital output entry"));
        return;
    }
    // Stored before the call, because SetDigOut takes no argument. Until this click the record
    // keeps the old value, which is what a rejected entry falls back to.
    m_.Q_417.digOut = *value;
    m_.lib.SetDigOut();
    if (m_.signedOn == -1) {
        setBackColor(btnDigOut_, buttonFace());
        btnDigOut_->setText(QStringLiteral("Dig. Out"));
    }
    appendMsg(QStringLiteral("Digital output changed"));
}

// GetDigIn returns a status, and the value read arrives in lastDigInp. On failure the box keeps
// its previous content.
void Form1::onBtnDigInClick() {
    m_.lastStatus = m_.lib.GetDigIn(m_.digInToken);
    if (m_.lastStatus != 0) {
        appendMsg(QStringLiteral("Digital input failed! Err: ") + QString::number(m_.lastStatus));
        return;
    }
    editDigIn_->setText(QString::number(m_.Q_417.lastDigInp));
    appendMsg(QStringLiteral("Digital input read"));
}

// Unlike the digital output, an accepted voltage goes into the record while it is typed, provided
// the program is signed on. With DAC-1 selected, typing 2.5 sets dac1volts to 2.5, and the click
// later just sends it.
void Form1::onEditAnalogOutChange() {
    const NumberEntry entry = ReadNumberEntry(Text(editAnalogOut_));
    // No value yet: the stored voltage stays what it was.
    if (entry.kind == NumberEntry::Kind::NoValueYet) return;
    // A value beyond single precision could not be stored: rejected as well.
    if (entry.kind == NumberEntry::Kind::NotANumber || entry.value > 5 ||
        !FitsSingle(entry.value)) {
        appendMsg(QStringLiteral("invalid analog output entry"));
        const float stored = checkDac1_->isChecked() ? m_.Q_417.dac1volts : m_.Q_417.dac2volts;
        // As with the digital output, this setText can run the handler again and mark the button,
        // so the caption and colour are reset afterwards.
        editAnalogOut_->setText(SingleText(stored));
        btnAnalogOut_->setText(QStringLiteral("Analog Out"));
        setBackColor(btnAnalogOut_, buttonFace());
        return;
    }
    if (m_.signedOn == -1) {
        markButton(btnAnalogOut_);
        if (checkDac1_->isChecked()) {
            m_.Q_417.dac1volts = static_cast<float>(entry.value);
        } else {
            m_.Q_417.dac2volts = static_cast<float>(entry.value);
        }
    }
}

// Passes just the number of the selected DAC, since its voltage was stored by the change handler.
// After a failure the caption "NOT sent" stays until a valid or rejected edit, or a successful
// click, replaces it.
void Form1::onBtnAnalogOutClick() {
    HandlerScope scope(*this);
    m_.lastStatus = m_.lib.ChangeAnalogOutput(static_cast<int16_t>(m_.dacSelect));
    if (m_.lastStatus == 0) {
        appendMsg(QStringLiteral("DAC change succeeded"));
        btnAnalogOut_->setText(QStringLiteral("Analog Out"));
        // The result can be ignored because nothing follows; if the window was closed here, the
        // scope's destructor releases the library.
        pumpEvents();
    } else {
        appendMsg(QStringLiteral("DAC change failed"));
        btnAnalogOut_->setText(QStringLiteral("NOT sent"));
    }
}
