// A run's indices across scans: the first scan's slots are its indices; a
// scan started again after an outage has its slot 0 where its start lies in
// the run's time, always after the last index; the lost records of every
// scan and the slots between two scans add up.
#include "run_slots.h"

#include <gtest/gtest.h>

namespace {

using q417host::RecordSlot;
using q417host::RunSlots;

void place(RunSlots& slots, int64_t slot, int64_t lost = 0) {
    slots.place(RecordSlot{slot, 0, lost});
}

TEST(RunSlots, TheFirstScansSlotsAreItsIndices) {
    RunSlots slots(0.1);
    EXPECT_EQ(slots.lastIndex(), -1);
    EXPECT_FALSE(slots.scanHasRecords());
    place(slots, 0);
    place(slots, 1);
    place(slots, 3, 1);  // slot 2 lost
    EXPECT_EQ(slots.lastIndex(), 3);
    EXPECT_EQ(slots.records(), 3);
    EXPECT_EQ(slots.lost(), 1);
    EXPECT_EQ(slots.following(0).slot, 4);
    EXPECT_DOUBLE_EQ(slots.seconds(3), 0.30000000000000004);
}

TEST(RunSlots, AScanStartedAgainLiesAtItsStartInTheRunsTime) {
    const struct {
        double interval;
        int64_t lastSlot;      // the first scan's last record
        int64_t sinceStartUs;  // the second scan's start
        int64_t expectOffset;
    } cases[] = {
        {0.1, 20, 5'000'000, 50},             // 5 s at 0.1 s
        {0.1, 20, 5'040'000, 50},             // rounded down
        {0.1, 20, 5'060'000, 51},             // rounded up
        {1.0, 2, 2'400'000, 3},               // at or before the last index: the one after it
        {1.0, 2, 1'000'000, 3},               // a clock that cannot say more: still after it
        {0.01, 10, 3'600'000'000LL, 360000},  // an hour's outage
    };
    for (const auto& c : cases) {
        RunSlots slots(c.interval);
        for (int64_t s = 0; s <= c.lastSlot; ++s) place(slots, s, s / 10);
        const int64_t lostBefore = slots.lost();
        EXPECT_EQ(slots.beginScan(c.sinceStartUs), c.expectOffset) << c.sinceStartUs;
        EXPECT_EQ(slots.scanOffset(), c.expectOffset);
        EXPECT_FALSE(slots.scanHasRecords());
        EXPECT_EQ(slots.lastIndex(), c.lastSlot);  // until the new scan's first record
        // The new scan's slots, its own lost count from zero.
        RecordSlot first{0, 0, 0};
        EXPECT_EQ(slots.indexOf(first), c.expectOffset);
        slots.place(first);
        EXPECT_TRUE(slots.scanHasRecords());
        EXPECT_EQ(slots.following(0).slot, 1);
        slots.place(RecordSlot{2, 0, 1});
        EXPECT_EQ(slots.lastIndex(), c.expectOffset + 2);
        EXPECT_EQ(slots.lost(), lostBefore + (c.expectOffset - c.lastSlot - 1) + 1);
        EXPECT_EQ(slots.records(), c.lastSlot + 3);
    }
}

TEST(RunSlots, AScanThatGaveNothingLeavesNoIndexBehind) {
    RunSlots slots(0.5);
    place(slots, 0);
    EXPECT_EQ(slots.beginScan(10'000'000), 20);
    EXPECT_EQ(slots.lost(), 19);  // slots 1 to 19
    // No record came before the port went away again.
    EXPECT_EQ(slots.beginScan(12'000'000), 24);
    EXPECT_EQ(slots.lost(), 23);  // and 20 to 23
    // A slot the library gives none for: the slot after the last of this scan.
    const RecordSlot next = slots.following(0);
    EXPECT_EQ(next.slot, 0);
    EXPECT_EQ(slots.indexOf(next), 24);
    // Out-of-range moments never go back before the last index.
    RunSlots odd(0.5);
    place(odd, 7);
    EXPECT_EQ(odd.beginScan(-1'000'000), 8);
}

}  // namespace
