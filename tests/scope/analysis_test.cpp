// The scope's pure units called directly: the statistics against sums
// written out here, the min/max pyramid against a plain scan of the same
// records, the slots and the gap rule, the histogram, the spectrum of known
// sines, the recording and the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "fft_magnitudes.h"
#include "recording.h"
#include "scan_statistics.h"
#include "scope_options.h"
#include "trace_history.h"

namespace {

using q417scope::compute_statistics;

// Figures in millivolts to hold compute_statistics against. stdMv is the population deviation,
// divided by n and not by n - 1, so the code under test has to divide the same way.
struct Reference {
    double mean = 0, lo = 0, hi = 0, stdMv = 0;
};

// Takes the mean in a first pass and sums the squared distances from it in a second, which avoids
// subtracting two large, nearly equal sums. v must not be empty: v[0] is read and the size is a
// divisor.
Reference reference_of(const std::vector<double>& v) {
    Reference r;
    long double sum = 0;
    for (double x : v) sum += x;
    r.mean = static_cast<double>(sum / v.size());
    long double sq = 0;
    // Both extremes start from a real reading. Left at their default of 0, lo would stay 0 for
    // readings around 1234.5.
    r.lo = r.hi = v[0];
    for (double x : v) {
        sq += (x - r.mean) * (x - r.mean);
        r.lo = std::min(r.lo, x);
        r.hi = std::max(r.hi, x);
    }
    r.stdMv = std::sqrt(static_cast<double>(sq / v.size()));
    return r;
}

struct StatsCase {
    const char* name;
    std::vector<double> values;
};

// The seed is fixed, so a run repeats with the same readings. The noisy set has to stay first,
// because KnownNoiseGivesItsResolution takes it by index 0.
std::vector<StatsCase> stats_cases() {
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, 0.25);
    std::vector<double> noisy, ramp, offsetNoise;
    for (int i = 0; i < 5000; ++i) noisy.push_back(1234.5 + noise(gen));
    // Dividing by 599 and not by 600 puts the last of the 600 readings exactly on 5000, so the
    // ramp spans 0 to 5000 mV inclusive.
    for (int i = 0; i < 600; ++i) ramp.push_back(i * 5000.0 / 599);
    // A small noise on a large offset: the two passes keep it exact.
    for (int i = 0; i < 1000; ++i) offsetNoise.push_back(4999.0 + (i % 2 ? 1e-4 : -1e-4));
    // The single reading has no spread at all; it is the case that reaches the infinite
    // resolutions below.
    return {{"noisy", noisy}, {"ramp", ramp}, {"offsetNoise", offsetNoise}, {"single", {42.0}}};
}

TEST(ScopeStatistics, AgreeWithTheSumsOfTheSameRecords) {
    for (const StatsCase& c : stats_cases()) {
        SCOPED_TRACE(c.name);
        const Reference r = reference_of(c.values);
        const auto s = compute_statistics(c.values.data(), c.values.size(), 6000.0);
        EXPECT_EQ(s.count, static_cast<long>(c.values.size()));
        EXPECT_NEAR(s.meanMv, r.mean, 1e-9);
        EXPECT_DOUBLE_EQ(s.minMv, r.lo);
        EXPECT_DOUBLE_EQ(s.maxMv, r.hi);
        // The spread figures are in microvolts while the mean and the extremes are in millivolts,
        // hence the factor 1000.
        EXPECT_NEAR(s.ppUv, (r.hi - r.lo) * 1000.0, 1e-6);
        // The tolerance is relative above 1 uV and absolute below it. A deviation of 250 uV may be
        // off by 2.5e-4 uV, the 0.1 uV of offsetNoise by 1e-6 uV.
        EXPECT_NEAR(s.stdUv, r.stdMv * 1000.0, 1e-6 * std::max(1.0, r.stdMv * 1000.0));
        // With a deviation of zero the quotient of full scale and noise has no finite logarithm,
        // so infinity is expected in place of a number.
        if (r.stdMv > 0) {
            EXPECT_NEAR(s.effectiveBits, std::log2(6000.0 / r.stdMv), 1e-9);
            // Same formula as the effective bits, but with the peak to peak in place of the
            // deviation, which makes it the smaller of the two figures.
            EXPECT_NEAR(s.noiseFreeBits, std::log2(6000.0 / (r.hi - r.lo)), 1e-9);
        } else {
            EXPECT_TRUE(std::isinf(s.effectiveBits));
            EXPECT_TRUE(std::isinf(s.noiseFreeBits));
        }
    }
}

