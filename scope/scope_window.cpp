#include "scope_window.h"

#include <sys/resource.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli_ports.h"
#include "fft_magnitudes.h"
#include "plot_view.h"
#include "q417_version.h"
#include "strip_chart.h"

namespace q417scope {

namespace {

constexpr int kFrameMs = 16;            // at most about 60 frames a second
constexpr int kFramesPerAnalysis = 12;  // statistics, histogram, spectrum: 5 a second
constexpr size_t kSpectrumMax = 16384;  // the newest records of the range
constexpr size_t kHistogramBins = 256;
const int kChannels[] = {0, 1, 6, 7};

}  // namespace

ScopeWindow::ScopeWindow(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("q417scope"));
    buildUi();
    connect(&session_, &ScanSession::scanStarted, this, &ScopeWindow::onScanStarted);
    connect(&session_, &ScanSession::recordArrived, this, &ScopeWindow::onRecord);
    connect(&session_, &ScanSession::failed, this, &ScopeWindow::onFailed);
    connect(&session_, &ScanSession::scanEnded, this, &ScopeWindow::onScanEnded);
    connect(&session_, &ScanSession::busyChanged, this, [this] { updateControls(); });
    frameTimer_.setInterval(kFrameMs);
    connect(&frameTimer_, &QTimer::timeout, this, &ScopeWindow::onFrame);
    frameTimer_.start();
    updateShortest();
    updateControls();
}

ScopeWindow::~ScopeWindow() {
    session_.shutDown();
}

