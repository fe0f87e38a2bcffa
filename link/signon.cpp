// Sign-on, close and unload: the only places where the port and the log are
// opened and closed.
#include "link_internal.h"

namespace q417 {
namespace {

using namespace protocol;

constexpr int kSyncTriesMax = 10;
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

enum class SyncResult { kAnswered, kNoAnswer, kPortGone };

// An instrument left streaming (its host went away mid-scan) buries every
// answer under records: it is told to stop, the rest of the stream is read
// away as it arrives, and both queues are emptied. A lone wake-up byte
// first ends any half-loaded register sequence, which would otherwise take
// the stop packet for one of its own.
void stop_unasked_stream() {
    send_byte(kSync);
    delay_ms(kPauseMs);
    send_packet(kStop, 0);
    drain_input(kStreamQuietMs, kStreamStopLimitMs);
    purge_port();
}

// What one synchronisation try read.
struct TryBytes {
    bool delivered = false;  // at least one byte
    bool answered = false;   // a 3 among them
    uint8_t last = 0;
    bool ranOut = false;  // bytes were still coming when the try's time ran out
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
    if (poll_port() && state.portStat.cbInQue != 0) {
        stop_unasked_stream();
        streamStopped = true;
    }
    while (r.syncTries < kSyncTriesMax) {
        send_byte(kSync);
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
    state.baudSynced = 0;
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
    send_byte(kSync);
    send_packet(r.modeRegHi, r.modeRegMid);
    send_packet(r.convCycles, r.rateReload);
    send_packet(r.divideBy, 0);
    send_packet(0, 0);
    delay_ms(kModeSettleMs);
    if (wait_char(3, static_cast<float>(state.EchoTime * 3)) != 0) {
        note_failure_reason("mode", nullptr, "no mode echo (%d of 3 bytes)", state.waitReceived);
        return fail_keep_port();
    }
    if (!mode_echo_ok(state.cbuf, r.modeRegHi, r.modeRegMid, r.convCycles)) {
        note_failure_reason("mode", nullptr, "mode echo %u %u %u, expected %d %d %d", state.cbuf[0],
                            state.cbuf[1], state.cbuf[2], r.modeRegHi, r.modeRegMid, r.convCycles);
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
    state.baudSynced = 0;
    DumpParams();
    const int16_t status = SysCal();
    if (status != 0) note_calibration_failure(status);
    return status;
}

}  // namespace

void link_unload() {
    // A port left open under another number would stay held by a process
    // that no longer has the code to use it: every entry is closed.
    reset_link_state();
}

}  // namespace q417

using namespace q417;

extern "C" Q417_API int16_t Q417_CALL SignOn(int16_t mode, uint8_t debugLevel) {
    clear_failure();
    if (state.rec == nullptr) return 1;
    DeviceParams& r = *state.rec;
    if (!calibration_fields_ok(r) || !pollmode_ok(r)) return 1;
    if (state.baudSynced == 1) return load_mode(r);
    if (!comport_ok(r) || !baudcode_ok(r)) return 1;

    if (debugLevel != 0) log_open(debugLevel);
    DumpParams();

    for (int attempt = 1;; ++attempt) {
        if (open_port() != 0) return fail_close_port();
        purge_port();
        delay_ms(kPauseMs);
        const SyncResult sync = synchronise(r);
        if (sync == SyncResult::kPortGone) {
            note_failure_reason("sync", nullptr, "the port stopped answering");
            return fail_close_port();
        }
        if (sync != SyncResult::kAnswered) {
            note_failure_reason("sync", nullptr, "no answer to the wake-up byte in %d tries",
                                kSyncTriesMax);
            return fail_close_port();
        }

        delay_ms(kPauseMs);
        discard_stale_input();
        state.rxChecksum = 0;
        send_byte(kSpeedCode);
        send_byte(r.baudCode);
        if (wait_char(1, kBaudEchoMs) != 0) {
            note_failure_reason("speed", nullptr, "no echo of the speed code within %.0f ms",
                                static_cast<double>(kBaudEchoMs));
            return fail_close_port();
        }
        if (echo_matches(state.cbuf[0], r.baudCode)) break;
        close_port();
        if (attempt >= kAttemptsMax) {
            note_failure_reason("speed", nullptr,
                                "the speed code %d came back as %u in %d attempts", r.baudCode,
                                state.cbuf[0], kAttemptsMax);
            return fail_close_port();
        }
    }

    set_timing();
    state.baudSynced = 1;
    if (mode == 1) return 0;
    return load_mode(r);
}

extern "C" Q417_API void Q417_CALL CloseDevice(void) {
    if (state.rec == nullptr) return;
    if (state.curPort < 0 || state.curPort >= kPortCount ||
        !state.portHandles[state.curPort].valid()) {
        return;
    }
    send_packet(kStop, 0);
    send_byte(kSync);
    // A port that has gone takes nothing more; there is nothing to wait for.
    if (!current_port_gone()) delay_ms(kPauseMs);
    purge_port();
    close_port();
}
