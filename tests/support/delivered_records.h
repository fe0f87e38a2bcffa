// The scan records of a virtual instrument's trace that reached the host
// whole: each record's count (its first three bytes) and when the host had
// its last byte, in the order they came.
#pragma once

#include <cstdint>
#include <vector>

#include "instrument_trace.h"

namespace q417test {

struct DeliveredRecord {
    long count = 0;
    int64_t hostUs = 0;
};

inline std::vector<DeliveredRecord> delivered_records(
    const std::vector<q417sim::TracePacket>& trace) {
    std::vector<DeliveredRecord> out;
    for (const q417sim::TracePacket& p : trace) {
        if (p.dir != q417sim::TracePacket::Dir::SimToHost || p.kind != "record" || p.hostUs <= 0 ||
            p.bytes.size() < 3)
            continue;
        out.push_back(
            {static_cast<long>(p.bytes[0] | (p.bytes[1] << 8) | (p.bytes[2] << 16)), p.hostUs});
    }
    return out;
}

}  // namespace q417test
