// The figures of a stretch of scan records: count, mean, extremes, spread,
// and what they make of the converter's resolution. Pure arithmetic over
// plain arrays, with no Qt, so tests call it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace q417scope {

struct ScanStatistics {
    long count = 0;
    double meanMv = 0;
    double minMv = 0;
    double maxMv = 0;
    double ppUv = 0;   // peak to peak, microvolts
    double stdUv = 0;  // standard deviation (population), microvolts
    // log2(full scale / rms noise) and log2(full scale / peak to peak);
    // infinite where the noise is zero (a constant without noise).
    double effectiveBits = 0;
    double noiseFreeBits = 0;
    double fullScaleMv = 0;
};

// The statistics of n readings in millivolts. fullScaleMv is the span the
// resolutions are taken against. n == 0 gives count 0 and zeros.
ScanStatistics compute_statistics(const double* millivolts, size_t n, double fullScaleMv);

// The full scale of a sign-on: the calibration span in counts (2 to the
// power of the record's rangeBits) times the millivolts per count.
double full_scale_mv(double rangeBits, double gainMvPerCount);

// One JSON object on one line with the keys count, mean_mv, min_mv, max_mv,
// pp_uv, std_uv, effective_bits, noise_free_bits, full_scale_mv; a value
// that is not finite is written as null.
std::string statistics_json(const ScanStatistics& s);

// A voltage given in microvolts, written in the unit its size suits: in µV
// below 1 mV (two decimals, finer than the converter's step), in mV below
// 1 V and in V beyond, both with five significant digits: "1.20 µV",
// "12.345 mV", "2.0008 V" (UTF-8, the micro sign U+00B5). "-" for a value
// that is not finite.
std::string voltage_text(double microvolts);

// The statistics as the window shows them, one figure a line; spreads by
// voltage_text, resolutions in bits ("-" where infinite).
std::string statistics_text(const ScanStatistics& s);

// What the resolutions mean, for the window and its tooltip: the noise of
// the converter only while the input holds still.
extern const char kResolutionNote[];
extern const char kResolutionExplained[];

// Counts in equal bins from the lowest to the highest count: bins.size()
// bins, firstCount the lower edge of the first, countsPerBin their width
// (at least 1, so a narrow spread shows each count on its own).
struct Histogram {
    std::vector<long> bins;
    long firstCount = 0;
    long countsPerBin = 1;
};
Histogram count_histogram(const int32_t* counts, size_t n, size_t maxBins);

}  // namespace q417scope
