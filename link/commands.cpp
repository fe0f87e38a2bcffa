// Short device commands: channel, digital output and input, analog outputs,
// version, check byte, converter mode reload and the echo test.
#include <cmath>

#include "link_internal.h"

namespace q417 {
namespace {

using namespace protocol;

constexpr double kDacFullCount = 16383.0;
// The transmit queue holds a few packets; once it has not drained in this
// time the line is taken as gone.
constexpr int kTxDrainLimitMs = 3000;

float echo_ms(double multiple) {
    return static_cast<float>(state.EchoTime * multiple);
}

int16_t check_dig_in_reply() {
    if (wait_char(2, echo_ms(2)) != 0) return 3;
    if (!echo_matches(state.cbuf[0], kDigitalIn)) return 2;
    return 0;
}

int16_t check_checked_dig_in_reply() {
    if (wait_char(3, echo_ms(3)) != 0) return 3;
    if (!echo_matches(state.cbuf[0], kDigitalInChecked)) return 2;
    if (!digital_in_check_ok(state.cbuf[1], state.cbuf[2])) return 1;
    return 0;
}

// A failed reply is dropped so the next request starts in step: one that
// did not come in time is fenced off, a wrong one drained.
int16_t timed_out(int16_t status) {
    end_failed_polled_request(true);
    return status;
}
int16_t wrong(int16_t status) {
    end_failed_polled_request(false);
    return status;
}

}  // namespace
}  // namespace q417

using namespace q417;

extern "C" Q417_API int16_t Q417_CALL SetChanCode(void) {
    if (state.rec == nullptr || !pollmode_ok(*state.rec)) return 1;
    const DeviceParams& r = *state.rec;
    const int channel = r.pollMode != 0 ? r.pollChan : r.scanChan;
    return send_packet(kChannel, channel_code(channel)) == 0 ? 0 : 1;
}

extern "C" Q417_API int16_t Q417_CALL SetDigOut(void) {
    if (state.rec == nullptr) return 1;
    return send_packet(kDigitalOut, state.rec->digOut & 0xFF) == 0 ? 0 : 1;
}

extern "C" Q417_API int16_t Q417_CALL GetDigIn(int32_t token) {
    if (state.rec == nullptr) return 3;
    if (token != kDigitalIn && token != kDigitalInChecked) return 4;
    DeviceParams& r = *state.rec;
    begin_polled_request();
    send_packet(token, kDigitalInData);
    const int16_t status =
        token == kDigitalIn ? check_dig_in_reply() : check_checked_dig_in_reply();
    if (status == 3) return timed_out(status);
    if (status != 0) return wrong(status);
    r.lastDigInp = state.cbuf[1];
    return 0;
}

extern "C" Q417_API int16_t Q417_CALL ChangeAnalogOutput(int16_t dac) {
    if (state.rec == nullptr) return 1;
    const DeviceParams& r = *state.rec;
    const float volts = dac == 1 ? r.dac1volts : r.dac2volts;
    const double newCount =
        std::trunc(static_cast<double>(volts) * static_cast<double>(0.2f) * kDacFullCount) +
        0.0;  // a count truncated to zero prints as 0, not -0
    log_msg("DacToSet: %d,  NewCount: %f\n", dac, newCount);
    // Limited before it becomes an integer, so any voltage (even NaN) is safe;
    // the output never gets the count 0.
    int count = 1;
    if (newCount > kDacFullCount) {
        count = static_cast<int>(kDacFullCount);
    } else if (newCount > 0.0) {
        count = static_cast<int>(newCount);
    }
    const int low = count % 256;
    int high = count / 256;
    high = dac == 2 ? (high | 0x80) : (high & 0x7F);
    if (dac != 1 && dac != 2) {
        DumpParams();
        return 1;
    }
    send_packet(kDacLow, low);
    send_packet(kDacHigh, high);
    log_msg("LowByte: %X\n", low);
    log_msg("HighByte: %X\n", high);
    DumpParams();
    return 0;
}

extern "C" Q417_API int16_t Q417_CALL GetVer(void) {
    if (state.rec == nullptr) return 3;
    DeviceParams& r = *state.rec;
    begin_polled_request();
    send_packet(kVersion, kVersionData);
    if (wait_char(1, echo_ms(2)) != 0) return timed_out(3);
    if (!echo_matches(state.cbuf[0], kVersion)) return wrong(2);
    if (wait_char(1, echo_ms(1)) != 0) return timed_out(1);
    r.version = state.cbuf[0];
    return 0;
}

extern "C" Q417_API int16_t Q417_CALL GetCheckSum(void) {
    if (state.rec == nullptr) return 3;
    // Stale bytes are read into the running sum before they are dropped:
    // the instrument counted them when it sent them.
    begin_polled_request();
    send_packet(kCheckSum, 0);
    if (wait_char(2, echo_ms(2)) != 0) {
        // The instrument starts its sum afresh with each check byte, so the
        // fence's echo is the first byte of the new sum on both sides.
        const bool fenced = polled_mode() && fence_late_reply();
        state.rxChecksum = fenced ? static_cast<uint8_t>(kFence) : 0;
        return 3;
    }
    int16_t status = 0;
    if (!echo_matches(state.cbuf[0], kCheckSum)) {
        status = wrong(2);
    } else if (!check_byte_agrees(state.rxChecksum, state.cbuf[1])) {
        status = 1;
    }
    state.rxChecksum = 0;
    return status;
}

extern "C" Q417_API int16_t Q417_CALL SendADMode(void) {
    if (state.rec == nullptr || !baudcode_ok(*state.rec)) return 4;
    DeviceParams& r = *state.rec;
    begin_polled_request();
    send_packet(kModeReload, 0);
    // Without a good echo the instrument may still wait for the two mode
    // packets and would take the next requests for them; the fence's lone
    // byte ends such a half-done reload.
    if (wait_char(1, echo_ms(2)) != 0) return timed_out(4);
    if (!echo_matches(state.cbuf[0], kModeReload)) return timed_out(3);
    r.modeRegMid = r.adModeMid;
    send_packet(r.modeRegHi, r.modeRegMid);
    send_packet(r.convCycles, r.rateReload);
    const auto hi = static_cast<uint8_t>(r.modeRegHi & 0xFF);
    const auto mid = static_cast<uint8_t>(r.modeRegMid & 0xFF);
    const auto cycles = static_cast<uint8_t>(r.convCycles & 0xFF);
    set_timing();
    if (!wait_tx_empty(Deadline(kTxDrainLimitMs))) return timed_out(4);
    if (wait_char(3, echo_ms(3)) != 0) return timed_out(2);
    return reload_echo_ok(state.cbuf, hi, mid, cycles) ? 0 : wrong(1);
}

extern "C" Q417_API int16_t Q417_CALL EchoTest(void) {
    if (state.rec == nullptr) return 2;
    DeviceParams& r = *state.rec;
    ++state.echoSeq;
    if (state.echoSeq == 0) state.echoSeq = 1;
    begin_polled_request();
    send_byte(state.echoSeq);
    if (wait_char(1, echo_ms(1)) != 0) return timed_out(2);
    if (!echo_matches(state.cbuf[0], state.echoSeq)) return wrong(1);
    r.echoCount = static_cast<int32_t>(static_cast<uint32_t>(r.echoCount) + 1u);
    return 0;
}
