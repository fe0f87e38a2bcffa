// The scope's analyses of a range of the history: the statistics (of the
// visible window or of the last N records) with their resolutions, the
// histogram of the counts and the spectrum. The statistics and the
// histogram take every record of the range; the spectrum, which needs
// records evenly spaced in time, the newest stretch of it without a gap,
// and says which beneath it.
#pragma once

#include <QWidget>
#include <cstddef>

#include "scan_statistics.h"
#include "trace_history.h"

class QComboBox;
class QLabel;
class QSpinBox;

namespace q417scope {

class PlotView;

class AnalysisPanel : public QWidget {
    Q_OBJECT
  public:
    explicit AnalysisPanel(QWidget* parent = nullptr);

    // The records the statistics are of: the last N of the history, or 0
    // for the chart's visible window.
    size_t lastRecords() const;
    // Analyses records [first, last) of history, recorded every interval
    // seconds, against the full scale.
    void analyse(const TraceHistory& history, size_t first, size_t last, double fullScaleMv,
                 double intervalSeconds);
    // The statistics of the last analysis.
    const ScanStatistics& statistics() const { return stats_; }
    PlotView* spectrumView() const { return spectrum_; }
    // The records the last spectrum is of, [first, last).
    size_t spectrumFirst() const { return spectrumFirst_; }
    size_t spectrumLast() const { return spectrumLast_; }

  Q_SIGNALS:
    // Which records the statistics are of changed: analyse again.
    void rangeChanged();

  private:
    ScanStatistics stats_;
    QComboBox* statsScope_ = nullptr;
    QSpinBox* statsLast_ = nullptr;
    QLabel* statsText_ = nullptr;
    PlotView* histogram_ = nullptr;
    PlotView* spectrum_ = nullptr;
    QLabel* spectrumNote_ = nullptr;
    size_t spectrumFirst_ = 0, spectrumLast_ = 0;
};

}  // namespace q417scope
