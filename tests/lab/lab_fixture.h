// The lab tests' fixture: a temporary folder, virtual instruments on
// pseudo-terminals (each reached through a COM1 link in a folder of its
// own, never a serial device of the machine), q417cli run as a program, and
// the helpers that read its CSV and the records a broker delivered.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "virtual_instrument.h"

namespace labtest {

struct Outcome {
    int status = -1;
    std::string out, err;
};

// The JSON objects in a payload: one record, or a batch's array of them
// (records hold no nested objects).
inline std::vector<std::string> objects_in(const std::string& payload) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = payload.find('{', at)) != std::string::npos) {
        const size_t end = payload.find('}', at);
        if (end == std::string::npos) break;
        out.push_back(payload.substr(at, end - at + 1));
        at = end + 1;
    }
    return out;
}

inline long index_of(const std::string& object) {
    const size_t at = object.find("\"index\":");
    return at == std::string::npos ? -1 : std::strtol(object.c_str() + at + 8, nullptr, 10);
}

// The CSV data rows (no '#' lines, no header).
inline std::vector<std::string> csv_rows(const std::string& text) {
    std::vector<std::string> rows;
    for (const std::string& line : clitest::lines_of(text))
        if (!line.empty() && line[0] != '#' && line != "index,t_s,count,millivolts")
            rows.push_back(line);
    return rows;
}

// A CSV row as the JSON object a JSON Lines row (and the broker) holds:
// the same numbers, printed the same way.
inline std::string csv_row_as_json(const std::string& row) {
    const size_t a = row.find(','), b = row.find(',', a + 1), c = row.find(',', b + 1);
    return "{\"index\":" + row.substr(0, a) + ",\"t_s\":" + row.substr(a + 1, b - a - 1) +
           ",\"count\":" + row.substr(b + 1, c - b - 1) + ",\"millivolts\":" + row.substr(c + 1) +
           "}";
}

// The records a subscriber received: each index once, in the order it first
// came, and how often each came. QoS 1 delivers at least once: a message
// that was on its way when the connection broke may come again once it is
// back, but a record is never published twice otherwise.
struct Received {
    std::vector<std::string> records;
    std::map<long, int> copies;  // index -> times it came
    // The copies beyond the first, over all records.
    long redeliveries() const {
        long n = 0;
        for (const auto& [index, times] : copies) n += times - 1;
        return n;
    }
    // The most times one record came, and which one that was.
    int mostCopies(long* index = nullptr) const {
        int most = 0;
        for (const auto& [i, times] : copies) {
            if (times <= most) continue;
            most = times;
            if (index != nullptr) *index = i;
        }
        return most;
    }
};

inline Received received_records(const std::vector<std::string>& payloads) {
    Received r;
    for (const std::string& p : payloads) {
        for (const std::string& o : objects_in(p)) {
            if (++r.copies[index_of(o)] == 1) r.records.push_back(o);
        }
    }
    return r;
}

class LabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/q417lab-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        for (auto& s : sims_) s->stop();
        if (!HasFailure()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // A virtual instrument whose channel 0 reads mv, linked as COM1 in the
    // folder dir()/name; returns that folder. Without pacing it answers at
    // once; with it, at the line's pace.
    std::string addInstrument(const std::string& name, double mv = 1250.0, bool pacing = false) {
        q417sim::SimOptions o;
        o.pacing = pacing;
        o.signals[0] = q417sim::SignalSource::constant(mv);
        auto sim = std::make_unique<q417sim::VirtualInstrument>(o);
        const std::string folder = dir_ + "/" + name;
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(sim->start());
        EXPECT_TRUE(sim->createLink(folder + "/COM1"));
        sims_.push_back(std::move(sim));
        return folder;
    }
    q417sim::VirtualInstrument& sim(size_t k = 0) { return *sims_.at(k); }

    clitest::Spawn cli(const std::string& folder, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) const {
        clitest::Spawn s;
        s.argv = {Q417CLI_PATH};
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        s.cwd = folder;
        s.stdoutFile = folder + "/stdout.txt";
        s.stderrFile = folder + "/stderr.txt";
        s.env = env;
        return s;
    }
    Outcome run(const clitest::Spawn& s, int timeoutMs = 60000) {
        clitest::ChildProcess child;
        Outcome o;
        if (!child.start(s)) return o;
        o.status = child.wait(timeoutMs);
        o.out = clitest::read_file(s.stdoutFile);
        o.err = clitest::read_file(s.stderrFile);
        return o;
    }

    // The stop packet reached instrument k and it streams no more.
    void expectInstrumentStopped(size_t k = 0) {
        EXPECT_FALSE(sim(k).state().scanning);
        bool sawStop = false;
        for (const auto& p : sim(k).trace())
            if (p.dir == q417sim::TracePacket::Dir::HostToSim && p.kind == "scan-stop")
                sawStop = true;
        EXPECT_TRUE(sawStop);
    }

    std::string dir_;
    std::vector<std::unique_ptr<q417sim::VirtualInstrument>> sims_;
};

}  // namespace labtest
