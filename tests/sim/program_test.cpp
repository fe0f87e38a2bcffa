// The q417sim program: its options, its link and its clean exit.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "program_runner.h"

namespace simtest {
namespace {

// spawn() redirects stdout alone, so the option names are found only if the help text goes to
// stdout, not stderr.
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
                            "--delivery",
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
                            "--clock-ppm",
                            "--unplug",
                            "SIGUSR1",
                            "--help",
                            "--version"})
        EXPECT_NE(text.find(opt), std::string::npos) << opt;
}

// A bad command line ends with status 2, while a link that cannot be made ends with 1. waitExit()
// gives -1 for a time-out and 128 plus the signal for a killed program, so neither can pass for a
// refusal.
TEST(Q417SimProgram, RejectsABadOption) {
    TempDir dir;
    pid_t pid = spawn({Q417SIM_PATH, "--word-size", "5"}, dir.path() + "/out.txt");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid, 10000), 2);
}

// A delivery that Delivery::parse does not read is refused like any other
// bad option, with a line that names it.
TEST(Q417SimProgram, RejectsABadDelivery) {
    TempDir dir;
    const std::string out = dir.path() + "/out.txt";
    for (const char* bad : {"none", "latency-timer", "latency-timer:0", "latency-timer:16:0",
                            "idle-flush:x", "pass-through:1"}) {
        SCOPED_TRACE(bad);
        // spawnWithOutput() catches stderr as well as stdout, and truncates the file at each call,
        // so a message left by the previous case cannot satisfy this one.
        pid_t pid = spawnWithOutput({Q417SIM_PATH, "--delivery", bad}, out);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waitExit(pid, 10000), 2);
        EXPECT_NE(slurp(out).find("bad --delivery"), std::string::npos) << slurp(out);
    }
    // The option as the last argument, with no value behind it at all.
    pid_t pid = spawnWithOutput({Q417SIM_PATH, "--delivery"}, out);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid, 10000), 2);
}

// A scan clock outside the instrument's range, and an unplug schedule that
// is none, are refused like any other bad option, with a line that names it.
TEST(Q417SimProgram, RejectsABadClockOrUnplugSchedule) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // 10001 and -10000.5 lie just beyond the two ends of the range, which are themselves accepted.
    // "50ppm" starts with a good number, so the value has to be refused for what follows it.
    const std::vector<Case> cases = {
        {{"--clock-ppm", "10001"}, "--clock-ppm must be a number from -10000 to 10000"},
        {{"--clock-ppm", "-10000.5"}, "--clock-ppm must be a number from -10000 to 10000"},
        {{"--clock-ppm", "nan"}, "--clock-ppm must be a number from -10000 to 10000"},
        {{"--clock-ppm", "50ppm"}, "--clock-ppm must be a number from -10000 to 10000"},
        {{"--clock-ppm"}, "--clock-ppm must be a number from -10000 to 10000"},
        {{"--unplug", "5"}, "bad --unplug"},
        {{"--unplug", "5:0"}, "bad --unplug"},
        {{"--unplug", "5:2,6:1"}, "bad --unplug"},
        {{"--unplug", "-1:2"}, "bad --unplug"},
        {{"--unplug"}, "bad --unplug"},
    };
    TempDir dir;
    const std::string out = dir.path() + "/out.txt";
    for (const Case& c : cases) {
        std::vector<std::string> args = {Q417SIM_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The last argument is the bad value, or the option's own name in the cases that give no
        // value.
        SCOPED_TRACE(args.back());
        pid_t pid = spawnWithOutput(args, out);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waitExit(pid, 10000), 2);
        const std::string text = slurp(out);
        EXPECT_NE(text.find(std::string("q417sim: ") + c.says), std::string::npos) << text;
        EXPECT_NE(text.find("Try 'q417sim --help'."), std::string::npos) << text;
    }
}

TEST(Q417SimProgram, TakesEveryClockErrorInItsRange) {
    TempDir dir;
    const std::string out = dir.path() + "/out.txt";
    for (const char* ppm : {"-10000", "10000", "0", "-123.5", "5e3"}) {
        SCOPED_TRACE(ppm);
        pid_t pid = spawnWithOutput({Q417SIM_PATH, "--clock-ppm", ppm}, out);
        ASSERT_GT(pid, 0);
        // An accepted option leaves the program running, so its output is polled for the word that
        // shows it got past its options. The file was truncated at the spawn, so the word comes
        // from this round.
        EXPECT_TRUE(
            waitFor([&] { return slurp(out).find("serving") != std::string::npos; }, 10000));
        // Sent only after the program says it is serving. A SIGTERM that met the default action
        // would end it by signal, which waitExit() reports as 128 + 15 = 143 instead of 0.
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_EQ(waitExit(pid, 10000), 0);
    }
}

