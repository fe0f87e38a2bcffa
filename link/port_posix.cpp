// POSIX backend of port.h: termios ports, CLOCK_MONOTONIC, nanosleep.
//
// System calls are the main cost of a byte on a serial line, so a port
// reads what is waiting in one read() into a buffer of its own and serves
// later bytes from there; a status request is that one read(). The buffered
// bytes count as received, waiting bytes in every count the port reports.
// Two facts are learnt rather than asked again: a port without line-error
// counters (a pseudo-terminal) never gets them, and a transmit queue found
// empty stays empty until the next write.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "deadline.h"
#include "marked_input.h"
#include "port.h"

namespace q417 {

namespace {

// The kernel's line-discipline buffer: what a tty can hold unread.
constexpr uint32_t kTtyReceiveBuffer = 4096;
constexpr uint32_t kTtyTransmitBuffer = 4096;
// Bytes taken from the kernel ahead of their reader.
constexpr size_t kReadAhead = 4096;
// A kernel queue found empty this recently, with no wait since, is taken to
// be empty still: asking again in the same breath (a status request and the
// read after it) would only repeat the answer. Short, so that a port that
// hangs up is seen as gone at the next call.
constexpr int64_t kFreshUs = 100;

int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

struct PortImpl {
    int fd = -1;
    bool haveSavedTermios = false;
    termios savedTermios{};  // restored at close: leave the port as found
    // Line-error counters at the previous status request, so each request
    // reports (and thereby clears) only what happened since.
    bool haveCounters = false;
    uint32_t lastOverrun = 0, lastFrame = 0, lastParity = 0, lastBrk = 0;
    bool gone = false;           // a hang-up or a failed transfer was seen
    bool outQueueEmpty = false;  // found empty, and nothing written since
    // Bytes read from the kernel and not yet delivered: [inStart, inEnd),
    // each marked when it was received with a line error.
    uint8_t in[kReadAhead] = {};
    bool bad[kReadAhead] = {};
    size_t inStart = 0, inEnd = 0;
    // The line discipline marks line errors in the stream (PARMRK).
    bool marking = false;
    MarkedInput marks;
    bool kernelEmpty = false;  // the latest read left nothing in the kernel
    int64_t emptyAtUs = 0;     // when it did
};

namespace {

void set_err(int* err, int value) {
    if (err != nullptr) *err = value;
}

speed_t speed_for(long baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 4800:
            return B4800;
        case 2400:
            return B2400;
        case 1200:
            return B1200;
        case 600:
            return B600;
        case 300:
            return B300;
        default:
            return B0;
    }
}

// The errors that say the device has left.
bool means_gone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF || error == EPIPE;
}

size_t buffered(const PortImpl& p) {
    return p.inEnd - p.inStart;
}

// Takes what the kernel holds into the buffer, in one read(). False when
// the read failed or found the port hung up; *err is then set.
bool fill(PortImpl& p, int* err) {
    if (p.gone) {
        set_err(err, EIO);
        return false;
    }
    if (p.inStart == p.inEnd) {
        p.inStart = p.inEnd = 0;
    } else if (p.inStart > 0 && p.inEnd == kReadAhead) {
        std::memmove(p.in, p.in + p.inStart, buffered(p));
        std::memmove(p.bad, p.bad + p.inStart, buffered(p));
        p.inEnd -= p.inStart;
        p.inStart = 0;
    }
    const size_t room = kReadAhead - p.inEnd;
    if (room == 0) {
        p.kernelEmpty = false;
        return true;
    }
    if (p.kernelEmpty && now_us() - p.emptyAtUs < kFreshUs) return true;
    const ssize_t n = read(p.fd, p.in + p.inEnd, room);
    if (n > 0) {
        if (p.marking) {
            p.inEnd += p.marks.decode(p.in + p.inEnd, static_cast<size_t>(n), p.in + p.inEnd,
                                      p.bad + p.inEnd);
        } else {
            std::memset(p.bad + p.inEnd, 0, static_cast<size_t>(n));
            p.inEnd += static_cast<size_t>(n);
        }
        p.kernelEmpty = static_cast<size_t>(n) < room;
        if (p.kernelEmpty) p.emptyAtUs = now_us();
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        p.kernelEmpty = errno != EINTR;
        if (p.kernelEmpty) p.emptyAtUs = now_us();
        return true;
    }
    // A read of 0 bytes from a tty in this mode means it hung up.
    const int error = n == 0 ? EIO : errno;
    if (means_gone(error)) p.gone = true;
    set_err(err, error);
    return false;
}

bool wait_for(PortHandle& port, short events, int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    if (!port.valid() || port.impl->gone) {
        sleep_ms(timeoutMs);
        return false;
    }
    PortImpl& p = *port.impl;
    if ((events & POLLIN) != 0 && buffered(p) != 0) return true;
    pollfd pfd{p.fd, events, 0};
    const int rc = poll(&pfd, 1, timeoutMs);
    // A wait for data that timed out has just found the kernel's queue
    // empty (and the port there); otherwise the next read asks again.
    p.kernelEmpty = rc == 0 && (events & POLLIN) != 0;
    if (p.kernelEmpty) p.emptyAtUs = now_us();
    if (rc > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) p.gone = true;
    return rc > 0;
}

void read_counters(const serial_icounter_struct& c, uint32_t* overrun, uint32_t* frame,
                   uint32_t* parity, uint32_t* brk) {
    *overrun = static_cast<uint32_t>(c.overrun + c.buf_overrun);
    *frame = static_cast<uint32_t>(c.frame);
    *parity = static_cast<uint32_t>(c.parity);
    *brk = static_cast<uint32_t>(c.brk);
}

}  // namespace

