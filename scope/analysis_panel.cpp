/*
 * Shows three analyses of one range of records: statistics as text, a histogram of the counts, and
 * a spectrum with a note on the records it covers. The panel does not start an analysis itself: a
 * change of its range controls emits rangeChanged and leaves it to the owner to read lastRecords,
 * settle the range and call analyse. That call fills the labels and plots and keeps the statistics
 * and the spectrum's bounds for the getters. Statistics and histogram take the whole range, while
 * the spectrum is cut to the newest gap-free part and then to a size limit.
 */
#include "analysis_panel.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "fft_magnitudes.h"
#include "plot_view.h"

namespace q417scope {

namespace {

constexpr size_t kSpectrumMax = 16384;  // the newest records of the range
constexpr size_t kHistogramBins = 256;

}  // namespace

// The widgets are made without a parent; the layouts they are added to end up under this panel,
// which then owns and deletes them. The signals are connected last, so the setup calls above them
// emit no rangeChanged.
AnalysisPanel::AnalysisPanel(QWidget* parent) : QWidget(parent) {
    auto* lower = new QHBoxLayout(this);
    lower->setContentsMargins(0, 0, 0, 0);
    auto* statsBox = new QGroupBox(QStringLiteral("Statistics"));
    auto* sl = new QVBoxLayout(statsBox);
    auto* scopeRow = new QHBoxLayout;
    statsScope_ = new QComboBox;
    statsScope_->setObjectName(QStringLiteral("statsScope"));
    statsScope_->addItems({QStringLiteral("visible window"), QStringLiteral("last N records")});
    statsLast_ = new QSpinBox;
    statsLast_->setObjectName(QStringLiteral("statsLast"));
    // The range must come before the value: a spin box starts with a maximum of 99 and would clamp
    // 600 to it. Two records are the least that give a spectrum.
    statsLast_->setRange(2, 10000000);
    statsLast_->setValue(600);
    // Matches the combo box's first entry, the visible window; the handler below keeps the two in
    // step from then on.
    statsLast_->setEnabled(false);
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
    auto* spectrumColumn = new QVBoxLayout;
    spectrumColumn->addWidget(spectrum_, 1);
    spectrumNote_ = new QLabel;
    spectrumNote_->setObjectName(QStringLiteral("spectrumNote"));
    spectrumNote_->setWordWrap(true);
    spectrumNote_->setToolTip(
        QStringLiteral("<p>The spectrum needs records evenly spaced in time: it is taken over "
                       "the newest stretch of the analysed records in which no record is "
                       "missing (records lost on the line leave gaps), at most %1 records.</p>")
            .arg(kSpectrumMax));
    spectrumColumn->addWidget(spectrumNote_);
    lower->addLayout(spectrumColumn, 1);

    // The count box is switched before the signal goes out, so a listener finds the controls
    // already consistent.
    connect(statsScope_, &QComboBox::currentIndexChanged, this, [this] {
        statsLast_->setEnabled(statsScope_->currentIndex() == 1);
        Q_EMIT rangeChanged();
    });
    connect(statsLast_, &QSpinBox::valueChanged, this, &AnalysisPanel::rangeChanged);
}

size_t AnalysisPanel::lastRecords() const {
    return statsScope_->currentIndex() == 1 ? static_cast<size_t>(statsLast_->value()) : 0;
}

// Needs first <= last, both within the history: n is unsigned, so a reversed range would wrap to a
// huge length. The readings are passed on as pointers into the history's own arrays.
void AnalysisPanel::analyse(const TraceHistory& history, size_t first, size_t last,
                            double fullScaleMv, double intervalSeconds) {
    const size_t n = last - first;
    stats_ = compute_statistics(history.millivoltData() + first, n, fullScaleMv);
    statsText_->setText(QString::fromUtf8(statistics_text(stats_)));
    const Histogram h = count_histogram(history.countData() + first, n, kHistogramBins);
    histogram_->setSeries(std::vector<double>(h.bins.begin(), h.bins.end()),
                          static_cast<double>(h.firstCount), static_cast<double>(h.countsPerBin),
                          QStringLiteral("counts"));
    // Only records evenly spaced in time make a spectrum: the newest
    // gap-free stretch of the range, never records joined across a gap.
    const size_t stretch = history.stretchStart(first, last);
    spectrumLast_ = last;
    // With last = 20000 and a stretch from 1000, 19000 records are cut to 16384 and the spectrum
    // starts at 3616; with a stretch from 15000, all 5000 are taken. Taking the minimum before
    // subtracting keeps the unsigned result from wrapping when last is below the limit.
    spectrumFirst_ = std::max(stretch, last - std::min(last - stretch, kSpectrumMax));
    const size_t m = spectrumLast_ - spectrumFirst_;
    // Fewer than two records, or an interval that is not positive, give an empty spectrum, and the
    // plot is then handed an empty series.
    const Spectrum s = hann_spectrum(history.millivoltData() + spectrumFirst_, m, intervalSeconds);
    spectrum_->setSeries(s.magnitudes, 0, s.binHz, QStringLiteral("Hz"));
    // Time comes from the record's slot, not its index, so lost records still count: slot 1200 at
    // 0.5 s reads 600.000 whatever is missing before it.
    auto seconds = [&](size_t i) {
        return QString::number(static_cast<double>(history.slot(i)) * intervalSeconds, 'f', 3);
    };
    // A range of fewer than two records is too short by itself, so the note stays blank; a gap is
    // blamed only when the range had enough records.
    if (m < 2) {
        spectrumNote_->setText(n < 2 ? QString()
                                     : QStringLiteral("no spectrum: a gap (records lost) "
                                                      "just before the newest record"));
    } else if (spectrumFirst_ > first && !history.joined(spectrumFirst_)) {
        // Reached only when the spectrum starts at a gap inside the range. A start set by the size
        // limit is joined to the record before it, and a start at first has no gap within the
        // range, so both take the plain wording below.
        spectrumNote_->setText(QStringLiteral("of the %1 records since the gap at %2 s "
                                              "(the newest stretch without one)")
                                   .arg(m)
                                   .arg(seconds(spectrumFirst_)));
    } else {
        spectrumNote_->setText(QStringLiteral("of the %1 records from %2 to %3 s")
                                   .arg(m)
                                   .arg(seconds(spectrumFirst_), seconds(spectrumLast_ - 1)));
    }
}

}  // namespace q417scope
