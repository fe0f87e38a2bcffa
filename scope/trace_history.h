// Every record of a run, kept in memory, and a pyramid of minima and maxima
// over it: level k holds the extremes of each aligned block of 2^k records.
// The extremes of any range come from O(log n) blocks, so a chart that draws
// one vertical stroke per pixel column costs the same whatever the length of
// the history (an hour at 60 records/s is 216,000 records). No Qt.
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
    void append(int32_t count, double millivolts);

    size_t size() const { return mv_.size(); }
    bool empty() const { return mv_.empty(); }
    double millivolts(size_t i) const { return mv_[i]; }
    int32_t count(size_t i) const { return counts_[i]; }
    const double* millivoltData() const { return mv_.data(); }
    const int32_t* countData() const { return counts_.data(); }

    // The lowest and highest reading of records [first, last), clipped to
    // what is there; any is false for an empty range.
    Extremes extremes(size_t first, size_t last) const;

  private:
    std::vector<double> mv_;
    std::vector<int32_t> counts_;
    // levels_[k-1][i]: extremes of records [i 2^k, (i+1) 2^k), complete blocks only.
    std::vector<std::vector<Extremes>> levels_;
};

}  // namespace q417scope