void ScopeWindow::buildUi() {
    auto* top = new QVBoxLayout(this);

    auto* connectBox = new QGroupBox(QStringLiteral("Connect"));
    auto* cl = new QHBoxLayout(connectBox);
    port_ = new QComboBox;
    port_->setObjectName(QStringLiteral("port"));
    port_->setEditable(true);
    port_->setMinimumContentsLength(24);
    fillPorts();
    baud_ = new QComboBox;
    baud_->setObjectName(QStringLiteral("baud"));
    for (long rate : {9600L, 4800L, 2400L, 1200L, 600L, 300L})
        baud_->addItem(QString::number(rate));
    interval_ = new QDoubleSpinBox;
    interval_->setObjectName(QStringLiteral("interval"));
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
    top->addWidget(connectBox);

    auto* controls = new QHBoxLayout;
    autoscale_ = new QCheckBox(QStringLiteral("Autoscale"));
    autoscale_->setObjectName(QStringLiteral("autoscale"));
    autoscale_->setChecked(true);
    fixedLo_ = new QDoubleSpinBox;
    fixedLo_->setObjectName(QStringLiteral("fixedMin"));
    fixedHi_ = new QDoubleSpinBox;
    fixedHi_->setObjectName(QStringLiteral("fixedMax"));
    for (QDoubleSpinBox* b : {fixedLo_, fixedHi_}) {
        b->setRange(-100000, 100000);
        b->setDecimals(3);
        b->setSuffix(QStringLiteral(" mV"));
    }
    fixedLo_->setValue(0);
    fixedHi_->setValue(5000);
    pause_ = new QPushButton(QStringLiteral("Pause"));
    pause_->setObjectName(QStringLiteral("pause"));
    pause_->setCheckable(true);
    record_ = new QPushButton(QStringLiteral("Record CSV..."));
    record_->setObjectName(QStringLiteral("record"));
    record_->setCheckable(true);
    exportPng_ = new QPushButton(QStringLiteral("Export PNG..."));
    exportPng_->setObjectName(QStringLiteral("exportPng"));
    counts_ = new QLabel;
    counts_->setObjectName(QStringLiteral("counts"));
    controls->addWidget(autoscale_);
    controls->addWidget(new QLabel(QStringLiteral("Range")));
    controls->addWidget(fixedLo_);
    controls->addWidget(fixedHi_);
    controls->addWidget(pause_);
    controls->addWidget(record_);
    controls->addWidget(exportPng_);
    controls->addStretch(1);
    controls->addWidget(counts_);
    top->addLayout(controls);

    chart_ = new StripChart(&history_);
    chart_->setObjectName(QStringLiteral("chart"));
    top->addWidget(chart_, 3);
    cursor_ = new QLabel(QStringLiteral("move the mouse over the chart for time, mV and count"));
    cursor_->setObjectName(QStringLiteral("cursor"));
    top->addWidget(cursor_);

    auto* lower = new QHBoxLayout;
    auto* statsBox = new QGroupBox(QStringLiteral("Statistics"));
    auto* sl = new QVBoxLayout(statsBox);
    auto* scopeRow = new QHBoxLayout;
    statsScope_ = new QComboBox;
    statsScope_->setObjectName(QStringLiteral("statsScope"));
    statsScope_->addItems({QStringLiteral("visible window"), QStringLiteral("last N records")});
    statsLast_ = new QSpinBox;
    statsLast_->setObjectName(QStringLiteral("statsLast"));
    statsLast_->setRange(2, 10000000);
    statsLast_->setValue(600);
    scopeRow->addWidget(statsScope_);
    scopeRow->addWidget(statsLast_);
    sl->addLayout(scopeRow);
    statsText_ = new QLabel;
    statsText_->setObjectName(QStringLiteral("statistics"));
    statsText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statsText_->setMinimumWidth(230);
    // Rich text, so that the tooltip wraps.
    const QString explained =
        QStringLiteral("<p>%1</p>").arg(QString::fromUtf8(kResolutionExplained).toHtmlEscaped());
    statsText_->setToolTip(explained);
    sl->addWidget(statsText_);
    auto* note = new QLabel(QString::fromUtf8(kResolutionNote));
    note->setObjectName(QStringLiteral("resolutionNote"));
    note->setToolTip(explained);
    note->setWordWrap(true);
    QFont small = note->font();
    small.setItalic(true);
    note->setFont(small);
    sl->addWidget(note);
    sl->addStretch(1);
    lower->addWidget(statsBox);
    histogram_ = new PlotView(PlotView::Style::kBars, QStringLiteral("Histogram of counts"));
    histogram_->setObjectName(QStringLiteral("histogram"));
    spectrum_ = new PlotView(PlotView::Style::kLine, QStringLiteral("Spectrum (Hann), mV"));
    spectrum_->setObjectName(QStringLiteral("spectrum"));
    lower->addWidget(histogram_, 1);
    lower->addWidget(spectrum_, 1);
    top->addLayout(lower, 2);

    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    top->addWidget(status_);

    connect(connect_, &QPushButton::clicked, this, &ScopeWindow::onConnect);
    connect(stop_, &QPushButton::clicked, this, [this] { session_.stop(); });
    connect(baud_, &QComboBox::currentIndexChanged, this, [this] { updateShortest(); });
    connect(wordSize_, &QComboBox::currentIndexChanged, this, [this] { updateShortest(); });
    connect(channel_, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (session_.state() == ScanSession::State::kScanning && i >= 0) {
            session_.changeChannel(kChannels[i]);
        }
    });
    connect(autoscale_, &QCheckBox::toggled, this, [this](bool on) {
        chart_->setAutoscale(on);
        updateControls();
    });
    auto fixed = [this] { chart_->setFixedRange(fixedLo_->value(), fixedHi_->value()); };
    connect(fixedLo_, &QDoubleSpinBox::valueChanged, this, fixed);
    connect(fixedHi_, &QDoubleSpinBox::valueChanged, this, fixed);
    fixed();
    connect(pause_, &QPushButton::toggled, this, [this](bool on) { chart_->setFollowing(!on); });
    connect(chart_, &StripChart::followingChanged, this, [this](bool following) {
        pause_->setChecked(!following);
        pause_->setText(following ? QStringLiteral("Pause") : QStringLiteral("Resume"));
        markDirty();
    });
    connect(chart_, &StripChart::viewChanged, this, [this] { markDirty(); });
    connect(chart_, &StripChart::cursorMoved, cursor_, &QLabel::setText);
    connect(record_, &QPushButton::toggled, this, &ScopeWindow::toggleRecording);
    connect(exportPng_, &QPushButton::clicked, this, &ScopeWindow::exportPng);
    connect(statsScope_, &QComboBox::currentIndexChanged, this, [this] {
        updateControls();
        analyse();
    });
    connect(statsLast_, &QSpinBox::valueChanged, this, [this] { analyse(); });
    resize(1000, 720);
}

