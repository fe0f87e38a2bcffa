// --output-dir: each run writes a new file named by the port and its UTC
// start time, created exclusively, so a restarted logger never overwrites a
// recording: a port that vanishes mid-run and a logger started again leave
// both runs' files complete, side by side; a taken name gets a suffix; a
// missing folder is made with its parents; the name's time is the start's.
#include <sys/stat.h>

#include <ctime>
#include <regex>

#include "lab_fixture.h"

namespace labtest {
namespace {

namespace fs = std::filesystem;
using clitest::eventually;

// Sorted because a directory iterator gives no fixed order. The order is that of the characters,
// not of the runs: '-' comes before '.', so "...Z-1.csv" stands ahead of "...Z.csv".
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The rows hold the indexes 0, 1, 2, ... in order, and every row is whole.
void expect_complete(const std::string& path, size_t atLeast) {
    const std::string text = clitest::read_file(path);
    // Stops here because back() on an empty string is undefined. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    ASSERT_FALSE(text.empty()) << path;
    // A row cut off in the middle of a write would leave the file without its last newline.
    EXPECT_EQ(text.back(), '\n') << path;
    EXPECT_NE(text.find("index,t_s,count,millivolts\n"), std::string::npos) << path;
    const std::vector<std::string> rows = csv_rows(text);
    EXPECT_GE(rows.size(), atLeast) << path;
    // A whole row looks like "3,0.060000,-12,1250.000000": six decimals in the time and the
    // millivolts, and a minus sign allowed in the last two fields.
    const std::regex row("[0-9]+,[0-9]+\\.[0-9]{6},-?[0-9]+,-?[0-9]+\\.[0-9]{6}");
    for (size_t k = 0; k < rows.size(); ++k) {
        EXPECT_TRUE(std::regex_match(rows[k], row)) << rows[k];
        // Comparing with the position finds gaps, repeats and wrong order alike: rows 0, 1, 3 fail
        // at k = 2. The row goes through its JSON form because index_of looks for the "index" key.
        EXPECT_EQ(index_of(csv_row_as_json(rows[k])), static_cast<long>(k)) << path;
    }
}

class OutputDirTest : public LabTest {};

TEST_F(OutputDirTest, AVanishedPortAndARestartLeaveBothRunsFilesSideBySide) {
    const std::string folder = addInstrument("a");
    const std::string out = dir_ + "/records";
    fs::create_directories(out);
    clitest::ChildProcess first;
    // A continuous scan has no end of its own, so the loss of the port is what ends this run.
    ASSERT_TRUE(first.start(
        cli(folder, {"--interval", "0.02", "--output-dir", out, "scan", "--continuous"})));
    ASSERT_TRUE(eventually(
        [&] {
            // The size test comes first so that names[0] is not read while the folder is still
            // empty. Forty rows at 0.02 s are about 0.8 s of recording, enough to show that the
            // port is lost in the middle of a scan.
            const auto names = files_in(out);
            return names.size() == 1 &&
                   csv_rows(clitest::read_file(out + "/" + names[0])).size() >= 40;
        },
        20000));
    sim().hangUp();  // the USB adapter pulled out
    EXPECT_EQ(first.wait(20000), 1);
    // Read before the second run, because cli() sends the stderr of both runs to the same file in
    // this folder.
    const std::string err = clitest::read_file(folder + "/stderr.txt");
    EXPECT_NE(err.find("recording to " + out + "/COM1-"), std::string::npos) << err;
    EXPECT_NE(err.find("the port stopped answering during the scan"), std::string::npos) << err;
    const std::vector<std::string> afterFirst = files_in(out);
    ASSERT_EQ(afterFirst.size(), 1u);
    // Kept to compare byte for byte after the second run, which would reveal appending as well as
    // overwriting.
    const std::string firstText = clitest::read_file(out + "/" + afterFirst[0]);

    ASSERT_TRUE(sim().replug());  // plugged in again: the service starts the logger anew
    const Outcome second =
        run(cli(folder, {"--interval", "0.02", "--output-dir", out, "scan", "--samples", "100"}));
    ASSERT_EQ(second.status, 0) << second.err;
    const std::vector<std::string> names = files_in(out);
    ASSERT_EQ(names.size(), 2u);
    // The suffix is optional: should both runs start within the same second, the second one gets
    // "-1".
    const std::regex name("COM1-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\\.csv");
    for (const std::string& n : names) EXPECT_TRUE(std::regex_match(n, name)) << n;
    // The first run's file is as that run left it, and complete.
    EXPECT_EQ(clitest::read_file(out + "/" + afterFirst[0]), firstText);
    expect_complete(out + "/" + afterFirst[0], 40);
    // The second run's file is found by not being the first's. Its place in the sorted list does
    // not tell, since a suffixed name sorts ahead of the plain one.
    const std::string secondName = names[0] == afterFirst[0] ? names[1] : names[0];
    expect_complete(out + "/" + secondName, 100);
    // expect_complete checks only a lower bound, so the exact number of samples is checked here.
    EXPECT_EQ(csv_rows(clitest::read_file(out + "/" + secondName)).size(), 100u);
}

TEST_F(OutputDirTest, ATakenNameGetsASuffixAndIsNeverReplaced) {
    const std::string folder = addInstrument("a");
    const std::string out = dir_ + "/records";
    fs::create_directories(out);
    // Files of this port for the next few seconds exist already.
    const time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    // The second in which the logger starts is not known beforehand, so four are taken: from
    // 12:00:00 these are :00 to :03. The start has to fall within them for the run to meet a taken
    // name.
    for (int s = 0; s < 4; ++s) {
        const time_t t = now + s;
        std::tm utc{};
        gmtime_r(&t, &utc);
        char name[64];
        // Has to match the logger's own name to the letter, extension included: with ".csv" here
        // the jsonl run below would find its name free.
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
    // One more than before: the run made a single file and removed none.
    ASSERT_EQ(names.size(), taken.size() + 1);
    std::string made;
    for (const std::string& n : names)
        if (std::find(taken.begin(), taken.end(), n) == taken.end()) made = n;
    // "-1" is the first suffix tried after the plain name.
    EXPECT_TRUE(std::regex_match(made, std::regex("COM1-[0-9]{8}T[0-9]{6}Z-1\\.jsonl"))) << made;
    EXPECT_EQ(clitest::lines_of(clitest::read_file(out + "/" + made)).size(), 11u);  // meta + 10
}

TEST_F(OutputDirTest, ThePortPathNamesTheFileAndAFailedSignOnLeavesNone) {
    const std::string folder = addInstrument("a");
    const std::string out = dir_ + "/records";
    fs::create_directories(out);
    // The port is given by its own path instead of the COM1 link, and the file is named by the
    // last part of that path: "/dev/pts/7" would give "7-...Z.csv".
    const Outcome o = run(cli(folder, {"--port", sim().slavePath(), "--interval", "0.02",
                                       "--output-dir", out, "scan", "--samples", "5"}));
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string base = fs::path(sim().slavePath()).filename();
    const std::vector<std::string> names = files_in(out);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(base + "-[0-9]{8}T[0-9]{6}Z\\.csv")))
        << names[0];
    // The port still opens but nothing answers, so the run fails at the sign-on with status 1. The
    // one file counted afterwards is that of the first run, so the failed run left no empty
    // recording behind.
    sim().setSilent(true);
    const Outcome silent = run(
        cli(folder, {"--port", sim().slavePath(), "--output-dir", out, "scan", "--samples", "5"}));
    EXPECT_EQ(silent.status, 1) << silent.err;
    EXPECT_EQ(files_in(out).size(), 1u);
}

TEST_F(OutputDirTest, AMissingFolderIsMadeWithItsParents) {
    const std::string folder = addInstrument("a");
    const std::string out = dir_ + "/made/by/the/logger";
    // umask can be read only by setting it, so it is set to 0 and put back at once, before
    // anything else is created under the wrong mask.
    const mode_t mask = umask(0);
    umask(mask);  // the logger runs with the test's
    const Outcome o =
        run(cli(folder, {"--interval", "0.02", "--output-dir", out, "scan", "--samples", "5"}));
    ASSERT_EQ(o.status, 0) << o.err;
    for (const std::string& d : {dir_ + "/made", dir_ + "/made/by", dir_ + "/made/by/the", out}) {
        struct stat st {};
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
        // 07777 removes the file type bits and keeps the permissions. With a mask of 022 each
        // folder has to be 0755, with 077 it has to be 0700, and the parents follow the same rule
        // as the last folder.
        EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask) << d;
    }
    const std::vector<std::string> names = files_in(out);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(o.err.find("recording to " + out + "/" + names[0]), std::string::npos) << o.err;
    expect_complete(out + "/" + names[0], 5);
    // A folder that is there already is used as it is.
    const Outcome again =
        run(cli(folder, {"--interval", "0.02", "--output-dir", out, "scan", "--samples", "5"}));
    ASSERT_EQ(again.status, 0) << again.err;
    // Two files even if both runs start in the same second, since the later one then takes a
    // suffix.
    EXPECT_EQ(files_in(out).size(), 2u);
}

