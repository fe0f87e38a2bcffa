#include "instrument_line.h"

#include <algorithm>

namespace q417sim {
namespace {

// At most this much output is taken off the line ahead of the port.
constexpr size_t kWriteChunk = 4096;

}  // namespace

InstrumentLine::InstrumentLine(InstrumentTrace* trace, std::mt19937_64* rng)
    : trace_(trace), rng_(rng) {}

void InstrumentLine::reset() {
    lineFreeUs_ = 0;
    lastInUs_ = 0;
}

int64_t InstrumentLine::inputArrival(int64_t nowUs) {
    const int64_t at = std::max(nowUs, lastInUs_) + charUs_;
    lastInUs_ = at;
    return at;
}

int64_t InstrumentLine::transmit(int64_t nowUs, InstrumentProtocol& protocol) {
    int64_t wakeAt = INT64_MAX;
    const int64_t cu = charUs_;
    const double rate = garbageRate_;
    // Noise does not pile up while nobody listens.
    if (rate > 0 && garbageNextUs_ < nowUs - 100000) garbageNextUs_ = nowUs;
    lineFreeUs_ = std::max(lineFreeUs_, nowUs - cu);  // an idle line does not bank time
    while (handOver_.size() < kWriteChunk) {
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
            handOver_.push_back(b);
            trace_->add(TracePacket::Dir::SimToHost, {b}, "garbage", due, due);
            const double gapS = std::exponential_distribution<double>(rate)(*rng_);
            garbageNextUs_ = junkDue + std::max<int64_t>(1, int64_t(gapS * 1e6));
        } else {
            handOver_.push_back(protocol.takeByte(due).value);
        }
        lineFreeUs_ = due + cu;
    }
    return wakeAt;
}

void InstrumentLine::handedOver(size_t n, int64_t) {
    handOver_.erase(handOver_.begin(), handOver_.begin() + long(std::min(n, handOver_.size())));
}

void InstrumentLine::dropHandOver() {
    handOver_.clear();
}

}  // namespace q417sim
