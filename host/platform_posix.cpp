// The host programs on Linux (POSIX): stop signals, the terminal, the system
// clock, files, and the serial devices from sysfs and /dev (serial_ports.h).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"
#include "serial_ports.h"

namespace q417host::platform {

namespace {

volatile sig_atomic_t g_stopSignal = 0;
// The stop handler writes a byte here, so a wait that began just before the
// signal, or is about to begin, still ends at once: the pipe stays readable.
int g_stopPipe[2] = {-1, -1};

void on_stop_signal(int sig) {
    if (g_stopSignal == 0) g_stopSignal = sig;
    if (g_stopPipe[1] >= 0) {
        const char byte = 1;
        const ssize_t n = write(g_stopPipe[1], &byte, 1);  // a full pipe has its byte already
        (void)n;
    }
}

// Empties the stop pipe, so that later waits (the broker's last
// confirmations after a stop) sleep again; the stop itself stays recorded.
void drain_stop_pipe() {
    char bytes[16];
    while (read(g_stopPipe[0], bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

WallTime wall_clock_now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return {static_cast<int64_t>(t.tv_sec), t.tv_nsec};
}

int64_t monotonic_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool utc_calendar(int64_t seconds, std::tm* out) {
    const time_t t = static_cast<time_t>(seconds);
    return gmtime_r(&t, out) != nullptr;
}

void sleep_ms(int ms) {
    if (ms <= 0) return;
    wait_for_port(-1, ms);
}

bool waits_on_port() {
    return true;
}

bool wait_for_port(intptr_t port, int ms) {
    pollfd fds[2];
    nfds_t n = 0;
    if (g_stopPipe[0] >= 0) fds[n++] = {g_stopPipe[0], POLLIN, 0};
    const nfds_t portAt = n;
    if (port >= 0 && port <= INT_MAX) fds[n++] = {static_cast<int>(port), POLLIN, 0};
    const int ready = poll(fds, n, ms < 0 ? 0 : ms);  // a stop signal ends it early
    if (ready <= 0) return false;
    if (g_stopPipe[0] >= 0 && (fds[0].revents & POLLIN) != 0) drain_stop_pipe();
    return portAt < n && (fds[portAt].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool is_terminal(Stream stream) {
    return isatty(stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO) != 0;
}

bool prepare_progress_terminal() {
    return true;
}

void install_stop_handlers() {
    if (g_stopPipe[0] < 0 && pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_stopPipe[0] = g_stopPipe[1] = -1;  // then a wait ends early only by EINTR
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a sleep ends at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A reader that goes away shows up as a failed write, handled like any
    // other; the instrument is still stopped and the device closed.
    signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() {
    return g_stopSignal != 0;
}

const char* stop_name() {
    const int sig = g_stopSignal;
    return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "a signal";
}

int stop_exit_status() {
    return 128 + g_stopSignal;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool remove_file(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool create_directories(const std::string& path, int* error) {
    if (path.empty()) {
        *error = ENOENT;
        return false;
    }
    // Each folder from the top down; one that is there already is passed.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        if (!part.empty() && part.back() != '/' && mkdir(part.c_str(), 0755) != 0 &&
            errno != EEXIST) {
            *error = errno;
            return false;
        }
        if (end == std::string::npos) break;
    }
    if (!is_directory(path)) {
        *error = ENOTDIR;
        return false;
    }
    return true;
}

bool rename_new_file(FILE** file, const std::string& from, const std::string& to, int* error) {
    (void)file;  // an open file may be renamed here
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) {
        *error = errno;
        return false;
    }
    // A file system without the no-replace rename: a second name that
    // cannot replace anything, then the first one goes.
    if (link(from.c_str(), to.c_str()) != 0) {
        *error = errno;
        return false;
    }
    unlink(from.c_str());
    return true;
}

FILE* create_new_file(const std::string& path, int* error) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        *error = errno;
        close(fd);
        unlink(path.c_str());
    }
    return f;
}

std::string host_name() {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

std::string output_path_refusal(const std::string&) {
    return "";
}

PortTarget resolve_port(int index, const std::string& port) {
    PortTarget t;
    t.path = resolve_com_name(index, port, PortRoots{}, &t.display, &t.device);
    // The serial-port fallback of a COM name can land on the machine's
    // console; sysfs (or the test's stand-in for it) tells.
    t.systemConsole = is_system_console(port_roots_from_environment(), t.device);
    return t;
}

AdapterDetails adapter_details(const std::string& device) {
    const AdapterInfo info = adapter_info(port_roots_from_environment(), device);
    return {info.lines, info.hint};
}

std::string ports_listing() {
    char cwd[4096];
    const std::string here = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    return ports_report(port_roots_from_environment(), here);
}

std::string system_error_hint(int32_t code, const std::string& device) {
    if (code == ENOENT || code == ENODEV || code == ENXIO) {
        return "no such device. 'q417cli ports' lists the serial devices present; name yours "
               "with --port PATH or a COM<n> link in this directory.";
    }
    if (code == EACCES || code == EPERM) {
        const std::string group = group_name_of(device);
        if (group == "root") {
            return "permission denied: " + device +
                   " is open to root alone. A udev rule can give it to the group dialout:\n"
                   "    SUBSYSTEM==\"tty\", KERNEL==\"" +
                   device.substr(device.rfind('/') + 1) +
                   "\", GROUP=\"dialout\", MODE=\"0660\"\n"
                   "  in /etc/udev/rules.d/60-q417.rules; then join that group.";
        }
        return "permission denied: the device belongs to the group '" + group +
               "'. Join it with\n    sudo usermod -aG " + group +
               " \"$USER\"\n  then log out and in again (or start a shell with 'newgrp " + group +
               "').";
    }
    if (code == EBUSY) {
        return "the port is in use by another program (a terminal program, ModemManager, "
               "another q417cli). Close it and try again.";
    }
    if (code == ENOTTY) {
        return device + " is not a serial device; 'q417cli ports' lists those present.";
    }
    return "";
}

}  // namespace q417host::platform
