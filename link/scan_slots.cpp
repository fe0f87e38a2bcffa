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
// - the time its last byte was seen, against the instrument's timer as the
//   earlier records show it: a least-squares line through (slot, time) of
//   the records whose time fitted their slot, its period and phase followed
//   for hours on end, and how far above and below it the delivery puts
//   records. A reading whose time lies far off every slot (one the line made
//   of a stray byte and a record's bytes) is kept out of the line.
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

using TimerFit = LinkState::SlotKeeping::TimerFit;

// How far the instrument's timer may run from its programmed period before
// the records have shown it: a ceramic resonator is within half a percent.
constexpr double kPriorPeriodError = 0.006;
constexpr double kLargestPeriodError = 0.01;
// Records in a row that the timing places elsewhere than the byte count,
// with nothing dropped, before the timing is believed: one record a sender
// held up on its way is not enough.
constexpr int kTimingOutvotesCount = 3;
// Records in a row whose timing fits no slot as the latest records came:
// the delivery moved (the line takes them in and widens) or, where no slot
// fits them at all, the line itself is off and is drawn afresh.
constexpr int kMisfitsToRedraw = 8;
// Records fitted before their spread about the line is taken for the
// delivery's, and how slowly the spread then forgets a wide one.
constexpr int kSpreadSamples = 16;
constexpr double kSpreadMemory = 512.0;
// Records fitted before the line's slope is its own, and how many of the
// latest ones it rests on: a timer that drifts with temperature is
// followed, one that holds still is known closely.
constexpr int kSlopeSamples = 8;
constexpr double kFitMemory = 8192.0;
// How many records the phase of the latest ones rests on.
constexpr double kPhaseMemory = 32.0;
// How many standard errors of the line a record's time may be off it.
constexpr double kLineErrors = 4.0;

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

// The timer as the records show it: when the slot's record is seen, and how
// far off that a record may be.
struct Timer {
    double baseUs;    // slot 0
    double periodUs;  // the instrument's interval
    double lowUs;     // a record of the slot comes at least this far after (may be < 0)
    double highUs;    // and at most this far, as the records have come lately
    // The same, as far as the delivery could put a record: what its
    // adapter's timer might yet do that the latest records have not shown.
    double widestLowUs;
    double widestHighUs;
    // How far the line itself may be off at slot s.
    double errorAt(double s) const { return fixedUs + slopeUs * std::fabs(s - anchor); }
    double fixedUs;
    double slopeUs;
    double anchor;
};

Timer timer(const LinkState::SlotKeeping& k) {
    const double programmed = k.programmedUs;
    const double c = static_cast<double>(character_us());
    const double slack = static_cast<double>(kSchedulerSlackUs);
    const double delay = delivery_delay_us(programmed, k.recordBytes);
    const TimerFit& f = k.fit;
    if (f.records == 0) {
        // Record 0's last byte leaves a period and the rest of the record
        // after the echo.
        const double base = static_cast<double>(k.startHiUs) + programmed +
                            static_cast<double>(k.recordBytes - 1) * c;
        const double echoSpread = static_cast<double>(k.startHiUs - k.startLoUs);
        const double low = -(echoSpread + 2.0 * c + slack);
        const double high = delay + c + slack;
        return {base, programmed, low, high, low, high, 0.0, programmed * kPriorPeriodError, -1.0};
    }
    // Until the records have shown their own spread, the delivery's worst
    // case either side of their mean.
    double low = -(delay + c + slack);
    double high = delay + c + slack;
    double widestLow = low;
    double widestHigh = high;
    if (f.records >= kSpreadSamples) {
        // A quarter of the spread more either side: the extremes come back
        // only now and then. The delivery may yet move records anywhere
        // within its delay of where they came.
        const double pad = 0.25 * (f.highUs - f.lowUs) + c + slack;
        low = std::fmax(low, f.lowUs - pad);
        high = std::fmin(high, f.highUs + pad);
        widestLow = std::fmin(low, f.highUs - delay - pad);
        widestHigh = std::fmax(high, f.lowUs + delay + pad);
    }
    const double origin = static_cast<double>(f.originUs);
    const double originSlot = static_cast<double>(f.originSlot);
    double slope = 0.0;  // the period's difference from the programmed one
    double slopeError = programmed * kPriorPeriodError;
    double fixed = slack;
    if (f.records >= kSlopeSamples && f.sxx > 0.0) {
        const double fitted = f.sxy / f.sxx;
        const double dof = f.weight > 2.5 ? f.weight - 2.0 : 0.5;
        const double variance = std::fmax(f.syy - fitted * f.sxy, 0.0) / dof;
        const double error = kLineErrors * std::sqrt(variance / f.sxx);
        if (error < slopeError) {
            slope = std::clamp(fitted, -programmed * kLargestPeriodError,
                               programmed * kLargestPeriodError);
            slopeError = error;
            fixed += kLineErrors * std::sqrt(variance / f.weight);
        }
    }
    // y = meanY + slope (x - meanX), with x the slot from the origin, and
    // where the latest records came against it.
    const double base = origin - originSlot * programmed + f.meanY - slope * f.meanX -
                        slope * originSlot + f.phaseUs;
    return {base,       programmed + slope,  low, high, widestLow, widestHigh, fixed,
            slopeError, originSlot + f.meanX};
}

