// The instrument's end of a pseudo-terminal: the master side, on which it
// sees a host come and go (the slave held open or not), reads the host's
// terminal settings (raw mode, line speed), and reads and writes the bytes.
// It also keeps the symlink that points users at the slave, and never
// replaces or removes a path that is not its own link.
//
// All calls are non-blocking; the owner waits on fd() itself. No locking:
// the virtual instrument keeps it under its lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace q417sim {

class PtyEndpoint {
  public:
    PtyEndpoint() = default;
    ~PtyEndpoint();
    PtyEndpoint(const PtyEndpoint&) = delete;
    PtyEndpoint& operator=(const PtyEndpoint&) = delete;

    // A new pseudo-terminal (the old one, if any, must be closed first);
    // never one whose slave has the path `avoid`, should its number have
    // come free again.
    bool open(const std::string& avoid = {});
    // The master closes: a host holding the slave sees a hang-up.
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& slavePath() const { return slave_; }

    // Sees whether a host holds the slave and, if so, reads its settings.
    // True when a host has come since the last look.
    bool checkHost();
    bool hostPresent() const { return hostPresent_; }
    bool hostRaw() const { return hostRaw_; }    // canonical mode and echo off
    long hostBaud() const { return hostBaud_; }  // 0 while unknown
    uint64_t hostOpens() const { return hostOpens_; }
    uint64_t hostCloses() const { return hostCloses_; }

    // Reads what the host wrote: the count, or 0 when there is nothing more
    // (a hang-up found here marks the host absent).
    size_t read(uint8_t* buf, size_t size);
    // Writes what the master takes now: the count; 0 with writeBlocked()
    // when the host's queue is full, -1 when the host has gone.
    ssize_t write(const uint8_t* data, size_t size);
    bool writeBlocked() const { return writeBlocked_; }
    void clearWriteBlocked() { writeBlocked_ = false; }

    // Symlink linkPath -> slavePath(): 0, or the errno of the failure. An
    // existing path is refused (EEXIST), never replaced; on failure no link
    // is kept. An earlier link of this endpoint at another path is removed.
    int createLink(const std::string& linkPath);
    // Points the link made before at the current slave again (after a
    // replug): 0, or the errno. The link's path is kept either way.
    int relink();
    // The same in one step while the old link still stands: a new symlink
    // beside it is renamed over it, so that the path never goes missing. A
    // link that is gone is made afresh; a path that is no longer the link
    // made here is refused (EEXIST) and left alone.
    int repointLink();
    // Removes the link while it is still the one made here; the path stays
    // known for relink().
    void removeLink();
    // Removes the link and forgets its path.
    void dropLink();
    const std::string& linkPath() const { return link_; }

    // True once after each change of the host's presence or settings.
    bool takeChanged();

  private:
    void markAbsent();
    bool isOurLink() const;
    int makeLink();

    int fd_ = -1;
    std::string slave_;
    bool hostPresent_ = false;
    bool hostRaw_ = false;
    long hostBaud_ = 0;
    uint64_t hostOpens_ = 0, hostCloses_ = 0;
    bool writeBlocked_ = false;
    bool changed_ = false;

    std::string link_;
    // The symlink made at link_, known by its inode, its change time and its
    // target (a freed inode number is soon reused), so that only that one is
    // ever removed; whatever else stands there is the user's.
    bool linkMade_ = false;
    struct stat linkStat_ {};
    std::string linkTarget_;
};

}  // namespace q417sim