TEST(ScopeStatistics, KnownNoiseGivesItsResolution) {
    // Gaussian noise of 0.25 mV rms on 6000 mV: log2(6000 / 0.25) = 14.55
    // bits effective; the peak to peak of 5000 readings is about 7.4 sigma.
    const std::vector<double> noisy = stats_cases()[0].values;
    const auto s = compute_statistics(noisy.data(), noisy.size(), 6000.0);
    // The deviation of 5000 normal readings scatters by about 1 %, or 2.5 uV here, so 10 uV leaves
    // room for a library that draws its normal numbers differently from the same seed.
    EXPECT_NEAR(s.stdUv, 250.0, 10.0);
    // 0.06 bits is a factor of 2^0.06 = 1.042, about the same 4 % that the line above allows.
    EXPECT_NEAR(s.effectiveBits, std::log2(6000.0 / 0.25), 0.06);
    // The two resolutions differ by log2(peak to peak / deviation): 7.4 sigma gives 2.9 bits. The
    // limits of 2.5 and 3.2 bits admit a peak to peak between about 5.7 and 9.2 sigma.
    EXPECT_GT(s.noiseFreeBits, s.effectiveBits - 3.2);
    EXPECT_LT(s.noiseFreeBits, s.effectiveBits - 2.5);
}

// With a length of 0 the pointer may be null, so it must not be read. The resolutions are 0 here,
// not infinite as for readings without spread, and the JSON therefore has 0 and not null; the full
// scale is passed through all the same.
TEST(ScopeStatistics, NoRecordsGiveZeros) {
    const auto s = compute_statistics(nullptr, 0, 6000.0);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.stdUv, 0.0);
    EXPECT_EQ(q417scope::statistics_json(s),
              "{\"count\":0,\"mean_mv\":0,\"min_mv\":0,\"max_mv\":0,\"pp_uv\":0,\"std_uv\":0,"
              "\"effective_bits\":0,\"noise_free_bits\":0,\"full_scale_mv\":6000}");
}

// JSON has no notation for infinity. Ten equal readings have zero deviation, so both resolutions
// are infinite, while the mean is still written as a number.
TEST(ScopeStatistics, JsonWritesInfiniteResolutionAsNull) {
    const std::vector<double> flat(10, 2.5);
    const std::string json =
        q417scope::statistics_json(compute_statistics(flat.data(), flat.size(), 6000.0));
    EXPECT_NE(json.find("\"effective_bits\":null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"noise_free_bits\":null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"mean_mv\":2.5"), std::string::npos) << json;
}

TEST(ScopeStatistics, FullScaleIsTheCalibrationSpan) {
    // 2^rangeBits counts of gain mV each.
    EXPECT_NEAR(q417scope::full_scale_mv(std::log2(1.2 * 8388608.0), 5000.0 / 8388608.0), 6000.0,
                1e-6);
}

