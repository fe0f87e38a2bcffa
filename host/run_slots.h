// Where each record of a run lies in time, for every host program that
// writes or draws one (q417cli, q417scope): its index is its slot, the scan
// intervals since the scan started as the library tells them (GetScanSlot),
// so that a record lost leaves its index out instead of moving the records
// after it, and t_s = index x interval is instrument time. A run can hold
// more than one scan (a scan started again after the port came back): each
// later scan's slots are offset to where its start lies in the run's time,
// so an outage is a gap of its length and no index repeats. The records the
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

    // Another scan of the run began sinceRunStartUs after the run's first
    // scan did (both moments on the monotonic clock): its slot 0 is the
    // run's index round(sinceRunStartUs / interval), or the one after the
    // last index when that lies no later. The slots between the last index
    // and the new scan's slot 0 count as lost (no record filled them); the
    // library's count starts again with the scan. Returns the index of the
    // new scan's slot 0.
    int64_t beginScan(int64_t sinceRunStartUs);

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
    // The run's index of the running scan's slot 0 (0 for the first scan).
    int64_t scanOffset() const { return offset_; }
    // True once the running scan has delivered a record.
    bool scanHasRecords() const { return lastSlot_ >= 0; }
    int64_t records() const { return records_; }
    // The records the library knows lost in the run, and the slots no scan
    // ran for between two scans of it.
    int64_t lost() const { return lostBefore_ + scanLost_; }
    double interval() const { return interval_; }
    // The instrument time of index, index x interval.
    double seconds(int64_t index) const { return static_cast<double>(index) * interval_; }

  private:
    double interval_;
    int64_t last_ = -1;
    int64_t offset_ = 0;     // the run's index of the running scan's slot 0
    int64_t lastSlot_ = -1;  // of the scan now running
    int64_t records_ = 0;
    int64_t scanLost_ = 0;    // the library's count for the running scan
    int64_t lostBefore_ = 0;  // the earlier scans' and the gaps after them
};

}  // namespace q417host
