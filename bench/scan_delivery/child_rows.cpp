// Rows in child processes: the library keeps one state per process, and
// real-time rows run side by side. Each child is this program again with
// --row and the row's options, and prints its outcome as one line.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "runners.h"

// Runs rows as a pool of child processes, at most o.jobs at a time, and gathers one Outcome per
// row. runInChildren fills the pool through spawnRow, polls the children's output pipes and takes
// end of file as the sign that a row is over. It then reaps the child, parses the collected text
// and gives the free place to the next row. Children end in any order, so each Child carries its
// row index to put the outcome in the right place.
extern char** environ;

namespace scan_delivery {

namespace {

std::string selfPath() {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

struct Child {
    pid_t pid = -1;
    int fd = -1;
    size_t row = 0;
    std::string output;
};

bool spawnRow(const Options& o, const Row& row, Child* child) {
    std::vector<std::string> args = rowArguments(o, row);
    args.insert(args.begin(), selfPath());
    std::vector<char*> argv;
    // These pointers reach into the strings of args, so args must be complete before this loop and
    // outlive the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of children started later; a sibling holding a write
    // end would delay this row's end of file. The copy on descriptor 1 stays open across the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held this write end, read would never report end of file.
    close(fds[1]);
    if (!spawned) {
        close(fds[0]);
        return false;
    }
    child->pid = pid;
    child->fd = fds[0];
    return true;
}

}  // namespace

std::vector<Outcome> runInChildren(const Options& o, const std::vector<Row>& rows) {
    std::vector<Outcome> results(rows.size());
    std::vector<Child> running;
    size_t next = 0, done = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (done < rows.size()) {
        while (next < rows.size() && running.size() < static_cast<size_t>(o.jobs)) {
            Child c;
            c.row = next;
            if (spawnRow(o, rows[next], &c)) {
                running.push_back(c);
            } else {
                std::fprintf(stderr, "row %zu did not start\n", next + 1);
                // A row that did not start counts as done and keeps its default Outcome; otherwise
                // the outer loop would not end.
                ++done;
            }
            ++next;
        }
        // With no descriptors and no timeout, poll would wait forever.
        if (running.empty()) continue;
        // Read while they run: a child must never block on a full pipe.
        std::vector<pollfd> fds;
        for (const Child& c : running) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (size_t i = 0; i < running.size();) {
            Child& c = running[i];
            char buf[4096];
            ssize_t n = 0;
            if (fds[i].revents != 0) n = read(c.fd, buf, sizeof buf);
            if (n > 0) c.output.append(buf, static_cast<size_t>(n));
            // n is 0 both for a quiet pipe and at end of file; revents tells them apart.
            if (fds[i].revents == 0 || n > 0) {
                ++i;
                continue;
            }
            close(c.fd);
            int status = 0;
            waitpid(c.pid, &status, 0);
            Outcome& r = results[c.row];
            // Drops anything a failed parse left in r.
            if (!parseOutcomeLine(c.output, &r)) r = Outcome{};
            ++done;
            const Row& row = rows[c.row];
            std::fprintf(
                stderr, "  [%zu/%zu, %.0f s] %s, %s, %s, %s, %s, %s: sent %lld, right %lld\n", done,
                rows.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                row.model.c_str(), intervalLabel(row.intervalS).c_str(),
                hostLabel(row.host).c_str(), row.noisy ? "noisy" : "clean",
                clockLabel(row.clockPpm).c_str(), startLabel(row.startNow).c_str(),
                static_cast<long long>(r.sent), static_cast<long long>(r.right));
            // Both vectors lose the same index so that running[i] and fds[i] stay paired; i stays
            // put because the next child moves into its place.
            running.erase(running.begin() + static_cast<long>(i));
            fds.erase(fds.begin() + static_cast<long>(i));
        }
    }
    return results;
}

}  // namespace scan_delivery
