// The line of the reply fuzz target: each write the library makes takes the
// script's next directive, and a small instrument model answers where the
// directive asks for one.
#include <cstdio>
#include <vector>

#include "reply_fuzz.h"

namespace q417fuzz::reply {

// One directive per write the library makes.
void Line::onWrite(const uint8_t* data, size_t n) {
    const bool afterSpeedToken = lastWasSpeedToken_;
    lastWasSpeedToken_ = n == 1 && data[0] == 136;
    if (in_.done()) return;  // the script is over: silence
    const uint8_t d = in_.byte();
    if (tracing()) {
        std::fprintf(stderr, "%10.3f ms    wrote", memport::now_us() / 1000.0);
        for (size_t i = 0; i < n; ++i) std::fprintf(stderr, " %02X", data[i]);
        std::fprintf(stderr, ", directive %d\n", d & 7);
    }
    const int64_t delayUs = int64_t{d >> 3} * 1000;
    switch (d & 7) {
        case 0:  // silence
            break;
        case 1: {  // the first byte echoed, then some literal bytes
            std::vector<uint8_t> reply{data[0]};
            const auto more = in_.bytes(in_.byte() % 8);
            reply.insert(reply.end(), more.begin(), more.end());
            memport::feed_after(delayUs, reply, kCharUs);
            break;
        }
        case 2:  // literal bytes
            memport::feed_after(delayUs, in_.bytes(in_.byte() % 32), kCharUs);
            break;
        case 3:  // what an instrument would answer
            answer(data, n, delayUs, afterSpeedToken);
            break;
        case 4:  // the adapter vanishes
            memport::hang_up_at(memport::now_us() + delayUs);
            break;
        case 5:  // the transmitter stalls for the rest of this operation
            memport::stall_writes(true);
            break;
        case 6: {  // line noise, spread out
            const auto noise = in_.bytes(in_.byte() % 16);
            memport::feed_after(delayUs, noise, int64_t{in_.byte()} * 100 + kCharUs);
            break;
        }
        case 7:  // the instrument's answer, but late
            answer(data, n, delayUs * 64 + 100000, afterSpeedToken);
            break;
    }
}

// A small model of the instrument's replies to one write: enough to get
// through sign-on, readings and scans, with the values from the input.
void Line::answer(const uint8_t* data, size_t n, int64_t delayUs, bool speedCode) {
    std::vector<uint8_t> reply;
    const int words = rec_.wordCnt == 2 ? 2 : 3;
    if (n == 1) {
        if (speedCode) {
            reply = {data[0]};
        } else if (data[0] == 0) {
            reply = {3};
        } else if (data[0] != 136) {
            reply = {data[0]};  // speed code or echo test
        }
    } else if (n == 3) {
        const uint8_t a = data[0];
        switch (a) {
            case 129:
                reply = {129};
                for (int i = 0; i < words; ++i) reply.push_back(in_.byte());
                break;
            case 128:
                reply = {128, in_.byte()};
                break;
            case 142: {
                const uint8_t x = in_.byte();
                reply = {142, x, static_cast<uint8_t>(142 + x)};
                break;
            }
            case 134:
                reply = {134, in_.byte()};
                break;
            case 135:
                reply = {135, in_.byte()};
                break;
            case 132:
            case 138:
                reply = {a};
                break;
            case 137:
            case 139:
            case 140:
            case 141: {
                // The echo, then a stream of records on the scan interval.
                memport::feed_after(delayUs, {a});
                const int recordBytes = words + ((a == 140 || a == 141) ? 1 : 0);
                const int records = in_.byte() % 64;
                const int64_t intervalUs = (int64_t{in_.byte()} + 1) * 1000;
                for (int r = 0; r < records; ++r) {
                    memport::feed_after(delayUs + (r + 1) * intervalUs,
                                        in_.bytes(static_cast<size_t>(recordBytes)), kCharUs);
                }
                return;
            }
            case 0:
                if (data[1] == 0) {  // the last mode-load packet: the mode echo
                    reply = {static_cast<uint8_t>(rec_.modeRegHi),
                             static_cast<uint8_t>(rec_.modeRegMid),
                             static_cast<uint8_t>(rec_.convCycles)};
                }
                break;
            default:
                break;
        }
    }
    if (!reply.empty()) memport::feed_after(delayUs, reply, kCharUs);
}

}  // namespace q417fuzz::reply
