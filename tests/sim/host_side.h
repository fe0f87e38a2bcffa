// The host's end of the line for the instrument's tests: the pty slave opened
// with plain termios, the way a host program opens a serial adapter.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace simtest {

inline int64_t msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

inline std::vector<uint8_t> packet(uint8_t a, uint8_t b) {
    return {a, b, uint8_t(a + b)};
}

class HostSide {
  public:
    HostSide() = default;
    ~HostSide() { close(); }
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;

    // raw = false leaves the fresh port as the tty made it (canonical, echo).
    bool open(const std::string& path, speed_t speed = B9600, bool raw = true) {
        close();
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return false;
        return raw ? makeRaw(speed) : true;
    }
    bool makeRaw(speed_t speed = B9600) {
        termios t{};
        if (tcgetattr(fd_, &t) != 0) return false;
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        return tcsetattr(fd_, TCSANOW, &t) == 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    // One write() call, as the host library does for a byte or a packet.
    bool send(const std::vector<uint8_t>& bytes) const {
        return ::write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    bool sendByte(uint8_t b) const { return send({b}); }
    bool sendPacket(uint8_t a, uint8_t b) const { return send(packet(a, b)); }

    // Collects up to `count` bytes; returns early when they are in.
    std::vector<uint8_t> read(size_t count, int timeoutMs) const {
        std::vector<uint8_t> out;
        const auto t0 = std::chrono::steady_clock::now();
        while (out.size() < count) {
            const int64_t left = timeoutMs - msSince(t0);
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) continue;
            if (p.revents & (POLLHUP | POLLERR)) {
                hungUp_ = true;
                if (!(p.revents & POLLIN)) break;
            }
            uint8_t buf[256];
            const size_t want = std::min(sizeof buf, count - out.size());
            const ssize_t n = ::read(fd_, buf, want);
            if (n > 0) {
                out.insert(out.end(), buf, buf + n);
            } else if (n == 0 || (n < 0 && errno == EIO)) {
                hungUp_ = true;
                break;
            }
        }
        return out;
    }

    std::vector<uint8_t> exchange(const std::vector<uint8_t>& bytes, size_t replyCount,
                                  int timeoutMs = 2000) const {
        send(bytes);
        return read(replyCount, timeoutMs);
    }

    int queued() const {
        int n = 0;
        return ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
    }
    bool hungUp() const { return hungUp_; }

  private:
    int fd_ = -1;
    mutable bool hungUp_ = false;
};

// A temporary directory, removed with everything in it at the end (links
// are removed, never followed).
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/q417sim-test-XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace simtest