void ScopeWindow::fillPorts() {
    // The names `q417cli ports` lists first: the stable by-id links, then
    // the devices, then the COM<n> links the library looks up here.
    const q417cli::PortRoots roots = q417cli::port_roots_from_environment();
    for (const q417cli::ByIdLink& link : q417cli::find_by_id_links(roots)) {
        port_->addItem(QString::fromStdString(link.link));
    }
    for (const q417cli::SerialDevice& d : q417cli::find_serial_devices(roots)) {
        if (!d.console && d.nodeExists) port_->addItem(QString::fromStdString(d.path));
    }
    for (int n = 1; n <= 4; ++n) port_->addItem(QStringLiteral("COM%1").arg(n));
    const int com1 = port_->findText(QStringLiteral("COM1"));
    if (port_->count() > 4 || com1 < 0) return;
    port_->setCurrentIndex(com1);
}

void ScopeWindow::updateShortest() {
    const int code = std::max(0, baud_->currentIndex());
    // Signed on, the library says (CheckScanTime); before, the same rules
    // from the settings.
    double shortest = session_.state() == ScanSession::State::kSignedOn ||
                              session_.state() == ScanSession::State::kScanning
                          ? session_.shortestInterval()
                          : 0;
    if (!(shortest > 0)) shortest = shortest_scan_interval(code);
    shortest_->setText(QStringLiteral("shortest %1 s").arg(shortest, 0, 'g', 6));
    interval_->setMinimum(shortest);
}

void ScopeWindow::updateControls() {
    const ScanSession::State s = session_.state();
    const bool idle = s == ScanSession::State::kIdle || s == ScanSession::State::kSignedOn;
    connect_->setEnabled(idle);
    for (QWidget* w : std::initializer_list<QWidget*>{port_, baud_, interval_, wordSize_}) {
        w->setEnabled(idle);
    }
    channel_->setEnabled(!session_.busy());
    stop_->setEnabled(s == ScanSession::State::kScanning);
    fixedLo_->setEnabled(!autoscale_->isChecked());
    fixedHi_->setEnabled(!autoscale_->isChecked());
    statsLast_->setEnabled(statsScope_->currentIndex() == 1);
    connect_->setText(s == ScanSession::State::kBusy ? QStringLiteral("Working...")
                                                     : QStringLiteral("Connect"));
}

void ScopeWindow::setStatus(const QString& text, bool error) {
    statusError_ = error;
    status_->setText(text);
    status_->setStyleSheet(error ? QStringLiteral("color: rgb(200, 0, 0); font-weight: bold;")
                                 : QString());
}

QString ScopeWindow::statusText() const {
    return status_->text();
}

ConnectSettings ScopeWindow::settingsFromPanel() const {
    ConnectSettings s;
    s.port = port_->currentText().trimmed().toStdString();
    s.baudCode = std::max(0, baud_->currentIndex());
    s.interval = interval_->value();
    s.channel = kChannels[std::max(0, channel_->currentIndex())];
    s.wordSize = wordSize_->currentIndex() == 1 ? 2 : 3;
    return s;
}

void ScopeWindow::onConnect() {
    const ConnectSettings s = settingsFromPanel();
    if (s.port.empty()) {
        setStatus(QStringLiteral("give a port: a device path or COM<n>"), true);
        return;
    }
    setStatus(QStringLiteral("signing on to %1 ...").arg(QString::fromStdString(s.port)), false);
    session_.connectAndScan(s);
    updateControls();
}

void ScopeWindow::onScanStarted(const RunInfo& info) {
    info_ = info;
    if (!keepHistory_) history_.clear();
    keepHistory_ = false;
    runStart_ = history_.size();
    chart_->setInterval(info.interval);
    updateShortest();
    setStatus(QStringLiteral("scanning %1 (%2) at %3 baud, every %4 s, channel %5")
                  .arg(QString::fromStdString(info.portName), QString::fromStdString(info.device))
                  .arg(info.lineRate)
                  .arg(info.interval, 0, 'g', 9)
                  .arg(info.channel),
              false);
    if (!recordPath_.empty()) {
        std::string error;
        if (!startRecording(recordPath_, &error)) setStatus(QString::fromStdString(error), true);
        recordPath_.clear();
    }
    if (benchFigures_) benchClock_.start();
    markDirty();
}

