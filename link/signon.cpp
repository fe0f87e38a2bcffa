// Sign-on, close and unload: the only places where the port and the log are
// opened and closed.
#include "deadline.h"
#include "link_internal.h"

namespace q417 {
namespace {

constexpr int kSyncByte = 0;
constexpr int kSyncAnswer = 3;
constexpr int kSyncTriesMax = 10;
constexpr int kBaudToken = 136;
constexpr int kStopToken = 138;
constexpr int kAttemptsMax = 4;
constexpr float kPauseMs = 200.0f;
constexpr float kModeSettleMs = 100.0f;
constexpr float kBaudEchoMs = 500.0f;
// One try's read of what arrived ends here even if bytes keep coming.
constexpr int kTryDrainLimitMs = 100;
// Stopping a stream nobody asked for: the line counts as fallen silent
// after this long without a byte, and the wait for that ends after the
// longer limit even on a line that never falls silent.
constexpr int kStreamQuietMs = 100;
constexpr int kStreamStopLimitMs = 3000;

// 1 from the echo of the speed code until the mode load has been echoed or
// the sign-on has failed; while set, the next SignOn goes to the mode load.
int16_t baudSynced = 0;

enum class SyncResult { kAnswered, kNoAnswer, kPortGone };

// An instrument left streaming (its host went away mid-scan) buries every
// answer under records: it is told to stop, the rest of the stream is read
// away as it arrives, and both queues are emptied.
void stop_unasked_stream() {
    send_packet(kStopToken, 0);
    drain_input(kStreamQuietMs, kStreamStopLimitMs);
    purge_port();
}

// What one synchronisation try read.
struct TryBytes {
    bool delivered = false;  // at least one byte
    bool answered = false;   // a 3 among them
    uint8_t last = 0;
    bool ranOut = false;  // bytes were still coming when the drain's time ran out
    bool portGone = false;
};

TryBytes read_try() {
    TryBytes t;
    const Deadline limit(kTryDrainLimitMs);
    uint8_t byte = 0;
    int rc = 0;
    while ((rc = read_byte(&byte)) == 0) {
        t.delivered = true;
        t.last = byte;
        if (byte == kSyncAnswer) t.answered = true;
        if (limit.expired()) {
            t.ranOut = true;
            break;
        }
    }
    t.portGone = rc == 2;
    return t;
}

// Wakes the instrument until it answers 3. syncTries counts the failed tries.
// Bytes that nobody asked for (before the first try, or besides the answer)
// mean a stream: it is stopped once, and from then on a try that holds the
// answer among other bytes (noise on the line) counts as answered; the speed
// code's echo checks that it was the instrument.
SyncResult synchronise(DeviceParams& r) {
    r.syncTries = 0;
    bool streamStopped = false;
    if (poll_port() && portStat.cbInQue != 0) {
        stop_unasked_stream();
        streamStopped = true;
    }
    while (r.syncTries < kSyncTriesMax) {
        send_byte(kSyncByte);
        delay_ms(kPauseMs);
        const TryBytes t = read_try();
        if (!t.ranOut && t.delivered && t.last == kSyncAnswer) return SyncResult::kAnswered;
        if (!t.ranOut && t.answered && streamStopped) return SyncResult::kAnswered;
        ++r.syncTries;
        // A port that fails its reads has gone; further tries cannot succeed.
        if (t.portGone || current_port_gone()) return SyncResult::kPortGone;
        if (t.delivered && !streamStopped) {
            stop_unasked_stream();
            streamStopped = true;
        }
    }
    return SyncResult::kNoAnswer;
}

// Failure exit B: the port stays as it is.
int16_t fail_keep_port() {
    DumpParams();
    baudSynced = 0;
    log_close();
    return 1;
}

// Failure exit A: the port is closed first.
int16_t fail_close_port() {
    close_port();
    return fail_keep_port();
}

// Mode registers, the mode echo, the scan interval and the calibration.
int16_t load_mode(DeviceParams& r) {
    discard_stale_input();
    send_byte(kSyncByte);
    send_packet(r.modeRegHi, r.modeRegMid);
    send_packet(r.convCycles, r.rateReload);
    send_packet(r.divideBy, 0);
    send_packet(0, 0);
    delay_ms(kModeSettleMs);
    if (wait_char(3, static_cast<float>(EchoTime * 3)) != 0) return fail_keep_port();
    // Each echo byte must equal the whole field: a field beyond 8 bits never
    // matches although its low byte went out.
    if (cbuf[0] != r.modeRegHi || cbuf[1] != r.modeRegMid || cbuf[2] != r.convCycles) {
        return fail_keep_port();
    }
    // The record is packed: its doubles need not be 8-byte aligned, so the
    // interval is encoded in a local and stored back.
    double scanInterval = r.scanInterval;
    const IntervalBytes interval = encode_interval(scanInterval);
    r.scanInterval = scanInterval;
    r.intervalLo = interval.lo;
    r.intervalMid = interval.mid;
    r.intervalHi = interval.hi;
    send_packet(r.intervalLo, r.intervalMid);
    send_packet(r.intervalHi, 1);
    for (int i = 0; i < 3; ++i) send_packet(1, 1);
    baudSynced = 0;
    DumpParams();
    return SysCal();
}

bool calibration_fields_ok(const DeviceParams& r) {
    return wordcnt_ok(r) && avgcount_ok(r) && pollmode_ok(r);
}

}  // namespace
}  // namespace q417

using namespace q417;

extern "C" Q417_API int16_t SignOn(int16_t mode, uint8_t debugLevel) {
    if (g_rec == nullptr) return 1;
    DeviceParams& r = *g_rec;
    if (!calibration_fields_ok(r)) return 1;
    if (baudSynced == 1) return load_mode(r);
    if (!comport_ok(r) || !baudcode_ok(r)) return 1;

    if (debugLevel != 0) log_open(debugLevel);
    DumpParams();

    for (int attempt = 1;; ++attempt) {
        if (open_port() != 0) return fail_close_port();
        purge_port();
        delay_ms(kPauseMs);
        if (synchronise(r) != SyncResult::kAnswered) return fail_close_port();

        delay_ms(kPauseMs);
        discard_stale_input();
        rxChecksum = 0;
        send_byte(kBaudToken);
        send_byte(r.baudCode);
        if (wait_char(1, kBaudEchoMs) != 0) return fail_close_port();
        if (cbuf[0] == r.baudCode) break;
        close_port();
        if (attempt >= kAttemptsMax) return fail_close_port();
    }

    set_timing();
    baudSynced = 1;
    if (mode == 1) return 0;
    return load_mode(r);
}

extern "C" Q417_API void CloseDevice(void) {
    if (g_rec == nullptr) return;
    if (curPort < 0 || curPort >= kPortCount || !portHandles[curPort].valid()) return;
    send_packet(kStopToken, 0);
    send_byte(kSyncByte);
    // A port that has gone takes nothing more; there is nothing to wait for.
    if (!current_port_gone()) delay_ms(kPauseMs);
    purge_port();
    close_port();
}

namespace q417 {

// The library leaves the process (the last handle released, or exit): the
// ports are released without a word to the instrument, and the log stream
// is closed.
void link_unload() {
    close_port();
    // A port left open under another number would stay held by a process
    // that no longer has the code to use it.
    for (PortHandle& port : portHandles) {
        if (port.valid()) port_close(port);
    }
    log_shutdown();
}

}  // namespace q417
