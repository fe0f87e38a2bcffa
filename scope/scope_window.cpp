/*
 * Turns the records of a live scan into a moving chart, running analyses and, on request, a CSV
 * file. A connect click or runFromOptions() hands settings to connection_, whose signals drive the
 * rest: the start of a scan fixes where the run begins in history_, each record kept is appended
 * there and to an open recording, and the end closes the file. The record handler does not draw;
 * it sets a dirty flag, and a frame timer repaints from history_, which the chart reads through a
 * pointer. A command-line run with a time limit takes the same path and ends by emitting
 * finished().
 */
#include "scope_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "analysis_panel.h"
#include "connect_panel.h"
#include "strip_chart.h"

namespace q417scope {

namespace {

constexpr int kFrameMs = 16;            // at most about 60 frames a second
constexpr int kFramesPerAnalysis = 12;  // statistics, histogram, spectrum: 5 a second

}  // namespace

// The widgets have to exist before updateShortest() and updateControls() run, because both reach
// straight into connectPanel_.
ScopeWindow::ScopeWindow(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("q417scope"));
    buildUi();
    connect(&connection_, &InstrumentConnection::scanStarted, this, &ScopeWindow::onScanStarted);
    connect(&connection_, &InstrumentConnection::recordArrived, this, &ScopeWindow::onRecord);
    connect(&connection_, &InstrumentConnection::failed, this, &ScopeWindow::onFailed);
    connect(&connection_, &InstrumentConnection::scanEnded, this, &ScopeWindow::onScanEnded);
    connect(&connection_, &InstrumentConnection::busyChanged, this, [this] { updateControls(); });
    // The port that went away is waited for; the run goes on when it is back.
    connect(&connection_, &InstrumentConnection::waitingForPort, this, [this](const QString& text) {
        setStatus(text, true);
        updateControls();
        markDirty();
    });
    connect(&connection_, &InstrumentConnection::portBack, this, [this](const QString& text) {
        setStatus(text, false);
        updateControls();
        markDirty();
    });
    frameTimer_.setInterval(kFrameMs);
    connect(&frameTimer_, &QTimer::timeout, this, &ScopeWindow::onFrame);
    frameTimer_.start();
    updateShortest();
    updateControls();
}

// The connection is shut down while the members its slots use are still whole. Members are
// destroyed in reverse order, so recording_ and info_ would otherwise be gone before connection_.
ScopeWindow::~ScopeWindow() {
    connection_.shutDown();
}

