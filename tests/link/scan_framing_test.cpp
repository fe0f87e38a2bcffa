// The framing of scan records as tables of cases: a window of bytes with
// when each was seen missing and seen there, what the line has shown of its
// delivery, and what the reader must do with them.
#include "scan_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace q417 {
namespace {

constexpr int64_t kC = 1042;  // a character at 9600 baud
constexpr int64_t kInterval = 100000;

LineView prompt_line() {
    LineView v;
    v.characterUs = kC;
    v.prompt = true;
    v.quietGapUs = 2 * kC + 1000;
    return v;
}

LineView adapter(int64_t spacingUs, uint32_t largestBunch = 3) {
    LineView v;
    v.characterUs = kC;
    v.prompt = false;
    v.spacingUs = spacingUs;
    v.largestBunch = largestBunch;
    return v;
}

// A byte first seen at `atUs`, last seen missing `lookUs` before.
LinkState::ScanByte byte(int64_t atUs, int64_t lookUs = 100, bool bad = false) {
    static uint64_t index = 0;
    return {0x5A, bad, atUs - lookUs, atUs, LinkState::kUnknownUs, index++};
}

// A record of three bytes whose first byte came at `atUs`, each seen as it
// came.
void record(std::vector<LinkState::ScanByte>& bytes, int64_t atUs) {
    for (int i = 0; i < 3; ++i) bytes.push_back(byte(atUs + i * kC));
}

struct Case {
    std::string name;
    LineView line;
    std::vector<LinkState::ScanByte> bytes;
    int64_t quietForUs;  // after the last byte: the queue seen empty that long after it
    Plan::Kind kind;
    int count;
};

FramingWindow window_of(const Case& c, int64_t lastRecordAtUs) {
    FramingWindow win;
    win.bytes = c.bytes.data();
    win.count = static_cast<int>(c.bytes.size());
    win.intervalUs = kInterval;
    win.lastRecordAtUs = lastRecordAtUs;
    win.line = c.line;
    win.splitUs = split_us(c.line, kInterval, 3);
    const int64_t last = c.bytes.back().atUs;
    win.nowUs = last + c.quietForUs;
    win.queueEmpty = true;
    win.quietSinceUs = last + c.quietForUs;
    return win;
}

TEST(ScanFraming, RunsBetweenProvenSilences) {
    const int64_t t = 1000000;  // the record before began at t - kInterval
    std::vector<Case> cases;
    {
        Case c{"a record and the silence after it", prompt_line(), {}, 5000, Plan::kDeliver, 3};
        record(c.bytes, t);
        cases.push_back(c);
    }
    {
        Case c{"a record whose silence is not proven yet", prompt_line(), {}, 1000, Plan::kWait, 0};
        record(c.bytes, t);
        cases.push_back(c);
    }
    {
        Case c{"a stray byte alone", prompt_line(), {byte(t - 40000)}, 5000, Plan::kDrop, 1};
        cases.push_back(c);
    }
    {
        Case c{"a stray byte right before a record",
               prompt_line(),
               {byte(t - kC)},
               5000,
               Plan::kDrop,
               4};
        record(c.bytes, t);
        cases.push_back(c);
    }
    {
        Case c{"a record with a byte received in error", prompt_line(), {}, 5000, Plan::kDrop, 3};
        record(c.bytes, t);
        c.bytes[1].bad = true;
        cases.push_back(c);
    }
    {
        Case c{"two records seen together an interval apart",
               prompt_line(),
               {},
               5000,
               Plan::kDeliver,
               3};
        record(c.bytes, t);
        record(c.bytes, t + kInterval);
        // A host that looked late saw all six bytes at once.
        for (auto& b : c.bytes) {
            b.missingUs = t - 100;
            b.atUs = t + kInterval + 3 * kC;
        }
        cases.push_back(c);
    }
    {
        Case c{"six bytes back to back seen at once are no two records",
               prompt_line(),
               {},
               5000,
               Plan::kDrop,
               6};
        record(c.bytes, t);
        record(c.bytes, t + 3 * kC);
        for (auto& b : c.bytes) {
            b.missingUs = t - 100;
            b.atUs = t + 6 * kC;
        }
        cases.push_back(c);
    }
    {
        Case c{
            "a record held up on its way, on the beat", prompt_line(), {}, 5000, Plan::kDeliver, 3};
        c.bytes.push_back(byte(t));
        c.bytes.push_back(byte(t + 6000, 100));
        c.bytes.push_back(byte(t + 6000 + kC, 100));
        cases.push_back(c);
    }
    {
        Case c{"two bytes off the beat and the next run", prompt_line(), {}, 5000, Plan::kDrop, 2};
        c.bytes.push_back(byte(t + 40000));
        c.bytes.push_back(byte(t + 40000 + kC));
        c.bytes.push_back(byte(t + 47000));
        cases.push_back(c);
    }
    {
        Case c{"behind an adapter, the rest of a record in its next packet",
               adapter(4000),
               {},
               20000,
               Plan::kDeliver,
               3};
        c.bytes.push_back(byte(t, 500));
        c.bytes.push_back(byte(t + 12000, 500));
        c.bytes.push_back(byte(t + 12000, 500));
        cases.push_back(c);
    }
    {
        Case c{"behind an adapter, a part never seen missing joins nothing",
               adapter(4000),
               {},
               20000,
               Plan::kDrop,
               1};
        c.bytes.push_back(byte(t, 500));
        c.bytes.back().missingUs = LinkState::kUnknownUs;
        c.bytes.push_back(byte(t + 12000, 500));
        c.bytes.push_back(byte(t + 12000, 500));
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FramingWindow win = window_of(c, t - kInterval);
        ASSERT_TRUE(framed_by_silences(c.line, kInterval, 3, win.splitUs));
        const Plan plan = plan_framed(win, 0, 3);
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.count, c.count);
    }
}

