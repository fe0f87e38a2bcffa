// What each platform gives PortWatch (port_wait.cpp): the look at the path
// and the sleep until something along it may have changed.
// port_wait_posix.cpp (inotify), port_wait_win32.cpp (a plain sleep).
#pragma once

#include <map>
#include <set>
#include <string>

#include "port_wait.h"

namespace q417host {

bool path_leads_to_device(const std::string& path);

struct PortWatch::Impl {
    explicit Impl(const std::string& path);
    ~Impl();
    // Watches the path's folders as they are now; call before the look at
    // the path, so that nothing after the look goes unseen.
    void arm();
    // Sleeps at most ms (in the kernel); true when an event that concerns
    // the path ended it. A stop request ends it too (false).
    bool sleep(int ms);

    std::string path;
    // Linux: the inotify descriptor (-1: none) and, per watch, the names on
    // the path in its folder.
    int fd = -1;
    std::map<int, std::set<std::string>> names;
};

}  // namespace q417host
