// Continuous scanning: start and stop the instrument's own stream, count the
// readings waiting in the receive queue, and check a scan interval.
#include <cmath>
#include <cstring>

#include "link_internal.h"

namespace q417 {
namespace {

using namespace protocol;

// The drain after a stop ends when the queue is empty; this bounds it even
// against a line that never falls silent.
constexpr int64_t kDrainLimitMs = 3000;
constexpr double kCharSecondsAt9600 = 0.0010416666666666667;  // 10 bits at 9600 baud
// Behind an adapter StartScanningNow watches the first records in at
// intervals up to this, for at most an interval and this much more.
constexpr double kMeasuredStartS = 0.1;
constexpr double kMeasuredStartMs = 50.0;

}  // namespace
}  // namespace q417

using namespace q417;

namespace q417 {
namespace {

// Starts the stream; with `settle`, waits out the settle delay after the
// echo, taking the first records in with their timing meanwhile.
int16_t start_scanning(int32_t token, int32_t data, bool settle) {
    if (state.rec == nullptr || !wordcnt_ok(*state.rec)) return 2;
    DeviceParams& r = *state.rec;
    log_msg("\n#############\nEntering StartScanning \n##############\n ");
    const bool extraByte = token == kScanExtraFirstMarked || token == kScanExtra;
    state.ScanWords = extraByte ? r.wordCnt + 1 : r.wordCnt;
    if (token == kScanFirstMarked || token == kScanExtraFirstMarked) state.firstScan = 1;
    scan_reader_reset();
    slots_reset();
    send_packet(token, data);
    if (wait_char(1, static_cast<float>(state.EchoTime)) != 0) {
        log_msg("\nStartScanning()-> wait for scanToken echo error. returning 2 ");
        return 2;
    }
    if (!echo_matches(state.cbuf[0], token)) {
        log_msg("\nStartScanning()-> get echoed start scan token error.cbuf[0] = %X returning 1 ",
                state.cbuf[0]);
        return 1;
    }
    log_msg("\nStartScanning()-> no error. returning 0 ");
    const int32_t words = state.ScanWords < 1 ? 1 : (state.ScanWords > 4 ? 4 : state.ScanWords);
    slots_start(r, words, last_taken_timing(), state.bytesRead);
    // The settle delay. The first records arrive meanwhile; they are taken
    // in with when they came, so that where each ends is known later.
    if (settle) {
        watch_scan(r, words, Deadline::after(wait_time(r.scanInterval * 1000.0 + 1000.0)));
    } else if (!delivery_prompt() && r.scanInterval <= kMeasuredStartS) {
        // Behind an adapter at short intervals the reader tells records by
        // silences only once it has measured the adapter's packets, which
        // takes looks closer together than a host that polls makes: the
        // first records are watched in as the settle delay would, until the
        // packets show the silences or the time is up, and handed out then.
        const Deadline limit =
            Deadline::after(wait_time(r.scanInterval * 1000.0 + kMeasuredStartMs));
        for (int records = 1; !limit.expired() && !scan_framed_by_silences(r, words); ++records) {
            watch_scan(r, words, limit, records);
        }
    }
    return 0;
}

}  // namespace
}  // namespace q417

extern "C" Q417_API int16_t Q417_CALL StartScanning(int32_t token, int32_t data) {
    return start_scanning(token, data, true);
}

extern "C" Q417_API int16_t Q417_CALL StartScanningNow(int32_t token, int32_t data) {
    return start_scanning(token, data, false);
}

extern "C" Q417_API int16_t Q417_CALL GetScanSlot(int64_t* slot, int64_t* arrivalUs,
                                                  int64_t* lost) {
    return slots_last(slot, arrivalUs, lost) ? 0 : 1;
}

extern "C" Q417_API int16_t Q417_CALL StopScanning(void) {
    if (state.rec == nullptr) return 1;
    // Records the scan reader holds go with the rest of the queue.
    scan_reader_reset();
    send_packet(kStop, 0);
    if (current_port_gone()) return 1;
    delay_ms(wait_time(state.WaitTime * 1.5));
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
    return last == kStop ? 0 : 1;
}

extern "C" Q417_API int32_t Q417_CALL GetNumScansInBuffer(void) {
    if (state.rec == nullptr || !wordcnt_ok(*state.rec)) return -1;
    DeviceParams& r = *state.rec;
    // A port that no longer answers has no queue to count. The status request
    // itself tells (a second one would swallow the error mask it reports).
    if (!poll_port_afresh()) return -1;
    const uint32_t queued = state.portStat.cbInQue + static_cast<uint32_t>(scan_bytes_held());
    if (queued == 0) return 0;
    if (queued > static_cast<uint32_t>(state.rxQueueSize) - 10u) {
        r.scanStatus = 3;
        return -1;
    }
    return static_cast<int32_t>(queued / static_cast<uint8_t>(r.wordCnt & 0xFF));
}

extern "C" Q417_API int16_t Q417_CALL CheckScanTime(double* requested, double* maxOut,
                                                    double* minOut) {
    if (state.rec == nullptr || requested == nullptr || maxOut == nullptr || minOut == nullptr)
        return 1;
    DeviceParams& r = *state.rec;
    if (!baudcode_ok(r) || !wordcnt_ok(r)) return 1;
    // Without the timing of a sign-on there is no tick to align to.
    if (!(state.TickRate > 0.0f)) return 1;
    // The caller's reals may sit in a packed record, so they are read and
    // written by copy rather than through a double reference.
    const double longest = 65535.0 / static_cast<double>(state.TickRate);
    const double conversion = r.convCycles * state.ConvPeriod;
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

extern "C" Q417_API void Q417_CALL RemFromBuffer(int32_t /*count*/) {}