void ScopeWindow::buildUi() {
    auto* top = new QVBoxLayout(this);

    connectPanel_ = new ConnectPanel;
    top->addWidget(connectPanel_);

    auto* controls = new QHBoxLayout;
    autoscale_ = new QCheckBox(QStringLiteral("Autoscale"));
    autoscale_->setObjectName(QStringLiteral("autoscale"));
    autoscale_->setChecked(true);
    fixedLo_ = new QDoubleSpinBox;
    fixedLo_->setObjectName(QStringLiteral("fixedMin"));
    fixedHi_ = new QDoubleSpinBox;
    fixedHi_->setObjectName(QStringLiteral("fixedMax"));
    for (QDoubleSpinBox* b : {fixedLo_, fixedHi_}) {
        // The range comes before the values: a new QDoubleSpinBox ends at 99.99, so 5000 would be
        // cut down to that.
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

    analysis_ = new AnalysisPanel;
    top->addWidget(analysis_, 2);

    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    top->addWidget(status_);

    connect(connectPanel_, &ConnectPanel::connectClicked, this, &ScopeWindow::onConnect);
    connect(connectPanel_, &ConnectPanel::stopClicked, this, [this] { connection_.stop(); });
    connect(connectPanel_, &ConnectPanel::linkChanged, this, [this] { updateShortest(); });
    // Only a running scan is switched over at once; otherwise the choice stays in the panel until
    // onConnect() reads its settings.
    connect(connectPanel_, &ConnectPanel::channelChanged, this, [this](int channel) {
        if (connection_.state() == InstrumentConnection::State::kScanning) {
            connection_.changeChannel(channel);
        }
    });
    connect(autoscale_, &QCheckBox::toggled, this, [this](bool on) {
        chart_->setAutoscale(on);
        updateControls();
    });
    // Both limits go to the chart together. It ignores a pair whose maximum is not above its
    // minimum, so while the boxes cross it keeps the last valid range.
    auto fixed = [this] { chart_->setFixedRange(fixedLo_->value(), fixedHi_->value()); };
    connect(fixedLo_, &QDoubleSpinBox::valueChanged, this, fixed);
    connect(fixedHi_, &QDoubleSpinBox::valueChanged, this, fixed);
    fixed();
    // The button and the chart mirror each other, so that dragging the chart also presses Pause.
    // The loop ends because setFollowing() returns when nothing changes and setChecked() emits
    // toggled only on a change.
    connect(pause_, &QPushButton::toggled, this, [this](bool on) { chart_->setFollowing(!on); });
    connect(chart_, &StripChart::followingChanged, this, [this](bool following) {
        pause_->setChecked(!following);
        pause_->setText(following ? QStringLiteral("Pause") : QStringLiteral("Resume"));
        markDirty();
    });
    connect(chart_, &StripChart::viewChanged, this, [this] { markDirty(); });
    connect(chart_, &StripChart::cursorMoved, cursor_, &QLabel::setText);
    // toggled also fires when code calls setChecked(), which is why the places that only correct
    // the button's look block its signals first.
    connect(record_, &QPushButton::toggled, this, &ScopeWindow::toggleRecording);
    connect(exportPng_, &QPushButton::clicked, this, &ScopeWindow::exportPng);
    connect(analysis_, &AnalysisPanel::rangeChanged, this, [this] { analyse(); });
    resize(1000, 720);
}

void ScopeWindow::updateShortest() {
    // Signed on, the library says (CheckScanTime); before, the same rules
    // from the settings.
    const InstrumentConnection::State st = connection_.state();
    double shortest =
        st == InstrumentConnection::State::kSignedOn || st == InstrumentConnection::State::kScanning
            ? connection_.shortestInterval()
            : 0;
    // Written as a negation so that a NaN falls back to the computed limit too, like the 0 used
    // before sign-on.
    if (!(shortest > 0)) shortest = shortest_scan_interval(connectPanel_->baudCode());
    connectPanel_->setShortest(shortest);
}

void ScopeWindow::updateControls() {
    connectPanel_->setState(connection_.state(), connection_.busy());
    fixedLo_->setEnabled(!autoscale_->isChecked());
    fixedHi_->setEnabled(!autoscale_->isChecked());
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

void ScopeWindow::onConnect() {
    const ConnectSettings s = connectPanel_->settings();
    if (s.port.empty()) {
        setStatus(QStringLiteral("give a port: a device path or COM<n>"), true);
        return;
    }
    // Shown before the call, so that a message raised during connectAndScan() replaces this one
    // and not the other way round.
    setStatus(QStringLiteral("signing on to %1 ...").arg(QString::fromStdString(s.port)), false);
    connection_.connectAndScan(s);
    updateControls();
}

// A preloaded history survives one start only: keepHistory_ is reset here, so the next run clears
// the chart. info_ is stored first because startRecording() writes its metadata.
void ScopeWindow::onScanStarted(const RunInfo& info) {
    info_ = info;
    if (!keepHistory_) history_.clear();
    keepHistory_ = false;
    // Example: 100 preloaded records with nextSlot() at 100 give runStart_ 100 and runBase_ 101.
    // The run's record 0 goes to slot 101, and slot 100 stays empty and shows as a gap.
    runStart_ = history_.size();
    // After a recording loaded before it, the run begins one empty slot
    // on: the two are not one stretch of time.
    runBase_ = history_.empty() ? 0 : history_.nextSlot() + 1;
    const q417host::ScanMetadata& m = info.metadata;
    chart_->setInterval(m.intervalSeconds);
    updateShortest();
    setStatus(QStringLiteral("scanning %1 (%2) at %3 baud, every %4 s, channel %5")
                  .arg(QString::fromStdString(m.port), QString::fromStdString(m.device))
                  .arg(m.lineRate)
                  .arg(m.intervalSeconds, 0, 'g', 9)
                  .arg(m.scanChannel),
              false);
    // A path left by runFromOptions() is used up by the first scan. This follows the status line
    // above, so that a write error is what stays visible.
    if (!recordPath_.empty()) {
        std::string error;
        if (!startRecording(recordPath_, &error)) setStatus(QString::fromStdString(error), true);
        recordPath_.clear();
    }
    markDirty();
}

// With wanted_ 600, index 599 is stored and stops the scan. If records are lost and the index
// jumps from 598 to 601, the first branch stops it instead. finishing_ keeps stop() to one call,
// since more records may still arrive after it.
void ScopeWindow::onRecord(qint64 index, int32_t count, double mv) {
    // With --seconds the run ends where instrument time reaches it: a
    // record at or past its end is not kept.
    const bool limited = automatic_ && wanted_ > 0;
    if (limited && index >= wanted_) {
        if (!finishing_) {
            finishing_ = true;
            connection_.stop();
        }
        return;
    }
    history_.append(runBase_ + index, count, mv);
    if (recording_.isOpen()) {
        // The file gets the run's own index, counted from 0, while history_ gets the index shifted
        // by runBase_.
        recording_.add(static_cast<long>(index), info_.metadata.intervalSeconds, count, mv);
    }
    markDirty();
    if (limited && index + 1 >= wanted_ && !finishing_) {
        finishing_ = true;
        connection_.stop();
    }
}

void ScopeWindow::onFailed(const QString& reason, const QString& hint) {
    QString text = reason;
    if (!hint.isEmpty()) text += QStringLiteral("\nhint: ") + hint;
    setStatus(text, true);
    updateControls();
    if (automatic_) finishAutomatic(1, text);
}

// The recording is closed first, because a failure to close it outranks the reason the scan ended:
// it takes over the status line and turns the exit status into 1.
void ScopeWindow::onScanEnded(const QString& why, bool error) {
    std::string closeError;
    if (recording_.isOpen() && !recording_.close(&closeError)) {
        setStatus(QString::fromStdString(closeError), true);
        error = true;
    } else {
        setStatus(why, error);
    }
    {
        // Without the blocker, releasing the button would enter toggleRecording(false) and close
        // the recording a second time.
        const QSignalBlocker block(record_);
        record_->setChecked(false);
    }
    updateControls();
    // Analysed here directly, as the last records may have come after the latest periodic analysis
    // and no later ones will trigger another.
    analyse();
    markDirty();
    if (!automatic_) return;
    // After a channel change the automatic run is not finished. The case is recognised by the
    // message text alone, so the connection's wording has to keep this prefix.
    if (why.startsWith(QStringLiteral("channel changed"))) return;
    finishAutomatic(error ? 1 : 0, error ? status_->text() : QString());
}

// automatic_ is cleared first, so finished() is emitted once per command-line run even when a
// failure and a scan end both arrive. A nonzero code skips the screenshot and the statistics.
void ScopeWindow::finishAutomatic(int code, const QString& error) {
    automatic_ = false;
    QString json;
    QString why = error;
    if (code == 0) {
        if (!screenshot_.empty()) {
            // The panels may lag behind the last records, so they are brought up to date before
            // the whole window is grabbed. repaint() paints at once, where update() would wait for
            // the event loop.
            analyse();
            chart_->repaint();
            const QImage image = grab().toImage();
            if (!image.save(QString::fromStdString(screenshot_), "PNG")) {
                code = 1;
                why = QStringLiteral("cannot write the screenshot %1")
                          .arg(QString::fromStdString(screenshot_));
            }
        }
        // Still filled when the screenshot failed just above: the caller then gets exit status 1
        // together with the statistics.
        if (wantStats_) json = QString::fromStdString(statistics_json(runStatistics()));
    }
    Q_EMIT finished(code, json, why);
}

// Skips the records before runStart_: with 100 preloaded and 700 in all, the statistics cover 600.
ScanStatistics ScopeWindow::runStatistics() const {
    const size_t n = history_.size() - runStart_;
    return compute_statistics(history_.millivoltData() + runStart_, n, info_.fullScaleMv);
}

// A count of 0 from the panel means the visible window; otherwise the newest n records are taken.
// With 5000 records and n 1000 that is [4000, 5000); with 50 records min() gives [0, 50) and keeps
// the subtraction from wrapping below zero.
void ScopeWindow::analyse() {
    size_t first = 0, last = 0;
    if (const size_t n = analysis_->lastRecords(); n > 0) {
        last = history_.size();
        first = last - std::min(last, n);
    } else {
        chart_->visibleRecords(&first, &last);
    }
    analysis_->analyse(history_, first, last, info_.fullScaleMv, chart_->interval());
}

const ScanStatistics& ScopeWindow::statistics() const {
    return analysis_->statistics();
}

PlotView* ScopeWindow::spectrumView() const {
    return analysis_->spectrumView();
}

void ScopeWindow::spectrumRecords(size_t* first, size_t* last) const {
    *first = analysis_->spectrumFirst();
    *last = analysis_->spectrumLast();
}

long ScopeWindow::framesDrawn() const {
    return chart_->framesDrawn();
}

// However many records arrive between two ticks, they cost one redraw. The timer may be resting,
// so it is started again here.
void ScopeWindow::markDirty() {
    dirty_ = true;
    if (!frameTimer_.isActive()) frameTimer_.start();
}

void ScopeWindow::onFrame() {
    // Done before the dirty check, so that an open recording is flushed on ticks that draw nothing
    // as well.
    if (recording_.isOpen()) recording_.flush();
    const InstrumentConnection::State st = connection_.state();
    if (!dirty_) {
        // Nothing new and no scan to bring any: the timer rests until a
        // change starts it again.
        if (st != InstrumentConnection::State::kScanning) frameTimer_.stop();
        return;
    }
    dirty_ = false;
    counts_->setText(QStringLiteral("%1 records, %2 lost%3")
                         .arg(history_.size() - runStart_)
                         .arg(connection_.recordsLost())
                         .arg(st == InstrumentConnection::State::kScanning && !chart_->following()
                                  ? QStringLiteral(", paused (recording goes on)")
                                  : QString()));
    chart_->update();
    // Only frames that had something to draw are counted, so twelve of them take at least about 12
    // x 16 = 192 ms.
    if (++framesSinceAnalysis_ >= kFramesPerAnalysis) {
        framesSinceAnalysis_ = 0;
        analyse();
    }
}

// Works on a file runFromOptions() has already opened as well as on a new path; begin() is called
// either way, once the scan's metadata is known.
bool ScopeWindow::startRecording(const std::string& path, std::string* error) {
    if (connection_.state() != InstrumentConnection::State::kScanning) {
        *error = "a recording begins with a scan: connect first";
        return false;
    }
    if (!recording_.isOpen() && !recording_.open(path, error)) return false;
    recording_.begin(info_.metadata);
    // The run so far, then each record as it comes.
    for (size_t i = runStart_; i < history_.size(); ++i) {
        // Turns the history's slot back into the run's index: slot 103 with runBase_ 101 is
        // written as 2. Lost records stay visible as skipped indices.
        recording_.add(static_cast<long>(history_.slot(i) - runBase_),
                       info_.metadata.intervalSeconds, history_.count(i), history_.millivolts(i));
    }
    {
        // recordTo() and --record come here without a click. An unblocked setChecked(true) would
        // call toggleRecording() and open the file dialog.
        const QSignalBlocker block(record_);
        record_->setChecked(true);
    }
    // On a failed flush the comma expression fills *error and yields false.
    return recording_.flush() || (*error = path + ": write failed", false);
}

void ScopeWindow::toggleRecording(bool on) {
    if (!on) {
        std::string error;
        if (!recording_.close(&error)) setStatus(QString::fromStdString(error), true);
        return;
    }
    // Checked before the dialog, so that nobody picks a file in vain.
    if (connection_.state() != InstrumentConnection::State::kScanning) {
        const QSignalBlocker block(record_);
        record_->setChecked(false);
        setStatus(QStringLiteral("a recording begins with a scan: connect first"), true);
        return;
    }
    // The dialog runs its own event loop, so records keep arriving and the scan may even end
    // meanwhile. startRecording() therefore checks the state again and writes the run from its
    // beginning.
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Record the scan"),
                                     QStringLiteral("scan.csv"), QStringLiteral("CSV (*.csv)"));
    std::string error;
    if (path.isEmpty() || !startRecording(path.toStdString(), &error)) {
        const QSignalBlocker block(record_);
        record_->setChecked(false);
        // A cancelled dialog leaves error empty and the status line as it was.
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
    // The format is named, so the file's suffix does not decide it.
    return chart_->grab().toImage().save(path, "PNG");
}

// Has to come before the scan starts, since onScanStarted() reads keepHistory_ to decide whether
// to clear. A file that yields no interval leaves the chart's own in place.
bool ScopeWindow::preload(const std::string& csvPath, std::string* error) {
    double interval = 0;
    if (!load_recording(csvPath, &history_, &interval, error)) return false;
    if (interval > 0) chart_->setInterval(interval);
    keepHistory_ = true;
    markDirty();
    return true;
}

bool ScopeWindow::runFromOptions(const ScopeOptions& o, std::string* error) {
    connectPanel_->setFrom(o);
    if (!o.record.empty()) {
        // Opened now, so that a file that cannot be written is refused
        // before the port is touched; its lines begin with the scan.
        if (!recording_.open(o.record, error)) return false;
        recordPath_ = o.record;
    }
    // With seconds at 0 the run goes on until it is stopped, and finished() is not emitted. These
    // fields are set before connectAndScan(), whose signals lead to code that reads them.
    automatic_ = o.seconds > 0;
    wanted_ = automatic_ ? o.recordsWanted() : 0;
    wantStats_ = o.stats;
    screenshot_ = o.screenshot;
    ConnectSettings s = connectPanel_->settings();
    // These values come from the options themselves and not back through the panel's widgets.
    s.port = o.port;
    s.interval = o.interval;
    s.queueSize = o.queueSize;
    s.runSeconds = o.seconds;
    setStatus(QStringLiteral("signing on to %1 ...").arg(QString::fromStdString(s.port)), false);
    connection_.connectAndScan(s);
    updateControls();
    return true;
}

// The connection goes first, so that the recording is not closed while records are still being
// delivered to it.
void ScopeWindow::closeEvent(QCloseEvent* event) {
    connection_.shutDown();
    std::string error;
    recording_.close(&error);
    event->accept();
}

}  // namespace q417scope
