// Form1's channel, digital and analog controls: each box's entry checked at
// every keystroke, and the button that sends it.
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "form1.h"
#include "form1_parts.h"
#include "number_text.h"

using namespace form1;

void Form1::onEditChanChange() {
    if (m_.skipChanChange == -1) {
        m_.skipChanChange = 0;
        return;
    }
    const NumberEntry entry = read_number_entry(box_text(editChan_));
    // Text that can still become a number (an emptied box, a lone sign) is
    // left alone until it is one.
    if (entry.kind == NumberEntry::Kind::kNoValueYet) return;
    const double number = entry.value;
    if (entry.kind == NumberEntry::Kind::kNumber &&
        (number == 0 || number == 1 || number == 6 || number == 7)) {
        if (m_.signedOn == -1) markButton(btnChan_);
        return;
    }
    AppendMsg(QStringLiteral("invalid channel entry"));
    m_.skipChanChange = -1;
    editChan_->setText(QString());
    setBackColor(btnChan_, buttonFace());
    btnChan_->setText(QStringLiteral("Chan."));
}

void Form1::onBtnChanClick() {
    // The box holds a valid channel or text that is no number yet (its
    // change handler empties anything else); the latter counts as empty.
    const NumberEntry entry = read_number_entry(box_text(editChan_));
    const auto channel =
        entry.kind == NumberEntry::Kind::kNumber ? round_to_int16(entry.value) : std::nullopt;
    if (!channel) {
        AppendMsg(QStringLiteral("No channel entered!!"));
        return;
    }
    m_.Q_417.pollChan = *channel;
    m_.Q_417.ChanChgFlg = 1;
    m_.lib.SetChanCode();
    setBackColor(btnChan_, buttonFace());
    btnChan_->setText(QStringLiteral("Chan."));
    AppendMsg(QStringLiteral("channel changed"));
    m_.lastStatus = m_.lib.ClearVoltageArray();
}

void Form1::onEditDigOutChange() {
    const NumberEntry entry = read_number_entry(box_text(editDigOut_));
    if (entry.kind == NumberEntry::Kind::kNoValueYet) return;
    // Beyond the 32-bit range the value could not be stored: rejected as well.
    if (entry.kind == NumberEntry::Kind::kNotANumber || entry.value > 255 ||
        !round_to_int32(entry.value)) {
        AppendMsg(QStringLiteral("invalid digital output entry"));
        editDigOut_->setText(QString::number(m_.Q_417.digOut));
        btnDigOut_->setText(QStringLiteral("Dig. Out"));
        setBackColor(btnDigOut_, buttonFace());
        return;
    }
    if (m_.signedOn == -1) markButton(btnDigOut_);
}

void Form1::onBtnDigOutClick() {
    const NumberEntry entry = read_number_entry(box_text(editDigOut_));
    const auto value =
        entry.kind == NumberEntry::Kind::kNumber ? round_to_int32(entry.value) : std::nullopt;
    if (!value) {
        // No value typed yet: nothing is stored or sent.
        AppendMsg(QStringLiteral("invalid digital output entry"));
        return;
    }
    m_.Q_417.digOut = *value;
    m_.lib.SetDigOut();
    if (m_.signedOn == -1) {
        setBackColor(btnDigOut_, buttonFace());
        btnDigOut_->setText(QStringLiteral("Dig. Out"));
    }
    AppendMsg(QStringLiteral("Digital output changed"));
}

void Form1::onBtnDigInClick() {
    m_.lastStatus = m_.lib.GetDigIn(m_.digInToken);
    if (m_.lastStatus != 0) {
        AppendMsg(QStringLiteral("Digital input failed! Err: ") + QString::number(m_.lastStatus));
        return;
    }
    editDigIn_->setText(QString::number(m_.Q_417.lastDigInp));
    AppendMsg(QStringLiteral("Digital input read"));
}

void Form1::onEditAnalogOutChange() {
    const NumberEntry entry = read_number_entry(box_text(editAnalogOut_));
    // No value yet: the stored voltage stays what it was.
    if (entry.kind == NumberEntry::Kind::kNoValueYet) return;
    // A value beyond single precision could not be stored: rejected as well.
    if (entry.kind == NumberEntry::Kind::kNotANumber || entry.value > 5 ||
        !fits_single(entry.value)) {
        AppendMsg(QStringLiteral("invalid analog output entry"));
        const float stored = checkDac1_->isChecked() ? m_.Q_417.dac1volts : m_.Q_417.dac2volts;
        editAnalogOut_->setText(single_text(stored));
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

void Form1::onBtnAnalogOutClick() {
    HandlerScope scope(*this);
    m_.lastStatus = m_.lib.ChangeAnalogOutput(static_cast<int16_t>(m_.dacSelect));
    if (m_.lastStatus == 0) {
        AppendMsg(QStringLiteral("DAC change succeeded"));
        btnAnalogOut_->setText(QStringLiteral("Analog Out"));
        pumpEvents();
    } else {
        AppendMsg(QStringLiteral("DAC change failed"));
        btnAnalogOut_->setText(QStringLiteral("NOT sent"));
    }
}