void ScopeWindow::onRecord(int32_t count, double mv) {
    history_.append(count, mv);
    if (recording_.isOpen()) {
        recording_.add(static_cast<long>(history_.size() - runStart_ - 1), info_.interval, count,
                       mv);
    }
    markDirty();
    if (automatic_ && wanted_ > 0 && static_cast<long>(history_.size() - runStart_) >= wanted_ &&
        !finishing_) {
        finishing_ = true;
        session_.stop();
    }
}

void ScopeWindow::onFailed(const QString& reason, const QString& hint) {
    QString text = reason;
    if (!hint.isEmpty()) text += QStringLiteral("\nhint: ") + hint;
    setStatus(text, true);
    updateControls();
    if (automatic_) finishAutomatic(1, text);
}

void ScopeWindow::onScanEnded(const QString& why, bool error) {
    std::string closeError;
    if (recording_.isOpen() && !recording_.close(&closeError)) {
        setStatus(QString::fromStdString(closeError), true);
        error = true;
    } else {
        setStatus(why, error);
    }
    {
        const QSignalBlocker block(record_);
        record_->setChecked(false);
    }
    updateControls();
    analyse();
    markDirty();
    if (!automatic_) return;
    if (why.startsWith(QStringLiteral("channel changed"))) return;
    finishAutomatic(error ? 1 : 0, error ? status_->text() : QString());
}

void ScopeWindow::finishAutomatic(int code, const QString& error) {
    automatic_ = false;
    QString json;
    QString why = error;
    if (code == 0) {
        if (!screenshot_.empty()) {
            analyse();
            chart_->repaint();
            const QImage image = grab().toImage();
            if (!image.save(QString::fromStdString(screenshot_), "PNG")) {
                code = 1;
                why = QStringLiteral("cannot write the screenshot %1")
                          .arg(QString::fromStdString(screenshot_));
            }
        }
        if (wantStats_) json = QString::fromStdString(statistics_json(runStatistics()));
    }
    Q_EMIT finished(code, json, why);
}

ScanStatistics ScopeWindow::runStatistics() const {
    const size_t n = history_.size() - runStart_;
    return compute_statistics(history_.millivoltData() + runStart_, n, info_.fullScaleMv);
}

void ScopeWindow::analyse() {
    size_t first = 0, last = 0;
    if (statsScope_->currentIndex() == 1) {
        last = history_.size();
        first = last - std::min(last, static_cast<size_t>(statsLast_->value()));
    } else {
        chart_->visibleRecords(&first, &last);
    }
    const size_t n = last - first;
    stats_ = compute_statistics(history_.millivoltData() + first, n, info_.fullScaleMv);
    statsText_->setText(QString::fromUtf8(statistics_text(stats_)));
    const Histogram h = count_histogram(history_.countData() + first, n, kHistogramBins);
    histogram_->setSeries(std::vector<double>(h.bins.begin(), h.bins.end()),
                          static_cast<double>(h.firstCount), static_cast<double>(h.countsPerBin),
                          QStringLiteral("counts"));
    const size_t m = std::min(n, kSpectrumMax);
    const Spectrum s = hann_spectrum(history_.millivoltData() + last - m, m, chart_->interval());
    spectrum_->setSeries(s.magnitudes, 0, s.binHz, QStringLiteral("Hz"));
}

long ScopeWindow::framesDrawn() const {
    return chart_->framesDrawn();
}

void ScopeWindow::markDirty() {
    dirty_ = true;
    if (!frameTimer_.isActive()) frameTimer_.start();
}

