/*
 * Collects the settings for a connection and passes the user's clicks and changes on as signals,
 * without touching the instrument itself. The owner reads the choices through settings, and feeds
 * back the shortest interval through setShortest and the connection's state through setState,
 * which decides what can be used. Several combo boxes carry meaning in their index, so the order
 * in which they are filled and the code that reads them must change together.
 */
#include "connect_panel.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <iterator>

#include "scan_timing.h"
#include "scope_options.h"
#include "serial_ports.h"

namespace q417scope {

namespace {

// The channel box is filled in this order, and its index is turned back into a channel number
// through this array: index 2 is channel 6.
const int kChannels[] = {0, 1, 6, 7};

}  // namespace

ConnectPanel::ConnectPanel(QWidget* parent) : QGroupBox(QStringLiteral("Connect"), parent) {
    auto* cl = new QHBoxLayout(this);
    port_ = new QComboBox;
    port_->setObjectName(QStringLiteral("port"));
    port_->setEditable(true);
    port_->setMinimumContentsLength(24);
    fillPorts();
    baud_ = new QComboBox;
    baud_->setObjectName(QStringLiteral("baud"));
    // The index in this box is used as the baud code, so the entries must keep the order of
    // kLineRates.
    for (long rate : q417host::kLineRates) baud_->addItem(QString::number(rate));
    interval_ = new QDoubleSpinBox;
    interval_->setObjectName(QStringLiteral("interval"));
    // The decimals come before the range because the box rounds its limits to them: at the default
    // of two, the lower limit would become 0.
    interval_->setDecimals(6);
    interval_->setRange(0.000001, 3600);
    interval_->setSingleStep(0.01);
    interval_->setSuffix(QStringLiteral(" s"));
    interval_->setValue(shortest_scan_interval(0));
    shortest_ = new QLabel;
    shortest_->setObjectName(QStringLiteral("shortest"));
    channel_ = new QComboBox;
    channel_->setObjectName(QStringLiteral("channel"));
    for (int c : kChannels) channel_->addItem(QString::number(c));
    wordSize_ = new QComboBox;
    wordSize_->setObjectName(QStringLiteral("wordSize"));
    wordSize_->addItems({QStringLiteral("3"), QStringLiteral("2")});
    connect_ = new QPushButton(QStringLiteral("Connect"));
    connect_->setObjectName(QStringLiteral("connect"));
    stop_ = new QPushButton(QStringLiteral("Stop"));
    stop_->setObjectName(QStringLiteral("stop"));
    cl->addWidget(new QLabel(QStringLiteral("Port")));
    cl->addWidget(port_, 3);
    cl->addWidget(new QLabel(QStringLiteral("Baud")));
    cl->addWidget(baud_);
    cl->addWidget(new QLabel(QStringLiteral("Interval")));
    cl->addWidget(interval_);
    cl->addWidget(shortest_);
    cl->addWidget(new QLabel(QStringLiteral("Channel")));
    cl->addWidget(channel_);
    cl->addWidget(new QLabel(QStringLiteral("Word")));
    cl->addWidget(wordSize_);
    cl->addWidget(connect_);
    cl->addWidget(stop_);

    connect(connect_, &QPushButton::clicked, this, &ConnectPanel::connectClicked);
    connect(stop_, &QPushButton::clicked, this, &ConnectPanel::stopClicked);
    connect(baud_, &QComboBox::currentIndexChanged, this, &ConnectPanel::linkChanged);
    connect(wordSize_, &QComboBox::currentIndexChanged, this, &ConnectPanel::linkChanged);
    // The index is -1 when no entry is current, which would read before the start of the array.
    connect(channel_, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (i >= 0) Q_EMIT channelChanged(kChannels[i]);
    });
}

void ConnectPanel::fillPorts() {
    // The names `q417cli ports` lists first: the stable by-id links, then
    // the devices, then the COM<n> links the library looks up here.
    const q417host::PortRoots roots = q417host::port_roots_from_environment();
    for (const q417host::ByIdLink& link : q417host::find_by_id_links(roots)) {
        port_->addItem(QString::fromStdString(link.link));
    }
    for (const q417host::SerialDevice& d : q417host::find_serial_devices(roots)) {
        // The system console and devices without a node are not offered, but the box is editable,
        // so any name can still be typed.
        if (!d.console && d.nodeExists) port_->addItem(QString::fromStdString(d.path));
    }
    for (int n = 1; n <= 4; ++n) port_->addItem(QStringLiteral("COM%1").arg(n));
    const int com1 = port_->findText(QStringLiteral("COM1"));
    // A count above 4 means that real ports stand before the four COM names, and the first of
    // them, current since it was added, stays chosen. With the COM names alone, COM1 is chosen.
    if (port_->count() > 4 || com1 < 0) return;
    port_->setCurrentIndex(com1);
}

// Reads the widgets afresh on each call. The port is trimmed because it may have been typed by
// hand; with no channel current, the first one is used.
ConnectSettings ConnectPanel::settings() const {
    ConnectSettings s;
    s.port = port_->currentText().trimmed().toStdString();
    s.baudCode = baudCode();
    s.interval = interval_->value();
    s.channel = kChannels[std::max(0, channel_->currentIndex())];
    // The box lists 3 first and 2 second, so index 1 means two bytes and anything else three.
    s.wordSize = wordSize_->currentIndex() == 1 ? 2 : 3;
    return s;
}

int ConnectPanel::baudCode() const {
    return std::max(0, baud_->currentIndex());
}

// The interval box clamps what it is given to its minimum. The signal is emitted outright because
// setting a baud index that is already current emits nothing, and the owner would then not renew
// that minimum.
void ConnectPanel::setFrom(const ScopeOptions& o) {
    port_->setEditText(QString::fromStdString(o.port));
    baud_->setCurrentIndex(o.baudCode);
    Q_EMIT linkChanged();  // the interval's least value at the new line rate first
    interval_->setValue(o.interval);
    channel_->setCurrentIndex(static_cast<int>(
        std::find(std::begin(kChannels), std::end(kChannels), o.channel) - std::begin(kChannels)));
    wordSize_->setCurrentIndex(o.wordSize == 2 ? 1 : 0);
}

// Raising the minimum also raises a smaller value already in the box, so the interval shown does
// not stay below the limit.
void ConnectPanel::setShortest(double seconds) {
    shortest_->setText(QStringLiteral("shortest %1 s").arg(seconds, 0, 'g', 6));
    interval_->setMinimum(seconds);
}

// A signed-on instrument that is not scanning counts as idle, so Connect can start another scan.
// The channel follows busy instead, since it may be changed during a scan, and Stop also serves to
// end a wait for a lost port.
void ConnectPanel::setState(InstrumentConnection::State state, bool busy) {
    using State = InstrumentConnection::State;
    const bool idle = state == State::kIdle || state == State::kSignedOn;
    connect_->setEnabled(idle);
    for (QWidget* w : std::initializer_list<QWidget*>{port_, baud_, interval_, wordSize_}) {
        w->setEnabled(idle);
    }
    channel_->setEnabled(!busy);
    stop_->setEnabled(state == State::kScanning || state == State::kWaitingForPort);
    connect_->setText(state == State::kBusy ? QStringLiteral("Working...")
                                            : QStringLiteral("Connect"));
}

}  // namespace q417scope
