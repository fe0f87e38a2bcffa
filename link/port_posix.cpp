// POSIX backend of port.h: termios ports, CLOCK_MONOTONIC, nanosleep.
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

#include "port.h"

namespace q417 {

struct PortImpl {
    int fd = -1;
    bool haveSavedTermios = false;
    termios savedTermios{};  // restored at close: leave the port as found
    // Line-error counters at the previous status request, so each request
    // reports (and thereby clears) only what happened since.
    uint32_t lastOverrun = 0, lastFrame = 0, lastParity = 0, lastBrk = 0;
    bool gone = false;  // a hang-up or a failed transfer was seen
};

namespace {

// The kernel's line-discipline buffer: what a tty can hold unread.
constexpr uint32_t kTtyReceiveBuffer = 4096;
constexpr uint32_t kTtyTransmitBuffer = 4096;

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

int fd_of(const PortHandle& port) {
    return port.valid() ? port.impl->fd : -1;
}

// Marks the port gone when an error says the device has left.
void note_failure(PortHandle& port, int error) {
    if (error == EIO || error == ENXIO || error == ENODEV || error == EBADF || error == EPIPE) {
        port.impl->gone = true;
    }
}

bool wait_for(PortHandle& port, short events, int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    if (!port.valid() || port.impl->gone) {
        sleep_ms(timeoutMs);
        return false;
    }
    pollfd pfd{port.impl->fd, events, 0};
    const int rc = poll(&pfd, 1, timeoutMs);
    if (rc > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) port.impl->gone = true;
    return rc > 0;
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
    auto* impl = new PortImpl;
    impl->fd = fd;
    impl->haveSavedTermios = tcgetattr(fd, &impl->savedTermios) == 0;
    serial_icounter_struct counts{};
    if (ioctl(fd, TIOCGICOUNT, &counts) == 0) {
        impl->lastOverrun = static_cast<uint32_t>(counts.overrun + counts.buf_overrun);
        impl->lastFrame = static_cast<uint32_t>(counts.frame);
        impl->lastParity = static_cast<uint32_t>(counts.parity);
        impl->lastBrk = static_cast<uint32_t>(counts.brk);
    }
    port.impl = impl;
    return true;
}

bool port_configure(PortHandle& port, long baud, int* err) {
    const speed_t speed = speed_for(baud);
    const int fd = fd_of(port);
    if (fd < 0 || speed == B0) {
        set_err(err, EINVAL);
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        set_err(err, errno);
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // One byte satisfies a read; with O_NONBLOCK an empty queue reads as
    // EAGAIN, so a read of 0 bytes can only mean the port hung up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        set_err(err, errno);
        return false;
    }
    // DTR on, RTS off. A port without modem-control lines (a pseudo-terminal)
    // answers ENOTTY or EINVAL; that is no reason to refuse it.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    if (ioctl(fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY && errno != EINVAL) {
        set_err(err, errno);
        return false;
    }
    if (ioctl(fd, TIOCMBIC, &rts) != 0 && errno != ENOTTY && errno != EINVAL) {
        set_err(err, errno);
        return false;
    }
    // USB adapters otherwise hold short replies for up to 16 ms. Best effort.
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & ASYNC_LOW_LATENCY) == 0) {
        ss.flags |= ASYNC_LOW_LATENCY;
        (void)ioctl(fd, TIOCSSERIAL, &ss);
    }
    return true;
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
    const int fd = fd_of(port);
    if (fd < 0 || ioctl(fd, FIONREAD, &pending) != 0) {
        set_err(err, fd >= 0 ? errno : EBADF);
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
    const int fd = fd_of(port);
    if (fd < 0 || tcgetattr(fd, &tio) != 0) return false;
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
    PortImpl* impl = port.impl;
    if (impl->haveSavedTermios) (void)tcsetattr(impl->fd, TCSANOW, &impl->savedTermios);
    // The exclusive flag outlives the descriptor on some ttys (a pty whose
    // other side stays open), so clear it before leaving.
    (void)ioctl(impl->fd, TIOCNXCL);
    close(impl->fd);
    delete impl;
    port = PortHandle{};
}

int port_read_byte(PortHandle& port, uint8_t* byte, int* err) {
    if (!port.valid()) {
        set_err(err, EBADF);
        return -1;
    }
    if (port.impl->gone) {
        set_err(err, EIO);
        return -1;
    }
    const ssize_t n = read(port.impl->fd, byte, 1);
    if (n == 1) return 1;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    const int error = n == 0 ? EIO : errno;
    note_failure(port, error);
    set_err(err, error);
    return -1;
}

long port_write(PortHandle& port, const uint8_t* data, unsigned long n, int* err) {
    if (!port.valid()) {
        set_err(err, EBADF);
        return -1;
    }
    if (port.impl->gone) {
        set_err(err, EIO);
        return -1;
    }
    const ssize_t moved = write(port.impl->fd, data, n);
    if (moved >= 0) return static_cast<long>(moved);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    const int error = errno;
    note_failure(port, error);
    set_err(err, error);
    return -1;
}

bool port_status(PortHandle& port, PortStatus* status, uint32_t* errorMask, int* err) {
    if (!port.valid()) {
        set_err(err, EBADF);
        return false;
    }
    PortImpl& impl = *port.impl;
    if (impl.gone) {
        set_err(err, EIO);
        return false;
    }
    int inQueue = 0;
    int outQueue = 0;
    if (ioctl(impl.fd, FIONREAD, &inQueue) != 0 || ioctl(impl.fd, TIOCOUTQ, &outQueue) != 0) {
        const int error = errno;
        note_failure(port, error);
        set_err(err, error);
        return false;
    }
    // A hung-up port may still answer the queue requests on some drivers.
    pollfd pfd{impl.fd, 0, 0};
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        impl.gone = true;
        set_err(err, EIO);
        return false;
    }
    *status = PortStatus{};
    status->cbInQue = inQueue > 0 ? static_cast<uint32_t>(inQueue) : 0;
    status->cbOutQue = outQueue > 0 ? static_cast<uint32_t>(outQueue) : 0;
    uint32_t mask = 0;
    serial_icounter_struct counts{};
    if (ioctl(impl.fd, TIOCGICOUNT, &counts) == 0) {
        const auto overrun = static_cast<uint32_t>(counts.overrun + counts.buf_overrun);
        const auto frame = static_cast<uint32_t>(counts.frame);
        const auto parity = static_cast<uint32_t>(counts.parity);
        const auto brk = static_cast<uint32_t>(counts.brk);
        if (overrun != impl.lastOverrun) mask |= kPortErrOverrun;
        if (frame != impl.lastFrame) mask |= kPortErrFrame;
        if (parity != impl.lastParity) mask |= kPortErrParity;
        if (brk != impl.lastBrk) mask |= kPortErrBreak;
        impl.lastOverrun = overrun;
        impl.lastFrame = frame;
        impl.lastParity = parity;
        impl.lastBrk = brk;
    }
    if (errorMask != nullptr) *errorMask = mask;
    return true;
}

bool port_purge(PortHandle& port) {
    return port.valid() && !port.impl->gone && tcflush(port.impl->fd, TCIOFLUSH) == 0;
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
    const int64_t deadline = monotonic_ms() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        int outQueue = 0;
        if (!port.valid() || port.impl->gone || ioctl(port.impl->fd, TIOCOUTQ, &outQueue) != 0) {
            return false;
        }
        if (outQueue <= 0) return true;
        if (monotonic_ms() >= deadline) return false;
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

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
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