void fit_record(LinkState::SlotKeeping& k, int64_t slot, double atUs, double residual) {
    TimerFit& f = k.fit;
    if (f.records == 0) {
        f = TimerFit{};
        f.originSlot = slot;
        f.originUs = static_cast<int64_t>(atUs);
    }
    const double x = static_cast<double>(slot - f.originSlot);
    const double y = atUs - static_cast<double>(f.originUs) - x * k.programmedUs;
    const double keep = 1.0 - 1.0 / kFitMemory;
    f.weight = f.weight * keep + 1.0;
    const double dx = x - f.meanX;
    const double dy = y - f.meanY;
    f.meanX += dx / f.weight;
    f.meanY += dy / f.weight;
    f.sxx = f.sxx * keep + dx * (x - f.meanX);
    f.sxy = f.sxy * keep + dx * (y - f.meanY);
    f.syy = f.syy * keep + dy * (y - f.meanY);
    // The residual is against the line at the phase of the records before:
    // the phase follows it, and the spread is taken about the phase.
    f.phaseUs += residual / kPhaseMemory;
    if (f.records < kSpreadSamples) {
        f.lowUs = f.records == 0 ? residual : std::fmin(f.lowUs, residual);
        f.highUs = f.records == 0 ? residual : std::fmax(f.highUs, residual);
    } else {
        f.lowUs = residual < f.lowUs ? residual : f.lowUs + (residual - f.lowUs) / kSpreadMemory;
        f.highUs =
            residual > f.highUs ? residual : f.highUs - (f.highUs - residual) / kSpreadMemory;
    }
    ++f.records;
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
    const double counted = static_cast<double>(byCount);

    // What the timing says: the slots whose time fits when the last byte
    // reached the port, after it was last seen missing (or a wake's latency
    // before a wait woke for it) and by when it was seen.
    const Timer t = timer(k);
    const double hi = static_cast<double>(last.atUs);
    double lo =
        last.missingUs != LinkState::kUnknownUs ? static_cast<double>(last.missingUs) : -1.0e18;
    if (last.wokeUs != LinkState::kUnknownUs) {
        lo = std::fmax(lo, static_cast<double>(last.wokeUs - kWakeLatencyUs));
    }
    const double guess = (hi - t.baseUs) / t.periodUs;
    const double error = t.errorAt(guess);
    // The slots whose time fits, as the latest records have come, and as
    // far as the delivery could put them.
    const auto first_fit = [&](double high) {
        return std::ceil((lo - high - error - t.baseUs) / t.periodUs);
    };
    const auto last_fit = [&](double low) {
        return std::floor((hi - low + error - t.baseUs) / t.periodUs);
    };
    const double from = first_fit(t.highUs);
    const double to = last_fit(t.lowUs);
    const bool fits = from <= to && to < 9.0e15;
    const double widestFrom = first_fit(t.widestHighUs);
    const double widestTo = last_fit(t.widestLowUs);
    const bool fitsAtAll = widestFrom <= widestTo && widestTo < 9.0e15;
    // Against the count of a stretch with nothing dropped only a timing
    // that no delivery could move to another slot counts.
    const bool told = nothingDropped ? fitsAtAll && widestFrom == widestTo : fits && from == to;
    const double toldSlot = nothingDropped ? widestTo : to;

    int64_t slot = byCount;
    const double next = static_cast<double>(k.slot + 1);
    if (told && toldSlot < std::fmin(counted, next)) {
        // The timing puts it at or before the last slot: the count ran ahead
        // of the records (a reading made of a stray byte and a record's
        // bytes took a record's slot). Once it says so for several records
        // in a row, or right after a reading whose timing fitted no slot,
        // the last slot repeats rather than the count run on.
        k.laterInARow = 0;
        if (++k.earlierInARow >= kTimingOutvotesCount || k.afterMisfit) {
            slot = k.slot;
            k.earlierInARow = 0;
        } else if (!nothingDropped) {
            slot = k.slot + 1;
        }
    } else if (!nothingDropped && fits) {
        // Bytes were dropped: the timing places the record, and the count
        // chooses where it leaves a choice.
        const double low = std::fmax(from, next);
        const double high = std::fmax(to, next);
        slot = static_cast<int64_t>(std::fmin(std::fmax(counted, low), high));
        k.laterInARow = k.earlierInARow = 0;
    } else if (told && toldSlot > counted) {
        // Nothing dropped, yet the timing puts it later: records went by
        // that left no bytes behind, once several records in a row agree.
        k.earlierInARow = 0;
        if (++k.laterInARow >= kTimingOutvotesCount || k.afterMisfit) {
            slot = static_cast<int64_t>(toldSlot);
            k.laterInARow = 0;
        }
    } else if (told) {
        k.laterInARow = k.earlierInARow = 0;
    }
    if (slot < 0) slot = 0;
    if (slot > k.slot + 1) k.lost += slot - k.slot - 1;
    k.slot = slot;
    k.returned += 1;
    k.arrivalUs = last.atUs;
    k.nextIndex = firstIndex + static_cast<uint64_t>(w);
    k.afterMisfit = !fits && to < 9.0e15;
    k.misfitsInARow = k.afterMisfit ? k.misfitsInARow + 1 : 0;

    // The line is drawn through the records whose time fits their slot, each
    // at the middle of when it may have come; one seen only long after it
    // may have come (a host that looked late) tells too little to draw by.
    if (hi - lo > t.periodUs) return;
    const double seenUs = 0.5 * (lo + hi);
    const double residual = seenUs - (t.baseUs + static_cast<double>(slot) * t.periodUs);
    if (k.misfitsInARow >= kMisfitsToRedraw) {
        // Records in a row have come outside where the latest ones did. Where
        // the delivery could have put them there (its timer's phase moved
        // through the records), the line takes them in and widens; where it
        // could not, the line is off and is drawn afresh from the count.
        k.misfitsInARow = 0;
        if (fitsAtAll && static_cast<double>(slot) >= widestFrom &&
            static_cast<double>(slot) <= widestTo) {
            fit_record(k, slot, seenUs, residual);
        } else {
            k.fit.records = 0;
            fit_record(k, slot, seenUs, 0.0);
        }
        return;
    }
    if (fits && static_cast<double>(slot) >= from && static_cast<double>(slot) <= to) {
        fit_record(k, slot, seenUs, k.fit.records > 0 ? residual : 0.0);
    }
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
