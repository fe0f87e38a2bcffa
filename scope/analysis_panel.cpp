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
    statsLast_->setRange(2, 10000000);
    statsLast_->setValue(600);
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
    lower->addWidget(spectrum_, 1);

    connect(statsScope_, &QComboBox::currentIndexChanged, this, [this] {
        statsLast_->setEnabled(statsScope_->currentIndex() == 1);
        Q_EMIT rangeChanged();
    });
    connect(statsLast_, &QSpinBox::valueChanged, this, &AnalysisPanel::rangeChanged);
}

size_t AnalysisPanel::lastRecords() const {
    return statsScope_->currentIndex() == 1 ? static_cast<size_t>(statsLast_->value()) : 0;
}

void AnalysisPanel::analyse(const TraceHistory& history, size_t first, size_t last,
                            double fullScaleMv, double intervalSeconds) {
    const size_t n = last - first;
    stats_ = compute_statistics(history.millivoltData() + first, n, fullScaleMv);
    statsText_->setText(QString::fromUtf8(statistics_text(stats_)));
    const Histogram h = count_histogram(history.countData() + first, n, kHistogramBins);
    histogram_->setSeries(std::vector<double>(h.bins.begin(), h.bins.end()),
                          static_cast<double>(h.firstCount), static_cast<double>(h.countsPerBin),
                          QStringLiteral("counts"));
    const size_t m = std::min(n, kSpectrumMax);
    const Spectrum s = hann_spectrum(history.millivoltData() + last - m, m, intervalSeconds);
    spectrum_->setSeries(s.magnitudes, 0, s.binHz, QStringLiteral("Hz"));
}

}  // namespace q417scope
