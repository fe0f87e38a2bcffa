// The serial line between the instrument and the host's port, and the
// adapter at the host's end of it. Each byte takes 10 bit times at the
// line's speed in either direction, and the faults that live on the line
// (random garbage at a rate) join the instrument's output here. Each byte
// goes into the adapter (adapter_model.h) at its line time and comes out
// when the adapter's delivery rule hands its packet on to the host; it then
// waits in the hand-over buffer until the port takes it.
//
// It has no clock and does no I/O: the times come in as arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "adapter_model.h"
#include "instrument_protocol.h"
#include "instrument_trace.h"

namespace q417sim {

class InstrumentLine {
  public:
    // Garbage is traced into *trace and drawn from *rng; both must outlive
    // this.
    InstrumentLine(InstrumentTrace* trace, std::mt19937_64* rng);

    // pacedCharUs: one character time for the pacing (0: no pacing, every
    // byte is on the line at once); lineCharUs: one character time at the
    // line's speed, which the adapter's idle rule counts in.
    void setCharUs(int64_t pacedCharUs, int64_t lineCharUs);
    // Random bytes injected, this many per second on average (0: none).
    void setGarbageRate(double bytesPerSecond) { garbageRate_ = bytesPerSecond; }
    // The next garbage byte is drawn afresh (after a change of the rate).
    void restartGarbage() { garbageNextUs_ = 0; }
    // The adapter's rule from now on (its timer's phase on this clock).
    void setDelivery(const Delivery& delivery) { adapter_.setDelivery(delivery); }

    // The line falls idle in both directions (a fresh start).
    void reset();

    // Host to instrument. A byte the host wrote, read at nowUs: when its last
    // bit is in, after the bytes before it.
    int64_t inputArrival(int64_t nowUs);
    // A new host: its first byte starts on an idle line.
    void restartInput() { lastInUs_ = 0; }

    // Instrument to host. Puts on the line, in order and one character time
    // apart, the protocol's output items and the garbage that are due by
    // nowUs (up to a chunk ahead of the port), each byte into the adapter at
    // its line time, and moves what the adapter hands on by nowUs into the
    // hand-over buffer. Returns when the next byte is due on the line or the
    // adapter's next packet goes, whichever comes first (INT64_MAX: neither).
    int64_t transmit(int64_t nowUs, InstrumentProtocol& protocol);
    // When the line is free for the next byte.
    int64_t freeAtUs() const { return lineFreeUs_; }
    // Bytes the adapter holds.
    size_t held() const { return adapter_.held(); }

    // Bytes the adapter has handed on, not yet taken by the port.
    const std::vector<uint8_t>& handOver() const { return handOver_; }
    // The port took the first n of them at nowUs: the packets whose last
    // byte is among them have reached the host (their hostUs).
    void handedOver(size_t n, int64_t nowUs);
    // The port has closed, or no host holds it: what the adapter holds and
    // what waits for the port is lost.
    void loseUndelivered();

  private:
    // Which packet of the trace a byte on its way belongs to.
    struct Tag {
        uint64_t traceSeq;
        bool last;
    };

    void put(uint8_t byte, Tag tag, int64_t lineUs);

    InstrumentTrace* trace_;
    std::mt19937_64* rng_;
    int64_t charUs_ = 0;
    double garbageRate_ = 0;
    int64_t garbageNextUs_ = 0;
    int64_t lastInUs_ = 0;
    int64_t lineFreeUs_ = 0;

    Adapter adapter_;
    std::deque<Tag> heldTags_;  // one for each byte the adapter holds, in order
    // The latest time the adapter was asked for its packets: a byte goes in
    // after it, as the adapter requires.
    int64_t releasedUpToUs_ = INT64_MIN;
    std::vector<uint8_t> handOver_;
    std::deque<Tag> handOverTags_;
    std::vector<uint8_t> released_;  // scratch for Adapter::release
};

}  // namespace q417sim