TEST_F(OutputDirTest, TheNameAndTheStartLineTellTheSameInstant) {
    // At the line's pace the sign-on and sixty readings come before the
    // scan, more than a second after the file was made.
    const std::string folder = addInstrument("a", 1250.0, true);
    const std::string out = dir_ + "/records";
    const time_t launched = std::time(nullptr);
    const Outcome o = run(cli(folder, {"--interval", "0.02", "--output-dir", out, "read", "60",
                                       "scan", "--samples", "3"}));
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> names = files_in(out);
    ASSERT_EQ(names.size(), 1u);
    // A smatch holds iterators into the string it was matched against, so names and text must stay
    // alive and unchanged for as long as name and start are read.
    std::smatch name;
    ASSERT_TRUE(std::regex_match(names[0], name, std::regex("COM1-([0-9]{8}T[0-9]{6})Z\\.csv")))
        << names[0];
    const std::string text = clitest::read_file(out + "/" + names[0]);
    std::smatch start;
    ASSERT_TRUE(std::regex_search(
        text, start,
        std::regex("\n# start: ([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})"
                   "\\.[0-9]{3}Z\n")))
        << text;
    std::string stamp;
    // Joins the six groups in the form of the file name, with a T before the hour: 2026, 12, 26,
    // 03, 15, 00 becomes "20261226T031500". The milliseconds are matched but not captured, as the
    // name holds whole seconds.
    for (size_t k = 1; k <= 6; ++k) stamp += (k == 4 ? "T" : "") + start[k].str();
    EXPECT_EQ(name[1].str(), stamp);
    // The scan began well after the launch: the name is not the time the
    // file was made.
    std::tm utc{};
    // launched is cut to a whole second. A stamp later than launched + 1 is at least launched + 2,
    // so more than one real second lies between the launch and the start of the scan.
    const time_t later = launched + 1;
    gmtime_r(&later, &utc);
    char byThen[32];
    std::strftime(byThen, sizeof byThen, "%Y%m%dT%H%M%S", &utc);
    // Comparing as text gives the order in time, because the fields have fixed widths and run from
    // the year down to the second.
    EXPECT_GT(stamp, std::string(byThen));
    expect_complete(out + "/" + names[0], 3);
}