// Served through a 500 ms latency timer: an exchange started after the last
// answer came (at a tick) is answered at the next tick, half a second on.
TEST(Q417SimProgram, ServesThroughTheDeliveryItIsGiven) {
    TempDir dir;
    const std::string link = dir.path() + "/COM1";
    pid_t pid = spawn({Q417SIM_PATH, "--link", link, "--delivery", "latency-timer:500"},
                      dir.path() + "/out.txt");
    ASSERT_GT(pid, 0);
    struct stat st {};
    // The link's appearance is the sign that the program is ready. lstat() looks at the link
    // itself, not at the device it points to.
    ASSERT_TRUE(waitFor([&] { return lstat(link.c_str(), &st) == 0; }, 10000));
    HostSide host;
    ASSERT_TRUE(host.open(link));
    // This first answer may take anything up to a full period, depending on where in it the
    // request falls, so its time is not checked. Its arrival puts the test just behind a tick.
    EXPECT_EQ(host.exchange({0}, 1, 3000), std::vector<uint8_t>{3});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host.exchange({0}, 1, 3000), std::vector<uint8_t>{3});
    // The next tick is 500 ms after the last, but t0 is taken a little after that tick, so the
    // measured wait is somewhat shorter. The 100 ms of slack covers that delay.
    EXPECT_GE(msSince(t0), 400);
    host.close();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid, 10000), 0);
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
    // readlink() writes no terminating zero. The zeroed buffer and the size less one keep target a
    // proper string.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    // The program must also print the path its link points to, for a user who wants the port
    // directly. The output is polled because the link may be seen before the line is written.
    ASSERT_TRUE(waitFor([&] { return slurp(out).find(target) != std::string::npos; }, 10000));

    HostSide host;
    ASSERT_TRUE(host.open(link));
    EXPECT_EQ(host.exchange({0}, 1, 3000), std::vector<uint8_t>{3});
    // The request goes out as 134, 1, 135, the last byte being the sum. The reply is the command's
    // echo followed by the version given with --device-version.
    EXPECT_EQ(host.exchange(packet(134, 1), 2, 3000), (std::vector<uint8_t>{134, 66}));
    host.close();

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid, 10000), 0);
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

// No output is awaited here: the link's existence alone tells that the program is up. Exit status
// 0 and a vanished link show that SIGINT runs the same cleanup as SIGTERM.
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

// What stands at a path, for telling afterwards that it was left alone.
struct PathState {
    bool exists = false;
    mode_t type = 0;
    // Tells an untouched entry from one that was deleted and made again with the same type and
    // content, which would normally get another inode.
    ino_t inode = 0;
    std::string target;   // of a symlink
    std::string content;  // of a regular file
};

// Uses lstat(), so a symlink is described by its own inode and target, even when it dangles. A
// path where nothing stands gives the defaults with exists false; a directory gives only type and
// inode.
PathState stateOf(const std::string& path) {
    PathState s;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    // Keeps the file type and masks out the permission bits.
    s.type = st.st_mode & S_IFMT;
    s.inode = st.st_ino;
    if (S_ISLNK(st.st_mode)) {
        char buf[512] = {};
        if (readlink(path.c_str(), buf, sizeof buf - 1) > 0) s.target = buf;
    } else if (S_ISREG(st.st_mode)) {
        s.content = slurp(path);
    }
    return s;
}

// Uses EXPECT rather than ASSERT, so that one run reports each property that changed.
void expectSame(const PathState& before, const PathState& after) {
    EXPECT_TRUE(after.exists);
    EXPECT_EQ(after.type, before.type);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.target, before.target);
    EXPECT_EQ(after.content, before.content);
}

