// Form1's controls: their kinds, captions, places and looks, and the
// handler each event runs.
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>

#include "form1.h"
#include "form1_parts.h"
#include "panel_cache_style.h"
#include "scan_indicator.h"

using namespace form1;

namespace {

// Positions and sizes in twips (1/1440 inch).
struct Twips {
    // x and y are measured from the form's top left corner, w and h are extents, and a brace list
    // such as {60, 60, 4280, 1740} fills them in that order.
    int x, y, w, h;
};

// The panels start at 60 and are 4280 wide, so 4400 leaves the same margin of 60 on the right.
constexpr int kFormWidthTwips = 4400;
constexpr int kFormHeightTwips = 5850;

// Adding 0.5 before the cast cuts off the fraction rounds to the nearest pixel, which holds for
// the non-negative values used here. At 96 dpi a pixel is 15 twips: 100 gives 6.67 and becomes 7,
// while 4280 gives 285.33 and becomes 285.
int to_pixels(int twips, double dpi) {
    return static_cast<int>(twips * dpi / 1440.0 + 0.5);
}

}  // namespace

// Places each control at a fixed position, with no layout manager, so resizing the window moves
// nothing. Siblings stack in the order they are created, which makes the order of the blocks below
// matter. The form is the parent of the controls and deletes them, except for the scan caption,
// which belongs to the frame.
void Form1::buildControls() {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    QFont formFont = font();
    // The layout is measured for a narrow 8-point face; a condensed face
    // keeps every caption inside its control.
    formFont.setPointSize(8);
    formFont.setStretch(QFont::Condensed);
    // The controls inherit this font from the form.
    setFont(formFont);

    // Without a primary screen the pointer is null, and both directions fall back to 96 dpi. They
    // are kept apart because a screen may report different values for them.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpiX = screen ? screen->logicalDotsPerInchX() : 96.0;
    const double dpiY = screen ? screen->logicalDotsPerInchY() : 96.0;
    // Position and size are rounded separately, so small gaps can vanish. At 96 dpi the COM button
    // starts at 7 and is 32 wide, ending at 39, which is also where EditCOM (590 twips) begins.
    auto place = [&](QWidget* widget, const char* name, Twips t) {
        widget->setObjectName(QString::fromLatin1(name));
        widget->setGeometry(to_pixels(t.x, dpiX), to_pixels(t.y, dpiY), to_pixels(t.w, dpiX),
                            to_pixels(t.h, dpiY));
    };
    // A panel is a line edit used only as a coloured backdrop: it is read-only and takes no focus,
    // so neither typing nor the Tab key reaches it. The colour goes into the style sheet as the
    // #rrggbb text that name() returns.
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
    // The property is set before setBackColor is called, so that call already finds the button
    // marked as graphical.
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
    // These three pointers are kept because the frame covers these panels. Text2 and Text5 lie
    // above and below the frame, so theirs are not needed again.
    QWidget* text3 = panel("Text3", {60, 2120, 4280, 480}, kLightGrey, true);
    QWidget* text1 = panel("Text1", {60, 2660, 2500, 480}, kLightGrey, true);
    QWidget* text4 = panel("Text4", {2620, 2660, 1720, 480}, kLightGrey, true);
    panel("Text5", {60, 3680, 4280, 620}, buttonFace(), false);

    btnSignOn_ = graphicalButton("BtnSignOn", QStringLiteral("Sign On"), {120, 120, 900, 1140});

    editMsg_ = new QPlainTextEdit(this);
    place(editMsg_, "EditMsg", {1080, 120, 3200, 1620});
    editMsg_->setReadOnly(true);
    // An ever-present scroll bar keeps the width for text the same when the messages outgrow the
    // pane.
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
    set_text_color(labelWait_, kRed);
    // An explicit hide keeps the label hidden when the form is shown; otherwise it would appear
    // along with its parent.
    labelWait_->hide();

    label2_ =
        label("Label2", QStringLiteral("Valid channels are: 0, 1, 6, 7"), {1080, 1830, 3260, 250});
    set_text_color(label2_, kDarkGreen);

    // Second block, first row.
    btnCom_ = new QPushButton(QStringLiteral("COM:"), this);
    place(btnCom_, "BtnCOM", {100, 2180, 480, 360});
    editCom_ = textBox("EditCOM", {590, 2180, 420, 360});
    btnDigOut_ = graphicalButton("BtnDigOut", QStringLiteral("Dig. Out"), {1030, 2180, 700, 360});
    editDigOut_ = textBox("EditDigOut", {1740, 2180, 440, 360});
    btnDigIn_ = new QPushButton(QStringLiteral("Dig. In"), this);
    place(btnDigIn_, "BtnDigIn", {2200, 2180, 620, 360});
    editDigIn_ = textBox("EditDigIn", {2830, 2180, 440, 360});
    // Only the program fills this box: onBtnDigInClick writes the last digital input here.
    editDigIn_->setReadOnly(true);
    btnChan_ = graphicalButton("BtnChan", QStringLiteral("Chan."), {3290, 2180, 560, 360});
    editChan_ = textBox("EditChan", {3860, 2180, 440, 360});

    // Second row.
    btnGetConversion_ = graphicalButton("BtnGetConversion", QStringLiteral("Get Conversion"),
                                        {100, 2720, 1200, 360});
    editVoltage_ = textBox("EditVoltage", {1320, 2720, 1200, 360});
    btnAnalogOut_ = new QPushButton(QStringLiteral("Analog Out"), this);
    place(btnAnalogOut_, "BtnAnalogOut", {2660, 2720, 960, 360});
    // This button does not come from graphicalButton, so its two properties are set by hand and
    // setBackColor is not called yet. The analog output handlers do call it for this button later.
    btnAnalogOut_->setProperty("graphical", false);
    btnAnalogOut_->setProperty("backColor", buttonFace());
    editAnalogOut_ = textBox("EditAnalogOut", {3640, 2720, 660, 360});

    // Third row.
    label6_ = label("Label6", QStringLiteral("ScanChan:"), {100, 3230, 760, 300});
    txtScanChan_ = textBox("txtScanChan", {880, 3200, 440, 360});

    // The frame that covers the whole second block while a scan runs.
    frame1_ = new QFrame(this);
    // The frame spans 2120 to 3600 in height. It hides the three rows of the second block but ends
    // above the scan row at 3740, so End Scan stays within reach during a scan.
    place(frame1_, "Frame1", {60, 2120, 4280, 1480});
    frame1_->setFrameShape(QFrame::Box);
    // Without its own background the frame would let the controls beneath show through.
    frame1_->setAutoFillBackground(true);
    lblScanInf_ = new QLabel(frame1_);
    lblScanInf_->setObjectName(QStringLiteral("lblScanInf"));
    // The coordinates are relative to the frame, which already has its size in pixels. As a child
    // of the frame the label is shown and hidden with it.
    lblScanInf_->setGeometry(0, 0, frame1_->width(), frame1_->height());
    lblScanInf_->setAlignment(Qt::AlignCenter);
    set_text_color(lblScanInf_, kBlue);
    frame1_->hide();

    // Scan row.
    btnStartScan_ =
        graphicalButton("btnStartScan", QStringLiteral("StartScan"), {100, 3740, 900, 500});
    btnEndScan_ = graphicalButton("btnEndScan", QStringLiteral("EndScan"), {1040, 3740, 900, 500});
    txtScanVoltage_ = textBox("txtScanVoltage", {1980, 3740, 2320, 500});
    // Starting from the inherited font keeps the condensed face, and only the size changes.
    QFont bigFont = txtScanVoltage_->font();
    bigFont.setPointSize(12);
    txtScanVoltage_->setFont(bigFont);
    txtScanVoltage_->setText(QStringLiteral("Scan Voltages"));
    // The box lies on the Text5 panel, whose face shows through only at the
    // box's rounded corners. Filling the box with that face first leaves every
    // pixel as it was and makes the box opaque, so a new reading repaints the
    // box alone rather than the window and the panel beneath it as well.
    QPalette scanPalette = txtScanVoltage_->palette();
    // Setting all colour groups keeps the fill the same when the box is disabled or the window is
    // inactive.
    scanPalette.setBrush(QPalette::All, QPalette::Button, buttonFace());
    txtScanVoltage_->setPalette(scanPalette);
    txtScanVoltage_->setBackgroundRole(QPalette::Button);
    txtScanVoltage_->setAutoFillBackground(true);
    // Each reading repaints the box: its panel is copied, not drawn again.
    auto* scanStyle = new PanelCacheStyle;
    // setStyle does not take ownership, so the box is made the parent and deletes the style along
    // with itself.
    scanStyle->setParent(txtScanVoltage_);
    txtScanVoltage_->setStyle(scanStyle);

    // Bottom row.
    labelConvWait_ = label("LabelConvWait", QStringLiteral("Please Wait"), {100, 4420, 900, 300});
    set_text_color(labelConvWait_, kRed);
    labelConvWait_->hide();
    checkDbgFile_ = new QCheckBox(QStringLiteral("Debug file"), this);
    place(checkDbgFile_, "CheckDbgFile", {1040, 4400, 1140, 320});
    // Radio buttons with the same parent exclude each other, so checking one clears the other.
    // Neither is checked here, and onEditAnalogOutChange, which tests only DAC-1, then takes DAC-2
    // as chosen.
    checkDac1_ = new QRadioButton(QStringLiteral("DAC-1"), this);
    place(checkDac1_, "CheckDAC1", {2200, 4400, 760, 320});
    checkDac2_ = new QRadioButton(QStringLiteral("DAC-2"), this);
    place(checkDac2_, "CheckDAC2", {2980, 4400, 760, 320});

    shape1_ = new ScanIndicator(this);
    place(shape1_, "Shape1", {3800, 4380, 500, 360});
    // The indicator starts in the button colour, the same one runScan gives back to it after a
    // scan.
    setShapeColor(buttonFace());

    label1_ = label("Label1", QStringLiteral("Q417 24-bit Data Acquisition - Sample Application"),
                    {100, 4900, 4240, 420});
    label1_->setWordWrap(true);
    set_text_color(label1_, kDarkGrey);
    label3_ = label("Label3", QStringLiteral("Last Modified: 6-21-06"), {100, 5380, 4240, 300});

    // Controls created after the frame would otherwise stack above it.
    frame1_->raise();
    // What the frame covers: the second block with its background panels.
    covered_ = {
        text3,        text1,         text4,          btnCom_,  editCom_,    btnDigOut_,
        editDigOut_,  btnDigIn_,     editDigIn_,     btnChan_, editChan_,   btnGetConversion_,
        editVoltage_, btnAnalogOut_, editAnalogOut_, label6_,  txtScanChan_};

    // The controls of the state table, in its column order.
    stateControls_ = {btnSignOn_,   btnCom_,     editCom_,       checkDbgFile_,  btnGetConversion_,
                      editVoltage_, btnDigOut_,  editDigOut_,    btnDigIn_,      editDigIn_,
                      btnChan_,     editChan_,   btnAnalogOut_,  editAnalogOut_, btnStartScan_,
                      txtScanChan_, btnEndScan_, txtScanVoltage_};
    // The state table is matched to the controls by position alone, so the array above must keep
    // the table's column order. It must also be filled before this call, since its entries start
    // out as null pointers.
    applyState(WindowState::kLoaded);

    resize(to_pixels(kFormWidthTwips, dpiX), to_pixels(kFormHeightTwips, dpiY));
    // Centring uses the form's own rectangle, so the resize has to come first.
    if (screen) move(screen->availableGeometry().center() - rect().center());
}