bool port_open(PortHandle& port, const char* path, int* err) {
    port = PortHandle{};
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        set_err(err, errno);
        return false;
    }
    if (!isatty(fd)) {
        set_err(err, ENOTTY);
        close(fd);
        return false;
    }
    // TIOCEXCL refuses further opens except by root; the lock covers root.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        set_err(err, EBUSY);
        close(fd);
        return false;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        set_err(err, errno);
        close(fd);
        return false;
    }
    auto* p = new PortImpl;
    p->fd = fd;
    p->haveSavedTermios = tcgetattr(fd, &p->savedTermios) == 0;
    serial_icounter_struct counts{};
    p->haveCounters = ioctl(fd, TIOCGICOUNT, &counts) == 0;
    if (p->haveCounters) {
        read_counters(counts, &p->lastOverrun, &p->lastFrame, &p->lastParity, &p->lastBrk);
    }
    port.impl = p;
    return true;
}

PortConfigure port_configure(PortHandle& port, const char* settings, int* err) {
    // "NAME:speed,parity,data bits,stop bits"; this port takes 8N1 only.
    const char* colon = settings != nullptr ? std::strchr(settings, ':') : nullptr;
    long baud = 0;
    char parity = 0;
    int dataBits = 0, stopBits = 0;
    if (colon == nullptr ||
        std::sscanf(colon + 1, "%ld,%c,%d,%d", &baud, &parity, &dataBits, &stopBits) != 4 ||
        (parity != 'n' && parity != 'N') || dataBits != 8 || stopBits != 1 ||
        speed_for(baud) == B0) {
        set_err(err, EINVAL);
        return PortConfigure::kTextRejected;
    }
    if (!port.valid()) {
        set_err(err, EBADF);
        return PortConfigure::kApplyFailed;
    }
    const int fd = port.impl->fd;
    const speed_t speed = speed_for(baud);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        set_err(err, errno);
        return PortConfigure::kApplyFailed;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // A byte received with a framing or parity error, or a break, arrives
    // marked (0xFF 0x00 and the byte) instead of passing for data; a real
    // 0xFF then arrives doubled.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | IGNBRK | BRKINT | ISTRIP);
    tio.c_iflag |= INPCK | PARMRK;
    // One byte satisfies a read; with O_NONBLOCK an empty queue reads as
    // EAGAIN, so a read of 0 bytes can only mean the port hung up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        set_err(err, errno);
        return PortConfigure::kApplyFailed;
    }
    termios applied{};
    const bool wasMarking = port.impl->marking;
    port.impl->marking = tcgetattr(fd, &applied) == 0 && (applied.c_iflag & PARMRK) != 0;
    if (port.impl->marking != wasMarking) port.impl->marks.reset();
    // DTR on, RTS off. A port without modem-control lines (a pseudo-terminal)
    // answers ENOTTY or EINVAL; that is no reason to refuse it.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    if (ioctl(fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY && errno != EINVAL) {
        set_err(err, errno);
        return PortConfigure::kApplyFailed;
    }
    if (ioctl(fd, TIOCMBIC, &rts) != 0 && errno != ENOTTY && errno != EINVAL) {
        set_err(err, errno);
        return PortConfigure::kApplyFailed;
    }
    // USB adapters otherwise hold short replies for up to 16 ms. Best effort.
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & ASYNC_LOW_LATENCY) == 0) {
        ss.flags |= ASYNC_LOW_LATENCY;
        (void)ioctl(fd, TIOCSSERIAL, &ss);
    }
    return PortConfigure::kApplied;
}

