// The scoring rule on small scans written out: which readings are right,
// invented and lost, where a reading's slot is wrong, and the latencies.
#include "scan_scoring.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace q417test {
namespace {

// Record k carries the count 100 + k and is on the line at 1000 (k + 1) us,
// unless a case sets its counts.
std::vector<SentRecord> records(size_t n, std::vector<uint32_t> counts = {}) {
    std::vector<SentRecord> out;
    // A non-empty counts needs at least n entries, since counts[k] is read without a check.
    // records(3) gives counts 100, 101 and 102, on the line at 1000, 2000 and 3000 us.
    for (size_t k = 0; k < n; ++k) {
        out.push_back({counts.empty() ? static_cast<uint32_t>(100 + k) : counts[k],
                       static_cast<int64_t>(1000 * (k + 1))});
    }
    return out;
}

// A reading of record k's count taken 300 us after it, at slot k.
TakenReading of(int64_t k) {
    // of(2) is count 102 taken at 3300 us in slot 2. The 300 us is shorter than the 1000 us
    // between records, so record k + 1 is not on the line yet when record k is read.
    return {static_cast<uint32_t>(100 + k), 1000 * (k + 1) + 300, k};
}
TakenReading withSlot(TakenReading r, int64_t slot) {
    r.slot = slot;
    return r;
}
// r is a copy, so these helpers can be nested: at(of(1), 2600) moves the time alone and keeps
// count 101 and slot 1.
TakenReading at(TakenReading r, int64_t atUs) {
    r.atUs = atUs;
    return r;
}
// Without a slot, such a reading adds to wrongSlots when it is right, but has no distance to add
// to worstSlotError.
TakenReading count(uint32_t c, int64_t atUs) {
    return {c, atUs, TakenReading::kNoSlot};
}
// Readings of these records, each at its slot, taken by a host that looked
// only once all of them were on the line.
std::vector<TakenReading> lateHost(const std::vector<int64_t>& places) {
    std::vector<TakenReading> out;
    for (size_t i = 0; i < places.size(); ++i) {
        // The times start at 100000 us, well past the 10000 us of a tenth record, so no reading is
        // ruled out for coming before its record and the order alone decides. The 10 us steps keep
        // the readings themselves in time order.
        out.push_back(at(of(places[i]), 100000 + 10 * static_cast<int64_t>(i)));
    }
    return out;
}

// Rows fill these fields by position, so their order matters. Two sums hold in each row and help
// when adding one: right + invented is the number of readings, and right + lost + undelivered the
// number of records. The row with a gap has 4 + 0 = 4 readings and 4 + 1 + 0 = 5 records.
struct Case {
    std::string name;
    std::vector<SentRecord> sent;
    std::vector<TakenReading> taken;
    size_t right, invented, lost, undelivered, wrongSlots;
    int64_t worstSlotError;
    bool inOrderPrefix;
    std::vector<int64_t> deliveredRecords;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Scoring : public ::testing::TestWithParam<Case> {};

TEST_P(Scoring, RightInventedLostAndSlots) {
    const Case& c = GetParam();
    const ScanScore s = score_scan(c.sent, c.taken);
    EXPECT_EQ(s.sent, c.sent.size());
    EXPECT_EQ(s.delivered, c.taken.size());
    EXPECT_EQ(s.right, c.right);
    EXPECT_EQ(s.invented, c.invented);
    EXPECT_EQ(s.lost, c.lost);
    EXPECT_EQ(s.undelivered, c.undelivered);
    EXPECT_EQ(s.wrongSlots, c.wrongSlots);
    EXPECT_EQ(s.worstSlotError, c.worstSlotError);
    EXPECT_EQ(s.inOrderPrefix, c.inOrderPrefix);
    // One entry per reading, invented ones included. Count 103 taken at 1500 us gives -1, because
    // record 3 reaches the line only at 4000 us, while the second reading of record 1 still names
    // 1.
    EXPECT_EQ(s.deliveredRecords, c.deliveredRecords);
    // The three lists run in parallel: entry i of each belongs to the same right reading, and an
    // invented reading leaves no entry.
    EXPECT_EQ(s.rightReadings.size(), s.right);
    EXPECT_EQ(s.latencyUs.size(), s.right);
    EXPECT_EQ(s.recordLineUs.size(), s.right);
}

// In the row with slots off, record 2 at slot 1 is one off, record 3 at slot 5 is two off and
// record 5 has no slot: three wrong, worst error 2. The repeating counts carry no slots, hence 6
// wrong with error 0. In the far-ahead row, keeping the early 8 would leave a run of only 0, 1, 8,
// 9; skipping it gives all ten. Tests are named by index because the case names hold spaces and
// commas, which GoogleTest refuses in a test name, so a row inserted early renumbers those after
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scoring,
    ::testing::Values(Case{"every record in order, the stop drained the last two",
                           records(6),
                           {of(0), of(1), of(2), of(3)},
                           4,
                           0,
                           0,
                           2,
                           0,
                           0,
                           true,
                           {0, 1, 2, 3}},
                      Case{"nothing taken", records(3), {}, 0, 0, 0, 3, 0, 0, true, {}},
                      Case{"a record lost leaves a gap",
                           records(5),
                           {of(0), of(2), of(3), of(4)},
                           4,
                           0,
                           1,
                           0,
                           0,
                           0,
                           false,
                           {0, 2, 3, 4}},
                      Case{"a reading no record carries",
                           records(4),
                           {of(0), count(7, 1500), of(1), of(2), of(3)},
                           4,
                           1,
                           0,
                           0,
                           0,
                           0,
                           false,
                           {0, -1, 1, 2, 3}},
                      // Made of the ends of two records, it carries a later record's
                      // count: the right run passes it by.
                      Case{"a reading that names a record far ahead",
                           records(10),
                           lateHost({0, 1, 8, 2, 3, 4, 5, 6, 7, 8, 9}),
                           10,
                           1,
                           0,
                           0,
                           0,
                           0,
                           false,
                           {0, 1, 8, 2, 3, 4, 5, 6, 7, 8, 9}},
                      Case{"a reading of a record not yet on the line",
                           records(4),
                           {of(0), count(103, 1500), of(1), of(2), of(3)},
                           4,
                           1,
                           0,
                           0,
                           0,
                           0,
                           false,
                           {0, -1, 1, 2, 3}},
                      Case{"a record taken twice",
                           records(3),
                           {of(0), of(1), at(of(1), 2600), of(2)},
                           3,
                           1,
                           0,
                           0,
                           0,
                           0,
                           false,
                           {0, 1, 1, 2}},
                      Case{"slots off behind a lost record, and one missing",
                           records(6),
                           {of(0), withSlot(of(2), 1), withSlot(of(3), 5), of(4),
                            withSlot(of(5), TakenReading::kNoSlot)},
                           5,
                           0,
                           1,
                           0,
                           3,
                           2,
                           false,
                           {0, 2, 3, 4, 5}},
                      // A count that comes round again stands for the record of the two
                      // that fits the run.
                      Case{"counts that repeat",
                           records(6, {5, 6, 7, 5, 6, 7}),
                           {count(5, 1300), count(6, 2300), count(7, 3300), count(5, 4300),
                            count(6, 5300), count(7, 6300)},
                           6,
                           0,
                           0,
                           0,
                           6,
                           0,
                           true,
                           {0, 1, 2, 3, 4, 5}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::to_string(info.index); });

TEST(Scoring, LatencyOfEachRightReadingAndTheirSummary) {
    const std::vector<SentRecord> sent = records(5);
    // Record 2 is never read and count 9 names no record. The rest give 1900 - 1000 = 900, 2100 -
    // 2000 = 100, 4500 - 4000 = 500 and 5050 - 5000 = 50 us.
    const ScanScore s = score_scan(
        sent, {at(of(0), 1900), at(of(1), 2100), count(9, 2200), at(of(3), 4500), at(of(4), 5050)});
    EXPECT_EQ(s.firstLineUs, 1000);
    // These are places among all the readings, so 2, the invented one, is skipped.
    EXPECT_EQ(s.rightReadings, (std::vector<size_t>{0, 1, 3, 4}));
    EXPECT_EQ(s.latencyUs, (std::vector<int64_t>{900, 100, 500, 50}));
    EXPECT_EQ(s.recordLineUs, (std::vector<int64_t>{1000, 2000, 4000, 5000}));
    // The window goes by when the record was on the line, not by when it was read. Records 0 and 1
    // fall in it, the first exactly on the inclusive bound.
    const LatencySummary first = summarize_latency(s, 1000, 3000);
    EXPECT_EQ(first.readings, 2u);
    EXPECT_EQ(first.medianUs, 900);  // the upper of the two middle ones
    EXPECT_EQ(first.maxUs, 900);
    const LatencySummary later = summarize_latency(s, 3000, 6000);
    EXPECT_EQ(later.readings, 2u);
    EXPECT_EQ(later.maxUs, 500);
    // Sorted, the four latencies are 50, 100, 500 and 900, and the upper middle one is 500.
    const LatencySummary all = summarize_latency(s, 0, 10000);
    EXPECT_EQ(all.readings, 4u);
    EXPECT_EQ(all.medianUs, 500);
    // The last record was on the line at 5000 us, so this window is empty and gives -1, which no
    // real latency here can be mistaken for.
    EXPECT_EQ(summarize_latency(s, 6000, 7000).medianUs, -1);
}

}  // namespace
}  // namespace q417test
