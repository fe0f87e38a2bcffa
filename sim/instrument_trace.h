// The packet trace of the virtual instrument: every packet in both
// directions, with the times its first and last byte were on the line, and
// the queries the tests and the q417sim program make of it.
//
// It does no locking of its own: the virtual instrument keeps it under its
// lock. Each change raises a flag (takeChanged) that tells the instrument to
// wake whoever waits on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "virtual_instrument.h"

namespace q417sim {

class InstrumentTrace {
  public:
    // At most this many packets are kept; the oldest go first.
    static constexpr size_t kLimit = 200000;

    // A new packet; returns its seq.
    uint64_t add(TracePacket::Dir dir, std::vector<uint8_t> bytes, std::string kind,
                 int64_t firstUs, int64_t lastUs);

    // Changes to a packet still kept; a seq no longer kept is ignored.
    void setKind(uint64_t seq, std::string kind);
    void setFirstUs(uint64_t seq, int64_t us);
    void setLastUs(uint64_t seq, int64_t us);
    // When the packet's last byte was handed to the host; 0: never will be.
    void setHostUs(uint64_t seq, int64_t us);
    // A reply that never reached a host: "(lost)" is added to its kind and
    // its lastUs and hostUs are 0.
    void markLost(uint64_t seq);

    std::vector<TracePacket> all() const;
    std::vector<TracePacket> since(uint64_t seq) const;  // packets with seq >= this
    std::vector<uint8_t> hostBytes() const;              // every byte the host sent, in order
    std::vector<uint8_t> simBytes() const;               // every byte that went out to the host
    size_t hostByteCount() const;
    // Forgets every packet except replies still on their way (queued, or on
    // the line and not yet handed to the host), so that their times are
    // filled in when they go.
    void clear();

    // True once after each change.
    bool takeChanged();

  private:
    TracePacket* find(uint64_t seq);

    std::deque<TracePacket> packets_;
    uint64_t nextSeq_ = 1;
    bool changed_ = false;
};

}  // namespace q417sim