// Microvolts have two decimals, millivolts and volts five significant digits. The unit is chosen
// by the rounded value: 999999 uV would round to 1000.0 mV and so becomes 1.0000 V. Values that
// are not finite give a dash.
TEST(ScopeStatistics, VoltagesTakeTheUnitTheirSizeSuits) {
    struct Case {
        double microvolts;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.00 \u00B5V"},
        {0.36, "0.36 \u00B5V"},
        {12.345, "12.35 \u00B5V"},
        {999.99, "999.99 \u00B5V"},
        {999.996, "1.0000 mV"},  // rounds to a thousand microvolts
        {1234.5, "1.2345 mV"},
        {12345.0, "12.345 mV"},
        {707460.0, "707.46 mV"},
        {999999.0, "1.0000 V"},
        {2000802.16, "2.0008 V"},
        {12345678.0, "12.346 V"},
        {std::numeric_limits<double>::quiet_NaN(), "-"},
        {std::numeric_limits<double>::infinity(), "-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(q417scope::voltage_text(c.microvolts), c.text) << c.microvolts;
}

TEST(ScopeStatistics, TheTextHasEveryFigureOnALineOfItsOwn) {
    // Two levels in equal number make the figures easy to check: the mean is midway, the deviation
    // is half the peak to peak (1000.4 of 2000.8 mV), and the two resolutions are therefore
    // exactly one bit apart, log2(6000 / 1000.4) = 2.58 and 1.58.
    const std::vector<double> v = {1500.0, 3500.8, 1500.0, 3500.8};
    const std::string text =
        q417scope::statistics_text(compute_statistics(v.data(), v.size(), 6000.0));
    EXPECT_EQ(text,
              "count 4\nmean 2500.4000 mV\nmin 1500.0000 mV\nmax 3500.8000 mV\n"
              "peak-peak 2.0008 V\nstd dev 1.0004 V\neffective resolution 2.58 bits\n"
              "noise-free resolution 1.58 bits\nfull scale 6000.0 mV");
    // Equal readings have infinite resolution, which the text shows as a dash where the JSON has
    // null.
    const std::vector<double> steady(10, 1234.5);
    EXPECT_NE(q417scope::statistics_text(compute_statistics(steady.data(), steady.size(), 6000.0))
                  .find("\neffective resolution - bits\nnoise-free resolution - bits\n"),
              std::string::npos);
}

TEST(ScopeHistory, ExtremesOfEveryRangeMatchAPlainScan) {
    q417scope::TraceHistory h;
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> value(-100, 100);
    std::vector<double> plain;
    for (int i = 0; i < 3000; ++i) {
        const double v = value(gen);
        plain.push_back(v);
        // This form of append takes no slot. The count is the record's own index, which the last
        // check of this test relies on.
        h.append(i, v);
    }
    // The upper bound is included, so either end can be 3000, one past the last record. That is
    // valid as the end of a half-open range, and as both ends it is an empty one.
    std::uniform_int_distribution<size_t> at(0, plain.size());
    for (int k = 0; k < 2000; ++k) {
        size_t a = at(gen), b = at(gen);
        if (a > b) std::swap(a, b);
        const q417scope::Extremes e = h.extremes(a, b);
        // An empty range has no extremes. It has to be left before the comparison below, since
        // min_element would return the end iterator, which must not be dereferenced.
        if (a == b) {
            EXPECT_FALSE(e.any);
            continue;
        }
        ASSERT_TRUE(e.any);
        EXPECT_EQ(e.lo, *std::min_element(plain.begin() + a, plain.begin() + b)) << a << ".." << b;
        EXPECT_EQ(e.hi, *std::max_element(plain.begin() + a, plain.begin() + b)) << a << ".." << b;
    }
    // A range beyond the end is clipped to what is there.
    EXPECT_EQ(h.extremes(2990, 100000).hi, *std::max_element(plain.begin() + 2990, plain.end()));
    EXPECT_EQ(h.count(17), 17);
}

// Each record at its slot; the gap rule the chart and the spectrum keep:
// records are joined only where each slot follows the one before, and the
// spectrum's stretch is the newest run of joined records of a range.
TEST(ScopeHistory, SlotsTellWhereGapsBreakTheRecords) {
    // The range is half open. An end beyond the history is clipped, as in {1, 100, 3}, and an
    // empty or reversed range gives its own first index back, as in {3, 3, 3} and {4, 2, 2}.
    struct Stretch {
        size_t first, last, start;  // stretchStart(first, last) == start
    };
    // Not being joined and having a gap before it are separate properties. A repeated slot breaks
    // the joining, yet no slot is left out, so it is missing from gapsBefore. The first record has
    // neither, even when its slot is above 0.
    struct Case {
        const char* name;
        std::vector<int64_t> slots;  // appended in this order
        // Differs from slots where a slot runs back: 3 after 5 is held as 5. The held slots thus
        // never decrease, which the binary search further down needs.
        std::vector<int64_t> kept;   // the slots the history holds
        std::vector<bool> joined;
        std::vector<Stretch> stretches;
        std::vector<size_t> gapsBefore;  // records with slots left out before them
    };
    const std::vector<Case> cases = {
        {"clean",
         {0, 1, 2, 3, 4, 5},
         {0, 1, 2, 3, 4, 5},
         {0, 1, 1, 1, 1, 1},
         {{0, 6, 0}, {2, 6, 2}, {0, 3, 0}, {3, 3, 3}, {4, 2, 2}},
         {}},
        {"two lost",
         {0, 1, 2, 5, 6, 7},
         {0, 1, 2, 5, 6, 7},
         {0, 1, 1, 0, 1, 1},
         {{0, 6, 3}, {0, 3, 0}, {0, 4, 3}, {4, 6, 4}, {1, 100, 3}},
         {3}},
        {"first lost", {2, 3, 4}, {2, 3, 4}, {0, 1, 1}, {{0, 3, 0}}, {}},
        {"alone after a gap",
         {0, 1, 2, 4},
         {0, 1, 2, 4},
         {0, 1, 1, 0},
         {{0, 4, 3}, {0, 3, 0}},
         {3}},
        {"repeated", {0, 1, 1, 2}, {0, 1, 1, 2}, {0, 1, 0, 1}, {{0, 4, 2}, {0, 2, 0}}, {}},
        {"runs back",
         {0, 1, 5, 3, 6},
         {0, 1, 5, 5, 6},
         {0, 1, 0, 0, 1},
         {{0, 5, 3}, {0, 3, 2}},
         {2}},
        {"gaps apart",
         {0, 2, 3, 7, 8, 9, 11},
         {0, 2, 3, 7, 8, 9, 11},
         {0, 0, 1, 0, 1, 1, 0},
         {{0, 7, 6}, {0, 6, 3}, {0, 3, 1}, {2, 3, 2}},
         {1, 3, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q417scope::TraceHistory h;
        for (size_t i = 0; i < c.slots.size(); ++i) {
            // Counts start at 100 so that a count mistaken for an index or a slot shows up.
            h.append(c.slots[i], static_cast<int32_t>(100 + i), static_cast<double>(i));
        }
        ASSERT_EQ(h.size(), c.kept.size());
        for (size_t i = 0; i < h.size(); ++i) {
            EXPECT_EQ(h.slot(i), c.kept[i]) << i;
            EXPECT_EQ(h.joined(i), c.joined[i]) << i;
            EXPECT_EQ(h.count(i), static_cast<int32_t>(100 + i));
        }
        // One past the last record is a permitted question, and its answer is false.
        EXPECT_FALSE(h.joined(h.size()));
        EXPECT_EQ(h.nextSlot(), c.kept.back() + 1);
        for (const Stretch& st : c.stretches) {
            EXPECT_EQ(h.stretchStart(st.first, st.last), st.start) << st.first << ".." << st.last;
        }
        // A gap among records [a, b] exactly where a record of (a, b] has
        // slots left out before it.
        for (size_t a = 0; a < h.size(); ++a) {
            for (size_t b = a; b < h.size(); ++b) {
                // With slots 0, 1, 2, 5, 6, 7 the gap lies before record 3: the range [2, 3]
                // contains it, [3, 5] does not, because what is missing before a range's first
                // record lies outside the range.
                const bool expected = std::any_of(c.gapsBefore.begin(), c.gapsBefore.end(),
                                                  [&](size_t g) { return g > a && g <= b; });
                EXPECT_EQ(h.gapWithin(a, b), expected) << a << ".." << b;
            }
        }
        // A slot finds its record, an empty slot none.
        for (int64_t slot = -1; slot <= c.kept.back() + 1; ++slot) {
            // lower_bound picks the first of several records in one slot: for slots 0, 1, 1, 2 the
            // slot 1 gives record 1, not 2.
            const auto it = std::lower_bound(c.kept.begin(), c.kept.end(), slot);
            const size_t first = static_cast<size_t>(it - c.kept.begin());
            EXPECT_EQ(h.firstAtOrAfter(slot), first) << slot;
            // The size of the history stands for no record. In the case that runs back, slot 3 is
            // empty: firstAtOrAfter gives record 2 at slot 5, recordAt gives 5, the size.
            EXPECT_EQ(h.recordAt(slot), it != c.kept.end() && *it == slot ? first : h.size())
                << slot;
        }
    }
    // The records after the slot after the last.
    q417scope::TraceHistory h;
    h.append(7, 1, 1.0);
    // Without a slot the record goes one after the last, here 8 after 7, and so is joined to it.
    h.append(2, 2.0);
    EXPECT_EQ(h.slot(1), 8);
    EXPECT_TRUE(h.joined(1));
    // Clearing also starts the slot numbering again at 0, and a range asked of the empty history
    // is clipped to 0.
    h.clear();
    EXPECT_EQ(h.nextSlot(), 0);
    EXPECT_EQ(h.stretchStart(0, 5), 0u);
}

TEST(ScopeHistogram, BinsCountEveryRecord) {
    const std::vector<int32_t> counts = {10, 11, 11, 12, 12, 12, 15};
    // The last argument limits the number of bins. The counts 10 to 15 need only six, so the bins
    // stay one count wide and are not split further; 13 and 14 keep their empty bins.
    const q417scope::Histogram h = q417scope::count_histogram(counts.data(), counts.size(), 100);
    EXPECT_EQ(h.firstCount, 10);
    EXPECT_EQ(h.countsPerBin, 1);
    EXPECT_EQ(h.bins, (std::vector<long>{1, 2, 3, 0, 0, 1}));
    // A wide spread in fewer bins: every record still in one.
    const q417scope::Histogram wide = q417scope::count_histogram(counts.data(), counts.size(), 3);
    // Six values in at most three bins need a width of 2: 10-11 holds 3 records, 12-13 holds 3 and
    // 14-15 holds 1, together all 7.
    EXPECT_EQ(wide.countsPerBin, 2);
    EXPECT_EQ(wide.bins, (std::vector<long>{3, 3, 1}));
}

// The first, second and fourth sines fall on a bin: 1200 records at 1/60 s last 20 s, so bins are
// 0.05 Hz wide and 5 Hz is bin 100. The 22 Hz one has an odd length and lies between bins, at
// about 220.4.
TEST(ScopeSpectrum, PeakSitsAtTheSineFrequencyWithItsAmplitude) {
    struct Case {
        double hz, amplitude, interval;
        size_t n;
    };
    for (const Case& c : {Case{5.0, 100.0, 1.0 / 60, 1200}, Case{0.5, 2.0, 1.0 / 60, 3600},
                          Case{22.0, 1000.0, 1.0 / 60, 601}, Case{3.0, 10.0, 0.1, 300}}) {
        SCOPED_TRACE(c.hz);
        std::vector<double> v;
        for (size_t i = 0; i < c.n; ++i) {
            // The constant 2500 is far above the smallest amplitude of 2. The maximum below
            // includes bin 0, so the test passes only if the offset is taken out before the
            // transform.
            v.push_back(2500 +
                        c.amplitude * std::sin(2 * std::numbers::pi * c.hz * i * c.interval));
        }
        const q417scope::Spectrum s = q417scope::hann_spectrum(v.data(), v.size(), c.interval);
        ASSERT_EQ(s.magnitudes.size(), c.n / 2 + 1);
        EXPECT_NEAR(s.binHz * c.n * c.interval, 1.0, 1e-12);
        EXPECT_NEAR(s.peakHz(), c.hz, s.binHz);
        const double top = *std::max_element(s.magnitudes.begin(), s.magnitudes.end());
        // A Hann window reads a sine midway between two bins about 15 % low, which the 20 % has to
        // cover.
        EXPECT_NEAR(top, c.amplitude, 0.2 * c.amplitude);
    }
}

struct ArgCase {
    std::vector<const char*> args;
    const char* error;  // "" when accepted; else a part of the message
};

TEST(ScopeOptions, EveryArgumentIsChecked) {
    // A refusal has to name the argument at fault. The nan case matters because nan compares false
    // with any bound, so a test for being too small or too large alone would let it pass.
    const std::vector<ArgCase> cases = {
        {{"--port", "./COM1"}, ""},
        {{"--port", "COM3", "--baud", "4800", "--interval", "0.5", "--channel", "6"}, ""},
        {{"--port", "/dev/pts/9", "--seconds", "2", "--stats", "--screenshot", "a.png"}, ""},
        {{"--baud", "1234"}, "--baud 1234"},
        {{"--baud"}, "--baud: needs a value"},
        {{"--channel", "3"}, "--channel 3"},
        {{"--channel", "x"}, "--channel x"},
        {{"--interval", "0"}, "--interval 0"},
        {{"--interval", "nan"}, "--interval nan"},
        {{"--interval", "0.001"}, "outside"},
        {{"--interval", "100000"}, "outside"},
        {{"--seconds", "-1", "--port", "COM1"}, "--seconds -1"},
        {{"--seconds", "2"}, "needs --port"},
        {{"--port", "COM1", "--stats"}, "--stats: needs --seconds"},
        {{"--port", "COM1", "--screenshot", "x.png"}, "--screenshot: needs --seconds"},
        {{"--port", ""}, "--port"},
        {{"--word-size", "4"}, "--word-size 4"},
        {{"--queue-size", "10"}, "--queue-size 10"},
        {{"--port", "COM1", "--queue-size", "600"}, ""},
        {{"--frobnicate"}, "unknown argument"},
    };
    for (const ArgCase& c : cases) {
        // The parser gets the arguments as main does, with the program's name at index 0.
        std::vector<const char*> argv = {"q417scope"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        q417scope::ScopeOptions o;
        const std::string error =
            q417scope::parse_scope_arguments(static_cast<int>(argv.size()), argv.data(), &o);
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        // An accepted case must give an entirely empty message; a refused one need only contain
        // the expected part.
        if (*c.error == '\0') {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(ScopeOptions, TheRunCountsWholeRecordsOfTheInterval) {
    const char* argv[] = {"q417scope", "--port", "COM1", "--seconds", "2"};
    q417scope::ScopeOptions o;
    ASSERT_EQ(q417scope::parse_scope_arguments(5, argv, &o), "");
    EXPECT_NEAR(o.interval, 1.0 / 60, 1e-9);  // the shortest at 9600 baud
    // 2 s at 1/60 s per record are 120 records.
    EXPECT_EQ(o.recordsWanted(), 120);
    // The start value is no valid index, so the 15 below must have been written by the call.
    // Indices count from 0, COM16 is the last name accepted, and a path such as ./COM1 is no
    // numbered port although --port takes it.
    int index = -1;
    EXPECT_TRUE(q417scope::com_port_index("COM16", &index));
    EXPECT_EQ(index, 15);
    EXPECT_FALSE(q417scope::com_port_index("COM17", &index));
    EXPECT_FALSE(q417scope::com_port_index("./COM1", &index));
}

TEST(ScopeRecording, ReadsBackWhatItWrote) {
    // The process id keeps test processes that run at the same time from sharing a file.
    const std::string path =
        ::testing::TempDir() + "scope_recording_" + std::to_string(::getpid()) + ".csv";
    {
        q417scope::CsvRecording rec;
        std::string error;
        ASSERT_TRUE(rec.open(path, &error)) << error;
        q417host::ScanMetadata meta;
        meta.intervalSeconds = 0.25;
        ASSERT_TRUE(rec.begin(meta));
        // The index, the interval, the count and the millivolts of a row. Row 4 has count 104 and
        // row 3 has 4.5 mV, which are read back below.
        for (long i = 0; i < 5; ++i) ASSERT_TRUE(rec.add(i, 0.25, 100 + i, 1.5 * i));
        ASSERT_TRUE(rec.close(&error)) << error;
    }
    q417scope::TraceHistory h;
    double interval = 0;
    std::string error;
    ASSERT_TRUE(q417scope::load_recording(path, &h, &interval, &error)) << error;
    // 0.25 has an exact binary form, so it can be compared for equality after its way through
    // text.
    EXPECT_EQ(interval, 0.25);
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h.count(4), 104);
    EXPECT_DOUBLE_EQ(h.millivolts(3), 4.5);
    std::remove(path.c_str());
    // The file is gone by now, so loading must report failure.
    EXPECT_FALSE(q417scope::load_recording(path, &h, &interval, &error));
}

// A recording's rows at their indices: the records its run lost stay gaps;
// a second recording follows the first one empty slot on; an index that
// runs back or is negative is no recording.
TEST(ScopeRecording, RowsKeepTheirIndicesAndTheirGaps) {
    const std::string path =
        ::testing::TempDir() + "scope_gaps_" + std::to_string(::getpid()) + ".csv";
    // Returns nothing, as the ASSERT macros need; a failed one ends this lambda and marks the test
    // as failed.
    auto write = [&](const std::vector<long>& indices) {
        q417scope::CsvRecording rec;
        std::string error;
        ASSERT_TRUE(rec.open(path, &error)) << error;
        q417host::ScanMetadata meta;
        meta.intervalSeconds = 0.5;
        ASSERT_TRUE(rec.begin(meta));
        for (long i : indices) ASSERT_TRUE(rec.add(i, 0.5, 1000 + i, 0.25 * i));
        ASSERT_TRUE(rec.close(&error)) << error;
    };
    write({0, 1, 4, 5, 9});
    q417scope::TraceHistory h;
    double interval = 0;
    std::string error;
    ASSERT_TRUE(q417scope::load_recording(path, &h, &interval, &error)) << error;
    ASSERT_EQ(h.size(), 5u);
    const std::vector<int64_t> slots = {0, 1, 4, 5, 9};
    for (size_t i = 0; i < h.size(); ++i) {
        EXPECT_EQ(h.slot(i), slots[i]);
        EXPECT_EQ(h.count(i), 1000 + slots[i]);
    }
    // Slot 9 stands alone after a gap, so the newest stretch of all five records starts at record
    // 4. Without that record it is slots 4 and 5, from record 2 on.
    EXPECT_EQ(h.stretchStart(0, h.size()), 4u);
    EXPECT_EQ(h.stretchStart(0, 4), 2u);
    // Loading into a history that already has records adds to it: the second recording's index 0
    // goes to slot 9 + 2 = 11 and its index 9 to slot 20.
    ASSERT_TRUE(q417scope::load_recording(path, &h, &interval, &error)) << error;
    ASSERT_EQ(h.size(), 10u);
    EXPECT_EQ(h.slot(5), 11);  // after slot 9, slot 10 left empty
    EXPECT_EQ(h.slot(9), 20);
    EXPECT_FALSE(h.joined(5));

    for (const auto& [indices, why] : std::vector<std::pair<std::vector<long>, std::string>>{
             {{0, 3, 2}, "runs back"}, {{-1, 0}, "is negative"}}) {
        // The recorder takes these indices as they are given, so the refusal has to come from
        // load_recording.
        write(indices);
        q417scope::TraceHistory bad;
        EXPECT_FALSE(q417scope::load_recording(path, &bad, &interval, &error));
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }
    std::remove(path.c_str());
}

}  // namespace
