// What the converter's inputs read: the sources' values at a time, their text
// form, and what a channel without a source of its own reads.
#include "signal_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using q417sim::SignalSource;

// Each text is parsed and then read at one time. The sine swings by 1000 around 2500 at 0.5 Hz, so
// 0.5 s is a quarter period and reads 3500. The ramp climbs from 0 to 5000 in 10 s and starts
// over, so 12.5 s reads as 2.5 s does: 1250.
TEST(SignalSource, EachKindReadsItsValueAtATime) {
    struct Case {
        const char* text;
        double tS;
        double mv;
    };
    const std::vector<Case> cases = {
        {"const:1234.5", 0.0, 1234.5},
        {"const:-20", 7.25, -20.0},
        {"sine:1000:0.5:2500", 0.0, 2500.0},
        {"sine:1000:0.5:2500", 0.5, 3500.0},  // a quarter period
        {"sine:1000:0.5:2500", 1.5, 1500.0},
        {"ramp:0:5000:10", 0.0, 0.0},
        {"ramp:0:5000:10", 2.5, 1250.0},
        {"ramp:0:5000:10", 12.5, 1250.0},  // the next period
        {"ramp:100:-100:2", 1.0, 0.0},
    };
    std::mt19937_64 rng(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.tS));
        SignalSource src;
        ASSERT_TRUE(q417sim::parseSignalSource(c.text, &src));
        // A tolerance this tight also demands that a parsed source adds no noise.
        EXPECT_NEAR(src.millivoltsAt(c.tS, rng), c.mv, 1e-9);
    }
}

TEST(SignalSource, NoiseHasTheStandardDeviationAskedFor) {
    SignalSource src = SignalSource::constant(1000.0);
    src.noiseMv = 2.0;
    std::mt19937_64 rng(417);
    double sum = 0, sumSq = 0;
    constexpr int kN = 20000;
    for (int i = 0; i < kN; ++i) {
        const double mv = src.millivoltsAt(0.0, rng);
        sum += mv;
        sumSq += mv * mv;
    }
    const double mean = sum / kN;
    // Over 20000 draws the mean strays by about 2 / sqrt(20000) = 0.014, so the 0.1 allowed is
    // some seven times that.
    EXPECT_NEAR(mean, 1000.0, 0.1);
    EXPECT_NEAR(std::sqrt(sumSq / kN - mean * mean), 2.0, 0.1);
}

TEST(SignalSource, RefusesTextThatIsNoSource) {
    for (const char* bad : {"", "const", "const:", "const:1:2", "const:x", "sine:1:2",
                            "sine:1:2:3:4", "ramp:0:5000", "square:1:2:3", "CONST:1"}) {
        SCOPED_TRACE(bad);
        // Set beforehand to a known value, so that a refused text which still changed the kind or
        // the millivolts would show.
        SignalSource src = SignalSource::constant(42.0);
        EXPECT_FALSE(q417sim::parseSignalSource(bad, &src));
        EXPECT_EQ(src.kind, SignalSource::Kind::Constant);
        EXPECT_EQ(src.millivolts, 42.0);
    }
}

// A source in the map wins over the channel's default: channel 6 reads 5000 until it is given 4000
// of its own.
TEST(SignalSource, AChannelWithoutASourceReadsZeroAndTheReferenceFiveVolts) {
    std::map<int, SignalSource> signals;
    signals[1] = SignalSource::constant(700.0);
    std::mt19937_64 rng(1);
    EXPECT_EQ(q417sim::sourceOfChannel(signals, 0).millivoltsAt(3.0, rng), 0.0);
    EXPECT_EQ(q417sim::sourceOfChannel(signals, 1).millivoltsAt(3.0, rng), 700.0);
    EXPECT_EQ(q417sim::sourceOfChannel(signals, 6).millivoltsAt(3.0, rng), 5000.0);
    EXPECT_EQ(q417sim::sourceOfChannel(signals, 7).millivoltsAt(3.0, rng), 0.0);
    signals[6] = SignalSource::constant(4000.0);
    EXPECT_EQ(q417sim::sourceOfChannel(signals, 6).millivoltsAt(3.0, rng), 4000.0);
}

}  // namespace