void ScopeWindow::onFrame() {
    if (recording_.isOpen()) recording_.flush();
    const ScanSession::State st = session_.state();
    if (benchFigures_ && benchClock_.isValid() && benchClock_.elapsed() >= 1000) {
        benchClock_.restart();
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        const double cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
                             (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
        std::fprintf(stderr, "bench: records %zu frames %ld cpu_ms %.1f\n", history_.size(),
                     chart_->framesDrawn(), cpuMs);
        std::fflush(stderr);
    }
    if (!dirty_) {
        // Nothing new and no scan to bring any: the timer rests until a
        // change starts it again.
        if (st != ScanSession::State::kScanning && !benchFigures_) frameTimer_.stop();
        return;
    }
    dirty_ = false;
    counts_->setText(QStringLiteral("%1 records, %2 lost%3")
                         .arg(history_.size() - runStart_)
                         .arg(session_.recordsLost())
                         .arg(st == ScanSession::State::kScanning && !chart_->following()
                                  ? QStringLiteral(", paused (recording goes on)")
                                  : QString()));
    chart_->update();
    if (++framesSinceAnalysis_ >= kFramesPerAnalysis) {
        framesSinceAnalysis_ = 0;
        analyse();
    }
}

bool ScopeWindow::startRecording(const std::string& path, std::string* error) {
    if (session_.state() != ScanSession::State::kScanning) {
        *error = "a recording begins with a scan: connect first";
        return false;
    }
    if (!recording_.isOpen() && !recording_.open(path, error)) return false;
    q417cli::ScanMetadata meta;
    meta.program = std::string("q417scope ") + Q417_VERSION;
    meta.start = info_.startIso;
    meta.port = info_.portName;
    meta.device = info_.device;
    meta.lineRate = info_.lineRate;
    meta.intervalSeconds = info_.interval;
    meta.scanChannel = info_.channel;
    meta.instrumentVersion = info_.version;
    recording_.begin(meta);
    // The run so far, then each record as it comes.
    for (size_t i = runStart_; i < history_.size(); ++i) {
        recording_.add(static_cast<long>(i - runStart_), info_.interval, history_.count(i),
                       history_.millivolts(i));
    }
    {
        const QSignalBlocker block(record_);
        record_->setChecked(true);
    }
    return recording_.flush() || (*error = path + ": write failed", false);
}

void ScopeWindow::toggleRecording(bool on) {
    if (!on) {
        std::string error;
        if (!recording_.close(&error)) setStatus(QString::fromStdString(error), true);
        return;
    }
    if (session_.state() != ScanSession::State::kScanning) {
        const QSignalBlocker block(record_);
        record_->setChecked(false);
        setStatus(QStringLiteral("a recording begins with a scan: connect first"), true);
        return;
    }
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Record the scan"),
                                     QStringLiteral("scan.csv"), QStringLiteral("CSV (*.csv)"));
    std::string error;
    if (path.isEmpty() || !startRecording(path.toStdString(), &error)) {
        const QSignalBlocker block(record_);
        record_->setChecked(false);
        if (!error.empty()) setStatus(QString::fromStdString(error), true);
    }
}

void ScopeWindow::exportPng() {
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Export the chart"),
                                     QStringLiteral("chart.png"), QStringLiteral("PNG (*.png)"));
    if (path.isEmpty()) return;
    if (!exportChart(path)) setStatus(QStringLiteral("cannot write %1").arg(path), true);
}

bool ScopeWindow::exportChart(const QString& path) const {
    return chart_->grab().toImage().save(path, "PNG");
}

bool ScopeWindow::preload(const std::string& csvPath, std::string* error) {
    double interval = 0;
    if (!load_recording(csvPath, &history_, &interval, error)) return false;
    if (interval > 0) chart_->setInterval(interval);
    keepHistory_ = true;
    markDirty();
    return true;
}

bool ScopeWindow::runFromOptions(const ScopeOptions& o, std::string* error) {
    port_->setEditText(QString::fromStdString(o.port));
    baud_->setCurrentIndex(o.baudCode);
    updateShortest();
    interval_->setValue(o.interval);
    channel_->setCurrentIndex(static_cast<int>(
        std::find(std::begin(kChannels), std::end(kChannels), o.channel) - std::begin(kChannels)));
    wordSize_->setCurrentIndex(o.wordSize == 2 ? 1 : 0);
    if (!o.record.empty()) {
        // Opened now, so that a file that cannot be written is refused
        // before the port is touched; its lines begin with the scan.
        if (!recording_.open(o.record, error)) return false;
        recordPath_ = o.record;
    }
    benchFigures_ = o.benchFigures;
    automatic_ = o.seconds > 0;
    wanted_ = automatic_ ? o.recordsWanted() : 0;
    wantStats_ = o.stats;
    screenshot_ = o.screenshot;
    ConnectSettings s = settingsFromPanel();
    s.port = o.port;
    s.interval = o.interval;
    s.queueSize = o.queueSize;
    setStatus(QStringLiteral("signing on to %1 ...").arg(QString::fromStdString(s.port)), false);
    session_.connectAndScan(s);
    updateControls();
    return true;
}

void ScopeWindow::closeEvent(QCloseEvent* event) {
    session_.shutDown();
    std::string error;
    recording_.close(&error);
    event->accept();
}

}  // namespace q417scope
