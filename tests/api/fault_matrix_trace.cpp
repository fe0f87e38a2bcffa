// What the instrument's trace of both directions shows of a call: its
// requests and their replies, the bytes in the order they left the line.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "fault_matrix.h"

namespace q417test::fault_matrix {

// Joins the three bytes after the leading one, low byte first, so 129, 0x10, 0x27, 0 gives 16 + 39
// * 256 = 10000. The reply must hold at least four bytes, which is not checked here.
int32_t countOf(const TracePacket& reply) {
    return reply.bytes[1] | (reply.bytes[2] << 8) | (reply.bytes[3] << 16);
}

bool delivered(const TracePacket& p) {
    return p.lastUs > 0;
}

// Pairs by adjacency: a reply counts only as the very next trace entry, with the next seq, the
// other direction and the right kind. Anything traced between the two leaves the exchange without
// a reply. A reply found here may still be undelivered.
std::vector<Exchange> exchangesOf(const std::vector<TracePacket>& trace, uint64_t afterSeq,
                                  const std::string& requestKind, int replyKey) {
    const std::string replyKind = "reply:" + std::to_string(replyKey);
    std::vector<Exchange> out;
    for (size_t i = 0; i < trace.size(); ++i) {
        const TracePacket& p = trace[i];
        if (p.seq <= afterSeq || p.dir != Dir::HostToSim || p.kind != requestKind) continue;
        Exchange x{p, std::nullopt};
        if (i + 1 < trace.size() && trace[i + 1].seq == p.seq + 1 &&
            trace[i + 1].dir == Dir::SimToHost && trace[i + 1].kind == replyKind)
            x.reply = trace[i + 1];
        out.push_back(x);
    }
    return out;
}

namespace {

// Replies are left out, even one that belongs to an earlier request.
bool unasked(const TracePacket& p) {
    return p.dir == Dir::SimToHost && delivered(p) &&
           (p.kind == "garbage" || p.kind == "noise" || p.kind == "record");
}

}  // namespace

bool unverifiable(const std::vector<TracePacket>& trace, const Exchange& x, uint8_t token) {
    // The host drops what waits before it sends; what arrives from just
    // before the request reaches the instrument on is read as the answer.
    const int64_t from = x.request.firstUs - 5000;
    // Without a delivered reply both ends lie at INT64_MAX: the overlap test below cannot hold,
    // and the token test covers everything from just before the request on.
    const int64_t replyFirst = x.reply && delivered(*x.reply) ? x.reply->firstUs : INT64_MAX;
    const int64_t replyLast = x.reply && delivered(*x.reply) ? x.reply->lastUs : INT64_MAX;
    for (const TracePacket& p : trace) {
        if (!unasked(p)) continue;
        // Stray bytes amid the reply spoil it whatever their value; ahead of it they matter only
        // if they contain the token. With a reply from 110000 to 118000, garbage at 112000 always
        // counts, garbage at 105000 only when it equals the token.
        if (p.firstUs <= replyLast && p.lastUs >= replyFirst) return true;
        if (p.lastUs >= from && p.firstUs <= replyFirst &&
            std::find(p.bytes.begin(), p.bytes.end(), token) != p.bytes.end())
            return true;
    }
    return false;
}

bool anyUnverifiable(const std::vector<TracePacket>& trace, const std::vector<Exchange>& xs,
                     uint8_t token) {
    for (const Exchange& x : xs)
        if (unverifiable(trace, x, token)) return true;
    return false;
}

bool answeredInTime(const Exchange& x) {
    // The size is checked before the first byte is read. The wait runs from the last byte of the
    // request to the last byte of the reply, with 5 ms of slack.
    return x.reply && delivered(*x.reply) && x.reply->bytes.size() == 4 &&
           x.reply->bytes[0] == 129 &&
           x.reply->lastUs <= x.request.lastUs + int64_t(kReplyWaitMs * 1000) + 5000;
}

Bytes lineBytes(const std::vector<TracePacket>& trace, uint64_t afterSeq) {
    std::vector<const TracePacket*> queued, garbage;
    for (const TracePacket& p : trace) {
        if (p.seq <= afterSeq || p.dir != Dir::SimToHost || !delivered(p)) continue;
        (p.kind == "garbage" ? garbage : queued).push_back(&p);
    }
    Bytes out;
    size_t g = 0;
    for (const TracePacket* p : queued) {
        // Both lists are walked once, so garbage has to be in order of its start times.
        while (g < garbage.size() && garbage[g]->firstUs < p->firstUs)
            out.push_back(garbage[g++]->bytes[0]);
        std::vector<const TracePacket*> inside;
        while (g < garbage.size() && garbage[g]->firstUs < p->lastUs)
            inside.push_back(garbage[g++]);
        // Garbage inside a packet takes up character slots of its own. Four bytes from 1000 to
        // 5000 with garbage at 3000 make five slots of 1000 each, and the garbage goes into the
        // third.
        const size_t chars = p->bytes.size() + inside.size();
        const double charUs =
            chars > 1 ? static_cast<double>(p->lastUs - p->firstUs) / double(chars - 1) : 1.0;
        size_t b = 0, n = 0;
        for (size_t k = 0; k < chars; ++k) {
            const double slotUs = static_cast<double>(p->firstUs) + double(k) * charUs;
            // Garbage that matched no slot follows once the packet's bytes run out, so no byte is
            // lost.
            if (n < inside.size() && (b == p->bytes.size() || std::fabs(double(inside[n]->firstUs) -
                                                                        slotUs) < charUs / 2)) {
                out.push_back(inside[n++]->bytes[0]);
            } else {
                out.push_back(p->bytes[b++]);
            }
        }
    }
    while (g < garbage.size()) out.push_back(garbage[g++]->bytes[0]);
    return out;
}

std::string traceText(const std::vector<TracePacket>& trace, uint64_t seq) {
    std::ostringstream s;
    size_t records = 0;
    for (const TracePacket& p : trace) {
        if (p.seq <= seq) continue;
        if (p.kind == "record") {
            ++records;
            continue;
        }
        if (records != 0) s << "  < " << records << " records\n";
        records = 0;
        s << (p.dir == Dir::HostToSim ? "  > " : "  < ") << p.kind << " at "
          << (p.lastUs > 0 ? std::to_string(p.lastUs / 1000) + " ms:" : std::string("-:"));
        char hex[4];
        for (uint8_t b : p.bytes) {
            std::snprintf(hex, sizeof hex, " %02x", b);
            s << hex;
        }
        s << "\n";
    }
    // Records that end the trace have no later packet to print their count.
    if (records != 0) s << "  < " << records << " records\n";
    return s.str();
}

std::string describe(const std::vector<Exchange>& xs) {
    std::ostringstream s;
    for (const Exchange& x : xs) {
        s << "\n  request at " << x.request.lastUs / 1000 << " ms: ";
        if (!x.reply) {
            s << "no reply";
        } else if (x.reply->bytes.size() != 4) {
            s << "reply of " << x.reply->bytes.size() << " bytes";
        } else {
            s << "reply " << countOf(*x.reply) << " at " << x.reply->lastUs / 1000 << " ms";
        }
    }
    return s.str();
}

}  // namespace q417test::fault_matrix