// Where records begin by the count of the stream's bytes, against an
// anchor: a byte known to begin a record. Records back to back (an
// instrument that sends faster than its interval) held up on the way
// inside one: the bytes after the hold-up are the rest of that record, and
// the count goes on across any silence among such records.
TEST(ScanFraming, TheCountOfTheStreamSaysWhereARecordBegins) {
    const int64_t t = 1000000;
    struct Row {
        std::string name;
        int phase;          // where the count puts the window's first byte
        int64_t silenceUs;  // since the byte taken before it
        bool backToBack;
        Plan::Kind kind;
        int count;
    };
    const std::vector<Row> rows = {
        {"on the count, right after a record", 0, kC, true, Plan::kDeliver, 3},
        {"two bytes into a record, after a short hold-up", 2, 6000, true, Plan::kDrop, 1},
        {"one byte into a record, after a hold-up longer than half an interval", 1, 90000, true,
         Plan::kDrop, 2},
        {"a run that follows the bytes before it closely goes on with their count", 1, 6000, false,
         Plan::kDrop, 2},
        {"after half an interval's silence a record begins whatever the count", 1, 60000, false,
         Plan::kDeliver, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Case c{"", prompt_line(), {}, 200000, Plan::kDeliver, 3};
        for (int k = 0; k < 60; ++k) record(c.bytes, t + k * 3 * kC);
        FramingWindow win = window_of(c, t - kInterval);
        win.queueEmpty = false;  // the records go on coming
        win.nowUs = t + 300000;
        win.anchored = true;
        win.anchorIndex = c.bytes[0].index - static_cast<uint64_t>(row.phase);
        win.backToBack = row.backToBack;
        win.lastTakenAtUs = t - row.silenceUs;
        const Plan plan = plan_framed(win, 0, 3);
        EXPECT_EQ(plan.kind, row.kind);
        EXPECT_EQ(plan.count, row.count);
    }
    {
        SCOPED_TRACE("records watched before the anchor count back to it");
        Case c{"", prompt_line(), {}, 5000, Plan::kDeliver, 3};
        record(c.bytes, t);
        FramingWindow win = window_of(c, t - kInterval);
        win.anchored = true;
        win.anchorIndex = c.bytes[0].index + 300;
        win.backToBack = true;
        win.lastTakenAtUs = t - kC;
        EXPECT_EQ(plan_framed(win, 0, 3).kind, Plan::kDeliver);
    }
    {
        SCOPED_TRACE("a record alone between its silences: records on their interval again");
        Case c{"", prompt_line(), {}, 5000, Plan::kDeliver, 3};
        record(c.bytes, t);
        FramingWindow win = window_of(c, t - kInterval);
        win.anchored = true;
        win.anchorIndex = c.bytes[0].index - 1;  // a stray byte moved the count
        win.backToBack = true;
        win.lastTakenAtUs = t - kInterval + 3 * kC;
        const Plan plan = plan_framed(win, 0, 3);
        EXPECT_EQ(plan.kind, Plan::kDeliver);
        EXPECT_EQ(plan.pace, Plan::Pace::kApart);
    }
}

TEST(ScanFraming, AWaitLooksAgainOnceTheSilenceCanBeProven) {
    Case c{"", prompt_line(), {}, 500, Plan::kWait, 0};
    record(c.bytes, 1000000);
    const FramingWindow win = window_of(c, 900000);
    const Plan plan = plan_framed(win, 0, 3);
    ASSERT_EQ(plan.kind, Plan::kWait);
    EXPECT_EQ(plan.wakeUs, c.bytes.back().atUs + win.splitUs + 1);
}

TEST(ScanFraming, CountedOffWhereSilencesHide) {
    const int64_t t = 1000000;
    Case whole{"", adapter(16000), {}, 100, Plan::kDeliver, 3};
    record(whole.bytes, t);
    record(whole.bytes, t + 3 * kC);
    Case cut{"", adapter(16000), {byte(t), byte(t + kC)}, 60000, Plan::kDrop, 2};
    Case open{"", adapter(16000), {byte(t), byte(t + kC)}, 100, Plan::kWait, 0};
    for (const Case* c : {&whole, &cut, &open}) {
        const FramingWindow win = window_of(*c, t - kInterval);
        LinkState::Realignment count;
        const Plan plan = plan_counted(win, count, 0, 3);
        EXPECT_EQ(plan.kind, c->kind);
        EXPECT_EQ(plan.count, c->count);
    }
}

// Packets that began where records did, then a stretch beginning a byte
// into them for longer than any pass of the adapter's timer lasted: the
// count is a byte off, and that byte goes.
TEST(ScanFraming, AShiftedCountIsPutRightOnceItOutlastsEveryPass) {
    Case c{"", adapter(16000), {}, 100, Plan::kDrop, 1};
    record(c.bytes, 1000000);
    FramingWindow win = window_of(c, 900000);
    LinkState::Realignment count;
    std::vector<uint64_t> starts;
    for (uint64_t k = 0; k < 16; ++k) starts.push_back(100 + 3 * k + 1);
    win.deliveryStarts = starts.data();
    win.deliveryStartCount = static_cast<int>(starts.size());
    for (uint64_t k = 0; k < 16; ++k) count.countedStarts[k] = 100 + 3 * k;
    count.countedStartCount = 16;
    count.packetsFollowRecords = true;
    count.longestOffsetStretch = 3;
    count.inOffsetStretch = true;
    count.offsetStretchRecords = 8;
    const Plan plan = plan_counted(win, count, 0, 3);
    EXPECT_EQ(plan.kind, Plan::kDrop);
    EXPECT_EQ(plan.count, 1);
    EXPECT_EQ(count.countedStartCount, 0);  // counted afresh from here
    EXPECT_EQ(count.longestOffsetStretch, 3);

    // While the stretch is no longer than a pass, the count holds.
    for (uint64_t k = 0; k < 16; ++k) count.countedStarts[k] = 100 + 3 * k;
    count.countedStartCount = 16;
    count.inOffsetStretch = true;
    count.offsetStretchRecords = 7;
    EXPECT_EQ(plan_counted(win, count, 0, 3).kind, Plan::kDeliver);
}

TEST(ScanFraming, TheSilenceThatEndsARun) {
    struct Row {
        std::string name;
        LineView line;
        double intervalUs;
        int64_t split;
        bool framed;
    };
    const std::vector<Row> rows = {
        {"prompt line", prompt_line(), kInterval, 2 * kC + 1000, true},
        {"prompt line, shortest interval", prompt_line(), 16667, 2 * kC + 1000, true},
        {"16 ms timer at 100 ms", adapter(16000), kInterval, kC + 2 * 16000 + 1000, true},
        {"16 ms timer at 50 ms", adapter(16000), 50000, kC + 2 * 16000 + 1000, false},
        {"16 ms timer at the shortest", adapter(16000), 16667, kC + 2 * 16000 + 1000, false},
        {"no packet measured yet", adapter(kFramingNever), kInterval, kFramingNever, false},
        {"full packets of 20 records", adapter(2000, 60), 16667,
         kC + static_cast<int64_t>(20 * 16667.0 * 1.25) + 1000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int64_t split = split_us(row.line, row.intervalUs, 3);
        EXPECT_EQ(split, row.split);
        EXPECT_EQ(framed_by_silences(row.line, row.intervalUs, 3, split), row.framed);
    }
}

}  // namespace
}  // namespace q417
