/*
 * Turns plain arrays of readings into figures and the figures into text, with no state between
 * calls. compute_statistics fills a ScanStatistics; statistics_json writes it for programs and
 * statistics_text for people, with voltage_text choosing the unit of the spreads. Infinite
 * resolutions stay in the struct and are replaced only when written. count_histogram works on raw
 * counts, apart from the rest.
 */
#include "scan_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace q417scope {

ScanStatistics compute_statistics(const double* millivolts, size_t n, double fullScaleMv) {
    ScanStatistics s;
    s.fullScaleMv = fullScaleMv;
    // The full scale is set before this return, so an empty stretch still carries it.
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
    s.stdUv = std::sqrt(squares / static_cast<double>(n)) * 1000.0;
    const double inf = std::numeric_limits<double>::infinity();
    const double fullScaleUv = fullScaleMv * 1000.0;
    // Both sides are in microvolts. Readings of 1.000 and 1.002 mV have a deviation of 1 and a
    // peak-to-peak of 2 µV; against 5000 mV that gives log2(5000000), 22.25 effective bits, and
    // 21.25 noise-free bits. A single reading has no spread and gives infinity.
    s.effectiveBits = s.stdUv > 0 ? std::log2(fullScaleUv / s.stdUv) : inf;
    s.noiseFreeBits = s.ppUv > 0 ? std::log2(fullScaleUv / s.ppUv) : inf;
    return s;
}

double full_scale_mv(double rangeBits, double gainMvPerCount) {
    // A negative gain still yields a positive span, which the logarithms above need.
    return std::exp2(rangeBits) * std::fabs(gainMvPerCount);
}

namespace {

std::string json_number(double v) {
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

std::string voltage_text(double microvolts) {
    if (!std::isfinite(microvolts)) return "-";
    struct Unit {
        const char* name;
        double microvolts;
    };
    static constexpr Unit kUnits[] = {{"\u00B5V", 1.0}, {"mV", 1e3}, {"V", 1e6}};
    char buf[64] = "";
    // The units must run from small to large. 12345 µV is first written as 12345.00 µV, is too
    // large, and ends as 12.345 mV; 999.996 µV rounds to 1000.00 and so becomes 1.0000 mV.
    for (const Unit& u : kUnits) {
        const double v = microvolts / u.microvolts;
        const double size = std::fabs(v);
        int decimals = 2;
        if (u.microvolts > 1.0) {
            // Digits before the decimal point: 12.345 has two, which leaves three decimals. Zero
            // is taken apart because its logarithm is minus infinity, which no int can hold.
            const int digits = size > 0 ? static_cast<int>(std::floor(std::log10(size))) + 1 : 1;
            decimals = std::clamp(5 - digits, 0, 4);
        }
        std::snprintf(buf, sizeof buf, "%.*f %s", decimals, v, u.name);
        // Rounded up to a thousand: the next unit writes it.
        if (std::fabs(std::strtod(buf, nullptr)) < 1000.0 || u.microvolts == 1e6) break;
    }
    return buf;
}

// These have external linkage only through the extern declarations in the header; a const array is
// otherwise local to its source file.
const char kResolutionNote[] = "Resolutions hold for a steady input only.";
const char kResolutionExplained[] =
    "Effective resolution, log2(full scale / standard deviation), and noise-free resolution, "
    "log2(full scale / peak-to-peak), tell the converter's noise only while the input holds "
    "still: a constant voltage, the zero (channel 7) or the reference (channel 6). A signal "
    "that moves, a sine or a ramp, counts as noise and gives few bits that say nothing of the "
    "converter.";

std::string statistics_text(const ScanStatistics& s) {
    const auto bits = [](double b) {
        if (!std::isfinite(b)) return std::string("-");
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", b);
        return std::string(buf);
    };
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "count %ld\nmean %.4f mV\nmin %.4f mV\nmax %.4f mV\npeak-peak %s\nstd dev %s\n"
                  "effective resolution %s bits\nnoise-free resolution %s bits\nfull scale %.1f mV",
                  s.count, s.meanMv, s.minMv, s.maxMv, voltage_text(s.ppUv).c_str(),
                  voltage_text(s.stdUv).c_str(), bits(s.effectiveBits).c_str(),
                  bits(s.noiseFreeBits).c_str(), s.fullScaleMv);
    return buf;
}

Histogram count_histogram(const int32_t* counts, size_t n, size_t maxBins) {
    Histogram h;
    if (n == 0 || counts == nullptr || maxBins == 0) return h;
    const auto [lo, hi] = std::minmax_element(counts, counts + n);
    const long span = static_cast<long>(*hi) - static_cast<long>(*lo) + 1;
    const long bins = std::min<long>(span, static_cast<long>(maxBins));
    // Rounding the width up keeps the bins within maxBins but may use fewer: a span of 10 with
    // maxBins 6 gives width 2 and 5 bins. The highest count, 9 above the lowest, then falls in bin
    // 4, the last.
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