// Whatever already stands at the link's path belongs to the user: the
// program refuses it with the system's reason and leaves it as it was.
TEST(Q417SimProgram, RefusesAnExistingPathAndLeavesItAlone) {
    struct Case {
        const char* name;
        // Puts the entry at path; dir is for whatever else the case needs beside it. It returns
        // void because gtest's ASSERT macros need that inside a lambda.
        std::function<void(const std::string& path, const std::string& dir)> make;
    };
    const std::vector<Case> cases = {
        {"the user's symlink to a file",
         [](const std::string& path, const std::string& dir) {
             const std::string file = dir + "/data.txt";
             FILE* f = std::fopen(file.c_str(), "w");
             std::fputs("keep me\n", f);
             std::fclose(f);
             ASSERT_EQ(symlink(file.c_str(), path.c_str()), 0);
         }},
        {"a dangling symlink",
         [](const std::string& path, const std::string&) {
             // The target does not exist, so a check that follows links would take the path for
             // free. The program must still see that the name is taken.
             ASSERT_EQ(symlink("/nonexistent/q417-target", path.c_str()), 0);
         }},
        {"a regular file",
         [](const std::string& path, const std::string&) {
             FILE* f = std::fopen(path.c_str(), "w");
             std::fputs("a user's notes\n", f);
             std::fclose(f);
         }},
        {"a directory", [](const std::string& path,
                           const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string link = dir.path() + "/COM1";
        const std::string out = dir.path() + "/out.txt";
        c.make(link, dir.path());
        const PathState before = stateOf(link);
        // An ASSERT that fails inside make() returns only from the lambda, so the setup is checked
        // again here before the program is run.
        ASSERT_TRUE(before.exists);

        pid_t pid = spawnWithOutput({Q417SIM_PATH, "--link", link}, out);
        ASSERT_GT(pid, 0);
        // Status 1, not 2: the option itself is well formed, and it is making the link that fails.
        EXPECT_EQ(waitExit(pid, 10000), 1);
        const std::string text = slurp(out);
        EXPECT_NE(
            text.find("q417sim: cannot create the link " + link + ": " + std::strerror(EEXIST)),
            std::string::npos)
            << text;
        expectSame(before, stateOf(link));
    }
}

// A link the user put in place of the program's own while it ran is the
// user's: the program does not delete it at exit.
TEST(Q417SimProgram, LeavesALinkThatReplacedItsOwnAtExit) {
    TempDir dir;
    const std::string link = dir.path() + "/COM1";
    pid_t pid = spawn({Q417SIM_PATH, "--link", link}, dir.path() + "/out.txt");
    ASSERT_GT(pid, 0);
    struct stat st {};
    ASSERT_TRUE(waitFor([&] { return lstat(link.c_str(), &st) == 0; }, 10000));
    // The replacement is made under another name and then renamed over the link. symlink()
    // straight onto the link's path would fail with EEXIST, while rename() swaps the entry in one
    // step.
    const std::string mine = dir.path() + "/COM1.mine";
    ASSERT_EQ(symlink("/dev/null", mine.c_str()), 0);
    ASSERT_EQ(rename(mine.c_str(), link.c_str()), 0);
    // Taken after the swap, so it is the user's link that has to survive the exit.
    const PathState before = stateOf(link);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Finding a foreign link at its path is no error for the program: it still exits with 0.
    EXPECT_EQ(waitExit(pid, 10000), 0);
    expectSame(before, stateOf(link));
    EXPECT_EQ(stateOf(link).target, "/dev/null");
}

// A link that cannot be made is reported with the system's reason.
TEST(Q417SimProgram, SaysWhyTheLinkCannotBeMade) {
    TempDir dir;
    // A directory that nobody but its owner may enter, let alone write. As
    // root the program runs as an unprivileged user, who cannot write it.
    const std::string locked = dir.path() + "/locked";
    // Mode 0555 lets users read and enter the directory but gives none of them write permission,
    // which is what making COM1 in it needs. Root is not held back by these bits, hence the change
    // of user below.
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    // mkdtemp() makes the directory with mode 0700. Without this an unprivileged user could reach
    // neither the program's copy nor the paths under test.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const uid_t nobody = 65534;
    // Zero tells spawnWithOutput() to keep the current user, which is right when the test is not
    // run by root.
    const uid_t runAs = geteuid() == 0 ? nobody : 0;
    // A copy of the program where that user may run it, whatever the
    // permissions of the build tree.
    const std::string program = dir.path() + "/q417sim";
    std::filesystem::copy_file(Q417SIM_PATH, program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const std::string plainFile = dir.path() + "/plain";
    // An empty regular file. Used as a directory in the last case's path, it makes the system
    // answer ENOTDIR.
    std::fclose(std::fopen(plainFile.c_str(), "w"));

    struct Case {
        const char* name;
        std::string link;
        int error;
    };
    const std::vector<Case> cases = {
        {"directory that cannot be written", locked + "/COM1", EACCES},
        {"directory that does not exist", dir.path() + "/missing/COM1", ENOENT},
        {"a file where a directory should be", plainFile + "/COM1", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.path() + "/out.txt";
        // The output file is opened before the child changes its user, so the program writes
        // through the inherited descriptor and needs no rights to the file's path.
        pid_t pid = spawnWithOutput({program, "--link", c.link}, out, runAs);
        ASSERT_GT(pid, 0);
        const int status = waitExit(pid, 10000);
        // spawnWithOutput()'s child exits with 126 when it cannot redirect its output or change
        // its user. That is a failure of the test's setup, so it is told apart from the program's
        // own status.
        ASSERT_NE(status, 126) << "could not drop to an unprivileged user";
        EXPECT_EQ(status, 1);
        const std::string text = slurp(out);
        EXPECT_NE(
            text.find("q417sim: cannot create the link " + c.link + ": " + std::strerror(c.error)),
            std::string::npos)
            << text;
        struct stat st {};
        // A failed attempt must leave nothing behind at the link's path.
        EXPECT_NE(lstat(c.link.c_str(), &st), 0);
    }
}

}  // namespace
}  // namespace simtest
