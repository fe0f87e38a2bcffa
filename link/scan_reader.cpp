// The scan reader: where one record of the stream ends and the next begins.
//
// Scan records carry no framing and no check byte. What tells a record's
// end is the line: the instrument sends the bytes of a record back to back
// and then falls silent until the next interval. A silence is proven when
// the receive queue was seen without a byte long enough after the byte
// before it had been seen; bytes seen together prove nothing either way.
// How long a silence must be depends on the delivery (delivery.cpp): on a
// prompt line a few characters, behind an adapter that holds bytes for its
// packets at least one packet period, which may exceed the silence between
// records; then only a longer pause (a packet that stayed empty) proves an
// end.
//
// The bytes between two proven silences, a run, hold whole records on a
// clean line. A run that does not (a stray byte, a record cut short, a byte
// received with a line error) is no record:
// - where the records' silences can be told on a prompt line, a record is
//   handed out only once its run is known: its end proven, a few characters
//   after its last byte. A run that is not whole records is dropped, unless
//   it and the runs right after it together are one record (a record split
//   by a delay on the way, which then arrives whole);
// - otherwise records are counted off from the start of their run as they
//   come, and only the rest of a run that ends short is dropped: a stray
//   byte spoils the records up to the next proven silence.
#include <algorithm>

#include "link_internal.h"

