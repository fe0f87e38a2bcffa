// The q417sim program: its options, its link and its clean exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host_side.h"

extern char** environ;

namespace simtest {
namespace {

pid_t spawn(const std::vector<std::string>& args, const std::string& outFile) {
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

std::string slurp(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// Waits for the child with a deadline; -1 if it has not ended.
int waitExit(pid_t pid, int timeoutMs) {
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (msSince(t0) > timeoutMs) return -1;
        pollfd none{};
        ::poll(&none, 0, 5);
    }
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
    const auto t0 = std::chrono::steady_clock::now();
    while (!pred()) {
        if (msSince(t0) > timeoutMs) return false;
        pollfd none{};
        ::poll(&none, 0, 5);
    }
    return true;
}

TEST(Q417SimProgram, HelpListsEveryOptionAndExitsZero) {
    TempDir dir;
    const std::string out = dir.path() + "/out.txt";
    pid_t pid = spawn({Q417SIM_PATH, "--help"}, out);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid, 10000), 0);
    const std::string text = slurp(out);
    for (const char* opt : {"--link",
                            "--no-pacing",
                            "--baud",
                            "--trace",
                            "--word-size",
                            "--device-version",
                            "--digital-in",
                            "--zero-count",
                            "--counts-per-mv",
                            "--seed",
                            "--signal",
                            "--noise",
                            "--silent",
                            "--never-sync",
                            "--wrong-speed-echo",
                            "--mode-echo-fault",
                            "--wrong-echo",
                            "--cut-reply",
                            "--delay-reply",
                            "--garbage",
                            "--flood-scan",
                            "--help",
                            "--version"})
        EXPECT_NE(text.find(opt), std::string::npos) << opt;
}

TEST(Q417SimProgram, RejectsABadOption) {
    TempDir dir;
    pid_t pid = spawn({Q417SIM_PATH, "--word-size", "5"}, dir.path() + "/out.txt");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid, 10000), 2);
}

TEST(Q417SimProgram, ServesItsLinkAndRemovesItOnSigterm) {
    TempDir dir;
    const std::string link = dir.path() + "/COM1";
    const std::string out = dir.path() + "/out.txt";
    pid_t pid = spawn({Q417SIM_PATH, "--link", link, "--no-pacing", "--device-version", "66"}, out);
    ASSERT_GT(pid, 0);
    struct stat st {};
    ASSERT_TRUE(waitFor([&] { return lstat(link.c_str(), &st) == 0; }, 10000));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    ASSERT_TRUE(waitFor([&] { return slurp(out).find(target) != std::string::npos; }, 10000));

    HostSide host;
    ASSERT_TRUE(host.open(link));
    EXPECT_EQ(host.exchange({0}, 1, 3000), std::vector<uint8_t>{3});
    EXPECT_EQ(host.exchange(packet(134, 1), 2, 3000), (std::vector<uint8_t>{134, 66}));
    host.close();

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid, 10000), 0);
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST(Q417SimProgram, SigintStopsItCleanlyToo) {
    TempDir dir;
    const std::string link = dir.path() + "/COM2";
    pid_t pid = spawn({Q417SIM_PATH, "--link", link}, dir.path() + "/out.txt");
    ASSERT_GT(pid, 0);
    struct stat st {};
    ASSERT_TRUE(waitFor([&] { return lstat(link.c_str(), &st) == 0; }, 10000));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(waitExit(pid, 10000), 0);
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

}  // namespace
}  // namespace simtest
