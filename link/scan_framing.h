// Where a scan record ends: the decisions on a window of the stream's bytes
// and when each arrived, with no port of their own. The scan reader
// (scan_reader.cpp) takes the bytes in and carries the decisions out; tests
// call these with a window of their own.
//
// Scan records carry no framing and no check byte. What tells a record's
// end is the line: the instrument sends the bytes of a record back to back
// and then falls silent until the next interval. A silence is proven when
// the receive queue was seen without a byte long enough after the byte
// before it had been seen; bytes seen together prove nothing either way.
// How long a silence must be depends on the delivery: on a prompt line a
// few characters, behind an adapter that holds bytes for its packets at
// least one packet period, which may exceed the silence between records;
// then only a longer pause (a packet that stayed empty) proves an end.
//
// The bytes between two proven silences, a run, hold whole records on a
// clean line. A run that does not (a stray byte, a record cut short, a byte
// received with a line error) is no record:
// - where the records' silences can be told, a record is handed out only
//   once its run is known: its end proven, a few characters after its last
//   byte. A run that is not whole records is dropped, unless it and the runs
//   right after it together are one record (a record split by a delay on
//   the way, which then arrives whole);
// - otherwise records are counted off from the start of their run as they
//   come, and only the rest of a run that ends short is dropped: a stray
//   byte spoils the records up to the next proven silence.
#pragma once

#include <cstdint>

#include "link_state.h"

namespace q417 {

constexpr int64_t kFramingNever = INT64_MAX;

// What the line has shown of how it delivers (delivery.cpp).
struct LineView {
    int64_t characterUs = 1042;
    bool prompt = false;                   // bytes reach the port as they come
    int64_t spacingUs = kFramingNever;     // the adapter's packets, at least this apart
    uint32_t largestBunch = 0;             // bytes in the largest of the latest deliveries
    int64_t quietGapUs = 2 * 1042 + 1000;  // the silence that ends a burst on a prompt line
    int64_t schedulerSlackUs = 1000;
};

// A silence longer than this between two bytes ends a run (kFramingNever:
// none can be proven).
int64_t split_us(const LineView& line, double intervalUs, int recordBytes);
// Whether the silence between the records can be proven between any two of
// them on a clean line, so that waiting for it pays.
bool silences_tell(const LineView& line, double intervalUs, int recordBytes, int64_t splitUs);
// Whether records are framed by their silences (else counted off).
bool framed_by_silences(const LineView& line, double intervalUs, int recordBytes, int64_t splitUs);

// The bytes the reader holds, oldest first, and what the port showed.
struct FramingWindow {
    const LinkState::ScanByte* bytes = nullptr;
    int count = 0;
    bool full = false;  // nothing more fits: a flood
    int64_t nowUs = 0;
    bool queueEmpty = false;  // the latest look found nothing beyond these
    int64_t quietSinceUs = LinkState::kUnknownUs;
    int64_t intervalUs = 0;  // programmed; 0: none
    int64_t lastRecordAtUs = LinkState::kUnknownUs;
    int64_t splitUs = kFramingNever;
    LineView line;
    // Where the latest deliveries began in the stream.
    const uint64_t* deliveryStarts = nullptr;
    int deliveryStartCount = 0;
    // Where records begin by the count of the stream's bytes: a byte known
    // to begin one (none yet: the first byte seen does), whether the
    // latest records came back to back, and when the last byte handed out
    // or dropped had come.
    bool anchored = false;
    uint64_t anchorIndex = 0;
    bool backToBack = false;
    int64_t lastTakenAtUs = LinkState::kUnknownUs;
};

struct Plan {
    enum Kind { kDeliver, kDrop, kWait } kind = kWait;
    int count = 0;                   // bytes handed out or dropped
    int64_t wakeUs = kFramingNever;  // kWait: look again then, even without data
    // The byte at `from` begins a record: the count starts afresh there.
    bool anchorHere = false;
    // What the run showed of the records' pace (kKeep: nothing).
    enum class Pace { kKeep, kApart, kBackToBack } pace = Pace::kKeep;
};

// How the runs of a record that a delay split on the way may join: behind
// an adapter a record's bytes come at most a packet spacing apart, within
// one run, so two runs that make a record are as likely a stray byte and a
// record's first bytes, and only the next run may complete it, soon after
// its first part's last byte was seen missing; on a prompt line any number
// of runs whose silences together stay short.
struct JoinRule {
    int mostRuns;
    enum class Gap { kSinceFirstPartWasMissing, kBetweenTheRuns } gap;
    static JoinRule behind_adapter() { return {2, Gap::kSinceFirstPartWasMissing}; }
    static JoinRule prompt_line() { return {1 << 20, Gap::kBetweenTheRuns}; }
};

// Records framed by their silences: what to do with the bytes from `from`
// on, for records of w bytes.
Plan plan_framed(const FramingWindow& win, int from, int w);

// Records counted off between the silences, with the count put right when
// the adapter's packets show that a stray byte shifted it.
Plan plan_counted(const FramingWindow& win, LinkState::Realignment& count, int from, int w);
// A record counted off begins at `index` in the stream.
void note_counted_start(const FramingWindow& win, LinkState::Realignment& count, uint64_t index,
                        int w);
// The counts of the latest records are forgotten (the count was put right);
// what the stretches have shown of the adapter's timer is kept.
void forget_counted_starts(LinkState::Realignment& count);

}  // namespace q417
