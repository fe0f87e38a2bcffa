// Runs the q417sim program for its tests: spawned with its output in a file,
// waited for with a deadline, and never left running after its test.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host_side.h"

extern char** environ;

namespace simtest {

inline pid_t spawn(const std::vector<std::string>& args, const std::string& outFile) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Runs the program with stdout and stderr both in outFile. With a non-zero
// uid it runs as that user (the test must be root for that).
inline pid_t spawnWithOutput(const std::vector<std::string>& args, const std::string& outFile,
                             uid_t uid = 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    (void)fchmod(fd, 0666);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(126);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    ::close(fd);
    return pid;
}

inline std::string slurp(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// Waits for the child with a deadline; -1 if it has not ended, and then it
// is killed, so that no program outlives its test.
inline int waitExit(pid_t pid, int timeoutMs) {
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (msSince(t0) > timeoutMs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        pollfd none{};
        ::poll(&none, 0, 5);
    }
}

inline bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
    const auto t0 = std::chrono::steady_clock::now();
    while (!pred()) {
        if (msSince(t0) > timeoutMs) return false;
        pollfd none{};
        ::poll(&none, 0, 5);
    }
    return true;
}

}  // namespace simtest