namespace q417 {

namespace {

constexpr int64_t kNever = INT64_MAX;
// A run that has not ended this long after its first byte was seen (a
// stream that never falls silent) is counted off instead.
constexpr int64_t kLongestHoldUs = 200000;
// A record split by a delay on the way has its parts this many silences
// apart at most, all its gaps together; parts further apart are strays.
constexpr int64_t kLongestSplitFactor = 4;
// Packets are measured by looking often only while they come this close
// together.
constexpr int64_t kLearnWhileArrivingUs = 50000;
// Records further apart than this are no longer followed by frequent looks:
// seconds of them would cost more wake-ups than the spacing they measure.
constexpr int64_t kLearnIntervalsUpToUs = 10000000;

struct Plan {
    enum Kind { kDeliver, kDrop, kWait } kind = kWait;
    int count = 0;            // bytes handed out or dropped
    int64_t wakeUs = kNever;  // kWait: look again then, even without data
};

// The programmed interval in microseconds. The caller owns the field, so
// it can hold anything: a negative or NaN value counts as none, a huge one
// is held where the arithmetic on it stays in range (about eleven days).
int64_t interval_us(const DeviceParams& r) {
    const double us = r.scanInterval * 1e6;
    if (!(us > 0.0)) return 0;
    return us < 1.0e12 ? static_cast<int64_t>(us) : int64_t{1000000000000};
}

// A silence longer than this between two bytes ends a run. Behind an
// adapter two bytes of one record can be as far apart as two of its
// deliveries in a row: one timer period, or for packets that go when the
// buffer is full a number of records that varies with where the record
// falls. Twice the shortest spacing seen covers that, and deliveries that
// a busy host or bus delays by up to a third of a period: one delivery
// late brings the next one closer.
int64_t split_us(const DeviceParams& r, int w) {
    const int64_t c = character_us();
    if (delivery_prompt()) return quiet_gap_us();
    const int64_t spacing = delivery_spacing_us();
    if (spacing == kNever || spacing > kNever / 4) return kNever;
    int64_t split = c + 2 * spacing + kSchedulerSlackUs;
    // A delivery that carried several records held its first one for as
    // many intervals: an adapter that sends only full packets holds bytes
    // that long, whatever a shorter packet now and then says of its spacing.
    const uint32_t records = delivery_largest_bunch() / static_cast<uint32_t>(w);
    if (records >= 2) {
        const double heldUs = static_cast<double>(records) * r.scanInterval * 1e6;
        if (heldUs * 1.25 > static_cast<double>(split)) {
            split = heldUs < 1.0e12 ? c + static_cast<int64_t>(heldUs * 1.25) + kSchedulerSlackUs
                                    : kNever;
        }
    }
    return split;
}

// Whether the silence between the records of this stream can be proven
// between any two of them on a clean line, so that waiting for it pays.
bool silences_tell(const DeviceParams& r, int32_t scanWords, int64_t splitUs) {
    if (splitUs == kNever) return false;
    const double between = r.scanInterval * 1e6 - static_cast<double>(scanWords * character_us());
    return between > static_cast<double>(splitUs + character_us()) && between < 4.0e12;
}

const LinkState::ScanByte& at(int i) {
    return state.scanBytes[i];
}

bool separated(int i, int64_t splitUs) {
    return splitUs != kNever && at(i).missingUs != LinkState::kUnknownUs &&
           at(i).missingUs - at(i - 1).atUs > splitUs;
}

// The byte at `last` (the newest one taken) is followed by a proven silence.
bool silent_after(int last, int64_t splitUs) {
    return splitUs != kNever && state.portStat.cbInQue == 0 &&
           quiet_since_us() != LinkState::kUnknownUs && quiet_since_us() - at(last).atUs > splitUs;
}

int run_end(int from, int64_t splitUs) {
    const int n = state.scanByteCount;
    for (int i = from + 1; i < n; ++i) {
        if (separated(i, splitUs)) return i;
    }
    return n;
}

bool any_bad(int from, int to) {
    for (int i = from; i < to; ++i) {
        if (at(i).bad) return true;
    }
    return false;
}

// A run held this long, or one that fills the reader's bytes (a flood), is
// counted off.
bool held_too_long(int first) {
    return state.scanByteCount == LinkState::kScanBytes ||
           monotonic_us() - at(first).atUs > kLongestHoldUs;
}

// What to do with the bytes from `from` on.
Plan deliver_or_drop(int from, int w) {
    return {any_bad(from, from + w) ? Plan::kDrop : Plan::kDeliver, w, kNever};
}

Plan wait_for_silence(int64_t splitUs) {
    const int64_t last = at(state.scanByteCount - 1).atUs;
    return {Plan::kWait, 0, splitUs == kNever ? kNever : last + splitUs + 1};
}

// The byte at `from` came where a record is due: a whole number of
// intervals after the last record's first byte, give or take one silence
// that ends a run (at most a quarter of an interval): either first byte can
// have waited a packet spacing on the way, not more. The last record is the
// one handed out last or, while the stream is watched, the one before
// `from`.
bool on_the_beat(const DeviceParams& r, int from, int w, int64_t splitUs) {
    const int64_t intervalUs = interval_us(r);
    const int64_t lastUs = from >= w ? at(from - w).atUs : state.lastRecordAtUs;
    if (lastUs == LinkState::kUnknownUs || intervalUs <= 0) return false;
    const int64_t since = at(from).atUs - lastUs;
    if (since <= 0) return false;
    const int64_t off = since % intervalUs;
    const int64_t distance = std::min(off, intervalUs - off);
    return distance <= std::min(intervalUs / 4, splitUs);
}

// A run of several records seen together (a host that looked late) holds
// the silence between them: each record's first byte can have come an
// interval's silence after the byte before it. One that cannot is junk that
// happens to make whole records.
// And each record's bytes came as close together as the line sends them.
bool records_apart(const DeviceParams& r, int from, int end, int w, int64_t splitUs) {
    const int64_t silenceUs = interval_us(r) - w * character_us() - splitUs;
    // On a prompt line a record's bytes come within about a character of
    // their times on the line; behind an adapter within one packet spacing.
    const int64_t slackUs = delivery_prompt() ? character_us() + kSchedulerSlackUs : splitUs;
    const int64_t spanUs = (w - 1) * character_us() + slackUs;
    for (int i = from; i < end; i += w) {
        const int last = i + w - 1;
        if (at(last).missingUs != LinkState::kUnknownUs &&
            at(last).missingUs - at(i).atUs > spanUs) {
            // Unless a sender held up on the way spread one record out on a
            // prompt line: alone in its run, begun where one is due, no more
            // spread than the parts of a split one.
            const bool heldUp = delivery_prompt() && end - from == w &&
                                on_the_beat(r, from, w, splitUs) &&
                                at(last).missingUs - at(i).atUs <
                                    (w - 1) * character_us() + kLongestSplitFactor * splitUs;
            if (!heldUp) return false;
        }
        if (i == from || at(i - 1).missingUs == LinkState::kUnknownUs) continue;
        if (at(i).atUs - at(i - 1).missingUs < silenceUs) return false;
    }
    return true;
}

// How long the runs between `from` and `end` were apart, all together: the
// parts of one record that a delay split on the way are only a little.
int64_t silences_inside(int from, int end, int64_t splitUs) {
    int64_t total = 0;
    for (int i = from + 1; i < end; ++i) {
        if (!separated(i, splitUs)) continue;
        total += at(i).atUs - at(i - 1).atUs;
    }
    return total;
}

// Behind an adapter a record's bytes come at most a packet spacing apart,
// within one run; two runs that make a record are as likely a stray byte
// and the first bytes of a record. So only the next run may complete it,
// and only where the first part's last byte was seen soon after a look
// without it, so that how soon the rest followed is known.
Plan plan_split_in_two(int from, int end0, int w, int64_t splitUs) {
    const int n = state.scanByteCount;
    if (end0 == n) return {Plan::kWait, 0, kNever};
    const int end1 = run_end(end0, splitUs);
    if (end1 == n && !silent_after(n - 1, splitUs)) {
        if (held_too_long(end0)) return {Plan::kDrop, end0 - from, kNever};
        return wait_for_silence(splitUs);
    }
    const bool soon = at(end0 - 1).missingUs != LinkState::kUnknownUs &&
                      at(end0).atUs - at(end0 - 1).missingUs < kLongestSplitFactor * splitUs;
    if (end1 - from == w && soon && !any_bad(end0, end1)) return {Plan::kDeliver, w, kNever};
    return {Plan::kDrop, end0 - from, kNever};
}

Plan plan_framed(const DeviceParams& r, int from, int w, int64_t splitUs) {
    const int n = state.scanByteCount;
    const int end0 = run_end(from, splitUs);
    const bool closed0 = end0 < n || silent_after(n - 1, splitUs);
    const int len0 = end0 - from;
    if (!closed0) {
        if (len0 >= w && held_too_long(from)) return deliver_or_drop(from, w);
        return wait_for_silence(splitUs);
    }
    if (any_bad(from, end0)) return {Plan::kDrop, len0, kNever};
    if (len0 % w == 0) {
        if (!records_apart(r, from, end0, w, splitUs)) return {Plan::kDrop, len0, kNever};
        return {Plan::kDeliver, w, kNever};
    }
    // Not whole records: one record that delays on the way split into this
    // run and the runs right after it, which then make it whole, soon after
    // it began where a record is due; anything else is dropped.
    if (len0 > w || !on_the_beat(r, from, w, splitUs)) return {Plan::kDrop, len0, kNever};
    if (!delivery_prompt()) return plan_split_in_two(from, end0, w, splitUs);
    int end = end0;
    while (end - from < w) {
        if (end == n) return {Plan::kWait, 0, kNever};
        const int next = run_end(end, splitUs);
        if (silences_inside(from, next, splitUs) >= kLongestSplitFactor * splitUs) {
            return {Plan::kDrop, len0, kNever};
        }
        if (next == n && !silent_after(n - 1, splitUs)) {
            if (held_too_long(end)) return {Plan::kDrop, len0, kNever};
            return wait_for_silence(splitUs);
        }
        end = next;
    }
    if (end - from == w && !any_bad(from, end)) return {Plan::kDeliver, w, kNever};
    return {Plan::kDrop, len0, kNever};
}

// ---- records counted off, against the adapter's packets ----
//
// Where records are counted off, an adapter that hands on about one record
// a packet begins most packets where a record begins: its timer ran out in
// the silence between records. A stray byte shifts the count, and then the
// records counted begin a byte or two away from where the packets do.
//
// The timer's ticks drift against the interval, though, and pass through
// the records now and then: for a while packets begin inside the records,
// a byte further on every few ticks, the same as after a stray byte. How
// long such a pass lasts depends on how far the timer's period is from the
// interval: a few records, or hundreds where the two nearly agree. So the
// count is taken to be off only once a stretch of packets beginning at a
// shift has outlasted, well beyond, the longest pass seen to end on its own,
// and the packets then begin a fixed few bytes on; before any pass has been
// seen to end, never. Packets that hold many records, or that begin
// anywhere, never show such a pattern.

// Of the last kCountedStarts records: at least this many begin a packet
// where the count is right, at most the other number where it is off.
constexpr int kPacketsFollow = 12;
constexpr int kPacketsStray = 3;
// A pass through the records ends with this many records in a row that
// begin packets.
constexpr int kPassEnds = 4;

bool delivery_starts_at(uint64_t index) {
    for (int i = 0; i < state.deliveryStartCount; ++i) {
        if (state.deliveryStarts[i] == index) return true;
    }
    return false;
}

int starts_at_shift(int shift) {
    int n = 0;
    for (int i = 0; i < state.countedStartCount; ++i) {
        if (delivery_starts_at(state.countedStarts[i] + static_cast<uint64_t>(shift))) ++n;
    }
    return n;
}

void forget_counted_starts() {
    LinkState& s = state;
    s.countedStartCount = 0;
    s.countedStartNext = 0;
    s.recordsAtPacketStarts = 0;
    s.inOffsetStretch = false;
    s.offsetStretchMeasured = false;
    s.offsetStretchRecords = 0;
    s.offsetStretchTrailingStarts = 0;
}

// Follows the stretches where packets begin inside the counted records. A
// record no packet begins in (one of several in a packet, or two packets
// the host took in one look) tells nothing either way.
void follow_offset_stretches(uint64_t index, int w) {
    LinkState& s = state;
    bool inside = false;
    for (int k = 1; k < w && !inside; ++k) inside = delivery_starts_at(index + uint64_t(k));
    const bool atStart = !inside && delivery_starts_at(index);
    if (!atStart && !inside) return;
    if (!s.inOffsetStretch) {
        if (atStart) {
            ++s.recordsAtPacketStarts;
            return;
        }
        // A stretch that began before its records were seen to begin
        // packets (at the start, or just after the count was put right)
        // may be longer than seen: it says nothing of how long passes last,
        // but one that outlasts every pass even so is a shift all the same.
        s.inOffsetStretch = true;
        s.offsetStretchMeasured = s.recordsAtPacketStarts >= kPassEnds;
        s.offsetStretchRecords = 1;
        s.offsetStretchTrailingStarts = 0;
        s.recordsAtPacketStarts = 0;
        return;
    }
    ++s.offsetStretchRecords;
    if (!atStart) {
        s.offsetStretchTrailingStarts = 0;
        return;
    }
    if (++s.offsetStretchTrailingStarts < kPassEnds) return;
    const int pass = s.offsetStretchRecords - s.offsetStretchTrailingStarts;
    if (s.offsetStretchMeasured && pass > s.longestOffsetStretch) s.longestOffsetStretch = pass;
    s.inOffsetStretch = false;
    s.recordsAtPacketStarts = s.offsetStretchTrailingStarts;
}

void note_counted_start(uint64_t index, int w) {
    LinkState& s = state;
    if (index < s.countedUpTo) return;
    s.countedUpTo = index + 1;
    s.countedStarts[s.countedStartNext] = index;
    s.countedStartNext = (s.countedStartNext + 1) % LinkState::kCountedStarts;
    if (s.countedStartCount < LinkState::kCountedStarts) ++s.countedStartCount;
    follow_offset_stretches(index, w);
}

// A stretch of packets beginning inside the records that no pass of the
// timer explains.
bool outlasts_every_pass() {
    const LinkState& s = state;
    return s.longestOffsetStretch > 0 && s.inOffsetStretch &&
           s.offsetStretchRecords >= 2 * s.longestOffsetStretch + 2;
}

// Bytes the count is off by, or 0.
int count_shift(int w) {
    LinkState& s = state;
    if (s.countedStartCount < LinkState::kCountedStarts) return 0;
    const int right = starts_at_shift(0);
    if (right >= kPacketsFollow) s.packetsFollowRecords = true;
    if (!s.packetsFollowRecords || right > kPacketsStray || !outlasts_every_pass()) return 0;
    for (int shift = 1; shift < w; ++shift) {
        if (starts_at_shift(shift) >= kPacketsFollow) return shift;
    }
    return 0;
}

Plan plan_counted(int from, int w, int64_t splitUs) {
    const int n = state.scanByteCount;
    const int end0 = run_end(from, splitUs);
    const int len0 = end0 - from;
    if (len0 >= w) {
        const int shift = count_shift(w);
        if (shift > 0) {
            forget_counted_starts();
            return {Plan::kDrop, shift, kNever};
        }
        return deliver_or_drop(from, w);
    }
    const bool closed0 = end0 < n || silent_after(n - 1, splitUs);
    if (closed0) return {Plan::kDrop, len0, kNever};
    return wait_for_silence(splitUs);
}

// Takes what the port has into the reader's bytes. False when the port
// failed.
bool take_in() {
    LinkState& s = state;
    // One status request a batch: it counts what waits, and marks when.
    while (s.scanByteCount < LinkState::kScanBytes) {
        if (!poll_port()) return false;
        uint32_t waiting = s.portStat.cbInQue;
        if (waiting == 0) return true;
        while (waiting > 0 && s.scanByteCount < LinkState::kScanBytes) {
            uint8_t byte = 0;
            ByteTiming t{};
            bool bad = false;
            const int rc = take_port_byte(&byte, &t, &bad, false);
            if (rc == 2) return false;
            if (rc == 1) break;  // counted, but not there after all
            s.scanBytes[s.scanByteCount++] = {byte,   bad,      t.missingUs,
                                              t.atUs, t.wokeUs, s.bytesRead - 1};
            --waiting;
        }
        if (waiting > 0 && s.scanByteCount < LinkState::kScanBytes) return true;
    }
    return true;
}

// Removes `count` bytes from `from` on.
void consume(int from, int count) {
    LinkState& s = state;
    if (count > s.scanByteCount - from) count = s.scanByteCount - from;
    if (count <= 0) return;
    if (from == 0) {
        s.haveConsumed = true;
        s.consumedAtUs = s.scanBytes[count - 1].atUs;
    }
    s.scanByteCount -= count;
    for (int i = from; i < s.scanByteCount; ++i) s.scanBytes[i] = s.scanBytes[i + count];
}

// Reads records, or with no record buffer only watches the stream (takes
// its bytes in as they come, with when, and looks again where a silence can
// be proven, keeping whole records for later), until the deadline.
int read_or_watch(const DeviceParams& r, int32_t scanWords, const Deadline& deadline,
                  uint8_t* record, int32_t* received, RecordPlace* place) {
    const int w = scanWords;
    int from = 0;  // watching: the bytes before this are whole records
    for (;;) {
        const bool portOk = take_in();
        if (!portOk || current_port_gone()) {
            state.scanByteCount = 0;  // the stream went with the port
            break;
        }
        const int64_t splitUs = split_us(r, w);
        const bool framed = silences_tell(r, scanWords, splitUs) &&
                            (delivery_prompt() || splitUs <= r.scanInterval * 1e6 / 2);
        Plan plan;
        if (state.scanByteCount > from) {
            plan = framed ? plan_framed(r, from, w, splitUs) : plan_counted(from, w, splitUs);
        } else if (!framed && splitUs != kNever && (from > 0 || state.haveConsumed)) {
            // A look once the silence after the last record can be proven,
            // so that the next run's start is known.
            const int64_t lastUs = from > 0 ? at(from - 1).atUs : state.consumedAtUs;
            plan.wakeUs = lastUs + splitUs + 1;
            if (plan.wakeUs <= quiet_since_us()) plan.wakeUs = kNever;
        }
        if (plan.kind == Plan::kDeliver) {
            if (!framed) note_counted_start(at(from).index, w);
            if (record == nullptr) {
                from += plan.count;
                continue;
            }
            for (int i = 0; i < w; ++i) record[i] = state.scanBytes[i].value;
            if (place != nullptr) {
                *place = {at(0).index, {at(w - 1).missingUs, at(w - 1).atUs, at(w - 1).wokeUs}};
            }
            state.lastRecordAtUs = state.scanBytes[0].atUs;
            consume(0, w);
            return 0;
        }
        if (plan.kind == Plan::kDrop) {
            consume(from, plan.count);
            continue;
        }
        if (deadline.expired()) break;
        if (record == nullptr && state.scanByteCount == LinkState::kScanBytes) {
            // Nothing more fits: the rest waits in the port's queue.
            while (!deadline.expired()) sleep_ms(deadline.wait_ms());
            break;
        }
        const int64_t now = monotonic_us();
        int64_t wakeUs = plan.wakeUs;
        // While the packets are being measured, and they keep coming.
        const int64_t arrivingUs =
            kLearnWhileArrivingUs + std::min(interval_us(r), kLearnIntervalsUpToUs) / 2 * 5;
        const bool arriving = state.delivery.havePreviousReveal &&
                              now - state.delivery.previousRevealAtUs < arrivingUs;
        if (arriving && delivery_learning() && now + delivery_learning_step_us() < wakeUs) {
            wakeUs = now + delivery_learning_step_us();
        }
        if (wakeUs != kNever) {
            // At least a millisecond: the look after it is a fresh one.
            int64_t untilMs = (wakeUs - now + 999) / 1000;
            if (untilMs < 1) untilMs = 1;
            if (untilMs < deadline.remaining_ms()) {
                wait_readable(Deadline(untilMs));
                continue;
            }
        }
        wait_readable(deadline);
    }
    if (record == nullptr) return 0;
    // The bytes of a record that did not come whole are lost with it.
    *received = state.scanByteCount < w ? state.scanByteCount : w - 1;
    consume(0, state.scanByteCount);
    return 1;
}

}  // namespace

void scan_reader_reset() {
    state.scanByteCount = 0;
    state.haveConsumed = false;
    state.lastRecordAtUs = LinkState::kUnknownUs;
    forget_counted_starts();
    state.countedUpTo = 0;
    state.packetsFollowRecords = false;
    state.longestOffsetStretch = 0;
    delivery_new_stream();
}

int scan_bytes_held() {
    return state.scanByteCount;
}

int read_scan_record(const DeviceParams& r, int32_t scanWords, const Deadline& deadline,
                     uint8_t* record, int32_t* received, RecordPlace* place) {
    return read_or_watch(r, scanWords, deadline, record, received, place);
}

void watch_scan(const DeviceParams& r, int32_t scanWords, const Deadline& deadline) {
    int32_t received = 0;
    read_or_watch(r, scanWords, deadline, nullptr, &received, nullptr);
}

}  // namespace q417
