// The file of an --output-dir run, on the platform's own file system: the
// folder made with its parents, a path that is no folder refused, and the
// name settled by the scan's start without ever replacing a file. Built for
// Linux and for each Windows target (tests/windows).
#include "cli_run_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform.h"

namespace q417cli {
namespace {

namespace fs = std::filesystem;
namespace platform = q417host::platform;
using q417host::RecordFormat;

constexpr int64_t k031500 = 1798254900;  // 2026-12-26T03:15:00Z

platform::WallTime at(int64_t seconds) {
    platform::WallTime t;
    t.seconds = seconds;
    t.nanoseconds = 250000000;
    return t;
}

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class RunFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
        root_ = fs::temp_directory_path() / ("q417-run-file-" + std::to_string(tick));
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string path(const std::string& relative) const { return (root_ / relative).string(); }
    fs::path root_;
};

TEST_F(RunFileTest, FoldersAreMadeWithTheirParents) {
    int error = 0;
    const std::string deep = path("a/b/c");
    ASSERT_TRUE(platform::create_directories(deep, &error)) << error;
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(platform::create_directories(deep, &error));  // there already
    EXPECT_TRUE(platform::create_directories(path("a/b/c/"), &error));
    EXPECT_TRUE(platform::create_directories(path("a/d/"), &error));
    EXPECT_TRUE(fs::is_directory(path("a/d")));

    std::ofstream(path("file")) << "x";
    error = 0;
    EXPECT_FALSE(platform::create_directories(path("file"), &error));
    EXPECT_EQ(error, ENOTDIR);
    error = 0;
    EXPECT_FALSE(platform::create_directories(path("file/sub"), &error));
    EXPECT_NE(error, 0);
    EXPECT_EQ(text_of(path("file")), "x");
}

TEST_F(RunFileTest, AMissingFolderIsMadeAndAFileRefused) {
    RunFile f;
    ASSERT_EQ(f.create(path("records/instrument"), "COM1", RecordFormat::kCsv, at(k031500)), "");
    ASSERT_NE(f.file(), nullptr);
    EXPECT_EQ(fs::path(f.path()).filename(), "COM1-20261226T031500Z.csv");
    EXPECT_TRUE(fs::exists(f.path()));
    std::fclose(f.file());

    std::ofstream(path("plain")) << "x";
    RunFile g;
    EXPECT_EQ(g.create(path("plain"), "COM1", RecordFormat::kCsv, at(k031500)), "not a folder");
    const std::string why =
        g.create(path("plain/records"), "COM1", RecordFormat::kCsv, at(k031500));
    EXPECT_EQ(why.rfind("cannot create the folder: ", 0), 0u) << why;
    EXPECT_EQ(g.file(), nullptr);
}

TEST_F(RunFileTest, TheNameTakesTheStartsSecondWithoutReplacingAFile) {
    struct Case {
        const char* name;
        int startAfter;                  // seconds from the file's making to the scan's start
        std::vector<std::string> taken;  // names there before
        const char* settled;             // the name at the end
    };
    const Case cases[] = {
        {"SameSecond", 0, {}, "ttyUSB0-20261226T031500Z.csv"},
        {"TwoSecondsLater", 2, {}, "ttyUSB0-20261226T031502Z.csv"},
        {"StartNameTaken",
         2,
         {"ttyUSB0-20261226T031502Z.csv", "ttyUSB0-20261226T031502Z-1.csv"},
         "ttyUSB0-20261226T031502Z-2.csv"},
        {"MadeWithASuffix", 0, {"ttyUSB0-20261226T031500Z.csv"}, "ttyUSB0-20261226T031500Z-1.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = path(c.name);
        fs::create_directories(dir);
        for (const std::string& t : c.taken) std::ofstream(dir + "/" + t) << "earlier";
        RunFile f;
        ASSERT_EQ(f.create(dir, "/dev/ttyUSB0", RecordFormat::kCsv, at(k031500)), "");
        const std::string first = f.path();
        EXPECT_EQ(f.settle(at(k031500 + c.startAfter)), "");
        ASSERT_NE(f.file(), nullptr);
        EXPECT_EQ(fs::path(f.path()).filename(), c.settled);
        // The stream writes to the file under its new name, the old one is
        // gone, the files that were there are as they were.
        ASSERT_GE(std::fputs("# start\n", f.file()), 0);
        ASSERT_EQ(std::fclose(f.file()), 0);
        EXPECT_EQ(text_of(f.path()).substr(0, 7), "# start");
        if (first != f.path()) {
            EXPECT_FALSE(fs::exists(first));
        }
        for (const std::string& t : c.taken) EXPECT_EQ(text_of(dir + "/" + t), "earlier") << t;
        size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, c.taken.size() + 1);
    }
}

}  // namespace
}  // namespace q417cli
