// Sign-on, close and unload: the only places where the port and the log are
// opened and closed.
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

// 1 from the echo of the speed code until the mode load has been echoed or
// the sign-on has failed; while set, the next SignOn goes to the mode load.
int16_t baudSynced = 0;

enum class SyncResult { kAnswered, kNoAnswer, kPortGone };

// Wakes the instrument until it answers 3. syncTries counts the failed tries.
SyncResult synchronise(DeviceParams& r) {
    r.syncTries = 0;
    while (r.syncTries < kSyncTriesMax) {
        send_byte(kSyncByte);
        delay_ms(kPauseMs);
        bool delivered = false;
        uint8_t last = 0;
        uint8_t byte = 0;
        int rc = 0;
        while ((rc = read_byte(&byte)) == 0) {
            delivered = true;
            last = byte;
        }
        if (delivered && last == kSyncAnswer) return SyncResult::kAnswered;
        ++r.syncTries;
        // A port that fails its reads has gone; further tries cannot succeed.
        if (rc == 2) return SyncResult::kPortGone;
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
    send_byte(kSyncByte);
    send_packet(r.modeRegHi, r.modeRegMid);
    send_packet(r.convCycles, r.rateReload);
    send_packet(r.divideBy, 0);
    send_packet(0, 0);
    delay_ms(kModeSettleMs);
    if (wait_char(3, static_cast<float>(EchoTime * 3)) != 0) {
        note_failure_reason("mode", nullptr, "no mode echo (%d of 3 bytes)", waitReceived);
        return fail_keep_port();
    }
    // Each echo byte must equal the whole field: a field beyond 8 bits never
    // matches although its low byte went out.
    if (cbuf[0] != r.modeRegHi || cbuf[1] != r.modeRegMid || cbuf[2] != r.convCycles) {
        note_failure_reason("mode", nullptr, "mode echo %u %u %u, expected %d %d %d", cbuf[0],
                            cbuf[1], cbuf[2], r.modeRegHi, r.modeRegMid, r.convCycles);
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
    const int16_t status = SysCal();
    if (status != 0) note_calibration_failure(status);
    return status;
}

bool calibration_fields_ok(const DeviceParams& r) {
    return wordcnt_ok(r) && avgcount_ok(r) && pollmode_ok(r);
}

}  // namespace
}  // namespace q417

using namespace q417;

extern "C" Q417_API int16_t SignOn(int16_t mode, uint8_t debugLevel) {
    clear_failure();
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
        rxChecksum = 0;
        send_byte(kBaudToken);
        send_byte(r.baudCode);
        if (wait_char(1, kBaudEchoMs) != 0) {
            note_failure_reason("speed", nullptr, "no echo of the speed code within %.0f ms",
                                static_cast<double>(kBaudEchoMs));
            return fail_close_port();
        }
        if (cbuf[0] == r.baudCode) break;
        close_port();
        if (attempt >= kAttemptsMax) {
            note_failure_reason("speed", nullptr,
                                "the speed code %d came back as %u in %d attempts", r.baudCode,
                                cbuf[0], kAttemptsMax);
            return fail_close_port();
        }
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
    delay_ms(kPauseMs);
    purge_port();
    close_port();
}

namespace {

// Runs when the library leaves the process (dlclose of the last handle, or
// exit): the ports are released without a word to the instrument, and the
// log stream is closed.
__attribute__((destructor)) void unload_library() {
    close_port();
    // A port left open under another number would stay held by a process
    // that no longer has the code to use it.
    for (PortHandle& port : portHandles) {
        if (port.valid()) port_close(port);
    }
    log_shutdown();
}

}  // namespace
