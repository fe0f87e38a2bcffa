// The byte and packet primitives every operation talks to the instrument
// with, and the drains that keep requests and replies in step. Each acts on
// the current port; each wait sleeps in the kernel until the port has
// something or its deadline passes.
#include <algorithm>

#include "link_internal.h"

namespace q417 {

namespace {

constexpr int kSendDeadlineMs = 3000;

PortHandle& current() {
    return state.portHandles[state.curPort];
}

}  // namespace

// In polled mode nothing arrives unasked. While a scan streams, what waits
// in the queue is the scan's data and is left alone.
bool polled_mode() {
    return state.rec != nullptr && state.rec->pollMode != 0;
}

namespace {

// Writes the bytes of one send within its deadline; false when the port
// took them not all in time or has gone. `tries` counts writes that moved
// nothing.
bool write_all(const uint8_t* bytes, unsigned long n, double* tries) {
    const Deadline deadline(kSendDeadlineMs);
    unsigned long sent = 0;
    while (!deadline.expired()) {
        int err = 0;
        const long moved = port_write(current(), bytes + sent, n - sent, &err);
        if (moved > 0) {
            // The rest of a partly taken send follows it, so the instrument
            // never sees a frame's first bytes twice.
            sent += static_cast<unsigned long>(moved);
            if (sent == n) return true;
            continue;
        }
        *tries += 1.0;
        if (current_port_gone()) return false;
        if (moved == 0) {
            port_wait_writable(current(), deadline.wait_ms());
        } else {
            sleep_ms(deadline.wait_ms());  // no port open: nothing will take it
        }
    }
    return false;
}

}  // namespace

bool current_port_gone() {
    return port_gone(current());
}

void forget_arrivals() {
    state.arrivalCount = 0;
    state.bytesRead = 0;
    state.previousQueueEnd = 0;
    state.nothingNewSinceUs = LinkState::kUnknownUs;
    state.dataWakeUs = LinkState::kUnknownUs;
    state.suspectCount = 0;
    state.deliveryStartCount = 0;
    state.deliveryStartNext = 0;
    state.scanByteCount = 0;
    state.haveConsumed = false;
}

ByteTiming arrival_of(uint64_t index) {
    for (int i = 0; i < state.arrivalCount; ++i) {
        if (state.arrivals[i].end > index) {
            return {state.arrivals[i].missingUs, state.arrivals[i].atUs, state.arrivals[i].wokeUs};
        }
    }
    return {LinkState::kUnknownUs, monotonic_us()};
}

ByteTiming last_taken_timing() {
    return {state.lastTakenMissingUs, state.lastTakenAtUs, state.lastTakenWokeUs};
}

int64_t quiet_since_us() {
    return state.nothingNewSinceUs;
}

namespace {

// A status request saw `queued` bytes waiting (the count `ageUs` old):
// those beyond what earlier requests saw have arrived by now.
void note_arrivals(uint32_t queued, int64_t ageUs) {
    LinkState& s = state;
    const uint64_t end = s.bytesRead + queued;
    const uint64_t seen = s.arrivalCount > 0 ? s.arrivals[s.arrivalCount - 1].end : s.bytesRead;
    const int64_t now = monotonic_us();
    if (end < seen) return;
    if (end > seen) {
        if (s.arrivalCount == LinkState::kArrivalMarks) {
            // The two oldest marks become one: its bytes arrived after the
            // older one's missing time and by the newer one's arrival.
            s.arrivals[1].missingUs = s.arrivals[0].missingUs;
            s.arrivals[1].wokeUs = LinkState::kUnknownUs;
            for (int i = 1; i < s.arrivalCount; ++i) s.arrivals[i - 1] = s.arrivals[i];
            --s.arrivalCount;
        }
        const bool woke =
            s.dataWakeUs != LinkState::kUnknownUs && s.dataWakeUs > s.nothingNewSinceUs;
        s.arrivals[s.arrivalCount++] = {end, now, s.nothingNewSinceUs,
                                        woke ? s.dataWakeUs : LinkState::kUnknownUs};
        s.deliveryStarts[s.deliveryStartNext] = seen;
        s.deliveryStartNext = (s.deliveryStartNext + 1) % LinkState::kDeliveryStarts;
        if (s.deliveryStartCount < LinkState::kDeliveryStarts) ++s.deliveryStartCount;
        delivery_observe_arrival(end - seen, now, s.nothingNewSinceUs);
    }
    s.nothingNewSinceUs = now - (ageUs > 0 ? ageUs : 0);
}

// The port reported bytes lost, or line errors it cannot place: whatever
// arrived since the request before (and the byte next to the gap on either
// side) may belong to a reading the instrument never sent.
void note_suspect_stretch(uint64_t queueEnd) {
    LinkState& s = state;
    const uint64_t from = s.previousQueueEnd > 0 ? s.previousQueueEnd - 1 : 0;
    const uint64_t to = queueEnd + 1;
    if (s.suspectCount > 0 && s.suspects[s.suspectCount - 1].to >= from) {
        s.suspects[s.suspectCount - 1].to = to;
        return;
    }
    if (s.suspectCount == LinkState::kSuspects) {
        s.suspects[0].to = s.suspects[1].to;
        for (int i = 2; i < s.suspectCount; ++i) s.suspects[i - 1] = s.suspects[i];
        --s.suspectCount;
    }
    s.suspects[s.suspectCount++] = {from, to};
}

bool is_suspect(uint64_t index) {
    for (int i = 0; i < state.suspectCount; ++i) {
        if (index >= state.suspects[i].from && index < state.suspects[i].to) return true;
    }
    return false;
}

// A byte was taken from the port: marks wholly behind it are done with
// (the one that covers it stays, so its arrival can still be asked), and so
// are stretches that end before it.
void note_byte_read() {
    LinkState& s = state;
    ++s.bytesRead;
    int done = 0;
    while (done < s.arrivalCount && s.arrivals[done].end < s.bytesRead) ++done;
    if (done > 0) {
        for (int i = done; i < s.arrivalCount; ++i) s.arrivals[i - done] = s.arrivals[i];
        s.arrivalCount -= done;
    }
    done = 0;
    while (done < s.suspectCount && s.suspects[done].to < s.bytesRead) ++done;
    if (done > 0) {
        for (int i = done; i < s.suspectCount; ++i) s.suspects[i - done] = s.suspects[i];
        s.suspectCount -= done;
    }
}

}  // namespace

bool poll_port() {
    int err = 0;
    PortStatus status;
    uint32_t mask = 0;
    if (!port_status(current(), &status, &mask, &err)) {
        log_msg("ClearCommError((...) failed. ErrVal: %d \n", err);
        return false;
    }
    state.portStat = status;
    state.portErrors = mask;
    note_arrivals(status.cbInQue, status.inQueueAgeUs);
    const uint64_t queueEnd = state.bytesRead + status.cbInQue;
    const uint32_t placed = port_marks_line_errors(current())
                                ? 0u
                                : uint32_t{kPortErrFrame | kPortErrParity | kPortErrBreak};
    if ((mask & (kPortErrOverrun | kPortErrRxOver | placed)) != 0) note_suspect_stretch(queueEnd);
    state.previousQueueEnd = queueEnd;
    if (mask != 0) log_msg(" COM-err: %X ", mask);
    return true;
}

bool poll_port_afresh() {
    port_look_afresh(current());
    return poll_port();
}

int take_port_byte(uint8_t* byte, ByteTiming* timing, bool* bad, bool look) {
    if (look) poll_port();
    int err = 0;
    const int rc = port_read_byte(current(), byte, &err);
    if (rc < 0) return 2;
    if (rc == 0) return 1;
    const uint64_t index = state.bytesRead;
    const ByteTiming t = arrival_of(index);
    if (timing != nullptr) *timing = t;
    if (bad != nullptr) *bad = rc == 2 || is_suspect(index);
    state.rxChecksum = static_cast<uint8_t>(state.rxChecksum + *byte);
    state.lastTakenMissingUs = t.missingUs;
    state.lastTakenAtUs = t.atUs;
    state.lastTakenWokeUs = t.wokeUs;
    note_byte_read();
    delivery_observe_byte(t);
    return 0;
}

int read_byte_checked(uint8_t* byte, bool* bad) {
    LinkState& s = state;
    // A port that has gone took its queue with it, and so the bytes that
    // had been taken from it for the scan reader.
    if (s.scanByteCount > 0 && current_port_gone()) s.scanByteCount = 0;
    if (s.scanByteCount > 0) {
        // Taken from the port already (and counted in rxChecksum then).
        poll_port();
        *byte = s.scanBytes[0].value;
        if (bad != nullptr) *bad = s.scanBytes[0].bad;
        s.haveConsumed = true;
        s.consumedAtUs = s.scanBytes[0].atUs;
        --s.scanByteCount;
        for (int i = 0; i < s.scanByteCount; ++i) s.scanBytes[i] = s.scanBytes[i + 1];
        return 0;
    }
    return take_port_byte(byte, nullptr, bad, true);
}

int read_byte(uint8_t* byte) {
    return read_byte_checked(byte, nullptr);
}

void wait_readable(const Deadline& deadline) {
    if (current().valid()) {
        if (port_wait_readable(current(), deadline.wait_ms())) state.dataWakeUs = monotonic_us();
    } else {
        sleep_ms(deadline.wait_ms());  // no port open: nothing can arrive
    }
}

bool wait_tx_empty(const Deadline& deadline) {
    if (!poll_port()) return false;
    if (state.portStat.cbOutQue == 0) return true;
    return port_wait_tx_empty(current(), deadline.wait_ms());
}

int wait_char(int32_t count, float milliseconds) {
    const Deadline deadline = Deadline::after(milliseconds);
    log_msg("in wait_char(...), milliseconds: %lf\n", static_cast<double>(milliseconds));
    // Replies never exceed the reply buffer; a larger request collects what fits.
    const int32_t wanted = count < kCbufSize ? count : kCbufSize;
    int32_t& received = state.waitReceived;
    received = 0;
    double recTries = 0.0;
    int32_t sleptAt = 0;  // bytes in hand at the last sleep for the rest
    while (!deadline.expired()) {
        if (wanted <= 0) return 0;
        bool bad = false;
        const int rc = read_byte_checked(&state.cbuf[received], &bad);
        recTries += 1.0;
        // A byte received with a line error is none the instrument sent:
        // the reply is cut there (the rest of it is the caller's to drain).
        if (rc == 0 && bad) break;
        if (rc == 0) {
            ++received;
            if (received >= wanted) return 0;
            continue;
        }
        // A port that has gone can deliver nothing more: the wait ends now.
        if (current_port_gone()) break;
        // On a line that hands bytes on as they come, the rest of a reply
        // takes its characters' time on the line: one look once it can all
        // be there, rather than a wake for each byte.
        // If the bytes then are not all there, the wait is for the next one.
        const int32_t rest = wanted - received;
        if (received > 0 && rest > 1 && received != sleptAt && delivery_prompt()) {
            sleptAt = received;
            sleep_us(std::min<int64_t>(rest * character_us(), deadline.remaining_ms() * 1000));
            continue;
        }
        wait_readable(deadline);
    }
    log_msg("in wait_char(...) TimedOut, RecTries: %lf\n", recTries);
    log_msg("in wait_char(...) received: %d, cbuf[0]: %X\n", received, state.cbuf[0]);
    return 1;
}

int send_packet(int first, int second) {
    poll_port();
    const protocol::Frame frame = protocol::make_frame(first, second);
    double tries = 0.0;
    if (write_all(frame.b, sizeof frame.b, &tries)) return 0;
    log_msg("in send_packet(...), failed to send 3 bytes\n");
    return 1;
}

int send_byte(int value) {
    poll_port();
    const PortStatus before = state.portStat;
    const auto byte = static_cast<uint8_t>(value & 0xFF);
    double writeTries = 0.0;
    const bool moved = write_all(&byte, 1, &writeTries);
    if (log_on()) {
        if (before.ctsHold) log_msg("got fCtsHold\n");
        if (before.dsrHold) log_msg("got fDsrHold\n");
        if (before.rlsdHold) log_msg("got fCfRlsdHoldtsHold\n");
        if (before.xoffHold) log_msg("got fXoffHold\n");
        if (before.xoffSent) log_msg("got fXoffSent\n");
        if (before.eof) log_msg("got fEof\n");
        if (before.txim) log_msg("got fTxim\n");
        if (before.cbInQue != 0) log_msg("got cbInQue\n");
        if (before.cbOutQue != 0) log_msg("got cbOutQue\n");
    }
    if (log_trace_on()) {
        poll_port();
        log_msg("portStat.cbOutQue: %u, portStat.fTxim: %u\n", state.portStat.cbOutQue,
                state.portStat.txim ? 1u : 0u);
    }
    if (moved) return 0;
    poll_port();
    log_msg("in send_byte(...), WriteTries: %lf, portStat.cbOutQue: %u, portStat.fTxim: %u\n",
            writeTries, state.portStat.cbOutQue, state.portStat.txim ? 1u : 0u);
    return 1;
}

void delay_ms(float milliseconds) {
    const Deadline deadline = Deadline::after(milliseconds);
    while (!deadline.expired()) sleep_ms(deadline.wait_ms());
}

void purge_port() {
    port_purge(current());
    forget_arrivals();
}

bool drain_input(int quietMs, int limitMs) {
    if (!current().valid() || current_port_gone()) return false;
    const Deadline limit(limitMs);
    for (;;) {
        uint8_t byte = 0;
        const int rc = read_byte(&byte);
        if (rc == 2) return false;
        if (rc == 0) {
            if (limit.expired()) return false;
            continue;
        }
        if (quietMs <= 0) return true;
        if (limit.expired()) return false;
        // Woken by nothing within the quiet time: the line has fallen silent.
        const int64_t left = limit.remaining_ms();
        const bool fullQuiet = left >= quietMs;
        const Deadline quiet(fullQuiet ? quietMs : left);
        if (!port_wait_readable(current(), quiet.wait_ms())) return fullQuiet;
        if (current_port_gone()) return false;
    }
}

void discard_stale_input() {
    drain_input(0, kDiscardLimitMs);
}

void drain_failed_reply() {
    drain_input(quiet_gap_ms(), kDiscardLimitMs);
}

bool fence_late_reply() {
    if (!current().valid() || current_port_gone()) return false;
    send_byte(protocol::kFence);
    // The instrument answers in turn: whatever it still sends of the old
    // exchange comes before the fence's echo.
    const Deadline deadline = Deadline::after(state.EchoTime);
    bool echoed = false;
    while (!echoed && !deadline.expired()) {
        uint8_t byte = 0;
        const int rc = read_byte(&byte);
        if (rc == 0) {
            echoed = byte == protocol::kFence;
            continue;
        }
        if (rc == 2 || current_port_gone()) return false;
        wait_readable(deadline);
    }
    drain_failed_reply();
    return echoed;
}

void begin_polled_request() {
    if (polled_mode()) discard_stale_input();
}

void end_failed_polled_request(bool timedOut) {
    if (!polled_mode()) return;
    if (timedOut) {
        fence_late_reply();
    } else {
        drain_failed_reply();
    }
}

}  // namespace q417
