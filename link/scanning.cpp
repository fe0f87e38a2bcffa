// Continuous scanning: start and stop the instrument's own stream, count the
// readings waiting in the receive queue, and check a scan interval.
#include <cmath>
#include <cstring>

#include "deadline.h"
#include "link_internal.h"

namespace q417 {
namespace {

constexpr int kStopToken = 138;
// The drain after a stop ends when the queue is empty; this bounds it even
// against a line that never falls silent.
constexpr int64_t kDrainLimitMs = 3000;
constexpr double kCharSecondsAt9600 = 0.0010416666666666667;  // 10 bits at 9600 baud

// A settle or drain time in ms that is safe to hand to delay_ms.
float safe_ms(double ms) {
    if (!(ms > 0.0)) return 0.0f;
    if (ms > 2.0e9) return 2.0e9f;
    return static_cast<float>(ms);
}

}  // namespace
}  // namespace q417

using namespace q417;

extern "C" Q417_API int16_t StartScanning(int32_t token, int32_t data) {
    if (g_rec == nullptr || !wordcnt_ok(*g_rec)) return 2;
    DeviceParams& r = *g_rec;
    log_msg("\n#############\nEntering StartScanning \n##############\n ");
    ScanWords = (token == 140 || token == 141) ? r.wordCnt + 1 : r.wordCnt;
    if (token == 137 || token == 140) firstScan = 1;
    send_packet(token, data);
    if (wait_char(1, static_cast<float>(EchoTime)) != 0) {
        log_msg("\nStartScanning()-> wait for scanToken echo error. returning 2 ");
        return 2;
    }
    if (cbuf[0] != token) {
        log_msg("\nStartScanning()-> get echoed start scan token error.cbuf[0] = %X returning 1 ",
                cbuf[0]);
        return 1;
    }
    log_msg("\nStartScanning()-> no error. returning 0 ");
    delay_ms(safe_ms(r.scanInterval * 1000.0 + 1000.0));
    return 0;
}

extern "C" Q417_API int16_t StopScanning(void) {
    if (g_rec == nullptr) return 1;
    send_packet(kStopToken, 0);
    if (current_port_gone()) return 1;
    delay_ms(safe_ms(WaitTime * 1.5));
    const Deadline limit(kDrainLimitMs);
    int last = -1;
    for (;;) {
        uint8_t byte = 0;
        const int rc = read_byte(&byte);
        if (rc == 1) break;
        if (rc == 2) return 1;  // the port has gone
        last = byte;
        if (limit.expired()) return 1;
    }
    return last == kStopToken ? 0 : 1;
}

extern "C" Q417_API int32_t GetNumScansInBuffer(void) {
    if (g_rec == nullptr || !wordcnt_ok(*g_rec)) return -1;
    DeviceParams& r = *g_rec;
    // A port that no longer answers has no queue to count. The status request
    // itself tells (a second one would swallow the error mask it reports).
    if (!poll_port()) return -1;
    const uint32_t queued = portStat.cbInQue;
    if (queued == 0) return 0;
    if (queued > static_cast<uint32_t>(rxQueueSize) - 10u) {
        r.scanStatus = 3;
        return -1;
    }
    return static_cast<int32_t>(queued / static_cast<uint8_t>(r.wordCnt & 0xFF));
}

extern "C" Q417_API int16_t CheckScanTime(double* requested, double* maxOut, double* minOut) {
    if (g_rec == nullptr || requested == nullptr || maxOut == nullptr || minOut == nullptr)
        return 1;
    DeviceParams& r = *g_rec;
    if (!baudcode_ok(r) || !wordcnt_ok(r)) return 1;
    // Without the timing of a sign-on there is no tick to align to.
    if (!(TickRate > 0.0f)) return 1;
    // The caller's reals may sit in a packed record, so they are read and
    // written by copy rather than through a double reference.
    const double longest = 65535.0 / static_cast<double>(TickRate);
    const double conversion = r.convCycles * ConvPeriod;
    const double transmission = std::ldexp(1.0, r.baudCode) * kCharSecondsAt9600 * r.wordCnt;
    double shortest = conversion < transmission ? transmission : conversion;
    double wanted = 0.0;
    std::memcpy(&wanted, requested, sizeof wanted);
    encode_interval(shortest);
    encode_interval(wanted);
    std::memcpy(maxOut, &longest, sizeof longest);
    std::memcpy(minOut, &shortest, sizeof shortest);
    std::memcpy(requested, &wanted, sizeof wanted);
    if (wanted > longest || wanted < shortest) return 1;
    r.scanInterval = wanted;
    return 0;
}

extern "C" Q417_API void RemFromBuffer(int32_t /*count*/) {}
