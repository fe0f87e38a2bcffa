// How long the line takes: the one place the library turns the line speed
// into character times and the silence that ends a burst of bytes.
#include "link_internal.h"

namespace q417 {

long line_baud() {
    if (state.lineBaud > 0) return state.lineBaud;
    const DeviceParams* r = state.rec;
    // No port configured yet: the record's speed, else the slowest, whose
    // characters are the longest, so that no wait is cut short.
    return (r != nullptr && baudcode_ok(*r)) ? baudTable[r->baudCode] : baudTable[5];
}

int64_t character_us() {
    const long baud = line_baud();
    return (10 * 1000000 + baud - 1) / baud;
}

int64_t quiet_gap_us() {
    return 2 * character_us() + kSchedulerSlackUs;
}

int quiet_gap_ms() {
    return static_cast<int>((quiet_gap_us() + 999) / 1000);
}

}  // namespace q417
