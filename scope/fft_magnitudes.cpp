#include "fft_magnitudes.h"

#include <fftw3.h>

#include <cmath>
#include <numbers>

namespace q417scope {

double Spectrum::peakHz() const {
    size_t best = 0;
    for (size_t i = 1; i < magnitudes.size(); ++i) {
        if (best == 0 || magnitudes[i] > magnitudes[best]) best = i;
    }
    return static_cast<double>(best) * binHz;
}

Spectrum hann_spectrum(const double* millivolts, size_t n, double intervalSeconds) {
    Spectrum s;
    if (n < 2 || millivolts == nullptr || !(intervalSeconds > 0)) return s;
    double mean = 0;
    for (size_t i = 0; i < n; ++i) mean += millivolts[i];
    mean /= static_cast<double>(n);

    double* in = fftw_alloc_real(n);
    fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
    // FFTW_ESTIMATE plans without trial runs and leaves the input alone
    // until execution; a plan per call costs microseconds at these sizes.
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
    double windowSum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                              static_cast<double>(n - 1));
        windowSum += w;
        in[i] = (millivolts[i] - mean) * w;
    }
    fftw_execute(plan);
    s.binHz = 1.0 / (static_cast<double>(n) * intervalSeconds);
    s.magnitudes.resize(n / 2 + 1);
    for (size_t i = 0; i <= n / 2; ++i) {
        const double m = std::hypot(out[i][0], out[i][1]);
        // One-sided amplitude: twice the bin over the window's sum.
        s.magnitudes[i] = (i == 0 ? 1.0 : 2.0) * m / windowSum;
    }
    fftw_destroy_plan(plan);
    fftw_free(out);
    fftw_free(in);
    return s;
}

}  // namespace q417scope
