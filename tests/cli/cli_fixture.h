// The fixture of the tests that run q417cli as a user runs it: a virtual
// instrument on a pseudo-terminal reached through a COM1 link in the test's
// own directory, the program run there with its output in files, and what
// the tests read back of it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "virtual_instrument.h"

namespace clitest {

// The count the instrument sends for 1250 mV: zero 100, 8388608/5000 per mV.
constexpr long k1250mVCount = 2097252;

struct Outcome {
    int status = -1;
    std::string out, err;
};

class CliTest : public ::testing::Test {
  protected:
    virtual q417sim::SimOptions simOptions() {
        q417sim::SimOptions o;
        o.pacing = false;
        o.signals[0] = q417sim::SignalSource::constant(1250.0);
        return o;
    }

    void SetUp() override {
        char templ[] = "/tmp/q417cli-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        sim_ = std::make_unique<q417sim::VirtualInstrument>(simOptions());
        ASSERT_TRUE(sim_->start());
        ASSERT_TRUE(sim_->createLink(dir_ + "/COM1"));
    }

    void TearDown() override {
        if (sim_) sim_->stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    q417sim::VirtualInstrument& sim() { return *sim_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    Spawn cli(const std::vector<std::string>& args) const {
        Spawn s;
        s.argv = {Q417CLI_PATH};
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        s.cwd = dir_;
        s.stdoutFile = path("stdout.txt");
        s.stderrFile = path("stderr.txt");
        return s;
    }

    Outcome run(const Spawn& s, int timeoutMs = 30000) {
        ChildProcess child;
        Outcome o;
        if (!child.start(s)) return o;
        o.status = child.wait(timeoutMs);
        o.out = read_file(s.stdoutFile);
        o.err = read_file(s.stderrFile);
        return o;
    }
    Outcome run(const std::vector<std::string>& args) { return run(cli(args)); }

    // The data rows of a CSV file: every line but the '#' lines and the header.
    static std::vector<std::string> rows_of(const std::string& text) {
        std::vector<std::string> rows;
        for (const std::string& line : lines_of(text))
            if (!line.empty() && line[0] != '#' && line != "index,t_s,count,millivolts")
                rows.push_back(line);
        return rows;
    }

    // The stop packet reached the instrument, and it streams no more.
    void expectInstrumentStopped() {
        EXPECT_FALSE(sim().state().scanning);
        bool sawStop = false;
        for (const auto& p : sim().trace())
            if (p.dir == q417sim::TracePacket::Dir::HostToSim && p.kind == "scan-stop")
                sawStop = true;
        EXPECT_TRUE(sawStop);
    }

    std::string dir_;

  private:
    std::unique_ptr<q417sim::VirtualInstrument> sim_;
};

}  // namespace clitest
