// The operating-system side of the serial link. This is the whole interface
// the protocol code needs from a port; port_posix.cpp implements it with
// termios. Every function reports failure through its result and, where a
// system error code exists, through *err (an errno value).
#pragma once

#include <termios.h>

#include <cstdint>

namespace q417 {

struct PortHandle {
    int fd = -1;
    bool haveSavedTermios = false;
    termios savedTermios{};  // restored at close: leave the port as found
    // Line-error counters at the previous status request, so each request
    // reports (and thereby clears) only what happened since.
    uint32_t lastOverrun = 0, lastFrame = 0, lastParity = 0, lastBrk = 0;
    bool valid() const { return fd >= 0; }
};

// Snapshot of the port's hold conditions and queue counts.
struct PortStatus {
    bool ctsHold = false, dsrHold = false, rlsdHold = false, xoffHold = false;
    bool xoffSent = false, eof = false, txim = false;
    uint32_t cbInQue = 0;
    uint32_t cbOutQue = 0;
};

// Error-mask bits, numbered as the instrument's host software always has.
enum : uint32_t {
    kPortErrRxOver = 0x0001,
    kPortErrOverrun = 0x0002,
    kPortErrParity = 0x0004,
    kPortErrFrame = 0x0008,
    kPortErrBreak = 0x0010,
};

struct PortProperties {
    uint32_t packetLength = 0;
    uint32_t maxTxQueue = 0;
    uint32_t maxRxQueue = 0;
    uint32_t settableParams = 0;
    uint32_t currentTxQueue = 0;
    uint32_t currentRxQueue = 0;
};

// The applied line settings, as named bits of a classic serial setup block.
struct LineSettings {
    uint32_t fBinary = 1, fParity = 0, fOutxCtsFlow = 0, fOutxDsrFlow = 0;
    uint32_t fDtrControl = 0, fDsrSensitivity = 0, fTXContinueOnXoff = 0;
    uint32_t fOutX = 0, fInX = 0, fErrorChar = 0, fNull = 0;
    uint32_t fRtsControl = 0, fAbortOnError = 0;
    uint32_t stopBits = 0;  // 0 = one stop bit
};

// Opens an existing device for exclusive read/write, non-blocking. A second
// open of the same device (by anyone, root included) fails with EBUSY.
bool port_open(PortHandle& port, const char* path, int* err);

// Applies raw 8N1 at `baud`, no flow control, DTR on, RTS off (a port
// without modem lines is fine), and asks a USB adapter for low latency.
bool port_configure(PortHandle& port, long baud, int* err);

// Queue sizes are fixed by the kernel driver; this only checks the port.
bool port_set_queue_sizes(PortHandle& port, uint32_t rx, uint32_t tx, int* err);

bool port_properties(PortHandle& port, PortProperties* props, int* err);
bool port_line_settings(PortHandle& port, LineSettings* settings);

// Restores the saved settings and closes; the handle becomes invalid.
void port_close(PortHandle& port);

// Reads at most one byte. 1: a byte was read; 0: none waiting; -1: the read
// failed or the port has gone away (hang-up).
int port_read_byte(PortHandle& port, uint8_t* byte, int* err);

// Writes up to n bytes without blocking; returns the count moved, or -1.
long port_write(PortHandle& port, const uint8_t* data, unsigned long n, int* err);

// Queue counts, hold flags and the error mask (cleared by asking).
bool port_status(PortHandle& port, PortStatus* status, uint32_t* errorMask, int* err);

// Discards both queues.
bool port_purge(PortHandle& port);

// Blocks in the kernel until the port is readable (or writable), hangs up,
// or timeoutMs passes. Returns true when woken by the port. An invalid port
// just sleeps for the time.
bool port_wait_readable(PortHandle& port, int timeoutMs);
bool port_wait_writable(PortHandle& port, int timeoutMs);

// A plain sleep, for pure delays and for waits on a port that has gone.
void port_sleep_ms(int ms);

}  // namespace q417
