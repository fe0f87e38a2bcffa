// The timing values a sign-on derives from the line speed and the
// conversion settings, and the scan interval's tick encoding.
#include <cmath>

#include "link_internal.h"

namespace q417 {

namespace {
constexpr double kSecondsPerDivisorStep = 5.208333333333334e-05;  // 1/19200
}

void set_timing() {
    DeviceParams& r = *state.rec;
    if (r.subSample < 128 || r.subSample > 255) r.subSample = 160;
    r.rateReload = 256 - r.subSample;
    state.ConvPeriod = r.subSample * kSecondsPerDivisorStep;
    r.convRate = static_cast<float>(1.0 / state.ConvPeriod);
    // A baud code outside 0..5 is refused by the callers; the shift stays
    // defined for any value that reaches here all the same.
    const int code = r.baudCode < 0 ? 0 : (r.baudCode > 30 ? 30 : r.baudCode);
    const double pow2 = static_cast<double>(1u << code);
    state.TickRate = static_cast<float>(4800.0 / pow2);
    state.EchoTime = (pow2 * 16.666666666666668 + 500.0) * 2.0;
    const int lineAllowance = 40 * (r.baudCode + 1);
    state.WaitTime = (r.convCycles * state.ConvPeriod * 1000.0 + lineAllowance + 100) * 2.0;
}

IntervalBytes encode_interval(double& interval) {
    const double tickRate = static_cast<double>(state.TickRate);
    const double t = (interval + 0.00005) * tickRate - 1.0;
    // Truncation toward zero; values beyond the 24-bit field wrap in the
    // bytes while the interval keeps the full count.
    double c = std::trunc(t);
    if (!(c >= 0.0)) c = 0.0;  // also catches NaN
    if (c > 4294967294.0) c = 4294967294.0;
    const auto count = static_cast<uint64_t>(c);
    IntervalBytes bytes{static_cast<uint8_t>(count & 0xFF),
                        static_cast<uint8_t>((count >> 8) & 0xFF),
                        static_cast<uint8_t>((count >> 16) & 0xFF)};
    const double ticks = static_cast<double>(count) + 1.0;
    interval = state.TickRate != 0.0f ? ticks / tickRate : interval;
    return bytes;
}

}  // namespace q417
