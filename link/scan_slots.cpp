// Where each scan record lies in time: its slot, the number of scan
// intervals from the start to when the instrument sent it.
//
// The instrument sends record k (from 0) one interval after the start, then
// every interval, on its own timer: k + 1 periods after the start's echo,
// and its oscillator may run up to half a percent off the host's clock. A
// record that the reader dropped (a stray byte in it, a line error, a record
// cut short) must leave a gap, so the next one is placed by what tells:
// - the byte counts: the bytes between two records handed out, none of
//   them dropped, mean the next slot; dropped bytes mean at least as many
//   whole records as they could have made;
// - the time its last byte reached the port, against the instrument's
//   timer as the earlier records show it: each record's bytes came off the
//   line at the latest when the port was seen to hold them, so the timer
//   runs along the underside of those times, a line that the lower convex
//   hull of (slot, time) gives, period and phase, for hours on end.
// After dropped bytes the timing places the record, and the count chooses
// among the slots it leaves. With nothing dropped the count holds: a sender
// that held one record up on its way does not move the records after it.
// Only where the timing leaves a single other slot for several records in a
// row (or right after a reading whose timing fitted no slot) does it win:
// records went by that left no bytes, or a reading made of a stray byte and
// a record's bytes ran the count ahead, and a slot then repeats rather than
// run back. Where the delivery hides the records' times (an adapter that
// bunches them at short intervals) the count is all there is.
#include <algorithm>
#include <cmath>

#include "link_internal.h"

