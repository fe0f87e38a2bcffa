// The scan reader: takes the stream's bytes from the port with when each
// came, and hands out the records that the framing (scan_framing.h) finds
// in them, waiting where a silence can still be proven.
#include <algorithm>

#include "link_internal.h"
#include "scan_framing.h"

namespace q417 {

namespace {

constexpr int64_t kNever = kFramingNever;
// Packets are measured by looking often only while they come this close
// together.
constexpr int64_t kLearnWhileArrivingUs = 50000;
// Records further apart than this are no longer followed by frequent looks:
// seconds of them would cost more wake-ups than the spacing they measure.
constexpr int64_t kLearnIntervalsUpToUs = 10000000;

// The programmed interval in microseconds. The caller owns the field, so
// it can hold anything: a negative or NaN value counts as none, a huge one
// is held where the arithmetic on it stays in range (about eleven days).
int64_t interval_us(const DeviceParams& r) {
    const double us = r.scanInterval * 1e6;
    if (!(us > 0.0)) return 0;
    return us < 1.0e12 ? static_cast<int64_t>(us) : int64_t{1000000000000};
}

LineView line_view() {
    LineView v;
    v.characterUs = character_us();
    v.prompt = delivery_prompt();
    v.spacingUs = delivery_spacing_us();
    v.largestBunch = delivery_largest_bunch();
    v.quietGapUs = quiet_gap_us();
    v.schedulerSlackUs = kSchedulerSlackUs;
    return v;
}

// The reader's bytes and what the port showed, for the framing.
FramingWindow window(const DeviceParams& r, int w) {
    const LinkState& s = state;
    FramingWindow win;
    win.bytes = s.scanBytes;
    win.count = s.scanByteCount;
    win.full = s.scanByteCount == LinkState::kScanBytes;
    win.nowUs = monotonic_us();
    win.queueEmpty = s.portStat.cbInQue == 0;
    win.quietSinceUs = quiet_since_us();
    win.intervalUs = interval_us(r);
    win.lastRecordAtUs = s.lastRecordAtUs;
    win.line = line_view();
    win.splitUs = split_us(win.line, r.scanInterval * 1e6, w);
    win.deliveryStarts = s.deliveryStarts;
    win.deliveryStartCount = s.deliveryStartCount;
    win.anchored = s.realignment.anchored;
    win.anchorIndex = s.realignment.anchorIndex;
    win.backToBack = s.realignment.backToBack;
    win.lastTakenAtUs = s.realignment.lastTakenAtUs;
    return win;
}

const LinkState::ScanByte& at(int i) {
    return state.scanBytes[i];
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

// Where records begin, by the count, after the plan for the bytes from
// `from` on.
void follow_count(const Plan& plan, int from) {
    LinkState::Realignment& count = state.realignment;
    if (plan.anchorHere || plan.kind == Plan::kDeliver) {
        count.anchored = true;
        count.anchorIndex = at(from).index;
    }
    if (plan.pace != Plan::Pace::kKeep) count.backToBack = plan.pace == Plan::Pace::kBackToBack;
    count.lastTakenAtUs = at(from + plan.count - 1).atUs;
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
// be proven, keeping whole records for later), until the deadline or, with
// untilRecords, until it holds that many whole records.
int read_or_watch(const DeviceParams& r, int32_t scanWords, const Deadline& deadline,
                  uint8_t* record, int32_t* received, RecordPlace* place, int untilRecords) {
    const int w = scanWords;
    int from = 0;  // watching: the bytes before this are whole records
    for (;;) {
        const bool portOk = take_in();
        if (!portOk || current_port_gone()) {
            state.scanByteCount = 0;  // the stream went with the port
            break;
        }
        const FramingWindow win = window(r, w);
        const int64_t splitUs = win.splitUs;
        const bool framed = framed_by_silences(win.line, r.scanInterval * 1e6, w, splitUs);
        Plan plan;
        if (state.scanByteCount > from) {
            plan =
                framed ? plan_framed(win, from, w) : plan_counted(win, state.realignment, from, w);
        } else if (!framed && splitUs != kNever && (from > 0 || state.haveConsumed)) {
            // A look once the silence after the last record can be proven,
            // so that the next run's start is known.
            const int64_t lastUs = from > 0 ? at(from - 1).atUs : state.consumedAtUs;
            plan.wakeUs = lastUs + splitUs + 1;
            if (plan.wakeUs <= quiet_since_us()) plan.wakeUs = kNever;
        }
        if (plan.kind != Plan::kWait && plan.count > 0) follow_count(plan, from);
        if (plan.kind == Plan::kDeliver) {
            if (!framed) note_counted_start(win, state.realignment, at(from).index, w);
            if (record == nullptr) {
                from += plan.count;
                if (untilRecords > 0 && from >= untilRecords * w) return 0;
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
    state.realignment = LinkState::Realignment{};
    delivery_new_stream();
}

bool scan_framed_by_silences(const DeviceParams& r, int32_t scanWords) {
    const LineView line = line_view();
    const double intervalUs = r.scanInterval * 1e6;
    return framed_by_silences(line, intervalUs, scanWords, split_us(line, intervalUs, scanWords));
}

int scan_bytes_held() {
    return state.scanByteCount;
}

int read_scan_record(const DeviceParams& r, int32_t scanWords, const Deadline& deadline,
                     uint8_t* record, int32_t* received, RecordPlace* place) {
    return read_or_watch(r, scanWords, deadline, record, received, place, 0);
}

void watch_scan(const DeviceParams& r, int32_t scanWords, const Deadline& deadline,
                int untilRecords) {
    int32_t received = 0;
    read_or_watch(r, scanWords, deadline, nullptr, &received, nullptr, untilRecords);
}

}  // namespace q417
