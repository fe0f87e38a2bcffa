// The q417scope window: the connect panel (connect_panel.h), the strip
// chart with its controls, the analyses (analysis_panel.h: statistics,
// histogram, spectrum), the status and the recording. The chart and the
// analyses are redrawn from a frame timer when something changed, never once
// per record.
#pragma once

#include <QTimer>
#include <QWidget>

#include "instrument_connection.h"
#include "recording.h"
#include "scan_statistics.h"
#include "scope_options.h"
#include "trace_history.h"

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace q417scope {

class AnalysisPanel;
class ConnectPanel;
class PlotView;
class StripChart;

class ScopeWindow : public QWidget {
    Q_OBJECT
  public:
    explicit ScopeWindow(QWidget* parent = nullptr);
    ~ScopeWindow() override;

    // Connects with the options' settings at once and, with --seconds,
    // ends the run after that much instrument time: finished() then.
    // False (and *error) when the recording cannot be opened.
    bool runFromOptions(const ScopeOptions& options, std::string* error);
    // History before the scan, from a recording.
    bool preload(const std::string& csvPath, std::string* error);

    const TraceHistory& history() const { return history_; }
    StripChart* chart() const { return chart_; }
    PlotView* spectrumView() const;
    // The records of the history the spectrum was last taken over,
    // [first, last): the newest gap-free stretch of the analysed ones.
    void spectrumRecords(size_t* first, size_t* last) const;
    InstrumentConnection& connection() { return connection_; }
    // The statistics of the last analysis (visible window or last N).
    const ScanStatistics& statistics() const;
    // The statistics of every record of the current run.
    ScanStatistics runStatistics() const;
    // The records of the current run: [runStart(), history().size()); the
    // run's slot s is the history's slot runBase() + s.
    size_t runStart() const { return runStart_; }
    int64_t runBase() const { return runBase_; }
    double fullScaleMv() const { return info_.fullScaleMv; }
    QString statusText() const;
    bool statusIsError() const { return statusError_; }
    // Records the current run to a CSV file: the records so far, then each
    // as it comes, until the scan ends (the Record button asks for the path).
    bool recordTo(const std::string& path, std::string* error) {
        return startRecording(path, error);
    }
    // The chart as a PNG file (the Export button asks for the path).
    bool exportChart(const QString& path) const;
    // Recomputes the statistics, histogram and spectrum now.
    void analyse();
    long framesDrawn() const;

  Q_SIGNALS:
    // A run from runFromOptions ended: the exit status, the statistics'
    // JSON (when asked for) and the reason of a failure.
    void finished(int exitCode, const QString& statsJson, const QString& error);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildUi();
    void updateShortest();
    void updateControls();
    void setStatus(const QString& text, bool error);
    void onConnect();
    void onScanStarted(const RunInfo& info);
    void onRecord(qint64 index, int32_t count, double mv);
    void onFailed(const QString& reason, const QString& hint);
    void onScanEnded(const QString& why, bool error);
    void onFrame();
    void markDirty();  // redraw at the next frame
    void toggleRecording(bool on);
    bool startRecording(const std::string& path, std::string* error);
    void exportPng();
    void finishAutomatic(int code, const QString& error);

    TraceHistory history_;
    InstrumentConnection connection_;
    RunInfo info_;
    size_t runStart_ = 0;
    int64_t runBase_ = 0;       // the history's slot of the run's slot 0
    bool keepHistory_ = false;  // the next run continues a preloaded history
    CsvRecording recording_;
    std::string recordPath_;  // to begin with the next run

    // Command-line run.
    bool automatic_ = false;
    long wanted_ = 0;
    bool wantStats_ = false;
    std::string screenshot_;
    bool finishing_ = false;

    bool dirty_ = false;
    int framesSinceAnalysis_ = 0;
    QTimer frameTimer_;

    ConnectPanel* connectPanel_ = nullptr;
    QCheckBox* autoscale_ = nullptr;
    QDoubleSpinBox* fixedLo_ = nullptr;
    QDoubleSpinBox* fixedHi_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPushButton* record_ = nullptr;
    QPushButton* exportPng_ = nullptr;
    QLabel* cursor_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* counts_ = nullptr;
    StripChart* chart_ = nullptr;
    AnalysisPanel* analysis_ = nullptr;
    bool statusError_ = false;
};

}  // namespace q417scope
