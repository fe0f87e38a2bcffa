// Where a scan record ends, decided on a window of bytes (scan_framing.h).
#include "scan_framing.h"

#include <algorithm>

namespace q417 {

namespace {

constexpr int64_t kNever = kFramingNever;
// A run that has not ended this long after its first byte was seen (a
// stream that never falls silent) is counted off instead.
constexpr int64_t kLongestHoldUs = 200000;
// A record split by a delay on the way has its parts this many silences
// apart at most, all its gaps together; parts further apart are strays.
constexpr int64_t kLongestSplitFactor = 4;

using ScanByte = LinkState::ScanByte;

bool separated(const FramingWindow& win, int i) {
    const ScanByte* b = win.bytes;
    return win.splitUs != kNever && b[i].missingUs != LinkState::kUnknownUs &&
           b[i].missingUs - b[i - 1].atUs > win.splitUs;
}

// The byte at `last` (the newest one taken) is followed by a proven silence.
bool silent_after(const FramingWindow& win, int last) {
    return win.splitUs != kNever && win.queueEmpty && win.quietSinceUs != LinkState::kUnknownUs &&
           win.quietSinceUs - win.bytes[last].atUs > win.splitUs;
}

int run_end(const FramingWindow& win, int from) {
    for (int i = from + 1; i < win.count; ++i) {
        if (separated(win, i)) return i;
    }
    return win.count;
}

bool any_bad(const FramingWindow& win, int from, int to) {
    for (int i = from; i < to; ++i) {
        if (win.bytes[i].bad) return true;
    }
    return false;
}

// A run held this long, or one that fills the reader's bytes (a flood), is
// counted off.
bool held_too_long(const FramingWindow& win, int first) {
    return win.full || win.nowUs - win.bytes[first].atUs > kLongestHoldUs;
}

Plan deliver_or_drop(const FramingWindow& win, int from, int w) {
    return {any_bad(win, from, from + w) ? Plan::kDrop : Plan::kDeliver, w, kNever};
}

Plan wait_for_silence(const FramingWindow& win) {
    const int64_t last = win.bytes[win.count - 1].atUs;
    return {Plan::kWait, 0, win.splitUs == kNever ? kNever : last + win.splitUs + 1};
}

// The byte at `from` came where a record is due: a whole number of
// intervals after the last record's first byte, give or take one silence
// that ends a run (at most a quarter of an interval): either first byte can
// have waited a packet spacing on the way, not more. The last record is the
// one handed out last or, while the stream is watched, the one before
// `from`.
bool on_the_beat(const FramingWindow& win, int from, int w) {
    const int64_t intervalUs = win.intervalUs;
    const int64_t lastUs = from >= w ? win.bytes[from - w].atUs : win.lastRecordAtUs;
    if (lastUs == LinkState::kUnknownUs || intervalUs <= 0) return false;
    const int64_t since = win.bytes[from].atUs - lastUs;
    if (since <= 0) return false;
    const int64_t off = since % intervalUs;
    const int64_t distance = std::min(off, intervalUs - off);
    return distance <= std::min(intervalUs / 4, win.splitUs);
}

// A run of several records seen together (a host that looked late) holds
// the silence between them: each record's first byte can have come an
// interval's silence after the byte before it. One that cannot is junk that
// happens to make whole records. And each record's bytes came as close
// together as the line sends them.
bool records_apart(const FramingWindow& win, int from, int end, int w) {
    const ScanByte* b = win.bytes;
    const int64_t c = win.line.characterUs;
    const int64_t silenceUs = win.intervalUs - w * c - win.splitUs;
    // On a prompt line a record's bytes come within about a character of
    // their times on the line; behind an adapter within one packet spacing.
    const int64_t slackUs = win.line.prompt ? c + win.line.schedulerSlackUs : win.splitUs;
    const int64_t spanUs = (w - 1) * c + slackUs;
    for (int i = from; i < end; i += w) {
        const int last = i + w - 1;
        if (b[last].missingUs != LinkState::kUnknownUs && b[last].missingUs - b[i].atUs > spanUs) {
            // Unless a sender held up on the way spread one record out on a
            // prompt line: alone in its run, begun where one is due, no more
            // spread than the parts of a split one.
            const bool heldUp =
                win.line.prompt && end - from == w && on_the_beat(win, from, w) &&
                b[last].missingUs - b[i].atUs < (w - 1) * c + kLongestSplitFactor * win.splitUs;
            if (!heldUp) return false;
        }
        if (i == from || b[i - 1].missingUs == LinkState::kUnknownUs) continue;
        if (b[i].atUs - b[i - 1].missingUs < silenceUs) return false;
    }
    return true;
}

// How far apart the runs of one record may be, by the rule's measure: since
// its first part's last byte was last seen missing (unknown: too far), or
// all the silences between the runs from `from` up to `next` together.
int64_t joining_gap(const FramingWindow& win, const JoinRule& rule, int from, int end, int next) {
    const ScanByte* b = win.bytes;
    if (rule.gap == JoinRule::Gap::kSinceFirstPartWasMissing) {
        if (b[end - 1].missingUs == LinkState::kUnknownUs) return kNever;
        return b[end].atUs - b[end - 1].missingUs;
    }
    int64_t total = 0;
    for (int i = from + 1; i < next; ++i) {
        if (separated(win, i)) total += b[i].atUs - b[i - 1].atUs;
    }
    return total;
}

// The run from `from` to `end0` is shorter than a record that began where
// one is due: the runs right after it may make it whole.
Plan plan_joined(const FramingWindow& win, const JoinRule& rule, int from, int end0, int w) {
    const int n = win.count;
    const int len0 = end0 - from;
    const Plan drop{Plan::kDrop, len0, kNever};
    int end = end0;
    for (int runs = 1; end - from < w; ++runs) {
        if (runs >= rule.mostRuns) return drop;
        if (end == n) return {Plan::kWait, 0, kNever};
        const int next = run_end(win, end);
        if (joining_gap(win, rule, from, end, next) >= kLongestSplitFactor * win.splitUs) {
            return drop;
        }
        if (next == n && !silent_after(win, n - 1)) {
            if (held_too_long(win, end)) return drop;
            return wait_for_silence(win);
        }
        end = next;
    }
    if (end - from == w && !any_bad(win, from, end)) return {Plan::kDeliver, w, kNever};
    return drop;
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

bool delivery_starts_at(const FramingWindow& win, uint64_t index) {
    for (int i = 0; i < win.deliveryStartCount; ++i) {
        if (win.deliveryStarts[i] == index) return true;
    }
    return false;
}

int starts_at_shift(const FramingWindow& win, const LinkState::Realignment& count, int shift) {
    int n = 0;
    for (int i = 0; i < count.countedStartCount; ++i) {
        if (delivery_starts_at(win, count.countedStarts[i] + static_cast<uint64_t>(shift))) ++n;
    }
    return n;
}

// Follows the stretches where packets begin inside the counted records. A
// record no packet begins in (one of several in a packet, or two packets
// the host took in one look) tells nothing either way.
void follow_offset_stretches(const FramingWindow& win, LinkState::Realignment& s, uint64_t index,
                             int w) {
    bool inside = false;
    for (int k = 1; k < w && !inside; ++k) inside = delivery_starts_at(win, index + uint64_t(k));
    const bool atStart = !inside && delivery_starts_at(win, index);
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

// A stretch of packets beginning inside the records that no pass of the
// timer explains.
bool outlasts_every_pass(const LinkState::Realignment& s) {
    return s.longestOffsetStretch > 0 && s.inOffsetStretch &&
           s.offsetStretchRecords >= 2 * s.longestOffsetStretch + 2;
}

// Bytes the count is off by, or 0.
int count_shift(const FramingWindow& win, LinkState::Realignment& s, int w) {
    if (s.countedStartCount < LinkState::Realignment::kCountedStarts) return 0;
    const int right = starts_at_shift(win, s, 0);
    if (right >= kPacketsFollow) s.packetsFollowRecords = true;
    if (!s.packetsFollowRecords || right > kPacketsStray || !outlasts_every_pass(s)) return 0;
    for (int shift = 1; shift < w; ++shift) {
        if (starts_at_shift(win, s, shift) >= kPacketsFollow) return shift;
    }
    return 0;
}

}  // namespace

int64_t split_us(const LineView& line, double intervalUs, int recordBytes) {
    // Behind an adapter two bytes of one record can be as far apart as two
    // of its deliveries in a row: one timer period, or for packets that go
    // when the buffer is full a number of records that varies with where
    // the record falls. Twice the shortest spacing seen covers that, and
    // deliveries that a busy host or bus delays by up to a third of a
    // period: one delivery late brings the next one closer.
    const int64_t c = line.characterUs;
    if (line.prompt) return line.quietGapUs;
    const int64_t spacing = line.spacingUs;
    if (spacing == kNever || spacing > kNever / 4) return kNever;
    int64_t split = c + 2 * spacing + line.schedulerSlackUs;
    // A delivery that carried several records held its first one for as
    // many intervals: an adapter that sends only full packets holds bytes
    // that long, whatever a shorter packet now and then says of its spacing.
    const uint32_t records = line.largestBunch / static_cast<uint32_t>(recordBytes);
    if (records >= 2) {
        const double heldUs = static_cast<double>(records) * intervalUs;
        if (heldUs * 1.25 > static_cast<double>(split)) {
            split = heldUs < 1.0e12
                        ? c + static_cast<int64_t>(heldUs * 1.25) + line.schedulerSlackUs
                        : kNever;
        }
    }
    return split;
}

bool silences_tell(const LineView& line, double intervalUs, int recordBytes, int64_t splitUs) {
    if (splitUs == kNever) return false;
    const double between = intervalUs - static_cast<double>(recordBytes * line.characterUs);
    return between > static_cast<double>(splitUs + line.characterUs) && between < 4.0e12;
}

bool framed_by_silences(const LineView& line, double intervalUs, int recordBytes, int64_t splitUs) {
    return silences_tell(line, intervalUs, recordBytes, splitUs) &&
           (line.prompt || static_cast<double>(splitUs) <= intervalUs / 2);
}

namespace {

// The run's bytes came one by one, at least two records of them: records
// back to back (an instrument that sends faster than its interval).
bool came_back_to_back(const FramingWindow& win, int from, int end, int w) {
    if (end - from < 2 * w) return false;
    for (int i = from + 1; i < end; ++i) {
        const LinkState::ScanByte& b = win.bytes[i];
        if (b.missingUs == LinkState::kUnknownUs || b.missingUs < win.bytes[i - 1].atUs) {
            return false;
        }
    }
    return true;
}

// A silence of half an interval or more before the byte at `from`: on
// their interval, records begin after such a silence.
bool long_silence_before(const FramingWindow& win, int from) {
    const int64_t beforeUs = from > 0 ? win.bytes[from - 1].atUs : win.lastTakenAtUs;
    if (beforeUs == LinkState::kUnknownUs) return true;
    return win.bytes[from].atUs - beforeUs >= win.intervalUs / 2;
}

// countPhase: where the count of the stream's bytes puts the byte at
// `from` in a record, where the count holds (0 otherwise).
Plan plan_run(const FramingWindow& win, int from, int w, int end0, bool isolated, int countPhase) {
    const int n = win.count;
    const bool closed0 = end0 < n || silent_after(win, n - 1);
    const int len0 = end0 - from;
    if (!closed0) {
        if (len0 >= w && held_too_long(win, from)) {
            // Counted off a run that has not ended: from where the count
            // says a record begins.
            Plan counted = countPhase != 0 ? Plan{Plan::kDrop, w - countPhase, kNever}
                                           : deliver_or_drop(win, from, w);
            counted.pace = Plan::Pace::kBackToBack;
            return counted;
        }
        return wait_for_silence(win);
    }
    const Plan::Pace pace =
        came_back_to_back(win, from, end0, w) ? Plan::Pace::kBackToBack : Plan::Pace::kKeep;
    if (win.backToBack && len0 > w) {
        // Records back to back, held up on the way: counted on, as while
        // the run went on. (A first such run proves nothing yet: it may be
        // junk that happens to make whole records.)
        Plan counted = deliver_or_drop(win, from, w);
        counted.pace = Plan::Pace::kBackToBack;
        return counted;
    }
    Plan plan{Plan::kDrop, len0, kNever};
    plan.pace = pace;
    if (any_bad(win, from, end0)) return plan;
    if (len0 % w == 0) {
        if (records_apart(win, from, end0, w)) plan = {Plan::kDeliver, w, kNever};
        // A record alone between its silences: records come on their
        // interval.
        plan.pace = isolated && plan.kind == Plan::kDeliver ? Plan::Pace::kApart : pace;
        return plan;
    }
    // Not whole records: one record that delays on the way split into this
    // run and the runs right after it, which then make it whole, soon after
    // it began where a record is due; anything else is dropped.
    if (len0 > w || !on_the_beat(win, from, w)) return plan;
    plan = plan_joined(win, win.line.prompt ? JoinRule::prompt_line() : JoinRule::behind_adapter(),
                       from, end0, w);
    plan.pace = pace;
    return plan;
}

}  // namespace

Plan plan_framed(const FramingWindow& win, int from, int w) {
    const int end0 = run_end(win, from);
    const bool longSilence = long_silence_before(win, from);
    const bool closed = end0 < win.count || silent_after(win, win.count - 1);
    const bool isolated = longSilence && closed && end0 - from == w;
    // Where the count of the stream's bytes since one that began a record
    // puts this one in a record (the records watched before that one count
    // back to it).
    const int64_t since = static_cast<int64_t>(win.bytes[from].index - win.anchorIndex);
    const int phase = win.anchored ? static_cast<int>((since % w + w) % w) : 0;
    if (win.backToBack && !isolated && phase != 0) {
        // Records back to back have no silence of their own: one among them
        // is a hold-up on the way, which may fall inside a record. Where a
        // record begins is then told by the count, until a record stands
        // alone between two silences again: records on their interval.
        return {Plan::kDrop, std::min(w - phase, end0 - from), kNever};
    }
    // A run that follows the bytes before it closely continues their count.
    Plan plan = plan_run(win, from, w, end0, isolated, longSilence ? 0 : phase);
    plan.anchorHere = !win.anchored;
    return plan;
}

Plan plan_counted(const FramingWindow& win, LinkState::Realignment& count, int from, int w) {
    const int n = win.count;
    const int end0 = run_end(win, from);
    const int len0 = end0 - from;
    if (len0 >= w) {
        const int shift = count_shift(win, count, w);
        if (shift > 0) {
            forget_counted_starts(count);
            return {Plan::kDrop, shift, kNever};
        }
        return deliver_or_drop(win, from, w);
    }
    const bool closed0 = end0 < n || silent_after(win, n - 1);
    if (closed0) return {Plan::kDrop, len0, kNever};
    return wait_for_silence(win);
}

void note_counted_start(const FramingWindow& win, LinkState::Realignment& s, uint64_t index,
                        int w) {
    if (index < s.countedUpTo) return;
    s.countedUpTo = index + 1;
    s.countedStarts[s.countedStartNext] = index;
    s.countedStartNext = (s.countedStartNext + 1) % LinkState::Realignment::kCountedStarts;
    if (s.countedStartCount < LinkState::Realignment::kCountedStarts) ++s.countedStartCount;
    follow_offset_stretches(win, s, index, w);
}

void forget_counted_starts(LinkState::Realignment& s) {
    s.countedStartCount = 0;
    s.countedStartNext = 0;
    s.recordsAtPacketStarts = 0;
    s.inOffsetStretch = false;
    s.offsetStretchMeasured = false;
    s.offsetStretchRecords = 0;
    s.offsetStretchTrailingStarts = 0;
}

}  // namespace q417
