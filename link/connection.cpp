// The port table: which device a port number stands for, and opening and
// configuring that port for a sign-on.
#include <cstdio>
#include <cstring>

#include "link_internal.h"

namespace q417 {

// Indexed by the record's baudCode, so 0 is 9600 and 5 is 300. open_port does no range test of its
// own and needs a code from 0 to 5.
const long baudTable[6] = {9600, 4800, 2400, 1200, 600, 300};

namespace {

constexpr uint32_t kTxQueueSize = 64;

// Does no range test: curPort has to lie in 0 to kPortCount - 1. close_port tests it first, and
// open_port opens a port only once resolve_port_path has accepted the index.
PortHandle& current() {
    return state.portHandles[state.curPort];
}

void log_properties_and_settings() {
    PortProperties props;
    int err = 0;
    if (!port_properties(current(), &props, &err)) {
        log_msg("Could not instantiate COMMPROP struct\n");
        return;
    }
    LineSettings ls;
    port_line_settings(current(), &ls);
    log_msg(
        "\nCOMMPROP struct --\nwPacketLength: %X\ndwMaxTxQueue: %X\ndwMaxRxQueue: "
        "%X\ndwSettableParams: %X\ndwCurrentTxQueue: %X\ndwCurrentRxQueue: "
        "%X\ndcb.fAbortOnError: %X\ndcb.StopBits: %X\n\n",
        props.packetLength, props.maxTxQueue, props.maxRxQueue, props.settableParams,
        props.currentTxQueue, props.currentRxQueue, ls.fAbortOnError, ls.stopBits);
    // Not only logging: the queue size reread here replaces the one open_port stored.
    state.rxQueueSize = static_cast<int32_t>(props.currentRxQueue);
    log_msg(
        "\nDCB struct --\ndcb.fBinary: %X\ndcb.fParity: %X\ndcb.fOutxCtsFlow: "
        "%X\ndcb.fOutxDsrFlow: %X\ndcb.fDtrControl: %X\ndcb.fDsrSensitivity: "
        "%X\ndcb.fTXContinueOnXoff: %X\ndcb.fOutX: %X\ndcb.fInX: %X\ndcb.fErrorChar: "
        "%X\ndcb.fNull: %X\ndcb.fRtsControl: %X\ndcb.fAbortOnError: %X\ndcb.fRtsControl: "
        "%X\n\n",
        ls.fBinary, ls.fParity, ls.fOutxCtsFlow, ls.fOutxDsrFlow, ls.fDtrControl,
        ls.fDsrSensitivity, ls.fTXContinueOnXoff, ls.fOutX, ls.fInX, ls.fErrorChar, ls.fNull,
        ls.fRtsControl, ls.fAbortOnError, ls.fRtsControl);
}

}  // namespace

bool resolve_port_path(int index, char* out, unsigned long outSize, int* err) {
    if (outSize == 0) return false;
    out[0] = '\0';
    if (index < 0 || index >= kPortCount) return false;
    const char* registered = state.registeredDevice[index];
    // A path that does not fit is refused, never cut short to name another.
    const size_t length = state.registeredTooLong[index] ? outSize : std::strlen(registered);
    // An overlong path is stored as an empty slot, so its flag is tested too; otherwise it would
    // pass for unregistered and the default device would be opened instead.
    if (length == 0 && !state.registeredTooLong[index]) {
        return port_default_path(index, out, outSize, err);
    }
    if (length >= outSize) {
        if (err != nullptr) *err = name_too_long_error();
        return false;
    }
    std::memcpy(out, registered, length + 1);
    return true;
}

int open_port() {
    const DeviceParams& r = *state.rec;
    // curPort moves first because close_port and current() work on it.
    state.curPort = r.comPort;
    close_port();
    forget_arrivals();
    delivery_forget();
    // Stays 0 until the settings are applied, so a failed open or configure leaves no rate from an
    // earlier sign-on.
    state.lineBaud = 0;

    char name[16];
    std::snprintf(name, sizeof name, "COM%d", r.comPort + 1);
    char path[kDevicePathSize];
    int err = 0;
    // port_open is tried only when a path was found. If path is still empty, the failure is noted
    // under the COM name, COM1 for comPort 0.
    if (!resolve_port_path(state.curPort, path, sizeof path, &err) ||
        !port_open(current(), path, &err)) {
        log_msg("COM: %d not opened\n error code: %d", r.comPort + 1, err);
        note_failure("open", path[0] != '\0' ? path : name, err);
        return 1;
    }
    log_msg("COM opened\n");

    // The settings text the port is configured from, e.g. "COM1:9600,n,8,1".
    char settings[48];
    std::snprintf(settings, sizeof settings, "%s:%ld,n,8,1", name, baudTable[r.baudCode]);
    switch (port_configure(current(), settings, &err)) {
        case PortConfigure::kApplied:
            state.lineBaud = baudTable[r.baudCode];
            break;
        case PortConfigure::kTextRejected:
            note_failure("configure", path, err);
            close_port();
            return 1;
        case PortConfigure::kApplyFailed:
            log_msg("SetCommState - last Error: %d\n", err);
            note_failure("configure", path, err);
            close_port();
            return 1;
    }
    // A refused queue size does not end the sign-on. The size the port really has is read back
    // next, and the requested one stands in when that fails.
    if (!port_set_queue_sizes(current(), static_cast<uint32_t>(r.inQueueSize), kTxQueueSize,
                              &err)) {
        log_msg("SetCommState - last Error: %d\n", err);
    }
    PortProperties props;
    state.rxQueueSize = port_properties(current(), &props, &err)
                            ? static_cast<int32_t>(props.currentRxQueue)
                            : r.inQueueSize;
    if (!port_set_timeouts(current(), &err)) {
        close_port();
        return 1;
    }
    if (log_on()) log_properties_and_settings();
    return 0;
}

void close_port() {
    if (state.curPort < 0 || state.curPort >= kPortCount) return;
    port_close(current());
}

}  // namespace q417

using namespace q417;

// Copies path into the port's slot, so the caller's string may go afterwards. A null or empty path
// removes the binding.
extern "C" Q417_API int16_t Q417_CALL SetPortDevice(int16_t portIndex, const char* path) {
    if (portIndex < 0 || portIndex >= kPortCount) return 1;
    char* slot = state.registeredDevice[portIndex];
    const size_t length = path != nullptr ? std::strlen(path) : 0;
    // An overlong path is only remembered here and refused later by resolve_port_path; this call
    // still returns 0. A length equal to kDevicePathSize is already too long, as the terminating
    // zero needs a place.
    state.registeredTooLong[portIndex] = length >= kDevicePathSize;
    if (state.registeredTooLong[portIndex]) {
        slot[0] = '\0';
    } else {
        std::memcpy(slot, path != nullptr ? path : "", length + 1);
    }
    return 0;
}

extern "C" Q417_API int16_t Q417_CALL GetPortHandle(intptr_t* handle) {
    if (handle == nullptr) return 1;
    *handle = -1;
    // The handle already holds -1 here, so the caller gets a defined value even when no port is
    // selected.
    if (state.curPort < 0 || state.curPort >= kPortCount) return 1;
    *handle = port_system_handle(current());
    return *handle == -1 ? 1 : 0;
}
