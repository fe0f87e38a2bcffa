// The library's only path to the instrument: the port table, opening a port
// for sign-on, and the byte/packet primitives every operation uses. Waits
// block in poll() on the port for the time left before their deadline.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "link_internal.h"

namespace q417 {

const long baudTable[6] = {9600, 4800, 2400, 1200, 600, 300};
PortHandle portHandles[kPortCount];
int curPort = 0;
uint8_t cbuf[kCbufSize];
uint8_t rxChecksum = 0;
PortStatus portStat;
uint32_t portErrors = 0;
int32_t rxQueueSize = 0;
int32_t waitReceived = 0;

namespace {

constexpr int kSendDeadlineMs = 3000;
constexpr uint32_t kTxQueueSize = 64;

std::string registeredDevice[kPortCount];

PortHandle& current() {
    return portHandles[curPort];
}

// Milliseconds truncated toward zero; anything not positive is no time.
int64_t whole_ms(float milliseconds) {
    if (!(milliseconds > 0.0f)) return 0;
    if (milliseconds > 2.0e9f) return 2000000000;
    return static_cast<int64_t>(milliseconds);
}

int remaining_ms(int64_t deadline) {
    const int64_t left = deadline - monotonic_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Frame make_frame(int first, int second) {
    const auto a = static_cast<uint8_t>(first & 0xFF);
    const auto b = static_cast<uint8_t>(second & 0xFF);
    return Frame{{a, b, static_cast<uint8_t>((a + b) & 0xFF)}};
}

const char* resolve_port_path(int index, char* out, unsigned long outSize) {
    if (outSize == 0) return out;
    out[0] = '\0';
    if (index < 0 || index >= kPortCount) return out;
    if (!registeredDevice[index].empty()) {
        std::snprintf(out, outSize, "%s", registeredDevice[index].c_str());
        return out;
    }
    int err = 0;
    if (!port_default_path(index, out, outSize, &err)) out[0] = '\0';
    return out;
}

int open_port() {
    const DeviceParams& r = *g_rec;
    curPort = r.comPort;
    close_port();

    char name[16];
    std::snprintf(name, sizeof name, "COM%d", r.comPort + 1);
    char path[4096];
    resolve_port_path(curPort, path, sizeof path);

    int err = 0;
    if (!port_open(current(), path, &err)) {
        log_msg("COM: %d not opened\n error code: %d", r.comPort + 1, err);
        return 1;
    }
    log_msg("COM opened\n");

    // The settings text the port is configured from, e.g. "COM1:9600,n,8,1".
    char settings[48];
    std::snprintf(settings, sizeof settings, "%s:%ld,n,8,1", name, baudTable[r.baudCode]);
    long baud = 0;
    char parity = 0;
    int dataBits = 0, stopBits = 0;
    const char* colon = std::strchr(settings, ':');
    if (colon == nullptr ||
        std::sscanf(colon + 1, "%ld,%c,%d,%d", &baud, &parity, &dataBits, &stopBits) != 4 ||
        parity != 'n' || dataBits != 8 || stopBits != 1) {
        close_port();
        return 1;
    }
    if (!port_configure(current(), baud, &err)) {
        log_msg("SetCommState - last Error: %d\n", err);
        close_port();
        return 1;
    }
    if (!port_set_queue_sizes(current(), static_cast<uint32_t>(r.inQueueSize), kTxQueueSize,
                              &err)) {
        log_msg("SetCommState - last Error: %d\n", err);
    }
    PortProperties props;
    rxQueueSize = port_properties(current(), &props, &err)
                      ? static_cast<int32_t>(props.currentRxQueue)
                      : r.inQueueSize;
    // Reads return at once with what is waiting, and writes complete.
    if (!port_set_timeouts(current(), &err)) {
        close_port();
        return 1;
    }

    if (log_on()) {
        if (!port_properties(current(), &props, &err)) {
            log_msg("Could not instantiate COMMPROP struct\n");
        } else {
            LineSettings ls;
            port_line_settings(current(), &ls);
            log_msg(
                "\nCOMMPROP struct --\nwPacketLength: %X\ndwMaxTxQueue: %X\ndwMaxRxQueue: "
                "%X\ndwSettableParams: %X\ndwCurrentTxQueue: %X\ndwCurrentRxQueue: "
                "%X\ndcb.fAbortOnError: %X\ndcb.StopBits: %X\n\n",
                props.packetLength, props.maxTxQueue, props.maxRxQueue, props.settableParams,
                props.currentTxQueue, props.currentRxQueue, ls.fAbortOnError, ls.stopBits);
            rxQueueSize = static_cast<int32_t>(props.currentRxQueue);
            log_msg(
                "\nDCB struct --\ndcb.fBinary: %X\ndcb.fParity: %X\ndcb.fOutxCtsFlow: "
                "%X\ndcb.fOutxDsrFlow: %X\ndcb.fDtrControl: %X\ndcb.fDsrSensitivity: "
                "%X\ndcb.fTXContinueOnXoff: %X\ndcb.fOutX: %X\ndcb.fInX: %X\ndcb.fErrorChar: "
                "%X\ndcb.fNull: %X\ndcb.fRtsControl: %X\ndcb.fAbortOnError: %X\ndcb.fRtsControl: "
                "%X\n\n",
                ls.fBinary, ls.fParity, ls.fOutxCtsFlow, ls.fOutxDsrFlow, ls.fDtrControl,
                ls.fDsrSensitivity, ls.fTXContinueOnXoff, ls.fOutX, ls.fInX, ls.fErrorChar,
                ls.fNull, ls.fRtsControl, ls.fAbortOnError, ls.fRtsControl);
        }
    }
    return 0;
}

void close_port() {
    if (curPort < 0 || curPort >= kPortCount) return;
    port_close(current());
}

bool poll_port() {
    int err = 0;
    PortStatus status;
    uint32_t mask = 0;
    if (!port_status(current(), &status, &mask, &err)) {
        log_msg("ClearCommError((...) failed. ErrVal: %d \n", err);
        return false;
    }
    portStat = status;
    portErrors = mask;
    if (mask != 0) log_msg(" COM-err: %X ", mask);
    return true;
}

int read_byte(uint8_t* byte) {
    poll_port();
    int err = 0;
    const int rc = port_read_byte(current(), byte, &err);
    if (rc < 0) return 2;
    if (rc == 0) return 1;
    rxChecksum = static_cast<uint8_t>(rxChecksum + *byte);
    return 0;
}

int wait_char(int32_t count, float milliseconds) {
    const int64_t deadline = monotonic_ms() + whole_ms(milliseconds);
    log_msg("in wait_char(...), milliseconds: %lf\n", static_cast<double>(milliseconds));
    // Replies never exceed the reply buffer; a larger request collects what fits.
    const int32_t wanted = count < kCbufSize ? count : kCbufSize;
    int32_t& received = waitReceived;
    received = 0;
    double recTries = 0.0;
    while (monotonic_ms() < deadline) {
        if (wanted <= 0) return 0;
        const int rc = read_byte(&cbuf[received]);
        if (rc == 0) {
            ++received;
            if (received >= wanted) return 0;
            recTries += 1.0;
            continue;
        }
        recTries += 1.0;
        if (rc == 1) {
            port_wait_readable(current(), remaining_ms(deadline));
        } else {
            // The port has failed: nothing can arrive, so sleep out the wait.
            sleep_ms(remaining_ms(deadline));
        }
    }
    log_msg("in wait_char(...) TimedOut, RecTries: %lf\n", recTries);
    log_msg("in wait_char(...) received: %d, cbuf[0]: %X\n", received, cbuf[0]);
    return 1;
}

int send_packet(int first, int second) {
    poll_port();
    const Frame frame = make_frame(first, second);
    const int64_t deadline = monotonic_ms() + kSendDeadlineMs;
    unsigned long sent = 0;
    while (monotonic_ms() < deadline) {
        int err = 0;
        const long moved = port_write(current(), frame.b + sent, sizeof frame.b - sent, &err);
        if (moved > 0) {
            // The rest of a partly taken frame follows it, so the instrument
            // never sees a frame's first bytes twice.
            sent += static_cast<unsigned long>(moved);
            if (sent == sizeof frame.b) return 0;
        } else if (moved == 0) {
            port_wait_writable(current(), remaining_ms(deadline));
        } else {
            sleep_ms(remaining_ms(deadline));
        }
    }
    log_msg("in send_packet(...), failed to send 3 bytes\n");
    return 1;
}

int send_byte(int value) {
    poll_port();
    const PortStatus before = portStat;
    double writeTries = 0.0;
    const auto byte = static_cast<uint8_t>(value & 0xFF);
    const int64_t deadline = monotonic_ms() + kSendDeadlineMs;
    bool moved = false;
    while (monotonic_ms() < deadline) {
        int err = 0;
        const long n = port_write(current(), &byte, 1, &err);
        if (n == 1) {
            moved = true;
            break;
        }
        writeTries += 1.0;
        if (n == 0) {
            port_wait_writable(current(), remaining_ms(deadline));
        } else {
            sleep_ms(remaining_ms(deadline));
        }
    }
    if (log_on()) {
        if (before.ctsHold) log_msg("got fCtsHold\n");
        if (before.dsrHold) log_msg("got fDsrHold\n");
        if (before.rlsdHold) log_msg("got fCfRlsdHoldtsHold\n");
        if (before.xoffHold) log_msg("got fXoffHold\n");
        if (before.xoffSent) log_msg("got fXoffSent\n");
        if (before.eof) log_msg("got fEof\n");
        if (before.txim) log_msg("got fTxim\n");
        if (before.cbInQue != 0) log_msg("got cbInQue\n");
        if (before.cbOutQue != 0) log_msg("got cbOutQue\n");
    }
    if (log_trace_on()) {
        poll_port();
        log_msg("portStat.cbOutQue: %u, portStat.fTxim: %u\n", portStat.cbOutQue,
                portStat.txim ? 1u : 0u);
    }
    if (moved) return 0;
    poll_port();
    log_msg("in send_byte(...), WriteTries: %lf, portStat.cbOutQue: %u, portStat.fTxim: %u\n",
            writeTries, portStat.cbOutQue, portStat.txim ? 1u : 0u);
    return 1;
}

void delay_ms(float milliseconds) {
    const int64_t deadline = monotonic_ms() + whole_ms(milliseconds);
    for (int left = remaining_ms(deadline); left > 0; left = remaining_ms(deadline)) {
        sleep_ms(left);
    }
}

void purge_port() {
    port_purge(current());
}

}  // namespace q417

using namespace q417;

extern "C" Q417_API int16_t SetPortDevice(int16_t portIndex, const char* path) {
    if (portIndex < 0 || portIndex >= kPortCount) return 1;
    registeredDevice[portIndex] = (path != nullptr) ? path : "";
    return 0;
}