TEST_F(OutputDirTest, BadUsesAreRefusedBeforeThePort) {
    const std::string folder = addInstrument("a");
    const std::string file = dir_ + "/a-file";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Linux file systems commonly limit a single name to 255 bytes, so 300 make the creation of
    // the folder fail.
    const std::string tooLong = dir_ + "/" + std::string(300, 'x') + "/records";
    // A plain file stands once as the folder itself and once as its parent, which gives two
    // different messages. dir_ is a usable folder, so in its cases only the combination with -o or
    // with a command that does not scan is refused.
    const Case cases[] = {
        {{"--output-dir", file, "scan", "1"}, "--output-dir " + file + ": not a folder"},
        {{"--output-dir", file + "/records", "scan", "1"},
         "--output-dir " + file + "/records: cannot create the folder: Not a directory"},
        {{"--output-dir", tooLong, "scan", "1"},
         "--output-dir " + tooLong + ": cannot create the folder: File name too long"},
        {{"--output-dir", dir_, "-o", "x.csv", "scan", "1"},
         "--output-dir " + dir_ + ": give either -o FILE or --output-dir DIR"},
        {{"--output-dir", dir_, "version"}, "--output-dir " + dir_ + ": only a scan writes a file"},
        {{"--output-dir"}, "--output-dir: needs a folder"},
    };
    for (const Case& c : cases) {
        const Outcome o = run(cli(folder, c.args));
        // Status 2 marks a wrong use of the command line, apart from the 1 of a run that failed at
        // the port.
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find("q417cli: " + c.says), std::string::npos) << o.err;
    }
    // The instrument is running and linked as COM1 throughout, so zero opens after all the cases
    // shows that the arguments were refused before the port was touched.
    EXPECT_EQ(sim().state().hostOpens, 0u);
}

}  // namespace
}  // namespace labtest
