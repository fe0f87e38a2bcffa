/*
 * Packets live in a deque ordered by rising sequence number. add() numbers and appends them, and
 * the setters find a packet again by that number to fill in times learned later. Each change sets
 * one flag, which takeChanged() reads and clears. The queries return copies, so a caller can go on
 * using a result after the trace has changed.
 */
#include "instrument_trace.h"

#include <algorithm>
#include <utility>

namespace q417sim {

uint64_t InstrumentTrace::add(TracePacket::Dir dir, std::vector<uint8_t> bytes, std::string kind,
                              int64_t firstUs, int64_t lastUs) {
    TracePacket p;
    p.seq = nextSeq_++;
    p.dir = dir;
    p.bytes = std::move(bytes);
    p.kind = std::move(kind);
    p.firstUs = firstUs;
    p.lastUs = lastUs;
    packets_.push_back(std::move(p));
    while (packets_.size() > kLimit) packets_.pop_front();
    changed_ = true;
    // back() is still the new packet here: trimming takes from the front, and the limit is above
    // zero.
    return packets_.back().seq;
}

// The binary search needs seq to rise along the deque, which add(), the trimming and clear() all
// preserve. clear() can leave gaps, so a position can't be computed from seq. The pointer holds
// only until packets are next added or removed.
TracePacket* InstrumentTrace::find(uint64_t seq) {
    auto it = std::lower_bound(packets_.begin(), packets_.end(), seq,
                               [](const TracePacket& p, uint64_t s) { return p.seq < s; });
    return (it != packets_.end() && it->seq == seq) ? &*it : nullptr;
}

void InstrumentTrace::setKind(uint64_t seq, std::string kind) {
    if (TracePacket* p = find(seq)) {
        p->kind = std::move(kind);
        changed_ = true;
    }
}

void InstrumentTrace::setFirstUs(uint64_t seq, int64_t us) {
    if (TracePacket* p = find(seq)) {
        p->firstUs = us;
        changed_ = true;
    }
}

void InstrumentTrace::setLastUs(uint64_t seq, int64_t us) {
    if (TracePacket* p = find(seq)) {
        p->lastUs = us;
        changed_ = true;
    }
}

void InstrumentTrace::setHostUs(uint64_t seq, int64_t us) {
    if (TracePacket* p = find(seq)) {
        p->hostUs = us;
        changed_ = true;
    }
}

void InstrumentTrace::markLost(uint64_t seq) {
    if (TracePacket* p = find(seq)) {
        p->kind += "(lost)";
        p->lastUs = 0;
        p->hostUs = 0;
        changed_ = true;
    }
}

std::vector<TracePacket> InstrumentTrace::all() const {
    return {packets_.begin(), packets_.end()};
}

std::vector<TracePacket> InstrumentTrace::since(uint64_t seq) const {
    std::vector<TracePacket> r;
    for (const auto& p : packets_)
        if (p.seq >= seq) r.push_back(p);
    return r;
}

std::vector<uint8_t> InstrumentTrace::hostBytes() const {
    std::vector<uint8_t> r;
    for (const auto& p : packets_)
        if (p.dir == TracePacket::Dir::HostToSim) r.insert(r.end(), p.bytes.begin(), p.bytes.end());
    return r;
}

// Replies still under way (negative lastUs) and lost ones (lastUs 0) are left out.
std::vector<uint8_t> InstrumentTrace::simBytes() const {
    std::vector<uint8_t> r;
    for (const auto& p : packets_)
        if (p.dir == TracePacket::Dir::SimToHost && p.lastUs > 0)
            r.insert(r.end(), p.bytes.begin(), p.bytes.end());
    return r;
}

size_t InstrumentTrace::hostByteCount() const {
    size_t count = 0;
    for (const auto& p : packets_)
        if (p.dir == TracePacket::Dir::HostToSim) count += p.bytes.size();
    return count;
}

// nextSeq_ is not reset, so a number is never used twice and a reader polling since() with its
// last number carries on correctly.
void InstrumentTrace::clear() {
    std::deque<TracePacket> kept;
    for (auto& p : packets_)
        if (p.dir == TracePacket::Dir::SimToHost && (p.lastUs < 0 || p.hostUs < 0))
            kept.push_back(std::move(p));
    packets_ = std::move(kept);
    changed_ = true;
}

bool InstrumentTrace::takeChanged() {
    const bool c = changed_;
    changed_ = false;
    return c;
}

}  // namespace q417sim
