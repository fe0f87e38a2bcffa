// termios implementation of the port interface in port.h.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "port.h"

namespace q417 {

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

void sleep_for_ms(int ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool wait_for(PortHandle& port, short events, int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    if (!port.valid()) {
        sleep_for_ms(timeoutMs);
        return false;
    }
    pollfd pfd{port.fd, events, 0};
    const int rc = poll(&pfd, 1, timeoutMs);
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
    port.fd = fd;
    port.haveSavedTermios = tcgetattr(fd, &port.savedTermios) == 0;
    serial_icounter_struct counts{};
    if (ioctl(fd, TIOCGICOUNT, &counts) == 0) {
        port.lastOverrun = static_cast<uint32_t>(counts.overrun + counts.buf_overrun);
        port.lastFrame = static_cast<uint32_t>(counts.frame);
        port.lastParity = static_cast<uint32_t>(counts.parity);
        port.lastBrk = static_cast<uint32_t>(counts.brk);
    }
    return true;
}

bool port_configure(PortHandle& port, long baud, int* err) {
    const speed_t speed = speed_for(baud);
    if (!port.valid() || speed == B0) {
        set_err(err, EINVAL);
        return false;
    }
    termios tio{};
    if (tcgetattr(port.fd, &tio) != 0) {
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
    if (tcsetattr(port.fd, TCSANOW, &tio) != 0) {
        set_err(err, errno);
        return false;
    }
    // DTR on, RTS off. A port without modem-control lines (a pseudo-terminal)
    // answers ENOTTY or EINVAL; that is no reason to refuse it.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    if (ioctl(port.fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY && errno != EINVAL) {
        set_err(err, errno);
        return false;
    }
    if (ioctl(port.fd, TIOCMBIC, &rts) != 0 && errno != ENOTTY && errno != EINVAL) {
        set_err(err, errno);
        return false;
    }
    // USB adapters otherwise hold short replies for up to 16 ms. Best effort.
    serial_struct ss{};
    if (ioctl(port.fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & ASYNC_LOW_LATENCY) == 0) {
        ss.flags |= ASYNC_LOW_LATENCY;
        (void)ioctl(port.fd, TIOCSSERIAL, &ss);
    }
    return true;
}

bool port_set_queue_sizes(PortHandle& port, uint32_t, uint32_t, int* err) {
    if (!port.valid()) {
        set_err(err, EBADF);
        return false;
    }
    return true;
}

bool port_properties(PortHandle& port, PortProperties* props, int* err) {
    int pending = 0;
    if (!port.valid() || ioctl(port.fd, FIONREAD, &pending) != 0) {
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
    if (!port.valid() || tcgetattr(port.fd, &tio) != 0) return false;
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
    if (port.haveSavedTermios) (void)tcsetattr(port.fd, TCSANOW, &port.savedTermios);
    // The exclusive flag outlives the descriptor on some ttys (a pty whose
    // other side stays open), so clear it before leaving.
    (void)ioctl(port.fd, TIOCNXCL);
    close(port.fd);
    port = PortHandle{};
}

int port_read_byte(PortHandle& port, uint8_t* byte, int* err) {
    if (!port.valid()) {
        set_err(err, EBADF);
        return -1;
    }
    const ssize_t n = read(port.fd, byte, 1);
    if (n == 1) return 1;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    set_err(err, n == 0 ? EIO : errno);
    return -1;
}

long port_write(PortHandle& port, const uint8_t* data, unsigned long n, int* err) {
    if (!port.valid()) {
        set_err(err, EBADF);
        return -1;
    }
    const ssize_t moved = write(port.fd, data, n);
    if (moved >= 0) return static_cast<long>(moved);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    set_err(err, errno);
    return -1;
}

bool port_status(PortHandle& port, PortStatus* status, uint32_t* errorMask, int* err) {
    if (!port.valid()) {
        set_err(err, EBADF);
        return false;
    }
    int inQueue = 0;
    int outQueue = 0;
    if (ioctl(port.fd, FIONREAD, &inQueue) != 0 || ioctl(port.fd, TIOCOUTQ, &outQueue) != 0) {
        set_err(err, errno);
        return false;
    }
    // A hung-up port may still answer the queue requests on some drivers.
    pollfd pfd{port.fd, 0, 0};
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        set_err(err, EIO);
        return false;
    }
    *status = PortStatus{};
    status->cbInQue = inQueue > 0 ? static_cast<uint32_t>(inQueue) : 0;
    status->cbOutQue = outQueue > 0 ? static_cast<uint32_t>(outQueue) : 0;
    uint32_t mask = 0;
    serial_icounter_struct counts{};
    if (ioctl(port.fd, TIOCGICOUNT, &counts) == 0) {
        const auto overrun = static_cast<uint32_t>(counts.overrun + counts.buf_overrun);
        const auto frame = static_cast<uint32_t>(counts.frame);
        const auto parity = static_cast<uint32_t>(counts.parity);
        const auto brk = static_cast<uint32_t>(counts.brk);
        if (overrun != port.lastOverrun) mask |= kPortErrOverrun;
        if (frame != port.lastFrame) mask |= kPortErrFrame;
        if (parity != port.lastParity) mask |= kPortErrParity;
        if (brk != port.lastBrk) mask |= kPortErrBreak;
        port.lastOverrun = overrun;
        port.lastFrame = frame;
        port.lastParity = parity;
        port.lastBrk = brk;
    }
    if (errorMask != nullptr) *errorMask = mask;
    return true;
}

bool port_purge(PortHandle& port) {
    return port.valid() && tcflush(port.fd, TCIOFLUSH) == 0;
}

bool port_wait_readable(PortHandle& port, int timeoutMs) {
    return wait_for(port, POLLIN, timeoutMs);
}

bool port_wait_writable(PortHandle& port, int timeoutMs) {
    return wait_for(port, POLLOUT, timeoutMs);
}

void port_sleep_ms(int ms) {
    sleep_for_ms(ms);
}

}  // namespace q417
