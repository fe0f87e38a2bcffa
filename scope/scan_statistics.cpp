/*
 * Turns arrays of readings into statistics, a JSON line and a histogram. The functions keep no
 * state and leave their input unchanged, so they depend on no order of calls. full_scale_mv gives
 * a span that compute_statistics can measure the noise against, and statistics_json writes out the
 * result.
 */
#include "scan_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace q417scope {

ScanStatistics compute_statistics(const double* millivolts, size_t n, double fullScaleMv) {
    ScanStatistics s;
    s.fullScaleMv = fullScaleMv;
    if (n == 0 || millivolts == nullptr) return s;
    s.count = static_cast<long>(n);
    // Two passes: the mean first, then the spread about it, which keeps the
    // variance of a small noise on a large offset exact.
    double sum = 0;
    double lo = millivolts[0], hi = millivolts[0];
    for (size_t i = 0; i < n; ++i) {
        sum += millivolts[i];
        lo = std::min(lo, millivolts[i]);
        hi = std::max(hi, millivolts[i]);
    }
    const double mean = sum / static_cast<double>(n);
    double squares = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = millivolts[i] - mean;
        squares += d * d;
    }
    s.meanMv = mean;
    s.minMv = lo;
    s.maxMv = hi;
    s.ppUv = (hi - lo) * 1000.0;
    // Divided by n, not n - 1: readings of 1, 2 and 3 mV have a variance of 2/3 and a deviation of
    // about 816.5 uV.
    s.stdUv = std::sqrt(squares / static_cast<double>(n)) * 1000.0;
    const double inf = std::numeric_limits<double>::infinity();
    const double fullScaleUv = fullScaleMv * 1000.0;
    // A full scale of 5000 mV over 5 uV of noise is a ratio of 1e6, about 19.93 bits.
    s.effectiveBits = s.stdUv > 0 ? std::log2(fullScaleUv / s.stdUv) : inf;
    s.noiseFreeBits = s.ppUv > 0 ? std::log2(fullScaleUv / s.ppUv) : inf;
    return s;
}

// fabs keeps the span positive for a negative gain, whose logarithm would otherwise be NaN.
double full_scale_mv(double rangeBits, double gainMvPerCount) {
    return std::exp2(rangeBits) * std::fabs(gainMvPerCount);
}

namespace {

std::string json_number(double v) {
    // JSON has no infinity or NaN, and a run without noise gives infinite bits.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

}  // namespace

std::string statistics_json(const ScanStatistics& s) {
    return "{\"count\":" + std::to_string(s.count) + ",\"mean_mv\":" + json_number(s.meanMv) +
           ",\"min_mv\":" + json_number(s.minMv) + ",\"max_mv\":" + json_number(s.maxMv) +
           ",\"pp_uv\":" + json_number(s.ppUv) + ",\"std_uv\":" + json_number(s.stdUv) +
           ",\"effective_bits\":" + json_number(s.effectiveBits) +
           ",\"noise_free_bits\":" + json_number(s.noiseFreeBits) +
           ",\"full_scale_mv\":" + json_number(s.fullScaleMv) + "}";
}

Histogram count_histogram(const int32_t* counts, size_t n, size_t maxBins) {
    Histogram h;
    if (n == 0 || counts == nullptr || maxBins == 0) return h;
    const auto [lo, hi] = std::minmax_element(counts, counts + n);
    // The 1 counts both ends, so equal counts give one bin.
    const long span = static_cast<long>(*hi) - static_cast<long>(*lo) + 1;
    const long bins = std::min<long>(span, static_cast<long>(maxBins));
    // This division and the one for the number of bins round up, so the bins cover the span and
    // may be fewer than maxBins: counts 0 to 999 with maxBins 256 give a width of 4 and 250 bins.
    h.countsPerBin = (span + bins - 1) / bins;
    h.firstCount = *lo;
    h.bins.assign(static_cast<size_t>((span + h.countsPerBin - 1) / h.countsPerBin), 0);
    for (size_t i = 0; i < n; ++i) {
        const long bin = (static_cast<long>(counts[i]) - h.firstCount) / h.countsPerBin;
        ++h.bins[static_cast<size_t>(bin)];
    }
    return h;
}

}  // namespace q417scope
