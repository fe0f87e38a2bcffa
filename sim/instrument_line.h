// The serial line between the instrument and the host's port: each byte
// takes 10 bit times at the line's speed in either direction, and the faults
// that live on the line (random garbage at a rate) join the instrument's
// output here. It has no clock and does no I/O: the times come in as
// arguments, and the bytes that have come off the line wait in the hand-over
// buffer until the port takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "instrument_protocol.h"
#include "instrument_trace.h"

namespace q417sim {

class InstrumentLine {
  public:
    // Garbage is traced into *trace and drawn from *rng; both must outlive
    // this.
    InstrumentLine(InstrumentTrace* trace, std::mt19937_64* rng);

    // One character time (10 bits at the line's speed); 0: no pacing, every
    // byte is on the line at once.
    void setCharUs(int64_t charUs) { charUs_ = charUs; }
    // Random bytes injected, this many per second on average (0: none).
    void setGarbageRate(double bytesPerSecond) { garbageRate_ = bytesPerSecond; }
    // The next garbage byte is drawn afresh (after a change of the rate).
    void restartGarbage() { garbageNextUs_ = 0; }

    // The line falls idle in both directions (a fresh start).
    void reset();

    // Host to instrument. A byte the host wrote, read at nowUs: when its last
    // bit is in, after the bytes before it.
    int64_t inputArrival(int64_t nowUs);
    // A new host: its first byte starts on an idle line.
    void restartInput() { lastInUs_ = 0; }

    // Instrument to host. Puts on the line, in order and one character time
    // apart, the protocol's output items and the garbage that are due by
    // nowUs, into the hand-over buffer (up to a chunk at a time). Returns
    // when the next byte is due (INT64_MAX: none queued).
    int64_t transmit(int64_t nowUs, InstrumentProtocol& protocol);
    // When the line is free for the next byte.
    int64_t freeAtUs() const { return lineFreeUs_; }

    // Bytes off the line, not yet taken by the port.
    const std::vector<uint8_t>& handOver() const { return handOver_; }
    // The port took the first n of them at nowUs.
    void handedOver(size_t n, int64_t nowUs);
    // No host takes them: they are lost.
    void dropHandOver();

  private:
    InstrumentTrace* trace_;
    std::mt19937_64* rng_;
    int64_t charUs_ = 0;
    double garbageRate_ = 0;
    int64_t garbageNextUs_ = 0;
    int64_t lastInUs_ = 0;
    int64_t lineFreeUs_ = 0;
    std::vector<uint8_t> handOver_;
};

}  // namespace q417sim
