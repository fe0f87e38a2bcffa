// Watching folders for what a program opens in them, with inotify: for the
// commands that must look at device nodes without ever opening one.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace clitest {

// A watch on the opens in each of the folders.
inline int watch_opens(const std::vector<std::string>& folders) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    for (const std::string& f : folders) EXPECT_GE(inotify_add_watch(watch, f.c_str(), IN_OPEN), 0);
    return watch;
}

// Listings open the folders themselves; anything else opened is a failure.
// Closes the watch.
inline void expect_no_file_opened(int watch) {
    alignas(inotify_event) char buf[8192];
    const ssize_t n = read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_ISDIR) == 0 && e->len > 0) ADD_FAILURE() << "opened " << e->name;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    close(watch);
}

}  // namespace clitest