// The handlers run directly inside the signal, so a handler that changes its own box is entered
// again before its setText returns. Passing the form as context ends the connections when it is
// destroyed.
void Form1::connectHandlers() {
    connect(btnSignOn_, &QPushButton::clicked, this, [this] { onBtnSignOnClick(); });
    connect(checkDbgFile_, &QCheckBox::toggled, this, [this] { onCheckDbgFileClick(); });
    // EditCOM's change handler does nothing.
    connect(btnCom_, &QPushButton::clicked, this, [this] { onBtnComClick(); });
    connect(btnGetConversion_, &QPushButton::clicked, this, [this] { onBtnGetConversionClick(); });
    connect(btnStartScan_, &QPushButton::clicked, this, [this] { onBtnStartScanClick(); });
    connect(btnEndScan_, &QPushButton::clicked, this, [this] { onBtnEndScanClick(); });
    // textChanged also fires when the program sets the text, unlike textEdited. A change handler
    // that puts a stored value back is therefore run once more for that value.
    connect(txtScanChan_, &QLineEdit::textChanged, this, [this] { onTxtScanChanChange(); });
    connect(editChan_, &QLineEdit::textChanged, this, [this] { onEditChanChange(); });
    connect(btnChan_, &QPushButton::clicked, this, [this] { onBtnChanClick(); });
    connect(editDigOut_, &QLineEdit::textChanged, this, [this] { onEditDigOutChange(); });
    connect(btnDigOut_, &QPushButton::clicked, this, [this] { onBtnDigOutClick(); });
    connect(btnDigIn_, &QPushButton::clicked, this, [this] { onBtnDigInClick(); });
    // Switching from one DAC to the other fires toggled on both buttons. Only the one turned on
    // stores its number, so the order of the two signals does not matter.
    connect(checkDac1_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) m_.dacSelect = 1;
    });
    connect(checkDac2_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) m_.dacSelect = 2;
    });
    connect(editAnalogOut_, &QLineEdit::textChanged, this, [this] { onEditAnalogOutChange(); });
    connect(btnAnalogOut_, &QPushButton::clicked, this, [this] { onBtnAnalogOutClick(); });
}
