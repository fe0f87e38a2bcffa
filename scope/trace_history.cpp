#include "trace_history.h"

#include <algorithm>

namespace q417scope {

void Extremes::add(double lo2, double hi2) {
    if (!any) {
        lo = lo2;
        hi = hi2;
        any = true;
        return;
    }
    lo = std::min(lo, lo2);
    hi = std::max(hi, hi2);
}

void TraceHistory::clear() {
    mv_.clear();
    counts_.clear();
    levels_.clear();
}

void TraceHistory::reserve(size_t n) {
    mv_.reserve(n);
    counts_.reserve(n);
}

void TraceHistory::append(int32_t count, double millivolts) {
    mv_.push_back(millivolts);
    counts_.push_back(count);
    // A block of 2^k closes with each record whose number is a multiple of
    // 2^k; its extremes are those of its two halves one level down.
    const size_t n = mv_.size();
    for (size_t k = 1; (n & ((size_t{1} << k) - 1)) == 0; ++k) {
        if (levels_.size() < k) levels_.emplace_back();
        Extremes e;
        if (k == 1) {
            e.add(mv_[n - 2], mv_[n - 2]);
            e.add(mv_[n - 1], mv_[n - 1]);
        } else {
            const std::vector<Extremes>& below = levels_[k - 2];
            const Extremes& a = below[below.size() - 2];
            const Extremes& b = below[below.size() - 1];
            e.add(a.lo, a.hi);
            e.add(b.lo, b.hi);
        }
        levels_[k - 1].push_back(e);
    }
}

Extremes TraceHistory::extremes(size_t first, size_t last) const {
    Extremes e;
    last = std::min(last, mv_.size());
    while (first < last) {
        // The largest aligned block that starts here and fits.
        size_t k = 0;
        while (k < levels_.size() && (first & ((size_t{2} << k) - 1)) == 0 &&
               first + (size_t{2} << k) <= last) {
            ++k;
        }
        if (k == 0) {
            e.add(mv_[first], mv_[first]);
            ++first;
        } else {
            const Extremes& b = levels_[k - 1][first >> k];
            e.add(b.lo, b.hi);
            first += size_t{1} << k;
        }
    }
    return e;
}

}  // namespace q417scope
