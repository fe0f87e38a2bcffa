// The magnitude spectrum of a stretch of readings, through FFTW: the mean
// taken off, a Hann window applied, magnitudes scaled so that a sine of
// amplitude A shows as A (in mV) at its frequency, from 0 up to half the
// scan rate. No Qt.
#pragma once

#include <cstddef>
#include <vector>

namespace q417scope {

struct Spectrum {
    double binHz = 0;                // frequency step between magnitudes
    std::vector<double> magnitudes;  // n/2 + 1 values, mV, index i at i binHz
    // The frequency of the largest magnitude above 0 Hz (0 for none).
    double peakHz() const;
};

Spectrum hann_spectrum(const double* millivolts, size_t n, double intervalSeconds);

}  // namespace q417scope
