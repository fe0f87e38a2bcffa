// Readings: one polled conversion, one record of the scan stream, and the
// running average that turns counts into millivolts.
#include <cmath>
#include <cstring>

#include "link_internal.h"

namespace q417 {

namespace {

using namespace protocol;

constexpr int kMaxScanRecord = 4;  // wordCnt 3 plus the extra byte of tokens 140/141
constexpr char kAdvice[] = "Consider lowering BAUD rate";
static_assert(sizeof kAdvice == 28, "the advisory text fills a 28-byte buffer");

void give_advice() {
    if (state.adviceBuffer != nullptr) std::memcpy(state.adviceBuffer, kAdvice, sizeof kAdvice);
}

bool reading_fields_ok(const DeviceParams& r) {
    return wordcnt_ok(r) && avgcount_ok(r) && pollmode_ok(r);
}

// One reading by the record's current mode: 0, or the failure status that
// GetVoltage passes on (1 for any polled failure).
int16_t take_reading(const DeviceParams& r) {
    if (r.pollMode == 1) return GetSubConversion() == 0 ? 0 : 1;
    return GetOneScan();
}

// A wrong first byte, or nothing at all: the reply is out of step. What
// follows it is dropped so that the next request starts in step again.
int16_t wrong_echo(bool timedOut) {
    log_msg("command token echoed wrong! Token: %d\n", state.cbuf[0]);
    give_advice();
    end_failed_polled_request(timedOut);
    return 1;
}

}  // namespace

int16_t GetSubConversion() {
    if (state.rec == nullptr || !wordcnt_ok(*state.rec)) return 1;
    DeviceParams& r = *state.rec;
    begin_polled_request();
    if (send_packet(kConversion, kConversionData) != 0) {
        log_msg("in GetSubConversion(...), return val: %d\n", 3);
        return 3;
    }
    const int n = r.wordCnt + 1;
    const double timeout = state.WaitTime * 1.5 * n;

    if (wait_char(n, static_cast<float>(timeout)) != 0) {
        // The reply buffer still holds the previous reply where nothing new
        // arrived, so only a byte of this exchange counts as the echo.
        const bool echoArrived =
            state.waitReceived >= 1 && echo_matches(state.cbuf[0], kConversion);
        if (!echoArrived) return wrong_echo(true);
        log_msg(
            "WaitTime exceeded in GetSubConversion. (Q417->wordCnt+1)*(WaitTime * 1.5): "
            "%lf\n",
            timeout);
        end_failed_polled_request(true);
        return 2;
    }
    if (!echo_matches(state.cbuf[0], kConversion)) return wrong_echo(false);
    r.lastCount = decode_count(&state.cbuf[1], r.wordCnt);
    return 0;
}

}  // namespace q417

using namespace q417;

extern "C" Q417_API int16_t Q417_CALL GetOneScan(void) {
    if (state.rec == nullptr || !wordcnt_ok(*state.rec)) return 1;
    DeviceParams& r = *state.rec;
    log_msg("\n Entering GetOneScan()");
    poll_port();
    const uint32_t waiting = state.portStat.cbInQue + static_cast<uint32_t>(scan_bytes_held());
    if (waiting > static_cast<uint32_t>(r.inQueueSize) - 10u) return 2;

    const Deadline deadline = Deadline::after((r.scanInterval + 1.0) * 1000.0);
    const int32_t scanWords = state.ScanWords;
    const int32_t wanted =
        scanWords < 1 ? 1 : (scanWords > kMaxScanRecord ? kMaxScanRecord : scanWords);
    uint8_t record[kMaxScanRecord] = {};
    int32_t received = 0;
    RecordPlace place{};
    if (read_scan_record(r, wanted, deadline, record, &received, &place) != 0) {
        log_msg("\nGetOneScan()-> Received(%u) < ScanWords(%u)", static_cast<unsigned>(received),
                static_cast<unsigned>(scanWords));
        return state.firstScan == 1 ? -1 : 1;
    }
    r.lastCount = decode_count(record, r.wordCnt);
    state.firstScan = 0;
    slots_record(place.firstIndex, wanted, place.last);
    return 0;
}

extern "C" Q417_API int16_t Q417_CALL GetVoltage(void) {
    if (state.rec == nullptr || !reading_fields_ok(*state.rec)) return 1;
    DeviceParams& r = *state.rec;
    LinkState& s = state;
    const int32_t n = r.avgCount;
    log_msg("\nEntering GetVoltage()");
    if (r.ChanChgFlg != 0) {
        log_msg("\nGetVoltage()-> ChanChgFlg is SET ");
        // The first reading after a channel change is settling; only the
        // second one is kept.
        for (int i = 0; i < 2; ++i) {
            const int16_t status = take_reading(r);
            if (status != 0) return status;
        }
        for (int32_t i = 0; i < n; ++i) s.voltageArray[i] = r.lastCount;
        s.arrayPos = 0;
        r.ChanChgFlg = 0;
        s.runningSum = static_cast<double>(n) * static_cast<double>(r.lastCount);
    } else {
        log_msg("\nGetVoltage()-> ChanChgFlg is NOT SET ");
        const int16_t status = take_reading(r);
        if (status != 0) {
            if (r.pollMode != 1) log_msg("\nGetVoltage()-> ScanError !=0 RETURNING ERROR ");
            return status;
        }
        // arrayPos stays below the capacity whatever avgCount did since the
        // last restart.
        if (s.arrayPos < 0 || s.arrayPos >= kAverageCapacity) s.arrayPos = 0;
        s.runningSum = s.runningSum - s.voltageArray[s.arrayPos] + r.lastCount;
        s.voltageArray[s.arrayPos] = r.lastCount;
        ++s.arrayPos;
        if (s.arrayPos >= n) s.arrayPos = 0;
    }
    r.millivolts = (s.runningSum - r.offsetCount) * r.gain;
    return 0;
}

extern "C" Q417_API int16_t Q417_CALL GetConversion(void) {
    return GetVoltage() == 0 ? 0 : 1;
}

extern "C" Q417_API void Q417_CALL Gconv(void) {
    if (state.rec == nullptr || !avgcount_ok(*state.rec)) return;
    DeviceParams& r = *state.rec;
    const double sum = static_cast<double>(r.avgCount) * static_cast<double>(r.lastCount);
    r.millivolts = (sum - r.offsetCount) * r.gain;
}

extern "C" Q417_API int16_t Q417_CALL ClearVoltageArray(void) {
    if (state.rec == nullptr || !avgcount_ok(*state.rec)) return 1;
    DeviceParams& r = *state.rec;
    for (int32_t i = 0; i < r.avgCount; ++i) state.voltageArray[i] = 0.0;
    state.arrayPos = 0;
    state.runningSum = 0.0;
    r.ChanChgFlg = 1;
    return 0;
}