// The kernel driver fixes the queue sizes; this only checks the port.
bool port_set_queue_sizes(PortHandle& port, uint32_t, uint32_t, int* err) {
    if (!port.valid()) {
        set_err(err, EBADF);
        return false;
    }
    return true;
}

// Reads are non-blocking and writes complete by the descriptor's own mode,
// set when it was opened and configured; there is nothing more to apply.
bool port_set_timeouts(PortHandle& port, int* err) {
    if (!port.valid()) {
        set_err(err, EBADF);
        return false;
    }
    return true;
}

bool port_properties(PortHandle& port, PortProperties* props, int* err) {
    int pending = 0;
    if (!port.valid() || ioctl(port.impl->fd, FIONREAD, &pending) != 0) {
        set_err(err, port.valid() ? errno : EBADF);
        return false;
    }
    props->packetLength = 0;
    props->maxTxQueue = kTtyTransmitBuffer;
    props->maxRxQueue = kTtyReceiveBuffer;
    props->settableParams = 0x7F;  // parity, baud, data bits, stop bits, handshake, checks, DCD
    props->currentTxQueue = kTtyTransmitBuffer;
    props->currentRxQueue = kTtyReceiveBuffer;
    return true;
}

bool port_line_settings(PortHandle& port, LineSettings* s) {
    termios tio{};
    if (!port.valid() || tcgetattr(port.impl->fd, &tio) != 0) return false;
    *s = LineSettings{};
    s->fBinary = 1;
    s->fParity = (tio.c_cflag & PARENB) ? 1 : 0;
    s->fOutxCtsFlow = (tio.c_cflag & CRTSCTS) ? 1 : 0;
    s->fOutxDsrFlow = 0;
    s->fDtrControl = 1;  // held on
    s->fDsrSensitivity = 0;
    s->fTXContinueOnXoff = (tio.c_iflag & IXOFF) ? 0 : 1;
    s->fOutX = (tio.c_iflag & IXON) ? 1 : 0;
    s->fInX = (tio.c_iflag & IXOFF) ? 1 : 0;
    s->fErrorChar = 0;
    s->fNull = 0;
    s->fRtsControl = 0;  // held off
    s->fAbortOnError = 0;
    s->stopBits = (tio.c_cflag & CSTOPB) ? 2 : 0;
    return true;
}

