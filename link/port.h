// The operating-system side of the library: a serial port, a millisecond
// clock, sleeping, the log file and the names ports are found by. This is
// the whole interface the protocol code needs from a platform. Each backend
// implements all of it in one unit: port_posix.cpp (termios), port_win32.cpp
// (the Win32 communications services), and a memory backend for tests that
// serves scripted bytes on a virtual clock.
//
// Contracts shared by every function below:
// - A PortHandle is opaque: only its backend looks inside. An invalid
//   handle makes every port function fail (or, for the waits, sleep out
//   their time) without touching anything.
// - Failures are reported through the result and, where the system has an
//   error code for them, through *err (errno on POSIX, GetLastError() on
//   Windows); err may be null.
// - Nothing blocks beyond the time it is given: reads and writes return at
//   once with what they could move, waits sleep in the kernel until the port
//   is ready or the time is up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace q417 {

struct PortImpl;  // each backend's own

struct PortHandle {
    PortImpl* impl = nullptr;
    bool valid() const { return impl != nullptr; }
};

// Snapshot of the port's hold conditions and queue counts.
struct PortStatus {
    bool ctsHold = false, dsrHold = false, rlsdHold = false, xoffHold = false;
    bool xoffSent = false, eof = false, txim = false;
    uint32_t cbInQue = 0;
    uint32_t cbOutQue = 0;
    // How old the receive-queue count is: a port may answer from a look it
    // took this many microseconds ago instead of asking the system again.
    int64_t inQueueAgeUs = 0;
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

// ---- the port ----

// Opens an existing device for exclusive read and write. A second open of
// the same device (by anyone) fails; *err is then the system's "busy" code.
bool port_open(PortHandle& port, const char* path, int* err);

// Builds line settings from a settings text, e.g. "COM1:9600,n,8,1" (the
// port name, a colon, speed, parity, data bits, stop bits), and applies them
// with no flow control, DTR on and RTS off. A port without modem lines is
// accepted.
enum class PortConfigure { kApplied, kTextRejected, kApplyFailed };
PortConfigure port_configure(PortHandle& port, const char* settings, int* err);

// Asks for receive and transmit queues of these sizes (where the system has
// no such request, only checks the port).
bool port_set_queue_sizes(PortHandle& port, uint32_t rx, uint32_t tx, int* err);

// Makes reads return at once with what is waiting and writes complete.
bool port_set_timeouts(PortHandle& port, int* err);

bool port_properties(PortHandle& port, PortProperties* props, int* err);
bool port_line_settings(PortHandle& port, LineSettings* settings);

// Leaves the port as it was found and closes it; the handle becomes invalid.
void port_close(PortHandle& port);

// Reads at most one byte. 1: a byte was read; 2: a byte was read that the
// port received with a line error (a framing or parity error, or a break;
// *byte is whatever the receiver caught); 0: none waiting; -1: the read
// failed or the port has gone away.
int port_read_byte(PortHandle& port, uint8_t* byte, int* err);

// True when the port marks each byte it received with a line error itself
// (port_read_byte's 2). Otherwise a line error shows only in the error mask
// of port_status, for whatever arrived since the request before it.
bool port_marks_line_errors(const PortHandle& port);

// Writes up to n bytes without blocking; returns the count moved, or -1.
long port_write(PortHandle& port, const uint8_t* data, unsigned long n, int* err);

// Queue counts, hold flags and the error mask (cleared by asking). A port
// may answer from a look it took a moment ago (PortStatus::inQueueAgeUs).
bool port_status(PortHandle& port, PortStatus* status, uint32_t* errorMask, int* err);
// The next status request asks the system itself, whatever a look a moment
// ago found: a host's question about the port begins, and a port that has
// gone since must show as gone.
void port_look_afresh(PortHandle& port);

// Discards both queues.
bool port_purge(PortHandle& port);

// The system's own handle of the open port (a file descriptor; a HANDLE
// on Windows), for a host that waits on it; -1 when the handle is invalid
// or the backend has none.
intptr_t port_system_handle(const PortHandle& port);

// True once the port has reported that it is gone (a hang-up, an adapter
// pulled out): from then on nothing can be sent or received on it.
bool port_gone(const PortHandle& port);

// Sleep in the kernel until the port is readable (or writable), has gone,
// or timeoutMs passes. True when woken by the port. An invalid port just
// sleeps for the time.
bool port_wait_readable(PortHandle& port, int timeoutMs);
bool port_wait_writable(PortHandle& port, int timeoutMs);

// Waits up to timeoutMs for the transmit queue to empty. False when it did
// not, or the port stopped answering.
bool port_wait_tx_empty(PortHandle& port, int timeoutMs);

// ---- names ----

// The device a port index stands for when the host registered no path of
// its own: "COM<n+1>" where such an entry exists in the current directory,
// else the system's n-th serial port. False (with *err the system's "name
// too long") when it does not fit in outSize.
bool port_default_path(int index, char* out, size_t outSize, int* err);

// The system's error code for a name longer than the system takes.
int name_too_long_error();

// How a user would recognise a port path: "COM1 -> /dev/ttyUSB0" for a
// link, the path itself otherwise. The device is not opened.
void describe_port_path(const char* path, char* out, size_t outSize);

// ---- errors ----

// The system's text for one of its error codes, as a user should read it.
void system_error_text(int code, char* out, size_t outSize);

// ---- time ----

// Milliseconds on a monotonic clock (never jumps with wall time).
int64_t monotonic_ms();
// The same clock in microseconds, for telling how bytes arrive.
int64_t monotonic_us();

// A plain sleep in the kernel.
void sleep_ms(int ms);
// The same to the microsecond where the system sleeps that finely (to the
// millisecond above it elsewhere).
void sleep_us(int64_t us);

// ---- files ----

// Creates or empties the regular file `name` for reading and writing, as
// the log. Refuses anything that is not a plain file (a link, a pipe, a
// device), keeps the descriptor out of child processes, and never makes
// the file writable by others. Null when refused or failed.
std::FILE* create_log_file(const char* name);

// ---- implemented by the core, called by each backend ----

// The library leaves the process: ports and the log are released without a
// word to the instrument.
void link_unload();

}  // namespace q417
