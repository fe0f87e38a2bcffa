#include "instrument_line.h"

#include <algorithm>

namespace q417sim {
namespace {

// At most this much output is taken off the line ahead of the port.
constexpr size_t kWriteChunk = 4096;

}  // namespace

InstrumentLine::InstrumentLine(InstrumentTrace* trace, std::mt19937_64* rng)
    : trace_(trace), rng_(rng) {}

void InstrumentLine::setCharUs(int64_t pacedCharUs, int64_t lineCharUs) {
    charUs_ = pacedCharUs;
    adapter_.setCharUs(lineCharUs);
}

void InstrumentLine::reset() {
    lineFreeUs_ = 0;
    lastInUs_ = 0;
}

int64_t InstrumentLine::inputArrival(int64_t nowUs) {
    const int64_t at = std::max(nowUs, lastInUs_) + charUs_;
    lastInUs_ = at;
    return at;
}

void InstrumentLine::put(uint8_t byte, Tag tag, int64_t lineUs) {
    // The adapter takes bytes in the order of their times, none at or
    // before a time it has already been asked for. A byte is due at most one
    // character before now and everything due was taken at the last pass,
    // so this only holds back the rare byte left over from a full chunk.
    const int64_t floor = releasedUpToUs_ == INT64_MIN ? INT64_MIN : releasedUpToUs_ + 1;
    adapter_.push(byte, std::max(lineUs, floor));
    heldTags_.push_back(tag);
}

int64_t InstrumentLine::transmit(int64_t nowUs, InstrumentProtocol& protocol) {
    int64_t wakeAt = INT64_MAX;
    const int64_t cu = charUs_;
    const double rate = garbageRate_;
    // Noise does not pile up while nobody listens.
    if (rate > 0 && garbageNextUs_ < nowUs - 100000) garbageNextUs_ = nowUs;
    lineFreeUs_ = std::max(lineFreeUs_, nowUs - cu);  // an idle line does not bank time
    while (handOver_.size() + adapter_.held() < kWriteChunk) {
        const OutputItem* item = protocol.nextOutput();
        const int64_t itemDue = item ? std::max(item->notBeforeUs, lineFreeUs_) : INT64_MAX;
        const int64_t junkDue = rate > 0 ? std::max(garbageNextUs_, lineFreeUs_) : INT64_MAX;
        const int64_t due = std::min(itemDue, junkDue);
        if (due == INT64_MAX) break;
        if (due > nowUs) {
            wakeAt = std::min(wakeAt, due);
            break;
        }
        // Trace times are the line's: when the byte is on the wire.
        if (junkDue <= itemDue) {
            const uint8_t b = uint8_t((*rng_)());
            const uint64_t seq = trace_->add(TracePacket::Dir::SimToHost, {b}, "garbage", due, due);
            put(b, {seq, true}, due);
            const double gapS = std::exponential_distribution<double>(rate)(*rng_);
            garbageNextUs_ = junkDue + std::max<int64_t>(1, int64_t(gapS * 1e6));
        } else {
            const LineByte b = protocol.takeByte(due);
            put(b.value, {b.traceSeq, b.last}, due);
        }
        lineFreeUs_ = due + cu;
    }
    released_.clear();
    const size_t n = adapter_.release(nowUs, &released_);
    releasedUpToUs_ = std::max(releasedUpToUs_, nowUs);
    handOver_.insert(handOver_.end(), released_.begin(), released_.end());
    for (size_t i = 0; i < n; ++i) {
        handOverTags_.push_back(heldTags_.front());
        heldTags_.pop_front();
    }
    return std::min(wakeAt, adapter_.nextReleaseUs());
}

void InstrumentLine::handedOver(size_t n, int64_t nowUs) {
    n = std::min(n, handOver_.size());
    handOver_.erase(handOver_.begin(), handOver_.begin() + long(n));
    for (size_t i = 0; i < n; ++i) {
        const Tag t = handOverTags_.front();
        handOverTags_.pop_front();
        if (t.last) trace_->setHostUs(t.traceSeq, std::max<int64_t>(nowUs, 1));
    }
}

void InstrumentLine::loseUndelivered() {
    for (const Tag& t : heldTags_)
        if (t.last) trace_->setHostUs(t.traceSeq, 0);
    for (const Tag& t : handOverTags_)
        if (t.last) trace_->setHostUs(t.traceSeq, 0);
    adapter_.clear();
    heldTags_.clear();
    handOver_.clear();
    handOverTags_.clear();
}

}  // namespace q417sim
