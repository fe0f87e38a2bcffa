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

// Scan records carry no framing: where a record ends shows only as the
// silence before the next one. A part record followed by a silence longer
// than the bytes of one record are ever apart (a stray byte, or a record
// cut by noise) is no record: it is dropped and the reader waits on for a
// whole one, so a stray byte costs at most one reading instead of shifting
// every later one. This needs an interval with such a silence in it; 0
// when the records come too close together to tell.
int64_t resync_silence_ms(const DeviceParams& r, int32_t scanWords) {
    if (!baudcode_ok(r)) return 0;
    const double charMs = 10000.0 / static_cast<double>(baudTable[r.baudCode]);
    // Neighbours within a record: at the line's rate, give or take an
    // adapter's low-latency timer.
    const double withinRecordMs = 2.0 * charMs + 2.0;
    const double betweenRecordsMs = r.scanInterval * 1000.0 - scanWords * charMs;
    if (!(betweenRecordsMs >= 2.0 * withinRecordMs) || betweenRecordsMs > 2.0e9) return 0;
    return static_cast<int64_t>((withinRecordMs + betweenRecordsMs) / 2.0);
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
    if (state.portStat.cbInQue > static_cast<uint32_t>(r.inQueueSize) - 10u) return 2;

    const Deadline deadline = Deadline::after((r.scanInterval + 1.0) * 1000.0);
    const int32_t scanWords = state.ScanWords;
    const int32_t wanted =
        scanWords < 1 ? 1 : (scanWords > kMaxScanRecord ? kMaxScanRecord : scanWords);
    const int64_t resyncMs = resync_silence_ms(r, wanted);
    uint8_t record[kMaxScanRecord] = {};
    int64_t arrived[kMaxScanRecord] = {};
    int32_t received = 0;
    int64_t lastByteMs = 0;
    while (received < wanted && !deadline.expired()) {
        const int rc = read_byte(&record[received]);
        if (rc == 0) {
            const LinkState::ArrivalMark mark = arrival_of(state.bytesRead - 1);
            arrived[received] = mark.atMs;
            lastByteMs = monotonic_ms();
            // A byte still missing a silence after the one before it had
            // come belongs to the next record: those before were a part
            // record. Late looks (a busy host) prove no silence.
            const int64_t missing = mark.missingMs;
            if (received > 0 && resyncMs > 0 && missing != LinkState::kUnknownMs &&
                missing - arrived[received - 1] > resyncMs) {
                record[0] = record[received];
                arrived[0] = arrived[received];
                received = 0;
            }
            ++received;
            continue;
        }
        if (rc != 1) break;  // the port has gone: no more bytes can come
        if (received > 0 && resyncMs > 0) {
            const Deadline rest(lastByteMs + resyncMs - monotonic_ms());
            if (rest.expired()) {
                received = 0;  // silence after a part record: it was none
                continue;
            }
            wait_readable(rest.remaining_ms() < deadline.remaining_ms() ? rest : deadline);
            continue;
        }
        wait_readable(deadline);
    }
    if (received < wanted) {
        log_msg("\nGetOneScan()-> Received(%u) < ScanWords(%u)", static_cast<unsigned>(received),
                static_cast<unsigned>(scanWords));
        return state.firstScan == 1 ? -1 : 1;
    }
    r.lastCount = decode_count(record, r.wordCnt);
    state.firstScan = 0;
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