namespace q417 {

namespace {

using Point = LinkState::SlotKeeping::Point;

// How far the instrument's timer may run from its programmed period before
// the records have shown it: a ceramic resonator is within half a percent.
constexpr double kPriorPeriodError = 0.006;
constexpr double kLargestPeriodError = 0.01;
// The hull gives the period once it spans this many slots.
constexpr int64_t kSpanForPeriod = 8;
// Records in a row that the timing places elsewhere than the byte count,
// with nothing dropped, before the timing is believed: one record a sender
// held up on its way is not enough.
constexpr int kTimingOutvotesCount = 3;
// Records in a row whose timing fits no slot: the line itself is off (it
// was drawn through a reading the instrument never sent then), and is
// drawn afresh from the count.
constexpr int kMisfitsToRedraw = 4;

struct Timer {
    double baseUs;    // when slot 0's last byte came off the line, as the hull has it
    double periodUs;  // the instrument's interval
    double aboveUs;   // how far above the true times the line may run
    double error;     // relative error of the period
    double anchor;    // the slot the line is surest at
    double anchorUs;  // how far the line may be off there
};

// How long after it came off the line a byte may have reached the port:
// on a prompt line a character and a scheduler's delay; behind an adapter
// its packets' spacing, and the intervals its largest packets held their
// first records for; without a measure of the spacing, any time.
double delivery_delay_us(double periodUs, int recordBytes) {
    if (delivery_prompt()) return static_cast<double>(character_us() + kSchedulerSlackUs);
    const int64_t spacing = delivery_spacing_us();
    if (spacing == INT64_MAX) return 1.0e15;
    const uint32_t records =
        delivery_largest_bunch() / static_cast<uint32_t>(recordBytes > 0 ? recordBytes : 1);
    const double held = records > 1 ? static_cast<double>(records - 1) * periodUs : 0.0;
    return static_cast<double>(spacing) + held + kSchedulerSlackUs;
}

Timer timer(const LinkState::SlotKeeping& k) {
    const double programmed = k.programmedUs;
    const double c = static_cast<double>(character_us());
    const Point* h = k.hull;
    const int n = k.hullCount;
    if (n == 0) {
        // Record 0's last byte leaves a period and the rest of the record
        // after the echo.
        const double base = static_cast<double>(k.startHiUs) + programmed +
                            static_cast<double>(k.recordBytes - 1) * c;
        const double echoSpread = static_cast<double>(k.startHiUs - k.startLoUs);
        return {base,
                programmed,
                echoSpread + delivery_delay_us(programmed, k.recordBytes) + 2.0 * c,
                kPriorPeriodError,
                -1.0,
                0.0};
    }
    const int64_t span = h[n - 1].slot - h[0].slot;
    // Each point lies within a delivery's delay above the true time; over
    // the span that bounds the hull's slope. Until that bound is tighter
    // than what the oscillator may be off by, the programmed period serves.
    const double delay = delivery_delay_us(programmed, k.recordBytes);
    const double jitter = 2.0 * delay + 2.0 * kSchedulerSlackUs;
    const double above = delay + kSchedulerSlackUs + c;
    const double hullError =
        span > 0 ? jitter / (static_cast<double>(span) * programmed) : kPriorPeriodError;
    if (span < kSpanForPeriod || hullError >= kPriorPeriodError) {
        // The programmed period, through the lowest point.
        double base = static_cast<double>(h[0].atUs) - static_cast<double>(h[0].slot) * programmed;
        double anchor = static_cast<double>(h[0].slot);
        for (int i = 1; i < n; ++i) {
            const double b =
                static_cast<double>(h[i].atUs) - static_cast<double>(h[i].slot) * programmed;
            if (b < base) {
                base = b;
                anchor = static_cast<double>(h[i].slot);
            }
        }
        return {base, programmed, above, kPriorPeriodError, anchor, 0.0};
    }
    // The edge under the middle of the records seen: the line that lies
    // closest to all of them from below.
    const double middle = 0.5 * static_cast<double>(h[0].slot + h[n - 1].slot);
    int i = 0;
    while (i + 2 < n && static_cast<double>(h[i + 1].slot) <= middle) ++i;
    double period = static_cast<double>(h[i + 1].atUs - h[i].atUs) /
                    static_cast<double>(h[i + 1].slot - h[i].slot);
    const double lowest = programmed * (1.0 - kLargestPeriodError);
    const double highest = programmed * (1.0 + kLargestPeriodError);
    period = period < lowest ? lowest : (period > highest ? highest : period);
    const double base = static_cast<double>(h[i].atUs) - static_cast<double>(h[i].slot) * period;
    // Near the newest records the line is as sure as it lies close to the
    // newest point under it; the period's error counts from there.
    const double newest = static_cast<double>(h[n - 1].slot);
    const double gap = static_cast<double>(h[n - 1].atUs) - (base + newest * period);
    return {base, period, above, hullError, newest, gap};
}

void add_to_hull(LinkState::SlotKeeping& k, Point p) {
    Point* h = k.hull;
    int& n = k.hullCount;
    if (n > 0 && p.slot <= h[n - 1].slot) return;
    // Drops the last vertex while it lies on or above the line from the one
    // before it to the new point.
    while (n >= 2) {
        const double ax = static_cast<double>(h[n - 1].slot - h[n - 2].slot);
        const double ay = static_cast<double>(h[n - 1].atUs - h[n - 2].atUs);
        const double bx = static_cast<double>(p.slot - h[n - 2].slot);
        const double by = static_cast<double>(p.atUs - h[n - 2].atUs);
        if (ax * by - ay * bx > 0.0) break;
        --n;
    }
    if (n == LinkState::SlotKeeping::kHull) {
        for (int i = 1; i < n; ++i) h[i - 1] = h[i];
        --n;
    }
    h[n++] = p;
}

}  // namespace

void slots_reset() {
    state.slots = LinkState::SlotKeeping{};
}

void slots_start(const DeviceParams& r, int32_t scanWords, const ByteTiming& echo,
                 uint64_t nextIndex) {
    LinkState::SlotKeeping& k = state.slots;
    k = LinkState::SlotKeeping{};
    const double us = r.scanInterval * 1e6;
    if (!(us >= 1.0) || !(us < 1.0e12)) return;  // no interval to count by
    k.started = true;
    k.recordBytes = scanWords;
    k.programmedUs = us;
    k.startHiUs = echo.atUs;
    k.startLoUs = echo.missingUs != LinkState::kUnknownUs
                      ? echo.missingUs - static_cast<int64_t>(delivery_delay_us(us, scanWords))
                      : echo.atUs - static_cast<int64_t>(us);
    k.nextIndex = nextIndex;
}

void slots_record(uint64_t firstIndex, int32_t bytes, const ByteTiming& last) {
    LinkState::SlotKeeping& k = state.slots;
    if (!k.started) return;
    const int w = bytes > 0 ? bytes : 1;
    // What the byte counts say: bytes dropped since the last record made at
    // most this many records.
    const bool countKnown = firstIndex >= k.nextIndex;
    const uint64_t dropped = countKnown ? firstIndex - k.nextIndex : 0;
    const bool nothingDropped = countKnown && dropped == 0;
    const int64_t byCount = k.slot + 1 + static_cast<int64_t>(dropped / static_cast<uint64_t>(w));

    // What the timing says: the slots whose time lies between when the last
    // byte was still missing and when it was there.
    const Timer t = timer(k);
    const double delay = delivery_delay_us(t.periodUs, w);
    const double hi = static_cast<double>(last.atUs);
    // It reached the port after it was last seen missing, and at most a
    // wake's latency before a wait woke for it.
    double lo =
        last.missingUs != LinkState::kUnknownUs ? static_cast<double>(last.missingUs) : -1.0e18;
    if (last.wokeUs != LinkState::kUnknownUs) {
        lo = std::fmax(lo, static_cast<double>(last.wokeUs - kWakeLatencyUs));
    }
    const double guess = (hi - t.baseUs) / t.periodUs;
    const double margin =
        std::fabs(guess - t.anchor) * t.periodUs * t.error + t.anchorUs + kSchedulerSlackUs;
    const double from = std::ceil((lo - delay - margin - t.baseUs) / t.periodUs);
    const double to = std::floor((hi + t.aboveUs + margin - t.baseUs) / t.periodUs);
    const double counted = static_cast<double>(byCount);

    const bool fits = from <= to && to < 9.0e15;  // some slot's time fits
    const bool told = fits && from == to;         // exactly one does
    int64_t slot = byCount;
    if (!nothingDropped && fits) {
        // Bytes were dropped: the timing places the record, and the count
        // chooses where it leaves a choice.
        const double next = static_cast<double>(k.slot + 1);
        const double low = std::fmax(from, next);
        const double high = std::fmax(to, next);
        slot = static_cast<int64_t>(std::fmin(std::fmax(counted, low), high));
        k.laterInARow = k.earlierInARow = 0;
    } else if (told && to != counted) {
        // Nothing dropped, yet the timing leaves one slot, and another: the
        // count holds until it does so for several records in a row, the
        // same way, or right after a reading whose timing fitted no slot.
        // Then records went by that left no bytes behind, or the count ran
        // ahead of the records (a reading made of a stray byte and a
        // record's bytes); a slot then repeats rather than run back.
        int& run = to > counted ? k.laterInARow : k.earlierInARow;
        (to > counted ? k.earlierInARow : k.laterInARow) = 0;
        if (++run >= kTimingOutvotesCount || k.afterMisfit) {
            slot = std::max<int64_t>(k.slot, static_cast<int64_t>(std::fmax(to, 0.0)));
            run = 0;
        }
    } else if (told) {
        k.laterInARow = k.earlierInARow = 0;
    }
    if (slot > k.slot + 1) k.lost += slot - k.slot - 1;
    k.slot = slot;
    k.returned += 1;
    k.arrivalUs = last.atUs;
    k.nextIndex = firstIndex + static_cast<uint64_t>(w);
    k.afterMisfit = !fits && to < 9.0e15;
    k.misfitsInARow = k.afterMisfit ? k.misfitsInARow + 1 : 0;
    if (k.misfitsInARow >= kMisfitsToRedraw) {
        k.hullCount = 0;
        k.misfitsInARow = 0;
        add_to_hull(k, {slot, last.atUs});
        return;
    }
    // The timer's line is drawn through records whose time fits their slot.
    // One below the line by more than its period's error allows is no record
    // the instrument sent then (a reading made of a stray byte and a
    // record's bytes): it would pull the line off its course for good.
    const double slotUs = t.baseUs + static_cast<double>(slot) * t.periodUs;
    const double below =
        k.hullCount == 0 ? t.aboveUs + margin : static_cast<double>(character_us()) + margin;
    const bool onTime = fits && static_cast<double>(slot) >= from &&
                        static_cast<double>(slot) <= to && hi - slotUs >= -below;
    if (onTime) add_to_hull(k, {slot, last.atUs});
}

bool slots_last(int64_t* slot, int64_t* arrivalUs, int64_t* lost) {
    const LinkState::SlotKeeping& k = state.slots;
    if (!k.started || k.slot < 0) return false;
    if (slot != nullptr) *slot = k.slot;
    if (arrivalUs != nullptr) *arrivalUs = k.arrivalUs;
    if (lost != nullptr) *lost = k.lost;
    return true;
}

}  // namespace q417
