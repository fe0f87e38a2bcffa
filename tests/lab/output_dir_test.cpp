// --output-dir: each run writes a new file named by the port and its UTC
// start time, created exclusively, so a restarted logger never overwrites a
// recording: a port that vanishes mid-run and a logger started again leave
// both runs' files complete, side by side; a taken name gets a suffix.
#include <regex>

#include "lab_fixture.h"

namespace labtest {
namespace {

namespace fs = std::filesystem;
using clitest::eventually;

// Runs the program with --output-dir against a virtual instrument and judges it by what is left in
// the folder. Each test links an instrument as COM1, runs one or more commands and compares the
// files' names and contents, using the sorted list made here. Recordings are checked row by row
// through the fixture's CSV helpers. A lost port is played by hanging up the pseudo-terminal in
// mid-scan, and refused arguments show as status 2 with the instrument never opened.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The rows hold the indexes 0, 1, 2, ... in order, and every row is whole.
void expect_complete(const std::string& path, size_t atLeast) {
    const std::string text = clitest::read_file(path);
    // back() on an empty string is undefined, so the checks must end here. ASSERT leaves only this
    // helper; the calling test goes on.
    ASSERT_FALSE(text.empty()) << path;
    // A last line without its newline would be a row cut off while it was written.
    EXPECT_EQ(text.back(), '\n') << path;
    EXPECT_NE(text.find("index,t_s,count,millivolts\n"), std::string::npos) << path;
    const std::vector<std::string> rows = csv_rows(text);
    EXPECT_GE(rows.size(), atLeast) << path;
    // Time and millivolts carry six decimals; count and millivolts may be negative, index and time
    // may not.
    const std::regex row("[0-9]+,[0-9]+\\.[0-9]{6},-?[0-9]+,-?[0-9]+\\.[0-9]{6}");
    for (size_t k = 0; k < rows.size(); ++k) {
        EXPECT_TRUE(std::regex_match(rows[k], row)) << rows[k];
        // Row 0 must hold index 0 and row 39 index 39, so a gap, a repeat or numbering that starts
        // again fails.
        EXPECT_EQ(index_of(csv_row_as_json(rows[k])), static_cast<long>(k)) << path;
    }
}

class OutputDirTest : public LabTest {};

TEST_F(OutputDirTest, AVanishedPortAndARestartLeaveBothRunsFilesSideBySide) {
    const std::string folder = addInstrument("a");
    const std::string out = dir_ + "/records";
    // The folder has to exist beforehand: the program refuses a missing one instead of making it.
    fs::create_directories(out);
    clitest::ChildProcess first;
    ASSERT_TRUE(first.start(
        cli(folder, {"--interval", "0.02", "--output-dir", out, "scan", "--continuous"})));
    // Waits until 40 rows are on disk, so that the hang-up falls into a running scan. The count of
    // files is tested first because names[0] does not exist until the run has made its file.
    ASSERT_TRUE(eventually(
        [&] {
            const auto names = files_in(out);
            return names.size() == 1 &&
                   csv_rows(clitest::read_file(out + "/" + names[0])).size() >= 40;
        },
        20000));
    sim().hangUp();  // the USB adapter pulled out
    EXPECT_EQ(first.wait(20000), 1);
    const std::string err = clitest::read_file(folder + "/stderr.txt");
    EXPECT_NE(err.find("recording to " + out + "/COM1-"), std::string::npos) << err;
    EXPECT_NE(err.find("the port stopped answering during the scan"), std::string::npos) << err;
    const std::vector<std::string> afterFirst = files_in(out);
    ASSERT_EQ(afterFirst.size(), 1u);
    // Kept in full, to show later that the second run did not touch it.
    const std::string firstText = clitest::read_file(out + "/" + afterFirst[0]);

    ASSERT_TRUE(sim().replug());  // plugged in again: the service starts the logger anew
    // This run uses the same stderr.txt as the first, whose messages must therefore be read before
    // it starts.
    const Outcome second =
        run(cli(folder, {"--interval", "0.02", "--output-dir", out, "scan", "--samples", "100"}));
    ASSERT_EQ(second.status, 0) << second.err;
    const std::vector<std::string> names = files_in(out);
    ASSERT_EQ(names.size(), 2u);
    // The suffix is allowed because both runs may start within the same second.
    const std::regex name("COM1-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\\.csv");
    for (const std::string& n : names) EXPECT_TRUE(std::regex_match(n, name)) << n;
    // The first run's file is as that run left it, and complete.
    EXPECT_EQ(clitest::read_file(out + "/" + afterFirst[0]), firstText);
    expect_complete(out + "/" + afterFirst[0], 40);
    // The second file is found by exclusion, not by position: '-' sorts before '.', so a name
    // ending in Z-1.csv would come ahead of the first run's Z.csv.
    const std::string secondName = names[0] == afterFirst[0] ? names[1] : names[0];
    expect_complete(out + "/" + secondName, 100);
    EXPECT_EQ(csv_rows(clitest::read_file(out + "/" + secondName)).size(), 100u);
}

TEST_F(OutputDirTest, ATakenNameGetsASuffixAndIsNeverReplaced) {
    const std::string folder = addInstrument("a");
    const std::string out = dir_ + "/records";
    fs::create_directories(out);
    // Files of this port for the next few seconds exist already.
    const time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    // The second in which the program will start is not known, so four names are taken. If now is
    // 03:15:00, they end in 031500Z to 031503Z, and a start in any of these seconds meets a taken
    // name.
    for (int s = 0; s < 4; ++s) {
        const time_t t = now + s;
        std::tm utc{};
        gmtime_r(&t, &utc);
        char name[64];
        std::strftime(name, sizeof name, "COM1-%Y%m%dT%H%M%SZ.jsonl", &utc);
        taken.push_back(name);
        FILE* f = std::fopen((out + "/" + name).c_str(), "w");
        std::fputs("an earlier recording\n", f);
        std::fclose(f);
    }
    const Outcome o = run(cli(folder, {"--format", "jsonl", "--interval", "0.02", "--output-dir",
                                       out, "scan", "--samples", "10"}));
    ASSERT_EQ(o.status, 0) << o.err;
    for (const std::string& n : taken)
        EXPECT_EQ(clitest::read_file(out + "/" + n), "an earlier recording\n") << n;
    const std::vector<std::string> names = files_in(out);
    ASSERT_EQ(names.size(), taken.size() + 1);
    std::string made;
    // The one name that was not there before is the run's own.
    for (const std::string& n : names)
        if (std::find(taken.begin(), taken.end(), n) == taken.end()) made = n;
    EXPECT_TRUE(std::regex_match(made, std::regex("COM1-[0-9]{8}T[0-9]{6}Z-1\\.jsonl"))) << made;
    EXPECT_EQ(clitest::lines_of(clitest::read_file(out + "/" + made)).size(), 11u);  // meta + 10
}

TEST_F(OutputDirTest, ThePortPathNamesTheFileAndAFailedSignOnLeavesNone) {
    const std::string folder = addInstrument("a");
    const std::string out = dir_ + "/records";
    fs::create_directories(out);
    // The port is given by the pseudo-terminal's own path instead of the COM1 link, so the file is
    // named by that path's last part: /dev/pts/3 would give 3-...Z.csv.
    const Outcome o = run(cli(folder, {"--port", sim().slavePath(), "--interval", "0.02",
                                       "--output-dir", out, "scan", "--samples", "5"}));
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string base = fs::path(sim().slavePath()).filename();
    const std::vector<std::string> names = files_in(out);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(base + "-[0-9]{8}T[0-9]{6}Z\\.csv")))
        << names[0];
    // With the instrument mute the sign-on fails, which is status 1. The count of files stays at
    // the 1 left by the run above, so no empty recording is added.
    sim().setSilent(true);
    const Outcome silent = run(
        cli(folder, {"--port", sim().slavePath(), "--output-dir", out, "scan", "--samples", "5"}));
    EXPECT_EQ(silent.status, 1) << silent.err;
    EXPECT_EQ(files_in(out).size(), 1u);
}

TEST_F(OutputDirTest, BadUsesAreRefusedBeforeThePort) {
    const std::string folder = addInstrument("a");
    const std::string file = dir_ + "/a-file";
    // An empty but existing file, to show that a path which merely exists does not pass for a
    // folder.
    FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--output-dir", dir_ + "/none", "scan", "1"},
         "--output-dir " + dir_ + "/none: not a folder"},
        {{"--output-dir", file, "scan", "1"}, "--output-dir " + file + ": not a folder"},
        {{"--output-dir", dir_, "-o", "x.csv", "scan", "1"},
         "--output-dir " + dir_ + ": give either -o FILE or --output-dir DIR"},
        {{"--output-dir", dir_, "version"}, "--output-dir " + dir_ + ": only a scan writes a file"},
        {{"--output-dir"}, "--output-dir: needs a folder"},
    };
    for (const Case& c : cases) {
        const Outcome o = run(cli(folder, c.args));
        // Status 2 marks wrong usage, apart from the 1 of a run that failed.
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find("q417cli: " + c.says), std::string::npos) << o.err;
    }
    // Counted over all the cases together: none of them got as far as opening the instrument.
    EXPECT_EQ(sim().state().hostOpens, 0u);
}

}  // namespace
}  // namespace labtest
