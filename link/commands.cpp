// Short device commands: channel, digital output and input, analog outputs,
// version, check byte, converter mode reload and the echo test.
#include <cmath>

#include "link_internal.h"

namespace q417 {
namespace {

constexpr int kDigInToken = 128;
constexpr int kDigInCheckedToken = 142;
constexpr int kDigInData = 76;
constexpr int kVersionToken = 134;
constexpr int kCheckSumToken = 135;
constexpr int kModeToken = 132;
constexpr int kDacLowToken = 8;
constexpr int kDacHighToken = 9;
constexpr double kDacFullCount = 16383.0;
// The transmit queue holds a few packets; once it has not drained in this
// time the line is taken as gone.
constexpr int kTxDrainLimitMs = 3000;

uint8_t echoSeq = 1;

float echo_ms(double multiple) {
    return static_cast<float>(EchoTime * multiple);
}

// Waits until the transmit queue is empty. False when the port stops
// answering or the queue does not drain within the limit.
bool wait_tx_empty() {
    if (!poll_port()) return false;
    if (portStat.cbOutQue == 0) return true;
    return port_wait_tx_empty(portHandles[curPort], kTxDrainLimitMs);
}

int16_t check_dig_in_reply() {
    if (wait_char(2, echo_ms(2)) != 0) return 3;
    if (cbuf[0] != kDigInToken) return 2;
    return 0;
}

int16_t check_checked_dig_in_reply() {
    if (wait_char(3, echo_ms(3)) != 0) return 3;
    if (cbuf[0] != kDigInCheckedToken) return 2;
    if (cbuf[2] != static_cast<uint8_t>(kDigInCheckedToken + cbuf[1])) return 1;
    return 0;
}

// A failed reply is drained so the next request starts in step.
int16_t failed(int16_t status) {
    end_failed_polled_request();
    return status;
}

}  // namespace
}  // namespace q417

using namespace q417;

extern "C" Q417_API int16_t SetChanCode(void) {
    if (g_rec == nullptr || !pollmode_ok(*g_rec)) return 1;
    const DeviceParams& r = *g_rec;
    const int channel = r.pollMode != 0 ? r.pollChan : r.scanChan;
    return send_packet(1, channel * 16) == 0 ? 0 : 1;
}

extern "C" Q417_API int16_t SetDigOut(void) {
    if (g_rec == nullptr) return 1;
    return send_packet(2, g_rec->digOut & 0xFF) == 0 ? 0 : 1;
}

extern "C" Q417_API int16_t GetDigIn(int32_t token) {
    if (g_rec == nullptr) return 3;
    if (token != kDigInToken && token != kDigInCheckedToken) return 4;
    DeviceParams& r = *g_rec;
    begin_polled_request();
    send_packet(token, kDigInData);
    const int16_t status =
        token == kDigInToken ? check_dig_in_reply() : check_checked_dig_in_reply();
    if (status != 0) {
        end_failed_polled_request();
        return status;
    }
    r.lastDigInp = cbuf[1];
    return 0;
}

extern "C" Q417_API int16_t ChangeAnalogOutput(int16_t dac) {
    if (g_rec == nullptr) return 1;
    const DeviceParams& r = *g_rec;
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
    send_packet(kDacLowToken, low);
    send_packet(kDacHighToken, high);
    log_msg("LowByte: %X\n", low);
    log_msg("HighByte: %X\n", high);
    DumpParams();
    return 0;
}

extern "C" Q417_API int16_t GetVer(void) {
    if (g_rec == nullptr) return 3;
    DeviceParams& r = *g_rec;
    begin_polled_request();
    send_packet(kVersionToken, 1);
    if (wait_char(1, echo_ms(2)) != 0) return failed(3);
    if (cbuf[0] != kVersionToken) return failed(2);
    if (wait_char(1, echo_ms(1)) != 0) return failed(1);
    r.version = cbuf[0];
    return 0;
}

extern "C" Q417_API int16_t GetCheckSum(void) {
    if (g_rec == nullptr) return 3;
    // Stale bytes are read into the running sum before they are dropped:
    // the instrument counted them when it sent them.
    begin_polled_request();
    send_packet(kCheckSumToken, 0);
    if (wait_char(2, echo_ms(2)) != 0) {
        end_failed_polled_request();
        rxChecksum = 0;
        return 3;
    }
    if (cbuf[0] != kCheckSumToken) {
        end_failed_polled_request();
        rxChecksum = 0;
        return 2;
    }
    // The check byte is the sum of every byte received since the last reset,
    // the echo included; rxChecksum now holds that sum plus the check byte.
    const bool agrees = rxChecksum == static_cast<uint8_t>(2 * cbuf[1]);
    rxChecksum = 0;
    return agrees ? 0 : 1;
}

extern "C" Q417_API int16_t SendADMode(void) {
    if (g_rec == nullptr || !baudcode_ok(*g_rec)) return 4;
    DeviceParams& r = *g_rec;
    begin_polled_request();
    send_packet(kModeToken, 0);
    if (wait_char(1, echo_ms(2)) != 0) return failed(4);
    if (cbuf[0] != kModeToken) return failed(3);
    r.modeRegMid = r.adModeMid;
    send_packet(r.modeRegHi, r.modeRegMid);
    send_packet(r.convCycles, r.rateReload);
    const auto hi = static_cast<uint8_t>(r.modeRegHi & 0xFF);
    const auto mid = static_cast<uint8_t>(r.modeRegMid & 0xFF);
    const auto cycles = static_cast<uint8_t>(r.convCycles & 0xFF);
    set_timing();
    if (!wait_tx_empty()) return failed(4);
    if (wait_char(3, echo_ms(3)) != 0) return failed(2);
    const bool same = (cbuf[0] & 0x1F) == (hi & 0x1F) && cbuf[1] == mid && cbuf[2] == cycles;
    return same ? 0 : failed(1);
}

extern "C" Q417_API int16_t EchoTest(void) {
    if (g_rec == nullptr) return 2;
    DeviceParams& r = *g_rec;
    ++echoSeq;
    if (echoSeq == 0) echoSeq = 1;
    begin_polled_request();
    send_byte(echoSeq);
    if (wait_char(1, echo_ms(1)) != 0) return failed(2);
    if (cbuf[0] != echoSeq) return failed(1);
    r.echoCount = static_cast<int32_t>(static_cast<uint32_t>(r.echoCount) + 1u);
    return 0;
}