void port_close(PortHandle& port) {
    if (!port.valid()) return;
    PortImpl* p = port.impl;
    if (p->haveSavedTermios) (void)tcsetattr(p->fd, TCSANOW, &p->savedTermios);
    // The exclusive flag outlives the descriptor on some ttys (a pty whose
    // other side stays open), so clear it before leaving.
    (void)ioctl(p->fd, TIOCNXCL);
    close(p->fd);
    delete p;
    port = PortHandle{};
}

int port_read_byte(PortHandle& port, uint8_t* byte, int* err) {
    if (!port.valid()) {
        set_err(err, EBADF);
        return -1;
    }
    PortImpl& p = *port.impl;
    if (buffered(p) == 0 && !fill(p, err)) return -1;
    if (buffered(p) == 0) return 0;
    const bool bad = p.bad[p.inStart];
    *byte = p.in[p.inStart++];
    return bad ? 2 : 1;
}

long port_write(PortHandle& port, const uint8_t* data, unsigned long n, int* err) {
    if (!port.valid()) {
        set_err(err, EBADF);
        return -1;
    }
    PortImpl& p = *port.impl;
    if (p.gone) {
        set_err(err, EIO);
        return -1;
    }
    p.outQueueEmpty = false;
    const ssize_t moved = write(p.fd, data, n);
    if (moved >= 0) return static_cast<long>(moved);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    const int error = errno;
    if (means_gone(error)) p.gone = true;
    set_err(err, error);
    return -1;
}

bool port_status(PortHandle& port, PortStatus* status, uint32_t* errorMask, int* err) {
    if (!port.valid()) {
        set_err(err, EBADF);
        return false;
    }
    PortImpl& p = *port.impl;
    // The read tells a hung-up port (0 bytes, or EIO) as well as it fetches.
    if (!fill(p, err)) return false;
    int kernelQueued = 0;
    if (!p.kernelEmpty && ioctl(p.fd, FIONREAD, &kernelQueued) != 0) {
        const int error = errno;
        if (means_gone(error)) p.gone = true;
        set_err(err, error);
        return false;
    }
    int outQueue = 0;
    if (!p.outQueueEmpty) {
        if (ioctl(p.fd, TIOCOUTQ, &outQueue) != 0) {
            const int error = errno;
            if (means_gone(error)) p.gone = true;
            set_err(err, error);
            return false;
        }
        p.outQueueEmpty = outQueue <= 0;
    }
    *status = PortStatus{};
    status->cbInQue = static_cast<uint32_t>(buffered(p)) +
                      (kernelQueued > 0 ? static_cast<uint32_t>(kernelQueued) : 0u);
    // An empty kernel queue may be the one found by an earlier read.
    if (p.kernelEmpty) status->inQueueAgeUs = now_us() - p.emptyAtUs;
    status->cbOutQue = outQueue > 0 ? static_cast<uint32_t>(outQueue) : 0;
    uint32_t mask = 0;
    serial_icounter_struct counts{};
    if (p.haveCounters && ioctl(p.fd, TIOCGICOUNT, &counts) == 0) {
        uint32_t overrun = 0, frame = 0, parity = 0, brk = 0;
        read_counters(counts, &overrun, &frame, &parity, &brk);
        if (overrun != p.lastOverrun) mask |= kPortErrOverrun;
        if (frame != p.lastFrame) mask |= kPortErrFrame;
        if (parity != p.lastParity) mask |= kPortErrParity;
        if (brk != p.lastBrk) mask |= kPortErrBreak;
        p.lastOverrun = overrun;
        p.lastFrame = frame;
        p.lastParity = parity;
        p.lastBrk = brk;
    }
    if (errorMask != nullptr) *errorMask = mask;
    return true;
}

void port_look_afresh(PortHandle& port) {
    if (port.valid()) port.impl->kernelEmpty = false;
}

bool port_purge(PortHandle& port) {
    if (!port.valid() || port.impl->gone) return false;
    PortImpl& p = *port.impl;
    p.inStart = p.inEnd = 0;
    p.kernelEmpty = false;
    p.marks.reset();
    return tcflush(p.fd, TCIOFLUSH) == 0;
}

