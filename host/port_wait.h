// Waiting for a serial device that went away (a USB-serial adapter pulled
// out) to come back under the same name: a by-id or by-path link, a COM<n>
// link, or a device path that a new node takes. On Linux the folders along
// the path (and along every link it leads through) are watched with inotify
// for names made, moved in or changed, and the path is looked at again after
// each such event and at least once per re-check period; on Windows it is
// looked at once per period. Every wait sleeps in the kernel until then, a
// stop request (platform.h) or its deadline on the monotonic clock.
// port_wait_posix.cpp, port_wait_win32.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace q417host {

enum class PortWaitEnd {
    kPresent,  // the path leads to a device (or, for waitForChange, something changed)
    kStopped,  // a stop request came
    kDeadline  // the deadline passed first
};

// What tells one device node from another that later takes its name: on
// Linux its file system and inode ("" when path leads to nothing). A node
// made again for an adapter plugged back in is a new one, even under the
// old name and numbers. "" on Windows.
std::string device_identity(const std::string& path);

class PortWatch {
  public:
    using Clock = std::chrono::steady_clock;

    // path: the name the port is opened by. recheckMs: the longest sleep
    // between two looks at the path, also when no event came.
    explicit PortWatch(std::string path, int recheckMs = 1000);
    ~PortWatch();
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    const std::string& path() const { return path_; }

    // True when the path leads to something that exists: on Linux the node
    // at the end of its links; on Windows a DOS device of that name (a path
    // that is none is taken as there, for the sign-on to try).
    bool present() const;

    // Sleeps until the path leads to a device (at once when it does), a stop
    // request or the deadline.
    PortWaitEnd waitUntilPresent(Clock::time_point deadline);

    // Sleeps until something along the path may have changed (on Linux: a
    // name on it made, moved in or its attributes changed, as when udev
    // hands the node to its group), the re-check period is over (kPresent
    // for both), a stop request or the deadline. For a device that is there
    // but could not be opened yet.
    PortWaitEnd waitForChange(Clock::time_point deadline);

    // The times the path was looked at again after a wait: after an event
    // that concerns it or at the end of a re-check period. Irrelevant
    // events in the same folders wake the wait but are not counted.
    long looks() const { return looks_; }

    struct Impl;

  private:
    // waitForChange on the watches armed.
    PortWaitEnd sleepUntilChange(Clock::time_point deadline);

    std::string path_;
    int recheckMs_;
    long looks_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace q417host
