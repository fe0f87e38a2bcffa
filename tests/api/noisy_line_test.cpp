// A line full of noise: every call still returns one of its statuses within
// its own deadline, nothing in the record goes out of range, and once the
// noise stops the instrument signs on again.
#include "lib_fixture.h"

namespace q417test {
namespace {

class NoisyLineTest : public ApiTest {
  protected:
    q417sim::SimOptions simOptions() override {
        q417sim::SimOptions o;
        o.pacing = true;  // noise arrives at line rate between the replies
        return o;
    }
};

struct Call {
    const char* name;
    std::function<int(Library&)> run;
    std::vector<int> statuses;
    int64_t deadlineMs;  // the call's longest wait, with a margin
};

class NoiseRate : public NoisyLineTest, public ::testing::WithParamInterface<double> {};

TEST_P(NoiseRate, EveryCallAnswersWithinItsDeadline) {
    signOn();
    sim().setGarbageRate(GetParam());
    const std::vector<Call> calls = {
        {"GetConversion", [](Library& l) { return l.GetConversion(); }, {0, 1}, 2500},
        {"GetVer", [](Library& l) { return l.GetVer(); }, {0, 1, 2, 3}, 3500},
        {"GetCheckSum", [](Library& l) { return l.GetCheckSum(); }, {0, 1, 2, 3}, 2500},
        {"GetDigIn(128)", [](Library& l) { return l.GetDigIn(128); }, {0, 2, 3}, 2500},
        {"GetDigIn(142)", [](Library& l) { return l.GetDigIn(142); }, {0, 1, 2, 3}, 3500},
        {"EchoTest", [](Library& l) { return l.EchoTest(); }, {0, 1, 2}, 1500},
        {"SendADMode", [](Library& l) { return l.SendADMode(); }, {0, 1, 2, 3, 4}, 6000},
        {"GetNumScansInBuffer",
         [](Library& l) { return l.GetNumScansInBuffer() >= -1 ? 0 : -9; },
         {0},
         100},
        {"GetOneScan", [](Library& l) { return l.GetOneScan(); }, {-1, 0, 1, 2}, 2500},
        {"StopScanning", [](Library& l) { return l.StopScanning(); }, {0, 1}, 4000},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Call& c : calls) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const auto start = std::chrono::steady_clock::now();
            const int status = c.run(lib);
            EXPECT_LE(elapsed_ms(start), c.deadlineMs);
            EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
                << "status " << status;
            EXPECT_GE(rec.lastCount, 0);
            EXPECT_LT(rec.lastCount, 1 << 24);
            // The record's own 417 until a version byte is read.
            EXPECT_TRUE(rec.version == 417 || (rec.version >= 0 && rec.version <= 255));
            EXPECT_GE(rec.lastDigInp, 0);
            EXPECT_LE(rec.lastDigInp, 255);
        }
    }
    sim().setGarbageRate(0.0);
    EXPECT_EQ(lib.SignOn(0, 0), 0);
    EXPECT_EQ(lib.GetCheckSum(), 0);
}

// Light noise corrupts some replies now and then; heavy noise nearly all.
INSTANTIATE_TEST_SUITE_P(Noise, NoiseRate, ::testing::Values(20.0, 300.0), [](const auto& info) {
    return std::to_string(static_cast<int>(info.param)) + "PerSecond";
});

}  // namespace
}  // namespace q417test
