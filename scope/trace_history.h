// Every record of a run, kept in memory, each at its slot (the scan
// intervals since the start, so that a record lost leaves its slot empty),
// and a pyramid of minima and maxima over the records: level k holds the
// extremes of each aligned block of 2^k records. The extremes of any range
// come from O(log n) blocks, so a chart that draws one vertical stroke per
// pixel column costs the same whatever the length of the history (an hour
// at 60 records/s is 216,000 records). No Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace q417scope {

struct Extremes {
    double lo = 0;
    double hi = 0;
    bool any = false;
    void add(double lo2, double hi2);
};

class TraceHistory {
  public:
    void clear();
    void reserve(size_t n);
    // A record at slot. Slots never run back: one below the last is taken
    // as the last (the library may repeat a slot, never go back).
    void append(int64_t slot, int32_t count, double millivolts);
    // A record at the slot after the last.
    void append(int32_t count, double millivolts) { append(nextSlot(), count, millivolts); }

    size_t size() const { return mv_.size(); }
    bool empty() const { return mv_.empty(); }
    double millivolts(size_t i) const { return mv_[i]; }
    int32_t count(size_t i) const { return counts_[i]; }
    int64_t slot(size_t i) const { return slots_[i]; }
    const double* millivoltData() const { return mv_.data(); }
    const int32_t* countData() const { return counts_.data(); }
    // The slot after the last record's (0 when there is none).
    int64_t nextSlot() const { return slots_.empty() ? 0 : slots_.back() + 1; }

    // The first record whose slot is at least slot (size() for none).
    size_t firstAtOrAfter(int64_t slot) const;
    // The record at exactly slot, or size() where the slot is empty.
    size_t recordAt(int64_t slot) const;

    // Record i follows the record before it without a gap: its slot is the
    // next one. False for the first record and where slots were left out
    // (records lost) or repeated.
    bool joined(size_t i) const;
    // The first record of the gap-free stretch that ends with record
    // last - 1, but not before first: every record of [result, last) is
    // joined to the one before it. last itself where last <= first.
    size_t stretchStart(size_t first, size_t last) const;
    // Whether slots were left out before a record of (first, last]: a gap
    // lies among records [first, last].
    bool gapWithin(size_t first, size_t last) const;

    // The lowest and highest reading of records [first, last), clipped to
    // what is there; any is false for an empty range.
    Extremes extremes(size_t first, size_t last) const;

  private:
    std::vector<double> mv_;
    std::vector<int32_t> counts_;
    std::vector<int64_t> slots_;
    // The records not joined to the one before them, in order (record 0
    // left out), and of those the ones with slots left out before them.
    std::vector<size_t> breaks_;
    std::vector<size_t> gaps_;
    // levels_[k-1][i]: extremes of records [i 2^k, (i+1) 2^k), complete blocks only.
    std::vector<std::vector<Extremes>> levels_;
};

}  // namespace q417scope
