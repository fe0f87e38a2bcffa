#include "pty_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace q417sim {
namespace {

// A new master, non-blocking and close-on-exec, with its slave's path; -1 on
// failure.
int openMaster(std::string* slave) {
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m < 0) return -1;
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        ::close(m);
        return -1;
    }
    fcntl(m, F_SETFD, FD_CLOEXEC);
    *slave = name;
    return m;
}

// speed_t values are codes, not necessarily the rates themselves, hence the table. A rate not
// listed gives 0, which counts as unknown.
long speedToBaud(speed_t s) {
    switch (s) {
        case B50:
            return 50;
        case B75:
            return 75;
        case B110:
            return 110;
        case B134:
            return 134;
        case B150:
            return 150;
        case B200:
            return 200;
        case B300:
            return 300;
        case B600:
            return 600;
        case B1200:
            return 1200;
        case B1800:
            return 1800;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        default:
            return 0;
    }
}

}  // namespace

PtyEndpoint::~PtyEndpoint() {
    close();
}

bool PtyEndpoint::open(const std::string& avoid) {
    std::string name;
    int m = openMaster(&name);
    if (m >= 0 && !avoid.empty() && name == avoid) {
        // The vanished node's number has come free: while this master holds
        // it the next one gets another, as a replugged adapter gets a node of
        // its own.
        std::string next;
        const int other = openMaster(&next);
        ::close(m);
        m = other;
        name = next;
    }
    if (m < 0) return false;
    // Open and close the slave once: from then on the master reports a
    // hang-up whenever no host holds the port, which is how the instrument
    // tells that a host has come or gone.
    int s = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s >= 0) ::close(s);
    fd_ = m;
    slave_ = name;
    hostPresent_ = false;
    hostRaw_ = false;
    hostBaud_ = 0;
    return true;
}

void PtyEndpoint::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    hostPresent_ = false;
    hostRaw_ = false;
    writeBlocked_ = false;
}

// The test makes one departure count once, though both poll() and read() may report it.
void PtyEndpoint::markAbsent() {
    if (hostPresent_) {
        hostPresent_ = false;
        ++hostCloses_;
        changed_ = true;
    }
}

bool PtyEndpoint::checkHost() {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    // A hang-up with POLLIN means the host has gone but left bytes unread. It counts as present
    // until they are read; then this test or an EIO in read() marks it absent.
    if (r > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) {
        markAbsent();
        return false;
    }
    bool came = false;
    if (!hostPresent_) {
        hostPresent_ = true;
        ++hostOpens_;
        came = true;
        changed_ = true;
    }
    termios tio{};
    // On Linux the master reports the settings the host made on the slave.
    if (tcgetattr(fd_, &tio) == 0) {
        bool raw = (tio.c_lflag & (ICANON | ECHO)) == 0;
        long baud = speedToBaud(cfgetospeed(&tio));
        if (raw != hostRaw_ || baud != hostBaud_) changed_ = true;
        hostRaw_ = raw;
        hostBaud_ = baud;
    }
    return came;
}

size_t PtyEndpoint::read(uint8_t* buf, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, buf, size);
        if (n > 0) return size_t(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EIO) markAbsent();
        return 0;
    }
}

ssize_t PtyEndpoint::write(const uint8_t* data, size_t size) {
    for (;;) {
        ssize_t n = ::write(fd_, data, size);
        if (n > 0) return n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Stays set until the owner calls clearWriteBlocked(); meanwhile the owner also waits
            // for POLLOUT.
            writeBlocked_ = true;
            return 0;
        }
        return -1;
    }
}

bool PtyEndpoint::isOurLink() const {
    struct stat st {};
    if (lstat(link_.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    if (st.st_dev != linkStat_.st_dev || st.st_ino != linkStat_.st_ino ||
        st.st_ctim.tv_sec != linkStat_.st_ctim.tv_sec ||
        st.st_ctim.tv_nsec != linkStat_.st_ctim.tv_nsec) {
        return false;
    }
    char target[4096];
    // readlink() adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink(link_.c_str(), target, sizeof target);
    return n >= 0 && std::string(target, static_cast<size_t>(n)) == linkTarget_;
}

void PtyEndpoint::removeLink() {
    if (link_.empty() || !linkMade_) return;
    // Cleared before the check: a link that turns out to be someone else's is given up for good.
    linkMade_ = false;
    if (isOurLink()) ::unlink(link_.c_str());
}

void PtyEndpoint::dropLink() {
    removeLink();
    link_.clear();
}

// Makes the link afresh. Never replaces an existing path: symlink() itself
// refuses one (EEXIST), so there is no window in which a user's file could be
// lost. 0, or the errno of the failure.
int PtyEndpoint::makeLink() {
    removeLink();  // our own earlier link, pointing at an older terminal
    if (::symlink(slave_.c_str(), link_.c_str()) != 0) return errno;
    if (lstat(link_.c_str(), &linkStat_) == 0) {
        linkMade_ = true;
        linkTarget_ = slave_;
    }
    return 0;
}

// Repeating the call with the same path works, since makeLink() first removes our own link there.
// A closed terminal or an empty path gives EINVAL.
int PtyEndpoint::createLink(const std::string& linkPath) {
    int err = EINVAL;
    if (isOpen() && !linkPath.empty()) {
        if (link_ != linkPath) {
            removeLink();
            link_ = linkPath;
        }
        err = makeLink();
    }
    if (err != 0) link_.clear();
    return err;
}

int PtyEndpoint::relink() {
    // No link was asked for, which counts as success.
    if (link_.empty()) return 0;
    return makeLink();
}

int PtyEndpoint::repointLink() {
    if (link_.empty()) return 0;
    if (!linkMade_ || !isOurLink()) return makeLink();
    // symlink() refuses a name that is taken, so the new link never takes
    // the place of anything but the old one.
    for (int i = 0; i < 100; ++i) {
        const std::string fresh =
            link_ + ".q417sim-" + std::to_string(getpid()) + "-" + std::to_string(i);
        if (::symlink(slave_.c_str(), fresh.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        if (::rename(fresh.c_str(), link_.c_str()) != 0) {
            const int err = errno;
            ::unlink(fresh.c_str());
            return err;
        }
        linkMade_ = lstat(link_.c_str(), &linkStat_) == 0;
        linkTarget_ = slave_;
        return 0;
    }
    return EEXIST;
}

bool PtyEndpoint::takeChanged() {
    const bool c = changed_;
    changed_ = false;
    return c;
}

}  // namespace q417sim
