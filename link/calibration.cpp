// Calibration on the instrument's internal inputs: the zero input gives the
// offset sum, the reference input (5000 mV) the gain.
#include <cmath>
#include <cstdlib>

#include "link_internal.h"

namespace q417 {
namespace {

using namespace protocol;

constexpr float kSettleMs = 200.0f;
constexpr int64_t kSmallestSpan = 1000;

// Puts the caller's pollMode back whichever way a calibration leaves.
class PolledReadings {
  public:
    explicit PolledReadings(DeviceParams& r) : r_(r), saved_(r.pollMode) { r_.pollMode = 1; }
    ~PolledReadings() { r_.pollMode = saved_; }
    PolledReadings(const PolledReadings&) = delete;
    PolledReadings& operator=(const PolledReadings&) = delete;

  private:
    DeviceParams& r_;
    int16_t saved_;
};

// One discarded reading, then the sum of avgCount readings. False when a
// reading fails.
bool sum_readings(DeviceParams& r, int64_t* sum) {
    *sum = 0;
    if (GetConversion() != 0) return false;
    for (int32_t i = 0; i < r.avgCount; ++i) {
        if (GetConversion() != 0) return false;
        *sum += r.lastCount;
    }
    return true;
}

}  // namespace
}  // namespace q417

using namespace q417;

extern "C" Q417_API int16_t Q417_CALL OffsetCal(void) {
    if (state.rec == nullptr || !calibration_fields_ok(*state.rec)) return 1;
    DeviceParams& r = *state.rec;
    PolledReadings polled(r);
    int64_t sum = 0;
    if (!sum_readings(r, &sum)) return 1;
    r.offsetCount = static_cast<int32_t>(sum);
    return 0;
}

extern "C" Q417_API int16_t Q417_CALL FullScaleCal(void) {
    if (state.rec == nullptr || !calibration_fields_ok(*state.rec)) return 2;
    DeviceParams& r = *state.rec;
    PolledReadings polled(r);
    int64_t sum = 0;
    if (!sum_readings(r, &sum)) return 2;
    const int64_t span = sum - r.offsetCount;
    if (span == 0) return 1;
    if (std::llabs(span) < kSmallestSpan) return 4;
    const double s = static_cast<double>(span);
    r.gain = protocol::kReferenceMillivolts / s;
    r.rangeBits = std::log(std::fabs(1.2 * s)) * 1.442695;
    return 0;
}

extern "C" Q417_API int16_t Q417_CALL SysCal(void) {
    if (state.rec == nullptr || !calibration_fields_ok(*state.rec) || !pollmode_ok(*state.rec)) {
        return 2;
    }
    DeviceParams& r = *state.rec;
    send_packet(kChannel, channel_code(kZeroChannel));
    delay_ms(kSettleMs);
    OffsetCal();  // a failed zero keeps the earlier offset; the span decides
    send_packet(kChannel, channel_code(kReferenceChannel));
    delay_ms(kSettleMs);
    const int16_t status = FullScaleCal();
    if (status != 0) return status;
    const int channel = r.pollMode != 0 ? r.pollChan : r.scanChan;
    send_packet(kChannel, channel_code(channel));
    return 0;
}
