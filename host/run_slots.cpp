/*
 * Turns slots counted from each scan's start into indices that go on rising across the scans of a
 * run, by adding the scan's offset. Placing a record updates the state from which the next
 * beginScan works out its first free index.
 */
#include "run_slots.h"

#include <algorithm>
#include <cmath>

#include "q417link.h"

namespace q417host {

bool record_slot(RecordSlot* out) {
    int64_t slot = 0, arrivalUs = 0, lost = 0;
    if (GetScanSlot(&slot, &arrivalUs, &lost) != 0) return false;
    *out = {slot, arrivalUs, lost};
    return true;
}

RunSlots::RunSlots(double intervalSeconds) : interval_(intervalSeconds) {}

int64_t RunSlots::beginScan(int64_t sinceRunStartUs) {
    const double slots = static_cast<double>(sinceRunStartUs) * 1e-6 / interval_;
    const int64_t atTime =
        interval_ > 0 && slots > 0 && slots < 4e18 ? static_cast<int64_t>(std::llround(slots)) : 0;
    const int64_t next = std::max(last_ + 1, offset_ + (lastSlot_ >= 0 ? lastSlot_ + 1 : 0));
    const int64_t at = std::max(atTime, next);
    // With last index 15 and 10.2 s gone at 0.5 s a slot, atTime is 20 and next is 16: the scan
    // starts at 20, and slots 16 to 19 add 4 to the lost.
    lostBefore_ += scanLost_ + (at - next);
    offset_ = at;
    scanLost_ = 0;
    lastSlot_ = -1;
    return offset_;
}

int64_t RunSlots::indexOf(const RecordSlot& r) const {
    return offset_ + r.slot;
}

void RunSlots::place(const RecordSlot& r) {
    last_ = indexOf(r);
    lastSlot_ = r.slot;
    scanLost_ = r.lost;
    ++records_;
}

RecordSlot RunSlots::following(int64_t arrivalUs) const {
    return {lastSlot_ + 1, arrivalUs, scanLost_};
}

}  // namespace q417host
