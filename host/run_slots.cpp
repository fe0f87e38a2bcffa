#include "run_slots.h"

#include "q417link.h"

namespace q417host {

bool record_slot(RecordSlot* out) {
    int64_t slot = 0, arrivalUs = 0, lost = 0;
    if (GetScanSlot(&slot, &arrivalUs, &lost) != 0) return false;
    *out = {slot, arrivalUs, lost};
    return true;
}

RunSlots::RunSlots(double intervalSeconds) : interval_(intervalSeconds) {}

int64_t RunSlots::indexOf(const RecordSlot& r) const {
    return r.slot;
}

void RunSlots::place(const RecordSlot& r) {
    last_ = indexOf(r);
    lastSlot_ = r.slot;
    lost_ = r.lost;
    ++records_;
}

RecordSlot RunSlots::following(int64_t arrivalUs) const {
    return {lastSlot_ + 1, arrivalUs, lost_};
}

}  // namespace q417host
