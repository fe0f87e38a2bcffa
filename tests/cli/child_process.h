// A program run by a test: its own working directory, its output to files,
// a pipe or a pseudo-terminal, signals sent to it, and its exit waited for
// with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace clitest {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Polls a condition in short sleeps until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

struct Spawn {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::string cwd;
    std::string stdoutFile;        // empty: see stdoutPipe
    bool stdoutPipe = false;       // read with ChildProcess::readStdout
    std::string stderrFile;        // empty: see stderrFd
    int stderrFd = -1;             // e.g. a pty slave
    std::vector<std::string> env;  // NAME=VALUE added to the test's environment
};

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (stdoutRead_ >= 0) close(stdoutRead_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start(const Spawn& s) {
        // Everything the child needs is built before the fork: between fork
        // and exec it only calls what is safe in a threaded parent.
        std::vector<char*> argv;
        for (const std::string& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
        for (const std::string& e : s.env) envStrings.push_back(e);
        std::vector<char*> envp;
        for (const std::string& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int pipeFds[2] = {-1, -1};
        if (s.stdoutPipe && pipe2(pipeFds, O_CLOEXEC) != 0) return false;

        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0) _exit(126);
            if (s.stdoutPipe) {
                dup2(pipeFds[1], 1);
            } else if (!s.stdoutFile.empty()) {
                const int fd = open(s.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0) _exit(126);
                dup2(fd, 1);
            }
            if (!s.stderrFile.empty()) {
                const int fd = open(s.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0) _exit(126);
                dup2(fd, 2);
            } else if (s.stderrFd >= 0) {
                dup2(s.stderrFd, 2);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (s.stdoutPipe) {
            close(pipeFds[1]);
            stdoutRead_ = pipeFds[0];
        }
        return true;
    }

    pid_t pid() const { return pid_; }
    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }

    // True while the program has not ended.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

    // The exit status (128 + signal when killed), or -1 at the deadline.
    int wait(int timeoutMs) {
        if (!eventually([&] { return !running(); }, timeoutMs)) return -1;
        return exit_;
    }

    // What has come through the stdout pipe within the time given.
    std::string readStdout(int timeoutMs) {
        std::string got;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            pollfd pfd{stdoutRead_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
            char buf[4096];
            const ssize_t n = read(stdoutRead_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            if (!got.empty() && got.back() == '\n') break;
        }
        return got;
    }

  private:
    pid_t pid_ = -1;
    int exit_ = -1;
    int stdoutRead_ = -1;
};

}  // namespace clitest