bool port_marks_line_errors(const PortHandle& port) {
    return port.valid() && port.impl->marking;
}

intptr_t port_system_handle(const PortHandle& port) {
    return port.valid() ? port.impl->fd : -1;
}

bool port_gone(const PortHandle& port) {
    return port.valid() && port.impl->gone;
}

bool port_wait_readable(PortHandle& port, int timeoutMs) {
    return wait_for(port, POLLIN, timeoutMs);
}

bool port_wait_writable(PortHandle& port, int timeoutMs) {
    return wait_for(port, POLLOUT, timeoutMs);
}

bool port_wait_tx_empty(PortHandle& port, int timeoutMs) {
    // The kernel offers no deadline on a drain, so the queue count is
    // checked once a millisecond, sleeping in between.
    const Deadline deadline(timeoutMs);
    for (;;) {
        int outQueue = 0;
        if (!port.valid() || port.impl->gone || ioctl(port.impl->fd, TIOCOUTQ, &outQueue) != 0) {
            return false;
        }
        if (outQueue <= 0) {
            port.impl->outQueueEmpty = true;
            return true;
        }
        if (deadline.expired()) return false;
        sleep_ms(1);
    }
}

bool port_default_path(int index, char* out, size_t outSize, int* err) {
    char local[16];
    std::snprintf(local, sizeof local, "COM%d", index + 1);
    struct stat st {};
    const bool haveLocal = lstat(local, &st) == 0;
    const int n = haveLocal ? std::snprintf(out, outSize, "%s", local)
                            : std::snprintf(out, outSize, "/dev/ttyS%d", index);
    if (n < 0 || static_cast<size_t>(n) >= outSize) {
        set_err(err, ENAMETOOLONG);
        return false;
    }
    return true;
}

int name_too_long_error() {
    return ENAMETOOLONG;
}

void describe_port_path(const char* path, char* out, size_t outSize) {
    if (outSize == 0) return;
    char target[4096];
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        const ssize_t n = readlink(path, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            std::snprintf(out, outSize, "%s -> %s", path, target);
            return;
        }
    }
    std::snprintf(out, outSize, "%s", path);
}

namespace {
// GNU strerror_r returns the text (possibly a static one); the XSI variant
// fills the buffer and returns a status. Either way the result is in `out`.
[[maybe_unused]] const char* pick_text(const char* text, char*) {
    return text;
}
[[maybe_unused]] const char* pick_text(int rc, char* buffer) {
    return rc == 0 ? buffer : nullptr;
}
}  // namespace

void system_error_text(int code, char* out, size_t outSize) {
    if (outSize == 0) return;
    if (code == ENOTTY) {
        // The system's text ("Inappropriate ioctl for device") says nothing
        // to someone who gave a path that is simply not a serial port.
        std::snprintf(out, outSize, "Not a serial device (not a terminal)");
        return;
    }
    char buffer[256] = "";
    const char* text = pick_text(strerror_r(code, buffer, sizeof buffer), buffer);
    if (text == nullptr || text[0] == '\0') {
        std::snprintf(out, outSize, "system error %d", code);
    } else {
        std::snprintf(out, outSize, "%s", text);
    }
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t monotonic_us() {
    return now_us();
}

void sleep_ms(int ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void sleep_us(int64_t us) {
    if (us <= 0) return;
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::FILE* create_log_file(const char* name) {
    // O_NOFOLLOW: a link planted under the log's name is refused rather than
    // followed to truncate its target. O_NONBLOCK: a pipe planted there must
    // not hang the open; anything but a plain file is refused.
    const int fd =
        open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = fdopen(fd, "w+");
    if (file == nullptr) close(fd);
    return file;
}

namespace {

// Runs when the library leaves the process (dlclose of the last handle, or
// exit).
__attribute__((destructor)) void unload_library() {
    link_unload();
}

}  // namespace

}  // namespace q417
