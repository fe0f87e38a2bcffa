// Scoring a scan: which of the readings a host took are records the
// instrument sent, which it never sent, which records never came out, and
// whether each right reading was put at its record's slot and how long
// after its record it was taken. One rule for the tests, the benchmarks and
// the soak:
//
// - A reading may stand for a record whose count it carries and that was
//   already on the line when the host took it.
// - The right readings are the longest run of readings that stand for
//   records in the order they were sent (a longest increasing subsequence
//   of the places they name). A reading made of the ends of two records
//   can carry the count of a record far ahead; taking it for right would
//   make every right reading after it wrong and every record up to it lost.
// - Every other reading is invented (never sent, or out of order).
// - Records before the last right one that no right reading stands for are
//   lost; those after it were still on their way when the host stopped.
//
//     std::vector<q417test::SentRecord> sent = ...;  // from a trace
//     std::vector<q417test::TakenReading> taken = ...;
//     const q417test::ScanScore s = q417test::score_scan(sent, taken);
//     s.right, s.invented, s.lost, s.wrongSlots ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace q417test {

// A record the instrument put on the line, in the order sent: its count and
// when its last byte was on the line.
struct SentRecord {
    uint32_t count = 0;
    int64_t lineUs = 0;
};

// A reading the host took: its count, when the host had it (on the clock
// of SentRecord::lineUs), and the slot the library gave it (GetScanSlot),
// kNoSlot where it gave none.
struct TakenReading {
    static constexpr int64_t kNoSlot = -1;
    uint32_t count = 0;
    int64_t atUs = 0;
    int64_t slot = kNoSlot;
};

struct ScanScore {
    size_t sent = 0;             // records on the line
    size_t delivered = 0;        // readings taken
    size_t right = 0;            // ... that are a record sent, in order
    size_t invented = 0;         // ... that are no record sent, or one out of order
    size_t lost = 0;             // records sent before the last right one, never delivered
    size_t undelivered = 0;      // records after the last right one (the stop drained them)
    bool inOrderPrefix = false;  // the readings are exactly records 0, 1, 2, ... in order
    // For each reading: the record it is right for; for an invented one, the
    // latest record on the line its count names; -1: none.
    std::vector<int64_t> deliveredRecords;
    // Right readings whose slot is not their record's place (a reading
    // without a slot counts), and the farthest any was off, in slots.
    size_t wrongSlots = 0;
    int64_t worstSlotError = 0;
    // For each right reading, in order: its place among the readings, how
    // long after its record's last byte was on the line the host had it,
    // and when that was.
    std::vector<size_t> rightReadings;
    std::vector<int64_t> latencyUs;
    std::vector<int64_t> recordLineUs;
    int64_t firstLineUs = -1;  // the instrument's first record on the line; -1: none sent
};

ScanScore score_scan(const std::vector<SentRecord>& sent, const std::vector<TakenReading>& taken);

// The latency of the right readings whose records were on the line from
// fromUs (inclusive) to toUs (exclusive).
struct LatencySummary {
    size_t readings = 0;
    int64_t medianUs = -1;  // -1: no reading
    int64_t maxUs = -1;
};
LatencySummary summarize_latency(const ScanScore& s, int64_t fromUs, int64_t toUs);

}  // namespace q417test
