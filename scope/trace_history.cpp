/*
 * Appends readings to parallel arrays and answers range queries on them without scanning every
 * record. Each append also notes a discontinuity in the slots and completes the extremes blocks
 * ending at the new record. Lookups by slot, break or gap are binary searches, which work because
 * append keeps those lists in ascending order. The arrays, break lists and levels share one record
 * numbering, so they must grow and be cleared together.
 */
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
    slots_.clear();
    breaks_.clear();
    gaps_.clear();
    levels_.clear();
}

void TraceHistory::reserve(size_t n) {
    mv_.reserve(n);
    counts_.reserve(n);
    slots_.reserve(n);
}

void TraceHistory::append(int64_t slot, int32_t count, double millivolts) {
    if (!slots_.empty()) {
        slot = std::max(slot, slots_.back());
        // Runs before the push, so slots_.size() is the new record's own index. After slot 5, a
        // repeated 5 is only a break, 8 is a break and a gap, 6 is neither.
        if (slot != slots_.back() + 1) breaks_.push_back(slots_.size());
        if (slot > slots_.back() + 1) gaps_.push_back(slots_.size());
    }
    slots_.push_back(slot);
    mv_.push_back(millivolts);
    counts_.push_back(count);
    // A block of 2^k closes with each record whose number is a multiple of
    // 2^k; its extremes are those of its two halves one level down.
    const size_t n = mv_.size();
    // Record 8 closes blocks of 2, 4 and 8, then k = 4 stops the loop. Lower levels must go first,
    // because each level reads the two newest blocks below it.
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

size_t TraceHistory::firstAtOrAfter(int64_t slot) const {
    return static_cast<size_t>(std::lower_bound(slots_.begin(), slots_.end(), slot) -
                               slots_.begin());
}

size_t TraceHistory::recordAt(int64_t slot) const {
    const size_t i = firstAtOrAfter(slot);
    return i < slots_.size() && slots_[i] == slot ? i : slots_.size();
}

bool TraceHistory::joined(size_t i) const {
    return i > 0 && i < slots_.size() && slots_[i] == slots_[i - 1] + 1;
}

size_t TraceHistory::stretchStart(size_t first, size_t last) const {
    last = std::min(last, slots_.size());
    if (last <= first) return last;
    // The latest break at or before last - 1.
    const auto after = std::upper_bound(breaks_.begin(), breaks_.end(), last - 1);
    if (after == breaks_.begin()) return first;
    return std::max(first, *(after - 1));
}

bool TraceHistory::gapWithin(size_t first, size_t last) const {
    // A gap before first itself lies outside the range, hence the strict search.
    const auto it = std::upper_bound(gaps_.begin(), gaps_.end(), first);
    return it != gaps_.end() && *it <= last;
}

Extremes TraceHistory::extremes(size_t first, size_t last) const {
    Extremes e;
    last = std::min(last, mv_.size());
    while (first < last) {
        // The largest aligned block that starts here and fits.
        size_t k = 0;
        // Records [3, 9) are covered by record 3, the level 2 block 4 to 7, and record 8. Clipping
        // last to the size ensures that a block chosen here is already complete.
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
