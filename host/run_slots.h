// Where each record of a run lies in time, for every host program that
// writes or draws one (q417cli, q417scope): its index is its slot, the scan
// intervals since the scan started as the library tells them (GetScanSlot),
// so that a record lost leaves its index out instead of moving the records
// after it, and t_s = index x interval is instrument time. The records the
// library knows lost are counted here too. Pure arithmetic; record_slot()
// is the one call into the library.
#pragma once

#include <cstdint>

namespace q417host {

// What GetScanSlot tells of the record GetOneScan last returned.
struct RecordSlot {
    int64_t slot = 0;       // scan intervals since the start
    int64_t arrivalUs = 0;  // its arrival, on platform::monotonic_us()'s clock
    int64_t lost = 0;       // the records known lost so far in this scan
};

// GetScanSlot of the record GetOneScan just returned; false (and *out as it
// was) when the library has none to give.
bool record_slot(RecordSlot* out);

class RunSlots {
  public:
    // A run of scans at intervalSeconds, the interval the instrument runs.
    explicit RunSlots(double intervalSeconds);

    // The index in the run of a record the scan delivered, from its slot,
    // before it is placed. A slot the library repeats (a reading made of a
    // stray byte and a record's bytes ran its count ahead) gives the same
    // index again, as it is.
    int64_t indexOf(const RecordSlot& r) const;
    // Takes the record into the run: its index from now on the last.
    void place(const RecordSlot& r);
    // What to place for a record the library gave no slot for: the slot
    // after the last, arrived at arrivalUs.
    RecordSlot following(int64_t arrivalUs) const;

    int64_t lastIndex() const { return last_; }  // -1 before the first record
    int64_t records() const { return records_; }
    // The records the library knows lost in the run.
    int64_t lost() const { return lost_; }
    double interval() const { return interval_; }
    // The instrument time of index, index x interval.
    double seconds(int64_t index) const { return static_cast<double>(index) * interval_; }

  private:
    double interval_;
    int64_t last_ = -1;
    int64_t lastSlot_ = -1;  // of the scan now running
    int64_t records_ = 0;
    int64_t lost_ = 0;
};

}  // namespace q417host
