// Readings: one polled conversion, one record of the scan stream, and the
// running average that turns counts into millivolts.
#include <cmath>
#include <cstring>

#include "deadline.h"
#include "link_internal.h"

namespace q417 {

int32_t ScanWords = 3;
int16_t firstScan = 0;

namespace {

constexpr uint8_t kConversionToken = 129;
constexpr int kMaxScanRecord = 4;  // wordCnt 3 plus the extra byte of tokens 140/141
constexpr char kAdvice[] = "Consider lowering BAUD rate";
static_assert(sizeof kAdvice == 28, "the advisory text fills a 28-byte buffer");

// The running average: a ring of the last avgCount counts and their sum.
// Every entry is a whole number below 2^24, so the sum stays exact.
double voltageArray[kAverageCapacity];
int16_t arrayPos = 0;
double runningSum = 0.0;

void give_advice() {
    if (g_adviceBuffer != nullptr) std::memcpy(g_adviceBuffer, kAdvice, sizeof kAdvice);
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

}  // namespace

int32_t decode_count(const uint8_t* bytes, int wordCnt) {
    int32_t count = bytes[0] + bytes[1] * 256;
    if (wordCnt == 3) count += bytes[2] * 65536;
    return count;
}

int16_t GetSubConversion() {
    if (g_rec == nullptr || !wordcnt_ok(*g_rec)) return 1;
    DeviceParams& r = *g_rec;
    begin_polled_request();
    if (send_packet(kConversionToken, 1) != 0) {
        log_msg("in GetSubConversion(...), return val: %d\n", 3);
        return 3;
    }
    const int n = r.wordCnt + 1;
    const double timeout = WaitTime * 1.5 * n;

    if (wait_char(n, static_cast<float>(timeout)) != 0) {
        // The reply buffer still holds the previous reply where nothing new
        // arrived, so only a byte of this exchange counts as the echo.
        const bool echoArrived = waitReceived >= 1 && cbuf[0] == kConversionToken;
        if (echoArrived) {
            log_msg(
                "WaitTime exceeded in GetSubConversion. (Q417->wordCnt+1)*(WaitTime * 1.5): "
                "%lf\n",
                timeout);
            end_failed_polled_request();
            return 2;
        }
        log_msg("command token echoed wrong! Token: %d\n", cbuf[0]);
        give_advice();
        end_failed_polled_request();
        return 1;
    }
    if (cbuf[0] != kConversionToken) {
        log_msg("command token echoed wrong! Token: %d\n", cbuf[0]);
        give_advice();
        // What follows a wrong first byte is the rest of a reply out of
        // step; dropping it lets the next request start in step again.
        end_failed_polled_request();
        return 1;
    }
    r.lastCount = decode_count(&cbuf[1], r.wordCnt);
    return 0;
}

}  // namespace q417

using namespace q417;

extern "C" Q417_API int16_t GetOneScan(void) {
    if (g_rec == nullptr || !wordcnt_ok(*g_rec)) return 1;
    DeviceParams& r = *g_rec;
    log_msg("\n Entering GetOneScan()");
    poll_port();
    if (portStat.cbInQue > static_cast<uint32_t>(r.inQueueSize) - 10u) return 2;

    const Deadline deadline = Deadline::after((r.scanInterval + 1.0) * 1000.0);
    const int32_t wanted =
        ScanWords < 1 ? 1 : (ScanWords > kMaxScanRecord ? kMaxScanRecord : ScanWords);
    uint8_t record[kMaxScanRecord] = {};
    int32_t received = 0;
    while (received < wanted && !deadline.expired()) {
        const int rc = read_byte(&record[received]);
        if (rc == 0) {
            ++received;
        } else if (rc == 1) {
            port_wait_readable(portHandles[curPort], deadline.wait_ms());
        } else {
            break;  // the port has gone: no more bytes can come
        }
    }
    if (received < wanted) {
        log_msg("\nGetOneScan()-> Received(%u) < ScanWords(%u)", static_cast<unsigned>(received),
                static_cast<unsigned>(ScanWords));
        return firstScan == 1 ? -1 : 1;
    }
    r.lastCount = decode_count(record, r.wordCnt);
    firstScan = 0;
    return 0;
}

extern "C" Q417_API int16_t GetVoltage(void) {
    if (g_rec == nullptr || !reading_fields_ok(*g_rec)) return 1;
    DeviceParams& r = *g_rec;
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
        for (int32_t i = 0; i < n; ++i) voltageArray[i] = r.lastCount;
        arrayPos = 0;
        r.ChanChgFlg = 0;
        runningSum = static_cast<double>(n) * static_cast<double>(r.lastCount);
    } else {
        log_msg("\nGetVoltage()-> ChanChgFlg is NOT SET ");
        const int16_t status = take_reading(r);
        if (status != 0) {
            if (r.pollMode != 1) log_msg("\nGetVoltage()-> ScanError !=0 RETURNING ERROR ");
            return status;
        }
        // arrayPos stays below the capacity whatever avgCount did since the
        // last restart.
        if (arrayPos < 0 || arrayPos >= kAverageCapacity) arrayPos = 0;
        runningSum = runningSum - voltageArray[arrayPos] + r.lastCount;
        voltageArray[arrayPos] = r.lastCount;
        ++arrayPos;
        if (arrayPos >= n) arrayPos = 0;
    }
    r.millivolts = (runningSum - r.offsetCount) * r.gain;
    return 0;
}

extern "C" Q417_API int16_t GetConversion(void) {
    return GetVoltage() == 0 ? 0 : 1;
}

extern "C" Q417_API void Gconv(void) {
    if (g_rec == nullptr || !avgcount_ok(*g_rec)) return;
    DeviceParams& r = *g_rec;
    const double sum = static_cast<double>(r.avgCount) * static_cast<double>(r.lastCount);
    r.millivolts = (sum - r.offsetCount) * r.gain;
}

extern "C" Q417_API int16_t ClearVoltageArray(void) {
    if (g_rec == nullptr || !avgcount_ok(*g_rec)) return 1;
    DeviceParams& r = *g_rec;
    for (int32_t i = 0; i < r.avgCount; ++i) voltageArray[i] = 0.0;
    arrayPos = 0;
    runningSum = 0.0;
    r.ChanChgFlg = 1;
    return 0;
}
